#include "dl_log.h"

extern "C" {
int dl_log_init(int) { return 0; }
int dl_log_new_init(int, int, const char *) { return 0; }
int dl_log_open(int, const char *, int) { return 0; }
int dl_set_log_level(int) { return 0; }
int dl_set_log_module_level(int, int) { return 0; }
void dl_set_log_callback(void *) {}
void dl_set_log_cb_printf(void *) {}
}
