// LZMA-Alone streams over the LZMA SDK: file streams on descriptors, the
// encode and decode loops, and the region, file and header entry points.
#include "lzma_stream.h"

#include "say.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imgsmith {

namespace {

// Used both for one read of input and as the most output produced per decoding round. decode_loop
// keeps a buffer of this size on its stack.
constexpr size_t kBufSize = 65536;
// Lower bound for a shortened dictionary; it also keeps the allocation above 0 for a stream of
// size 0.
constexpr uint32_t kMinDict = 1u << 12;

void *fd_ptr(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }

// A request for 0 bytes gives null, since malloc may return either null or a pointer for it.
void *alloc_cb(void *, size_t size) { return size ? malloc(size) : nullptr; }
void free_cb(void *, void *address) { free(address); }

SRes seq_in_read(void *p, void *buf, size_t *size)
{
    auto *s = static_cast<FileSeqInStream *>(p);
    // Cuts the request at the end of the region: with limit 100, delivered 90 and 50 bytes asked
    // for, 10 are read. At the limit the request becomes 0, which the SDK takes as end of stream
    // even if the file goes on.
    if (s->limit != LZMA_SIZE_UNKNOWN) {
        uint64_t left = s->limit - s->delivered;
        if (*size > left)
            *size = static_cast<size_t>(left);
    }
    if (File_Read(&s->file, buf, size) != 0)
        return SZ_ERROR_READ;
    // Counts what was really read. The encoders compare this total with the length they put into
    // the header.
    s->delivered += *size;
    return SZ_OK;
}

SRes seek_in_read(void *p, void *buf, size_t *size)
{
    auto *s = static_cast<FileInStream *>(p);
    if (File_Read(&s->file, buf, size) != 0) {
        say("FileInStream_Read() failed\n");
        return SZ_ERROR_READ;
    }
    return SZ_OK;
}

SRes seek_in_seek(void *p, Int64 *pos, ESzSeek origin)
{
    auto *s = static_cast<FileInStream *>(p);
    int64_t at = *pos;
    return File_Seek(&s->file, &at, static_cast<int>(origin));
}

// Sends the bytes to the sink when one is set, else to the file. The callers treat a result other
// than size as a failed write.
size_t out_write(void *p, const void *buf, size_t size)
{
    auto *s = static_cast<FileOutStream *>(p);
    size_t done = 0;
    if (s->sink) {
        if (size == 0)
            return 0;
        // The sink counts in int, so a larger piece is refused without calling it. A negative
        // answer, or one above size, is taken as 0 bytes written.
        int took = size > INT_MAX ? -1 : s->sink(s->user, buf, static_cast<int>(size));
        if (took >= 0 && static_cast<size_t>(took) <= size)
            done = static_cast<size_t>(took);
    } else {
        done = size;
        File_Write(&s->file, buf, &done);
    }
    if (done != size)
        say("FileOutStream_Write() failed\n");
    return done;
}

// Allocates the decoder for the 5 property bytes. When the stream's size is
// given and smaller than the dictionary, a dictionary buffer of that size
// holds the whole output and the full dictionary is never needed.
SRes alloc_decoder(CLzmaDec *dec, const Byte *props, uint64_t unpack_size)
{
    CLzmaProps prop;
    SRes res = LzmaProps_Decode(&prop, props, LZMA_PROPS_SIZE);
    if (res != SZ_OK)
        return res;
    uint64_t want = prop.dicSize;
    // With a dictionary of 8 MiB, a stream of 100000 bytes gets a buffer of 100000 and one of 100
    // bytes gets 4096.
    if (unpack_size != LZMA_SIZE_UNKNOWN && unpack_size < want)
        want = unpack_size < kMinDict ? kMinDict : unpack_size;
    // Allocates the probability tables but no dictionary, which is why dic and dicBufSize are set
    // by hand below.
    res = LzmaDec_AllocateProbs(dec, props, LZMA_PROPS_SIZE, &g_lzma_alloc);
    if (res != SZ_OK)
        return res;
    // Has to come from the same allocator as g_lzma_alloc, because LzmaDec_Free later releases it
    // through that.
    dec->dic = static_cast<Byte *>(alloc_cb(nullptr, static_cast<size_t>(want)));
    if (!dec->dic) {
        // The callers do not free the decoder when this function fails, so the tables must be
        // released here.
        LzmaDec_FreeProbs(dec, &g_lzma_alloc);
        return SZ_ERROR_MEM;
    }
    dec->dicBufSize = static_cast<SizeT>(want);
    return SZ_OK;
}

// The decoding loop; stops with SZ_ERROR_DATA once more than max_total bytes
// came out.
SRes decode_loop(CLzmaDec *dec, ISeqOutStream *out, ISeqInStream *in, uint64_t unpack_size,
                 uint64_t max_total, uint64_t *delivered)
{
    // A stream with a known size ends by count; one without ends at its end mark. remaining is
    // looked at in the first case only.
    const bool sized = unpack_size != LZMA_SIZE_UNKNOWN;
    uint64_t remaining = unpack_size;
    uint64_t total = 0;
    Byte inbuf[kBufSize];
    size_t in_pos = 0, in_fill = 0;
    SRes res = SZ_OK;

    LzmaDec_Init(dec);
    for (;;) {
        // Refills once all input is used up. At the end of the input in_fill becomes 0 and the
        // decoder is still called, as it may have output left to give.
        if (in_pos == in_fill) {
            in_fill = kBufSize;
            res = in->Read(in, inbuf, &in_fill);
            if (res != SZ_OK)
                break;
            // A larger count than asked for would let the decoder read beyond inbuf.
            if (in_fill > kBufSize) {
                res = SZ_ERROR_READ;
                break;
            }
            in_pos = 0;
        }
        // The dictionary is a ring: a full buffer is continued from its start, while the older
        // bytes remain available for matches.
        if (dec->dicPos == dec->dicBufSize)
            dec->dicPos = 0;
        const SizeT start = dec->dicPos;
        SizeT limit = dec->dicBufSize;
        // Keeps one round to 64 KiB or to the end of the ring. With dicBufSize 100000 the first
        // round can yield 65536 bytes and the second, from 65536, the other 34464.
        if (limit - start > kBufSize)
            limit = start + kBufSize;
        ELzmaFinishMode mode = LZMA_FINISH_ANY;
        // When the rest fits into this round, the limit is set to the exact end and the decoder is
        // told that the stream has to finish there.
        if (sized && remaining <= limit - start) {
            limit = start + static_cast<SizeT>(remaining);
            mode = LZMA_FINISH_END;
        }
        SizeT in_len = in_fill - in_pos;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        // On return in_len is the input consumed, and the new output lies in dic from start up to
        // dicPos.
        res = LzmaDec_DecodeToDic(dec, limit, inbuf + in_pos, &in_len, mode, &status);
        in_pos += in_len;
        const SizeT produced = dec->dicPos - start;
        remaining -= produced;
        total += produced;

        // Written before res is examined, so bytes decoded ahead of a data error still reach the
        // output. It must also happen before the ring wraps and overwrites them. Without an output
        // the bytes are merely counted.
        if (out && produced != 0 && out->Write(out, dec->dic + start, produced) != produced) {
            say("decode write,but failed,skip\n");
            res = SZ_ERROR_WRITE;
            break;
        }
        if (res != SZ_OK)
            break;
        // Tested after the write, so the output can receive up to one round more than max_total.
        if (total > max_total) {
            res = SZ_ERROR_DATA;
            break;
        }
        if (sized && remaining == 0)
            break;
        if (!sized && status == LZMA_STATUS_FINISHED_WITH_MARK)
            break;
        // No input taken and no output made means the stream was cut short; without this exit the
        // loop would not end.
        if (in_len == 0 && produced == 0) {
            say("decode EOF,but finished without mark!\n");
            res = SZ_ERROR_DATA;
            break;
        }
    }
    // Set on failure as well, with the bytes decoded up to that point.
    if (delivered)
        *delivered = total;
    return res;
}

const char *errtext(int err) { return strerror(err); }

}  // namespace

// One allocator for encoder and decoder, so memory taken by either is released by the matching
// free.
ISzAlloc g_lzma_alloc = {alloc_cb, free_cb};

// ---- file layer ----

void File_Construct(FileHandle *p, int fd) { p->fd = fd; }

int File_Open(FileHandle *p, const char *path, int writable)
{
    int flags = writable ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDONLY;
    int fd = open(path, flags | O_CLOEXEC, 0777);
    // This layer uses descriptor 0 to mean "no file". An open that happens to return 0 is
    // therefore closed again and reported as a failure.
    if (fd == 0)
        close(fd);
    if (fd <= 0) {
        p->fd = 0;
        return 16;
    }
    p->fd = fd;
    return 0;
}

// Resetting fd to 0 makes a second call do nothing.
int File_Close(FileHandle *p)
{
    if (p->fd != 0) {
        close(p->fd);
        p->fd = 0;
    }
    return 0;
}

// Makes one read, repeated only when interrupted, so *size may come back smaller than asked. A
// result of 0 with *size at 0 is the end of the file.
int File_Read(FileHandle *p, void *buf, size_t *size)
{
    if (*size == 0)
        return 0;
    ssize_t got;
    do {
        got = read(p->fd, buf, *size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        int err = errno;
        *size = 0;
        return err ? err : 1;
    }
    *size = static_cast<size_t>(got);
    return 0;
}

// Makes one write. A short write is a failure, with *size telling how much went out.
int File_Write(FileHandle *p, const void *data, size_t *size)
{
    if (*size == 0)
        return 0;
    if (p->fd == 0) {
        *size = 0;
        return -14;
    }
    size_t want = *size;
    ssize_t put;
    do {
        put = write(p->fd, data, want);
    } while (put < 0 && errno == EINTR);
    *size = put < 0 ? 0 : static_cast<size_t>(put);
    return *size == want ? 0 : -14;
}

int File_Seek(FileHandle *p, int64_t *pos, int origin)
{
    int whence;
    switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return 11;
    }
    // Positions are cut to 32 bits. From the start they are unsigned, otherwise signed: 0xFFFFFFF0
    // means 4294967280 from the start, but 16 bytes back from the current position or the end.
    off_t off = static_cast<int32_t>(static_cast<uint32_t>(*pos));
    if (origin == 0)
        off = static_cast<uint32_t>(*pos);
    return lseek(p->fd, off, whence) < 0 ? 11 : 0;
}

int File_GetLength(FileHandle *p, uint64_t *length)
{
    struct stat st;
    *length = fstat(p->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return 0;
}

// Leaves the stream without a limit, so it reads to the end of the file. Callers must set file and
// limit after this call, as it resets both.
void FileSeqInStream_CreateVTable(FileSeqInStream *p)
{
    p->s.Read = seq_in_read;
    p->file.fd = 0;
    p->limit = LZMA_SIZE_UNKNOWN;
    p->delivered = 0;
}

void FileInStream_CreateVTable(FileInStream *p)
{
    p->s.Read = seek_in_read;
    p->s.Seek = seek_in_seek;
    p->file.fd = 0;
}

// With sink null the stream writes to its file; open_region sets a sink afterwards.
void FileOutStream_CreateVTable(FileOutStream *p)
{
    p->s.Write = out_write;
    p->file.fd = 0;
    p->user = nullptr;
    p->sink = nullptr;
}

// ---- bytes ----

int put_le64(uint8_t *buf, uint64_t value)
{
    // Lowest byte first: 0x0102 is stored as 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; i++)
        buf[i] = static_cast<uint8_t>(value >> (8 * i));
    return 8;
}

int get_le64(const uint8_t *bytes, uint64_t *value)
{
    uint64_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | bytes[i];
    *value = v;
    return 8;
}

// ---- streams ----

int lzma_encode_stream(ISeqOutStream *out, ISeqInStream *in, uint64_t unpack_size)
{
    CLzmaEncHandle enc = LzmaEnc_Create(&g_lzma_alloc);
    if (!enc) {
        say("encode failed on no memory!\n");
        return SZ_ERROR_MEM;
    }
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 5;
    props.dictSize = LZMA_ENC_DICT_SIZE;
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.algo = 1;
    props.fb = 32;
    props.btMode = 1;
    props.numHashBytes = 4;
    props.numThreads = 1;
    // No end mark is written, so a decoder finds the end through the size in the header alone.
    // unpack_size must therefore be the exact number of bytes that in will deliver.
    props.writeEndMark = 0;
    SRes res = LzmaEnc_SetProps(enc, &props);
    if (res == SZ_OK) {
        Byte header[LZMA_HEADER_SIZE];
        SizeT psize = LZMA_PROPS_SIZE;
        res = LzmaEnc_WriteProperties(enc, header, &psize);
        if (res == SZ_OK) {
            // The header is the property bytes followed by the 8-byte size, and it must go out
            // before the encoder writes its first data.
            put_le64(header + LZMA_PROPS_SIZE, unpack_size);
            if (out->Write(out, header, LZMA_HEADER_SIZE) != LZMA_HEADER_SIZE) {
                say("encode failed on write!\n");
                res = SZ_ERROR_WRITE;
            } else {
                res = LzmaEnc_Encode(enc, out, in, nullptr, &g_lzma_alloc, &g_lzma_alloc);
            }
        }
    }
    LzmaEnc_Destroy(enc, &g_lzma_alloc, &g_lzma_alloc);
    return res;
}

int lzma_decode_stream(CLzmaDec *state, ISeqOutStream *out, ISeqInStream *in,
                       uint64_t unpack_size, uint64_t *delivered)
{
    // The caller must have allocated the decoder state already and frees it afterwards; no output
    // limit applies here.
    return decode_loop(state, out, in, unpack_size, LZMA_SIZE_UNKNOWN, delivered);
}

// ---- descriptor regions ----

namespace {

// Streams over the region of fd at offset (length bytes in, out to sink),
// the descriptor placed at its start: 0, or -1 (said why).
int open_region(FileSeqInStream *in, FileOutStream *out, int fd, uint32_t offset, uint32_t length,
                codec_sink sink, void *user)
{
    FileSeqInStream_CreateVTable(in);
    File_Construct(&in->file, fd);
    // For decoding, the region includes the stream header, whose bytes count against this limit
    // too.
    in->limit = length;
    FileOutStream_CreateVTable(out);
    out->sink = sink;
    out->user = user;

    // Descriptor 0 stands for "no file" in the file layer, so it is refused as input.
    if (fd == 0) {
        say("invalid input fd,%s,%p\n", errtext(errno), fd_ptr(fd));
        return -1;
    }
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        say("failed to seek at %d,%s\n", static_cast<int>(offset), errtext(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int lzma_decode_fd(int fd, uint32_t offset, uint32_t length, codec_sink sink, void *user)
{
    FileSeqInStream in;
    FileOutStream out;
    if (open_region(&in, &out, fd, offset, length, sink, user) < 0)
        return -14;
    Byte header[LZMA_HEADER_SIZE];
    if (SeqInStream_Read(&in.s, header, LZMA_HEADER_SIZE) != SZ_OK)
        return -14;
    uint64_t size;
    get_le64(header + LZMA_PROPS_SIZE, &size);
    // The byte count is returned as an int, so a larger declared size is refused before anything
    // is allocated. Streams of unknown size meet the same bound through max_total in decode_loop.
    if (size != LZMA_SIZE_UNKNOWN && size > static_cast<uint64_t>(INT_MAX)) {
        say("failed to Decode file,%s,%p,%d\n", errtext(errno), fd_ptr(fd), SZ_ERROR_UNSUPPORTED);
        return -14;
    }
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    if (alloc_decoder(&dec, header, size) != SZ_OK)
        return -14;
    uint64_t delivered = 0;
    SRes res = decode_loop(&dec, sink ? &out.s : nullptr, &in.s, size,
                           static_cast<uint64_t>(INT_MAX), &delivered);
    LzmaDec_Free(&dec, &g_lzma_alloc);
    if (res != SZ_OK) {
        say("failed to Decode file,%s,%p,%d\n", errtext(errno), fd_ptr(fd), res);
        return -14;
    }
    return static_cast<int>(delivered);
}

int lzma_encode_fd(int fd, uint32_t offset, uint32_t length, codec_sink sink, void *user)
{
    FileSeqInStream in;
    FileOutStream out;
    if (open_region(&in, &out, fd, offset, length, sink, user) < 0)
        return -14;
    // Unlike lzma_decode_fd, this returns the SDK result, 0 on success, and not a byte count.
    int res = lzma_encode_stream(&out.s, &in.s, length);
    // The header carries `length`: a region that ends early is a failure.
    if (res == SZ_OK && in.delivered != length)
        res = SZ_ERROR_INPUT_EOF;
    if (res != SZ_OK)
        say("failed to Encode file,%s,%p\n", errtext(errno), fd_ptr(fd));
    return res;
}

// ---- whole files ----

namespace {

// Streams reading src and writing dst: 0, or -1 (nothing left open).
int open_pair(FileSeqInStream *in, const char *src, FileOutStream *out, const char *dst)
{
    FileSeqInStream_CreateVTable(in);
    FileOutStream_CreateVTable(out);
    if (File_Open(&in->file, src, 0) != 0) {
        say("failed to open src file,%s,%s\n", errtext(errno), src);
        return -1;
    }
    // Opened second, because opening for writing truncates: a missing source leaves an existing
    // destination untouched.
    if (File_Open(&out->file, dst, 1) != 0) {
        say("failed to open dst file,%s,%s\n", errtext(errno), dst);
        File_Close(&in->file);
        return -1;
    }
    return 0;
}

}  // namespace

int lzma_encode_file(const char *src, const char *dst)
{
    FileSeqInStream in;
    FileOutStream out;
    if (open_pair(&in, src, &out, dst) < 0)
        return -14;
    uint64_t length = 0;
    File_GetLength(&in.file, &length);
    // Holds the input to the length stated in the header even if the file grows meanwhile; a file
    // that shrinks is caught by comparing delivered.
    in.limit = length;
    int res = lzma_encode_stream(&out.s, &in.s, length);
    if (res == SZ_OK && in.delivered != length)
        res = SZ_ERROR_INPUT_EOF;
    if (res != SZ_OK) {
        say("failed to Encode file,%s,%s\n", errtext(errno), src);
    } else {
        uint64_t written = 0;
        File_GetLength(&out.file, &written);
        // On success the result is the size of the compressed file, header included.
        res = static_cast<int>(static_cast<uint32_t>(written));
    }
    File_Close(&in.file);
    File_Close(&out.file);
    return res;
}

int lzma_decode_file(const char *src, const char *dst)
{
    FileSeqInStream in;
    FileOutStream out;
    if (open_pair(&in, src, &out, dst) < 0)
        return -14;
    int result;
    Byte header[LZMA_HEADER_SIZE];
    uint64_t size = 0;
    SRes res = SeqInStream_Read(&in.s, header, LZMA_HEADER_SIZE);
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    if (res == SZ_OK) {
        get_le64(header + LZMA_PROPS_SIZE, &size);
        res = alloc_decoder(&dec, header, size);
    }
    if (res != SZ_OK) {
        result = res;
    } else {
        uint64_t delivered = 0;
        res = decode_loop(&dec, &out.s, &in.s, size, LZMA_SIZE_UNKNOWN, &delivered);
        LzmaDec_Free(&dec, &g_lzma_alloc);
        if (res != SZ_OK) {
            say("failed to Decode file,%s,%s,%d\n", errtext(errno), src, res);
            result = res;
        } else {
            // Without a declared size, the bytes that the loop delivered are the figure to compare
            // the output file with.
            uint64_t want = size == LZMA_SIZE_UNKNOWN ? delivered : size;
            uint64_t real = 0;
            File_GetLength(&out.file, &real);
            if (real == want) {
                result = static_cast<int>(static_cast<uint32_t>(want));
            } else {
                say("failed to Decode file,%s,real-size(%d)!=(unpack-size)%d\n", errtext(errno),
                    static_cast<int>(static_cast<uint32_t>(real)),
                    static_cast<int>(static_cast<uint32_t>(want)));
                result = 0;
            }
        }
    }
    File_Close(&in.file);
    File_Close(&out.file);
    return result;
}

// ---- header queries ----

int lzma_unpack_size_fd(int fd, uint32_t offset)
{
    // Reads nothing but the header, and leaves the descriptor just behind it.
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        say("failed to seek at %d,%s\n", static_cast<int>(offset), errtext(errno));
        return -14;
    }
    uint8_t header[LZMA_HEADER_SIZE];
    ssize_t got = read(fd, header, sizeof header);
    if (got != static_cast<ssize_t>(sizeof header)) {
        say("failed to read at %p,%s\n", fd_ptr(fd), errtext(errno));
        return -14;
    }
    uint64_t size;
    get_le64(header + LZMA_PROPS_SIZE, &size);
    // Accepts 1 to 0x0FFFFFFF, just under 256 MiB. This also turns away streams whose header marks
    // the size as unknown.
    if (size == 0 || size >= 0x10000000u)
        return -14;
    return static_cast<int>(size);
}

int lzma_unpack_size_file(const char *path)
{
    FileHandle f;
    File_Construct(&f, 0);
    if (File_Open(&f, path, 0) != 0) {
        say("failed to open file,%s,%s\n", errtext(errno), path);
        return -14;
    }
    int res = lzma_unpack_size_fd(f.fd, 0);
    File_Close(&f);
    return res;
}

}  // namespace imgsmith
