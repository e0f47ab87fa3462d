/*
 * Stops other processes, resets the board and detaches the tool, mostly by writing short texts
 * into /proc control files. A kill pass walks /proc, derives a name for each numeric entry and
 * compares it with a keep list before signalling. The backlight and watchdog helpers return 0 even
 * when their file cannot be opened, so the sequences built on them run to the end; board_reboot
 * looks at one write's result, to choose another reset path.
 */
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_board.h"
#include "say.h"

namespace imgsmith {
namespace {

// A /proc entry that names a process: digits only, a value above 0 that fits.
long entry_pid(const char *name) {
    if (name[0] < '0' || name[0] > '9')
        return -1;
    long v = 0;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        v = v * 10 + (*p - '0');
        if (v > 0x7fffffffL)
            return -1;
    }
    return v > 0 ? v : -1;
}

// The bare shell names need equality, since a substring test for "sh" would also spare sshd;
// "getty" may match inside "/sbin/getty".
bool keep_entry_matches(const char *entry, const char *name) {
    if (strcmp(entry, "sh") == 0 || strcmp(entry, "-sh") == 0)
        return strcmp(entry, name) == 0;
    return strstr(name, entry) != nullptr;
}

}  // namespace

const char *const proc_keep_list[PROC_KEEP_COUNT] = {
    "init", "getty", "sh", "-sh", "telnetd", "/bin/sh", "-/bin/sh",
};

int proc_write_text(const char *path, const char *text) {
    if (plat_board_write(path, text, strlen(text)) == -1)
        return -5;
    return 0;
}

int proc_read_text(const char *path, char *buf, size_t n) {
    int fd = plat_board_open(path, O_RDONLY);
    if (fd < 0)
        return -5;
    size_t got = 0;
    int rc = 0;
    // One read may return fewer bytes than asked, so this goes on until n bytes or the end of the
    // file.
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            rc = -1;
            break;
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc < 0 ? rc : (int)got;
}

int proc_name_parse(char *name, char *buf, int n) {
    // Also catches the negative results of proc_read_text and the empty command line of a kernel
    // thread.
    if (n <= 2 || n > (int)PROC_CMDLINE_MAX)
        return -14;
    buf[n] = '\0';
    size_t first_len = strlen(buf);
    const char *p = buf;
    // More arguments follow the first. "/bin/sh" with "/etc/rc.sh" gives "rc.sh"; a lone "/bin/sh"
    // has n = 8 and first_len = 7, so it keeps its path and matches that keep entry.
    if ((size_t)n > first_len + 1) {
        if (strcmp(buf, "/bin/sh") == 0 || strcmp(buf, "/bin/ash") == 0)
            p = buf + first_len + 1;
        const char *slash = strrchr(p, '/');
        if (slash)
            p = slash + 1;
        // For "/bin/busybox" with "telnetd" the slash step leaves "busybox"; bb + 7 is its zero
        // byte and bb + 8 the applet name.
        const char *bb = strstr(p, "busybox");
        if (bb && bb + 7 < buf + n)
            p = bb + 8;
    }
    size_t len = strnlen(p, PROC_NAME_SIZE - 1);
    memcpy(name, p, len);
    name[len] = '\0';
    return 0;
}

int proc_name(char *name, const char *pid) {
    char path[64];
    if (snprintf(path, sizeof path, "/proc/%s/cmdline", pid) >= (int)sizeof path)
        return -14;
    // One spare byte keeps every scan inside the bytes read.
    char buf[PROC_CMDLINE_MAX + 1];
    int n = proc_read_text(path, buf, PROC_CMDLINE_MAX);
    return proc_name_parse(name, buf, n);
}

int proc_keep_match(const char *pid, const char *const *list, int count, int keep) {
    char name[PROC_NAME_SIZE];
    if (proc_name(name, pid) != 0)
        return 1;
    for (int i = 0; i < count; i++)
        if (list[i] && keep_entry_matches(list[i], name))
            return keep ? 1 : 0;
    return 0;
}

int kill_processes(const char *const *list, int count, int keep) {
    long self = (long)getpid();
    DIR *dir = plat_board_opendir("/proc");
    if (!dir) {
        say("opendir /proc failed\n");
        return -14;
    }
    while (struct dirent *e = readdir(dir)) {
        long pid = entry_pid(e->d_name);
        if (pid < 0 || pid == self || pid <= 9)
            continue;
        // Without a list no name is looked up and every remaining process is signalled.
        if (list && count >= 1 && proc_keep_match(e->d_name, list, count, keep))
            continue;
        say("kill proc(pid=%s)\n", e->d_name);
        plat_board_signal((int)pid, SIGTERM);
        plat_board_usleep(10000);
        plat_board_signal((int)pid, SIGKILL);
    }
    closedir(dir);
    return 0;
}

int kill_all() {
    plat_board_sync();
    plat_board_sleep(1);
    watchdog_write("0");
    kill_processes(proc_keep_list, PROC_KEEP_COUNT, 1);
    watchdog_write("0");
    // The first scan can miss a process started while it ran; this one reads /proc afresh.
    kill_processes(proc_keep_list, PROC_KEEP_COUNT, 1);
    watchdog_write("0");
    plat_board_sync();
    plat_board_sleep(1);
    return 0;
}

int lcd_backlight(const char *text) {
    proc_write_text(BOARD_LCD_BKLIGHT, text);
    return 0;
}

int watchdog_write(const char *text) {
    proc_write_text(BOARD_WATCHDOG, text);
    return 0;
}

int board_reboot(int exit_request) {
    if (plat_board_isdir(BOARD_DSPLINK)) {
        proc_write_text("/proc/dsplink/bklight", "0");
        plat_board_usleep(500000);
        // Non-zero only when the file cannot be opened; the two other files are then tried.
        if (proc_write_text("/proc/dsplink/reset", "1") != 0) {
            proc_write_text("/proc/dsplink/rstsw", "1");
            proc_write_text("/proc/dsplink/rsthw", "1");
        }
    }
    plat_board_sync();
    plat_board_sleep(1);
    lcd_backlight("0");
    plat_board_usleep(500000);
    watchdog_write("201");
    plat_board_usleep(500000);
    watchdog_write("1");
    if (exit_request) {
        plat_board_sleep(60000);
        fflush(stdout);
        exit(0);
    }
    return 0;
}

int daemonize() {
    umask(0);
    setsid();
    // Text still buffered at the fork would be printed by both processes.
    fflush(stdout);
    pid_t pid = plat_board_fork();
    if (pid < 0) {
        say("failed to fork,%m\n");
        exit(1);
    }
    if (pid > 0)
        exit(0);
    // setsid fails in a process group leader; the forked child is not one, so it gets its own
    // session here.
    setsid();
    return 0;
}

}  // namespace imgsmith
