/*
 * Sends device calls either to the partition emulation or straight to the system. plat_dev_open
 * decides first: in a development build the emulation may claim the path, otherwise the path is
 * resolved and opened normally. The later calls ask plat_emul::owns about the descriptor each
 * time, so callers use the same functions for both kinds.
 */
#include "plat_device.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "plat_path.h"
#ifdef PHONE_DEV_BUILD
#include "plat_mtd_emul.h"
#endif

extern "C" int plat_dev_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        // The mode is read as int because smaller integer types are promoted when passed through
        // "...".
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (!path) {
        errno = EINVAL;
        return -1;
    }
#ifdef PHONE_DEV_BUILD
    // Separates "not an emulated partition" from "emulated, but the open failed"; in the second
    // case fd is -1 and must be returned without trying the real path.
    bool handled = false;
    int fd = plat_emul::open(path, flags, &handled);
    if (handled)
        return fd;
#endif
    char real[4096];
    if (plat_path(path, real, sizeof real) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return ::open(real, flags, mode);
}

extern "C" int plat_dev_ioctl(int fd, unsigned long request, void *arg) {
#ifdef PHONE_DEV_BUILD
    if (plat_emul::owns(fd))
        return plat_emul::ioctl(fd, request, arg);
#endif
    return ::ioctl(fd, request, arg);
}

extern "C" off_t plat_dev_lseek(int fd, off_t offset, int whence) {
#ifdef PHONE_DEV_BUILD
    if (plat_emul::owns(fd))
        return plat_emul::lseek(fd, offset, whence);
#endif
    return ::lseek(fd, offset, whence);
}

extern "C" ssize_t plat_dev_read(int fd, void *buf, size_t count) {
#ifdef PHONE_DEV_BUILD
    if (plat_emul::owns(fd))
        return plat_emul::read(fd, buf, count);
#endif
    return ::read(fd, buf, count);
}

extern "C" ssize_t plat_dev_write(int fd, const void *buf, size_t count) {
#ifdef PHONE_DEV_BUILD
    if (plat_emul::owns(fd))
        return plat_emul::write(fd, buf, count);
#endif
    return ::write(fd, buf, count);
}

extern "C" int plat_dev_close(int fd) {
#ifdef PHONE_DEV_BUILD
    if (plat_emul::owns(fd))
        return plat_emul::close(fd);
#endif
    return ::close(fd);
}
