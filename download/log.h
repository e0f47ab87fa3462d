/* Leveled line logger: the update program's instance (app_atp_*) and the
 * download library's own instance (fkit_*). One line per message into one
 * sink: the system log socket, standard output (with colours) or a file. */
#ifndef DL_LOG_CORE_H
#define DL_LOG_CORE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sink types. */
#define DBG_LOG_SYSLOG 1
#define DBG_LOG_STDOUT 2
#define DBG_LOG_FILE 3

/* Modules of the update program's instance. */
#define ATP_MOD_ANY 0
#define ATP_MOD_MEM 1
#define ATP_MOD_SRV 2
#define ATP_MOD_ATP 3
#define ATP_MOD_DURL 4
#define ATP_MOD_NUM 5

/* Modules of the library's instance: "DANY", "DMEM", "DCMN", "HTTP",
 * "TFTP", "FTP ", "DLNC". */
#define FKIT_MOD_NUM 7

/* Levels 0 to 9; 0-7 are the syslog severities. */
#define DBG_LOG_MAX_LEVEL 9

/* Longest line written, in characters. */
#define DBG_LOG_LINE_MAX 382

/* State record of one instance; `level` holds one byte per module. */
typedef struct dbg_log {
    char tag[4];
    int32_t type;
    int32_t fd;
    uint32_t stamp;
    unsigned char level[ATP_MOD_NUM];
} dbg_log;

typedef struct fkit_dbg_log {
    char tag[4];
    int32_t type;
    int32_t fd;
    uint32_t stamp;
    unsigned char level[FKIT_MOD_NUM];
} fkit_dbg_log;

/* Update program's instance. */
int app_atp_log_init(const char *tag, int type, int flags, const char *path);
int app_atp_log_set(int module, int level);
int app_atp_log_set2(const char *name, int level);
int app_atp_log_open(int type, const char *path);
int app_atp_log_get(int module);
const char *app_atp_log_name(int module);
int app_atp_log_exit(void);
void app_atp_log(int module, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void app_atp_vlog(int module, int level, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

/* Library's instance (tag "fkit"). */
int fkit_log_init(const char *tag, int type, int flags, const char *path);
int fkit_log_set(int module, int level);
int fkit_log_set2(const char *name, int level);
int fkit_log_open(int type, const char *path);
int fkit_log_get(int module);
const char *fkit_log_name(int module);
int fkit_log_exit(void);
void fkit_log(int module, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fkit_vlog(int module, int level, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

/* Read-only views of the two records (for diagnostics and tests). */
const dbg_log *app_atp_log_record(void);
const fkit_dbg_log *fkit_log_record(void);

#ifdef __cplusplus
}
#endif

#endif
