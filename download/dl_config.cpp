// The library's global record, its log hook and the handle lock.
#include "dl_config.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Starts zeroed, so logging is silent and durl_check_global_type refuses until initialized is set.
durl_global g_durl = {};

extern "C" {

// Formats on the stack first; a message of 1024 characters or more is formatted again on the heap.
// If that allocation fails, the cut line is still passed on.
void dl_log_printf(int level, const char *fmt, ...) {
    durl_log_callback cb = g_durl.log_cb;
    if (!g_durl.initialized || !cb || !fmt)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof line) {
        // Passing the finished text through "%s" keeps percent signs in it from being read as
        // formats again.
        cb(g_durl.log_module, level, "%s", line);
        return;
    }
    char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!big) {
        cb(g_durl.log_module, level, "%s", line);
        return;
    }
    // The first vsnprintf used up ap, so the arguments must be started afresh.
    va_start(ap, fmt);
    vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
    cb(g_durl.log_module, level, "%s", big);
    free(big);
}

void durl_lock(void) { pthread_mutex_lock(&g_durl.handle.lock); }

void durl_unlock(void) { pthread_mutex_unlock(&g_durl.handle.lock); }

int dl_opt_int(const int32_t *field) {
    durl_lock();
    int v = *field;
    durl_unlock();
    return v;
}

unsigned dl_opt_uint(const uint32_t *field) {
    durl_lock();
    unsigned v = *field;
    durl_unlock();
    return v;
}

// size must be at least 1, since 0 would make size - 1 wrap round.
void dl_copy_text(char *out, size_t size, const char *text) {
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// Copying under the lock keeps a concurrent change from leaving a mixed text in out.
void dl_opt_text(const char *field, char *out, size_t size) {
    durl_lock();
    dl_copy_text(out, size, field);
    durl_unlock();
}

int dl_ipv6_enabled(void) {
    durl_lock();
    int on = g_durl.handle.ipv6_enable;
    durl_unlock();
    return on;
}

int durl_check_global_type(const durl_handle *handle) {
    if (!g_durl.initialized)
        return DURL_ERR_NOT_INIT;
    if (handle && handle != &g_durl.handle)
        return -3;
    return 0;
}

}  // extern "C"
