/*
 * Keeps the boot environment as one block in memory: it is read whole, edited in place and written
 * back whole. The lower functions work on a descriptor and a block that the caller owns, while the
 * functions taking only names and values run the full sequence of open, load, look up or edit,
 * save and close. Edits leave the checksum alone, so a changed block becomes valid only through
 * env_save, which computes it anew. No state is kept between calls.
 */
#include "env_store.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <string.h>

#include "byteorder.h"
#include "checksum.h"
#include "plat_device.h"
#include "say.h"

namespace imgsmith {
namespace {

constexpr size_t AREA = 4;  // the entry area starts behind the CRC

// The sum leaves out its own four bytes, so storing it in the block does not change the result.
uint32_t block_crc(const env_block *b) { return crc32(0, b->data + AREA, ENV_SIZE - AREA); }

// The ioctl wants a pointer to a 64-bit offset, hence the local copy. Positive means bad, 0 good,
// negative a failed query.
int bad_block(int fd, uint64_t ofs) {
    long long o = (long long)ofs;
    return plat_dev_ioctl(fd, MEMGETBADBLOCK, &o);
}

// Length of the entry at pos including its zero byte, 0 for the empty entry
// ending the list; an entry running into the end of the block also ends it.
size_t entry_len(const env_block *b, size_t pos) {
    // The range test comes first because pos equals ENV_SIZE when the last entry's zero byte is
    // the last byte of the block.
    if (pos >= ENV_SIZE || b->data[pos] == 0)
        return 0;
    const void *z = memchr(b->data + pos, 0, ENV_SIZE - pos);
    if (!z)
        return 0;
    // For "a=1" at position 4 the zero byte sits at 7, so the length is 4 and the next entry
    // starts at 8.
    return (size_t)(static_cast<const uint8_t *>(z) - (b->data + pos)) + 1;
}

// O_SYNC makes a write return only after the data has been handed to the device.
int open_env(int flags) { return plat_dev_open(ENV_DEVICE, flags | O_SYNC | O_CLOEXEC); }

}  // namespace

int env_load(int fd, env_block *block) {
    mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    if (plat_dev_ioctl(fd, MEMGETINFO, &mi) < 0) {
        say("ioctl MEMGETINFO failed,%m\n");
        return -14;
    }
    uint8_t *b = block->data;
    // These types are read in one piece from offset 0, with no bad blocks to step over.
    if (mi.type == MTD_NORFLASH || mi.type == MTD_DATAFLASH || mi.type == 8) {
        if (plat_dev_lseek(fd, 0, SEEK_SET) < 0) {
            say("failed to lseek,%m\n");
            return -14;
        }
        ssize_t r = plat_dev_read(fd, b, ENV_SIZE);
        if (r != (ssize_t)ENV_SIZE) {
            // A short read sets no errno, so one is supplied for the %m in the message.
            if (r >= 0)
                errno = EIO;
            say("failed to nor/dataflash read,%m\n");
            return -14;
        }
    } else if (mi.type == MTD_NANDFLASH) {
        if (mi.writesize == 0 || mi.erasesize == 0) {
            say("invalid flash geometry,erasesize=%u,writesize=%u\n", mi.erasesize, mi.writesize);
            return -14;
        }
        // ofs walks the flash and got counts bytes delivered. They drift apart at bad blocks: with
        // 128 KiB blocks and a bad first one, reading starts at ofs 131072 while got is still 0.
        uint64_t ofs = 0;
        size_t got = 0;
        while (got < ENV_SIZE && ofs < mi.size) {
            // The query needs the start of the block, so ofs is rounded down first. Only a result
            // of 1 skips the block; a failed query falls through to the read.
            if (bad_block(fd, ofs - ofs % mi.erasesize) == 1) {
                ofs = ofs - ofs % mi.erasesize + mi.erasesize;
                continue;
            }
            if (plat_dev_lseek(fd, (off_t)ofs, SEEK_SET) < 0) {
                say("failed to lseek,%m\n");
                return -14;
            }
            // With 2048-byte pages the block takes two reads; a page larger than what is left is
            // read only in part, so b is not overrun.
            size_t want = ENV_SIZE - got < mi.writesize ? ENV_SIZE - got : mi.writesize;
            ssize_t r = plat_dev_read(fd, b + got, want);
            if (r < 0) {
                say("failed to nand read,%m\n");
                return -14;
            }
            if ((size_t)r != want) {
                // A short page would leave stale bytes in the block: fail the load.
                errno = EIO;
                say("failed to read,%m\n");
                return -14;
            }
            got += want;
            ofs += mi.writesize;
        }
        // The device ended before enough good pages were found.
        if (got < ENV_SIZE) {
            errno = ENOSPC;
            say("failed to nand read,%m\n");
            return -14;
        }
    } else {
        say("unsupported flash:%d\n", mi.type);
        return -14;
    }
    uint32_t stored = load_le32(b);
    if (stored != block_crc(block)) {
        say("failed to crc,clear all,%m\n");
        // Only the entries are cleared; the first four bytes keep the stored sum until env_save
        // replaces it.
        memset(b + AREA, 0, ENV_SIZE - AREA);
    }
    return 0;
}

int env_save(int fd, env_block *block) {
    mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    if (plat_dev_ioctl(fd, MEMGETINFO, &mi) < 0) {
        say("failed to info mtd,%m");
        return -14;
    }
    uint8_t *b = block->data;
    // The sum goes into the caller's block before any flash is touched, so every write path below
    // sends a finished block.
    store_le32(b, block_crc(block));
    if (mi.type == MTD_NORFLASH || mi.type == MTD_DATAFLASH || mi.type == 8) {
        // Type 8 is written without an erase. For the other two the whole device is erased in one
        // call, because programming flash can only clear bits.
        if (mi.type != 8) {
            erase_info_user ei;
            ei.start = 0;
            ei.length = mi.size;
            if (plat_dev_ioctl(fd, MEMERASE, &ei) < 0) {
                say("failed to lseek erase,%m\n");
                return -14;
            }
        }
        if (plat_dev_lseek(fd, 0, SEEK_SET) < 0) {
            say("failed to lseek,%m\n");
            return -14;
        }
        ssize_t w = plat_dev_write(fd, b, ENV_SIZE);
        if (w != (ssize_t)ENV_SIZE) {
            if (w >= 0)
                errno = EIO;
            say("failed to nor/dataflash write,%d,%m\n", (int)ENV_SIZE);
            return -14;
        }
        return 0;
    }
    if (mi.type != MTD_NANDFLASH) {
        say("unsupported flash:%d\n", mi.type);
        return -14;
    }
    if (mi.erasesize == 0 || mi.writesize == 0) {
        say("invalid flash geometry,erasesize=%u,writesize=%u\n", mi.erasesize, mi.writesize);
        return -14;
    }
    size_t left = ENV_SIZE;
    // Each pass handles one erase block, and the loop ends as soon as left reaches 0, so blocks
    // behind the environment are not erased.
    for (uint64_t ofs = 0; left > 0 && ofs < mi.size; ofs += mi.erasesize) {
        int r = bad_block(fd, ofs);
        if (r < 0) {
            say("failed to MEMGETBADBLOCK,%m\n");
            return -14;
        }
        if (r > 0) {
            say("Skipping bad block at 0x%08x\n", (unsigned)ofs);
            continue;
        }
        erase_info_user ei;
        ei.start = (uint32_t)ofs;
        ei.length = mi.erasesize;
        if (plat_dev_ioctl(fd, MEMERASE, &ei) < 0) {
            say("MTD Erase failure: %m\n");
            // The reader takes every block that is not marked bad: retire this one.
            long long o = (long long)ofs;
            if (plat_dev_ioctl(fd, MEMSETBADBLOCK, &o) < 0) {
                say("failed to mark bad block at 0x%08x,%m\n", (unsigned)ofs);
                return -14;
            }
            continue;
        }
        // Asked again after the erase, so a block that has become bad meanwhile receives no data.
        r = bad_block(fd, ofs);
        if (r < 0) {
            say("failed to MEMGETBADBLOCK,%m\n");
            return -14;
        }
        if (r > 0) {
            say("Skipping bad block at 0x%08x,while erase...\n", (unsigned)ofs);
            continue;
        }
        if (plat_dev_lseek(fd, (off_t)ofs, SEEK_SET) < 0) {
            say("failed to lseek,%m\n");
            long long o = (long long)ofs;
            // Passing over this block is correct only if env_load passes over it too, so it must
            // be marked; if marking fails, the save fails.
            if (plat_dev_ioctl(fd, MEMSETBADBLOCK, &o) < 0)
                return -14;
            continue;
        }
        // ENV_SIZE - left is the source position, so data continues without a gap in the next good
        // block when one block cannot hold it all.
        size_t n = left < mi.erasesize ? left : mi.erasesize;
        ssize_t w = plat_dev_write(fd, b + (ENV_SIZE - left), n);
        if (w != (ssize_t)n) {
            if (w >= 0)
                errno = EIO;
            say("failed to nand write,%m\n");
            return -14;
        }
        left -= n;
    }
    if (left > 0) {
        errno = ENOSPC;
        say("failed to nand write,%m\n");
        return -14;
    }
    return 0;
}

// Comparison stops at '='. For entry "ab=1", name "ab" stops at index 2 with '=' against the end
// and matches, while "abc" stops there with '=' against 'c' and does not. The second half of the
// result accepts the mirrored case, entry "ab" with name "ab=".
int env_name_match(const char *entry, const char *name) {
    size_t i = 0;
    while (entry[i] && name[i] && entry[i] == name[i] && entry[i] != '=')
        i++;
    return (entry[i] == '=' && name[i] == 0) || (entry[i] == 0 && name[i] == '=');
}

int env_set(env_block *block, const char *name, const char *value) {
    // A '=' inside the name would move the point where the entry is later split into name and
    // value.
    if (!name || !*name || strchr(name, '=')) {
        say("invalid env name \"%s\"\n", name ? name : "");
        return -14;
    }
    uint8_t *d = block->data;
    size_t pos = AREA;
    size_t len;
    while ((len = entry_len(block, pos)) != 0) {
        if (env_name_match(reinterpret_cast<const char *>(d + pos), name)) {
            // Example: entries of 4, 6 and 5 bytes at 4, 8 and 14, the middle one deleted. tail is
            // 14 and end 19, five bytes move to 8, pos becomes 13 and bytes 13 to 18 are cleared.
            size_t tail = pos + len, end = tail, l;
            while ((l = entry_len(block, end)) != 0)
                end += l;
            memmove(d + pos, d + tail, end - tail);
            pos += end - tail;
            memset(d + pos, 0, end - pos);  // the stale copy of the last entries
            break;
        }
        pos += len;
    }
    // Whether or not the name was found, pos is now the end of the list. The zero also cuts off an
    // unterminated entry running to the end of the block.
    if (pos < ENV_SIZE)
        d[pos] = 0;
    if (!value)
        return 0;
    size_t nl = strlen(name), vl = strlen(value);
    // The 3 extra bytes are '=', the value's zero and the zero ending the list, so "a" with "1"
    // needs 5. Testing pos first keeps the unsigned subtraction from wrapping.
    if (pos >= ENV_SIZE || ENV_SIZE - pos < nl + vl + 3) {
        say("env overflow, \"%s\" deleted\n", name);
        return -14;
    }
    memcpy(d + pos, name, nl);
    d[pos + nl] = '=';
    memcpy(d + pos + nl + 1, value, vl);
    d[pos + nl + 1 + vl] = 0;
    d[pos + nl + 2 + vl] = 0;
    return 0;
}

// The result points into the block, so it holds only while the block exists and is not edited.
const char *env_find(const env_block *block, const char *name) {
    size_t pos = AREA, len;
    while ((len = entry_len(block, pos)) != 0) {
        const char *e = reinterpret_cast<const char *>(block->data + pos);
        if (!name)
            say("%s\n", e);
        else if (env_name_match(e, name))
            return e;
        pos += len;
    }
    return nullptr;
}

int env_clear(env_block *block) {
    memset(block->data + AREA, 0, ENV_SIZE - AREA);
    return 0;
}

namespace {

// The environment device opened and its block loaded: the descriptor, or -1
// when it cannot be opened, -2 when the block cannot be loaded (closed again).
int open_loaded(int flags, env_block *block) {
    // The two failure codes stay distinct because env_set_values reports a failed open differently
    // from a failed load.
    int fd = open_env(flags);
    if (fd < 0) {
        say("failed to open mtd,%m,%s\n", ENV_DEVICE);
        return -1;
    }
    if (env_load(fd, block) != 0) {
        say("failed to init env,%d,%m\n", fd);
        plat_dev_close(fd);
        return -2;
    }
    return fd;
}

}  // namespace

int env_get_value(const char *name, char *out, size_t size) {
    if (!name || !out || size == 0)
        return -14;
    // Emptied first, so an unset name or a later failure leaves an empty string.
    out[0] = 0;
    env_block block;
    int fd = open_loaded(O_RDONLY, &block);
    if (fd < 0)
        return -14;
    // The lookup needs only the copy in memory.
    plat_dev_close(fd);
    const char *e = env_find(&block, name);
    if (e) {
        const char *v = strchr(e, '=');
        // An entry without '=' yields an empty value, with v at its terminator.
        v = v ? v + 1 : e + strlen(e);
        snprintf(out, size, "%s", v);
    }
    return 0;
}

int env_set_values(const char *const *names, const char *const *values, int count) {
    if (count < 0 || (count > 0 && (!names || !values)))
        return -14;
    env_block block;
    // The same descriptor serves the load and the save, so it needs both directions.
    int fd = open_loaded(O_RDWR, &block);
    if (fd < 0)
        return fd == -1 ? -22 : -14;
    for (int i = 0; i < count; i++) {
        // A change that fails ends the call before env_save: the flash keeps its old contents, and
        // earlier changes of this call are dropped with the local block.
        if (env_set(&block, names[i], values[i]) != 0) {
            say("failed to set env,%m\n");
            plat_dev_close(fd);
            return -14;
        }
    }
    if (env_save(fd, &block) != 0) {
        say("failed to save env,%d,%m\n", fd);
        plat_dev_close(fd);
        return -14;
    }
    plat_dev_close(fd);
    return 0;
}

int env_set_value(const char *name, const char *value) {
    const char *names[1] = {name};
    const char *values[1] = {value};
    return env_set_values(names, values, 1);
}

}  // namespace imgsmith
