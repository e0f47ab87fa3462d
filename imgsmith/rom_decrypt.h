// In-place unscrambling of scrambled images (versions 3 and up) into plain
// version 2 images, and the dispatchers that pick a scrambler by scramble
// type. Messages go to standard output, flushed at once.
#pragma once

#include <cstdint>

namespace imgsmith {

// Unscrambles the image at path in place through a shared mapping. 0 when it
// is a plain image (left untouched) or has been unscrambled, -14 otherwise.
// The whole walk is checked on scratch copies of the block headers before
// the first byte of the file is changed.
int rom_decrypt(const char *path);

// Unscramble / scramble count bytes in place by scramble type (3 cypher3,
// 4 cypher4, 128 and 129 unchanged): the count, or -14 for another type.
int rom_decrypt_buf(uint32_t type, void *buf, int count);
int rom_encrypt_buf(uint32_t type, void *buf, int count);

}  // namespace imgsmith
