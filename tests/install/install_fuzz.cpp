// Arbitrary images through the installer on a small emulated phone (in the
// fuzzer's working directory). The first input byte picks the settings; the
// header CRCs of the ROM and of every block on the walk are made right so
// that the input reaches the partition writers.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "byteorder.h"
#include "checksum.h"
#include "installer.h"
#include "plat_mtd_emul.h"
#include "rom_format.h"

namespace {

std::string g_image, g_work, g_home;

void setup() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        abort();
    std::string root = std::string(cwd) + "/phone";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/work").c_str(), 0755);
    setenv("PHONE_ROOT", root.c_str(), 1);
    plat_mtd_geometry env{3, 128 * 1024, 64 * 1024, 1, 0, nullptr};
    plat_mtd_geometry nor{3, 64 * 1024, 16 * 1024, 1, 0, nullptr};
    plat_mtd_geometry nand{4, 64 * 1024, 16 * 1024, 512, 16, "1"};
    if (plat_mtd_emul_create("/dev/mtd3", &env, 1) || plat_mtd_emul_create("/dev/mtd4", &nor, 2) ||
        plat_mtd_emul_create("/dev/mtd5", &nand, 3) || plat_emmc_emul_create("/dev/block/mmcblk0p2", 32 * 1024, 512, 4))
        abort();
    g_work = root + "/work";
    g_home = cwd;
    g_image = root + "/img.rom";
    if (!freopen("/dev/null", "w", stdout))
        abort();
}

void fix_crc(std::string &img, uint32_t off, uint32_t hsize) {
    if (hsize > 144 || (uint64_t)off + hsize > img.size())
        return;
    unsigned char hdr[144];
    memcpy(hdr, img.data() + off, hsize);
    imgsmith::store_be32(hdr + 8, 0);
    imgsmith::store_be32(hdr + 8, imgsmith::crc32(0, hdr, hsize));
    memcpy(&img[off + 8], hdr + 8, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::string img(reinterpret_cast<const char *>(data + 1), size - 1);
    uint32_t first = 0;
    if (img.size() >= 128 && imgsmith::load_be32(img.data()) == imgsmith::ROM_HDR_MAGIC) {
        uint32_t hsize = imgsmith::load_be32(img.data() + 4);
        fix_crc(img, 0, hsize);
        first = hsize;
    }
    for (uint32_t off = first, n = 0; (uint64_t)off + 128 <= img.size() && n < 64; n++) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(img.data() + off);
        uint32_t hsize = imgsmith::load_be32(b + 4), len = imgsmith::load_be32(b + 20), total = imgsmith::load_be32(b + 24);
        // Keep LZMA dictionaries small: a huge one is only a failed allocation.
        if (imgsmith::load_be32(b + 80) == 1 && (uint64_t)off + hsize + 5 <= img.size() && len >= 5 && hsize <= 144) {
            uint32_t dict = imgsmith::load_le32(b + hsize + 1);
            if (dict > (1u << 20))
                imgsmith::store_le32(reinterpret_cast<unsigned char *>(&img[off + hsize + 1]), 1u << 20);
        }
        fix_crc(img, off, hsize);
        if (total < 128 || (uint64_t)off + total > 0xFFFFFFFFu)
            break;
        off += total;
    }
    int fd = open(g_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, img.data(), img.size()) != (ssize_t)img.size())
        abort();
    close(fd);
    imgsmith::install_settings s;
    s.simulate = mode & 1;
    s.discard = (mode >> 1) & 1;
    s.skipbad = (mode >> 2) & 1;
    s.block_align = (mode >> 3) & 1;
    s.verbose = (mode >> 4) & 1;
    s.pad = mode;
    imgsmith::install_configure(s);
    // Simulation files land in the current directory: a directory of our own,
    // emptied after each run (the fuzzer keeps its corpus in its own).
    if (chdir(g_work.c_str()) != 0)
        abort();
    imgsmith::rom_execute(g_image.c_str(), (mode >> 5) & 1 ? 0x100 : (mode >> 6) & 1 ? 0x200 : 0);
    if (DIR *d = opendir(".")) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, "fake-", 5) == 0)
                unlink(e->d_name);
        closedir(d);
    }
    if (chdir(g_home.c_str()) != 0)
        abort();
    return 0;
}
