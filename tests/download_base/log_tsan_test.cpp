// Lines logged from several threads at once stay whole: each is built on the
// caller's stack (time text included) and written with one call.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_util.h"

namespace {

constexpr int kThreads = 4, kLines = 200;

void log_from_threads() {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                app_atp_log(ATP_MOD_ATP, 6, "thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto &t : ts)
        t.join();
}

void check_line(const std::string &line) {
    char c = line[line.size() - 2];
    EXPECT_EQ(line.substr(line.size() - 102), " " + std::string(100, c) + "\n") << line;
}

}  // namespace

TEST(LogThreads, FileLinesStayWhole) {
    testutil::TempDir dir;
    std::string path = dir / "log";
    ASSERT_EQ(app_atp_log_init("UROM", DBG_LOG_FILE, 1, path.c_str()), 0);
    app_atp_log_set(ATP_MOD_ANY, 7);
    log_from_threads();
    app_atp_log_exit();
    std::string text = testutil::read_file(path);
    int n = 0;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        ASSERT_NE(e, std::string::npos);
        std::string line = text.substr(b, e - b + 1);
        if (line.find("thread ") != std::string::npos) {
            n++;
            EXPECT_EQ(line.rfind("UROM[", 0), 0u) << line;
            check_line(line);
        }
        b = e + 1;
    }
    EXPECT_EQ(n, kThreads * kLines);
}

TEST(LogThreads, SyslogLinesWithTimeText) {
    testutil::TempDir root;
    mkdir((root / "dev").c_str(), 0755);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (root / "dev/log").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    setenv("PHONE_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(app_atp_log_init("UROM", DBG_LOG_SYSLOG, 1, nullptr), 0);
    app_atp_log_set(ATP_MOD_ANY, 7);
    std::vector<std::string> got;
    std::thread reader([&] {
        char buf[1024];
        struct pollfd p = {fd, POLLIN, 0};
        while (got.size() < (size_t)(kThreads * kLines + 2) && poll(&p, 1, 5000) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                got.emplace_back(buf, (size_t)n);
        }
    });
    log_from_threads();
    reader.join();
    app_atp_log_exit();
    unsetenv("PHONE_ROOT");
    close(fd);
    ASSERT_EQ(got.size(), (size_t)(kThreads * kLines + 2));
    std::regex head(R"(<134>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d UROM\[\d+\]: ATP <6\+info  > \d{3}\.\d{3}\.\d{3}:thread [^\n]*\n)");
    for (size_t i = 2; i < got.size(); i++) {
        EXPECT_TRUE(std::regex_match(got[i], head)) << got[i];
        check_line(got[i]);
    }
}
