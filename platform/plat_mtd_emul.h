/* Emulated MTD and eMMC partitions for a development machine.
 *
 * Under $PHONE_ROOT:
 *   dev/mtdN            the partition's bytes (file size = partition size)
 *   dev/mtdN.geometry   key=value lines: type (nor, nand, dataflash or an MTD
 *                       type number), erasesize, writesize, oobsize (NAND),
 *                       bad (comma-separated erase blocks), oobfree
 *                       ("off:len,..."; optional), nop (most programs of one
 *                       page between erases; optional)
 *   dev/mtdN.oob        a NAND partition's OOB bytes (created as needed)
 *   dev/block/mmcblk0pN an eMMC partition; mmcblk0pN.geometry may give
 *                       sector (default 512) and ro (0 or 1)
 *
 * The emulation keeps flash rules: erasing sets data and OOB to 0xFF, a write
 * can only clear bits, NAND writes are whole pages, bad blocks cannot be
 * erased, and erase, write, OOB-write and mark-bad operations are logged.
 * Marked bad blocks are written back into the geometry file.
 *
 * Tests (in process) can inject faults and read the operation log. Paths
 * given here are platform paths ("/dev/mtd3"), resolved under PHONE_ROOT. */
#ifndef PLAT_MTD_EMUL_H
#define PLAT_MTD_EMUL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct plat_mtd_geometry {
    unsigned type;        /* MTD type number: 3 NOR, 4 NAND, 6 DataFlash, ... */
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    const char *bad;      /* "1,5" or NULL */
};

/* Creates the partition file (filled with pseudo-random garbage from seed)
 * and its geometry file; directories are made as needed. 0 or -1. */
int plat_mtd_emul_create(const char *path, const struct plat_mtd_geometry *geo, unsigned seed);
int plat_emmc_emul_create(const char *path, uint64_t size, uint32_t sector, unsigned seed);

enum plat_fault_kind {
    PLAT_FAULT_GETBAD_ERRNO = 1, /* MEMGETBADBLOCK fails with errno arg */
    PLAT_FAULT_ERASE_FAIL,       /* MEMERASE fails (EIO), block stays good */
    PLAT_FAULT_ERASE_GOES_BAD,   /* MEMERASE fails (EIO) and the block turns bad */
    PLAT_FAULT_SETBAD_FAIL,      /* MEMSETBADBLOCK fails (EIO) */
    PLAT_FAULT_SHORT_READ,       /* a read returns at most arg bytes */
    PLAT_FAULT_SHORT_WRITE,      /* a write takes at most arg bytes (0: returns 0) */
    PLAT_FAULT_READ_ERROR,       /* a read fails (EIO) */
    PLAT_FAULT_WRITE_ERROR,      /* a write fails (EIO) */
    PLAT_FAULT_STUCK_WORD,       /* after an erase the 32-bit word at byte offset
                                    `where` has the bits of arg cleared */
    PLAT_FAULT_IOCTL_FAIL        /* ioctl request arg fails (EIO) */
};

/* Adds a fault. where: the erase block (MTD) or sector (eMMC) the operation
 * starts in, -1 for any (a byte offset for PLAT_FAULT_STUCK_WORD). count: how
 * many times it fires, negative for always. 0 or -1. */
int plat_emul_fault(const char *path, int kind, long long where, unsigned long arg, int count);
void plat_emul_faults_clear(void);

struct plat_emul_op {
    char op;              /* 'E' erase, 'W' write, 'O' OOB write, 'B' marked bad */
    uint64_t offset;
    uint64_t length;
};

/* Copies up to max logged operations of the device; returns how many there are. */
size_t plat_emul_ops(const char *path, struct plat_emul_op *ops, size_t max);
/* Programs (page or OOB writes) of one NAND page since its last erase. */
unsigned plat_emul_program_count(const char *path, uint64_t page);
/* Forgets the log, program counts and faults of every device. */
void plat_emul_reset(void);

#ifdef __cplusplus
}

#include <string>
#include <sys/types.h>

/* Used by plat_device.cpp. */
namespace plat_emul {
/* Opens an emulated partition when path names one; *handled says whether it did. */
int open(const char *path, int flags, bool *handled);
bool owns(int fd);
int ioctl(int fd, unsigned long request, void *arg);
off_t lseek(int fd, off_t offset, int whence);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
int close(int fd);
}  // namespace plat_emul
#endif

#endif
