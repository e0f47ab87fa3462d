/*
 * Prints one formatted message, restoring errno before vprintf can read it for %m and again after
 * fflush.
 */
#include "say.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

namespace imgsmith {

void say(const char *fmt, ...) {
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    errno = saved;
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
    errno = saved;
}

}  // namespace imgsmith
