/*
 * Lays out ROM images in memory as byte strings and turns a finished plain image into a scrambled
 * copy. A block header is filled first and its checksum computed last, since the checksum covers
 * the other words. The ROM header then adds up the total words read back from the built block
 * headers, so an overridden total carries into the ROM length as well. Scrambling finds the blocks
 * again by walking those stored words.
 */
#include "image_writer.h"

#include <algorithm>
#include <stdexcept>

namespace imgtest {

uint32_t ref_crc32(uint32_t crc, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Inverting on entry and on exit lets a caller pass an earlier result as crc to continue over
    // the next piece; 0 starts a new checksum.
    crc = ~crc;
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

uint32_t ref_sum32(uint32_t sum, const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++)
        sum += p[i];
    return sum;
}

uint32_t be32(const std::string &s, size_t off) {
    if (off + 4 > s.size())
        throw std::out_of_range("be32");
    const unsigned char *b = reinterpret_cast<const unsigned char *>(s.data()) + off;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

void put_be32(std::string &s, size_t off, uint32_t v) {
    if (off + 4 > s.size())
        throw std::out_of_range("put_be32");
    s[off] = (char)(v >> 24);
    s[off + 1] = (char)(v >> 16);
    s[off + 2] = (char)(v >> 8);
    s[off + 3] = (char)v;
}

namespace {

// Writes the full width, padding with zeros. A text that fills the field gets no terminator, and
// the caller must provide off + width bytes, as there is no bounds check here.
void put_text(std::string &s, size_t off, const std::string &text, size_t width) {
    for (size_t i = 0; i < width; i++)
        s[off + i] = i < text.size() ? text[i] : '\0';
}

// Never below 128 bytes, so the fixed fields fit even when a test asks for a smaller hsize. Extra
// bytes past hsize are dropped.
std::string header_space(uint32_t hsize, const std::string &extra) {
    std::string h(std::max<uint32_t>(128, hsize), '\0');
    for (size_t i = 0; i < extra.size() && 128 + i < h.size(); i++)
        h[128 + i] = extra[i];
    return h;
}

// Rounds up the payload length alone: hsize 128 and length 5 give 128 + 16 = 144.
uint32_t padded_total(uint32_t hsize, uint32_t length) { return hsize + ((length + 15u) & ~15u); }

}  // namespace

uint32_t header_crc(const std::string &hdr, uint32_t hsize) {
    std::string h = hdr.substr(0, std::min<size_t>(hsize, hdr.size()));
    // Works on a copy, so the caller's header keeps its stored hcrc.
    for (size_t i = 8; i < 12 && i < h.size(); i++)
        h[i] = '\0';
    return ref_crc32(0, h.data(), h.size());
}

void fix_header_crc(std::string &img, size_t off, uint32_t hsize) {
    put_be32(img, off + 8, header_crc(img.substr(off, hsize), hsize));
}

std::string block_header(const Block &b) {
    std::string h = header_space(b.hsize, b.hdr_extra);
    uint32_t length = b.length.value_or((uint32_t)b.payload.size());
    uint32_t total = b.total.value_or(padded_total(b.hsize, length));
    uint32_t kind = b.verify_kind & 0xFF;
    uint32_t verify;
    if (kind == 1)
        verify = ref_crc32(0, b.payload.data(), b.payload.size());
    else if (kind == 2)
        verify = ref_sum32(0, b.payload.data(), b.payload.size());
    else
        verify = 0xFFFFFFFFu;
    // Applied before the override below, so an explicit verify value is stored unflipped.
    if (b.bad_verify)
        verify ^= 1;
    if (b.verify)
        verify = *b.verify;
    put_be32(h, 0, b.magic);
    put_be32(h, 4, b.hsize);
    put_be32(h, 12, b.format);
    // Bits 8-15 belong to verify_kind alone: flags 1 with kind 2 is stored as 0x201.
    put_be32(h, 16, (b.flags & ~0xFF00u) | kind << 8);
    put_be32(h, 20, length);
    put_be32(h, 24, total);
    put_be32(h, 28, verify);
    put_be32(h, 32, b.type);
    put_be32(h, 36, b.id);
    put_text(h, 40, b.name, 16);
    put_text(h, 56, b.version, 24);
    put_be32(h, 80, b.cypher);
    put_be32(h, 84, b.data);
    uint32_t crc = header_crc(h, b.hsize);
    if (b.bad_hcrc)
        crc ^= 1;
    put_be32(h, 8, b.hcrc.value_or(crc));
    return h;
}

std::string block_bytes(const Block &b) {
    std::string s = block_header(b);
    // Data starts at hsize (a header space of 128 for a smaller hsize is what
    // the file holds; the data then follows the whole 128 bytes).
    s += b.payload;
    // Read back from the header so that an overridden total also steers the padding. A 5-byte
    // payload has total 144 and 133 bytes so far, which leaves 11 to add.
    uint32_t total = be32(s, 24);
    size_t pad;
    if (b.pad_bytes)
        pad = *b.pad_bytes;
    else
        pad = total > s.size() ? total - s.size() : 0;
    s.append(pad, '\0');
    return s;
}

std::string rom_header(const Rom &r, const std::vector<Block> &blocks) {
    std::string h = header_space(r.hsize, r.hdr_extra);
    uint32_t length = 0;
    for (const Block &b : blocks)
        length += be32(block_header(b), 24);
    put_be32(h, 0, r.magic);
    put_be32(h, 4, r.hsize);
    put_be32(h, 12, r.format);
    put_be32(h, 16, r.flags);
    put_be32(h, 20, r.length.value_or(length));
    put_be32(h, 24, r.verify);
    put_be32(h, 28, r.blocks.value_or((uint32_t)blocks.size()));
    put_be32(h, 32, r.dev_id);
    put_text(h, 36, r.dev_name, 16);
    put_text(h, 52, r.oem_name, 16);
    put_text(h, 68, r.version, 24);
    put_be32(h, 92, r.hw_id);
    put_be32(h, 96, r.sw_id);
    for (int i = 0; i < 16; i++)
        h[100 + i] = (char)r.rom_cid[i];
    uint32_t crc = header_crc(h, r.hsize);
    if (r.bad_hcrc)
        crc ^= 1;
    put_be32(h, 8, r.hcrc.value_or(crc));
    return h;
}

std::string rom_image(const Rom &r, const std::vector<Block> &blocks) {
    std::string s = rom_header(r, blocks);
    for (const Block &b : blocks)
        s += block_bytes(b);
    return s;
}

std::string scramble_image(const std::string &plain, uint32_t format, const Scrambler &tail,
                           const Scrambler &blocks, size_t piece) {
    std::string s = plain;
    unsigned char *p = reinterpret_cast<unsigned char *>(&s[0]);
    uint32_t hsize = be32(s, 4);
    uint64_t off = hsize;
    while (off + 128 <= s.size()) {
        // Both words must be read before the header is scrambled, because the scrambler works in
        // place on the same bytes.
        uint32_t bh = be32(s, off + 4);
        uint32_t total = be32(s, off + 24);
        uint64_t end = std::min<uint64_t>(off + total, s.size());
        blocks(p + off, 128);
        // The last piece may be shorter: 300 data bytes go out as 128, 128 and 44.
        for (uint64_t d = off + bh; d < end; d += piece)
            blocks(p + d, (size_t)std::min<uint64_t>(piece, end - d));
        if (total < 128)
            break;  // a broken walk: only this header is scrambled
        off += total;
    }
    put_be32(s, 12, format);
    if (tail && hsize > 16)
        tail(p + 16, hsize - 16);
    // Must come last, as the checksum covers the new format word and the scrambled tail.
    fix_header_crc(s, 0, hsize);
    return s;
}

}  // namespace imgtest
