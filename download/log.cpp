#include "log.h"

// Bodies follow; these keep the interface linkable.
extern "C" {
int app_atp_log_init(const char *, int, int, const char *) { return 0; }
int app_atp_log_set(int, int) { return 0; }
int app_atp_log_set2(const char *, int) { return -1; }
int app_atp_log_open(int, const char *) { return 0; }
int app_atp_log_get(int) { return -1; }
const char *app_atp_log_name(int) { return nullptr; }
int app_atp_log_exit(void) { return 0; }
void app_atp_log(int, int, const char *, ...) {}
void app_atp_vlog(int, int, const char *, va_list) {}
int fkit_log_init(const char *, int, int, const char *) { return 0; }
int fkit_log_set(int, int) { return 0; }
int fkit_log_set2(const char *, int) { return -1; }
int fkit_log_open(int, const char *) { return 0; }
int fkit_log_get(int) { return -1; }
const char *fkit_log_name(int) { return nullptr; }
int fkit_log_exit(void) { return 0; }
void fkit_log(int, int, const char *, ...) {}
void fkit_vlog(int, int, const char *, va_list) {}
const dbg_log *app_atp_log_record(void) { return nullptr; }
const fkit_dbg_log *fkit_log_record(void) { return nullptr; }
}
