// The staging stand-in: the image is pulled in 64 KiB reads, written to
// /stagefw/staged.rom and checked on the way (ROM header, every block header
// CRC, block data checks, total length, end of stream exactly there).
// stg_install runs "imgsmith -e" on the staged file under the same root, so
// an emulated phone's partitions change as a phone's would.
#include "stagefw.h"

#include "plat_fault.h"
#include "plat_path.h"
#include "plat_shell.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr uint32_t kRomMagic = 0xAD24EC0Bu;
constexpr uint32_t kBlkMagic = 0xEB9F56C9u;
constexpr int kReadSize = 65536;

uint32_t be32(const unsigned char *p) {
    // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24
    // would not fit. Bytes 00 00 01 20 give 288.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// CRC-32 of a header of n bytes with its hcrc word (offset 8) taken as zero.
uint32_t header_crc(const unsigned char *h, size_t n) {
    // Works on a copy, so the caller's header keeps its hcrc word for the comparison that follows.
    std::vector<unsigned char> c(h, h + n);
    memset(c.data() + 8, 0, 4);
    return (uint32_t)crc32(0L, c.data(), (uInt)n);
}

// State of one staging run. It owns the staging file's descriptor and the open stream, and the
// walk fields carry over between reads because a block may span several of them.
struct job {
    stg_desc desc;
    bool stream_open = false;
    int fd = -1;
    std::string path;
    unsigned char rom[128];
    uint64_t received = 0;   // bytes pulled so far
    bool downloaded = false;

    // block walk over the stream
    enum { HDR, DATA, PAD } state = HDR;
    unsigned char blk[144];
    // blk_hsize starts at the minimum of 128 and is raised once the block's own size word has
    // arrived.
    uint32_t blk_have = 0, blk_hsize = 128;
    uint32_t data_left = 0, pad_left = 0, kind = 0, want = 0, sum = 0;
    uint32_t blocks_seen = 0;
    // Zero while all is well. The first error stays, and walk then consumes nothing more.
    int walk_err = 0;
};

// Jobs the caller has not ended: the service keeps them (until the reboot
// that follows on a phone).
std::set<job *> &g_jobs = *new std::set<job *>;  // never destroyed: kept jobs stay reachable

// Journalling may change errno, so it is put back for the caller to pass on.
void journal_errno(const char *what) {
    int e = errno;
    plat_journal("%s errno=%d", what, e);
    errno = e;
}

int close_stream(job *j) {
    if (!j->stream_open)
        return 0;
    // Cleared before the callback runs, so the caller's close happens at most once per job even
    // though download, destroy and the failure paths all come through here.
    j->stream_open = false;
    return j->desc.close_cb ? j->desc.close_cb(j->desc.user_ctx) : 0;
}

bool plain_image(const job *j) {
    // Only images that pass this test go through the block walk; for others just the total length
    // is checked. Valid once all 128 header bytes are in rom.
    return (be32(j->rom + 12) & 0xFFFF) < 3;
}

// The sum is made in 64 bits: a length word of 0xFFFFFFFF gives 4294967423 instead of wrapping to
// 127.
uint64_t image_end(const job *j) { return 128 + (uint64_t)be32(j->rom + 20); }

// End of a block's data: check it and move on to its padding.
void data_done(job *j) {
    // Kind 1 carries a CRC-32 and kind 2 a byte sum; data of any other kind passes without a
    // comparison.
    if ((j->kind == 1 || j->kind == 2) && j->sum != j->want) {
        j->walk_err = STG_ERR_DATA;
        return;
    }
    j->state = j->pad_left ? job::PAD : job::HDR;
}

// Feeds stream bytes that follow the ROM header through the block walk.
void walk(job *j, const unsigned char *p, size_t n) {
    // Each pass uses up what the current state can take, so pieces may be cut anywhere, even
    // inside a block header.
    while (n && !j->walk_err) {
        if (j->state == job::HDR) {
            size_t need = j->blk_hsize - j->blk_have;
            size_t take = n < need ? n : need;
            memcpy(j->blk + j->blk_have, p, take);
            j->blk_have += (uint32_t)take;
            p += take;
            n -= take;
            // The first 128 bytes reveal the real header size. With a size word of 140, blk_hsize
            // becomes 140 and the next pass gathers 12 more bytes. The limit of 144 keeps the copy
            // inside blk.
            if (j->blk_have == 128 && j->blk_hsize == 128) {
                uint32_t hs = be32(j->blk + 4);
                if (be32(j->blk) != kBlkMagic || hs < 128 || hs > 144) {
                    j->walk_err = STG_ERR_BLOCK;
                    break;
                }
                j->blk_hsize = hs;
            }
            if (j->blk_have < j->blk_hsize)
                continue;
            uint32_t length = be32(j->blk + 20), total = be32(j->blk + 24);
            // The CRC covers the full header, so it has to wait for the last byte. The 64-bit sum
            // cannot wrap, which keeps pad_left from going below zero: header 128, data 100 and
            // total 256 leave 28 bytes of padding.
            if (header_crc(j->blk, j->blk_hsize) != be32(j->blk + 8) ||
                (uint64_t)j->blk_hsize + length > total) {
                j->walk_err = STG_ERR_BLOCK;
                break;
            }
            j->data_left = length;
            j->pad_left = total - j->blk_hsize - length;
            j->kind = (be32(j->blk + 16) >> 8) & 0xFF;
            j->want = be32(j->blk + 28);
            j->sum = 0;
            j->blocks_seen++;
            j->blk_have = 0;
            j->blk_hsize = 128;
            j->state = job::DATA;
            // An empty block is finished at once. If it were the last one, no further byte would
            // come to move the state on, and stg_download would report a length error.
            if (j->data_left == 0)
                data_done(j);
        } else if (j->state == job::DATA) {
            size_t take = n < j->data_left ? n : j->data_left;
            // Both checks continue from the previous piece's sum, so the way the data is cut into
            // reads does not matter. The byte sum wraps at 32 bits.
            if (j->kind == 1)
                j->sum = (uint32_t)crc32(j->sum, p, (uInt)take);
            else if (j->kind == 2)
                for (size_t i = 0; i < take; i++)
                    j->sum += p[i];
            j->data_left -= (uint32_t)take;
            p += take;
            n -= take;
            if (j->data_left == 0)
                data_done(j);
        } else {
            // Padding is counted but its content is not looked at.
            size_t take = n < j->pad_left ? n : j->pad_left;
            j->pad_left -= (uint32_t)take;
            p += take;
            n -= take;
            if (j->pad_left == 0)
                j->state = job::HDR;
        }
    }
}

// Writes a piece of the stream to the staging file and walks it.
int take(job *j, const unsigned char *p, size_t n) {
    // The count before this piece tells how much of the piece still belongs to the ROM header.
    uint64_t before = j->received;
    for (size_t off = 0; off < n;) {
        ssize_t w = write(j->fd, p + off, n - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return STG_ERR_STAGE;
        }
        off += (size_t)w;
    }
    j->received += n;
    if (j->received < 128)
        return 0;
    // With 100 bytes received before and 200 in this piece, 28 finish the ROM header and the walk
    // gets the other 172.
    size_t skip = before < 128 ? (size_t)(128 - before) : 0;
    // Excess length is recorded, not returned, so stg_create can still succeed and stg_download
    // reports it. An earlier walk error is kept.
    if (j->received > image_end(j)) {
        if (!j->walk_err)
            j->walk_err = STG_ERR_LENGTH;
        return 0;
    }
    if (plain_image(j))
        walk(j, p + skip, n - skip);
    return 0;
}

// One read of the fixed size: bytes read, 0 at the end, or an error code.
int pull(job *j, std::vector<unsigned char> &buf) {
    int n = j->desc.read_cb(j->desc.user_ctx, reinterpret_cast<char *>(buf.data()), kReadSize);
    // A count above the buffer size is treated like a failed read, since the bytes could not have
    // fitted.
    if (n < 0 || n > kReadSize)
        return STG_ERR_STREAM;
    if (n == 0)
        return 0;
    // The header must be in rom before take runs, because take reads the image length and kind
    // from it.
    if (j->received < 128) {
        size_t head = (size_t)(128 - j->received) < (size_t)n ? (size_t)(128 - j->received) : (size_t)n;
        memcpy(j->rom + j->received, buf.data(), head);
    }
    int rc = take(j, buf.data(), (size_t)n);
    return rc < 0 ? rc : n;
}

bool keep_list_ok(const char *const *keep, int count) {
    static const char *const required[] = {
        "sh", "-sh", "syslogd", "openvpn", "portauth.exe", "pppd", "pppoe", "telnetd", "init",
        "lamps.exx", "dnsmasq", "nscd", "nameshelf.sh", "fwcourier", "setkeeper", "uimain",
        "getty", "wpa_supplicant"};
    // There are 18 required names, so a list that passes holds each exactly once, in any order,
    // with no room for extras.
    if (!keep || count != 18)
        return false;
    for (const char *r : required) {
        bool found = false;
        for (int i = 0; i < count && !found; i++)
            found = keep[i] && strcmp(keep[i], r) == 0;
        if (!found) {
            plat_journal("stg_kill: %s not spared", r);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int stg_create(stg_handle *handle, stg_desc *desc) {
    if (!handle || !desc || !desc->open_cb || !desc->read_cb || !desc->close_cb) {
        errno = EINVAL;
        return -1;
    }
    if (plat_dev_unrooted()) {  // nothing is staged or installed on this machine
        fprintf(stderr, "stg_create refused without PHONE_ROOT\n");
        errno = EPERM;
        return -1;
    }
    if (plat_fault_int("stg_create_fail", 0) != 0) {
        plat_journal("stg_create injected failure");
        return -1;  // errno left as it was
    }
    // Without stg_create_fail_times every call fails. With a count of 2 the first two calls fail
    // and the third goes on; the counter belongs to the process, not to a job.
    long inject = plat_fault_int("stg_create_errno", 0);
    if (inject > 0) {
        long times = plat_fault_int("stg_create_fail_times", -1);
        static long failed = 0;
        if (times < 0 || failed < times) {
            failed++;
            plat_journal("stg_create injected errno=%ld", inject);
            errno = (int)inject;
            return -1;
        }
    }
    job *j = new job;
    // The descriptor is copied, so the caller may drop its own, but user_ctx must stay valid until
    // the stream is closed.
    j->desc = *desc;
    if (j->desc.open_cb(j->desc.user_ctx) < 0) {
        journal_errno("stg_create open failed");
        // errno from the open callback is part of the result, so it is saved across the delete.
        int e = errno;
        delete j;
        errno = e;
        return -1;
    }
    j->stream_open = true;
    std::string dir = plat::path("/stagefw");
    j->path = plat::path("/stagefw/staged.rom");
    if (dir.empty() || j->path.empty() || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) {
        close_stream(j);
        delete j;
        errno = EIO;
        return -1;
    }
    // A file or link left from an earlier run is removed, since the exclusive open below fails if
    // the name exists.
    unlink(j->path.c_str());
    j->fd = open(j->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (j->fd < 0) {
        int e = errno;
        close_stream(j);
        delete j;
        errno = e;
        return -1;
    }
    std::vector<unsigned char> buf(kReadSize);
    // Reads may be short, so this repeats until the header is complete. Bytes beyond it in the
    // same read are already staged and walked. A stream that ends early is a failure.
    while (j->received < 128) {
        int n = pull(j, buf);
        if (n <= 0) {
            plat_journal("stg_create: no image header (%d)", n);
            close_stream(j);
            close(j->fd);
            delete j;
            errno = EIO;
            return -1;
        }
    }
    *handle = j;
    g_jobs.insert(j);
    plat_journal("stg_create");
    return 0;
}

extern "C" int stg_check(stg_handle handle, int *err_no) {
    job *j = static_cast<job *>(handle);
    if (!j || !err_no)
        return -1;
    long inject = plat_fault_int("stg_check_err", 0);
    if (inject < 0) {
        *err_no = (int)inject;
        plat_journal("stg_check injected err_no=%ld", inject);
        return -1;
    }
    // Looks only at the 128 bytes that stg_create collected, so it can run before the download.
    if (be32(j->rom) != kRomMagic || be32(j->rom + 4) != 128 ||
        header_crc(j->rom, 128) != be32(j->rom + 8)) {
        *err_no = STG_ERR_HEADER;
        plat_journal("stg_check refused err_no=%d", *err_no);
        return -1;
    }
    plat_journal("stg_check");
    return 0;
}

extern "C" int stg_get_romver(stg_handle handle, char *buf, int size) {
    job *j = static_cast<job *>(handle);
    if (!j || !buf || size <= 0)
        return -1;
    char v[64];
    if (plat_fault("stg_romver", v, sizeof v) != 0) {
        // The 24-byte field may fill up without a terminator, hence the one added after it. Longer
        // text is cut to the caller's size below.
        memcpy(v, j->rom + 68, 24);
        v[24] = '\0';
    }
    snprintf(buf, (size_t)size, "%s", v);
    return 0;
}

extern "C" int stg_kill(stg_handle handle, const char *const *keep, int count, int flag) {
    // No process is signalled here: the call only checks the keep list and journals the outcome.
    if (!handle || !keep_list_ok(keep, count) || plat_fault_int("stg_kill", 0) != 0) {
        plat_journal("stg_kill failed");
        return -1;
    }
    plat_journal("stg_kill spare=%d flag=%d", count, flag);
    return 0;
}

extern "C" int stg_download(stg_handle handle, int *err_no) {
    job *j = static_cast<job *>(handle);
    // The stream is closed at the end of a download, so a second call for the same job fails here
    // and leaves *err_no unwritten.
    if (!j || !err_no || !j->stream_open)
        return -1;
    long inject = plat_fault_int("stg_download_err", 0);
    int rc = 0;
    if (inject < 0) {
        rc = (int)inject;
    } else {
        std::vector<unsigned char> buf(kReadSize);
        for (;;) {
            int n = pull(j, buf);
            // A read error takes precedence over an error noted by the walk.
            if (n < 0 || j->walk_err) {
                rc = n < 0 ? n : j->walk_err;
                break;
            }
            if (n == 0)
                break;
        }
        // The total must match exactly: a length word of 1000 requires 1128 bytes. A plain image
        // must also end on a block boundary with the block count its header gives.
        if (rc == 0 && (j->received != image_end(j) ||
                        (plain_image(j) && (j->state != job::HDR || j->blk_have != 0 ||
                                            j->blocks_seen != be32(j->rom + 28)))))
            rc = STG_ERR_LENGTH;
    }
    close_stream(j);  // the staged file is read back at once by the installer
    if (rc != 0) {
        *err_no = rc;
        plat_journal("stg_download failed err_no=%d after %llu bytes", rc,
                     (unsigned long long)j->received);
        return -1;
    }
    // stg_install refuses a job until this is set.
    j->downloaded = true;
    plat_journal("stg_download %llu bytes", (unsigned long long)j->received);
    return 0;
}

extern "C" int stg_install(stg_handle handle) {
    job *j = static_cast<job *>(handle);
    if (!j || !j->downloaded || plat_dev_unrooted() || plat_fault_int("stg_install", 0) != 0) {
        plat_journal("stg_install failed");
        return -1;
    }
    const char *tool = getenv("STG_IMGSMITH");
    if (!tool || !*tool)
        tool = "imgsmith";
    std::string log = plat::path("/stagefw/install.log");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        // If the log cannot be opened, the tool still runs with the inherited output.
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const char *argv[] = {tool, "-e", j->path.c_str(), nullptr};
        execvp(tool, const_cast<char *const *>(argv));
        // Reached only when exec fails. _exit skips the parent's exit handlers and stdio buffers,
        // and 127 makes the install count as failed.
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is a failure too, journalled as -1.
    bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    plat_journal("stg_install imgsmith -e /stagefw/staged.rom status=%d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return ok ? 0 : -1;
}

extern "C" int stg_destroy(stg_handle handle) {
    job *j = static_cast<job *>(handle);
    if (!j)
        return -1;
    close_stream(j);
    if (j->fd >= 0)
        close(j->fd);
    // The handle is invalid after this. The staged file itself stays on disk.
    g_jobs.erase(j);
    delete j;
    plat_journal("stg_destroy");
    return 0;
}
