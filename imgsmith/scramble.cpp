/*
 * Scrambles and unscrambles byte buffers in place with position-dependent tables, and lets those
 * tables be changed at run time. The encoders and decoders read the shared g_tables, so both
 * directions must run with the same table contents to cancel out. The set_key functions mix a key
 * into g_tables, while scramble_set_tables and scramble_load_keys replace it whole. Key file
 * parsing works on a separate copy, so a rejected file leaves the tables in use untouched.
 */
#include "scramble.h"

#include "say.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace imgsmith {
namespace {

// Stays const so that the starting values can still be fetched after g_tables has been mixed or
// replaced.
const scramble_tables kBuiltin = {
    {0x6e, 0xf1, 0x8d, 0x49, 0x0b, 0xd9, 0x8f, 0x8a, 0x1e, 0x74, 0x3c, 0x77, 0xbf, 0x0c, 0x19, 0x40,
     0x96, 0xa8, 0x7a, 0x68, 0x86, 0xfa, 0x74, 0x06, 0x51, 0x46, 0xba, 0x39, 0x66, 0xed, 0xb0, 0xa2},
    {0x1e, 0x7e, 0x74, 0xae, 0xb5, 0x53, 0x77, 0x1c, 0xe3, 0xe2, 0x48, 0x9f, 0x56, 0x47, 0x23, 0x2e,
     0xed, 0x0f, 0xea, 0xc0, 0x18, 0x31, 0x3e, 0xd7, 0x8a, 0xb0, 0xab, 0x20, 0xd0, 0x15, 0x1c, 0x22},
    {0x73, 0x72, 0xc7, 0x08, 0xb1, 0x99, 0x2a, 0x6b, 0xbf, 0xc3, 0x08, 0xab, 0x89, 0x27, 0xde, 0x04,
     0xc5, 0xa0, 0xa8, 0x47, 0x75, 0x3a, 0xf2, 0x78, 0xeb, 0x34, 0x51, 0xd1, 0x08, 0x4d, 0xb3, 0x03,
     0x0d, 0x9c, 0xf3, 0x5e, 0xa5, 0xd2, 0x48, 0x2c, 0x25, 0x7d, 0x0f, 0xfa, 0x7e, 0x6b, 0x71, 0x56,
     0xb4, 0x89, 0xb1, 0xe8, 0x77, 0x65, 0x39, 0xa8, 0x44, 0x97, 0x43, 0xb9, 0x16, 0xd7, 0x29, 0x63},
    {0x6c, 0x5d, 0x3e, 0x25, 0xcd, 0xcb, 0xb2, 0x69, 0x63, 0xfb, 0xa8, 0xf6, 0x92, 0x6a, 0x60, 0xcc,
     0xee, 0x67, 0x3c, 0xa9, 0x74, 0xcf, 0x56, 0x58, 0x38, 0x34, 0xc3, 0xaa, 0xfc, 0x06, 0x56, 0x29,
     0xf8, 0x5a, 0xc6, 0x2e, 0x8b, 0xbb, 0xea, 0x57, 0x94, 0xce, 0x37, 0x32, 0xff, 0xef, 0x46, 0xf2,
     0x46, 0x77, 0x10, 0x76, 0x9f, 0xa3, 0x86, 0xe6, 0x21, 0x14, 0x7b, 0xaf, 0x48, 0xff, 0xec, 0x9f},
};

// Working copy read by all four cypher functions. Data encoded before a change here needs the
// earlier contents to decode.
scramble_tables g_tables = kBuiltin;

// Folds (encode) or unfolds (decode) every whole 32-byte block.
void fold(uint8_t *p, int len) {
    // Bytes after the last whole block are not folded: with len 70 the blocks start at 0 and 32,
    // and the last 6 bytes stay as they are. Testing len first keeps len - 32 from overflowing for
    // a hugely negative len.
    for (int start = 0; len >= 32 && start <= len - 32; start += 32) {
        for (int k = 0; k < 16; k++) {
            uint8_t &lo = p[start + k];
            uint8_t &hi = p[start + 31 - k];
            // Both bytes are copied first because the references are overwritten below. For lo 5
            // and hi 3, hi becomes 5 and lo becomes 3 - 5 = 254 modulo 256.
            uint8_t a = lo, b = hi;
            hi = a;
            lo = (uint8_t)(b - a);
        }
    }
}

void unfold(uint8_t *p, int len) {
    for (int start = 0; len >= 32 && start <= len - 32; start += 32) {
        for (int k = 0; k < 16; k++) {
            uint8_t &lo = p[start + k];
            uint8_t &hi = p[start + 31 - k];
            // Undoes one fold step: from lo 254 and hi 5, lo gets 5 back and hi gets 254 + 5 =
            // 259, which is 3 modulo 256.
            uint8_t a = lo, b = hi;
            lo = b;
            hi = (uint8_t)(a + b);
        }
    }
}

// Returns the value of one hex digit, or -1 for any other character, including the terminating NUL
// that the parser relies on to stop.
int hexval(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int cypher3_encode(void *buf, int len) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    // XOR comes first, then the addition modulo 256; the decoder has to subtract before its XOR.
    // The index wraps every 32 bytes.
    for (int i = 0; i < len; i++)
        p[i] = (uint8_t)((p[i] ^ g_tables.cypher3_xor_table[i & 31]) + g_tables.cypher3_add_table[i & 31]);
    return len;
}

int cypher3_decode(void *buf, int len) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (int i = 0; i < len; i++)
        p[i] = (uint8_t)((uint8_t)(p[i] - g_tables.cypher3_add_table[i & 31]) ^ g_tables.cypher3_xor_table[i & 31]);
    return len;
}

int cypher4_encode(void *buf, int len) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (int i = 0; i < len; i++)
        p[i] = (uint8_t)((uint8_t)(p[i] - g_tables.cypher4_sub_table[i & 63]) ^ g_tables.cypher4_xor_table[i & 63]);
    // Folding runs after the table step, so the decoder must unfold before it touches the tables.
    fold(p, len);
    return len;
}

int cypher4_decode(void *buf, int len) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    unfold(p, len);
    for (int i = 0; i < len; i++)
        p[i] = (uint8_t)((p[i] ^ g_tables.cypher4_xor_table[i & 63]) + g_tables.cypher4_sub_table[i & 63]);
    return len;
}

int cypher3_set_key(const void *key, int len) {
    if (!key || len < 1)
        return 0;
    const uint8_t *k = static_cast<const uint8_t *>(key);
    for (int i = 0; i < 32; i++) {
        // A short key repeats: with len 3, entry 4 takes k[1]. Of a key longer than 32 bytes only
        // the first 32 are used, though the full length is returned.
        uint8_t b = k[i % len];
        // The mix builds on the present contents, so a second call with the same key changes the
        // tables again instead of setting them anew.
        g_tables.cypher3_xor_table[i] = (uint8_t)(g_tables.cypher3_xor_table[i] + b);
        g_tables.cypher3_add_table[i] ^= b;
    }
    return len;
}

int cypher4_set_key(const void *key, int len) {
    if (!key || len < 1)
        return 0;
    const uint8_t *k = static_cast<const uint8_t *>(key);
    // Works like cypher3_set_key over 64 entries, but XORs the key into the subtraction table and
    // subtracts it from the XOR table.
    for (int i = 0; i < 64; i++) {
        uint8_t b = k[i % len];
        g_tables.cypher4_sub_table[i] ^= b;
        g_tables.cypher4_xor_table[i] = (uint8_t)(g_tables.cypher4_xor_table[i] - b);
    }
    return len;
}

void scramble_get_tables(scramble_tables *t) { *t = g_tables; }
void scramble_set_tables(const scramble_tables &t) { g_tables = t; }
const scramble_tables &scramble_builtin_tables() { return kBuiltin; }

int scramble_read_key_file(const char *path, scramble_tables *t) {
    FILE *f = fopen(path, "re");
    if (!f) {
        say("failed to open scramble key file,%m,%s\n", path);
        return -14;
    }
    // Filled instead of *t, which is written only once the whole file has been accepted.
    scramble_tables work{};
    struct slot {
        const char *name;
        uint8_t *dst;
        size_t width;
        bool seen;
    } slots[] = {
        {"cypher3_xor_table", work.cypher3_xor_table, 32, false},
        {"cypher3_add_table", work.cypher3_add_table, 32, false},
        {"cypher4_sub_table", work.cypher4_sub_table, 64, false},
        {"cypher4_xor_table", work.cypher4_xor_table, 64, false},
    };

    char line[512];
    int lineno = 0;
    int rc = 0;
    while (fgets(line, sizeof line, f)) {
        lineno++;
        size_t n = strlen(line);
        // A full buffer without a newline means the line may go on; parsing it would treat the
        // remainder as a new line.
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            say("scramble key file line %d too long,%s\n", lineno, path);
            rc = -14;
            break;
        }
        char *p = line;
        while (isspace((unsigned char)*p))
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        char *name = p;
        while (*p && !isspace((unsigned char)*p))
            p++;
        // Cuts the name off in place and steps past the separator, so p stands at the hex text or
        // at the end of the string.
        if (*p)
            *p++ = '\0';
        slot *s = nullptr;
        for (slot &c : slots)
            if (strcmp(c.name, name) == 0)
                s = &c;
        if (!s || s->seen) {
            say("scramble key file line %d: %s table '%s',%s\n", lineno, s ? "repeated" : "unknown", name, path);
            rc = -14;
            break;
        }
        size_t got = 0;
        bool bad = false;
        for (;;) {
            while (*p == ' ' || *p == '\t')
                p++;
            if (*p == '\0' || *p == '\n' || *p == '\r')
                break;
            int hi = hexval((unsigned char)p[0]);
            // The second digit is looked at only when the first is valid, so p[1] is at worst the
            // terminating NUL. The digits of a pair must touch: "6e f1" is accepted, "6 e" is not.
            int lo = hi < 0 ? -1 : hexval((unsigned char)p[1]);
            // The width test comes before the store, so surplus bytes cannot run past the table.
            if (lo < 0 || got >= s->width) {
                bad = true;
                break;
            }
            // The digits "a5" give 10 << 4 | 5 = 165.
            s->dst[got++] = (uint8_t)(hi << 4 | lo);
            p += 2;
        }
        if (bad || got != s->width) {
            say("scramble key file line %d: %s needs %d hex bytes,%s\n", lineno, s->name, (int)s->width, path);
            rc = -14;
            break;
        }
        s->seen = true;
    }
    // fgets returns null at the end of the file and on a read error alike; ferror tells them
    // apart.
    if (rc == 0 && ferror(f)) {
        say("failed to read scramble key file,%m,%s\n", path);
        rc = -14;
    }
    fclose(f);
    if (rc == 0) {
        for (slot &c : slots) {
            if (!c.seen) {
                say("scramble key file lacks %s,%s\n", c.name, path);
                rc = -14;
                break;
            }
        }
    }
    if (rc == 0)
        *t = work;
    return rc;
}

int scramble_load_keys() {
    // Keeps the first outcome for the life of the process, so changing the variable or the file
    // afterwards has no effect.
    static int state = 1;  // 1 not yet, 0 done, -14 failed
    if (state != 1)
        return state;
    const char *path = getenv(SCRAMBLE_KEYS_ENV);
    if (!path || !*path) {
        state = 0;
        return 0;
    }
    scramble_tables t;
    state = scramble_read_key_file(path, &t);
    // Replaces all four tables, including any key mixed in before, so set_key calls that should
    // count on top of the file must come later.
    if (state == 0)
        g_tables = t;
    return state;
}

}  // namespace imgsmith
