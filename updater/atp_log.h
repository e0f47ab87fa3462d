/* The updater's logger instance and its modules. */
#ifndef ATP_LOG_H
#define ATP_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ATP_MOD_ANY
#define ATP_MOD_ANY 0
#define ATP_MOD_MEM 1
#define ATP_MOD_SRV 2
#define ATP_MOD_ATP 3
#define ATP_MOD_DURL 4
#endif

int app_atp_log_init(const char *tag, int type, int flags, const char *path);
int app_atp_log_set(int module, int level);
void app_atp_log(int module, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void app_atp_vlog(int module, int level, const char *fmt, va_list ap);

#ifdef __cplusplus
}
#endif

/* The updater's own messages: module "ATP ". */
#define ATP_LOG(level, ...) app_atp_log(ATP_MOD_ATP, (level), __VA_ARGS__)

#endif
