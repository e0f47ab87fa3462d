/* The updater's shell, sleep, sync and reboot seam. On the phone these are the
 * system shell (system/popen) and the real calls. With an emulated phone
 * (PHONE_ROOT set in a development build) only the fixed command strings the
 * updater runs are recognised; they are acted out on the files under the root
 * and written to the journal. Every other command is refused and journalled.
 * A development build without PHONE_ROOT runs no command at all ("reboot"
 * then ends the process with PLAT_REBOOT_EXIT). Nothing here mounts, kills
 * or reboots this machine. */
#ifndef PLAT_SHELL_H
#define PLAT_SHELL_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of an emulated phone's process that ran "reboot". */
#define PLAT_REBOOT_EXIT 222

/* system(3): the command's wait status, or -1 when it could not be run (or,
 * emulated, when the command is not one of the known strings). An emulated
 * "reboot" journals and ends the process with PLAT_REBOOT_EXIT, unless the
 * fault reboot_fail_times=N makes the first N fail. */
int plat_system(const char *cmd);

/* popen(cmd, "r") and its pclose. Emulated, the known pipelines are run over
 * the root's files and their output handed out as a memory stream. */
FILE *plat_popen_read(const char *cmd);
int plat_pclose(FILE *f);

/* sleep(3) and sync(2); emulated they are only journalled. */
void plat_sleep(unsigned seconds);
void plat_sync(void);

/* Nonzero in a development build run without PHONE_ROOT: the phone's
 * stand-ins then change nothing on this machine. */
int plat_dev_unrooted(void);

/* Copies the platform file src to dst without following a link at dst: dst is
 * removed first and created afresh (exclusive, no link following) with the
 * given mode. 0, or -1 with errno set (EPERM when plat_dev_unrooted()). */
int plat_copy_file(const char *src, const char *dst, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
