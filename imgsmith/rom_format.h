// ROM images: the ROM header, the block header, their value tables, the header
// check, opening and mapping an image, the data check of a block and the one
// walk over the blocks of a file that every command uses.
//
// Every header word is a 32-bit big-endian word; the headers are read and
// written through rom_hdr_load/rom_hdr_store and blk_hdr_load/blk_hdr_store
// (byteorder.h), never by laying a struct over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgsmith {

constexpr uint32_t ROM_HDR_MAGIC = 0xAD24EC0Bu;
constexpr uint32_t ROM_BLK_MAGIC = 0xEB9F56C9u;

constexpr uint32_t ROM_HDR_SIZE = 128;      // ROM header as the tool writes it
constexpr uint32_t ROM_BLK_HDR_SIZE = 128;  // block header as the tool writes it
constexpr uint32_t ROM_BLK_HDR_MAX = 144;   // largest block hsize the readers accept
constexpr uint32_t ROM_DATA_ALIGN = 16;     // block data is padded to this
constexpr uint32_t ROM_VERIFY_NONE_VALUE = 0xFFFFFFFFu;

// Byte offsets of the ROM header words.
enum rom_hdr_offset : uint32_t {
    ROM_OFF_MAGIC = 0,
    ROM_OFF_HSIZE = 4,
    ROM_OFF_HCRC = 8,
    ROM_OFF_FORMAT = 12,
    ROM_OFF_FLAGS = 16,  // the scrambled "tail" of version 4 starts here
    ROM_OFF_LENGTH = 20,
    ROM_OFF_VERIFY = 24,
    ROM_OFF_BLOCKS = 28,
    ROM_OFF_DEV_ID = 32,
    ROM_OFF_DEV_NAME = 36,
    ROM_OFF_OEM_NAME = 52,
    ROM_OFF_VERSION = 68,
    ROM_OFF_HW_ID = 92,
    ROM_OFF_SW_ID = 96,
    ROM_OFF_ROM_CID = 100,
    ROM_OFF_RESERVED = 116,
};

// Byte offsets of the block header words.
enum blk_hdr_offset : uint32_t {
    BLK_OFF_MAGIC = 0,
    BLK_OFF_HSIZE = 4,
    BLK_OFF_HCRC = 8,
    BLK_OFF_FORMAT = 12,
    BLK_OFF_FLAGS = 16,
    BLK_OFF_LENGTH = 20,
    BLK_OFF_TOTAL = 24,
    BLK_OFF_VERIFY = 28,
    BLK_OFF_TYPE = 32,
    BLK_OFF_ID = 36,
    BLK_OFF_NAME = 40,
    BLK_OFF_VERSION = 56,
    BLK_OFF_CYPHER = 80,
    BLK_OFF_DATA = 84,
    BLK_OFF_RESERVED = 88,
};

// The ROM header in host byte order. Text fields are bounded copies: the text
// followed by zero bytes, no terminating zero when the text fills the field.
struct rom_hdr {
    uint32_t magic;
    uint32_t hsize;
    uint32_t hcrc;
    uint32_t format;  // bits 0-15 version, 24-31 scramble type
    uint32_t flags;
    uint32_t length;
    uint32_t verify;
    uint32_t blocks;
    uint32_t dev_id;
    char dev_name[16];
    char oem_name[16];
    char version[24];
    uint32_t hw_id;
    uint32_t sw_id;
    uint8_t rom_cid[16];
    uint8_t reserved[12];
};

// The block header in host byte order.
struct blk_hdr {
    uint32_t magic;
    uint32_t hsize;
    uint32_t hcrc;
    uint32_t format;
    uint32_t flags;  // bits 0-7 force/tool, bits 8-15 verify kind
    uint32_t length;
    uint32_t total;
    uint32_t verify;
    uint32_t type;
    uint32_t id;
    char name[16];
    char version[24];
    uint32_t cypher;
    uint32_t data;
    uint8_t reserved[40];
};

// Parse / serialise exactly 128 bytes.
void rom_hdr_load(rom_hdr *h, const void *bytes);
void rom_hdr_store(const rom_hdr &h, void *bytes);
void blk_hdr_load(blk_hdr *h, const void *bytes);
void blk_hdr_store(const blk_hdr &h, void *bytes);

// ROM header format word.
inline uint32_t rom_format_version(uint32_t format) { return format & 0xFFFFu; }
inline uint32_t rom_format_scramble(uint32_t format) { return format >> 24; }
constexpr uint32_t ROM_VERSION_PLAIN = 2;  // what the creator writes
constexpr uint32_t ROM_VERSION_SCRAMBLED = 3;
constexpr uint32_t ROM_VERSION_SCRAMBLED_HDR = 4;

// Scramble types (format bits 24-31).
enum : uint32_t {
    ROM_SCRAMBLE_CYPHER3 = 3,
    ROM_SCRAMBLE_CYPHER4 = 4,
    ROM_SCRAMBLE_PASS_AES = 128,
    ROM_SCRAMBLE_PASS_DES = 129,
};

// Block flags.
enum : uint32_t {
    ROM_BLK_FLAG_FORCE = 0x01,
    ROM_BLK_FLAG_TOOL = 0x02,
};
// Verify kinds (block flags bits 8-15, also the -f check kinds).
enum : uint32_t {
    ROM_VERIFY_CRC = 1,
    ROM_VERIFY_SUM = 2,
};
inline uint32_t blk_verify_kind(uint32_t flags) { return (flags >> 8) & 0xFFu; }

// Block types.
enum : uint32_t {
    ROM_BLK_TYPE_NONE = 0,
    ROM_BLK_TYPE_BIN = 1,
    ROM_BLK_TYPE_TOOL = 2,
    ROM_BLK_TYPE_FILE = 3,
    ROM_BLK_TYPE_NAND_RAW = 4,
    ROM_BLK_TYPE_NAND_OOB = 5,
    ROM_BLK_TYPE_NOR_RAW = 6,
    ROM_BLK_TYPE_SCRIPT = 7,
    ROM_BLK_TYPE_EXECUTE = 8,
    ROM_BLK_TYPE_EMMC_RAW = 9,
};

// Payload codings (block `cypher`).
enum : uint32_t {
    ROM_BLK_CT_NONE = 0,
    ROM_BLK_CT_CYPHER1 = 1,
    ROM_BLK_CT_CYPHER2 = 2,
    ROM_BLK_CT_CYPHER3 = 3,
    ROM_BLK_CT_CYPHER4 = 4,
    ROM_BLK_CT_AES = 128,
    ROM_BLK_CT_DES = 129,
};

// Source data types (block `data`).
enum : uint32_t {
    ROM_BLK_DATA_RAW = 0,
    ROM_BLK_DATA_FILE = 2,
};

// Names as info prints them: "unknown", "invalid" and "invalid" for values
// outside the tables.
const char *rom_blk_type_name(uint32_t type);
const char *rom_blk_cypher_name(uint32_t cypher);
const char *rom_blk_data_name(uint32_t data);

// `hsize` + `length` rounded up to a multiple of 16, or 0 when that does not
// fit in 32 bits.
uint32_t rom_blk_total(uint32_t hsize, uint32_t length);

// Checks a ROM or block header of `avail` bytes (4-byte aligned or not):
// 0 valid ROM header, 1 valid block header, -1 wrong hcrc, 2 unknown magic,
// -14 fewer bytes than hsize. Leaves the hcrc word of `hdr` zero.
int rom_check_header(void *hdr, uint32_t avail);

// crc32 of a header of `hsize` bytes with its hcrc word (bytes 8-11) taken as
// zero; `hdr` is not changed and need not be aligned.
uint32_t rom_header_crc(const void *hdr, uint32_t hsize);

// Opens a ROM or block file and checks its first 128 bytes. Returns the header
// check's result (0, 1, 2, -14) with the file left open and handed out when
// both fd and size are given (closed otherwise), -22 when it cannot be opened,
// -1 when it cannot be examined or read or its header CRC is wrong. A caller
// that refuses a 2 or -14 closes the descriptor it was handed.
int rom_open(const char *path, int *fd, uint32_t *size, int flags);

// rom_open for a plain ROM (0) or a block file (1), rewound to its start:
// that kind with the file handed out, or -14 with nothing left open.
int rom_open_start(const char *path, int *fd, uint32_t *size, int flags);

// Closes a descriptor above 0.
void rom_close(int fd);

// rom_open read-write, then the whole file mapped shared with `prot`.
// Returns the rom_open result (0, 1, 2, -14) with the mapping handed out (or
// unmapped at once without both out-pointers), or -1 with nothing mapped.
int rom_map(const char *path, void **addr, uint32_t *len, int prot);

// Unmaps when addr is set and len above 0.
void rom_unmap(void *addr, uint32_t len);

// Checks `len` data bytes at `off` of fd against the header's verify word by
// the header's verify kind. 0 good or no kind, -14 otherwise.
int rom_block_verify(const blk_hdr *hdr, int fd, uint32_t off, uint32_t len);

// Reads the block header at `off` into buf (ROM_BLK_HDR_MAX bytes, cleared
// first): 128 bytes, then, for an hsize of 129 to 144, the rest up to hsize, so
// a CRC over hsize bytes never covers stale bytes. Returns the bytes read
// (128 or more), -1 when the seek fails, -2 when fewer than 128 bytes can be
// read (errno tells a failed read from the end of the file: 0 at the end).
int blk_read_header(int fd, uint32_t off, unsigned char *buf);

// Header CRC of a block header held in buf (at least hsize bytes, hsize at
// most ROM_BLK_HDR_MAX): true when the stored hcrc matches. buf is unchanged.
bool blk_hcrc_ok(const unsigned char *buf, uint32_t hsize, uint32_t *stored = nullptr,
                 uint32_t *computed = nullptr);

// The one walk over the blocks of a file:
//   rom_walk w(first, file_size, in_place);
//   for (; w.more(); ) {
//       ... read the header at w.offset(), index w.index() ...
//       if (w.next(total) < 0) -> the walk failed
//   }
// A block is taken while 128 bytes remain from its offset; the next one starts
// at offset + total, summed without wrapping (a sum past 32 bits is past the
// end of the file). A total below 128 fails the walk; a walker that changes
// data in place (in_place) also fails on a block whose end lies beyond the
// file. Failures print a line of their own.
class rom_walk {
public:
    rom_walk(uint32_t first, uint32_t file_size, bool in_place = false)
        : off_(first), size_(file_size), in_place_(in_place) {}

    // First block offset: the ROM header's hsize for a ROM file (kind 0), 0
    // for a block file (kind 1).
    static uint32_t first_block(int kind, uint32_t rom_hsize) { return kind == 0 ? rom_hsize : 0; }

    bool more() const { return !past_end_ && size_ >= ROM_BLK_HDR_SIZE && off_ <= size_ - ROM_BLK_HDR_SIZE; }
    uint32_t offset() const { return off_; }
    int index() const { return index_; }
    uint32_t file_size() const { return size_; }

    // The walk limits for the current block with this total: 0, or -14 with a
    // message. Changes nothing.
    int check(uint32_t total) const;
    // check(), then on to the next block.
    int next(uint32_t total);

private:
    uint32_t off_;
    uint32_t size_;
    bool in_place_;
    bool past_end_ = false;
    int index_ = 0;
};

}  // namespace imgsmith
