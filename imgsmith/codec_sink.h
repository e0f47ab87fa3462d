// The write callback through which the payload decoders deliver their output.
#pragma once

namespace imgsmith {

// Called with each piece of output (at most 65,536 bytes). Returns the number
// of bytes taken; any other value (fewer, or a negative error) is a short
// write and ends the decoding with a failure.
typedef int (*codec_sink)(void *user, const void *data, int count);

}  // namespace imgsmith
