/* Where the programs find the phone: every absolute platform path goes through
 * plat_path(). In a development build, when PHONE_ROOT is set, paths are looked
 * up under it; a build for the phone always uses the path as given. */
#ifndef PLAT_PATH_H
#define PLAT_PATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The emulation root, or NULL when the real phone is reached. */
const char *plat_root(void);

/* Nonzero when the phone is emulated under plat_root(). */
int plat_emulated(void);

/* Resolve an absolute platform path into out (size bytes). Relative paths are
 * returned unchanged. Returns 0, or -1 when the result does not fit. */
int plat_path(const char *path, char *out, size_t size);

/* Append one line to the emulated phone's journal ($PHONE_ROOT/journal):
 * what would have been done to the board. Returns 0, or -1 on failure or
 * when the phone is not emulated. */
int plat_journal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}

#include <string>

namespace plat {
/* plat_path() for C++ callers; an over-long result yields an empty string. */
std::string path(const char *p);
inline std::string path(const std::string &p) { return path(p.c_str()); }
}  // namespace plat
#endif

#endif
