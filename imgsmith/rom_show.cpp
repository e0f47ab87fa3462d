/*
 * Prints a ROM or block image's headers and, on request, writes each walked block to a file of its
 * own. Both commands end in rom_show, which reads the ROM header if there is one, then follows
 * rom_walk from block to block, checking, printing and optionally extracting each. Extraction runs
 * through extract_block, which copies the block whole or hands its payload to blk_extract_data,
 * where the coding picks a plain copy, a filtered copy or the LZMA decoder. The copy helpers share
 * the descriptors' file positions, so each one seeks before it reads or writes. Small positive
 * results mark a block that was passed over, while negative ones stop the walk.
 */
#include "rom_show.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "fd_io.h"
#include "lzma_codec.h"
#include "rom_format.h"
#include "say.h"

namespace imgsmith {
namespace {

// Besides bounding memory, the piece size sets where a filter restarts, so changing it can change
// what the filtered codings decode to.
constexpr uint32_t kPiece = 65536;

// Payload codings extracted by copying (cypher1 is the only decoded one).
bool copied_coding(uint32_t cypher) {
    // Keep this list in step with the switch in blk_extract_data: extract_block relies on it to
    // accept an empty payload and to compare the copied count with the stored length. Cypher1 is
    // left out because its output size differs from its input size.
    switch (cypher) {
    case ROM_BLK_CT_NONE:
    case ROM_BLK_CT_CYPHER2:
    case ROM_BLK_CT_CYPHER3:
    case ROM_BLK_CT_CYPHER4:
    case ROM_BLK_CT_AES:
    case ROM_BLK_CT_DES:
        return true;
    default:
        return false;
    }
}

void print_rom_header(const char *path, const rom_hdr &h) {
    say("============ROM<%s>=============\n", path);
    show_rom_fields(h);
    say("%-16s:%d\n", "rom hw id", (int)h.hw_id);
    say("%-16s:%d\n", "rom sw id", (int)h.sw_id);
    // Only nonzero bytes are printed, each with its index, so an all-zero field prints nothing.
    for (int i = 0; i < 16; i++)
        if (h.rom_cid[i] != 0)
            say("%-16s:%d=%d\n", "rom rom cid", i, (int)h.rom_cid[i]);
}

void print_block_header(const blk_hdr &h, bool bad_hcrc, const char *verify_word) {
    char label[32];
    say("%-16s:0x%08x\n", "blk magic", h.magic);
    say("%-16s:%d\n", "blk hsize", (int)h.hsize);
    say("%-16s:0x%08x\n", bad_hcrc ? "blk bad  hcrc" : "blk good hcrc", h.hcrc);
    say("%-16s:0x%08x\n", "blk flags", h.flags);
    say("%-16s:%d\n", "blk lenght", (int)h.length);
    say("%-16s:%d\n", "blk total", (int)h.total);
    // The word is "good", "bad " or "none"; all are four characters wide, which keeps the labels
    // aligned.
    snprintf(label, sizeof label, "blk %s verify", verify_word);
    say("%-16s:0x%08x\n", label, h.verify);
    say("%-16s:%d\n", "blk type", (int)h.type);
    say("%-16s:%d\n", "blk id", (int)h.id);
    say("%-16s:%.16s\n", "blk name", h.name);
    say("%-16s:%.24s\n", "blk version", h.version);
    say("%-16s:%s\n", "blk cypher", rom_blk_cypher_name(h.cypher));
    say("%-16s:%s\n", "blk data", rom_blk_data_name(h.data));
}

// Creates (or empties) a regular file at name for writing, never through a
// symbolic link and never into a device or FIFO planted there.
int create_block_file(const char *name) {
    // There is no O_TRUNC here, because nothing may be emptied before the type check below.
    // O_NOFOLLOW covers only the last path component.
    int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    // Examines the opened descriptor rather than the path, so the file checked is the file later
    // written.
    if (fstat(fd, &st) != 0) {
        // close may overwrite errno, and the caller prints it with %m.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Non-blocking mode was wanted only for the open; the writes that follow expect ordinary
    // blocking behaviour.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// One block of the walk in extraction: 0 written, 1 reported and passed
// over (the command fails at the end), -14 the walk stops.
int extract_block(int fd, uint32_t off, const blk_hdr &h, uint32_t data_off, const char *name,
                  int whole_block) {
    int ofd = create_block_file(name);
    if (ofd < 0) {
        say("failed to create file,%m,%s\n", name);
        return 1;
    }
    int result = 0;
    // Some failures below set no errno, such as an early end of input; clearing it keeps %m from
    // naming an older, unrelated error.
    errno = 0;
    if (whole_block) {
        // Starts at the block's own offset and takes total bytes, so header and padding are
        // included. Anything short of total stops the walk.
        int c = file_copy_plain(fd, off, h.total, ofd, 0);
        if (c < 0 || (uint32_t)c != h.total) {
            say("failed to copy file,%m,%s\n", name);
            result = -14;
        }
    } else if (h.length == 0 && copied_coding(h.cypher)) {
        // nothing to copy: an empty file
    } else {
        int c = blk_extract_data(h.cypher, fd, data_off, h.length, ofd);
        // Zero bytes counts as a failure because empty copied payloads were handled above. With
        // length 100, a copy of 60 bytes gives 1 and the walk goes on, while a copy of 0 gives -14
        // and ends it.
        if (c <= 0) {
            say("failed to copy file,%m,%s\n", name);
            result = -14;
        } else if (copied_coding(h.cypher) && (uint32_t)c != h.length) {
            result = 1;  // short copy, reported by blk_extract_data
        }
    }
    // A delayed write error can surface only at close. It is recorded only when nothing failed
    // earlier, so a -14 is not weakened to 1.
    if (close(ofd) != 0 && result == 0) {
        say("failed to close file,%m,%s\n", name);
        result = 1;
    }
    return result;
}

}  // namespace

void show_rom_fields(const rom_hdr &h) {
    // The int casts print words above 0x7FFFFFFF as negative numbers: 0xFFFFFFFF shows as -1.
    say("%-16s:0x%08x\n", "rom magic", h.magic);
    say("%-16s:%d\n", "rom hsize", (int)h.hsize);
    say("%-16s:0x%08x\n", "rom hcrc", h.hcrc);
    say("%-16s:0x%08x\n", "rom format", h.format);
    say("%-16s:0x%08x\n", "rom flags", h.flags);
    say("%-16s:%d\n", "rom lenght", (int)h.length);
    say("%-16s:0x%08x\n", "rom verify", h.verify);
    say("%-16s:%d\n", "rom blocks", (int)h.blocks);
    say("%-16s:%d\n", "rom dev id", (int)h.dev_id);
    // The precision bounds the read, since a full text field has no terminating zero.
    say("%-16s:%.16s\n", "rom dev name", h.dev_name);
    say("%-16s:%.16s\n", "rom oem name", h.oem_name);
    say("%-16s:%.24s\n", "rom version", h.version);
}

int blk_file_name(char *buf, int size, const char *dir, int index, uint32_t id, uint32_t type,
                  const char name[16], bool bad_hcrc) {
    // Sixteen name bytes plus the terminator that a full field lacks. A '/' would otherwise act as
    // a directory separator, so "a/b" becomes "a_b".
    char safe[17];
    size_t n = 0;
    for (; n < 16 && name[n] != '\0'; n++)
        safe[n] = name[n] == '/' ? '_' : name[n];
    safe[n] = '\0';
    // The leading index keeps blocks with equal id, type and name in separate files. A result of
    // size or more means the path was cut, which the caller must check.
    return snprintf(buf, (size_t)size, bad_hcrc ? "%s/%d-%d-%s-bad-%s" : "%s/%d-%d-%s-%s", dir, index,
                    (int)id, rom_blk_type_name(type), safe);
}

int file_copy(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t piece, byte_filter filter) {
    if (lseek(in_fd, in_off, SEEK_SET) < 0) {
        say("failed to seek copy file,%m\n");
        return -14;
    }
    if (piece == 0)
        piece = kPiece;
    unsigned char *buf = static_cast<unsigned char *>(malloc(piece));
    if (!buf) {
        say("failed to malloc,%d\n", (int)piece);
        return -14;
    }
    uint32_t done = 0;
    while (done < len) {
        // For example, 150000 bytes in pieces of 65536 are read as 65536, 65536 and 18928. Since
        // done stays below len here, the subtraction cannot wrap.
        uint32_t want = len - done < piece ? len - done : piece;
        // Whole pieces: a filter restarts at every call.
        ssize_t r = read_full(in_fd, buf, want);
        if (r < 0) {
            say("failed to read copy file,%m\n");
            free(buf);
            return -14;
        }
        if (r == 0)
            break;
        int n = (int)r;
        if (filter)
            n = filter(buf, n);
        // A filter must work in place and return the count it was given; any other count is
        // treated as a failed write.
        if (n != (int)r || !write_full(out_fd, buf, (size_t)r)) {
            say("failed to write copy file,%m\n");
            free(buf);
            return -14;
        }
        done += (uint32_t)r;
        // A short piece means the input has ended, so the loop stops without another read.
        if ((uint32_t)r < want)
            break;
    }
    free(buf);
    // A count above INT32_MAX does not fit the result.
    return done > 0x7FFFFFFFu ? -14 : (int)done;
}

int file_copy_plain(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off) {
    // file_copy writes at the output's current position, so that position has to be set here.
    if (lseek(in_fd, in_off, SEEK_SET) < 0 || lseek(out_fd, out_off, SEEK_SET) < 0) {
        say("failed to seek copy file,%m\n");
        return -14;
    }
    return file_copy(in_fd, in_off, len, out_fd, kPiece, nullptr);
}

int cypher1_decode_sink(void *user, const void *data, int count) {
    cypher1_decode_ctx *c = static_cast<cypher1_decode_ctx *>(user);
    if (c->verbose)
        say("cypher1_decode:%d+=%d\n", (int)c->written, count);
    // The sign is tested first, because a negative count cast to size_t would become a huge
    // length.
    if (count < 0 || !write_full(c->out_fd, data, (size_t)count)) {
        say("failed to write cypher1_decode file,%m\n");
        return -14;
    }
    c->written += (uint32_t)count;
    return count;
}

int cypher1_decode_file(int in_fd, uint32_t in_off, uint32_t len, int out_fd, uint32_t out_off) {
    // The sink writes sequentially from the current position, so the output must be positioned
    // before decoding starts.
    if (lseek(in_fd, in_off, SEEK_SET) < 0 || lseek(out_fd, out_off, SEEK_SET) < 0) {
        say("failed to seek copy file,%m\n");
        return -14;
    }
    cypher1_decode_ctx ctx{in_fd, len, out_fd, 0, 0};
    // The decoder calls the sink for its output, and ctx.written adds up what reached the file, to
    // be compared with the returned size.
    int r = lzma_decode_fd(in_fd, in_off, len, cypher1_decode_sink, &ctx);
    if (r <= 0) {
        say("failed to decode by cypher1!\n");
        return -14;
    }
    if ((uint32_t)r != ctx.written)
        say("bad decode size,%d!=%d!\n", (int)ctx.written, r);
    return r;
}

int blk_extract_data(uint32_t cypher, int in_fd, uint32_t off, uint32_t len, int out_fd) {
    int c;
    switch (cypher) {
    case ROM_BLK_CT_CYPHER1:
        return cypher1_decode_file(in_fd, off, len, out_fd, 0);
    case ROM_BLK_CT_NONE:
    // The bytes of these codings go out unchanged; only the cypher3 and cypher4 cases below pass
    // through a filter.
    case ROM_BLK_CT_CYPHER2:  // run-length data is written as stored
    case ROM_BLK_CT_AES:
    case ROM_BLK_CT_DES:
        c = file_copy_plain(in_fd, off, len, out_fd, 0);
        break;
    case ROM_BLK_CT_CYPHER3:
    case ROM_BLK_CT_CYPHER4:
        if (lseek(out_fd, 0, SEEK_SET) < 0) {
            say("failed to seek copy file,%m\n");
            return -14;
        }
        c = file_copy(in_fd, off, len, out_fd, kPiece,
                      cypher == ROM_BLK_CT_CYPHER3 ? cypher3_decode : cypher4_decode);
        break;
    default:
        say("invalid cypher type,%d\n", (int)cypher);
        return -14;
    }
    if (c >= 0 && (uint32_t)c != len)
        say("failed to copy file,%m\n");
    return c;
}

int rom_show(const char *path, const char *dir, uint32_t check_flags, int whole_block, int walk) {
    int fd = -1;
    uint32_t size = 0;
    int kind = rom_open_start(path, &fd, &size, O_RDONLY);
    if (kind < 0)
        return -14;
    uint32_t first = 0;
    if (kind == 0) {
        alignas(8) unsigned char raw[ROM_HDR_SIZE];
        // rom_open_start leaves the file at its beginning, so no seek is needed before this read.
        if (read_full(fd, raw, sizeof raw) != (ssize_t)sizeof raw) {
            say("failed to read rom or block file,%m,%s\n", path);
            rom_close(fd);
            return -14;
        }
        rom_hdr h;
        rom_hdr_load(&h, raw);
        print_rom_header(path, h);
        // Blocks begin right after the ROM header, whose stored size may differ from the 128 bytes
        // read. A block file keeps first at 0.
        first = h.hsize;
    }
    if (!dir && !walk) {
        rom_close(fd);
        return 0;
    }

    bool failed = false;
    alignas(8) unsigned char raw[ROM_BLK_HDR_MAX];
    for (rom_walk w(first, size); w.more();) {
        uint32_t off = w.offset();
        say("============block %d================\n", w.index());
        say("%-16s:%d\n", "blk offset", (int)off);
        int got = blk_read_header(fd, off, raw);
        if (got == -1) {
            say("failed to seek block,%m,%s\n", path);
            rom_close(fd);
            return -14;
        }
        if (got < 0) {
            say("failed to read block,%m,%s\n", path);
            rom_close(fd);
            return -14;
        }
        blk_hdr h;
        blk_hdr_load(&h, raw);
        say("%-16s:%d\n", "blk header", (int)h.hsize);
        // Must come before the CRC check, which covers hsize bytes of a buffer holding only
        // ROM_BLK_HDR_MAX.
        if (h.hsize > ROM_BLK_HDR_MAX) {
            say("suck ,invalid blk header size,%d\n", (int)h.hsize);
            break;
        }
        // A wrong header CRC does not stop the walk; it changes the printed label and puts "-bad-"
        // in the extracted file's name.
        bool bad_hcrc = !blk_hcrc_ok(raw, h.hsize);
        // Summed in 64 bits because a 32-bit sum could wrap to the start of the file. An offset of
        // 0xFFFFFF7F plus an hsize of 144 gives 0x10000000F, which is clamped to 0xFFFFFFFF.
        uint64_t data_end = (uint64_t)off + h.hsize;
        uint32_t data_off = data_end > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)data_end;

        const char *verify_word = "none";
        // Data is checked only when the caller asks and the block names a kind. The caller's kind
        // merely has to be nonzero, as in 0x100; the block's own flags choose the method.
        if (blk_verify_kind(check_flags) != 0 && blk_verify_kind(h.flags) != 0)
            verify_word = rom_block_verify(&h, fd, data_off, h.length) == 0 ? "good" : "bad ";

        char name[4096];
        if (dir) {
            int n = blk_file_name(name, sizeof name, dir, w.index(), h.id, h.type, h.name, bad_hcrc);
            if (n < 0 || n >= (int)sizeof name) {
                say("failed to create file,%s,%s\n", strerror(ENAMETOOLONG), dir);
                rom_close(fd);
                return -14;
            }
            say("extract to %s ,%s\n", name, whole_block ? "with header" : "no header");
        }
        print_block_header(h, bad_hcrc, verify_word);
        if (dir) {
            int r = extract_block(fd, off, h, data_off, name, whole_block);
            if (r < 0) {
                rom_close(fd);
                return -14;
            }
            if (r > 0)
                failed = true;
        }
        // Advances only after the block has been handled, as w.index() and w.offset() describe the
        // current block until then. A total below 128 is refused, so the walk cannot stand still.
        if (w.next(h.total) < 0) {
            rom_close(fd);
            return -14;
        }
    }
    rom_close(fd);
    return failed ? -14 : 0;
}

// With no directory nothing is written, and all_info alone decides whether the blocks are walked.
int info_command(const tool_opts &o) { return rom_show(o.rom_path, nullptr, (uint32_t)o.flags, 0, o.all_info); }

int extract_command(const tool_opts &o) { return rom_show(o.rom_path, "./", (uint32_t)o.flags, o.header, 1); }

}  // namespace imgsmith
