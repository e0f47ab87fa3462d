// The boot loader's environment: one 4,096-byte block at the start of the MTD
// partition "/dev/mtd3": a little-endian CRC-32 of bytes 4..4095, then
// "name=value\0" entries back to back, an empty entry ending the list.
// Messages go to standard output, flushed at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgsmith {

constexpr size_t ENV_SIZE = 4096;
constexpr const char *ENV_DEVICE = "/dev/mtd3";

// A block in memory; 4-byte aligned for the CRC.
struct alignas(4) env_block {
    uint8_t data[ENV_SIZE];
};

// Reads the block from an open partition (NOR, DataFlash, type 8, or NAND
// skipping bad blocks). A CRC mismatch empties it (result 0). 0 or -14.
int env_load(int fd, env_block *block);
// Stores the CRC and writes the block back. 0 or -14.
int env_save(int fd, env_block *block);

// 1 when entry ("name=value") is an entry of name, else 0.
int env_name_match(const char *entry, const char *name);
// Deletes the entry of name, then appends name=value unless value is null.
// 0, or -14 when the entry does not fit (the old entry stays deleted) or the
// name is empty or holds '='.
int env_set(env_block *block, const char *name, const char *value);
// The entry of name, or null; a null name prints every entry on its own line.
const char *env_find(const env_block *block, const char *name);
int env_clear(env_block *block);

// Reads one value of "/dev/mtd3": 0 with the value (empty when unset), cut to
// the buffer and terminated; -14 on failure.
int env_get_value(const char *name, char *out, size_t size);
// Sets (value non-null) or deletes one key: 0; -22 when the partition cannot
// be opened; -14 on a later failure.
int env_set_value(const char *name, const char *value);
// Applies count changes in memory (a null value deletes), then writes once.
int env_set_values(const char *const *names, const char *const *values, int count);

}  // namespace imgsmith
