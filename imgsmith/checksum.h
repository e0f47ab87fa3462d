// The image format's two checksums: the reflected IEEE CRC-32 (as zlib's,
// started from 0 and chainable) and a byte sum. Both refuse a data address
// that is not 4-byte aligned: they print a line and return 0xFFFFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgsmith {

uint32_t crc32(uint32_t crc, const void *data, size_t len);
uint32_t sum32(uint32_t sum, const void *data, size_t len);

}  // namespace imgsmith
