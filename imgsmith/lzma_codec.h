// cypher1 payloads: LZMA-Alone streams (13-byte header, then raw LZMA data).
//
//   offset 0  properties byte  (pb * 5 + lp) * 9 + lc; we write 0x5D
//   offset 1  dictionary size  32-bit LE; we write 0x00040000
//   offset 5  unpacked size    64-bit LE; all ones: not given, the stream
//                              ends with an end marker
//
// Results: 0 or a count on success, a negative code on failure. Every message
// goes to standard output, flushed at once. The SDK-level streams are in
// lzma_stream.h; this header needs nothing from the SDK.
#pragma once

#include <cstdint>

#include "codec_sink.h"

namespace imgsmith {

constexpr int LZMA_HEADER_SIZE = 13;
constexpr uint32_t LZMA_ENC_DICT_SIZE = 1u << 18;
constexpr uint64_t LZMA_SIZE_UNKNOWN = ~uint64_t(0);

// Decodes the stream that starts at `offset` of `fd` into `sink`, reading at
// most `length` bytes of the descriptor (the block's payload): data after the
// region is never read. Returns the number of bytes delivered (the header's
// size, or the bytes up to the end marker when the header gives none), or -14
// on every failure: bad header, corrupt or truncated stream, a sink that
// takes fewer bytes than offered, or more than INT32_MAX bytes of output.
// The sink receives pieces of at most 65,536 bytes.
int lzma_decode_fd(int fd, uint32_t offset, uint32_t length, codec_sink sink, void *user);

// Encodes exactly `length` bytes starting at `offset` of `fd` into `sink`
// (header with that size, no end marker). 0 on success; -14 for descriptor 0
// or a failed seek; otherwise the SDK's code (6 when the descriptor holds
// fewer than `length` bytes there, 9 when the sink falls short).
int lzma_encode_fd(int fd, uint32_t offset, uint32_t length, codec_sink sink, void *user);

// Whole files. lzma_encode_file returns the destination's size; -14 when a
// file cannot be opened; else the SDK's code. lzma_decode_file returns the
// unpacked size when the destination has exactly that size, 0 when not, -14
// when a file cannot be opened, else the SDK's code.
int lzma_encode_file(const char *src, const char *dst);
int lzma_decode_file(const char *src, const char *dst);

// The unpacked size in the header at `offset` when it is 1..0x0FFFFFFF,
// otherwise (or when the header cannot be read) -14.
int lzma_unpack_size_fd(int fd, uint32_t offset);
int lzma_unpack_size_file(const char *path);

// 8 little-endian bytes; both return 8.
int put_le64(uint8_t *buf, uint64_t value);
int get_le64(const uint8_t *bytes, uint64_t *value);

}  // namespace imgsmith
