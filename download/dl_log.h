/* The download library's exported log interface, driving its own logger
 * instance (fkit_*, tag "fkit"). */
#ifndef DL_LOG_H
#define DL_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of dl_log_init. */
#define DL_LOG_FLAG_SYSLOG 0x1
#define DL_LOG_FLAG_STDOUT 0x2
#define DL_LOG_FLAG_STAMP 0x4

int dl_log_init(int flags);
int dl_log_new_init(int type, int stamp, const char *path);
int dl_log_open(int type, const char *path, int level);
int dl_set_log_level(int verbosity);
int dl_set_log_module_level(int module, int level);

/* Kept for callers of the old interface; they do nothing. */
void dl_set_log_callback(void *cb);
void dl_set_log_cb_printf(void *cb);

#ifdef __cplusplus
}
#endif

#endif
