/*
 * Runs shell commands, short read pipelines, sleeps, syncs and file copies, for real or against
 * the emulated phone. With a root set, a command is matched as an exact string: some are only
 * written to the journal, others are acted out on files under the root, and unknown ones are
 * refused. In a build for the phone, commands go to system and popen instead. A stream from
 * plat_popen_read must be closed with plat_pclose.
 */
#include "plat_shell.h"

#include "plat_fault.h"
#include "plat_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

// Also returns false when a read fails midway. out may then hold part of the file, so the result
// must be checked before the text is used.
bool read_platform_file(const char *p, std::string &out) {
    std::string path = plat::path(p);
    if (path.empty())
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return n == 0;
}

// A final newline adds no extra entry, but blank lines inside the text are kept, because the
// positions of the newlines alone decide the split.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            v.push_back(text.substr(pos));
            break;
        }
        v.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return v;
}

// cut -d D -f N of one line: a line without the delimiter passes whole.
std::string cut_field(const std::string &line, char d, int n) {
    if (line.find(d) == std::string::npos)
        return line;
    // For "a.b.c" with '.' and n = 2, start moves to 2 and end is 3, giving "b". Too few fields
    // give an empty string.
    size_t start = 0;
    for (int i = 1; i < n; i++) {
        size_t p = line.find(d, start);
        if (p == std::string::npos)
            return std::string();
        start = p + 1;
    }
    size_t end = line.find(d, start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// "cat FILE [| grep PAT] [| cut -d C -f N]" over a platform file.
std::string pipeline(const char *file, const char *grep, char cut_delim, int cut_field_no) {
    // An unreadable file gives empty output and no error, just as the last stage of a shell
    // pipeline would see no input.
    std::string text, out;
    if (!read_platform_file(file, text))
        return out;
    for (const auto &l : lines_of(text)) {
        if (grep && l.find(grep) == std::string::npos)
            continue;
        out += cut_delim ? cut_field(l, cut_delim, cut_field_no) : l;
        out += '\n';
    }
    return out;
}

// Returns 0 even when the directory cannot be opened, since rm -f does not complain about missing
// files. Entries are checked and removed relative to the open directory.
int remove_firmware_files() {
    std::string dir = plat::path("/tmp");
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    int fd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        // Only the first eight characters are compared, so "firmware.too" is removed and
        // "fwcourier" stays.
        if (strncmp(e->d_name, "firmware", 8) != 0)
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;  // rm -f leaves directories alone
        unlinkat(fd, e->d_name, 0);
        plat_journal("rm /tmp/%s", e->d_name);
    }
    closedir(d);
    return 0;
}

// Starts the program in the background without waiting for it. The parent returns 0 once fork
// succeeds, so a failed execve shows only as exit code 127 of the child, not in this result.
int start_copy() {
    std::string prog = plat::path("/tmp/fwcourier");
    std::string log = plat::path("/tmp/fwcourier.out");
    if (prog.empty() || log.empty())
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        char *argv[] = {const_cast<char *>("/tmp/fwcourier"), nullptr};
        execve(prog.c_str(), argv, environ);
        _exit(127);
    }
    plat_journal("started /tmp/fwcourier pid=%d", (int)pid);
    return 0;
}

// Answers in the form system() uses, a wait status with the exit code in the second byte: 1 << 8
// (256) means exit code 1. The whole string must match, so a caller that changes even one space
// gets the command refused with -1.
int emulated_system(const char *cmd) {
    static const char *const recorded[] = {
        "killall provd.exx",
        "mount -t yaffs2 -o rw /dev/mtdblock12 /data",
        "mount -t yaffs2 -o rw /dev/mtdblock11 /config",
        "mount -t jffs2 -o rw /dev/mtdblock11 /config",
        "mount --bind /config/etc /etc",
    };
    for (const char *r : recorded)
        if (strcmp(cmd, r) == 0) {
            plat_journal("system %s", cmd);
            return 0;
        }
    if (strcmp(cmd, "reboot") == 0) {
        static long failed = 0;  // a fault can make the first reboots fail
        // With reboot_fail_times at 2, the first two calls return 256 and the third ends the
        // process. The count lasts as long as the process.
        if (failed < plat_fault_int("reboot_fail_times", 0)) {
            failed++;
            plat_journal("system reboot failed");
            return 1 << 8;
        }
        plat_journal("system reboot");
        // _exit skips stdio cleanup, so output still buffered would be lost without this flush.
        fflush(nullptr);
        _exit(PLAT_REBOOT_EXIT);
    }
    if (strcmp(cmd, "cp /tmp/firmware.too /tmp/fwcourier") == 0) {
        plat_journal("system %s", cmd);
        return plat_copy_file("/tmp/firmware.too", "/tmp/fwcourier", 0700) == 0 ? 0 : 1 << 8;
    }
    if (strcmp(cmd, "chmod 770 /config") == 0) {
        plat_journal("system %s", cmd);
        std::string p = plat::path("/config");
        return !p.empty() && chmod(p.c_str(), 0770) == 0 ? 0 : 1 << 8;
    }
    if (strcmp(cmd, "rm -f /tmp/firmware*") == 0) {
        plat_journal("system %s", cmd);
        return remove_firmware_files();
    }
    if (strcmp(cmd, "/tmp/fwcourier &") == 0) {
        plat_journal("system %s", cmd);
        return start_copy() == 0 ? 0 : 127 << 8;
    }
    plat_journal("refused system %s", cmd);
    return -1;
}

FILE *memory_stream(const std::string &text) {
    // The extra byte keeps the size above zero for empty text and leaves room for a terminator.
    // The buffer belongs to the stream and goes away with fclose.
    FILE *f = fmemopen(nullptr, text.size() + 1, "w+");
    if (!f)
        return nullptr;
    if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) {
        fclose(f);
        return nullptr;
    }
    // The flush moves the text into the memory buffer, and the rewind lets the caller read from
    // its first byte.
    fflush(f);
    rewind(f);
    return f;
}

}  // namespace

// A development build reaches a phone only through PHONE_ROOT: without it no
// command runs here, and "reboot" ends the process as on an emulated phone.
extern "C" int plat_dev_unrooted(void) {
#ifdef PHONE_DEV_BUILD
    return !plat_emulated();
#else
    return 0;
#endif
}

static bool dev_without_root() { return plat_dev_unrooted() != 0; }

extern "C" int plat_system(const char *cmd) {
    if (!cmd)
        return -1;
    if (plat_emulated())
        return emulated_system(cmd);
    if (dev_without_root()) {
        fprintf(stderr, "not run without PHONE_ROOT: %s\n", cmd);
        if (strcmp(cmd, "reboot") == 0)
            _exit(PLAT_REBOOT_EXIT);
        return -1;
    }
    // Only a build for the phone gets here: a development build has already returned, with or
    // without a root.
    return system(cmd);
}

extern "C" FILE *plat_popen_read(const char *cmd) {
    if (!cmd)
        return nullptr;
    if (dev_without_root()) {
        fprintf(stderr, "not run without PHONE_ROOT: %s\n", cmd);
        errno = EPERM;
        return nullptr;
    }
    if (!plat_emulated())
        return popen(cmd, "r");
    // Each accepted pipeline is computed in memory, with no shell. A mounts line "/dev/root /
    // yaffs2 rw 0 0" gives "yaffs2" for field 3.
    std::string out;
    if (strcmp(cmd, "cat /proc/hwversion | cut -d \".\" -f1") == 0)
        out = pipeline("/proc/hwversion", nullptr, '.', 1);
    else if (strcmp(cmd, "cat /proc/mounts | grep /dev/root | cut -d ' ' -f3") == 0)
        out = pipeline("/proc/mounts", "/dev/root", ' ', 3);
    else if (strcmp(cmd, "cat /proc/mounts | grep /etc") == 0)
        out = pipeline("/proc/mounts", "/etc", 0, 0);
    else {
        plat_journal("refused popen %s", cmd);
        errno = EPERM;
        return nullptr;
    }
    plat_journal("popen %s", cmd);
    return memory_stream(out);
}

extern "C" int plat_pclose(FILE *f) {
    if (!f)
        return -1;
    // An emulated stream has no child process to wait for, so fclose ends it. The choice follows
    // the current setting, not the stream, so PHONE_ROOT must not change between opening and
    // closing.
    if (plat_emulated())
        return fclose(f) == 0 ? 0 : -1;
    return pclose(f);
}

extern "C" void plat_sleep(unsigned seconds) {
    if (plat_emulated()) {
        plat_journal("sleep %u", seconds);
        return;
    }
    sleep(seconds);
}

extern "C" void plat_sync(void) {
    if (plat_emulated()) {
        plat_journal("sync");
        return;
    }
    sync();
}

// Replaces dst with a new file holding the bytes of src. The old dst is removed before the copying
// starts, so a failure after that leaves no dst at all, neither the old one nor a partial one.
extern "C" int plat_copy_file(const char *src, const char *dst, mode_t mode) {
    if (dev_without_root()) {
        fprintf(stderr, "not copied without PHONE_ROOT: %s\n", dst ? dst : "");
        errno = EPERM;
        return -1;
    }
    std::string s = plat::path(src ? src : ""), d = plat::path(dst ? dst : "");
    if (s.empty() || d.empty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int in = open(s.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    if (unlink(d.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    // O_EXCL insists on creating the file, so if the name has reappeared since the unlink, even as
    // a symlink, the open fails and nothing is written through it.
    int out = open(d.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    char buf[65536];
    ssize_t n;
    int rc = 0;
    while ((n = read(in, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = -1;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, (size_t)(n - off));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                rc = -1;
                break;
            }
            // write may take less than asked: if 4096 of 65536 bytes are taken, the next pass
            // sends the other 61440.
            off += w;
        }
        if (rc)
            break;
    }
    int e = errno;
    // open applies the umask, so 0770 under a umask of 022 would become 0750; fchmod sets the
    // exact bits.
    if (rc == 0 && (fchmod(out, mode) != 0 || fsync(out) != 0)) {
        rc = -1;
        e = errno;
    }
    close(in);
    // A write error can surface as late as close, so that also fails the copy. An earlier error
    // keeps its own errno in e.
    if (close(out) != 0 && rc == 0) {
        rc = -1;
        e = errno;
    }
    if (rc != 0) {
        unlink(d.c_str());
        errno = e;
        return rc;
    }
    plat_journal("copy %s %s %04o", src, dst, (unsigned)mode);
    return 0;
}
