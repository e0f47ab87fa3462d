/*
 * Moves a whole buffer through a descriptor by repeating single system calls until the count is
 * met or no more data moves.
 */
#include "fd_io.h"

#include <errno.h>
#include <unistd.h>

namespace imgsmith {

ssize_t read_full(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // End of file: the caller gets the shorter count.
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

bool write_full(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, since repeating it might never end.
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

}  // namespace imgsmith
