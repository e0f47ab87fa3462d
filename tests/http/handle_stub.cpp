// Weak stand-ins for the library's global record and result texts, so the
// client can be tested on its own; the library's definitions win when linked.
#include "dl_api.h"
#include "dl_config.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

extern "C" {

__attribute__((weak)) durl_global g_durl = {};

__attribute__((weak)) void durl_lock(void) { pthread_mutex_lock(&g_durl.handle.lock); }
__attribute__((weak)) void durl_unlock(void) { pthread_mutex_unlock(&g_durl.handle.lock); }

__attribute__((weak)) void dl_log_printf(int level, const char *fmt, ...) {
    durl_log_callback cb = g_durl.log_cb;
    if (!g_durl.initialized || !cb)
        return;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    cb(g_durl.log_module, level, "%s", line);
}

__attribute__((weak)) int dl_ipv6_enabled(void) {
    durl_lock();
    int v = g_durl.handle.ipv6_enable;
    durl_unlock();
    return v;
}

__attribute__((weak)) int dl_get_error_string(int code, char *buf, int size) {
    if (!buf || size <= 0)
        return 0;
    return snprintf(buf, (size_t)size, "error %d", code);
}

__attribute__((weak)) void dl_result_set(dl_result *result, int code) {
    if (!result)
        return;
    result->code = code;
    dl_get_error_string(code, result->text, 253);
}

}  // extern "C"
