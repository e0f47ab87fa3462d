// Making images: a new ROM holding only its header, a block built from a
// region of a source file with the payload coding of choice, appending blocks
// with a recount of the ROM header, scrambling a plain image in place, and the
// region encoders. Messages go to standard output, flushed at once.
#pragma once

#include <cstdint>

#include "rom_format.h"

namespace imgsmith {

struct tool_opts;

// Run-length parameters of built cypher2 blocks.
constexpr int BUILD_RLE_MIN_RUN = 10;
constexpr int BUILD_RLE_MAX_RECORD = 1024;

// Writes a new ROM file (0644) holding only a header: version 2, no blocks,
// the texts as bounded copies, at most 16 id bytes. 0 or -14.
int rom_create(const char *path, uint32_t dev_id, const char *dev_name, const char *oem_name,
               const char *version, uint32_t hw_id, uint32_t sw_id, const uint8_t *cid, int cid_count,
               uint32_t flags);

// Builds a block from the source file from `offset` to its end. The builder
// reads flags, type, id, name, version, cypher and data of desc (host order)
// and resets a cypher of 128 or 129 to 0 in desc. The block (header, data,
// zero padding; `total` bytes) is handed out when both out-pointers are
// given and released with rom_block_free. 0, -12 no buffer, -14 otherwise.
int rom_block_build(const char *src, uint32_t offset, blk_hdr *desc, uint8_t **block, uint32_t *size);
int rom_block_free(uint8_t *block);

// Appends a block built from src to a plain ROM, then recounts its header:
// the recount's result (0), or -14 (a scrambled ROM is refused).
int rom_append_block(const char *rom, const char *src, uint32_t offset, blk_hdr *desc);

// Recounts `blocks` and `length` of a plain ROM and rewrites `hcrc`. 0 or -14.
int rom_update_header(const char *rom);

// Scrambles a plain image in place into `version` (3 or more) with the
// scramble type (3, 4, 128, 129), data areas in pieces of `piece` bytes (a
// non-zero multiple of 64). Every argument and the whole walk (block magic,
// block hsize 128, blocks inside the file) are checked before the first byte
// changes. 0 or -14.
int rom_encrypt(const char *rom, uint32_t type, uint32_t version, uint32_t piece);

// cypher1_encode_sink's user data: appends to buf.
struct cypher1_encode_ctx {
    int src_fd;
    uint32_t length;
    uint8_t *buf;
    uint32_t capacity;
    uint32_t written;
    int verbose;
};

// codec_sink: the bytes taken (fewer than offered when the buffer is full).
int cypher1_encode_sink(void *ctx, const void *data, int count);

// Region encoders (input region -> output descriptor at out_off): bytes
// written, or -14. cypher2 is a plain copy: run-length coding is not applied.
int cypher1_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off);
int cypher2_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off);
int cypher3_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off);
int cypher4_encode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off);

// The --make-rom command: rom_create, one rom_append_block per --put, then
// rom_encrypt with --scramble. 0 or -14.
int build_command(const tool_opts &o);

}  // namespace imgsmith
