/* Faults injected into the emulated phone's service stand-ins: the file
 * $PHONE_ROOT/faults holds key=value lines. Never consulted on the phone. */
#ifndef PLAT_FAULT_H
#define PLAT_FAULT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the value of key into out. 0 when the key is set, -1 otherwise (no
 * emulation, no file, no key, or a value that does not fit). */
int plat_fault(const char *key, char *out, size_t size);

/* The key's value as an integer, or def when it is not set. */
long plat_fault_int(const char *key, long def);

/* Reads key=value lines of a platform file ("/phone/device"); same results
 * as plat_fault. */
int plat_kv_get(const char *path, const char *key, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
