// cypher2 payloads: the run-length block format. A 48-byte header of 32-bit
// little-endian words, then records: a 4-byte head (16-bit LE count, type
// 1 literal / 2 run, 0xFF) and the literal bytes or the one byte to repeat.
//
//   0 magic 0x8D1A925C   4 version 1        8 header size 48   12 reserved 0
//  16 user word 1       20 user word 2     24 unpacked length 28 total length
//  32 record count      36 minimum run     40 maximum record  44 head size 4
//
// No record crosses an input position that is a multiple of the maximum
// record. Results: 0 or a count, -22 for missing arguments of the encoders,
// -14 for everything else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgsmith {

constexpr uint32_t RLE_BLK_MAGIC = 0x8D1A925C;
constexpr int RLE_HDR_SIZE = 48;
constexpr int RLE_HEAD_SIZE = 4;
constexpr int RLE_MAX_RECORD = 65535;
constexpr int RLE_MIN_RUN = 6;
constexpr uint8_t RLE_REC_NONE = 0;
constexpr uint8_t RLE_REC_LITERAL = 1;
constexpr uint8_t RLE_REC_RUN = 2;

// The header in host order.
struct rle_blk_hdr {
    uint32_t magic;
    uint32_t version;
    uint32_t hdr_size;
    uint32_t reserved;
    uint32_t user1;
    uint32_t user2;
    uint32_t unpacked_len;
    uint32_t total_len;
    uint32_t records;
    uint32_t min_run;
    uint32_t max_record;
    uint32_t head_size;
};

void rle_hdr_load(rle_blk_hdr *h, const uint8_t *bytes);
void rle_hdr_store(const rle_blk_hdr *h, uint8_t *bytes);

// The next record, laid out as its head.
struct rle_scan_result {
    uint16_t count;
    uint8_t type;  // RLE_REC_*
    uint8_t marker;  // 0xFF
};

// The next record of data[0..left) no longer than max_len.
int rle_scan_record(rle_scan_result *res, const uint8_t *data, size_t left, int min_run,
                    int max_len);

// Encodes in[0..in_len) into out; *out_size in: capacity, out: total length.
// A minimum run below 6 becomes 6, a maximum record above 65,535 becomes
// 65,535. Nothing is written past the capacity.
int rle_encode(const uint8_t *in, int in_len, uint8_t *out, int *out_size, int min_run,
               int max_record, uint32_t user1, uint32_t user2);

// Encodes the first in_len bytes of in_fd (0 or less: the whole file) and
// writes the encoded form to out_fd. -22 for a descriptor below 1; -14 when
// in_len is more than the file holds, or on any other failure.
int rle_encode_fd(int in_fd, int in_len, int out_fd, int min_run, int max_record,
                  uint32_t user1, uint32_t user2);

// From a 48-byte header; each out pointer may be null. -14 for a missing
// header or a wrong magic.
int rle_get_sizes(const void *hdr, uint32_t *unpacked_len, uint32_t *total_len);
int rle_get_user(const void *hdr, uint32_t *user1, uint32_t *user2);

// Incremental decoder. The caller allocates rle_decoder_bytes(size) bytes:
// the state followed by an input area of `size` bytes (rle_decoder_input),
// and an output buffer of `size` bytes that it passes to rle_decode_record
// and rle_consume. The decoder never holds more than `size` bytes in either:
// a feed that would overfill the input area, and a record longer than the
// header's maximum record or than the free output space, are refused (-14;
// a record that does not fit yet decodes after rle_consume made room).
struct rle_decoder {
    rle_blk_hdr hdr;    // from the first feed
    uint32_t pending;   // input bytes in the input area
    uint32_t held;      // output bytes in the caller's buffer
    uint32_t size;      // capacity of the input area and the output buffer
};

constexpr size_t rle_decoder_bytes(uint32_t size) { return sizeof(rle_decoder) + size; }
inline uint8_t *rle_decoder_input(rle_decoder *d) { return reinterpret_cast<uint8_t *>(d + 1); }

int rle_decoder_init(rle_decoder *d, uint32_t size);
// The first feed must begin with the header (at least 48 bytes, the magic).
int rle_decoder_feed(rle_decoder *d, const void *in, int len);
// Decodes one pending record behind the bytes held; *out_len: bytes held.
int rle_decode_record(rle_decoder *d, uint8_t *out, int *out_len);
// Removes up to count bytes from the front of out; returns the number taken.
int rle_consume(rle_decoder *d, uint8_t *out, int count);

const char *squashkit_version();
const char *squashkit_build_date();

}  // namespace imgsmith
