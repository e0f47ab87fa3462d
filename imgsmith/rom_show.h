// The info, all-info and extract commands: the ROM header, then (walking)
// every block header with its check results and, when extracting, every
// block written into a file of its own with its payload decoded. Also the
// piecewise copy between descriptors and the payload decoders that
// extraction uses. Messages go to standard output, flushed at once.
#pragma once

#include <cstdint>

#include "scramble.h"

namespace imgsmith {

struct rom_hdr;
struct tool_opts;

// Shows the image at path. dir: extraction directory (null: no extraction).
// check_flags bits 8-15 ask for data checks; whole_block writes whole blocks
// (header, data, padding); walk shows the blocks even without dir.
// 0, or -14 when the file is not a ROM or block file, a read fails, a whole
// block or a payload could not be written, or a block file could not be
// created or was left short (the walk then goes on to the next block first).
int rom_show(const char *path, const char *dir, uint32_t check_flags, int whole_block, int walk);

// The ROM header's lines from its magic to its version.
void show_rom_fields(const rom_hdr &h);

// The file name of block `index` inside dir: "%s/%d-%d-%s-%s" (with "-bad-"
// before the name when bad_hcrc). The name is taken up to its first zero byte
// and at most 16 bytes; a '/' in it becomes '_'. Returns snprintf's count.
int blk_file_name(char *buf, int size, const char *dir, int index, uint32_t id, uint32_t type,
                  const char name[16], bool bad_hcrc);

// Writes len payload bytes at off of in_fd, decoded by cypher, to out_fd.
// Bytes written (a short plain copy reports its own line and its count),
// 0 or -14 on failure.
int blk_extract_data(uint32_t cypher, int in_fd, uint32_t off, uint32_t len, int out_fd);

// Copies len bytes at in_off of in_fd to out_fd (at its current position) in
// pieces of `piece` bytes, each through filter when given. Bytes copied (an
// early end of the input ends the copy with the count so far), or -14.
int file_copy(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t piece, byte_filter filter);

// Both descriptors positioned first, 65,536-byte pieces, no filter.
int file_copy_plain(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off);

// Decodes the LZMA-Alone stream of len bytes at in_off into out_fd at
// out_off. The unpacked size (above 0), or -14.
int cypher1_decode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off);

// cypher1_decode_sink's user data.
struct cypher1_decode_ctx {
    int in_fd;
    uint32_t length;
    int out_fd;
    uint32_t written;
    int verbose;
};

// codec_sink: writes to out_fd; count, or -14 when the write falls short.
int cypher1_decode_sink(void *ctx, const void *data, int count);

// The commands as main runs them (after the unscrambling step):
// rom_show(path, none, flags, 0, all_info) and rom_show(path, "./", flags,
// header, 1).
int info_command(const tool_opts &o);
int extract_command(const tool_opts &o);

}  // namespace imgsmith
