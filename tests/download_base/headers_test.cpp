/*
 * Checks the sum a C-compiled function builds from header constants.
 */
#include <gtest/gtest.h>

extern "C" int download_base_headers_c(void);

TEST(DownloadHeaders, CompileAsC) { EXPECT_EQ(download_base_headers_c(), 3 + 4); }
