// rom_show over arbitrary file contents: shown, walked and extracted into a
// scratch directory of the fuzzer's working directory, emptied after each run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fd_io.h"
#include "rom_show.h"

namespace {
std::string g_path;
std::string g_dir;

void empty_dir(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            unlink((dir + "/" + n).c_str());
    }
    closedir(d);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_path = "./rom_show_fuzz." + std::to_string(getpid()) + ".rom";
    g_dir = "./rom_show_fuzz." + std::to_string(getpid()) + ".out";
    mkdir(g_dir.c_str(), 0755);
    atexit([] { rmdir(g_dir.c_str()); });
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = open(g_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    imgsmith::write_full(fd, data, size);
    close(fd);
    // The switches from the first byte, so every mode is reached.
    unsigned mode = size > 0 ? data[0] : 0;
    uint32_t flags = (mode & 1) ? 0x100 : ((mode & 2) ? 0x200 : 0);
    imgsmith::rom_show(g_path.c_str(), (mode & 4) ? g_dir.c_str() : nullptr, flags, (mode & 8) ? 1 : 0,
                       (mode & 16) ? 1 : 0);
    empty_dir(g_dir);
    unlink(g_path.c_str());
    return 0;
}
