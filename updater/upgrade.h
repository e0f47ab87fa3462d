/* Start-up of fwcourier, its helpers and the reboot loop. */
#ifndef UPGRADE_H
#define UPGRADE_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The program: -1 after the first run; otherwise it does not return. */
int up_main(int argc, char **argv);

/* sync, then "reboot" until it takes; never returns. */
void up_sys_reboot(void) __attribute__((noreturn));

/* First output line of a shell command into buf (size bytes). 0, or -1 when
 * the command cannot be started. */
int get_cmd_first_line(const char *cmd, char *buf, int size);

/* The download library's log callback: into the updater's log. */
void download_log_cb(int module, int level, const char *fmt, ...);

/* The "patch" rule: when the last path segment of url contains "patch", the
 * five characters after the last "/" are removed. out: 1024 bytes. */
void up_patch_url(const char *url, char *out, int size);

#ifdef __cplusplus
}
#endif

#endif
