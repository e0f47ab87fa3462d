/*
 * Emulates MTD and eMMC partitions on regular files, in development builds only. open claims a
 * matching path and records an Open for the descriptor; the later calls find it under g_mu and
 * reach the Device shared by all descriptors of the same resolved file. MTD writes can only clear
 * bits and an erase sets whole blocks to 0xFF, while eMMC writes replace bytes. Geometry is kept
 * in a ".geometry" file and NAND spare bytes in an ".oob" file beside the data. The functions at
 * the end create partitions, plant faults and report the logged operations.
 */
#ifdef PHONE_DEV_BUILD

#include "plat_mtd_emul.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plat_path.h"

namespace {

enum Kind { KIND_MTD = 1, KIND_EMMC = 2 };

struct Fault {
    int kind;
    // Erase block or sector that the fault applies to, a negative value matching any; for a stuck
    // word it is a byte offset instead.
    long long where;
    // Depends on kind: the errno to report, the byte limit of a short transfer, the bits to clear
    // in a stuck word, or the ioctl request to fail.
    unsigned long arg;
    // Firings left. 0 is used up, and a negative count never runs down.
    int count;
};

// What the process knows about one emulated partition, by resolved path.
struct Device {
    std::map<uint64_t, unsigned> programs;  // NAND page -> programs since erase
    std::vector<plat_emul_op> log;
    std::vector<Fault> faults;
    bool ro = false;
    // Set once the geometry file's ro value has been taken over, so a later open does not undo a
    // BLKROSET.
    bool ro_known = false;
};

// State of one open descriptor. The geometry is read afresh at each open, while faults, log and
// program counts live in the shared Device.
struct Open {
    Kind kind;
    std::string file;   // resolved data file
    bool writable;
    // geometry
    unsigned type = 0;
    uint64_t size = 0;
    uint32_t erasesize = 0, writesize = 0, oobsize = 0, sector = 512, nop = 0;
    std::set<uint32_t> bad;
    std::vector<std::pair<uint32_t, uint32_t>> oobfree;
    std::vector<std::pair<std::string, std::string>> lines;  // geometry file as read
    int fd = -1;
    // Identity of the file behind fd at open time, compared by owns to notice a reused descriptor
    // number.
    dev_t st_dev = 0;
    ino_t st_ino = 0;
    // Stays -1 until ensure_oob first needs the spare area; close and owns release it.
    int oobfd = -1;
    off_t resume = -1;  // a short write may be continued here
};

// Guards g_devices and g_open. Helpers such as find_open and take_fault do not lock, so their
// callers must already hold it.
std::mutex g_mu;
std::map<std::string, Device> g_devices;
std::map<int, std::unique_ptr<Open>> g_open;
// Caps the log at 1048576 entries per device; log_op drops later operations so a long run cannot
// grow memory without end.
const size_t kLogMax = 1u << 20;

std::string resolve(const char *path) { return plat::path(path); }

// An empty string is refused, so neither "/dev/mtd" nor "/dev/mtdblock3" counts as a numbered
// partition.
bool digits(const char *s) {
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Writes a repeatable xorshift byte stream. The state is passed by reference so that consecutive
// chunks continue one stream.
void garbage(uint8_t *p, size_t n, uint64_t &state) {
    for (size_t i = 0; i < n; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        p[i] = (uint8_t)(state >> 24);
    }
}

bool fill_garbage(int fd, uint64_t from, uint64_t to, uint64_t seed) {
    // The + 1 gives seed 0 a nonzero state; from state 0 the shifts and XORs would produce nothing
    // but zeros.
    uint64_t st = seed * 0x9E3779B97F4A7C15ull + 1;
    std::vector<uint8_t> buf(65536);
    for (uint64_t off = from; off < to;) {
        // The last chunk may be short: 100000 bytes are written as 65536 and then 34464.
        size_t n = (size_t)std::min<uint64_t>(buf.size(), to - off);
        garbage(buf.data(), n, st);
        if (pwrite(fd, buf.data(), n, (off_t)off) != (ssize_t)n) return false;
        off += n;
    }
    return true;
}

bool parse_u32(const std::string &v, uint32_t *out) {
    if (v.empty()) return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, hex and octal, so "0x20000" gives 131072. Trailing text or a value
    // above 32 bits fails and leaves *out unchanged.
    unsigned long long x = strtoull(v.c_str(), &end, 0);
    if (errno || *end || x > 0xFFFFFFFFull) return false;
    *out = (uint32_t)x;
    return true;
}

// Fills o from key=value lines and stops at the first malformed one. Unknown keys are accepted and
// kept in o.lines, so write_geometry can write them back.
bool read_geometry(const std::string &file, Open &o) {
    FILE *f = fopen(file.c_str(), "re");
    if (!f) return o.kind == KIND_EMMC;  // optional for eMMC
    char line[1024];
    bool ok = true;
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos || s[b] == '#') continue;
        s = s.substr(b);
        size_t eq = s.find('=');
        if (eq == std::string::npos) { ok = false; break; }
        std::string k = s.substr(0, eq), v = s.substr(eq + 1);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
        // For a value of blanks only, find_first_not_of returns npos and min turns that into the
        // full length, leaving v empty.
        v.erase(0, std::min(v.size(), v.find_first_not_of(" \t")));
        o.lines.emplace_back(k, v);
        uint32_t x = 0;
        if (k == "type") {
            if (v == "nor") o.type = MTD_NORFLASH;
            else if (v == "nand") o.type = MTD_NANDFLASH;
            else if (v == "dataflash") o.type = MTD_DATAFLASH;
            else if (parse_u32(v, &x) && x < 256) o.type = x;
            else ok = false;
        } else if (k == "erasesize") {
            ok = parse_u32(v, &o.erasesize);
        } else if (k == "writesize") {
            ok = parse_u32(v, &o.writesize);
        } else if (k == "oobsize") {
            ok = parse_u32(v, &o.oobsize);
        } else if (k == "nop") {
            ok = parse_u32(v, &o.nop);
        } else if (k == "sector") {
            ok = parse_u32(v, &o.sector) && o.sector > 0;
        } else if (k == "ro") {
            ok = parse_u32(v, &x);
            // Any nonzero number is stored as "1", because open later compares the text with "1".
            if (ok) o.lines.back().second = x ? "1" : "0";
        } else if (k == "bad") {
            size_t p = 0;
            while (ok && p < v.size()) {
                size_t c = v.find(',', p);
                // Takes one item up to the next comma or the end; "3, 7" gives 3 and then " 7",
                // whose blank is trimmed. Empty items are skipped.
                std::string t = v.substr(p, c == std::string::npos ? std::string::npos : c - p);
                t.erase(0, std::min(t.size(), t.find_first_not_of(' ')));
                while (!t.empty() && t.back() == ' ') t.pop_back();
                if (!t.empty()) {
                    ok = parse_u32(t, &x);
                    if (ok) o.bad.insert(x);
                }
                if (c == std::string::npos) break;
                p = c + 1;
            }
        } else if (k == "oobfree") {
            size_t p = 0;
            while (ok && p < v.size()) {
                size_t c = v.find(',', p);
                std::string t = v.substr(p, c == std::string::npos ? std::string::npos : c - p);
                size_t colon = t.find(':');
                uint32_t a = 0, l = 0;
                // Each item is offset:length, so "8:8" means eight free spare bytes starting at
                // byte 8.
                ok = colon != std::string::npos && parse_u32(t.substr(0, colon), &a) &&
                     parse_u32(t.substr(colon + 1), &l);
                if (ok) o.oobfree.emplace_back(a, l);
                if (c == std::string::npos) break;
                p = c + 1;
            }
        }
        if (!ok) break;
    }
    fclose(f);
    // An MTD partition must state its type, since the type decides whether the NAND rules apply.
    if (ok && o.kind == KIND_MTD && o.type == 0) ok = false;
    return ok;
}

std::string geometry_file(const std::string &file) { return file + ".geometry"; }

// Saves the bad block set so that it survives a reopen. Other keys keep their order and text, but
// comments and blank lines are gone because o.lines does not hold them.
void write_geometry(Open &o) {
    std::string bad;
    for (uint32_t b : o.bad) {
        if (!bad.empty()) bad += ",";
        bad += std::to_string(b);
    }
    bool found = false;
    for (auto &kv : o.lines)
        if (kv.first == "bad") { kv.second = bad; found = true; }
    if (!found) o.lines.emplace_back("bad", bad);
    std::string text;
    for (auto &kv : o.lines) text += kv.first + "=" + kv.second + "\n";
    // The text goes to a temporary file that is renamed over the old one, so a failed write leaves
    // the former geometry in place.
    std::string tmp = geometry_file(o.file) + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ::close(fd);
    if (ok) rename(tmp.c_str(), geometry_file(o.file).c_str());
    else unlink(tmp.c_str());
}

bool is_nand(const Open &o) { return o.type == MTD_NANDFLASH || o.type == MTD_MLCNANDFLASH; }

void default_oobfree(Open &o) {
    // A layout given in the geometry file takes precedence over these defaults.
    if (!o.oobfree.empty() || o.oobsize == 0) return;
    // Pairs are offset and length: with 64 spare bytes, {2, 38} frees bytes 2 to 39. Other sizes
    // above 2 leave out just the first two bytes.
    if (o.oobsize == 8) o.oobfree = {{3, 2}, {6, 2}};
    else if (o.oobsize == 16) o.oobfree = {{8, 8}};
    else if (o.oobsize == 64) o.oobfree = {{2, 38}};
    else if (o.oobsize > 2) o.oobfree = {{2, o.oobsize - 2}};
}

// Takes one firing of a matching fault; true when it fires.
bool take_fault(Device &d, int kind, long long unit, unsigned long *arg = nullptr) {
    for (auto &f : d.faults) {
        if (f.kind != kind || f.count == 0) continue;
        if (f.where >= 0 && f.where != unit) continue;
        // Only positive counts go down, so a fault planted with -1 keeps firing. The first match
        // in planting order is the one used up.
        if (f.count > 0) f.count--;
        if (arg) *arg = f.arg;
        return true;
    }
    return false;
}

// Matches on the request number in arg and ignores where, because an ioctl failure is not tied to
// a block.
bool ioctl_fault(Device &d, unsigned long req) {
    for (auto &f : d.faults) {
        if (f.kind != PLAT_FAULT_IOCTL_FAIL || f.count == 0 || f.arg != req) continue;
        if (f.count > 0) f.count--;
        return true;
    }
    return false;
}

void log_op(Device &d, char op, uint64_t off, uint64_t len) {
    if (d.log.size() < kLogMax) d.log.push_back(plat_emul_op{op, off, len});
}

// Gives the number that faults and bad blocks are matched by. Offset 300000 with 131072-byte erase
// blocks is unit 2; eMMC counts sectors, so 1536 with 512-byte sectors is unit 3.
long long unit_of(const Open &o, uint64_t off) {
    if (o.kind == KIND_EMMC) return (long long)(off / o.sector);
    return o.erasesize ? (long long)(off / o.erasesize) : 0;
}

Open *find_open(int fd) {
    auto it = g_open.find(fd);
    return it == g_open.end() ? nullptr : it->second.get();
}

// Sets errno and returns -1 in one step, which also converts properly to the off_t and ssize_t
// results.
int fail(int e) {
    errno = e;
    return -1;
}

// Opens the spare area on first use and brings it to the right length. Existing bytes are kept, a
// missing tail is filled with garbage and an excess is cut off.
bool ensure_oob(Open &o) {
    if (o.oobfd >= 0) return true;
    if (o.writesize == 0) return false;
    std::string path = o.file + ".oob";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One spare area per page: 1 MiB with 2048-byte pages and 64 spare bytes gives 512 * 64 =
    // 32768 bytes.
    uint64_t want = o.size / o.writesize * o.oobsize;
    struct stat st;
    if (fstat(fd, &st) != 0) { ::close(fd); return false; }
    if ((uint64_t)st.st_size < want) {
        if (!fill_garbage(fd, (uint64_t)st.st_size, want, want + 7)) { ::close(fd); return false; }
    } else if ((uint64_t)st.st_size > want) {
        if (ftruncate(fd, (off_t)want) != 0) { ::close(fd); return false; }
    }
    o.oobfd = fd;
    return true;
}

// Programs bytes: the stored bits can only be cleared.
bool program(int fd, const uint8_t *src, size_t n, uint64_t off) {
    std::vector<uint8_t> cur(n);
    if (pread(fd, cur.data(), n, (off_t)off) != (ssize_t)n) return false;
    // Models flash programming: 0x3C written over 0xF0 leaves 0x30. Only cells erased to 0xFF take
    // the new value exactly, so callers have to erase first.
    for (size_t i = 0; i < n; i++) cur[i] &= src[i];
    return pwrite(fd, cur.data(), n, (off_t)off) == (ssize_t)n;
}


// Erases block by block and stops at the first failure, so blocks before the failing one stay
// erased and logged.
int do_erase(Open &o, Device &d, const erase_info_user &ei) {
    if (!o.writable) return fail(EPERM);
    // Start and length must be whole blocks. The end is computed in 64 bits, as a 32-bit sum could
    // wrap and pass the size check.
    if (o.erasesize == 0 || ei.length == 0 || ei.start % o.erasesize || ei.length % o.erasesize ||
        (uint64_t)ei.start + ei.length > o.size)
        return fail(EINVAL);
    bool nand = is_nand(o) && o.writesize && o.oobsize;
    if (nand && !ensure_oob(o)) return fail(EIO);
    std::vector<uint8_t> ff(o.erasesize, 0xFF);
    uint32_t pages = nand ? o.erasesize / o.writesize : 0;
    std::vector<uint8_t> ffoob((size_t)pages * o.oobsize, 0xFF);
    for (uint64_t off = ei.start; off < (uint64_t)ei.start + ei.length; off += o.erasesize) {
        uint32_t blk = (uint32_t)(off / o.erasesize);
        if (o.bad.count(blk)) return fail(EIO);
        if (take_fault(d, PLAT_FAULT_ERASE_FAIL, blk)) return fail(EIO);
        // Unlike a plain erase failure this one lasts: the block joins the bad set and the
        // geometry file, so later erases of it fail as well.
        if (take_fault(d, PLAT_FAULT_ERASE_GOES_BAD, blk)) {
            o.bad.insert(blk);
            write_geometry(o);
            return fail(EIO);
        }
        if (pwrite(o.fd, ff.data(), ff.size(), (off_t)off) != (ssize_t)ff.size()) return fail(EIO);
        if (nand) {
            uint64_t first = off / o.writesize;
            if (pwrite(o.oobfd, ffoob.data(), ffoob.size(), (off_t)(first * o.oobsize)) != (ssize_t)ffoob.size())
                return fail(EIO);
            // Drops the counts of just this block's pages, so they may be programmed again. At
            // offset 262144 with 2048-byte pages and 64 pages per block, that is pages 128 to 191.
            d.programs.erase(d.programs.lower_bound(first), d.programs.lower_bound(first + pages));
        }
        // Runs after the 0xFF fill, which would otherwise hide the fault. All faults are scanned
        // because one block can hold several stuck words.
        for (auto &f : d.faults) {
            if (f.kind != PLAT_FAULT_STUCK_WORD || f.count == 0 || f.where < 0) continue;
            uint64_t w = (uint64_t)f.where;
            // where is a byte offset here, and all four bytes must lie within the block just
            // erased.
            if (w < off || w + 4 > off + o.erasesize) continue;
            // The bits set in arg read back as 0 after the erase: arg 1 stores 0xFFFFFFFE.
            uint32_t word = 0xFFFFFFFFu & ~(uint32_t)f.arg;
            if (pwrite(o.fd, &word, 4, (off_t)w) != 4) return fail(EIO);
            if (f.count > 0) f.count--;
        }
        log_op(d, 'E', off, o.erasesize);
    }
    return 0;
}

// Answers the MTD requests from the geometry and the shared Device. Arguments are copied with
// memcpy, so arg need not be aligned for the structure it holds.
int mtd_ioctl(Open &o, Device &d, unsigned long req, void *arg) {
    // Checked before the request is decoded, so an injected failure changes nothing on the device.
    if (ioctl_fault(d, req)) return fail(EIO);
    bool nand = is_nand(o);
    switch (req) {
    case MEMGETINFO: {
        mtd_info_user mi;
        memset(&mi, 0, sizeof mi);
        mi.type = (uint8_t)o.type;
        mi.flags = nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        mi.size = (uint32_t)o.size;
        mi.erasesize = o.erasesize;
        mi.writesize = o.writesize;
        mi.oobsize = o.oobsize;
        memcpy(arg, &mi, sizeof mi);
        return 0;
    }
    case MEMERASE: {
        erase_info_user ei;
        memcpy(&ei, arg, sizeof ei);
        return do_erase(o, d, ei);
    }
    case MEMGETBADBLOCK: {
        long long offs;
        memcpy(&offs, arg, sizeof offs);
        if (offs < 0 || (uint64_t)offs >= o.size) return fail(EINVAL);
        long long blk = unit_of(o, (uint64_t)offs);
        unsigned long e = 0;
        // The fault's arg chooses the errno; with arg 0 the call fails with EIO.
        if (take_fault(d, PLAT_FAULT_GETBAD_ERRNO, blk, &e)) return fail(e ? (int)e : EIO);
        // 1 for a bad block and 0 for a good one are both successful answers; only -1 is an error.
        return o.bad.count((uint32_t)blk) ? 1 : 0;
    }
    case MEMSETBADBLOCK: {
        if (!o.writable) return fail(EPERM);
        if (!nand) return fail(EOPNOTSUPP);
        long long offs;
        memcpy(&offs, arg, sizeof offs);
        if (offs < 0 || (uint64_t)offs >= o.size || o.erasesize == 0) return fail(EINVAL);
        long long blk = unit_of(o, (uint64_t)offs);
        // Tested before the insert, so a failed marking leaves the block good both in memory and
        // in the geometry file.
        if (take_fault(d, PLAT_FAULT_SETBAD_FAIL, blk)) return fail(EIO);
        o.bad.insert((uint32_t)blk);
        write_geometry(o);
        log_op(d, 'B', (uint64_t)blk * o.erasesize, o.erasesize);
        return 0;
    }
    case MEMGETOOBSEL: {
        if (!nand) return fail(EOPNOTSUPP);
        default_oobfree(o);
        nand_oobinfo oi;
        memset(&oi, 0, sizeof oi);
        oi.useecc = MTD_NANDECC_AUTOPLACE;
        std::vector<bool> is_free(o.oobsize, false);
        for (size_t i = 0; i < o.oobfree.size() && i < 8; i++) {
            oi.oobfree[i][0] = o.oobfree[i].first;
            oi.oobfree[i][1] = o.oobfree[i].second;
            // Ranges reaching past the spare area are clipped here, as is_free has just oobsize
            // entries.
            for (uint32_t k = 0; k < o.oobfree[i].second; k++)
                if (o.oobfree[i].first + k < o.oobsize) is_free[o.oobfree[i].first + k] = true;
        }
        // Spare bytes not listed as free are reported as ECC positions, at most the 32 that eccpos
        // can hold. With 64 spare bytes and {2, 38} these are 0, 1 and 40 to 63, 26 in all.
        for (uint32_t k = 0; k < o.oobsize && oi.eccbytes < 32; k++)
            if (!is_free[k]) oi.eccpos[oi.eccbytes++] = k;
        memcpy(arg, &oi, sizeof oi);
        return 0;
    }
    case MEMWRITEOOB: {
        if (!o.writable) return fail(EPERM);
        if (!nand || o.writesize == 0 || o.oobsize == 0) return fail(EOPNOTSUPP);
        mtd_oob_buf ob;
        memcpy(&ob, arg, sizeof ob);
        if (ob.start >= o.size) return fail(EINVAL);
        // start carries both the page and the place in its spare area: 4100 with 2048-byte pages
        // means page 2, spare byte 4.
        uint64_t page = ob.start / o.writesize;
        uint32_t ooboffs = ob.start % o.writesize;
        if (ob.length == 0 || ooboffs + (uint64_t)ob.length > o.oobsize || !ob.ptr) return fail(EINVAL);
        if (!ensure_oob(o)) return fail(EIO);
        // Spare writes draw on the same per-page count as data writes, and a missing entry starts
        // at 0. A nop of 0 means no limit.
        unsigned &cnt = d.programs[page];
        if (o.nop && cnt >= o.nop) return fail(EIO);
        if (!program(o.oobfd, ob.ptr, ob.length, page * o.oobsize + ooboffs)) return fail(EIO);
        cnt++;
        log_op(d, 'O', ob.start, ob.length);
        memcpy((char *)arg + offsetof(mtd_oob_buf, length), &ob.length, sizeof ob.length);
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int emmc_ioctl(Open &o, Device &d, unsigned long req, void *arg) {
    if (ioctl_fault(d, req)) return fail(EIO);
    switch (req) {
    case BLKROSET: {
        int v;
        memcpy(&v, arg, sizeof v);
        // Held in the Device, so it applies to all descriptors of this partition and outlasts a
        // close.
        d.ro = v != 0;
        return 0;
    }
    case BLKROGET: {
        int v = d.ro;
        memcpy(arg, &v, sizeof v);
        return 0;
    }
    case BLKGETSIZE: {
        // BLKGETSIZE counts 512-byte units whatever the sector size is: 1 MiB gives 2048 even with
        // 4096-byte sectors.
        unsigned long v = (unsigned long)(o.size / 512);
        memcpy(arg, &v, sizeof v);
        return 0;
    }
    case BLKSSZGET: {
        int v = (int)o.sector;
        memcpy(arg, &v, sizeof v);
        return 0;
    }
    case BLKGETSIZE64: {
        uint64_t v = o.size;
        memcpy(arg, &v, sizeof v);
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

}  // namespace

namespace plat_emul {

// Leaves handled false for paths that are not emulated partitions, so the caller goes on to the
// normal open. Once handled is true, a -1 is the final answer with errno set.
int open(const char *path, int flags, bool *handled) {
    *handled = false;
    if (!plat_emulated() || !path) return -1;
    Kind kind;
    if (strncmp(path, "/dev/mtd", 8) == 0 && digits(path + 8)) kind = KIND_MTD;
    else if (strncmp(path, "/dev/block/mmcblk0p", 19) == 0 && digits(path + 19)) kind = KIND_EMMC;
    else return -1;
    std::string file = resolve(path);
    struct stat st;
    // Only an existing regular file is emulated; a device node at the resolved path is left to the
    // system calls.
    if (file.empty() || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    *handled = true;
    auto o = std::make_unique<Open>();
    o->kind = kind;
    o->file = file;
    o->size = (uint64_t)st.st_size;
    int acc = flags & O_ACCMODE;
    o->writable = acc == O_RDWR || acc == O_WRONLY;
    std::string geo = kind == KIND_MTD ? geometry_file(file) : file + ".geometry";
    if (!read_geometry(geo, *o)) return fail(ENODEV);
    // Creation and truncation are removed because the file's length is the partition size.
    // O_APPEND is removed because on Linux it makes pwrite ignore its offset.
    int fd = ::open(file.c_str(), (flags & ~(O_CREAT | O_TRUNC | O_APPEND | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) return -1;
    o->fd = fd;
    struct stat fst;
    if (fstat(fd, &fst) == 0) {
        o->st_dev = fst.st_dev;
        o->st_ino = fst.st_ino;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    Device &d = g_devices[file];
    // The geometry's ro value counts at the first open only; after that the flag follows BLKROSET.
    if (kind == KIND_EMMC && !d.ro_known) {
        for (auto &kv : o->lines)
            if (kv.first == "ro") d.ro = kv.second == "1";
        d.ro_known = true;
    }
    g_open[fd] = std::move(o);
    return fd;
}

// Tells whether fd still refers to the emulated partition it was opened for, and forgets the entry
// if not.
bool owns(int fd) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_open.find(fd);
    if (it == g_open.end()) return false;
    // A descriptor closed behind our back and reused names another file.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == it->second->st_dev && st.st_ino == it->second->st_ino) return true;
    // The spare descriptor belongs to this entry and is closed with it, but fd itself now belongs
    // to someone else and is left open.
    if (it->second->oobfd >= 0) ::close(it->second->oobfd);
    g_open.erase(it);
    return false;
}

int ioctl(int fd, unsigned long request, void *arg) {
    std::lock_guard<std::mutex> lk(g_mu);
    Open *o = find_open(fd);
    if (!o) return fail(EBADF);
    if (!arg) return fail(EFAULT);
    Device &d = g_devices[o->file];
    return o->kind == KIND_MTD ? mtd_ioctl(*o, d, request, arg) : emmc_ioctl(*o, d, request, arg);
}

off_t lseek(int fd, off_t offset, int whence) {
    std::lock_guard<std::mutex> lk(g_mu);
    Open *o = find_open(fd);
    if (!o) return fail(EBADF);
    off_t base;
    if (whence == SEEK_SET) base = 0;
    else if (whence == SEEK_CUR) base = ::lseek(fd, 0, SEEK_CUR);
    else if (whence == SEEK_END) base = (off_t)o->size;
    else return fail(EINVAL);
    if (base < 0) return -1;
    off_t pos = base + offset;
    // Positions from 0 up to and including the size are valid; anything outside fails and leaves
    // the offset where it was.
    if (pos < 0 || (uint64_t)pos > o->size) return fail(EINVAL);
    return ::lseek(fd, pos, SEEK_SET);
}

ssize_t read(int fd, void *buf, size_t count) {
    std::lock_guard<std::mutex> lk(g_mu);
    Open *o = find_open(fd);
    if (!o) return fail(EBADF);
    Device &d = g_devices[o->file];
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return -1;
    if ((uint64_t)pos >= o->size || count == 0) return 0;
    // A read crossing the end is shortened: 100 bytes requested 40 before the end return 40.
    size_t n = (size_t)std::min<uint64_t>(count, o->size - (uint64_t)pos);
    // Faults are matched against the unit holding the first byte only, even when the transfer runs
    // on into later units.
    long long unit = unit_of(*o, (uint64_t)pos);
    unsigned long lim = 0;
    if (take_fault(d, PLAT_FAULT_READ_ERROR, unit)) return fail(EIO);
    // The limit only ever shortens: a limit of 100 cuts a 512-byte read to 100 and leaves a
    // 50-byte read alone, but the firing is used up either way.
    if (take_fault(d, PLAT_FAULT_SHORT_READ, unit, &lim) && lim < n) n = lim;
    if (n == 0) return 0;
    return ::read(fd, buf, n);
}

// Writes at the current offset under the rules of the medium: eMMC replaces bytes, MTD can only
// clear bits, and NAND also wants whole pages and limits programs per page.
ssize_t write(int fd, const void *buf, size_t count) {
    std::lock_guard<std::mutex> lk(g_mu);
    Open *o = find_open(fd);
    if (!o) return fail(EBADF);
    if (!o->writable) return fail(EBADF);
    Device &d = g_devices[o->file];
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return -1;
    if (count == 0) return 0;
    if (o->kind == KIND_EMMC && d.ro) return fail(EPERM);
    if ((uint64_t)pos >= o->size) return fail(ENOSPC);
    size_t n = (size_t)std::min<uint64_t>(count, o->size - (uint64_t)pos);
    bool nand = o->kind == KIND_MTD && is_nand(*o);
    if (nand) {
        if (o->writesize == 0) return fail(EINVAL);
        // Lets the caller finish a page after an injected short write. If 500 bytes were taken at
        // 4096, resume is 4596, and a write of 1548 from there is accepted because it ends on the
        // page boundary 6144.
        bool resumed = pos == o->resume;
        if ((!resumed && pos % o->writesize) || (pos + n) % o->writesize) return fail(EINVAL);
    }
    // The allowance holds for one attempt; another unaligned write is refused unless a new short
    // write sets it again.
    o->resume = -1;
    long long unit = unit_of(*o, (uint64_t)pos);
    unsigned long lim = 0;
    if (take_fault(d, PLAT_FAULT_WRITE_ERROR, unit)) return fail(EIO);
    bool short_write = take_fault(d, PLAT_FAULT_SHORT_WRITE, unit, &lim) && lim < n;
    if (short_write) n = lim;
    if (n == 0) return 0;
    if (o->kind == KIND_EMMC) {
        // pwrite does not move the file offset, so it is advanced afterwards by the bytes really
        // written.
        ssize_t w = pwrite(fd, buf, n, pos);
        if (w < 0) return -1;
        ::lseek(fd, pos + w, SEEK_SET);
        log_op(d, 'W', (uint64_t)pos, (uint64_t)w);
        return w;
    }
    if (nand) {
        uint64_t first = (uint64_t)pos / o->writesize, last = ((uint64_t)pos + n - 1) / o->writesize;
        // All pages are checked before any count goes up, so a refused write uses up no programs
        // on the earlier pages.
        if (o->nop)
            for (uint64_t p = first; p <= last; p++)
                if (d.programs[p] >= o->nop) return fail(EIO);
        for (uint64_t p = first; p <= last; p++) d.programs[p]++;
    }
    if (!program(fd, (const uint8_t *)buf, n, (uint64_t)pos)) return fail(EIO);
    ::lseek(fd, pos + (off_t)n, SEEK_SET);
    // Set only after an injected short write has been stored, at the offset where the next write
    // has to continue.
    if (short_write) o->resume = pos + (off_t)n;
    log_op(d, 'W', (uint64_t)pos, n);
    return (ssize_t)n;
}

// Takes the entry out of the map before the descriptor is closed. Otherwise another thread could
// be given the same number by open and lose its new entry.
int close(int fd) {
    std::unique_ptr<Open> o;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto it = g_open.find(fd);
        if (it == g_open.end()) return fail(EBADF);
        o = std::move(it->second);
        g_open.erase(it);
    }
    if (o->oobfd >= 0) ::close(o->oobfd);
    return ::close(fd);
}

}  // namespace plat_emul

namespace {
bool make_dirs(const std::string &file) {
    // Starting at 1 skips the root slash. For "/a/b/c" this makes "/a" and "/a/b"; the last part
    // is the file itself and is not created.
    for (size_t p = 1; (p = file.find('/', p)) != std::string::npos; p++) {
        std::string dir = file.substr(0, p);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool create_data(const std::string &file, uint64_t size, unsigned seed) {
    if (file.empty() || !make_dirs(file)) return false;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A new partition holds repeatable garbage instead of 0xFF, so MTD code that programs without
    // erasing gets wrong data.
    bool ok = fill_garbage(fd, 0, size, seed);
    ::close(fd);
    // A spare area left from a former partition is removed; ensure_oob builds a new one when it is
    // needed.
    unlink((file + ".oob").c_str());
    return ok;
}

bool write_text(const std::string &file, const std::string &text) {
    FILE *f = fopen(file.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed in either case and errors in
    // flushing the buffer are noticed.
    return fclose(f) == 0 && ok;
}
}  // namespace

extern "C" int plat_mtd_emul_create(const char *path, const struct plat_mtd_geometry *geo, unsigned seed) {
    if (!path || !geo) return -1;
    std::string file = resolve(path);
    if (!create_data(file, geo->size, seed)) return -1;
    // The type is written as a number, which read_geometry accepts besides the names nor, nand and
    // dataflash.
    std::string text = "type=" + std::to_string(geo->type) + "\nerasesize=" + std::to_string(geo->erasesize) +
                       "\nwritesize=" + std::to_string(geo->writesize) + "\n";
    if (geo->oobsize) text += "oobsize=" + std::to_string(geo->oobsize) + "\n";
    if (geo->bad && *geo->bad) text += std::string("bad=") + geo->bad + "\n";
    if (!write_text(geometry_file(file), text)) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    // Forgets the faults, log and program counts of the former partition, so faults must be
    // planted after creation.
    g_devices.erase(file);
    return 0;
}

extern "C" int plat_emmc_emul_create(const char *path, uint64_t size, uint32_t sector, unsigned seed) {
    if (!path) return -1;
    std::string file = resolve(path);
    if (!create_data(file, size, seed)) return -1;
    // No ro line is written, so the partition is writable until BLKROSET says otherwise.
    if (!write_text(file + ".geometry", "sector=" + std::to_string(sector) + "\n")) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    g_devices.erase(file);
    return 0;
}

extern "C" int plat_emul_fault(const char *path, int kind, long long where, unsigned long arg, int count) {
    if (!path || kind < PLAT_FAULT_GETBAD_ERRNO || kind > PLAT_FAULT_IOCTL_FAIL) return -1;
    std::string file = resolve(path);
    if (file.empty()) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    // Makes the Device entry if there is none yet, so faults can be planted before the partition
    // is opened.
    g_devices[file].faults.push_back(Fault{kind, where, arg, count});
    return 0;
}

extern "C" void plat_emul_faults_clear(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto &kv : g_devices) kv.second.faults.clear();
}

extern "C" size_t plat_emul_ops(const char *path, struct plat_emul_op *ops, size_t max) {
    if (!path) return 0;
    std::string file = resolve(path);
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_devices.find(file);
    if (it == g_devices.end()) return 0;
    const auto &log = it->second.log;
    for (size_t i = 0; i < max && i < log.size(); i++) ops[i] = log[i];
    // Returns the number of logged operations even when fewer were copied, so a call with max 0
    // gives the array size needed.
    return log.size();
}

extern "C" unsigned plat_emul_program_count(const char *path, uint64_t page) {
    if (!path) return 0;
    std::string file = resolve(path);
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_devices.find(file);
    if (it == g_devices.end()) return 0;
    // Uses find instead of [], so asking about a page that was never programmed adds no entry.
    auto p = it->second.programs.find(page);
    return p == it->second.programs.end() ? 0 : p->second;
}

// Clears the recorded history of all devices. The stored data, bad blocks, read-only flags and
// open descriptors remain as they are.
extern "C" void plat_emul_reset(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto &kv : g_devices) {
        kv.second.faults.clear();
        kv.second.log.clear();
        kv.second.programs.clear();
    }
}

#endif
