// Test-only writer of ROM images and block files, independent of the tool's
// own image code: it lays out ROM headers and blocks byte by byte with a CRC
// of its own, correct by default or deliberately wrong when asked.
//
//   imgtest::Block b;                      // a plain block, cypher 0
//   b.type = 4; b.id = 7; b.name = "kernel";
//   b.payload = "hello";
//   b.verify_kind = 1;                     // crc32 of the payload in verify
//   imgtest::Rom rom;                      // version 2, hsize 128
//   std::string img = imgtest::rom_image(rom, {b});
//   testutil::write_file(path, img);
//
// Every field left unset is computed the way the format wants it (length,
// total, verify, hcrc; the ROM's length and blocks); set one to override it
// with a wrong value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace imgtest {

constexpr uint32_t kRomMagic = 0xAD24EC0Bu;
constexpr uint32_t kBlkMagic = 0xEB9F56C9u;

struct Block {
    uint32_t magic = kBlkMagic;
    uint32_t hsize = 128;      // 129..144 add zero bytes (or hdr_extra) after the 128
    uint32_t format = 1;
    uint32_t flags = 0;        // bits 0-7; verify kind goes in verify_kind
    uint32_t verify_kind = 0;  // 1 crc32, 2 sum32, other: none (verify 0xFFFFFFFF)
    uint32_t type = 0;
    uint32_t id = 0;
    std::string name;          // bounded to 16 bytes
    std::string version;       // bounded to 24 bytes
    uint32_t cypher = 0;
    uint32_t data = 0;
    std::string payload;       // stored (encoded) data bytes
    std::string hdr_extra;     // bytes 128.. of a header with hsize above 128

    std::optional<uint32_t> length;  // default payload size
    std::optional<uint32_t> total;   // default hsize + length rounded up to 16
    std::optional<uint32_t> verify;  // default by verify_kind
    std::optional<uint32_t> hcrc;    // default the right CRC
    bool bad_hcrc = false;           // store the right CRC with its low bit flipped
    bool bad_verify = false;         // likewise for verify
    // Padding actually written after the payload: default up to `total`
    // (or nothing when total is below hsize + payload).
    std::optional<size_t> pad_bytes;
};

struct Rom {
    uint32_t magic = kRomMagic;
    uint32_t hsize = 128;
    uint32_t format = 2;       // version | scramble type << 24
    uint32_t flags = 0;
    uint32_t verify = 0xFFFFFFFFu;
    uint32_t dev_id = 0;
    std::string dev_name, oem_name, version;  // 16, 16, 24 bytes
    uint32_t hw_id = 0, sw_id = 0;
    uint8_t rom_cid[16] = {};
    std::string hdr_extra;     // bytes 128.. of a header with hsize above 128

    std::optional<uint32_t> length;  // default sum of the block totals
    std::optional<uint32_t> blocks;  // default number of blocks
    std::optional<uint32_t> hcrc;    // default the right CRC
    bool bad_hcrc = false;
};

// Independent reference checksums (bitwise CRC-32, byte sum).
uint32_t ref_crc32(uint32_t crc, const void *data, size_t len);
uint32_t ref_sum32(uint32_t sum, const void *data, size_t len);

// Big-endian words in a byte string.
uint32_t be32(const std::string &s, size_t off);
void put_be32(std::string &s, size_t off, uint32_t v);

// CRC of the first hsize bytes of a header with its hcrc word taken as zero.
uint32_t header_crc(const std::string &hdr, uint32_t hsize);
// Rewrites the hcrc word (bytes 8-11) of the header at `off` of `img`.
void fix_header_crc(std::string &img, size_t off, uint32_t hsize);

// The block header (max(128, hsize) bytes, or 128 when hsize is smaller).
std::string block_header(const Block &b);
// Header, payload and padding.
std::string block_bytes(const Block &b);
// The ROM header (max(128, hsize) bytes) for these blocks.
std::string rom_header(const Rom &r, const std::vector<Block> &blocks);
// ROM header followed by the blocks.
std::string rom_image(const Rom &r, const std::vector<Block> &blocks);

// Scrambling of a plain image as the unscrambler reads it back: with `tail`
// (version 4 and above) bytes 16..hsize-1 of the ROM header as one piece;
// every block header's first 128 bytes as one piece; every data area
// (hsize..total) in pieces of `piece` bytes. Blocks are found in the plain
// image by their total (a total below 128 ends the walk after that block's
// header). `format` is stored as given and the ROM hcrc
// recomputed over the stored header.
using Scrambler = std::function<void(unsigned char *buf, size_t len)>;
std::string scramble_image(const std::string &plain, uint32_t format, const Scrambler &tail,
                           const Scrambler &blocks, size_t piece = 128);

}  // namespace imgtest
