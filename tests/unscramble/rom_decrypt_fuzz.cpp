// rom_decrypt over arbitrary file contents.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fd_io.h"
#include "rom_decrypt.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The process id keeps fuzzers running in the same directory off each other's file.
    g_path = "./rom_decrypt_fuzz." + std::to_string(getpid()) + ".rom";
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // rom_decrypt takes a path, so the input goes through a file that is truncated here and
    // removed afterwards.
    int fd = open(g_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    imgsmith::write_full(fd, data, size);
    close(fd);
    imgsmith::rom_decrypt(g_path.c_str());
    unlink(g_path.c_str());
    return 0;
}
