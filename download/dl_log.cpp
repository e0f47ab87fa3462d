// The library's exported log interface over its own logger instance.
#include "dl_log.h"

#include <stddef.h>

#include "log.h"

extern "C" {

// Sets up and tunes the logger tagged "fkit" by passing calls on to the fkit_log_* functions.
// Set-up takes either flag bits, where syslog wins over stdout, or a type and path.
int dl_log_init(int flags) {
    int type = (flags & DL_LOG_FLAG_SYSLOG) ? DBG_LOG_SYSLOG : (flags & DL_LOG_FLAG_STDOUT) ? DBG_LOG_STDOUT : 0;
    fkit_log_init("fkit", type, (flags & DL_LOG_FLAG_STAMP) ? 1 : 0, nullptr);
    return 0;
}

int dl_log_new_init(int type, int stamp, const char *path) {
    fkit_log_init("fkit", type, stamp, path);
    return 0;
}

int dl_log_open(int type, const char *path, int level) {
    fkit_log_set(0, level);
    fkit_log_open(type, path);
    return 0;
}

// Verbosity 0, 1, 2 and 3 become levels 7, 6, 4 and 3, and other values become 5. The result
// returned is that of the last module alone.
int dl_set_log_level(int verbosity) {
    int level;
    switch (verbosity) {
    case 0: level = 7; break;
    case 1: level = 6; break;
    case 2: level = 4; break;
    case 3: level = 3; break;
    default: level = 5; break;
    }
    int r = 0;
    for (int m = 0; m < FKIT_MOD_NUM; m++)
        r = fkit_log_set(m, level);
    return r;
}

int dl_set_log_module_level(int module, int level) { return fkit_log_set(module, level); }

void dl_set_log_callback(void *) {}
void dl_set_log_cb_printf(void *) {}

}  // extern "C"
