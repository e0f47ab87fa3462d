// An emulated phone for installer tests: PHONE_ROOT at a fresh directory with
// the environment partition /dev/mtd3 (NOR), the working directory moved into
// it (simulation files land there), and helpers to make partitions, images
// and cypher1 payloads and to read the environment back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "env_store.h"
#include "image_writer.h"
#include "installer.h"
#include "lzma_codec.h"
#include "plat_mtd_emul.h"
#include "test_util.h"

namespace installtest {

// Output callback for the encoder: user points to the std::string that gathers the stream, and the
// return value is the full count of bytes it was handed.
inline int collect(void *user, const void *data, int count) {
    static_cast<std::string *>(user)->append(static_cast<const char *>(data), (size_t)count);
    return count;
}

// A cypher1 payload (LZMA-Alone stream) of data.
inline std::string lzma_payload(const std::string &data) {
    // The encoder reads from a descriptor, so the data takes a detour through a file; d stays in
    // scope until that descriptor is closed.
    testutil::TempDir d;
    testutil::write_file(d / "raw", data);
    int fd = open((d / "raw").c_str(), O_RDONLY);
    std::string out;
    int rc = imgsmith::lzma_encode_fd(fd, 0, (uint32_t)data.size(), collect, &out);
    close(fd);
    // ASSERT_EQ needs a void function, so a failed encode marks the test failed and still returns
    // whatever was gathered.
    EXPECT_EQ(rc, 0);
    return out;
}

// Fields not set here keep their defaults; tests that want a damaged header change the returned
// Block before building the image.
inline imgtest::Block block(uint32_t type, uint32_t id, const std::string &name, const std::string &payload,
                            uint32_t cypher = 0) {
    imgtest::Block b;
    b.type = type;
    b.id = id;
    b.name = name;
    b.payload = payload;
    b.cypher = cypher;
    return b;
}

// The entries of the environment block on the emulated /dev/mtd3, in order;
// empty when its CRC does not hold.
inline std::vector<std::string> env_entries(const std::string &mtd3) {
    std::vector<std::string> v;
    if (mtd3.size() < 4096)
        return v;
    // The CRC is stored little-endian: bytes 01 02 03 04 read as 0x04030201. The uint8_t casts
    // keep bytes of 0x80 and up from being sign-extended into the higher ones.
    uint32_t stored = (uint8_t)mtd3[0] | (uint8_t)mtd3[1] << 8 | (uint8_t)mtd3[2] << 16 | (uint32_t)(uint8_t)mtd3[3] << 24;
    // The CRC covers the 4092 bytes after itself. A mismatch yields one marker entry, which no
    // expected list contains; only a partition below 4096 bytes or a valid block without entries
    // gives an empty list.
    if (imgtest::ref_crc32(0, mtd3.data() + 4, 4092) != stored)
        return {"<bad crc>"};
    size_t p = 4;
    // Entries are packed and NUL-terminated, and an empty one ends the list: "a=1\0b=2\0\0" is
    // read at 4 and 8, then stops at 12.
    while (p < 4096 && mtd3[p] != '\0') {
        size_t e = mtd3.find('\0', p);
        if (e == std::string::npos || e >= 4096)
            break;
        v.push_back(mtd3.substr(p, e - p));
        p = e + 1;
    }
    return v;
}

// PHONE_ROOT, the working directory, the installer settings and the emulator state belong to the
// whole process, so tests on this fixture cannot run in parallel threads.
class Phone : public ::testing::Test {
protected:
    testutil::TempDir dir;

    void SetUp() override {
        const char *o = getenv("PHONE_ROOT");
        had_root_ = o != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (had_root_) old_root_ = o;
        setenv("PHONE_ROOT", dir.path().c_str(), 1);
        plat_emul_reset();
        char cwd[4096];
        old_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        mkdir((dir / "work").c_str(), 0755);
        ASSERT_EQ(chdir((dir / "work").c_str()), 0);
        nor(3, 128 * 1024, 64 * 1024);
        // Default settings, so nothing configured earlier in the process leaks in.
        imgsmith::install_configure(imgsmith::install_settings());
    }
    void TearDown() override {
        imgsmith::install_configure(imgsmith::install_settings());
        plat_emul_reset();
        // The working directory leaves dir before that member is destroyed, which happens after
        // TearDown.
        if (chdir(old_cwd_.c_str()) != 0) {
        }
        if (had_root_) setenv("PHONE_ROOT", old_root_.c_str(), 1);
        else unsetenv("PHONE_ROOT");
    }

    void nor(int n, uint32_t size, uint32_t erase, uint32_t page = 1, unsigned seed = 7) {
        // An ASSERT in a helper returns from the helper only; the test body runs on with a failure
        // recorded.
        plat_mtd_geometry g{3, size, erase, page, 0, nullptr};
        ASSERT_EQ(plat_mtd_emul_create(("/dev/mtd" + std::to_string(n)).c_str(), &g, seed + n), 0);
    }
    void nand(int n, uint32_t size, uint32_t erase, uint32_t page, uint32_t oob, const char *bad = nullptr) {
        plat_mtd_geometry g{4, size, erase, page, oob, bad};
        ASSERT_EQ(plat_mtd_emul_create(("/dev/mtd" + std::to_string(n)).c_str(), &g, 11u + n), 0);
    }
    void emmc(int n, uint64_t size, uint32_t sector = 512) {
        ASSERT_EQ(plat_emmc_emul_create(("/dev/block/mmcblk0p" + std::to_string(n)).c_str(), size, sector, 13u + n), 0);
    }
    // Reads the backing file directly, past the emulator; spare bytes are not in it but in a
    // separate .oob file.
    std::string mtd(int n) const { return testutil::read_file(dir / ("dev/mtd" + std::to_string(n))); }
    std::string mmc(int n) const { return testutil::read_file(dir / ("dev/block/mmcblk0p" + std::to_string(n))); }
    std::vector<std::string> env() const { return env_entries(mtd(3)); }

    void env_preset(const std::map<std::string, std::string> &kv) {
        std::vector<const char *> names, values;
        for (auto &e : kv) {
            // The arrays borrow their strings from kv, which outlives the call.
            names.push_back(e.first.c_str());
            values.push_back(e.second.c_str());
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(imgsmith::env_set_values(names.data(), values.data(), (int)names.size()), 0);
        testing::internal::GetCapturedStdout();
    }

    // Writes the image and runs the execute command on it.
    int execute(const std::string &image, const imgsmith::install_settings &s = imgsmith::install_settings(),
                uint32_t flags = 0) {
        testutil::write_file(dir / "img.rom", image);
        // Settings are replaced on every run, so an s passed once does not carry over to the next
        // execute.
        imgsmith::install_configure(s);
        testing::internal::CaptureStdout();
        int rc = imgsmith::rom_execute((dir / "img.rom").c_str(), flags);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    // Standard output of the latest execute only; check it before running again.
    std::string out;

private:
    std::string old_root_, old_cwd_;
    // Tells an unset PHONE_ROOT from one set to an empty string.
    bool had_root_ = false;
};

// The environment after a complete install from an empty environment.
inline std::vector<std::string> done_env(const char *sys_mode = "1") {
    // Order matters, since callers compare whole vectors.
    return {"stg_bk_kernel=0", "stg_bk_rfs=0", "stg_bk=0", "stg_install=0", std::string("stg_sys_mode=") + sys_mode};
}

}  // namespace installtest
