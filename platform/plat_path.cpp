/*
 * Maps platform paths onto the emulated phone's directory tree and appends lines to its journal. A
 * development build reads the root from the environment on each call, and that one value decides
 * both whether the phone is emulated and where an absolute path lands. The journal finds its own
 * file through the same mapping.
 */
#include "plat_path.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" const char *plat_root(void) {
#ifdef PHONE_DEV_BUILD
    const char *r = getenv("PHONE_ROOT");
    if (r && *r)
        return r;
#endif
    return nullptr;
}

extern "C" int plat_emulated(void) { return plat_root() != nullptr; }

extern "C" int plat_path(const char *path, char *out, size_t size) {
    if (!path || !out || size == 0)
        return -1;
    const char *root = plat_root();
    int n;
    if (root && path[0] == '/') {
        size_t rl = strlen(root);
        // A root of "/srv/ph/" and the path "/dev/mtd3" join as "/srv/ph/dev/mtd3"; a root of just
        // "/" keeps its slash.
        while (rl > 1 && root[rl - 1] == '/')
            rl--;
        n = snprintf(out, size, "%.*s%s", (int)rl, root, path);
    } else {
        n = snprintf(out, size, "%s", path);
    }
    // snprintf returns the length it wanted, so n equal to size already means the last character
    // was cut off.
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

extern "C" int plat_journal(const char *fmt, ...) {
    if (!plat_emulated())
        return -1;
    char file[4096];
    if (plat_path("/journal", file, sizeof file) != 0)
        return -1;
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // vsnprintf reports the untruncated length, so a 5000-byte message is cut to 4094 bytes here
    // and the newline still fits.
    if ((size_t)n > sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    ssize_t w = write(fd, line, (size_t)n);  // one write: lines of concurrent writers never mix
    close(fd);
    return w == n ? 0 : -1;
}

namespace plat {
std::string path(const char *p) {
    std::string out(4096, '\0');
    if (plat_path(p, out.data(), out.size()) != 0)
        return std::string();
    out.resize(strlen(out.c_str()));
    return out;
}
}  // namespace plat
