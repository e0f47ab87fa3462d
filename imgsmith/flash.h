// The flash device layer: geometry queries that also classify the device, the
// eraser, and the three partition writers of one shape. Every device access
// goes through the platform device seam (plat_device.h); messages go to
// standard output, flushed at once.
#pragma once

#include <cstdint>

namespace imgsmith {

// Device kinds (results of the geometry queries).
enum {
    FLASH_NAND = 1,  // NAND flash (MTD type 4): nand_write
    FLASH_MTD = 2,   // any other MTD device: nor_write
    FLASH_EMMC = 7,  // eMMC partition: emmc_write
};

// NAND writer modes.
enum {
    NAND_MODE_RAW = 5,  // page data only; a short last page is padded with 0xFF
    NAND_MODE_OOB = 6,  // records of page data followed by its OOB bytes
};

// The common shape of the writers: writes len bytes of buf starting at device
// offset *offset, which on return holds the offset after the last unit
// written (also after a partial write). outfd below 1 writes to the device;
// another descriptor (a simulation file) receives the bytes back to back
// while the device is still queried and positioned. 0 or a negative code.
using flash_writer = int (*)(int fd, const uint8_t *buf, uint32_t len, int32_t *offset, int mode,
                             int verbose, int outfd);

// Writes text (without its zero byte) into an existing file (a board control
// file, a platform path). 0; -5 when it cannot be opened; -14 when the write fails.
int proc_put_text(const char *path, const char *text);

// MEMGETINFO: FLASH_NAND or FLASH_MTD with the four sizes, -1 on failure.
int mtd_info(int fd, uint32_t *size, uint32_t *erasesize, uint32_t *pagesize, uint32_t *oobsize);
// Block device: makes it writable (BLKROSET 0) and reports the sector size as
// erase and page size, OOB 0 and the low 32 bits of the size. FLASH_EMMC, -5
// when it cannot be made writable, -1 when a query fails.
int emmc_info(int fd, uint32_t *size, uint32_t *erasesize, uint32_t *pagesize, uint32_t *oobsize);

// Erases [start, end) block by block, skipping bad blocks; on devices other
// than NAND every erased block is read back. 0 or -1.
int mtd_erase(int fd, uint32_t start, uint32_t end, int kind, int verbose);

int nand_write(int fd, const uint8_t *buf, uint32_t len, int32_t *offset, int mode, int verbose, int outfd);
int nor_write(int fd, const uint8_t *buf, uint32_t len, int32_t *offset, int mode, int verbose, int outfd);
int emmc_write(int fd, const uint8_t *buf, uint32_t len, int32_t *offset, int mode, int verbose, int outfd);

}  // namespace imgsmith
