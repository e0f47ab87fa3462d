/* The board and process seam: signals, sync, sleeps, the board's /proc control
 * files and process listings, and fork. On the phone these are the system
 * calls. In a development build with PHONE_ROOT set, paths resolve under the
 * root (a test builds a fake /proc tree there) and signals, sync and sleeps are
 * only recorded in the journal (plat_journal()), one line each:
 *     kill <pid> SIGTERM | kill <pid> SIGKILL | kill <pid> <number>
 *     sync
 *     usleep <microseconds>
 *     sleep <seconds>
 *     write <platform path> <text>     (a control file written)
 * A development build without PHONE_ROOT sends real signals only inside a
 * PID namespace named by PHONE_PIDNS (see plat_board_signal()). */
#ifndef PLAT_BOARD_H
#define PLAT_BOARD_H

#include <dirent.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends sig to one process. pid must be above 0 (no group or broadcast
 * signals). 0, or -1 with errno set. */
int plat_board_signal(int pid, int sig);

void plat_board_sync(void);
void plat_board_usleep(unsigned long usec);
void plat_board_sleep(unsigned int sec);

/* Opens a board file (a platform path such as "/proc/keypad/watchdog"),
 * never creating it. The descriptor or -1 with errno set. */
int plat_board_open(const char *path, int flags);

/* Writes len bytes into an existing board file opened read-write.
 * 0 written, -1 the file cannot be opened, -2 the write failed. */
int plat_board_write(const char *path, const void *data, size_t len);

/* Directory listing of a platform path ("/proc"), or NULL with errno set. */
DIR *plat_board_opendir(const char *path);

/* 1 when the platform path names a directory, else 0. */
int plat_board_isdir(const char *path);

/* fork(); under PHONE_ROOT a line "fork=fail" in $PHONE_ROOT/faults makes it
 * fail with EAGAIN. */
pid_t plat_board_fork(void);

#ifdef __cplusplus
}
#endif

#endif
