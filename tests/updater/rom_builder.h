// Builds small plain ROM images for the updater's tests: a ROM header and
// blocks with their header CRCs and data checks.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace romtest {

// Serialises test images in memory: block_bytes turns one block into a 128-byte header and a
// padded payload, and image puts a 128-byte ROM header in front of the joined blocks. Numbers go
// through put_be32, most significant byte first; it overwrites bytes in place, so the string must
// already reach off + 4. In both headers the CRC at offset 8 is stored last, computed over the
// header while that field is still zero.
inline void put_be32(std::string &s, size_t off, uint32_t v) {
    s[off] = (char)(v >> 24);
    s[off + 1] = (char)(v >> 16);
    s[off + 2] = (char)(v >> 8);
    s[off + 3] = (char)v;
}

inline uint32_t crc(const std::string &s) {
    return (uint32_t)crc32(0L, reinterpret_cast<const Bytef *>(s.data()), (uInt)s.size());
}

struct block {
    std::string data;
    uint32_t type = 1;     // bin
    uint32_t id = 1;       // partition number
    uint32_t verify = 1;   // 1 CRC-32, 2 sum32, 0 none
    std::string name = "blk";
};

inline std::string block_bytes(const block &b) {
    std::string h(128, '\0');
    put_be32(h, 0, 0xEB9F56C9u);
    put_be32(h, 4, 128);
    put_be32(h, 12, 1);
    put_be32(h, 16, b.verify << 8);
    put_be32(h, 20, (uint32_t)b.data.size());
    // Rounds the payload up to a multiple of 16: 5000 bytes become 5008, so total is 5136, while
    // the size at offset 20 stays 5000.
    uint32_t total = 128 + (uint32_t)((b.data.size() + 15) / 16 * 16);
    put_be32(h, 24, total);
    // All ones stays in place when verify is neither 1 nor 2.
    uint32_t v = 0xFFFFFFFFu;
    if (b.verify == 1)
        v = crc(b.data);
    else if (b.verify == 2) {
        v = 0;
        for (unsigned char c : b.data)
            v += c;
    }
    put_be32(h, 28, v);
    put_be32(h, 32, b.type);
    put_be32(h, 36, b.id);
    memcpy(&h[40], b.name.data(), b.name.size() < 16 ? b.name.size() : 16);
    put_be32(h, 8, crc(h));
    std::string out = h + b.data;
    out.resize(total, '\0');
    return out;
}

inline std::string image(const std::vector<block> &blocks, const std::string &version = "1.2.3.4") {
    std::string body;
    for (const auto &b : blocks)
        body += block_bytes(b);
    std::string h(128, '\0');
    put_be32(h, 0, 0xAD24EC0Bu);
    put_be32(h, 4, 128);
    put_be32(h, 12, 2);
    put_be32(h, 20, (uint32_t)body.size());
    put_be32(h, 24, 0xFFFFFFFFu);
    put_be32(h, 28, (uint32_t)blocks.size());
    memcpy(&h[36], "testdev", 7);
    memcpy(&h[68], version.data(), version.size() < 24 ? version.size() : 24);
    put_be32(h, 8, crc(h));
    return h + body;
}

}  // namespace romtest
