/*
 * Answers device queries from the key=value file /phone/device, with defaults for missing values.
 * The MAC string call and the wildcard expansion both go through device_mac, so one injected fault
 * or malformed address affects both.
 */
#include "hwquery.h"

#include "plat_fault.h"
#include "plat_path.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const char kDevice[] = "/phone/device";

// Yields twelve hex digits plus the terminator, or false for an injected dq_mac fault or a stored
// value of another length or with other characters.
bool device_mac(char mac[13]) {
    if (plat_fault_int("dq_mac", 0) != 0)
        return false;
    char v[64];
    if (plat_kv_get(kDevice, "mac", v, sizeof v) != 0)
        strcpy(v, "001565000001");
    if (strlen(v) != 12)
        return false;
    for (int i = 0; i < 12; i++)
        if (!isxdigit((unsigned char)v[i]))
            return false;
    memcpy(mac, v, 13);
    return true;
}

}  // namespace

extern "C" int dq_get_network_proto(int) {
    char v[32];
    if (plat_kv_get(kDevice, "network_mode", v, sizeof v) != 0)
        return 1;
    return atoi(v);
}

extern "C" int dq_get_MAC_string(int, char *out, int size) {
    char mac[13];
    if (!out || size < 13 || !device_mac(mac))
        return -1;
    memcpy(out, mac, 13);
    return 0;
}

extern "C" int dq_replace_wildcards(const char *in, int, char *out, int size) {
    if (!in || !out || size <= 0)
        return -1;
    out[0] = '\0';
    char mac[13];
    bool have_mac = device_mac(mac);
    std::string plain = have_mac ? mac : "", colon;
    for (size_t i = 0; have_mac && i < 12; i += 2) {
        if (i)
            colon += ':';
        colon += plain.substr(i, 2);
    }
    std::string res;
    for (const char *p = in; *p;) {
        // The longer name is tested first, because "$MAC" is its prefix and would otherwise match
        // and leave "_NO_COLON" in the output.
        if (strncmp(p, "$MAC_NO_COLON", 13) == 0) {
            if (!have_mac)
                return -1;
            res += plain;
            p += 13;
        } else if (strncmp(p, "$MAC", 4) == 0) {
            if (!have_mac)
                return -1;
            res += colon;
            p += 4;
        } else {
            res += *p++;
        }
    }
    // Longer results are cut to size - 1 bytes, still with a return of 0.
    size_t n = res.size() < (size_t)size - 1 ? res.size() : (size_t)size - 1;
    memcpy(out, res.data(), n);
    out[n] = '\0';
    return 0;
}
