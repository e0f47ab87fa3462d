/*
 * Looks up values in key=value files, and reads injected faults from /faults by the same lookup,
 * but only under emulation.
 */
#include "plat_fault.h"

#include "plat_path.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" int plat_kv_get(const char *path, const char *key, char *out, size_t size) {
    if (!path || !key || !out || size == 0)
        return -1;
    std::string p = plat::path(path);
    FILE *f = p.empty() ? nullptr : fopen(p.c_str(), "re");
    if (!f)
        return -1;
    char line[1024];
    size_t kl = strlen(key);
    int rc = -1;
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        // Requiring '=' right after the key stops "mac" from matching "mac2=...".
        if (strncmp(line, key, kl) == 0 && line[kl] == '=') {
            size_t vl = strlen(line + kl + 1);
            // The first matching line decides: if its value does not fit with its terminator, the
            // lookup fails and out stays unchanged.
            if (vl < size) {
                memcpy(out, line + kl + 1, vl + 1);
                rc = 0;
            }
            break;
        }
    }
    fclose(f);
    return rc;
}

extern "C" int plat_fault(const char *key, char *out, size_t size) {
    if (!plat_emulated())
        return -1;
    return plat_kv_get("/faults", key, out, size);
}

extern "C" long plat_fault_int(const char *key, long def) {
    char v[64];
    if (plat_fault(key, v, sizeof v) != 0)
        return def;
    char *end;
    long n = strtol(v, &end, 0);
    // Text without a leading number yields def; base 0 also accepts forms such as 0x10.
    return end == v ? def : n;
}
