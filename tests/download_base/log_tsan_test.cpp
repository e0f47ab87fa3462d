// Lines logged from several threads at once stay whole: each is built on the
// caller's stack (time text included) and written with one call.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_util.h"

TEST(LogThreads, ConcurrentLinesStayWhole) {
    testutil::TempDir dir;
    std::string path = dir / "log";
    ASSERT_EQ(app_atp_log_init("UROM", DBG_LOG_FILE, 1, path.c_str()), 0);
    app_atp_log_set(ATP_MOD_ANY, 7);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                app_atp_log(ATP_MOD_ATP, 6, "thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto &t : ts)
        t.join();
    app_atp_log_exit();
    std::string text = testutil::read_file(path);
    int n = 0;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        ASSERT_NE(e, std::string::npos);
        std::string line = text.substr(b, e - b);
        if (line.find("thread ") != std::string::npos) {
            n++;
            EXPECT_EQ(line.rfind("UROM[", 0), 0u) << line;
            char c = line.back();
            EXPECT_EQ(line.substr(line.size() - 100), std::string(100, c));
        }
        b = e + 1;
    }
    EXPECT_EQ(n, kThreads * kLines);
}
