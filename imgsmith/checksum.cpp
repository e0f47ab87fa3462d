/*
 * Computes the CRC eight bytes at a time from tables built on first use, with a byte loop for the
 * rest, and the sum byte by byte. Both take the previous result as their start value, so data can
 * come in pieces, each starting at an aligned address.
 */
#include "checksum.h"

#include <cstdio>
#include <cstring>

namespace imgsmith {
namespace {

// Eight 256-entry tables: table 0 is the standard byte table, table k the CRC
// of a byte followed by k zero bytes, so eight bytes fold in one step.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; i++) {
            // For i = 0x80 seven shifts leave 1 and the eighth step gives 0xEDB88320.
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; i++)
            for (int k = 1; k < 8; k++)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const CrcTables &tables() {
    static const CrcTables tab;
    return tab;
}

bool aligned(const void *p, const char *who) {
    if ((reinterpret_cast<uintptr_t>(p) & 3) == 0)
        return true;
    printf("unalign address for %s(...),gave up!\n", who);
    fflush(stdout);
    return false;
}

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t len) {
    if (!aligned(data, "crc32"))
        return 0xFFFFFFFFu;
    const auto &t = tables().t;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // This inversion undoes the final one of the previous call, which makes chaining work; with
    // len 0 crc comes back unchanged.
    uint32_t c = ~crc;
    while (len >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        // The lowest byte of lo must be p[0], the first in the stream.
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= c;
        // The first byte has seven more behind it, hence table 7.
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--)
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t sum32(uint32_t sum, const void *data, size_t len) {
    if (!aligned(data, "sum32"))
        return 0xFFFFFFFFu;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++)
        sum += p[i];
    return sum;
}

}  // namespace imgsmith
