// Big-endian words of the image headers, read and written byte by byte.
#pragma once

#include <cstdint>

namespace imgsmith {

// Converts between 32-bit values and four bytes, highest byte first in the be pair and last in the
// le pair, whatever the host's byte order and the pointer's alignment.
inline uint32_t load_be32(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

inline void store_be32(void *p, uint32_t v) {
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

inline uint32_t load_le32(const void *p) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    // Bytes 78 56 34 12 give 0x12345678; the casts keep b[3] << 24 out of a signed int.
    return (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
}

inline void store_le32(void *p, uint32_t v) {
    unsigned char *b = static_cast<unsigned char *>(p);
    b[0] = (unsigned char)v;
    b[1] = (unsigned char)(v >> 8);
    b[2] = (unsigned char)(v >> 16);
    b[3] = (unsigned char)(v >> 24);
}

}  // namespace imgsmith
