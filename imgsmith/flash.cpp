/*
 * Erases and writes NAND, NOR and eMMC devices through the MTD and block-device ioctls. The info
 * functions report geometry and a flash kind, and mtd_erase uses such a kind to choose its
 * bad-block and read-back handling. No writer erases, so MTD flash must be erased beforehand.
 * Writers start at *offset and, once their checks pass, store back where they stopped. nor_write
 * and emmc_write share one loop, while nand_write has its own for bad blocks and spare areas; its
 * static buffers serve all calls, so one call must end before another begins.
 */
#include "flash.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "plat_device.h"
#include "say.h"

namespace imgsmith {
namespace {

// Writes all n bytes, continuing after short writes. 0, or -1 with errno set;
// *done (when given) counts the bytes that went out.
int write_all(int fd, const uint8_t *p, size_t n, size_t *done = nullptr) {
    size_t total = 0;
    int rc = 0;
    while (total < n) {
        ssize_t w = plat_dev_write(fd, p + total, n - total);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            rc = -1;
            break;
        }
        // Zero would repeat forever and sets no errno, so it becomes an I/O error.
        if (w == 0) {
            errno = EIO;
            rc = -1;
            break;
        }
        total += (size_t)w;
    }
    // Set on failure too: write_units needs it to tell how far the device was written.
    if (done)
        *done = total;
    return rc;
}

int bad_block(int fd, uint64_t ofs) {
    long long o = (long long)ofs;
    return plat_dev_ioctl(fd, MEMGETBADBLOCK, &o);
}

void led_alarm() {
    // The second file is tried only when the first cannot be opened or written. Failure of both is
    // ignored, as the alarm only accompanies an error already reported.
    if (proc_put_text("/proc/keypad/led_flick", "0xffffffff 500 500") < 0)
        proc_put_text("/proc/keypad/led", "0 -1 0xffffffff");
}

// Units per system call for the NOR and eMMC writers: whole units, at most 64 KiB.
uint32_t chunk_of(uint32_t unit) {
    // A unit of 512 gives 128 units, 65536 bytes. A unit above 65536 divides to 0 and is raised to
    // one whole unit. The unit must not be 0, which both callers of write_units check.
    uint32_t n = 65536 / unit;
    return unit * (n ? n : 1);
}

// Sized for the largest geometry nand_write accepts, 2048-byte pages with 64 spare bytes.
uint8_t g_page[2048];
uint8_t g_oob[64];

}  // namespace

int proc_put_text(const char *path, const char *text) {
    // Without O_CREAT a missing path fails here with -5, distinct from -14 for a failed write.
    int fd = plat_dev_open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -5;
    int rc = write_all(fd, reinterpret_cast<const uint8_t *>(text), strlen(text)) == 0 ? 0 : -14;
    plat_dev_close(fd);
    return rc;
}

int mtd_info(int fd, uint32_t *size, uint32_t *erasesize, uint32_t *pagesize, uint32_t *oobsize) {
    *size = *erasesize = *pagesize = *oobsize = 0;
    // The outputs are already zero at this point, so a failed query leaves zeros and not stale
    // values.
    mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    if (plat_dev_ioctl(fd, MEMGETINFO, &mi) < 0) {
        say("failed to MEMGETINFO mtd %m\n");
        return -1;
    }
    *size = mi.size;
    *erasesize = mi.erasesize;
    *pagesize = mi.writesize;
    *oobsize = mi.oobsize;
    return mi.type == MTD_NANDFLASH ? FLASH_NAND : FLASH_MTD;
}

int emmc_info(int fd, uint32_t *size, uint32_t *erasesize, uint32_t *pagesize, uint32_t *oobsize) {
    *size = *erasesize = *pagesize = *oobsize = 0;
    // Passing 0 clears the device's read-only flag, without which later writes could be refused.
    // This step alone fails with -5.
    int ro = 0;
    if (plat_dev_ioctl(fd, BLKROSET, &ro) < 0) {
        say("failed to BLKROSET mtd %m\n");
        return -5;
    }
    unsigned long sectors = 0;
    if (plat_dev_ioctl(fd, BLKGETSIZE, &sectors) < 0) {
        say("failed to BLKGETSIZE mtd %m\n");
        return -1;
    }
    int ssz = 0;
    if (plat_dev_ioctl(fd, BLKSSZGET, &ssz) < 0) {
        say("failed to BLKSSZGET mtd %m\n");
        return -1;
    }
    uint64_t bytes = 0;
    if (plat_dev_ioctl(fd, BLKGETSIZE64, &bytes) < 0) {
        say("failed to BLKGETSIZE64 mtd %m\n");
        return -1;
    }
    *size = (uint32_t)bytes;
    *erasesize = *pagesize = (uint32_t)ssz;
    *oobsize = 0;
    return FLASH_EMMC;
}

int mtd_erase(int fd, uint32_t start, uint32_t end, int kind, int verbose) {
    mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    if (plat_dev_ioctl(fd, MEMGETINFO, &mi) < 0) {
        say("failed to MEMGETINFO mtd %m\n");
        return -1;
    }
    const uint32_t es = mi.erasesize;
    if (es == 0) {
        say("invalid flash geometry,erasesize=%u\n", es);
        return -1;
    }
    if (start > mi.size)
        start = 0;
    // An end beyond the device is cut to its size, so 0xFFFFFFFF erases from start to the end.
    if (end > mi.size)
        end = mi.size;
    // The buffer serves only the check after erasing; without it the erase goes on unverified.
    uint8_t *rb = static_cast<uint8_t *>(malloc(es));
    if (!rb)
        say("failed to alloc readback continue,%m\n");
    bool checks = true;
    int rc = 0;
    // A 64-bit counter does not wrap when the last step passes 4 GiB.
    for (uint64_t ofs = start; ofs < end; ofs += es) {
        if (checks) {
            int r = bad_block(fd, ofs);
            if (r > 0) {
                if (verbose)
                    say("Skipping bad block at 0x%08x\n", (unsigned)ofs);
                continue;
            }
            if (r < 0) {
                // A driver without bad-block support is asked only once. For NAND this ends the
                // erase, since bad blocks could not be avoided; other flash is erased without the
                // query.
                if (errno == EOPNOTSUPP) {
                    checks = false;
                    if (kind == FLASH_NAND) {
                        say("Bad block check not available\n");
                        rc = -1;
                        break;
                    }
                } else {
                    say("MTD get bad block failed: %m\n");
                    rc = -1;
                    break;
                }
            }
        }
        if (verbose)
            say("\rErasing %d Kibyte @ %x -- %2llu %% complete.", (int)(es / 1024), (unsigned)ofs,
                (unsigned long long)(mi.size ? ofs * 100 / mi.size : 0));
        erase_info_user ei;
        ei.start = (uint32_t)ofs;
        ei.length = es;
        if (plat_dev_ioctl(fd, MEMERASE, &ei) < 0) {
            // Saved before the message, because printing may change errno and the next test
            // depends on it.
            int e = errno;
            say("MTD Erase failure: %m\n");
            // Only an I/O error on NAND is taken as a worn block. Marking blocks after other
            // errors, such as a refused request, would retire good ones.
            if (kind != FLASH_NAND || e != EIO) {
                rc = -1;
                break;
            }
            // A NAND block that does not erase is retired, so writers skip it.
            long long o = (long long)ofs;
            if (plat_dev_ioctl(fd, MEMSETBADBLOCK, &o) < 0) {
                say("failed to mark bad block at 0x%08x,%m\n", (unsigned)ofs);
                rc = -1;
                break;
            }
            say("Marked bad block at 0x%08x\n", (unsigned)ofs);
            continue;
        }
        if (kind == FLASH_NAND || !rb)
            continue;
        if (plat_dev_lseek(fd, (off_t)ofs, SEEK_SET) < 0) {
            say("failed to lseek continue,%m\n");
            continue;
        }
        // A seek or read problem only skips the comparison; it does not make the erase fail.
        if (plat_dev_read(fd, rb, es) != (ssize_t)es)
            continue;
        // Erased flash reads as all ones, so each word must be 0xFFFFFFFF. The first other word
        // fails the erase.
        for (uint32_t i = 0; i + 4 <= es; i += 4) {
            uint32_t w;
            memcpy(&w, rb + i, 4);
            if (w != 0xFFFFFFFFu) {
                say("Newly-erased block contained word 0x%lx at offset 0x%08x\n", (unsigned long)w,
                    (unsigned)(ofs + i));
                led_alarm();
                rc = -1;
                break;
            }
        }
        // The break above left only the word loop; this one leaves the block loop.
        if (rc)
            break;
    }
    if (verbose && rc == 0)
        say("\n");
    free(rb);
    return rc;
}

int nand_write(int fd, const uint8_t *buf, uint32_t len, int32_t *offset, int mode, int verbose, int outfd) {
    if (mode != NAND_MODE_RAW && mode != NAND_MODE_OOB) {
        say("Unknown data type.\n");
        return -1;
    }
    // With a separate output the data goes there, while geometry, bad-block queries and seeks
    // still use fd. Descriptor 0 counts as none given.
    const int out = outfd > 0 ? outfd : fd;
    mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    if (plat_dev_ioctl(fd, MEMGETINFO, &mi) < 0) {
        say("failed to MEMGETINFO,%m\n");
        return -1;
    }
    const uint32_t ws = mi.writesize, oobsize = mi.oobsize, es = mi.erasesize;
    // The static buffers hold no larger page or spare area than these. The block size must also be
    // a multiple of the page, so no page crosses into an unchecked block.
    bool known = (ws == 512 && oobsize == 16) || (ws == 256 && oobsize == 8) || (ws == 2048 && oobsize == 64);
    if (!known || es == 0 || es % ws != 0) {
        say("Unknown flash (not normal NAND)\n");
        return -1;
    }
    nand_oobinfo oi;
    memset(&oi, 0, sizeof oi);
    if (mode == NAND_MODE_OOB) {
        // The driver's table tells which spare bytes are free for the image's data; the rest stay
        // 0xFF, which programs no bits.
        if (plat_dev_ioctl(fd, MEMGETOOBSEL, &oi) < 0) {
            say("failed to MEMGETOOBSEL,%m\n");
            return -1;
        }
        memset(g_oob, 0xFF, sizeof g_oob);
    }
    // With spare data the buffer alternates page and spare area: 2048 + 64 gives records of 2112
    // bytes, each filling 2048 bytes of device offset.
    const uint32_t reclen = ws + (mode == NAND_MODE_OOB ? oobsize : 0);
    if (mode == NAND_MODE_OOB && len % reclen != 0) {
        say("buffer not page aligned, bufleft = %d,pagelen = %d\n", (int)len, (int)reclen);
        return -1;
    }
    const int64_t size = mi.size;
    int64_t ofs = *offset;
    // Ten records of 2112 bytes need 20480 bytes of device. A partial last page in raw mode is not
    // counted here; the test after the loop catches it if it does not fit.
    if (size - ofs < (int64_t)(len / reclen) * ws) {
        say("Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n", (int)len, (int)reclen,
            ws, mi.size);
        return -1;
    }
    const uint8_t *p = buf;
    uint32_t left = len;
    // Start of the block last found good; -1 matches none, so the first page always triggers a
    // query and later pages of the same block do not.
    int64_t checked = -1;
    int rc = 0;
    while (left > 0 && ofs < size) {
        int64_t blk = ofs - ofs % es;
        if (blk != checked) {
            int r;
            for (;;) {
                // Every block entered is announced, also one that turns out bad.
                if (verbose)
                    say("Writing data to offset 0x%08x:0x%08x,%s\n", (unsigned)*offset, (unsigned)blk,
                        mode == NAND_MODE_OOB ? "with oob" : "raw");
                if ((r = bad_block(fd, (uint64_t)blk)) <= 0)
                    break;
                // Only the device position moves on, the source stays, so the image shifts past
                // the bad block. With 131072-byte blocks a bad one at 131072 continues the data at
                // 262144.
                say("Bad block at %x, from %x will be skipped\n", (unsigned)blk, (unsigned)blk);
                blk += es;
                ofs = blk;
                if (ofs >= size)
                    break;
            }
            // Tested before r, which may still hold the result for the last bad block. The data
            // left over is reported after the loop.
            if (ofs >= size)
                break;
            if (r < 0) {
                say("failed to MEMGETBADBLOCK,%m\n");
                rc = -1;
                break;
            }
            checked = blk;
        }
        const uint8_t *page = p;
        uint32_t used = reclen;
        // Only raw mode gets here, as records with spare data are whole. For 5000 bytes and
        // 2048-byte pages the third page holds 904 data bytes and 1144 bytes of 0xFF.
        if (left < ws) {
            memcpy(g_page, p, left);
            memset(g_page + left, 0xFF, ws - left);
            page = g_page;
            used = left;
        }
        if (mode == NAND_MODE_OOB) {
            const uint8_t *rec_oob = p + ws;
            // A zero length ends the table. Regions are clipped to the spare area, and bytes keep
            // their offset within it.
            for (int i = 0; i < 8 && oi.oobfree[i][1] != 0; i++) {
                uint32_t o = oi.oobfree[i][0], l = oi.oobfree[i][1];
                if (o >= oobsize)
                    continue;
                if (l > oobsize - o)
                    l = oobsize - o;
                memcpy(g_oob + o, rec_oob + o, l);
            }
            // On the flash itself the spare bytes go out by ioctl before the page; to a separate
            // output they follow the page as plain data.
            if (out == fd) {
                mtd_oob_buf ob;
                ob.start = (uint32_t)ofs;
                ob.length = oobsize;
                ob.ptr = g_oob;
                if (plat_dev_ioctl(fd, MEMWRITEOOB, &ob) < 0) {
                    say("failed to MEMWRITEOOB,%m\n");
                    rc = -1;
                    break;
                }
            }
        }
        if (plat_dev_lseek(fd, (off_t)ofs, SEEK_SET) < 0) {
            say("failed to lseek,%m\n");
            rc = -1;
            break;
        }
        if (write_all(out, page, ws) < 0) {
            say("failed to write,%m\n");
            rc = -1;
            break;
        }
        if (mode == NAND_MODE_OOB && out != fd && write_all(out, g_oob, oobsize) < 0) {
            say("failed to write,%m\n");
            rc = -1;
            break;
        }
        ofs += ws;
        // The source advances by the record and the device by the page, for example 2112 against
        // 2048.
        p += used;
        left -= used;
    }
    *offset = (int32_t)ofs;
    // The offset is already stored, so the caller learns the stopping place after an error too.
    if (rc)
        return rc;
    if (left > 0) {
        say("Data did not fit into device, due to bad blocks\n");
        return -1;
    }
    return 0;
}

namespace {

// The loop shared by nor_write and emmc_write: whole units from the offset on.
int write_units(int fd, int out, const uint8_t *buf, uint32_t len, int32_t *offset, uint32_t unit, uint64_t size) {
    // The callers have checked that len is a multiple of unit and that the end fits in 31 bits, so
    // the final offset survives the cast back.
    int64_t ofs = *offset;
    uint32_t left = len;
    const uint32_t chunk = chunk_of(unit);
    int rc = 0;
    while (left > 0 && (uint64_t)ofs < size) {
        uint32_t n = left < chunk ? left : chunk;
        if ((uint64_t)ofs + n > size)
            n = (uint32_t)((size - (uint64_t)ofs) / unit * unit);
        if (n == 0)
            break;
        if (plat_dev_lseek(fd, (off_t)ofs, SEEK_SET) < 0) {
            say("failed to lseek,%m\n");
            rc = -5;
            break;
        }
        size_t done = 0;
        if (write_all(out, buf + (len - left), n, &done) < 0) {
            int e = errno;
            // With 512-byte units and 1300 bytes written, the offset advances by 1024; the
            // half-written unit is not counted.
            ofs += (int64_t)(done / unit * unit);  // the units that did go out
            errno = e;
            say("failed to write,%m\n");
            rc = -5;
            break;
        }
        ofs += n;
        left -= n;
    }
    *offset = (int32_t)ofs;
    if (rc)
        return rc;
    if (left > 0) {
        say("Data did not fit into device, io failed,lef=%d,writesize=%d\n", (int)left, (int)unit);
        return -14;
    }
    return 0;
}

}  // namespace

// Same parameter list as nand_write; the unnamed mode and verbose values are not used.
int nor_write(int fd, const uint8_t *buf, uint32_t len, int32_t *offset, int, int, int outfd) {
    mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    if (plat_dev_ioctl(fd, MEMGETINFO, &mi) < 0) {
        say("failed to MEMGETINFO,%m\n");
        return -5;
    }
    const uint32_t ws = mi.writesize;
    if (ws == 0) {
        say("invalid flash geometry,writesize=%u\n", ws);
        return -5;
    }
    // Unlike nand_write, this does not pad a partial last unit but refuses it before writing
    // anything.
    if (len % ws != 0) {
        say("buffer not writesize aligned, bufleft = %d,writesize = %d\n", (int)len, (int)ws);
        return -22;
    }
    int64_t start = *offset;
    // Computed in 64 bits so neither side wraps. The INT32_MAX limit exists because the end
    // position is returned through a 32-bit offset.
    if (start < 0 || (int64_t)mi.size - start < (int64_t)len || start + (int64_t)len > INT32_MAX) {
        say("buffer outof range,buffer=%u bytes,writesize=%u,device size=%u\n", len, ws, mi.size);
        return -22;
    }
    return write_units(fd, outfd > 0 ? outfd : fd, buf, len, offset, ws, mi.size);
}

int emmc_write(int fd, const uint8_t *buf, uint32_t len, int32_t *offset, int, int, int outfd) {
    int ssz = 0;
    if (plat_dev_ioctl(fd, BLKSSZGET, &ssz) < 0) {
        say("failed to BLKSSZGET mtd %m\n");
        return -5;
    }
    if (ssz <= 0) {
        say("invalid sector size %d\n", ssz);
        return -5;
    }
    uint64_t size = 0;
    if (plat_dev_ioctl(fd, BLKGETSIZE64, &size) < 0) {
        say("failed to BLKGETSIZE64 mtd %m\n");
        return -5;
    }
    // The sector is the write unit here, taking the role of writesize in nor_write.
    const uint32_t ws = (uint32_t)ssz;
    if (len % ws != 0) {
        say("buffer not writesize aligned, bufleft = %d,writesize = %d\n", (int)len, (int)ws);
        return -22;
    }
    int64_t start = *offset;
    // Even on a larger device, 512 bytes at 2147483136 are refused: they would end at 2147483648,
    // one more than *offset can hold.
    if (start < 0 || (int64_t)size - start < (int64_t)len || start + (int64_t)len > INT32_MAX) {
        say("buffer outof range,buffer=%u bytes,writesize=%u,device size=%llu,mtd_offset=%u\n", len, ws,
            (unsigned long long)size, (unsigned)*offset);
        return -22;
    }
    return write_units(fd, outfd > 0 ? outfd : fd, buf, len, offset, ws, size);
}

}  // namespace imgsmith
