/*
 * Passes signals, sync, sleeps, board file access and fork to the system, or records them when the
 * phone is emulated. Under emulation signals, sync and sleeps only write a journal line and
 * return, while file calls still work on real files at the resolved path. Board writes are both
 * journalled and carried out. In development builds without emulation, a signal must first pass
 * the PID namespace check.
 */
#include "plat_board.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "plat_path.h"

namespace {

// An empty string stands for a null path or one that could not be resolved; callers test for it
// before using the result.
std::string resolved(const char *path) { return path ? plat::path(path) : std::string(); }

// Null means the signal has no name here, and the journal then shows its number.
const char *signame(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGKILL: return "SIGKILL";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return nullptr;
    }
}

#ifdef PHONE_DEV_BUILD
// A development machine never has its own processes signalled: real signals
// go out only from inside a PID namespace that the caller named on purpose
// (PHONE_PIDNS holds the "pid:[inode]" link of that namespace) and that is
// not the initial one.
bool real_signals_allowed() {
    // Limits the message to once per process; the namespace itself is checked again on each call.
    static bool warned = false;
    bool allowed = false;
    const char *want = getenv("PHONE_PIDNS");
    char link[64];
    // readlink does not terminate its result, so one byte is held back for the NUL added below.
    ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (want && *want && n > 0) {
        link[n] = '\0';
        if (strcmp(link, want) == 0 && strcmp(link, "pid:[4026531836]") != 0)
            allowed = true;
    }
    if (!allowed && !warned) {
        warned = true;
        fprintf(stderr, "signals refused: not inside the PID namespace named by PHONE_PIDNS\n");
    }
    return allowed;
}

// Needs the whole line to equal key=value, so "fork=fail" matches but "fork=failed" does not.
bool fault_set(const char *key, const char *value) {
    std::string file = resolved("/faults");
    FILE *f = file.empty() ? nullptr : fopen(file.c_str(), "re");
    if (!f)
        return false;
    char line[256];
    std::string want = std::string(key) + "=" + value;
    bool hit = false;
    while (!hit && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        hit = want == line;
    }
    fclose(f);
    return hit;
}
#endif

}  // namespace

extern "C" int plat_board_signal(int pid, int sig) {
    // kill treats 0 and negative pids as process groups or broadcasts, so they are refused before
    // anything is journalled or sent.
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (plat_emulated()) {
        const char *name = signame(sig);
        if (name)
            plat_journal("kill %d %s", pid, name);
        else
            plat_journal("kill %d %d", pid, sig);
        return 0;
    }
#ifdef PHONE_DEV_BUILD
    if (!real_signals_allowed()) {
        errno = EPERM;
        return -1;
    }
#endif
    return kill(pid, sig);
}

extern "C" void plat_board_sync(void) {
    if (plat_emulated()) {
        plat_journal("sync");
        return;
    }
    sync();
}

extern "C" void plat_board_usleep(unsigned long usec) {
    if (plat_emulated()) {
        plat_journal("usleep %lu", usec);
        return;
    }
    struct timespec ts;
    ts.tv_sec = (time_t)(usec / 1000000);
    // For usec 1500000 this gives 1 second and 500000000 nanoseconds, keeping tv_nsec below one
    // billion as nanosleep requires.
    ts.tv_nsec = (long)(usec % 1000000) * 1000;
    // nanosleep stores the remaining time back into ts when a signal interrupts it, so the loop
    // finishes the wait instead of starting it over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

extern "C" void plat_board_sleep(unsigned int sec) {
    if (plat_emulated()) {
        plat_journal("sleep %u", sec);
        return;
    }
    struct timespec ts;
    ts.tv_sec = (time_t)sec;
    ts.tv_nsec = 0;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

extern "C" int plat_board_open(const char *path, int flags) {
    std::string p = resolved(path);
    if (p.empty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // O_CREAT is removed so that a missing board file gives an error, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    return open(p.c_str(), (flags & ~O_CREAT) | O_CLOEXEC);
}

extern "C" int plat_board_write(const char *path, const void *data, size_t len) {
    int fd = plat_board_open(path, O_RDWR);
    if (fd < 0)
        return -1;
    if (plat_emulated()) {
        std::string text(static_cast<const char *>(data), len);
        // Control characters become '?', so a newline in the data cannot split the journal entry
        // over two lines.
        for (char &c : text)
            if ((unsigned char)c < 0x20 || c == 0x7f)
                c = '?';
        plat_journal("write %s %s", path, text.c_str());
    }
    ssize_t w = write(fd, data, len);
    // Holds the errno of write, which close could overwrite before the caller reads it.
    int saved = errno;
    close(fd);
    errno = saved;
    return w < 0 ? -2 : 0;
}

extern "C" DIR *plat_board_opendir(const char *path) {
    std::string p = resolved(path);
    if (p.empty()) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return opendir(p.c_str());
}

extern "C" int plat_board_isdir(const char *path) {
    std::string p = resolved(path);
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

extern "C" pid_t plat_board_fork(void) {
#ifdef PHONE_DEV_BUILD
    if (plat_emulated() && fault_set("fork", "fail")) {
        errno = EAGAIN;
        return -1;
    }
#endif
    return fork();
}
