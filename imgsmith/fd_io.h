// Whole reads and writes on a descriptor, retrying after interruptions and
// short counts.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace imgsmith {

// Reads until n bytes or the end of the file: the count, or -1 on an error
// (also after part of the data arrived).
ssize_t read_full(int fd, void *buf, size_t n);

// Writes all n bytes; false on an error or when nothing more goes out.
bool write_full(int fd, const void *buf, size_t n);

}  // namespace imgsmith
