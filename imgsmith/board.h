// What the image tool does to the rest of the phone: detaching as a daemon,
// stopping the other processes, feeding the watchdog, switching the LCD
// backlight off and resetting the board through its /proc control files.
// Every board and process access goes through platform/plat_board.h.
// Messages go to standard output, flushed at once.
#pragma once

#include <cstddef>

namespace imgsmith {

// The processes a kill pass spares. "sh" and "-sh" match a process name only
// when equal to it; the other entries match anywhere in the name.
constexpr int PROC_KEEP_COUNT = 7;
extern const char *const proc_keep_list[PROC_KEEP_COUNT];

constexpr const char *BOARD_WATCHDOG = "/proc/keypad/watchdog";
constexpr const char *BOARD_LCD_BKLIGHT = "/proc/keypad/lcd_bklight";
constexpr const char *BOARD_DSPLINK = "/proc/dsplink";

// Writes text (without its zero byte) into a control file opened read-write;
// the outcome of the write is not looked at. 0, or -5 when it cannot be opened.
int proc_write_text(const char *path, const char *text);
// Reads at most n bytes of a file: the count (negative when the read fails),
// or -5 when it cannot be opened.
int proc_read_text(const char *path, char *buf, size_t n);

// The name of a process from /proc/<pid>/cmdline (name: 256 bytes). 0, or -14
// when no name can be derived (missing, kernel thread, one-character name).
constexpr size_t PROC_NAME_SIZE = 256;
int proc_name(char *name, const char *pid);
// The name from n bytes of a command line in buf, which has room for n + 1
// bytes (n at most PROC_CMDLINE_MAX). 0 or -14, as proc_name.
constexpr size_t PROC_CMDLINE_MAX = 256;
int proc_name_parse(char *name, char *buf, int n);

// 1 to spare the process, 0 to kill it. A process without a name is spared.
int proc_keep_match(const char *pid, const char *const *list, int count, int keep);

// One kill pass over /proc (SIGTERM, 10 ms, SIGKILL), sparing the tool itself,
// processes 1 to 9 and those the keep list spares. 0, or -14 when /proc
// cannot be read.
int kill_processes(const char *const *list, int count, int keep);

// The kill sequence of -k and -q: sync, watchdog, two kill passes. 0.
int kill_all();

int lcd_backlight(const char *text);
int watchdog_write(const char *text);

// Resets the board through the DSP link (when present) and the watchdog. With
// exit_request it then waits for the reset and ends the process with 0.
int board_reboot(int exit_request);

// Detaches into a new session: returns 0 in the child; the caller ends with 0,
// or with 1 after a message when the fork fails.
int daemonize();

}  // namespace imgsmith
