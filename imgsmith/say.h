// The tool's messages go to stdout, flushed at once so they interleave with
// what other processes print. errno is kept as it was, so "%m" names the
// caller's error and the caller can still test errno afterwards.
#pragma once

namespace imgsmith {

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace imgsmith
