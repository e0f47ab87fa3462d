/*
 * Provides the groundwork for reading and writing the image format: headers converted between
 * big-endian bytes and host-order structs, files opened or mapped with their header checked, data
 * verified, and blocks stepped through. Opening reads the first 128 bytes and classifies them as
 * ROM, block or unknown; the mapping and rewinding openers build on that. Header CRCs are taken
 * with the hcrc word at zero. Some non-zero results still leave a descriptor or a mapping that the
 * caller has to release.
 */
#include "rom_format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byteorder.h"
#include "checksum.h"
#include "say.h"

namespace imgsmith {
namespace {

uint32_t word(const unsigned char *b, uint32_t off) { return load_be32(b + off); }

// Reads up to n bytes, retrying after interruptions; returns the count read
// before the end of the file or an error, or -1 when an error came first.
ssize_t read_upto(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // An error after some bytes were read gives the short count, so callers must compare
            // with n and not just test for -1.
            return got ? (ssize_t)got : -1;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

}  // namespace

// Needs ROM_HDR_SIZE readable bytes. Fields are taken by offset, so neither host byte order nor
// struct padding matters. The text fields are copied whole and may lack a terminating zero.
void rom_hdr_load(rom_hdr *h, const void *bytes) {
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    h->magic = word(b, ROM_OFF_MAGIC);
    h->hsize = word(b, ROM_OFF_HSIZE);
    h->hcrc = word(b, ROM_OFF_HCRC);
    h->format = word(b, ROM_OFF_FORMAT);
    h->flags = word(b, ROM_OFF_FLAGS);
    h->length = word(b, ROM_OFF_LENGTH);
    h->verify = word(b, ROM_OFF_VERIFY);
    h->blocks = word(b, ROM_OFF_BLOCKS);
    h->dev_id = word(b, ROM_OFF_DEV_ID);
    memcpy(h->dev_name, b + ROM_OFF_DEV_NAME, sizeof h->dev_name);
    memcpy(h->oem_name, b + ROM_OFF_OEM_NAME, sizeof h->oem_name);
    memcpy(h->version, b + ROM_OFF_VERSION, sizeof h->version);
    h->hw_id = word(b, ROM_OFF_HW_ID);
    h->sw_id = word(b, ROM_OFF_SW_ID);
    memcpy(h->rom_cid, b + ROM_OFF_ROM_CID, sizeof h->rom_cid);
    memcpy(h->reserved, b + ROM_OFF_RESERVED, sizeof h->reserved);
}

// The inverse of rom_hdr_load; a field added to one must be added to the other. hcrc is written as
// given, so callers compute it over the stored bytes afterwards.
void rom_hdr_store(const rom_hdr &h, void *bytes) {
    unsigned char *b = static_cast<unsigned char *>(bytes);
    store_be32(b + ROM_OFF_MAGIC, h.magic);
    store_be32(b + ROM_OFF_HSIZE, h.hsize);
    store_be32(b + ROM_OFF_HCRC, h.hcrc);
    store_be32(b + ROM_OFF_FORMAT, h.format);
    store_be32(b + ROM_OFF_FLAGS, h.flags);
    store_be32(b + ROM_OFF_LENGTH, h.length);
    store_be32(b + ROM_OFF_VERIFY, h.verify);
    store_be32(b + ROM_OFF_BLOCKS, h.blocks);
    store_be32(b + ROM_OFF_DEV_ID, h.dev_id);
    memcpy(b + ROM_OFF_DEV_NAME, h.dev_name, sizeof h.dev_name);
    memcpy(b + ROM_OFF_OEM_NAME, h.oem_name, sizeof h.oem_name);
    memcpy(b + ROM_OFF_VERSION, h.version, sizeof h.version);
    store_be32(b + ROM_OFF_HW_ID, h.hw_id);
    store_be32(b + ROM_OFF_SW_ID, h.sw_id);
    memcpy(b + ROM_OFF_ROM_CID, h.rom_cid, sizeof h.rom_cid);
    memcpy(b + ROM_OFF_RESERVED, h.reserved, sizeof h.reserved);
}

void blk_hdr_load(blk_hdr *h, const void *bytes) {
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    h->magic = word(b, BLK_OFF_MAGIC);
    h->hsize = word(b, BLK_OFF_HSIZE);
    h->hcrc = word(b, BLK_OFF_HCRC);
    h->format = word(b, BLK_OFF_FORMAT);
    h->flags = word(b, BLK_OFF_FLAGS);
    h->length = word(b, BLK_OFF_LENGTH);
    h->total = word(b, BLK_OFF_TOTAL);
    h->verify = word(b, BLK_OFF_VERIFY);
    h->type = word(b, BLK_OFF_TYPE);
    h->id = word(b, BLK_OFF_ID);
    memcpy(h->name, b + BLK_OFF_NAME, sizeof h->name);
    memcpy(h->version, b + BLK_OFF_VERSION, sizeof h->version);
    h->cypher = word(b, BLK_OFF_CYPHER);
    h->data = word(b, BLK_OFF_DATA);
    memcpy(h->reserved, b + BLK_OFF_RESERVED, sizeof h->reserved);
}

// Must mirror blk_hdr_load field for field. As with the ROM header, the CRC is not computed here.
void blk_hdr_store(const blk_hdr &h, void *bytes) {
    unsigned char *b = static_cast<unsigned char *>(bytes);
    store_be32(b + BLK_OFF_MAGIC, h.magic);
    store_be32(b + BLK_OFF_HSIZE, h.hsize);
    store_be32(b + BLK_OFF_HCRC, h.hcrc);
    store_be32(b + BLK_OFF_FORMAT, h.format);
    store_be32(b + BLK_OFF_FLAGS, h.flags);
    store_be32(b + BLK_OFF_LENGTH, h.length);
    store_be32(b + BLK_OFF_TOTAL, h.total);
    store_be32(b + BLK_OFF_VERIFY, h.verify);
    store_be32(b + BLK_OFF_TYPE, h.type);
    store_be32(b + BLK_OFF_ID, h.id);
    memcpy(b + BLK_OFF_NAME, h.name, sizeof h.name);
    memcpy(b + BLK_OFF_VERSION, h.version, sizeof h.version);
    store_be32(b + BLK_OFF_CYPHER, h.cypher);
    store_be32(b + BLK_OFF_DATA, h.data);
    memcpy(b + BLK_OFF_RESERVED, h.reserved, sizeof h.reserved);
}

const char *rom_blk_type_name(uint32_t type) {
    static const char *const names[] = {"none",    "bin",    "tool",   "file",    "nand-raw",
                                        "nand-oob", "nor-raw", "script", "execute", "emmc-raw"};
    // Type 9 is the last entry, "emmc-raw"; 10 and above give "unknown". The index is unsigned, so
    // one comparison is enough.
    return type < sizeof names / sizeof names[0] ? names[type] : "unknown";
}

const char *rom_blk_cypher_name(uint32_t cypher) {
    switch (cypher) {
    case ROM_BLK_CT_NONE: return "none";
    case ROM_BLK_CT_CYPHER1: return "cypher1";
    case ROM_BLK_CT_CYPHER2: return "cypher2";
    case ROM_BLK_CT_CYPHER3: return "cypher3";
    case ROM_BLK_CT_CYPHER4: return "cypher4";
    case ROM_BLK_CT_AES: return "AES";
    case ROM_BLK_CT_DES: return "DES";
    default: return "invalid";
    }
}

const char *rom_blk_data_name(uint32_t data) {
    switch (data) {
    case ROM_BLK_DATA_RAW: return "raw";
    case ROM_BLK_DATA_FILE: return "file";
    default: return "invalid";
    }
}

// Rounds the data length up to the alignment, which the mask requires to be a power of two, and
// adds the header. The sum is 64-bit so overflow can be seen; it then returns 0, a total that
// rom_walk::check refuses.
uint32_t rom_blk_total(uint32_t hsize, uint32_t length) {
    uint64_t t = (uint64_t)hsize + (((uint64_t)length + ROM_DATA_ALIGN - 1) & ~(uint64_t)(ROM_DATA_ALIGN - 1));
    return t > 0xFFFFFFFFu ? 0 : (uint32_t)t;
}

uint32_t rom_header_crc(const void *hdr, uint32_t hsize) {
    // crc32 wants aligned data: go through an aligned copy, with the hcrc word
    // (bytes 8-11) zeroed wherever it falls.
    alignas(8) unsigned char piece[256];
    const unsigned char *p = static_cast<const unsigned char *>(hdr);
    uint32_t crc = 0;
    // A 600-byte header goes through as 256, 256 and 88 bytes, with the hcrc word falling in the
    // first piece. The caller's bytes are not changed.
    for (uint32_t done = 0; done < hsize;) {
        uint32_t n = hsize - done < sizeof piece ? hsize - done : (uint32_t)sizeof piece;
        memcpy(piece, p + done, n);
        for (uint32_t i = ROM_OFF_HCRC; i < ROM_OFF_HCRC + 4; i++)
            if (i >= done && i < done + n)
                piece[i - done] = 0;
        crc = crc32(crc, piece, n);
        done += n;
    }
    return crc;
}

// Returns 0 for a ROM header, 1 for a block header, 2 for an unknown magic, -1 for a wrong CRC and
// -14 when the header claims more than avail bytes. That size test comes first because the CRC
// reads hsize bytes.
int rom_check_header(void *hdr, uint32_t avail) {
    unsigned char *b = static_cast<unsigned char *>(hdr);
    uint32_t hsize = load_be32(b + ROM_OFF_HSIZE);
    if (avail < hsize) {
        say("rom or block file too small,%d<%d\n", (int)avail, (int)hsize);
        return -14;
    }
    uint32_t magic = load_be32(b + ROM_OFF_MAGIC);
    if (magic != ROM_HDR_MAGIC && magic != ROM_BLK_MAGIC) {
        say("invalid magic=0x%08x\n", magic);
        return 2;
    }
    uint32_t stored = load_be32(b + ROM_OFF_HCRC);
    // This zeroes the word in the caller's buffer and does not restore it, so hdr should be a
    // scratch copy, as in rom_open.
    store_be32(b + ROM_OFF_HCRC, 0);
    uint32_t computed = rom_header_crc(b, hsize);
    if (stored != computed) {
        if (magic == ROM_HDR_MAGIC)
            say("invalid rom hdr crc,0x%08x!=0x%08x\n", stored, computed);
        else
            say("invalid blk hdr crc,0x%08x!=0x%08x\n", stored, computed);
        return -1;
    }
    return magic == ROM_HDR_MAGIC ? 0 : 1;
}

// Returns -22 when the open fails and -1 for other failures, with the descriptor closed. Results
// 0, 1, 2 and -14 come from the header check and hand the descriptor over open, 128 bytes into the
// file, so the caller must close it even for 2 and -14.
int rom_open(const char *path, int *fd_out, uint32_t *size_out, int flags) {
    // Creating flags are stripped, so a missing file stays missing and an existing one is not
    // truncated.
    int fd = open(path, (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) {
        say("failed to open rom or block,%m,%s\n", path);
        return -22;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        say("failed to fstat rom or block,%m,%s\n", path);
        close(fd);
        return -1;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        say("failed to seek file,%m,%s\n", path);
        close(fd);
        return -1;
    }
    alignas(8) unsigned char hdr[ROM_HDR_SIZE];
    // A file that is merely too short sets no errno, so it is cleared to keep an old error out of
    // the message.
    errno = 0;
    if (read_upto(fd, hdr, sizeof hdr) != (ssize_t)sizeof hdr) {
        say("failed to read rom or block,size=%d,%m,%s\n", (int)sizeof hdr, path);
        close(fd);
        return -1;
    }
    int r = rom_check_header(hdr, sizeof hdr);
    if (r == -1) {
        say("failed to check file,%s\n", path);
        close(fd);
        return -1;
    }
    if (fd_out && size_out) {
        *fd_out = fd;
        // The format's sizes are 32 bits; a larger file is seen as its first
        // 4 GiB less one byte.
        *size_out = (uint64_t)st.st_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)st.st_size;
    } else {
        close(fd);
    }
    return r;
}

// Accepts only a ROM or a block and rewinds past the header read of rom_open. On failure nothing
// stays open and *fd is -1.
int rom_open_start(const char *path, int *fd, uint32_t *size, int flags) {
    int kind = rom_open(path, fd, size, flags);
    if (kind != 0 && kind != 1) {
        if (kind == 2 || kind == -14)
            rom_close(*fd);
        *fd = -1;
        return -14;
    }
    if (lseek(*fd, 0, SEEK_SET) < 0) {
        say("failed to seek file,%m,%s\n", path);
        rom_close(*fd);
        *fd = -1;
        return -14;
    }
    return kind;
}

void rom_close(int fd) {
    if (fd > 0)
        close(fd);
}

// Returns -1 when nothing is mapped, otherwise the result of rom_open, which may be 2 or -14 with
// a live mapping the caller must release. The file is opened read-write because a writable shared
// mapping needs that. The size cannot be zero, as rom_open has read a full header.
int rom_map(const char *path, void **addr, uint32_t *len, int prot) {
    int fd = -1;
    uint32_t size = 0;
    int r = rom_open(path, &fd, &size, O_RDWR);
    if (r == -1 || r == -22)
        return -1;
    void *m = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        say("failed to mmap rom,%m,%s\n", path);
        r = -1;
    } else if (addr && len) {
        *addr = m;
        *len = size;
    } else {
        munmap(m, size);
    }
    // The mapping stays valid after its descriptor is closed.
    rom_close(fd);
    return r;
}

void rom_unmap(void *addr, uint32_t len) {
    // Ignoring a null address lets owners call this on a mapping that was never made.
    if (addr && len > 0)
        munmap(addr, len);
}

// Checksums len bytes from off in pieces of up to 65536, chaining the value: 150000 bytes take
// 65536, 65536 and 18928 if each read is full. Flags that name neither CRC nor sum give 0 without
// reading. Data that ends early is an error, not a shorter checksum.
int rom_block_verify(const blk_hdr *hdr, int fd, uint32_t off, uint32_t len) {
    if (lseek(fd, off, SEEK_SET) < 0) {
        say("failed to seek verify file,%m\n");
        return -14;
    }
    const size_t piece = 65536;
    unsigned char *buf = static_cast<unsigned char *>(malloc(piece));
    if (!buf) {
        say("failed to malloc,%d\n", (int)piece);
        return -14;
    }
    uint32_t kind = blk_verify_kind(hdr->flags);
    if (kind != ROM_VERIFY_CRC && kind != ROM_VERIFY_SUM) {
        free(buf);
        return 0;
    }
    uint32_t value = 0;
    uint32_t done = 0;
    while (done < len) {
        size_t want = len - done < piece ? len - done : piece;
        ssize_t r = read(fd, buf, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            say("failed to read verify data,%m\n");
            free(buf);
            return -14;
        }
        if (r == 0) {
            say("verify data cut short,%u<%u\n", done, len);
            free(buf);
            return -14;
        }
        value = kind == ROM_VERIFY_CRC ? crc32(value, buf, (size_t)r) : sum32(value, buf, (size_t)r);
        done += (uint32_t)r;
    }
    free(buf);
    if (value != hdr->verify) {
        say("invalid verify,0x%08x!=0x%08x\n", value, hdr->verify);
        return -14;
    }
    return 0;
}

// buf must hold ROM_BLK_HDR_MAX bytes. Returns -1 if the seek fails, -2 if the first 128 bytes
// cannot be read, otherwise the number of bytes read. A stated size outside the accepted range is
// not an error here: just 128 is returned and the caller judges the field.
int blk_read_header(int fd, uint32_t off, unsigned char *buf) {
    memset(buf, 0, ROM_BLK_HDR_MAX);
    if (lseek(fd, off, SEEK_SET) < 0)
        return -1;
    errno = 0;
    ssize_t r = read_upto(fd, buf, ROM_BLK_HDR_SIZE);
    if (r != (ssize_t)ROM_BLK_HDR_SIZE)
        return -2;
    uint32_t hsize = load_be32(buf + BLK_OFF_HSIZE);
    if (hsize <= ROM_BLK_HDR_SIZE || hsize > ROM_BLK_HDR_MAX)
        return (int)ROM_BLK_HDR_SIZE;
    ssize_t more = read_upto(fd, buf + ROM_BLK_HDR_SIZE, hsize - ROM_BLK_HDR_SIZE);
    // A short or failed read of the extension lowers the count; the bytes not read stay zero from
    // the memset.
    return (int)ROM_BLK_HDR_SIZE + (more > 0 ? (int)more : 0);
}

bool blk_hcrc_ok(const unsigned char *buf, uint32_t hsize, uint32_t *stored, uint32_t *computed) {
    // Keeps the CRC inside the caller's buffer when the header claims a larger size.
    if (hsize > ROM_BLK_HDR_MAX)
        hsize = ROM_BLK_HDR_MAX;
    uint32_t s = load_be32(buf + BLK_OFF_HCRC);
    uint32_t c = rom_header_crc(buf, hsize);
    if (stored)
        *stored = s;
    if (computed)
        *computed = c;
    return s == c;
}

// The lower bound makes each step move forward; a total of 0 would keep the walk on the same
// block. Only an in-place walk also demands that the block end inside the file: offset 128 with
// total 1000 is refused for a size of 1100, as 1128 is larger.
int rom_walk::check(uint32_t total) const {
    if (total < ROM_BLK_HDR_SIZE) {
        say("invalid blk total,%u at offset %u\n", total, off_);
        return -14;
    }
    if (in_place_ && ((uint64_t)off_ + total > size_)) {
        say("block runs past end of file,%u+%u>%u\n", off_, total, size_);
        return -14;
    }
    return 0;
}

int rom_walk::next(uint32_t total) {
    if (check(total) < 0)
        return -14;
    uint64_t n = (uint64_t)off_ + total;
    // An offset beyond 32 bits is not stored but flagged: 0xFFFFFF00 plus 0x200 sets past_end_ and
    // leaves off_ as it was. The block still counts in index_ and the step succeeds.
    if (n > 0xFFFFFFFFu)
        past_end_ = true;
    else
        off_ = (uint32_t)n;
    index_++;
    return 0;
}

}  // namespace imgsmith
