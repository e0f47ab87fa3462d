// The public header compiles as C and keeps its record layout there.
#include <gtest/gtest.h>

extern "C" int durl_c_header_check(void);

TEST(DurlCHeader, RecordsAsCSeesThem) { EXPECT_EQ(durl_c_header_check(), 0); }
