/*
 * Turns a scrambled image back into a plain one inside a shared file mapping. The type and version
 * come from the header's format word, which is not scrambled. A first walk unscrambles each block
 * header into a scratch copy to check it and find the next block; only then are the ROM header and
 * the blocks rewritten. The two dispatchers at the end choose the scrambler by type and also serve
 * the code that scrambles images.
 */
#include "rom_decrypt.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "checksum.h"
#include "rom_format.h"
#include "say.h"
#include "scramble.h"

namespace imgsmith {
namespace {

// Returns the full count, so callers that compare the result with the count see success although
// the bytes are untouched.
int pass_through(void *, int count) { return count; }

int encrypt_cypher3(void *buf, int count) { return cypher3_encode(buf, count); }
int decrypt_cypher3(void *buf, int count) { return cypher3_decode(buf, count); }
int encrypt_cypher4(void *buf, int count) { return cypher4_encode(buf, count); }
int decrypt_cypher4(void *buf, int count) { return cypher4_decode(buf, count); }

// Unscrambled first 128 bytes of the block header at off, in a scratch copy.
int peek_block(unsigned char *map, uint32_t off, uint32_t type, unsigned char *scratch) {
    memcpy(scratch, map + off, ROM_BLK_HDR_SIZE);
    int r = rom_decrypt_buf(type, scratch, (int)ROM_BLK_HDR_SIZE);
    if (r != (int)ROM_BLK_HDR_SIZE) {
        say("decrypt blk head failed(type=%d,len=%d)\n", (int)type, (int)ROM_BLK_HDR_SIZE);
        return -14;
    }
    uint32_t magic = load_be32(scratch + BLK_OFF_MAGIC);
    if (magic != ROM_BLK_MAGIC) {
        say("invalid block magic found:0x%08x\n", magic);
        return -14;
    }
    uint32_t hsize = load_be32(scratch + BLK_OFF_HSIZE);
    if (hsize < ROM_BLK_HDR_SIZE) {
        say("invalid blk header size,%u at offset %u\n", hsize, off);
        return -14;
    }
    return 0;
}

// Every block header of the scrambled image, checked without changing it.
int check_walk(unsigned char *map, uint32_t len, uint32_t hsize, uint32_t type) {
    alignas(8) unsigned char scratch[ROM_BLK_HDR_SIZE];
    for (rom_walk w(hsize, len, true); w.more();) {
        if (peek_block(map, w.offset(), type, scratch) < 0)
            return -14;
        // The total is itself scrambled in the file, so the step to the next block has to come
        // from the scratch copy.
        if (w.next(load_be32(scratch + BLK_OFF_TOTAL)) < 0)
            return -14;
    }
    return 0;
}

// Unscrambles each header in the mapping first, because the header size and total that locate the
// data are readable only afterwards. The total is checked again before the data loop, which keeps
// the pieces inside the file. A total of 400 with a 128-byte header gives pieces of 128, 128 and
// 16.
int unscramble_blocks(unsigned char *map, uint32_t len, uint32_t hsize, uint32_t type) {
    for (rom_walk w(hsize, len, true); w.more();) {
        unsigned char *blk = map + w.offset();
        if (rom_decrypt_buf(type, blk, (int)ROM_BLK_HDR_SIZE) != (int)ROM_BLK_HDR_SIZE) {
            say("decrypt blk head failed(type=%d,len=%d)\n", (int)type, (int)ROM_BLK_HDR_SIZE);
            return -14;
        }
        uint32_t bh = load_be32(blk + BLK_OFF_HSIZE);
        uint32_t total = load_be32(blk + BLK_OFF_TOTAL);
        if (w.check(total) < 0)
            return -14;
        // 64-bit, so a data area ending near 4 GiB cannot wrap the offset.
        for (uint64_t d = bh; d < total; d += ROM_BLK_HDR_SIZE) {
            int piece = (int)(total - d < ROM_BLK_HDR_SIZE ? total - d : ROM_BLK_HDR_SIZE);
            if (rom_decrypt_buf(type, blk + d, piece) != piece) {
                say("decrypt blk data failed(off=%p,len=0x%x)\n", (void *)(blk + d), (unsigned)piece);
                return -14;
            }
        }
        if (w.next(total) < 0)
            return -14;
    }
    return 0;
}

// Needs at least a full ROM header in the mapping, which rom_map ensures by reading 128 bytes
// first. The size check must precede the walk and the header decoding, as both start from hsize.
int decrypt_mapped(unsigned char *map, uint32_t len) {
    uint32_t magic = load_be32(map + ROM_OFF_MAGIC);
    if (magic != ROM_HDR_MAGIC) {
        say("invalid ROM hdr magic,0x%08x\n", magic);
        return -14;
    }
    uint32_t hsize = load_be32(map + ROM_OFF_HSIZE);
    uint32_t format = load_be32(map + ROM_OFF_FORMAT);
    uint32_t type = rom_format_scramble(format);
    uint32_t version = rom_format_version(format);
    if (version <= ROM_VERSION_PLAIN)
        return 0;
    // The header must hold its four plain words and fit in the 128 bytes the
    // header check covers and in the file.
    if (hsize < ROM_OFF_FLAGS || hsize > ROM_HDR_SIZE || hsize > len) {
        say("invalid rom hdr size,%u\n", hsize);
        return -14;
    }
    if (check_walk(map, len, hsize, type) < 0)
        return -14;
    if (version >= ROM_VERSION_SCRAMBLED_HDR) {
        int n = (int)(hsize - ROM_OFF_FLAGS);
        if (cypher3_decode(map + ROM_OFF_FLAGS, n) != n) {
            say("decrypt V4 hdr failed\n");
            return -14;
        }
    }
    if (unscramble_blocks(map, len, hsize, type) < 0)
        return -14;
    // The format word turns plain only after the last block is done. The CRC comes after it
    // because it covers that word, and the hcrc word is zeroed first because the CRC is defined
    // with it at zero.
    store_be32(map + ROM_OFF_FORMAT, ROM_VERSION_PLAIN);
    store_be32(map + ROM_OFF_HCRC, 0);
    store_be32(map + ROM_OFF_HCRC, crc32(0, map, hsize));
    return 0;
}

}  // namespace

// -14 cannot equal a non-negative count, so callers need just one comparison to catch both an
// unknown type and a scrambler that fell short.
int rom_decrypt_buf(uint32_t type, void *buf, int count) {
    switch (type) {
    case ROM_SCRAMBLE_CYPHER3: return decrypt_cypher3(buf, count);
    case ROM_SCRAMBLE_CYPHER4: return decrypt_cypher4(buf, count);
    case ROM_SCRAMBLE_PASS_AES:
    case ROM_SCRAMBLE_PASS_DES: return pass_through(buf, count);
    default:
        say("invalid decrypt type,%d\n", (int)type);
        return -14;
    }
}

int rom_encrypt_buf(uint32_t type, void *buf, int count) {
    switch (type) {
    case ROM_SCRAMBLE_CYPHER3: return encrypt_cypher3(buf, count);
    case ROM_SCRAMBLE_CYPHER4: return encrypt_cypher4(buf, count);
    case ROM_SCRAMBLE_PASS_AES:
    case ROM_SCRAMBLE_PASS_DES: return pass_through(buf, count);
    default:
        say("invalid encrypt type,%d\n", (int)type);
        return -14;
    }
}

int rom_decrypt(const char *path) {
    if (scramble_load_keys() < 0)
        return -14;
    void *addr = nullptr;
    uint32_t len = 0;
    // Only -1 means there is no mapping. For other results decrypt_mapped does its own checks on
    // the magic and sizes, and the mapping is released whatever it returns.
    if (rom_map(path, &addr, &len, PROT_READ | PROT_WRITE) == -1)
        return -14;
    int r = decrypt_mapped(static_cast<unsigned char *>(addr), len);
    rom_unmap(addr, len);
    return r;
}

}  // namespace imgsmith
