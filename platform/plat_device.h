/* The device seam: every access of the image tool to an MTD or eMMC partition
 * goes through these calls. On the phone they are the plain system calls. In a
 * development build with PHONE_ROOT set, a regular file $PHONE_ROOT/dev/mtdN or
 * $PHONE_ROOT/dev/block/mmcblk0pN opened through plat_dev_open() is an
 * emulated partition (see plat_mtd_emul.h); every other descriptor, and every
 * other path, still reaches the system calls. Results and errno are those of
 * the system calls. */
#ifndef PLAT_DEVICE_H
#define PLAT_DEVICE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* path is a platform path ("/dev/mtd3"); it is resolved with plat_path(). */
int plat_dev_open(const char *path, int flags, ...);
int plat_dev_ioctl(int fd, unsigned long request, void *arg);
off_t plat_dev_lseek(int fd, off_t offset, int whence);
ssize_t plat_dev_read(int fd, void *buf, size_t count);
ssize_t plat_dev_write(int fd, const void *buf, size_t count);
int plat_dev_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
