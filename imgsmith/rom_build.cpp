/*
 * Makes ROM images on disk. A new image is a bare header; each appended block is coded from a
 * source file in a heap buffer, gets its header and checksums there, and is written to the end of
 * the image. A recount then maps the file, walks the blocks and rewrites the count, length and CRC
 * in the ROM header. Scrambling changes the finished image in place and has to come last, because
 * appending and recounting refuse a scrambled image.
 */
#include "rom_build.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byteorder.h"
#include "checksum.h"
#include "cli.h"
#include "fd_io.h"
#include "lzma_codec.h"
#include "rle_codec.h"
#include "rom_decrypt.h"
#include "rom_show.h"
#include "say.h"
#include "scramble.h"

namespace imgsmith {
namespace {

// Bounded text copy into a fixed field (no terminating zero when full).
void text_field(char *field, size_t width, const char *text) {
    // Zeroing first pads short texts: "ab" in a 16-byte field becomes two letters and 14 zeros. A
    // null text leaves the field all zero.
    memset(field, 0, width);
    if (text)
        memcpy(field, text, strnlen(text, width));
}

// The checksums want aligned data; the source mapping at an offset is not.
uint32_t checksum_any(bool crc, const uint8_t *p, size_t n) {
    // Each round copies up to 4096 bytes into the aligned buffer and feeds the running value back
    // in: 10000 bytes go through as 4096, 4096 and 1808. Empty input gives 0.
    alignas(8) uint8_t piece[4096];
    uint32_t v = 0;
    for (size_t done = 0; done < n;) {
        size_t k = n - done < sizeof piece ? n - done : sizeof piece;
        memcpy(piece, p + done, k);
        v = crc ? crc32(v, piece, k) : sum32(v, piece, k);
        done += k;
    }
    return v;
}

// Extra room beyond a quarter more than the source: the smallest outputs
// (a run-length header of 48 bytes, an LZMA-Alone stream of one byte at 19).
constexpr uint64_t kSlack = 64;

// Owns the descriptor and mapping of a source file. The starting values mean nothing is held, so
// rom_block_build can return early and the destructor releases just what was acquired.
struct source_map {
    int fd = -1;
    void *addr = MAP_FAILED;
    size_t len = 0;
    ~source_map() {
        if (addr != MAP_FAILED)
            munmap(addr, len);
        if (fd >= 0)
            close(fd);
    }
};

// Codes the region into dst (capacity cap): the data length, or -1.
int64_t code_region(blk_hdr *desc, const source_map &src, uint32_t offset, uint32_t rlen, uint8_t *dst,
                    uint32_t cap) {
    // mmap takes only page-aligned file offsets, so the whole file is mapped and the offset is
    // added here.
    const uint8_t *region = static_cast<const uint8_t *>(src.addr) + offset;
    switch (desc->cypher) {
    case ROM_BLK_CT_AES:
    case ROM_BLK_CT_DES:
        say(desc->cypher == ROM_BLK_CT_AES ? "ROM_BLK_CT_AES NOT support just now,reset to none!\n"
                                           : "ROM_BLK_CT_DES NOT support just now,reset to none!\n");
        // The reset goes into the caller's descriptor, and rom_block_build copies the cypher into
        // the header only after this call. The block is therefore marked plain, which matches the
        // bytes copied below.
        desc->cypher = ROM_BLK_CT_NONE;
        // fall through
    case ROM_BLK_CT_NONE:
        memcpy(dst, region, rlen);
        return rlen;
    case ROM_BLK_CT_CYPHER1: {
        cypher1_encode_ctx ctx{src.fd, rlen, dst, cap, 0, 0};
        if (lzma_encode_fd(src.fd, offset, rlen, cypher1_encode_sink, &ctx) != 0) {
            say("failed to encode by cypher!\n");
            return -1;
        }
        // The signed view rejects two cases at once: no output at all, and a length above INT_MAX,
        // which turns negative.
        if ((int)ctx.written <= 0) {
            say("failed to encode ,size=%d!\n", (int)ctx.written);
            return -1;
        }
        return ctx.written;
    }
    case ROM_BLK_CT_CYPHER2: {
        // size goes in as the room in dst and comes back as the coded length. The checksum handed
        // to the encoder covers the uncoded region, while the block header's verify value covers
        // the coded bytes.
        int size = cap > (uint32_t)INT_MAX ? INT_MAX : (int)cap;
        int r = rlen > (uint32_t)INT_MAX
                    ? -14
                    : rle_encode(region, (int)rlen, dst, &size, BUILD_RLE_MIN_RUN, BUILD_RLE_MAX_RECORD,
                                 checksum_any(true, region, rlen), 0);
        if (r < 0 || size <= 0) {
            say("failed to encode ,size=%d!\n", r < 0 ? r : size);
            return -1;
        }
        return size;
    }
    case ROM_BLK_CT_CYPHER3:
    case ROM_BLK_CT_CYPHER4: {
        if (rlen > (uint32_t)INT_MAX) {
            say("failed to encode ,size=%d!\n", -14);
            return -1;
        }
        // The scramblers work in place and the source is mapped read-only, so the data is copied
        // first and coded in dst. The length stays the same.
        memcpy(dst, region, rlen);
        int n = desc->cypher == ROM_BLK_CT_CYPHER3 ? cypher3_encode(dst, (int)rlen) : cypher4_encode(dst, (int)rlen);
        if (rlen > 0 && n != (int)rlen) {
            say("failed to encode ,size=%d!\n", n);
            return -1;
        }
        return rlen;
    }
    default:
        say("invalid cypher type,%d\n", (int)desc->cypher);
        return -1;
    }
}

// name and version may fill their fields with no terminating zero, so the precisions 16 and 24 are
// what stop the print at the field's end.
void print_built_header(const blk_hdr &h) {
    say("%-16s:0x%08x\n", "blk magic", h.magic);
    say("%-16s:0x%08x\n", "blk hsize", h.hsize);
    say("%-16s:0x%08x\n", "blk hcrc", h.hcrc);
    say("%-16s:%d\n", "blk flags", (int)h.flags);
    say("%-16s:%d\n", "blk lenght", (int)h.length);
    say("%-16s:%d\n", "blk total", (int)h.total);
    say("%-16s:0x%08x\n", "blk verify", h.verify);
    say("%-16s:%d\n", "blk type", (int)h.type);
    say("%-16s:%d\n", "blk id", (int)h.id);
    say("%-16s:%.16s\n", "blk name", h.name);
    say("%-16s:%.24s\n", "blk version", h.version);
}

// False (and said) when the block at b does not start with the block magic.
bool blk_magic_ok(const uint8_t *b) {
    uint32_t magic = load_be32(b + BLK_OFF_MAGIC);
    if (magic != ROM_BLK_MAGIC) {
        say("invalid block magic found:0x%08x\n", magic);
        return false;
    }
    return true;
}

// A mapped plain ROM: the checks every in-place step makes first.
struct rom_mapping {
    void *addr = nullptr;
    uint32_t len = 0;
    ~rom_mapping() { rom_unmap(addr, len); }
    uint8_t *bytes() const { return static_cast<uint8_t *>(addr); }
};

// Maps the ROM read-write and checks its magic, its header size and that it
// is plain. 0, or -14 after a message.
int map_plain_rom(const char *path, rom_mapping *m) {
    // The mapping is shared and writable, so stores through bytes() change the file itself. Only
    // -1 means nothing was mapped; other results leave a live mapping, which the caller's
    // rom_mapping releases even when a check below fails.
    int r = rom_map(path, &m->addr, &m->len, PROT_READ | PROT_WRITE);
    if (r == -1)
        return -14;
    if (m->len < ROM_HDR_SIZE || load_be32(m->bytes() + ROM_OFF_MAGIC) != ROM_HDR_MAGIC) {
        say("invalid ROM hdr magic,0x%08x\n", m->len >= 4 ? load_be32(m->bytes()) : 0u);
        return -14;
    }
    uint32_t hsize = load_be32(m->bytes() + ROM_OFF_HSIZE);
    // The recount writes words up to offset 31; they must lie in the header.
    if (r != 0 || hsize < ROM_OFF_DEV_ID || hsize > ROM_HDR_SIZE) {
        say("invalid rom hdr size,%u\n", hsize);
        return -14;
    }
    uint32_t version = rom_format_version(load_be32(m->bytes() + ROM_OFF_FORMAT));
    if (version > ROM_VERSION_PLAIN) {
        say("rom is scrambled,version=%u,%s\n", version, path);
        return -14;
    }
    return 0;
}

}  // namespace

int rom_create(const char *path, uint32_t dev_id, const char *dev_name, const char *oem_name,
               const char *version, uint32_t hw_id, uint32_t sw_id, const uint8_t *cid, int cid_count,
               uint32_t flags) {
    rom_hdr h{};
    h.magic = ROM_HDR_MAGIC;
    h.hsize = ROM_HDR_SIZE;
    h.format = ROM_VERSION_PLAIN;
    h.flags = flags;
    h.length = 0;
    h.verify = ROM_VERIFY_NONE_VALUE;
    h.blocks = 0;
    h.dev_id = dev_id;
    text_field(h.dev_name, sizeof h.dev_name, dev_name);
    text_field(h.oem_name, sizeof h.oem_name, oem_name);
    text_field(h.version, sizeof h.version, version);
    h.hw_id = hw_id;
    h.sw_id = sw_id;
    if (cid && cid_count > 0)
        memcpy(h.rom_cid, cid, cid_count > 16 ? 16 : (size_t)cid_count);
    alignas(8) uint8_t raw[ROM_HDR_SIZE];
    rom_hdr_store(h, raw);
    // The CRC covers the header with its own word at zero, which holds here because h.hcrc was
    // left unset. Storing it must be the last change to raw.
    store_be32(raw + ROM_OFF_HCRC, crc32(0, raw, sizeof raw));

    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        say("failed to open rom,%m,%s\n", path);
        return -14;
    }
    if (!write_full(fd, raw, sizeof raw)) {
        say("failed to write rom,%m,%s\n", path);
        close(fd);
        return -14;
    }
    if (close(fd) != 0) {
        say("failed to write rom,%m,%s\n", path);
        return -14;
    }
    return 0;
}

int rom_block_free(uint8_t *block) {
    free(block);
    return 0;
}

// Codes the region straight into its final place behind the header space, then fills the header
// from desc and the coded length. The verify value is set before the header CRC, which covers it.
// Failure paths free buf; ownership passes to the caller only at the very end.
int rom_block_build(const char *src, uint32_t offset, blk_hdr *desc, uint8_t **block, uint32_t *size) {
    struct stat st;
    if (stat(src, &st) != 0) {
        say("failed to fstat block,%m,%s\n", src);
        return -14;
    }
    uint64_t fsize = (uint64_t)st.st_size;
    if (fsize < offset) {
        say("offset(%d) greater than total(%d),%m\n", (int)offset, (int)fsize);
        return -14;
    }
    if (fsize > 0xFFFFFFFFu) {
        say("block source too large,%llu,%s\n", (unsigned long long)fsize, src);
        return -14;
    }
    // The room comes from the whole file size, so a non-zero offset only leaves more to spare. For
    // 1000 source bytes it is 1250, rounded up to the data alignment, plus 64 of slack and 128 for
    // the header.
    uint64_t cap = (uint64_t)((double)fsize * 1.25);
    cap = ((cap + ROM_DATA_ALIGN - 1) & ~(uint64_t)(ROM_DATA_ALIGN - 1)) + kSlack + ROM_BLK_HDR_SIZE;
    uint8_t *buf = cap <= 0xFFFFFFFFu ? static_cast<uint8_t *>(calloc(1, (size_t)cap)) : nullptr;
    if (!buf) {
        // When cap does not fit in 32 bits calloc is not called and errno would be stale, so it is
        // set for the %m below.
        errno = ENOMEM;
        say("failed to malloc,%m,%d\n", (int)cap);
        return -12;
    }
    source_map map;
    map.fd = open(src, O_RDONLY | O_CLOEXEC);
    if (map.fd < 0) {
        say("failed to open block,%m,%s\n", src);
        free(buf);
        return -14;
    }
    map.len = (size_t)fsize;
    // An empty source file ends here, since mmap refuses a length of zero.
    map.addr = mmap(nullptr, map.len, PROT_READ, MAP_SHARED, map.fd, 0);
    if (map.addr == MAP_FAILED) {
        say("failed to mmap block,%m,%s\n", src);
        free(buf);
        return -14;
    }

    uint32_t rlen = (uint32_t)(fsize - offset);
    uint32_t room = (uint32_t)cap - ROM_BLK_HDR_SIZE;
    int64_t length = code_region(desc, map, offset, rlen, buf + ROM_BLK_HDR_SIZE, room);
    if (length < 0) {
        free(buf);
        return -14;
    }
    // The padding is already zero (calloc).
    blk_hdr h{};
    h.magic = ROM_BLK_MAGIC;
    h.hsize = ROM_BLK_HDR_SIZE;
    h.format = 1;
    h.flags = desc->flags;
    h.length = (uint32_t)length;
    h.total = rom_blk_total(ROM_BLK_HDR_SIZE, h.length);
    // The verify value covers the coded data without its padding, so it can be checked before any
    // decoding.
    uint32_t kind = blk_verify_kind(h.flags);
    const uint8_t *data = buf + ROM_BLK_HDR_SIZE;
    if (kind == ROM_VERIFY_CRC) {
        h.verify = crc32(0, data, h.length);
    } else if (kind == ROM_VERIFY_SUM) {
        h.verify = sum32(0, data, h.length);
    } else {
        h.verify = ROM_VERIFY_NONE_VALUE;
        // Clears bits 8 to 15, so the header does not announce a check it has no value for: flags
        // of 0x7701 arriving here are stored as 0x0001.
        h.flags &= ~0xFF00u;
    }
    h.type = desc->type;
    h.id = desc->id;
    memcpy(h.name, desc->name, sizeof h.name);
    memcpy(h.version, desc->version, sizeof h.version);
    h.cypher = desc->cypher;
    h.data = desc->data;
    // h.hcrc is still zero here, so the CRC is taken over a zero hcrc word and patched in
    // afterwards. A later header change would make it stale.
    blk_hdr_store(h, buf);
    h.hcrc = crc32(0, buf, ROM_BLK_HDR_SIZE);
    store_be32(buf + BLK_OFF_HCRC, h.hcrc);
    print_built_header(h);

    // With either out-pointer missing the block is built and printed, then dropped, and the call
    // still returns 0.
    if (block && size) {
        *block = buf;
        *size = h.total;
    } else {
        free(buf);
    }
    return 0;
}

// Refuses a scrambled image before doing the coding work, then builds the block in memory and
// writes it at the end. The descriptor is closed before the recount, which opens the file again by
// path and so sees its new size.
int rom_append_block(const char *rom, const char *src, uint32_t offset, blk_hdr *desc) {
    int fd = -1;
    uint32_t fsize = 0;
    int r = rom_open(rom, &fd, &fsize, O_RDWR | O_APPEND);
    if (r != 0) {
        // For these results rom_open has handed out an open descriptor; after its other failures
        // there is none to close. A lone block file (1) is refused too.
        if (r == 1 || r == 2 || r == -14)
            rom_close(fd);
        return -14;
    }
    alignas(8) uint8_t raw[ROM_HDR_SIZE];
    if (pread(fd, raw, sizeof raw, 0) != (ssize_t)sizeof raw) {
        say("failed to read rom,%m,%s\n", rom);
        rom_close(fd);
        return -14;
    }
    uint32_t version = rom_format_version(load_be32(raw + ROM_OFF_FORMAT));
    if (version > ROM_VERSION_PLAIN) {
        say("rom is scrambled,version=%u,%s\n", version, rom);
        rom_close(fd);
        return -14;
    }
    uint8_t *block = nullptr;
    uint32_t size = 0;
    if (rom_block_build(src, offset, desc, &block, &size) != 0) {
        rom_close(fd);
        return -14;
    }
    if (lseek(fd, 0, SEEK_END) < 0) {
        say("failed to lseek rom,%m,%s\n", rom);
        r = -14;
    } else if (!write_full(fd, block, size)) {
        say("failed to write rom,%m,%s\n", rom);
        r = -14;
    }
    rom_block_free(block);
    if (close(fd) != 0 && r == 0) {
        say("failed to write rom,%m,%s\n", rom);
        r = -14;
    }
    if (r != 0)
        return r;
    return rom_update_header(rom);
}

// Counts the blocks and remembers where the last one ends. Totals of 256 and 384 behind a 128-byte
// header give end 768, so length 640 and blocks 2; with no blocks both are 0. The header is
// written only after the walk, so an error return changes nothing.
int rom_update_header(const char *rom) {
    rom_mapping m;
    if (map_plain_rom(rom, &m) < 0)
        return -14;
    uint8_t *p = m.bytes();
    uint32_t hsize = load_be32(p + ROM_OFF_HSIZE);
    uint32_t count = 0;
    uint64_t end = hsize;
    for (rom_walk w(hsize, m.len); w.more();) {
        const uint8_t *b = p + w.offset();
        if (!blk_magic_ok(b))
            return -14;
        uint32_t bh = load_be32(b + BLK_OFF_HSIZE);
        if (bh > m.len) {
            say("suck ,invalid blk header size,%d\n", (int)bh);
            break;
        }
        uint32_t total = load_be32(b + BLK_OFF_TOTAL);
        if (w.check(total) < 0)
            return -14;
        count++;
        end = (uint64_t)w.offset() + total;
        // The result can be ignored: next fails only where check does, and check has passed for
        // the same total.
        w.next(total);
    }
    uint64_t length = end - hsize;
    if (length > 0xFFFFFFFFu) {
        say("rom length out of range,%llu\n", (unsigned long long)length);
        return -14;
    }
    store_be32(p + ROM_OFF_LENGTH, (uint32_t)length);
    store_be32(p + ROM_OFF_BLOCKS, count);
    store_be32(p + ROM_OFF_HCRC, rom_header_crc(p, hsize));
    return 0;
}

int rom_encrypt(const char *rom, uint32_t type, uint32_t version, uint32_t piece) {
    if (version <= ROM_VERSION_PLAIN || version > 0xFFFFu) {
        say("invalid encrypt version,%u\n", version);
        return -14;
    }
    if (type != ROM_SCRAMBLE_CYPHER3 && type != ROM_SCRAMBLE_CYPHER4 && type != ROM_SCRAMBLE_PASS_AES &&
        type != ROM_SCRAMBLE_PASS_DES) {
        say("invalid encrypt type,%d\n", (int)type);
        return -14;
    }
    // The unscrambler reads data back in 128-byte pieces; pieces that are
    // multiples of 64 scramble the same way.
    if (piece == 0 || piece % 64 != 0 || piece > (uint32_t)INT_MAX) {
        say("invalid encrypt piece size,%u\n", piece);
        return -14;
    }
    if (scramble_load_keys() < 0)
        return -14;
    rom_mapping m;
    if (map_plain_rom(rom, &m) < 0)
        return -14;
    uint8_t *p = m.bytes();
    uint32_t hsize = load_be32(p + ROM_OFF_HSIZE);

    // Every block first, before anything changes.
    for (rom_walk w(hsize, m.len, true); w.more();) {
        const uint8_t *b = p + w.offset();
        if (!blk_magic_ok(b))
            return -14;
        uint32_t bh = load_be32(b + BLK_OFF_HSIZE);
        if (bh != ROM_BLK_HDR_SIZE) {
            say("invalid blk header size,%u at offset %u\n", bh, w.offset());
            return -14;
        }
        if (w.next(load_be32(b + BLK_OFF_TOTAL)) < 0)
            return -14;
    }

    // The type goes in the top byte and the version in the low 16 bits: type 3 with version 4
    // gives 0x03000004. This word stays readable, so the unscrambler can learn both from it.
    store_be32(p + ROM_OFF_FORMAT, type << 24 | version);
    // From this version on the header is scrambled too, from the flags word to its end, and with
    // cypher3 whatever type the blocks use.
    if (version >= ROM_VERSION_SCRAMBLED_HDR) {
        int n = (int)(hsize - ROM_OFF_FLAGS);
        if (cypher3_encode(p + ROM_OFF_FLAGS, n) != n) {
            say("encrypt V4 hdr failed\n");
            return -14;
        }
    }
    // Taken over the header as it now stands, scrambled or not, so rom_open can check a scrambled
    // image's CRC without unscrambling anything.
    store_be32(p + ROM_OFF_HCRC, rom_header_crc(p, hsize));

    for (rom_walk w(hsize, m.len, true); w.more();) {
        uint8_t *b = p + w.offset();
        // These fields have to be read before the header is scrambled; afterwards b may no longer
        // hold readable values.
        uint32_t bh = load_be32(b + BLK_OFF_HSIZE);
        uint32_t total = load_be32(b + BLK_OFF_TOTAL);
        uint32_t btype = load_be32(b + BLK_OFF_TYPE);
        if (rom_encrypt_buf(type, b, (int)bh) != (int)bh) {
            say("encrypt blk head failed(type=%d,len=%d)\n", (int)btype, (int)bh);
            return -14;
        }
        // With a total of 400 and pieces of 128 the data goes as 128, 128 and 16 bytes, at offsets
        // 128, 256 and 384.
        for (uint32_t d = bh; d < total; d += piece) {
            int n = (int)(total - d < piece ? total - d : piece);
            if (rom_encrypt_buf(type, b + d, n) != n) {
                say("encrypt blk data failed(off=%p,len=0x%x)\n", (void *)(b + d), (unsigned)n);
                return -14;
            }
        }
        if (w.next(total) < 0)
            return -14;
    }
    return 0;
}

// Takes what fits and reports how much that was: with capacity 100, 90 written and 20 offered, 10
// bytes are copied and 10 returned. written stays within capacity, so left cannot wrap.
int cypher1_encode_sink(void *user, const void *data, int count) {
    cypher1_encode_ctx *c = static_cast<cypher1_encode_ctx *>(user);
    if (count < 0)
        return -14;
    uint32_t left = c->capacity - c->written;
    uint32_t take = (uint32_t)count;
    if (take > left) {
        say("cypher1_encode:buffer overflow,encode might cause expansion!\n");
        take = left;
    }
    if (c->verbose)
        say("cypher1_encode:%d=>%d\n", (int)take, (int)c->written);
    memcpy(c->buf + c->written, data, take);
    c->written += take;
    return (int)take;
}

namespace {

struct fd_sink_ctx {
    int fd;
    uint32_t written;
};

int fd_sink(void *user, const void *data, int count) {
    fd_sink_ctx *c = static_cast<fd_sink_ctx *>(user);
    if (count < 0 || !write_full(c->fd, data, (size_t)count)) {
        say("failed to write cypher1_encode file,%m\n");
        return -14;
    }
    c->written += (uint32_t)count;
    return count;
}

int scrambled_copy(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off, byte_filter f) {
    if (lseek(out_fd, out_off, SEEK_SET) < 0) {
        say("failed to seek copy file,%m\n");
        return -14;
    }
    return file_copy(in_fd, in_off, len, out_fd, 65536, f);
}

}  // namespace

// The coded size is not known in advance, so the sink adds it up. No output counts as failure, and
// a size above INT_MAX gives -14 because the int result cannot hold it.
int cypher1_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off) {
    if (lseek(in_fd, in_off, SEEK_SET) < 0 || lseek(out_fd, out_off, SEEK_SET) < 0) {
        say("failed to seek copy file,%m\n");
        return -14;
    }
    fd_sink_ctx ctx{out_fd, 0};
    int r = lzma_encode_fd(in_fd, in_off, len, fd_sink, &ctx);
    if (r != 0 || ctx.written == 0) {
        say("failed to encode by cypher1!\n");
        return -14;
    }
    return ctx.written > (uint32_t)INT_MAX ? -14 : (int)ctx.written;
}

int cypher2_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off) {
    return file_copy_plain(in_fd, in_off, len, out_fd, out_off);
}

int cypher3_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off) {
    return scrambled_copy(in_fd, in_off, len, out_fd, out_off, cypher3_encode);
}

int cypher4_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off) {
    return scrambled_copy(in_fd, in_off, len, out_fd, out_off, cypher4_encode);
}

// Keys come first because rom_create truncates an existing file: a key failure leaves the old
// image as it was. Scrambling follows the last append, since rom_append_block refuses a scrambled
// image.
int build_command(const tool_opts &o) {
    if (scramble_load_keys() < 0)
        return -14;
    if (rom_create(o.rom_path, 0, "", "", "", 0, 0, nullptr, 0, 0) < 0)
        return -14;
    for (int i = 0; i < o.block_count; i++) {
        const tool_block &b = o.blocks[i];
        // A fresh descriptor for each block, so a cypher reset by the builder does not carry over
        // to the next one.
        blk_hdr desc{};
        desc.flags = (uint32_t)b.flags;
        desc.type = (uint32_t)b.type;
        desc.id = (uint32_t)b.id;
        text_field(desc.name, sizeof desc.name, b.name);
        text_field(desc.version, sizeof desc.version, b.version);
        desc.cypher = (uint32_t)b.cypher;
        desc.data = (uint32_t)b.data_type;
        if (o.verbose)
            say("add block:%s\n", b.source);
        if (rom_append_block(o.rom_path, b.source, b.offset, &desc) < 0)
            return -14;
    }
    if (o.scramble && rom_encrypt(o.rom_path, (uint32_t)o.scramble, (uint32_t)o.scramble_version, 128) < 0)
        return -14;
    return 0;
}

}  // namespace imgsmith
