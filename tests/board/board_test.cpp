// Process naming, the kill pass and the board reset against a fake /proc
// tree under PHONE_ROOT: every signal, sync, sleep and control-file write is
// journalled, never done.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "plat_board.h"
#include "test_util.h"

using testutil::read_file;
using testutil::write_file;

namespace {

// Sets one environment variable for a scope, or removes it when the value is null, and restores
// the earlier state on destruction. had tells a variable that was unset from one that was set to
// an empty string, so the destructor knows whether to set or to unset.
struct EnvGuard {
    std::string name, old;
    bool had;
    EnvGuard(const char *n, const char *v) : name(n) {
        const char *o = getenv(n);
        had = o != nullptr;
        // The value is copied before setenv runs, because the storage getenv points at may change
        // once the variable is overwritten.
        if (had) old = o;
        if (v) setenv(n, v, 1); else unsetenv(n);
    }
    ~EnvGuard() {
        if (had) setenv(name.c_str(), old.c_str(), 1); else unsetenv(name.c_str());
    }
};

// A trailing newline adds no empty entry: "a\nb\n" gives two strings and an empty text gives none.
// The size checks on the journal and on captured output count on this.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Process ids far above any real pid_max, so that even a fault in the
// journalling could not reach a process of this machine.
constexpr long kBase = 90000000;

// Gives each test its own directory as PHONE_ROOT, so paths such as /proc/keypad/watchdog resolve
// below it and the journal is collected there. Tests build only the entries they need; what they
// leave out is itself part of the case.
class FakePhone : public ::testing::Test {
protected:
    testutil::TempDir dir;
    // Must stay declared after dir: its initialiser uses dir.path(), and on teardown the variable
    // is restored before the directory object goes.
    EnvGuard root{"PHONE_ROOT", dir.path().c_str()};

    std::string journal() { return read_file(dir / "journal"); }
    std::vector<std::string> journal_lines() { return lines(journal()); }
    // mkdir makes one level only, so parents have to come first. The result is ignored, which lets
    // proc and board_files both ask for "proc" when it already exists.
    void mk(const std::string &rel) { mkdir((dir / rel).c_str(), 0755); }
    // cmdline is written byte for byte. Arguments have to carry their own NUL terminators, as in a
    // real /proc entry, and an empty string stands for a process without a command line.
    void proc(const std::string &pid, const std::string &cmdline) {
        mk("proc");
        mk("proc/" + pid);
        write_file(dir / ("proc/" + pid + "/cmdline"), cmdline);
    }
    // The control files have to exist beforehand, because a write to a missing one fails and does
    // not create it. Passing reset as false leaves out only proc/dsplink/reset and keeps the two
    // switch files.
    void board_files(bool dsplink, bool reset = true) {
        mk("proc");
        mk("proc/keypad");
        write_file(dir / "proc/keypad/watchdog", "");
        write_file(dir / "proc/keypad/lcd_bklight", "");
        if (dsplink) {
            mk("proc/dsplink");
            for (const char *f : {"bklight", "rstsw", "rsthw"})
                write_file(dir / (std::string("proc/dsplink/") + f), "");
            if (reset)
                write_file(dir / "proc/dsplink/reset", "");
        }
    }
};

// Takes an explicit length because these literals contain NULs, at which the plain string
// constructor would stop. The count covers the NULs that are written out but not the literal's own
// terminator: "sh\0" is 3.
std::string S(const char *p, size_t n) { return std::string(p, n); }

// One command line with the expected result of proc_name. name is compared only when rc is 0.
struct NameCase {
    std::string cmdline;
    int rc;
    std::string name;
};

TEST_F(FakePhone, ProcessNames) {
    const std::string long_arg(300, 'x');
    // 12 bytes of path, one NUL and 250 letters make 263 bytes. Only 256 are read, so 256 - 13 =
    // 243 letters are left of the second argument.
    std::string full = "/bin/busybox" + std::string(1, '\0') + std::string(250, 'a');
    // A single argument is the name as it stands, path included. With more arguments a leading
    // shell or busybox gives way to the base name of the next argument, while another program such
    // as /usr/bin/app is named by its own base name.
    const NameCase cases[] = {
        {S("/bin/sh\0/usr/bin/update.sh\0", 27), 0, "update.sh"},
        {S("/bin/ash\0/etc/init.d/rcS\0start\0", 31), 0, "rcS"},
        {S("/bin/busybox\0telnetd\0-l\0/bin/login\0", 35), 0, "telnetd"},
        {S("/sbin/syslogd\0", 14), 0, "/sbin/syslogd"},
        {S("/usr/sbin/xinit\0", 16), 0, "/usr/sbin/xinit"},
        {S("/usr/bin/app\0-c\0", 16), 0, "app"},
        {S("bash\0", 5), 0, "bash"},
        {S("sh\0", 3), 0, "sh"},
        {S("-sh\0", 4), 0, "-sh"},
        {S("busybox\0", 8), 0, "busybox"},              // one argument: as it stands
        {S("/bin/sh\0/opt/busybox", 20), 0, "busybox"},  // applet name would lie past the bytes read
        {S("/bin/sh\0/opt/busybox\0", 21), 0, ""},
        {S("/bin/sh\0\0", 9), 0, ""},
        {long_arg, 0, std::string(255, 'x')},           // 256 bytes read, 255 kept
        {full, 0, std::string(243, 'a')},               // cut at 256 bytes read
        {"", -14, ""},                                  // kernel thread
        {S("a\0", 2), -14, ""},
        {"ab", -14, ""},
        {S("ab\0", 3), 0, "ab"},
    };
    int i = 0;
    for (const auto &c : cases) {
        // i is advanced here, before the checks print it, so a failure tagged 1 belongs to the
        // first row.
        std::string pid = std::to_string(kBase + i++);
        proc(pid, c.cmdline);
        // The filler is no row's expected name, so a call that returns 0 without writing the
        // buffer fails the comparison.
        char name[imgsmith::PROC_NAME_SIZE] = "unchanged";
        EXPECT_EQ(imgsmith::proc_name(name, pid.c_str()), c.rc) << i;
        if (c.rc == 0) {
            EXPECT_EQ(name, c.name) << i;
        }
    }
    char name[imgsmith::PROC_NAME_SIZE];
    EXPECT_EQ(imgsmith::proc_name(name, "424242424"), -14);  // no such process
}

TEST_F(FakePhone, KeepListMatching) {
    struct Case {
        std::string cmdline;
        int keep;  // proc_keep_match with keep value 1
    };
    // The result is 1 for a process to spare and 0 for one to kill. The busybox rows show that sh
    // is on the list and ash is not, so ending in sh is not enough for a match.
    const Case cases[] = {
        {S("/bin/sh\0/usr/bin/update.sh\0", 27), 0},
        {S("/bin/busybox\0telnetd\0-l\0", 24), 1},
        {S("/sbin/syslogd\0", 14), 0},
        {S("/usr/sbin/xinit\0", 16), 1},
        {S("bash\0", 5), 0},
        {S("sh\0", 3), 1},
        {S("-sh\0", 4), 1},
        {S("/bin/sh\0", 8), 1},   // one argument keeps "/bin/sh"
        {S("-/bin/sh\0", 9), 1},
        {S("/sbin/getty\0-L\0ttyS0\0", 21), 1},
        {S("/bin/busybox\0sh\0", 16), 1},
        {S("/bin/busybox\0ash\0", 17), 0},
        {"", 1},                  // no name: spared
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string pid = std::to_string(kBase + i++);
        proc(pid, c.cmdline);
        EXPECT_EQ(imgsmith::proc_keep_match(pid.c_str(), imgsmith::proc_keep_list,
                                            imgsmith::PROC_KEEP_COUNT, 1), c.keep) << i;
        // A keep value of 0 turns a match into a kill; an unnamed process stays spared.
        EXPECT_EQ(imgsmith::proc_keep_match(pid.c_str(), imgsmith::proc_keep_list,
                                            imgsmith::PROC_KEEP_COUNT, 0), c.cmdline.empty() ? 1 : 0) << i;
    }
}

// The kill lines of one pass, grouped per process: TERM, 10 ms, KILL.
std::vector<long> killed_in(const std::vector<std::string> &j, size_t from, size_t to) {
    // The range must be a multiple of three and lie inside j, as each step also reads j[i + 1] and
    // j[i + 2]. Callers therefore assert the journal's size first.
    std::vector<long> pids;
    for (size_t i = from; i < to; i += 3) {
        long pid = 0;
        EXPECT_EQ(sscanf(j[i].c_str(), "kill %ld SIGTERM", &pid), 1) << j[i];
        EXPECT_EQ(j[i + 1], "usleep 10000");
        EXPECT_EQ(j[i + 2], "kill " + std::to_string(pid) + " SIGKILL");
        pids.push_back(pid);
    }
    // Directory entries come back in no defined order, so the ids are sorted before they are
    // compared with a list.
    std::sort(pids.begin(), pids.end());
    return pids;
}

TEST_F(FakePhone, KillPassSignalsOnlyTheRightProcesses) {
    for (int p = 1; p <= 9; p++)
        proc(std::to_string(p), S("bash\0", 5));             // never signalled
    // kill_processes runs inside this test process, so getpid() is the id it has to leave out.
    proc(std::to_string(getpid()), S("bash\0", 5));         // the tool itself
    proc(std::to_string(kBase + 1), S("/bin/sh\0/usr/bin/update.sh\0", 27));
    proc(std::to_string(kBase + 2), S("/bin/busybox\0telnetd\0-l\0", 24));
    proc(std::to_string(kBase + 3), S("/sbin/syslogd\0", 14));
    proc(std::to_string(kBase + 4), S("/usr/sbin/xinit\0", 16));
    proc(std::to_string(kBase + 5), S("bash\0", 5));
    proc(std::to_string(kBase + 6), S("sh\0", 3));
    proc(std::to_string(kBase + 7), "");                     // kernel thread
    proc("self", S("bash\0", 5));
    proc("0", S("bash\0", 5));                               // never a group signal
    // A lenient conversion would read 12ab as 12, and 99999999999 is beyond the 2147483647 a
    // 32-bit int can hold. Neither may turn into a signal to some other id.
    proc("12ab", S("bash\0", 5));
    proc("99999999999", S("bash\0", 5));
    write_file(dir / "proc/uptime", "1.0 1.0\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(imgsmith::kill_processes(imgsmith::proc_keep_list, imgsmith::PROC_KEEP_COUNT, 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    auto j = journal_lines();
    // Three processes at three lines each. update.sh, /sbin/syslogd and bash go; telnetd, xinit
    // and sh match the keep list, and the one with an empty command line is spared for lack of a
    // name.
    ASSERT_EQ(j.size(), 9u) << journal();
    EXPECT_EQ(killed_in(j, 0, 9), (std::vector<long>{kBase + 1, kBase + 3, kBase + 5}));
    for (long p : {kBase + 1, kBase + 3, kBase + 5})
        EXPECT_NE(out.find("kill proc(pid=" + std::to_string(p) + ")\n"), std::string::npos) << out;
    EXPECT_EQ(lines(out).size(), 3u) << out;

    // Without a keep list every process but 1 to 9 and the tool goes.
    unlink((dir / "journal").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(imgsmith::kill_processes(nullptr, 0, 1), 0);
    testing::internal::GetCapturedStdout();
    j = journal_lines();
    // Seven processes at three lines each. With no list to compare against, the nameless kBase + 7
    // is killed too, unlike in the first pass.
    ASSERT_EQ(j.size(), 21u) << journal();
    std::vector<long> all;
    for (long p = 1; p <= 7; p++)
        all.push_back(kBase + p);
    EXPECT_EQ(killed_in(j, 0, 21), all);
}

TEST_F(FakePhone, KillPassWithoutProc) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(imgsmith::kill_processes(imgsmith::proc_keep_list, imgsmith::PROC_KEEP_COUNT, 1), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "opendir /proc failed\n");
    EXPECT_EQ(journal(), "");
}

TEST_F(FakePhone, KillAllSequence) {
    board_files(false);
    proc(std::to_string(kBase + 1), S("bash\0", 5));
    proc(std::to_string(kBase + 2), S("/usr/sbin/telnetd\0", 18));
    testing::internal::CaptureStdout();
    EXPECT_EQ(imgsmith::kill_all(), 0);
    // Two passes run, and since the journalled kill leaves the fake directory in place, the second
    // finds the same process again. telnetd appears in neither.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kill proc(pid=90000001)\nkill proc(pid=90000001)\n");
    const std::string kill = "kill 90000001 SIGTERM\nusleep 10000\nkill 90000001 SIGKILL\n";
    EXPECT_EQ(journal(),
              "sync\nsleep 1\n"
              "write /proc/keypad/watchdog 0\n" + kill +
              "write /proc/keypad/watchdog 0\n" + kill +
              "write /proc/keypad/watchdog 0\n"
              "sync\nsleep 1\n");
    // Three writes leave a single "0", so each one replaces the content and does not append to it.
    EXPECT_EQ(read_file(dir / "proc/keypad/watchdog"), "0");
}

TEST_F(FakePhone, KillAllWithoutBoardFiles) {
    // Missing control files are passed over; an unreadable /proc too.
    testing::internal::CaptureStdout();
    // Both passes fail with -14 here, yet the whole sequence still reports 0 and runs through to
    // its final sync.
    EXPECT_EQ(imgsmith::kill_all(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "opendir /proc failed\nopendir /proc failed\n");
    EXPECT_EQ(journal(), "sync\nsleep 1\nsync\nsleep 1\n");
    EXPECT_FALSE(testutil::file_exists(dir / "proc/keypad/watchdog"));
}

// The ending shared by the reboot tests. Those with dsplink put their own lines in front of it,
// which fixes the order: the dsplink writes come before the sync, the keypad writes after it.
const char *kResetTail =
    "sync\nsleep 1\n"
    "write /proc/keypad/lcd_bklight 0\nusleep 500000\n"
    "write /proc/keypad/watchdog 201\nusleep 500000\n"
    "write /proc/keypad/watchdog 1\n";

TEST_F(FakePhone, RebootWithoutDsplink) {
    board_files(false);
    // With 0 the call returns, so it can run inside the test. The form that ends the process is
    // run through BOARD_DRIVER instead.
    EXPECT_EQ(imgsmith::board_reboot(0), 0);
    EXPECT_EQ(journal(), kResetTail);
}

TEST_F(FakePhone, RebootThroughDsplink) {
    board_files(true);
    EXPECT_EQ(imgsmith::board_reboot(0), 0);
    // rstsw and rsthw exist here as well, but neither is written once the write to reset has
    // succeeded.
    EXPECT_EQ(journal(), std::string("write /proc/dsplink/bklight 0\nusleep 500000\n"
                                     "write /proc/dsplink/reset 1\n") + kResetTail);
}

TEST_F(FakePhone, RebootFallsBackToResetSwitches) {
    board_files(true, false);
    EXPECT_EQ(imgsmith::board_reboot(0), 0);
    EXPECT_EQ(journal(), std::string("write /proc/dsplink/bklight 0\nusleep 500000\n"
                                     "write /proc/dsplink/rstsw 1\nwrite /proc/dsplink/rsthw 1\n") +
                             kResetTail);
    // The failed attempt on reset must not create the file.
    EXPECT_FALSE(testutil::file_exists(dir / "proc/dsplink/reset"));
}

TEST_F(FakePhone, RebootWithExitRequestEndsTheProcess) {
    board_files(false);
    auto r = testutil::run({BOARD_DRIVER, "reboot_exit"}, {"PHONE_ROOT=" + dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(journal(), std::string(kResetTail) + "sleep 60000\n");
}

TEST_F(FakePhone, ControlFileTexts) {
    board_files(false);
    EXPECT_EQ(imgsmith::proc_write_text("/proc/keypad/watchdog", "201"), 0);
    EXPECT_EQ(read_file(dir / "proc/keypad/watchdog"), "201");
    EXPECT_EQ(imgsmith::proc_write_text("/proc/keypad/nothing", "1"), -5);
    EXPECT_FALSE(testutil::file_exists(dir / "proc/keypad/nothing"));
    // The read fills exactly the two bytes asked for out of "201" and returns that count. buf is
    // then compared by length, without relying on a terminator.
    char buf[8];
    EXPECT_EQ(imgsmith::proc_read_text("/proc/keypad/watchdog", buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "20");
    EXPECT_EQ(imgsmith::proc_read_text("/proc/keypad/nothing", buf, 2), -5);
}

TEST_F(FakePhone, DaemonizeDetachesIntoItsOwnSession) {
    std::string marker = dir / "child";
    auto r = testutil::run({BOARD_DRIVER, "daemonize", marker}, {"PHONE_ROOT=" + dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The driver returns before its detached child has written the marker, so wait up to 200 times
    // 10 ms, about two seconds. The newline shows that the line is complete; stopping earlier
    // could parse half of it.
    for (int i = 0; i < 200 && read_file(marker).find('\n') == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int sid = 0, pid = 0;
    // Starts with every bit set, so the 0 expected below has to come from the child's own report.
    unsigned mask = 07777;
    ASSERT_EQ(sscanf(read_file(marker).c_str(), "%d %d %o", &sid, &pid, &mask), 3);
    EXPECT_EQ(sid, pid);  // session leader
    EXPECT_EQ(mask, 0u);
}

TEST_F(FakePhone, DaemonizeFailedForkEndsWithOne) {
    // The faults file makes fork fail without exhausting anything on the machine. The absent
    // marker then shows that no child code ran.
    write_file(dir / "faults", "fork=fail\n");
    std::string marker = dir / "child";
    auto r = testutil::run({BOARD_DRIVER, "daemonize", marker}, {"PHONE_ROOT=" + dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "failed to fork,Resource temporarily unavailable\n");
    EXPECT_FALSE(testutil::file_exists(marker));
}

// Without PHONE_ROOT a development build sends no real signal unless it runs
// inside the PID namespace named by PHONE_PIDNS. The target is a child of
// this test, so even a fault here could only reach that child.
TEST(BoardSignals, RefusedOutsideANamedNamespace) {
    EnvGuard root("PHONE_ROOT", nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // pause returns after a handled signal, so the loop keeps the child alive until a signal
        // really ends it.
        for (;;)
            pause();
    }
    // For kill(), 0 means the caller's process group and -1 every process it may signal. These ids
    // are refused with EINVAL, which keeps them apart from the EPERM of the namespace check.
    EXPECT_EQ(plat_board_signal(0, SIGTERM), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat_board_signal(-1, SIGTERM), -1);
    EXPECT_EQ(errno, EINVAL);
    // The cast gives the braced list one element type, which a bare nullptr beside string literals
    // would not. The null entry leaves PHONE_PIDNS unset, while "" sets it to an empty value.
    for (const char *ns : {(const char *)nullptr, "", "pid:[1]", "pid:[4026531836]"}) {
        EnvGuard g("PHONE_PIDNS", ns);
        // Cleared so that an EPERM left by the previous round cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(plat_board_signal(child, SIGTERM), -1);
        EXPECT_EQ(errno, EPERM);
    }
    // Gives a signal sent by mistake time to take effect. With WNOHANG, waitpid returns 0 only
    // while the child has not ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, WNOHANG), 0);  // still running
    kill(child, SIGKILL);
    waitpid(child, &st, 0);
}

TEST_F(FakePhone, SleepsAndSyncAreJournalledNotDone) {
    // A real sleep of 60000 seconds would hang the test, so its finishing at all is part of the
    // check.
    plat_board_sleep(60000);
    plat_board_usleep(500000);
    plat_board_sync();
    EXPECT_EQ(journal(), "sleep 60000\nusleep 500000\nsync\n");
}

}  // namespace
