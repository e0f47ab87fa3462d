// Line layout of the logger for each sink, the cut, level filtering, module
// settings and the library's log interface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "dl_log.h"
#include "log.h"
#include "test_util.h"

namespace {

// A system log socket bound by the test at $PHONE_ROOT/dev/log.
class SyslogPeer {
public:
    // Create this before initialising the logger, which opens its sink at init and needs the
    // socket bound by then. The dev directory comes first because bind creates the socket file but
    // not its parent.
    SyslogPeer() {
        std::string dev = dir_ / "dev";
        mkdir(dev.c_str(), 0755);
        // Non-blocking, so that take() ends when the queue is empty instead of waiting for another
        // datagram.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s/log", dev.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        setenv("PHONE_ROOT", dir_.path().c_str(), 1);
    }
    ~SyslogPeer() {
        close(fd_);
        unsetenv("PHONE_ROOT");
    }
    // Every datagram waiting now.
    std::vector<std::string> take() {
        std::vector<std::string> v;
        char buf[2048];
        ssize_t n;
        // Each recv returns one datagram, so one vector entry is one log message. An empty queue
        // gives -1 and ends the loop.
        while ((n = recv(fd_, buf, sizeof buf, 0)) >= 0)
            v.emplace_back(buf, (size_t)n);
        return v;
    }

private:
    // Members are destroyed after the destructor body, so the directory is removed once the socket
    // has been closed.
    testutil::TempDir dir_;
    int fd_ = -1;
};

// Standard output redirected into a file for the test's span.
class StdoutCapture {
public:
    StdoutCapture() : path_(dir_ / "stdout") {
        // Text still buffered from before must go to the real output, not into the capture file.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    std::string finish() {
        // The flush has to precede the switch back, or buffered text would miss the file.
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        // Marks the capture as finished, so the destructor does not restore a second time.
        saved_ = -1;
        return testutil::read_file(path_);
    }
    ~StdoutCapture() {
        // Covers a test that leaves early on a failed ASSERT, so later output is not lost in the
        // file.
        if (saved_ >= 0)
            finish();
    }

private:
    // Must stay declared before path_, whose initialiser uses it.
    testutil::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

std::string pid_text() { return "[" + std::to_string(getpid()) + "]: "; }

// Keeps the newline on each line and returns an unterminated rest as it is: "a\nb" gives "a\n" and
// "b". This lets a test see that a cut line has lost its newline.
std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    size_t b = 0;
    while (b < s.size()) {
        size_t e = s.find('\n', b);
        if (e == std::string::npos) {
            v.push_back(s.substr(b));
            break;
        }
        v.push_back(s.substr(b, e - b + 1));
        b = e + 1;
    }
    return v;
}

// The logger records are shared by the whole process. Closing both after each test matters because
// later tests expect the reset level 4, for example as the former level returned by a set call.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        app_atp_log_exit();
        fkit_log_exit();
    }
};

}  // namespace

TEST_F(LogTest, SyslogLayout) {
    SyslogPeer peer;
    ASSERT_EQ(app_atp_log_init("UROM", DBG_LOG_SYSLOG, 0, nullptr), 0);
    EXPECT_EQ(app_atp_log_set(ATP_MOD_ANY, 6), 0);
    app_atp_log(ATP_MOD_ATP, 6, "hello %d\n", 42);
    app_atp_log(ATP_MOD_ATP, 7, "debug is dropped\n");
    app_atp_log(ATP_MOD_DURL, 3, "[DCMN]x\n");
    auto got = peer.take();
    // One line from init, one from the level change and two messages; the level 7 message is above
    // the limit of 6.
    ASSERT_EQ(got.size(), 4u);
    // Group 1 captures the priority number, which the checks below compare; group 2 is the month.
    const std::string pre = R"(<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d UROM\[)" +
                            std::to_string(getpid()) + R"(\]: )";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, std::regex(pre + R"(ANY <0\+emerg > UROM log :type=1,time=0,E=3,W=4,N=5,I=6,D=7\n)"))) << got[0];
    // A syslog priority is facility times 8 plus severity: 16 * 8 + 0 = 128. Levels 6 and 3 give
    // 134 and 131 below.
    EXPECT_EQ(m[1], "128");
    ASSERT_TRUE(std::regex_match(got[1], m, std::regex(pre + R"(ANY <0\+emerg > ANY =6\n)"))) << got[1];
    ASSERT_TRUE(std::regex_match(got[2], m, std::regex(pre + R"(ATP <6\+info  > hello 42\n)"))) << got[2];
    EXPECT_EQ(m[1], "134");
    ASSERT_TRUE(std::regex_match(got[3], m, std::regex(pre + R"(DURL<3\+error > \[DCMN\]x\n)"))) << got[3];
    EXPECT_EQ(m[1], "131");
    // The descriptor must not be one of the three standard streams.
    EXPECT_GT(app_atp_log_record()->fd, 2);
    EXPECT_TRUE(fcntl(app_atp_log_record()->fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(LogTest, SyslogMissingSocketDropsAndRetries) {
    testutil::TempDir root;
    // The directory is empty, so there is no dev/log to connect to.
    setenv("PHONE_ROOT", root.path().c_str(), 1);
    app_atp_log_init("UROM", DBG_LOG_SYSLOG, 0, nullptr);
    EXPECT_EQ(app_atp_log_record()->fd, -1);
    app_atp_log(ATP_MOD_ATP, 3, "lost\n");  // tries the open again, drops the line
    EXPECT_EQ(app_atp_log_record()->fd, -1);
    unsetenv("PHONE_ROOT");
}

TEST_F(LogTest, FileLayoutModeAndCut) {
    testutil::TempDir dir;
    std::string path = dir / "log.txt";
    // A fixed umask makes the mode check independent of the caller's environment; 022 takes
    // nothing away from 0640.
    mode_t old = umask(022);
    ASSERT_EQ(app_atp_log_init("UROMX", DBG_LOG_FILE, 0, path.c_str()), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(fcntl(app_atp_log_record()->fd, F_GETFD) & FD_CLOEXEC);
    app_atp_log(ATP_MOD_ANY, 4, "warn\n");
    app_atp_log(ATP_MOD_ANY, 5, "notice dropped at the reset level 4\n");
    app_atp_log(ATP_MOD_SRV, 0, "%s\n", std::string(600, 'x').c_str());
    auto lines = lines_of(testutil::read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    // The prefix holds just four characters of the tag, while the opening line's text shows it
    // whole.
    EXPECT_EQ(lines[0], "UROM" + pid_text() + "ANY <0+emerg > UROMX log :type=3,time=0,E=3,W=4,N=5,I=6,D=7\n");
    EXPECT_EQ(lines[1], "UROM" + pid_text() + "ANY <4+warnin> warn\n");
    std::string head = "UROM" + pid_text() + "SRV <0+emerg > ";
    // The limit applies to the whole line, prefix included. With a four-digit pid the head is 27
    // characters, so 355 of the 600 x's remain and the newline is cut off.
    EXPECT_EQ(lines[2].size(), 382u);
    EXPECT_EQ(lines[2], head + std::string(382 - head.size(), 'x'));
}

TEST_F(LogTest, SyslogCut) {
    SyslogPeer peer;
    app_atp_log_init("UROM", DBG_LOG_SYSLOG, 1, nullptr);
    // Discards the opening line, so that the next take() holds the long message alone.
    peer.take();
    app_atp_log(ATP_MOD_ATP, 1, "%s", std::string(1000, 'y').c_str());
    auto got = peer.take();
    ASSERT_EQ(got.size(), 1u);
    // The same limit of 382 as for a file, here with the priority, date and time stamp counted in.
    EXPECT_EQ(got[0].size(), 382u);
    EXPECT_EQ(got[0].back(), 'y');
}

TEST_F(LogTest, ShortAndNullTags) {
    testutil::TempDir dir;
    std::string path = dir / "l";
    app_atp_log_init("AB", DBG_LOG_FILE, 0, path.c_str());
    app_atp_log_exit();
    app_atp_log_init(nullptr, DBG_LOG_FILE, 0, path.c_str());
    auto lines = lines_of(testutil::read_file(path));
    // Two lines show that the second init appended to the file instead of truncating it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 4), "AB  ");
    EXPECT_EQ(lines[1], "????" + pid_text() + "ANY <0+emerg > ???? log :type=3,time=0,E=3,W=4,N=5,I=6,D=7\n");
}

TEST_F(LogTest, StdoutColoursAndStamp) {
    StdoutCapture cap;
    app_atp_log_init(nullptr, DBG_LOG_STDOUT, 1, nullptr);
    app_atp_log_set(ATP_MOD_ANY, 9);
    app_atp_log(ATP_MOD_MEM, 4, "w\n");
    app_atp_log(ATP_MOD_MEM, 6, "i\n");
    app_atp_log(ATP_MOD_MEM, 9, "any\n");
    // Restores the real output before the check, so that a failure message can be seen.
    std::string out = cap.finish();
    const std::string st = R"(\d{3}\.\d{3}\.\d{3}:)";
    const std::string pid = R"(\[)" + std::to_string(getpid()) + R"(\]: )";
    // With a null tag the prefix starts at the pid. Level 0 is red and level 4 yellow, levels 6
    // and 9 have no colour, yet the reset sequence follows every line.
    std::regex want("\x1b\\[1;31m" + pid + R"(ANY <0\+emerg > )" + st + R"(\?\?\?\? log :type=2,time=1,E=3,W=4,N=5,I=6,D=7\n)" +
                    "\x1b\\[0m" + "\x1b\\[1;31m" + pid + R"(ANY <0\+emerg > )" + st + "ANY =9\n\x1b\\[0m" +
                    "\x1b\\[1;33m" + pid + R"(MEM <4\+warnin> )" + st + "w\n\x1b\\[0m" +
                    pid + R"(MEM <6\+info  > )" + st + "i\n\x1b\\[0m" +
                    pid + R"(MEM <9\+anydbg> )" + st + "any\n\x1b\\[0m");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST_F(LogTest, FailedFileWriteDropsLaterLines) {
    // Every write to /dev/full fails: the sink is closed and, with no path
    // kept, not reopened.
    app_atp_log_init("UROM", DBG_LOG_FILE, 0, "/dev/full");
    // The opening line written by init already fails, so the sink is closed before any message is
    // logged.
    EXPECT_EQ(app_atp_log_record()->fd, -1);
    app_atp_log(ATP_MOD_ATP, 0, "dropped\n");
    EXPECT_EQ(app_atp_log_record()->fd, -1);
    // A new open brings the sink back.
    testutil::TempDir dir;
    std::string path = dir / "l";
    // Opening with the current type does nothing, so the detour through stdout makes the file type
    // a real change again.
    app_atp_log_open(DBG_LOG_STDOUT, nullptr);
    app_atp_log_open(DBG_LOG_FILE, path.c_str());
    app_atp_log(ATP_MOD_ATP, 0, "back\n");
    EXPECT_NE(testutil::read_file(path).find("ATP <0+emerg > back\n"), std::string::npos);
}

TEST_F(LogTest, OpenWithCurrentTypeChangesNothing) {
    testutil::TempDir dir;
    std::string a = dir / "a", b = dir / "b";
    app_atp_log_init("UROM", DBG_LOG_FILE, 0, a.c_str());
    int fd = app_atp_log_record()->fd;
    EXPECT_EQ(app_atp_log_open(DBG_LOG_FILE, b.c_str()), 0);
    // Types 0 and 4 lie outside the three sinks 1 to 3; the call still returns 0 and leaves the
    // record as it was.
    EXPECT_EQ(app_atp_log_open(0, b.c_str()), 0);
    EXPECT_EQ(app_atp_log_open(4, b.c_str()), 0);
    EXPECT_EQ(app_atp_log_record()->fd, fd);
    EXPECT_EQ(app_atp_log_record()->type, DBG_LOG_FILE);
    EXPECT_FALSE(testutil::file_exists(b));
}

TEST_F(LogTest, ModuleLevels) {
    testutil::TempDir dir;
    std::string path = dir / "l";
    app_atp_log_init("UROM", DBG_LOG_FILE, 0, path.c_str());
    EXPECT_EQ(app_atp_log_set(0, 6), 0);
    for (int m = 0; m < ATP_MOD_NUM; m++)
        EXPECT_EQ(app_atp_log_get(m), 6);
    // For a single module the return value is the level it replaces, here the 6 set for all
    // modules above. Setting module 0 returned 0 instead.
    EXPECT_EQ(app_atp_log_set(2, 5), 6);
    EXPECT_EQ(app_atp_log_get(2), 5);
    EXPECT_EQ(app_atp_log_set(5, 3), -1);  // the empty entry
    // Out of range: refused, nothing changes, never an index.
    const int bad[][2] = {{-1, 3}, {6, 3}, {1000000, 3}, {1, -1}, {1, 10}, {0, 255}, {0, -7}};
    // Pairs are module, then level. They probe just outside modules 0 to 5 and levels 0 to 9, and
    // far beyond.
    for (const auto &b : bad)
        EXPECT_EQ(app_atp_log_set(b[0], b[1]), -1) << b[0] << "," << b[1];
    for (int m = 0; m < ATP_MOD_NUM; m++)
        EXPECT_EQ(app_atp_log_get(m), m == 2 ? 5 : 6);
    EXPECT_EQ(app_atp_log_get(-1), -1);
    EXPECT_EQ(app_atp_log_get(5), -1);
    EXPECT_EQ(app_atp_log_name(-1), nullptr);
    EXPECT_EQ(app_atp_log_name(5), nullptr);
    EXPECT_STREQ(app_atp_log_name(4), "DURL");
    // Messages for modules or levels out of range are dropped.
    size_t before = testutil::read_file(path).size();
    app_atp_log(-1, 0, "x\n");
    app_atp_log(5, 0, "x\n");
    app_atp_log(1 << 20, 0, "x\n");
    app_atp_log(0, -1, "x\n");
    app_atp_log(0, 10, "x\n");
    // An unchanged file size shows that none of the five messages was written.
    EXPECT_EQ(testutil::read_file(path).size(), before);
    // A message at its module's level is written, one above is not.
    app_atp_log(2, 5, "at\n");
    app_atp_log(2, 6, "above\n");
    std::string text = testutil::read_file(path);
    EXPECT_NE(text.find("SRV <5+notice> at\n"), std::string::npos);
    EXPECT_EQ(text.find("above"), std::string::npos);
    // The set lines: "%s=%d\n" at module 0, level 0, for accepted modules.
    EXPECT_NE(text.find("ANY <0+emerg > ANY =6\n"), std::string::npos);
    EXPECT_NE(text.find("ANY <0+emerg > SRV =5\n"), std::string::npos);
    // Module 5 has an empty name, so its line is just "=3"; it is logged although that set call
    // returned -1.
    EXPECT_NE(text.find("ANY <0+emerg > =3\n"), std::string::npos);
}

TEST_F(LogTest, SetByName) {
    testutil::TempDir dir;
    std::string path = dir / "l";
    app_atp_log_init("UROM", DBG_LOG_FILE, 0, path.c_str());
    // The rows depend on their order, because result is the former level: the first sets DURL from
    // 4 to 5, so the second gets 5 back. Names match in either case and may be followed by a space
    // and more text, but not by other name characters.
    const struct {
        const char *name;
        int level, result, module;
    } rows[] = {
        {"durl", 5, 4, 4},  {"DURL", 6, 5, 4},        {"ATP and more", 7, 4, 3}, {"mem", 2, 4, 1},
        {"durlx", 3, -1, -1}, {"atp_x", 3, -1, -1}, {"", 3, -1, -1},           {nullptr, 3, -1, -1},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(app_atp_log_set2(r.name, r.level), r.result) << (r.name ? r.name : "(null)");
        if (r.module >= 0) {
            EXPECT_EQ(app_atp_log_get(r.module), r.level);
        }
    }
    EXPECT_EQ(app_atp_log_set2("any", 8), 0);
    for (int m = 0; m < ATP_MOD_NUM; m++)
        EXPECT_EQ(app_atp_log_get(m), 8);
    // The library logger keeps its own levels: it still reports 4 after the other logger was set
    // to 8.
    EXPECT_EQ(fkit_log_set2("ftp", 6), 4);
    EXPECT_EQ(fkit_log_get(5), 6);
    EXPECT_EQ(fkit_log_set2("DLNC", 2), 4);
    EXPECT_EQ(fkit_log_set2("dlncx", 2), -1);
}

TEST_F(LogTest, LibraryInterface) {
    testutil::TempDir dir;
    std::string path = dir / "l";
    EXPECT_EQ(dl_log_new_init(DBG_LOG_FILE, 0, path.c_str()), 0);
    // Returns the level it chose, not the former one. The argument is a code: 0, 1, 2 and 3 map to
    // 7, 6, 4 and 3, and the other values tried here to 5.
    EXPECT_EQ(dl_set_log_level(2), 4);
    for (int m = 0; m < FKIT_MOD_NUM; m++)
        EXPECT_EQ(fkit_log_get(m), 4);
    EXPECT_EQ(dl_set_log_level(9), 5);
    for (int m = 0; m < FKIT_MOD_NUM; m++)
        EXPECT_EQ(fkit_log_get(m), 5);
    // The last pair matters to what follows: it leaves the modules at 5, which the next call
    // returns as the former level.
    const int map[][2] = {{0, 7}, {1, 6}, {3, 3}, {-1, 5}};
    for (const auto &v : map)
        EXPECT_EQ(dl_set_log_level(v[0]), v[1]);
    EXPECT_EQ(dl_set_log_module_level(3, 7), 5);
    EXPECT_EQ(dl_set_log_module_level(7, 7), -1);
    EXPECT_EQ(dl_set_log_module_level(8, 7), -1);
    // Passes because module 3 was just raised to 7; module 6 is still at 5, so its line below is
    // exactly at the limit.
    fkit_log(3, 7, "http line\n");
    fkit_log(6, 5, "dlnc line\n");
    std::string text = testutil::read_file(path);
    EXPECT_NE(text.find("fkit" + pid_text() + "DANY<0+emerg > fkit log :type=3,time=0,E=3,W=4,N=5,I=6,D=7\n"),
              std::string::npos);
    EXPECT_NE(text.find("fkit" + pid_text() + "HTTP<7+debug > http line\n"), std::string::npos);
    EXPECT_NE(text.find("DLNC<5+notice> dlnc line\n"), std::string::npos);
    // Seven "%s=%d" lines for one dl_set_log_level call.
    EXPECT_NE(text.find("DANY=7\n"), std::string::npos);
    // The name is padded to four characters, hence the space before the equals sign.
    EXPECT_NE(text.find("FTP =7\n"), std::string::npos);
    EXPECT_NE(text.find("DLNC=7\n"), std::string::npos);
    // dl_log_open: module 0 to the level, then the new sink.
    std::string other = dir / "other";
    EXPECT_EQ(dl_log_open(DBG_LOG_STDOUT, nullptr, 3), 0);
    // Module 4 is read to show that setting module 0 reached the others.
    EXPECT_EQ(fkit_log_get(4), 3);
    EXPECT_EQ(fkit_log_record()->type, DBG_LOG_STDOUT);
    dl_set_log_callback(nullptr);
    dl_set_log_cb_printf(nullptr);
}

TEST_F(LogTest, LibraryInitFlags) {
    // Init replaces the sink type even with no flag set, leaving type 0 and no descriptor.
    dl_log_init(0);  // no sink: every message is dropped
    EXPECT_EQ(fkit_log_record()->type, 0);
    EXPECT_EQ(fkit_log_record()->fd, -1);
    fkit_log(0, 0, "nowhere\n");
    EXPECT_EQ(fkit_log_record()->fd, -1);
    {
        // The inner scope ends the capture before the syslog part starts.
        StdoutCapture cap;
        dl_log_init(DL_LOG_FLAG_STDOUT | DL_LOG_FLAG_STAMP);
        std::string out = cap.finish();
        EXPECT_EQ(fkit_log_record()->type, DBG_LOG_STDOUT);
        EXPECT_EQ(fkit_log_record()->stamp, 1u);
        EXPECT_NE(out.find("fkit log :type=2,time=1,"), std::string::npos) << out;
    }
    SyslogPeer peer;
    // With both sink flags given, syslog wins. The stamp flag is absent, so the stamp set by the
    // previous init must be cleared again.
    dl_log_init(DL_LOG_FLAG_SYSLOG | DL_LOG_FLAG_STDOUT);
    EXPECT_EQ(fkit_log_record()->type, DBG_LOG_SYSLOG);
    EXPECT_EQ(fkit_log_record()->stamp, 0u);
    auto got = peer.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" fkit[" + std::to_string(getpid()) + "]: DANY<0+emerg > fkit log :type=1,"), std::string::npos);
}
