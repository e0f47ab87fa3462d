// File streams over POSIX descriptors for the LZMA SDK, and the encode and
// decode loops over the SDK's stream interfaces. Most callers want only
// lzma_codec.h; this header brings in the SDK's types.
#pragma once

#include <cstdint>

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include "codec_sink.h"
#include "lzma_codec.h"

namespace imgsmith {

// 0 means that the handle holds no file. A handle owns its descriptor only
// when File_Open opened it.
struct FileHandle {
    int fd;
};

void File_Construct(FileHandle *p, int fd);
// writable 0: read-only; else read-write, created (0777 less umask), truncated.
// 0, or 16 when no descriptor above 0 was opened.
int File_Open(FileHandle *p, const char *path, int writable);
int File_Close(FileHandle *p);
// One read; *size in: wanted, out: got (0 at end of file). Non-zero on error.
int File_Read(FileHandle *p, void *buf, size_t *size);
// One write; *size in/out; -14 when fewer bytes were written than asked.
int File_Write(FileHandle *p, const void *data, size_t *size);
// origin 0/1/2 (set/cur/end), the low 32 bits of pos as the offset; 11 for
// another origin or a failed seek. *pos is not updated.
int File_Seek(FileHandle *p, int64_t *pos, int origin);
// The file's size (0 when fstat fails); always 0.
int File_GetLength(FileHandle *p, uint64_t *length);

// Sequential in-stream. `limit` caps the bytes it delivers in all
// (LZMA_SIZE_UNKNOWN: no cap); `delivered` counts them.
struct FileSeqInStream {
    ISeqInStream s;
    FileHandle file;
    uint64_t limit;
    uint64_t delivered;
};
void FileSeqInStream_CreateVTable(FileSeqInStream *p);

struct FileInStream {
    ISeekInStream s;
    FileHandle file;
};
void FileInStream_CreateVTable(FileInStream *p);

// Writes to the callback when one is set, else to the handle.
struct FileOutStream {
    ISeqOutStream s;
    FileHandle file;
    void *user;
    codec_sink sink;
};
void FileOutStream_CreateVTable(FileOutStream *p);

// The allocator (small and big) of encoder and decoder: 0 bytes give null.
extern ISzAlloc g_lzma_alloc;

// 0, or an SDK code (2 no memory, 9 header write failed, ...).
int lzma_encode_stream(ISeqOutStream *out, ISeqInStream *in, uint64_t unpack_size);

// Decodes with an allocated decoder state. `out` may be null. `delivered`
// (may be null) receives the bytes produced. 0, or an SDK code: 1 corrupt or
// truncated stream, 8 read error, 9 output not taken whole.
int lzma_decode_stream(CLzmaDec *state, ISeqOutStream *out, ISeqInStream *in,
                       uint64_t unpack_size, uint64_t *delivered = nullptr);

}  // namespace imgsmith
