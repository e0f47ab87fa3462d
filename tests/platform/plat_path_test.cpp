/*
 * Checks how the PHONE_ROOT environment variable redirects absolute paths and where journal lines
 * go. Each test sets or clears it through a RootGuard, whose destructor puts the former state
 * back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "plat_path.h"
#include "test_util.h"

namespace {

struct RootGuard {
    std::string old;
    // Tells a variable that was unset from one set to an empty string, so that each is restored as
    // it was.
    bool had;
    explicit RootGuard(const char *v) {
        const char *o = getenv("PHONE_ROOT");
        had = o != nullptr;
        if (had) old = o;
        if (v) setenv("PHONE_ROOT", v, 1); else unsetenv("PHONE_ROOT");
    }
    ~RootGuard() {
        if (had) setenv("PHONE_ROOT", old.c_str(), 1); else unsetenv("PHONE_ROOT");
    }
};

TEST(PlatPath, UnsetUsesRealPaths) {
    RootGuard g(nullptr);
    EXPECT_EQ(plat::path("/dev/mtd3"), "/dev/mtd3");
    EXPECT_FALSE(plat_emulated());
    EXPECT_EQ(plat_journal("x"), -1);
}

TEST(PlatPath, RootPrefixesAbsolutePathsOnly) {
    RootGuard g("/r/phone/");
    EXPECT_EQ(plat::path("/dev/mtd3"), "/r/phone/dev/mtd3");
    EXPECT_EQ(plat::path("rel/file"), "rel/file");
    char small[8];
    // The full result has 17 characters and a terminator; a buffer too small for it is left as an
    // empty string, not a cut-off path.
    EXPECT_EQ(plat_path("/dev/mtd3", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(PlatPath, JournalAppendsLines) {
    testutil::TempDir d;
    RootGuard g(d.path().c_str());
    EXPECT_EQ(plat_journal("kill %d %d", 12, 15), 0);
    EXPECT_EQ(plat_journal("reboot"), 0);
    EXPECT_EQ(testutil::read_file(d / "journal"), "kill 12 15\nreboot\n");
}

}  // namespace
