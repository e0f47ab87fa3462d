/*
 * Installs the blocks of an image into flash or eMMC partitions, decoding each payload through one
 * fixed buffer. rom_execute walks the image and calls blk_execute for the header checks; that
 * calls blk_install for device, geometry and erase, and blk_decode_to_flash then joins a decoder
 * to a writer. The decoders push pieces into flash_sink, which writes full buffers; the rest is
 * padded and written once the decoder is done. The settings and the last kernel and root
 * file-system offsets are shared file-wide, so install_configure must come before a walk and two
 * walks must not overlap.
 */
#include "installer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "byteorder.h"
#include "cli.h"
#include "env_store.h"
#include "fd_io.h"
#include "lzma_codec.h"
#include "plat_device.h"
#include "rom_show.h"
#include "say.h"
#include "scramble.h"

namespace imgsmith {
namespace {

// Functions here hold references to this object rather than copies, so install_configure takes
// effect at once, even in the middle of a walk.
install_settings g_settings;

// Offsets of the last kernel (id 7) and root file-system (id 8) blocks seen.
struct walk_state {
    // Separate flags are needed because 0 is a possible block offset: a file without a ROM header
    // is walked from 0.
    bool have_kernel = false, have_rfs = false;
    uint32_t kernel_off = 0, rfs_off = 0;
} g_walk;

constexpr uint32_t KERNEL_ID = 7;
constexpr uint32_t RFS_ID = 8;
constexpr uint32_t CHUNK = 65536;
constexpr uint32_t CHUNK_BUF = 65600;
constexpr uint32_t SPARE = 64;

// A text field of a header, at most its width.
std::string field(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

enum check_result { CHECK_NONE, CHECK_GOOD, CHECK_BAD };

// The labels carry the verdicts; the numbers printed for the checksum and the verify field are the
// stored ones.
void show_blk_header(const blk_hdr &h, bool hcrc_good, check_result verify) {
    say("%-16s:0x%08x\n", "blk magic", h.magic);
    say("%-16s:0x%08x\n", "blk hsize", h.hsize);
    say("%-16s:0x%08x\n", hcrc_good ? "blk good hcrc" : "blk bad  hcrc", h.hcrc);
    say("%-16s:%d\n", "blk flags", (int)h.flags);
    say("%-16s:%d\n", "blk lenght", (int)h.length);
    say("%-16s:%d\n", "blk total", (int)h.total);
    const char *v = verify == CHECK_NONE ? "blk none verify" : verify == CHECK_BAD ? "blk bad  verify" : "blk good verify";
    say("%-16s:0x%08x\n", v, h.verify);
    say("%-16s:%d\n", "blk type", (int)h.type);
    say("%-16s:%d\n", "blk id", (int)h.id);
    say("%-16s:%s\n", "blk name", field(h.name, sizeof h.name).c_str());
    say("%-16s:%s\n", "blk version", field(h.version, sizeof h.version).c_str());
    say("%-16s:%s\n", "blk cypher", rom_blk_cypher_name(h.cypher));
    say("%-16s:%s\n", "blk data", rom_blk_data_name(h.data));
}

// The simulation file name: the block name becomes one file-name component.
std::string fake_name(const char *prefix, int part, const blk_hdr &h) {
    // A name that fills its field has no zero byte, so field() bounds it. With prefix "fake-mtd",
    // part 5 and the name "a/b" the result is "fake-mtd5-a_b".
    std::string name = field(h.name, sizeof h.name);
    for (char &c : name)
        if (c == '/')
            c = '_';
    char head[48];
    snprintf(head, sizeof head, "%s%d-", prefix, part);
    return head + name;
}

// O_NOFOLLOW makes the open fail on a symbolic link. O_TRUNC means that two blocks with the same
// partition and name leave just the later one's data.
int open_fake(const std::string &name) {
    return open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// eMMC geometry without touching the read-only flag (for --simulate).
int emmc_geometry(int fd, uint32_t *size, uint32_t *erasesize, uint32_t *pagesize, uint32_t *oobsize) {
    *size = *erasesize = *pagesize = *oobsize = 0;
    unsigned long sectors = 0;
    int ssz = 0;
    uint64_t bytes = 0;
    if (plat_dev_ioctl(fd, BLKGETSIZE, &sectors) < 0) {
        say("failed to BLKGETSIZE mtd %m\n");
        return -1;
    }
    if (plat_dev_ioctl(fd, BLKSSZGET, &ssz) < 0) {
        say("failed to BLKSSZGET mtd %m\n");
        return -1;
    }
    if (plat_dev_ioctl(fd, BLKGETSIZE64, &bytes) < 0) {
        say("failed to BLKGETSIZE64 mtd %m\n");
        return -1;
    }
    *size = (uint32_t)bytes;
    *erasesize = *pagesize = (uint32_t)ssz;
    // The size keeps the low 32 bits, so 5 GiB is reported as 1 GiB. blk_install merely prints it
    // for eMMC; the buffer and alignment come from the sector size.
    return FLASH_EMMC;
}

int filter_cypher3(uint8_t *buf, int len) { return cypher3_decode(buf, len); }
int filter_cypher4(uint8_t *buf, int len) { return cypher4_decode(buf, len); }

bool is_mtd_type(uint32_t type) {
    return type == ROM_BLK_TYPE_NAND_RAW || type == ROM_BLK_TYPE_NAND_OOB || type == ROM_BLK_TYPE_NOR_RAW;
}

// blk_install answers 0 for these types before it looks at the partition choice or opens a device.
bool without_action(uint32_t type) {
    return type == ROM_BLK_TYPE_NONE || type == ROM_BLK_TYPE_TOOL || type == ROM_BLK_TYPE_FILE ||
           type == ROM_BLK_TYPE_SCRIPT || type == ROM_BLK_TYPE_EXECUTE;
}

// Runs the recorded block again into a backup partition.
void backup(int fd, uint32_t flags, const char *key, bool have, uint32_t off, int part,
            const char *start, const char *end, const char *none) {
    // The key must hold exactly "1"; a missing key or another value means no backup was asked for.
    char value[32] = "";
    if (env_get_value(key, value, sizeof value) != 0 || strcmp(value, "1") != 0)
        return;
    if (!have) {
        say("%s", none);
        return;
    }
    say("%s", start);
    unsigned char hdr[BLK_HDR_BUF];
    // The override replaces the partition in the header, so a kernel block with id 7 goes to
    // partition 5. blk_selected tests that new number: a non-empty --option list must contain 5 or
    // 6 for the backup to be written.
    blk_execute(hdr, fd, off, flags, 0, part);
    say("%s", end);
}

}  // namespace

void install_configure(const install_settings &s) {
    g_settings = s;
    // blk_selected trusts id_count as its loop bound, so it is held within 0 and INSTALL_MAX_IDS
    // here.
    if (g_settings.id_count < 0)
        g_settings.id_count = 0;
    if (g_settings.id_count > INSTALL_MAX_IDS)
        g_settings.id_count = INSTALL_MAX_IDS;
}

const install_settings &install_config() { return g_settings; }

int blk_selected(int n) {
    if (g_settings.id_count == 0)
        return 1;
    for (int i = 0; i < g_settings.id_count; i++)
        if (g_settings.ids[i] == n)
            return 1;
    return 0;
}

// Gathers pieces of whatever size the decoder delivers and calls the writer once per full buffer.
// With bufsize 131072 and pieces of 65536, the first piece is just stored; the second exactly
// fills the room, is written at once and leaves fill at 0.
int flash_sink(void *user, const void *data, int count) {
    flash_sink_ctx *c = static_cast<flash_sink_ctx *>(user);
    const install_settings &s = g_settings;
    if (s.verbose)
        say("%-12s:%-8d,mtd_offset:0x%08x,buf_offset:%-8d\n", "decode", count, (unsigned)c->dev_offset, (int)c->fill);
    // Must come before the cast to unsigned, where -1 would become a length of 4294967295.
    if (count < 0)
        return -14;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t left = (uint32_t)count;
    while (left > 0) {
        // fill stays below bufsize between rounds, so room is at least 1 and the loop advances.
        // This relies on blk_install refusing a bufsize of 0.
        uint32_t room = c->bufsize - c->fill;
        if (left < room) {
            memcpy(c->buf + c->fill, p, left);
            c->fill += left;
            break;
        }
        memcpy(c->buf + c->fill, p, room);
        p += room;
        left -= room;
        c->fill = 0;
        // Counted under discard too, so blk_decode_to_flash reports the same number of bytes
        // whether or not they were written.
        c->handed += c->bufsize;
        if (s.verbose)
            say("%-12s:%-8d,mtd_offset:0x%08x,buf_offset:%-8d\n", s.discard ? "discard" : "write", (int)c->bufsize,
                (unsigned)c->dev_offset, 0);
        // The writer moves dev_offset forward itself. Under discard it is not called and the
        // offset stays where it was.
        if (!s.discard && c->writer(c->dev_fd, c->buf, c->bufsize, &c->dev_offset, c->mode, s.verbose, c->out_fd) < 0) {
            say("failed to mtd write,%m\n");
            // Kept in the context as well as returned, so that blk_decode_to_flash sees the
            // failure whatever the decoder makes of the -14.
            c->failed = 1;
            return -14;
        }
    }
    return count;
}

// Moves the descriptor's own file position, so callers must not count on it afterwards.
int blk_read_chunks(int fd, uint32_t off, uint32_t len, chunk_filter filter, chunk_sink sink, void *ctx) {
    uint8_t *buf = static_cast<uint8_t *>(malloc(CHUNK_BUF));
    if (!buf) {
        say("failed to malloc,%m,%d\n", (int)CHUNK);
        return -12;
    }
    if (lseek(fd, (off_t)off, SEEK_SET) < 0) {
        say("failed to seek at %d,%m\n", (int)off);
        free(buf);
        return -14;
    }
    uint32_t done = 0;
    int rc = (int)len;
    while (done < len) {
        // The last piece is cut to what is left: with full reads, 150000 bytes go out as 65536,
        // 65536 and 18928.
        uint32_t want = len - done < CHUNK ? len - done : CHUNK;
        ssize_t r = read(fd, buf, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            say("failed to read,%m!\n");
            rc = -14;
            break;
        }
        // End of file before len bytes. Without this exit the loop would go on reading 0 bytes
        // forever.
        if (r == 0) {
            say("image ends inside the block,%u of %u bytes read\n", done, len);
            rc = -14;
            break;
        }
        int n = (int)r;
        if (filter)
            n = filter(buf, n);
        // A sink has to take the whole piece; a smaller count is a failure, since nothing here
        // offers the rest again.
        if (sink(ctx, buf, n) != n) {
            rc = -14;
            break;
        }
        // Progress is counted in bytes read from the file, not in what the filter returned.
        done += (uint32_t)r;
    }
    free(buf);
    return rc;
}

int blk_decode_to_flash(const blk_hdr *hdr, int fd, uint32_t data_off, uint32_t len, int kind, int dev,
                        uint32_t bufsize, uint32_t align, int outfd) {
    const install_settings &s = g_settings;
    uint8_t *buf = static_cast<uint8_t *>(malloc((size_t)bufsize + SPARE));
    if (!buf) {
        say("failed to malloc,%m,%d\n", (int)bufsize);
        return -12;
    }
    // Zeroing the context starts fill, handed and failed at 0, and dev_offset at the beginning of
    // the partition.
    flash_sink_ctx c{};
    c.rom_fd = fd;
    c.data_len = len;
    c.dev_fd = dev;
    c.out_fd = outfd;
    c.bufsize = bufsize;
    c.buf = buf;
    switch (kind) {
    case FLASH_NAND:
        c.writer = nand_write;
        // Records with OOB bytes are used when the block type says so and the device is NAND;
        // other combinations write plain page data.
        c.mode = hdr->type == ROM_BLK_TYPE_NAND_OOB ? NAND_MODE_OOB : NAND_MODE_RAW;
        break;
    case FLASH_MTD:
        c.writer = nor_write;
        c.mode = NAND_MODE_RAW;
        break;
    case FLASH_EMMC:
        c.writer = emmc_write;
        c.mode = 7;
        break;
    default:
        say("invalid mtd type,%d\n", kind);
        free(buf);
        return -14;
    }
    if (s.verbose)
        say("decode: cypher(%d)\n", (int)hdr->cypher);
    int rc;
    switch (hdr->cypher) {
    // The payload of these four types goes to the writer as it is stored, without a filter.
    case ROM_BLK_CT_NONE:
    case ROM_BLK_CT_CYPHER2:
    case ROM_BLK_CT_AES:
    case ROM_BLK_CT_DES:
        rc = blk_read_chunks(fd, data_off, len, nullptr, flash_sink, &c);
        break;
    case ROM_BLK_CT_CYPHER1:
        // Here rc is the decoded size, which differs from len; the chunk readers return len
        // itself. The return value of this function is therefore taken from handed.
        rc = lzma_decode_fd(fd, data_off, len, flash_sink, &c);
        break;
    case ROM_BLK_CT_CYPHER3:
        rc = blk_read_chunks(fd, data_off, len, filter_cypher3, flash_sink, &c);
        break;
    case ROM_BLK_CT_CYPHER4:
        rc = blk_read_chunks(fd, data_off, len, filter_cypher4, flash_sink, &c);
        break;
    default:
        say("invalid extract type,%d\n", (int)hdr->cypher);
        free(buf);
        return -22;
    }
    if (rc >= 0 && c.failed)
        rc = -14;
    if (rc < 0) {
        say("failed to decode by cypher(%d)!\n", (int)hdr->cypher);
        free(buf);
        return rc;
    }
    // flash_sink writes full buffers only, so up to bufsize - 1 bytes can still wait here. A
    // payload that is an exact multiple of bufsize leaves none.
    uint32_t f = c.fill;
    if (f > 0) {
        // Rounds up to the next multiple of align: 5000 bytes with align 2048 become 3 * 2048 =
        // 6144, of which 1144 are padding. As bufsize is a multiple of align, g cannot pass the
        // end of the buffer.
        uint32_t g = (f + align - 1) / align * align;
        memset(buf + f, s.pad & 0xFF, g - f);
        if (s.discard) {
            if (s.verbose)
                say("discard pad = %-6d,align = %-6d\n\n", (int)f, (int)g);
        } else {
            if (s.verbose)
                say("write pad = %-6d,align = %-6d\n", (int)f, (int)g);
            if (c.writer(dev, buf, g, &c.dev_offset, c.mode, s.verbose, outfd) < 0) {
                say("failed to mtd write,%m\n");
                free(buf);
                return -14;
            }
        }
        // Adds the payload part alone; the padding is not counted.
        c.handed += f;
    }
    free(buf);
    if (s.verbose)
        say("decode: %-8d ?=%-8d done\n", rc, (int)c.handed);
    return (int)c.handed;
}

// The order matters: type and selection are settled before a device is opened, and the geometry is
// checked before the erase, so a block refused for those reasons leaves the partition as it was. A
// failure during decoding comes after the erase.
int blk_install(const blk_hdr *hdr, int fd, uint32_t data_off, uint32_t len, int override) {
    const install_settings &s = g_settings;
    // The walk passes -1 to keep the partition of the header; the backups pass 5 or 6.
    int part = override > 0 ? override : (int)hdr->id;
    if (without_action(hdr->type))
        return 0;
    bool emmc = hdr->type == ROM_BLK_TYPE_EMMC_RAW;
    if (!emmc && !is_mtd_type(hdr->type)) {
        say("unsupported blk type,%d\n", (int)hdr->type);
        return -14;
    }
    if (!blk_selected(part)) {
        if (s.verbose)
            say(emmc ? "skiping block,mmcblk0p%d...\n" : "skiping block,mtd%d...\n", part);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, emmc ? "/dev/block/mmcblk0p%d" : "/dev/mtd%d", part);
    if (s.verbose)
        say(emmc ? "open mtdblock:%s\n" : "open mtd:%s\n", path);
    // A simulation never writes the device: it is only queried and positioned.
    int dev = plat_dev_open(path, (s.simulate ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (dev < 0) {
        say(emmc ? "failed to open mtdblock,%m,%s\n" : "failed to open mtd,%m,%s\n", path);
        return -14;
    }
    uint32_t size = 0, erase = 0, page = 0, oob = 0;
    int kind;
    // The device's answer, not the block type, picks the writer later: a raw NAND block on a
    // device reported as FLASH_MTD goes through nor_write.
    if (emmc)
        kind = s.simulate ? emmc_geometry(dev, &size, &erase, &page, &oob) : emmc_info(dev, &size, &erase, &page, &oob);
    else
        kind = mtd_info(dev, &size, &erase, &page, &oob);
    if (kind < 0) {
        plat_dev_close(dev);
        return -14;
    }
    if (s.verbose) {
        if (emmc)
            say("info mtd:type=%d,size=%-4d,block=%-4d,page=%-4d oob=%-4d\n", kind, (int)size, (int)erase, (int)page,
                (int)oob);
        else
            say("info mtd:type=%s,size=%-4d,block=%-4d,page=%-4d,oob=%-4d\n", kind == FLASH_NAND ? "nand" : "nor",
                (int)size, (int)erase, (int)page, (int)oob);
    }
    // Stays -1 without simulation, which tells the writers to write to the device.
    int outfd = -1;
    if (s.simulate) {
        std::string fake = fake_name(emmc ? "fake-mmcblk0p" : "fake-mtd", part, *hdr);
        if (s.verbose)
            say("open fake:%s\n", fake.c_str());
        outfd = open_fake(fake);
        if (outfd < 0) {
            say("failed to open fake mtd,%m,%s\n", fake.c_str());
            plat_dev_close(dev);
            return -14;
        }
    }
    // 64-bit, so that the product below cannot wrap before it is checked. With erase 131072, page
    // 2048 and oob 64, an OOB buffer is 64 * 2112 = 135168 bytes and a page-aligned tail is a
    // multiple of 2112.
    uint64_t bufsize = 0, align = 0;
    if (kind == FLASH_NAND && hdr->type == ROM_BLK_TYPE_NAND_OOB) {
        bufsize = page ? (uint64_t)(erase / page) * (page + oob) : 0;
        align = s.block_align ? bufsize : (uint64_t)page + oob;
    } else if (kind == FLASH_NAND || kind == FLASH_MTD) {
        bufsize = erase;
        align = s.block_align ? erase : page;
    } else {
        bufsize = align = erase;  // one sector
    }
    int rc = 0;
    // flash_sink needs a buffer above 0, the tail rounding divides by align and needs bufsize to
    // be its multiple, and the upper limit keeps the size within an int.
    if (bufsize == 0 || align == 0 || bufsize % align != 0 || bufsize > 0x7FFFFFFFu) {
        say("invalid partition geometry,size=%u,block=%u,page=%u,oob=%u\n", size, erase, page, oob);
        rc = -14;
    }
    // The erase covers the whole partition, not just the length of the payload. eMMC needs none
    // before its sectors are written.
    if (rc == 0 && !emmc) {
        if (s.verbose)
            say("erase mtd:from 0x%08x to 0x%08x...\n", 0u, size);
        if (!s.simulate && mtd_erase(dev, 0, size, kind, s.verbose) < 0) {
            say("failed to erase mtd,%m,%s", path);
            rc = -14;
        }
    }
    if (rc == 0) {
        if (s.verbose)
            say("%s: write align=%d:%d\n", s.simulate ? "decode2fake" : "decode2flash", (int)bufsize, (int)align);
        rc = blk_decode_to_flash(hdr, fd, data_off, len, kind, dev, (uint32_t)bufsize, (uint32_t)align, outfd);
        if (rc < 0)
            say("failed to decode,%m,%s", path);
        else if (s.verbose)
            say("blk execute:done\n");
    }
    plat_dev_close(dev);
    if (outfd >= 0)
        close(outfd);
    return rc;
}

// Failed checks and failed installs all end in rc, so that --skipbad is decided in one place at
// the bottom. An unreadable header returns at once even under --skipbad, because the caller needs
// the total field in buf to find the next block.
int blk_execute(unsigned char *buf, int fd, uint32_t off, uint32_t flags, int index, int override) {
    const install_settings &s = g_settings;
    int r = blk_read_header(fd, off, buf);
    if (r == -1) {
        say("failed to seek block,%m\n");
        return -14;
    }
    if (r < 0) {
        // With errno 0 the %m below would print a success text for a failure.
        if (errno == 0)
            errno = EIO;
        say("failed to read block,%m\n");
        return -14;
    }
    blk_hdr h;
    blk_hdr_load(&h, buf);
    if (s.verbose)
        say("%-16s:%d\n", "blk header", (int)h.hsize);
    // buf holds ROM_BLK_HDR_MAX bytes, so a larger header could not be checksummed from it. The
    // block is passed over and the walk goes on.
    if (h.hsize > ROM_BLK_HDR_MAX) {
        say("suck ,invalid blk header size,%d\n", (int)h.hsize);
        return 0;
    }
    uint32_t stored = 0, computed = 0;
    // A header that is too short is not checksummed; stored and computed then stay 0.
    bool hcrc_good = h.hsize >= ROM_BLK_HDR_SIZE && blk_hcrc_ok(buf, h.hsize, &stored, &computed);
    check_result verify = CHECK_NONE;
    // Added in 64 bits because the sum can pass 32: offset 0xFFFFFF00 with a length of 0x1000
    // would otherwise wrap to a small number and look valid.
    bool data_end_ok = (uint64_t)off + h.hsize + h.length <= 0xFFFFFFFFu;
    if (blk_verify_kind(flags) != 0 && blk_verify_kind(h.flags) != 0) {
        // A payload reaching past the 32-bit range counts as bad without being read. Verification
        // runs when both the command's flags and the header's flags ask for it.
        verify = data_end_ok && rom_block_verify(&h, fd, off + h.hsize, h.length) == 0 ? CHECK_GOOD : CHECK_BAD;
    }
    // Recorded before the checks are judged, so a block that is refused or not selected below
    // still counts as seen, and a later one with the same id replaces it.
    if (h.id == KERNEL_ID) {
        g_walk.have_kernel = true;
        g_walk.kernel_off = off;
    } else if (h.id == RFS_ID) {
        g_walk.have_rfs = true;
        g_walk.rfs_off = off;
    }
    if (s.verbose)
        show_blk_header(h, hcrc_good, verify);
    int rc;
    // The first check that fails names the reason. The size comes before the checksum, because a
    // short header was never checksummed.
    if (h.magic != ROM_BLK_MAGIC) {
        say("invalid magic=0x%08x\n", h.magic);
        rc = -14;
    } else if (h.hsize < ROM_BLK_HDR_SIZE) {
        say("invalid blk header size,%d\n", (int)h.hsize);
        rc = -14;
    } else if (!hcrc_good) {
        say("invalid blk hdr crc,0x%08x!=0x%08x\n", stored, computed);
        rc = -14;
    } else if (verify == CHECK_BAD) {
        rc = -14;
    } else if (!data_end_ok) {
        say("invalid blk lenght,%u\n", h.length);
        rc = -14;
    } else {
        rc = blk_install(&h, fd, off + h.hsize, h.length, override);
    }
    if (rc < 0) {
        if (!s.skipbad)
            return -14;
        say("!!!!!!<<<skip %d bad block>>>!!!!!!\n", index);
    }
    return 0;
}

int execute_command(const tool_opts &o) {
    install_settings s;
    s.verbose = o.verbose;
    s.skipbad = o.skipbad;
    s.simulate = o.simulate;
    s.discard = o.discard;
    s.block_align = o.block_align;
    s.pad = o.pad;
    // install_configure limits the count as well, but the copy loop below runs first and must stay
    // inside both arrays.
    s.id_count = o.id_count < 0 ? 0 : o.id_count > INSTALL_MAX_IDS ? INSTALL_MAX_IDS : o.id_count;
    for (int i = 0; i < s.id_count; i++)
        s.ids[i] = o.ids[i];
    install_configure(s);
    return rom_execute(o.rom_path, (uint32_t)o.flags);
}

int rom_execute(const char *path, uint32_t flags) {
    const install_settings &s = g_settings;
    // Offsets left from an earlier image would make the backups read the wrong place.
    g_walk = walk_state();
    int fd = -1;
    uint32_t size = 0;
    int kind = rom_open_start(path, &fd, &size, O_RDONLY | O_CLOEXEC);
    if (kind < 0)
        return -14;
    uint32_t first = 0;
    if (kind == 0) {
        unsigned char raw[ROM_HDR_SIZE];
        if (read_full(fd, raw, sizeof raw) != (int)sizeof raw) {
            if (errno == 0)
                errno = EIO;
            say("failed to read rom or block file,%m,%s\n", path);
            rom_close(fd);
            return -14;
        }
        rom_hdr h;
        rom_hdr_load(&h, raw);
        if (s.verbose)
            show_rom_fields(h);
        first = rom_walk::first_block(kind, h.hsize);
    }
    // Set before the first block and cleared in the closing update, so an early return in between
    // leaves the mark standing.
    env_set_value("stg_install", "1");
    rom_walk w(first, size);
    unsigned char hdr[BLK_HDR_BUF];
    while (w.more()) {
        if (s.verbose) {
            say("%-16s:%d\n", "blk index", w.index());
            say("%-16s:%d\n", "blk offset", (int)w.offset());
        }
        // blk_execute has to run first: it fills hdr, from which the total field gives the step to
        // the next block.
        if (blk_execute(hdr, fd, w.offset(), flags, w.index(), -1) < 0 ||
            w.next(load_be32(hdr + BLK_OFF_TOTAL)) < 0) {
            rom_close(fd);
            return -14;
        }
    }
    env_set_value("stg_bk", "1");
    // Backups wait for the end of the walk, when the last offsets are known, and must precede the
    // closing update, which resets the keys that ask for them.
    backup(fd, flags, "stg_bk_kernel", g_walk.have_kernel, g_walk.kernel_off, 5, "kernel backup start\n",
           "kernel backup end\n", "kernel backup:no kernel block in the image\n");
    backup(fd, flags, "stg_bk_rfs", g_walk.have_rfs, g_walk.rfs_off, 6, "rfs backup start.\n", "rfs backup end.\n",
           "rfs backup:no rfs block in the image\n");
    char mode[32] = "";
    // The mode flips on each complete walk: "1" becomes "0", and a missing or different value
    // becomes "1".
    bool was_one = env_get_value("stg_sys_mode", mode, sizeof mode) == 0 && strcmp(mode, "1") == 0;
    const char *names[] = {"stg_bk_kernel", "stg_bk_rfs", "stg_bk", "stg_mode", "BOOTMODE", "stg_install",
                           "stg_sys_mode"};
    const char *values[] = {"0", "0", "0", nullptr, nullptr, "0", was_one ? "0" : "1"};
    // The two arrays are matched by position, and the count must be changed together with them.
    env_set_values(names, values, 7);
    if (s.verbose)
        say("rom execute:done\n");
    rom_close(fd);
    return 0;
}

}  // namespace imgsmith
