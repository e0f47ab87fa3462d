/* Small services shared by the download library: the library's log hook,
 * file tests and copies, the MD5 of a file, text helpers, a runner for
 * outside programs (no shell) and a PEM/raw file writer. File functions
 * return 0 or a positive value on success and -1 on failure. */
#ifndef DL_UTIL_H
#define DL_UTIL_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library log levels. */
#define DL_LOG_ERR 3
#define DL_LOG_WARN 4
#define DL_LOG_NOTICE 5
#define DL_LOG_INFO 6
#define DL_LOG_DEBUG 7

/* One library log line through the callback given to durl_init, with its
 * module id; nothing is written while the library is not initialised. */
void dl_log_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The handle's ipv6_enable option, read under the handle's lock. */
int dl_ipv6_enabled(void);

/* Kinds of dl_write_to_file. */
#define DL_FILE_PRIVATE_KEY 0
#define DL_FILE_CERT_BODY 2
#define DL_FILE_PREFIX_RAW 3

int dl_string_strip(char *text);
int dl_get_str_cmd(const char *first, const char *second, char *buf, int size);
/* kind 0: data is an EVP_PKEY *, written as PEM without a pass phrase into a
 * file created 0600. */
int dl_write_to_file(const char *path, int kind, const void *data, int length, const char *prefix);
int dl_get_file_mtime(const char *path, time_t *mtime);
int dl_path_is_directory(const char *path);
int dl_get_file_size(const char *path);
int isfromdialpad(const char *text);
void str2lower(char *text, int count, char stop);
char *strdupdelim(const char *begin, const char *end);
int dl_copy_file(const char *src, const char *dst);
/* out: at least 33 bytes (32 hex digits and a zero byte). */
int dl_get_file_md5(const char *path, char *out);
/* Runs the command's words (cut at white space, ";" ends it, at most 63) as a
 * program on the search path, without a shell; returns the wait status. */
int dl_new_system(const char *cmd);
int dl_check_directory(const char *path);

#ifdef __cplusplus
}
#endif

#endif
