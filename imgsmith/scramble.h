// The two position-dependent byte scramblers, cypher3 and cypher4. Both work
// in place, keep the length and restart their position at 0 on every call, so
// the piece size a caller uses is part of the format (pieces that are
// multiples of 64 bytes equal one call over the whole).
//
// Their four tables are key material: built-in values, replaced at run time by
// the key file named in $IMGSMITH_SCRAMBLE_KEYS (see scramble_load_keys).
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgsmith {

// The in-place filter shape: (buffer, count) -> count to pass on.
using byte_filter = int (*)(void *buf, int len);

// Each returns len; a len of 0 or below changes nothing.
int cypher3_encode(void *buf, int len);
int cypher3_decode(void *buf, int len);
int cypher4_encode(void *buf, int len);
int cypher4_decode(void *buf, int len);

// Key mixing into the tables: returns the key length, or 0 (tables unchanged)
// without a key or with a length below 1.
int cypher3_set_key(const void *key, int len);
int cypher4_set_key(const void *key, int len);

struct scramble_tables {
    uint8_t cypher3_xor_table[32];
    uint8_t cypher3_add_table[32];
    uint8_t cypher4_sub_table[64];
    uint8_t cypher4_xor_table[64];
};

// The tables in use, and replacing them (tests restore what they change).
void scramble_get_tables(scramble_tables *t);
void scramble_set_tables(const scramble_tables &t);
// The built-in values.
const scramble_tables &scramble_builtin_tables();

// The environment variable naming a key file.
constexpr const char *SCRAMBLE_KEYS_ENV = "IMGSMITH_SCRAMBLE_KEYS";

// Reads a key file: text lines "<table name> <hex bytes>" for each of the four
// tables (cypher3_xor_table, cypher3_add_table: 32 bytes; cypher4_sub_table,
// cypher4_xor_table: 64 bytes); blanks between hex digit pairs are allowed,
// blank lines and lines starting with '#' are ignored. 0 with t filled, or -14
// after a message.
int scramble_read_key_file(const char *path, scramble_tables *t);

// Once per process: when $IMGSMITH_SCRAMBLE_KEYS is set (not empty), the key
// file replaces the tables. 0, or -14 when the file cannot be used (the
// tables then stay as they were, and every later call fails the same way).
int scramble_load_keys();

}  // namespace imgsmith
