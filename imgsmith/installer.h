// The execute command: installs every block of a plain ROM file (or a single
// block file) into the partition it names, decoding the payload on the way,
// and keeps the boot loader's environment informed. Messages go to standard
// output, flushed at once.
#pragma once

#include <cstdint>

#include "flash.h"
#include "rom_format.h"

namespace imgsmith {

constexpr int INSTALL_MAX_IDS = 32;

// The settings the installer takes from the command line.
struct install_settings {
    int verbose = 0;
    int skipbad = 0;
    int simulate = 0;
    int discard = 0;
    int block_align = 0;  // 1 block-align, 0 page-align
    int pad = 0xFF;
    int ids[INSTALL_MAX_IDS] = {};
    int id_count = 0;  // 0: every partition
};

struct tool_opts;

// The execute command: the settings from the command line, then rom_execute
// with the ROM path and the --flags value.
int execute_command(const tool_opts &o);

// Sets the settings for the following calls (main does this from tool_opts).
void install_configure(const install_settings &s);
const install_settings &install_config();

// Size of the header buffer handed to blk_execute.
constexpr uint32_t BLK_HDR_BUF = ROM_BLK_HDR_MAX;

// The whole walk with the environment bookkeeping. 0 after a complete walk,
// -14 otherwise ("stg_install" then stays "1").
int rom_execute(const char *path, uint32_t flags);

// One block at offset off of the image: header checks, then blk_install. The
// header read is left in hdr_buf. 0 installed, passed over or skipped under
// --skipbad; -14 failed. override above 0 replaces the block's partition.
int blk_execute(unsigned char *hdr_buf, int fd, uint32_t off, uint32_t flags, int index, int override);

// Partition choice, device, erase, decoding. Bytes written (0 or more; 0 for
// blocks without action and partitions not selected), negative on failure.
int blk_install(const blk_hdr *hdr, int fd, uint32_t data_off, uint32_t len, int override);

// Decodes the payload into the writer of the device kind, padding the tail.
// The payload bytes handed to the writer; -12 no buffer; -14 or -22 failure.
int blk_decode_to_flash(const blk_hdr *hdr, int fd, uint32_t data_off, uint32_t len, int kind,
                        int dev, uint32_t bufsize, uint32_t align, int outfd);

// The context of one block's decoding.
struct flash_sink_ctx {
    int rom_fd;
    uint32_t data_len;
    int dev_fd;
    int out_fd;  // simulation file, or -1 for the device itself
    uint32_t bufsize;
    uint8_t *buf;  // bufsize + 64 bytes
    uint32_t fill;
    int32_t dev_offset;
    int mode;
    uint32_t handed;
    flash_writer writer;
    int failed;  // a write failed
};

// codec_sink shape: count, or -14 when the writer failed.
int flash_sink(void *ctx, const void *data, int count);

// In-place filter over a piece of the payload (an unscrambler); returns the
// piece length.
using chunk_filter = int (*)(uint8_t *buf, int len);
using chunk_sink = int (*)(void *ctx, const void *data, int count);

// Copies len bytes at off of fd to the sink in pieces of 64 KiB, through the
// filter when given. len; -12 no buffer; -14 failed seek, read, early end of
// the file, or a sink that did not take a piece.
int blk_read_chunks(int fd, uint32_t off, uint32_t len, chunk_filter filter, chunk_sink sink, void *ctx);

// 1 when the --option list is empty or holds n.
int blk_selected(int n);

}  // namespace imgsmith
