// An emulated phone root for flash and environment tests: PHONE_ROOT points
// at a fresh directory for the test's lifetime; the emulation's log, faults
// and counters start empty.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plat_mtd_emul.h"
#include "test_util.h"

namespace flashtest {

class EmulRoot : public ::testing::Test {
protected:
    void SetUp() override {
        const char *o = getenv("PHONE_ROOT");
        had_ = o != nullptr;
        if (had_) old_ = o;
        setenv("PHONE_ROOT", dir_.path().c_str(), 1);
        plat_emul_reset();
    }
    void TearDown() override {
        plat_emul_reset();
        if (had_) setenv("PHONE_ROOT", old_.c_str(), 1);
        else unsetenv("PHONE_ROOT");
    }
    // The file behind a platform path.
    std::string file(const std::string &p) const { return dir_.path() + p; }
    // Writes a file under the root, making its directories.
    void put(const std::string &p, const std::string &data) const {
        std::string f = file(p);
        for (size_t i = dir_.path().size() + 1; (i = f.find('/', i)) != std::string::npos; i++)
            mkdir(f.substr(0, i).c_str(), 0755);
        testutil::write_file(f, data);
    }
    std::string read(const std::string &p) const { return testutil::read_file(file(p)); }

    static std::vector<plat_emul_op> ops(const char *path) {
        size_t n = plat_emul_ops(path, nullptr, 0);
        std::vector<plat_emul_op> v(n);
        plat_emul_ops(path, v.data(), n);
        return v;
    }
    // The operation letters in order ("EEWOW...").
    static std::string op_letters(const char *path) {
        std::string s;
        for (auto &o : ops(path)) s += o.op;
        return s;
    }

    testutil::TempDir dir_;

private:
    std::string old_;
    bool had_ = false;
};

}  // namespace flashtest
