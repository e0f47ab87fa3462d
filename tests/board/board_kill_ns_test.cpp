// The real kill pass, end to end, inside a private PID namespace (unshare
// --fork --pid --mount-proc, as root): dummy processes with crafted command
// lines are started there, the kill sequence runs, and the test reads which
// dummies survived. Processes outside the namespace cannot be signalled from
// inside it; the script refuses to go on unless it really is PID 1 of a new
// namespace, and the tool only signals in the namespace named by PHONE_PIDNS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_writer.h"
#include "test_util.h"

namespace {

const char *kScript = R"SH(
set -u
ns=$(readlink /proc/self/ns/pid)
[ -n "$ns" ] && [ "$ns" != "$HOST_NS" ] || { echo "fail same namespace"; exit 90; }
[ "$$" = 1 ] || { echo "fail not pid 1"; exit 91; }
mkdir -p "$WORK/ready"
count=0
start() {
  name=$1; shift
  BOARD_DUMMY_READY="$WORK/ready" "$DRIVER" as "$@" &
  echo "$name $!" >> "$WORK/pids"
  count=$((count + 1))
}
start low bash
while [ "$(sh -c 'echo $$')" -lt 16 ]; do :; done
start telnetd /bin/busybox telnetd -l /bin/login
start update /bin/sh /usr/bin/update.sh
start xinit /usr/sbin/xinit
start bash bash
start sh sh
start syslogd /sbin/syslogd
start applet /bin/busybox sleep 1000
start getty /sbin/getty -L ttyS0 115200
while [ "$(ls "$WORK/ready" | wc -l)" -lt "$count" ]; do sleep 0.05; done
printf 'while :; do sleep 1; done\n' > "$WORK/loop.sh"
/bin/sh "$WORK/loop.sh" &
echo "script $!" >> "$WORK/pids"
sleep 0.2
PHONE_PIDNS=$ns "$@" > "$WORK/out" 2>&1
echo "rc $?"
sleep 0.1
while read -r name pid; do
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
  if [ -z "$state" ] || [ "$state" = Z ]; then echo "dead $name $pid"; else echo "alive $name $pid"; fi
done < "$WORK/pids"
exit 0
)SH";

struct Outcome {
    int rc = -1;
    std::map<std::string, std::string> state;  // dummy -> alive/dead
    std::map<std::string, long> pid;
    std::string out, raw;
};

Outcome run_in_namespace(const std::vector<std::string> &cmd) {
    Outcome o;
    testutil::TempDir work;
    char link[64] = {0};
    ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (n <= 0)
        return o;
    testutil::write_file(work / "ns.sh", kScript);
    std::vector<std::string> argv = {"/usr/bin/unshare", "--fork", "--pid", "--mount-proc",
                                     "/bin/sh", work / "ns.sh"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    auto r = testutil::run(argv, {"HOST_NS=" + std::string(link, (size_t)n), "WORK=" + work.path(),
                                  "DRIVER=" BOARD_DRIVER, "PHONE_ROOT=", "PHONE_PIDNS="}, "", 60);
    o.raw = r.out + r.err;
    o.out = testutil::read_file(work / "out");
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        std::istringstream ls(l);
        std::string what, name;
        long pid = 0;
        ls >> what;
        if (what == "rc")
            ls >> o.rc;
        else if (what == "alive" || what == "dead") {
            ls >> name >> pid;
            o.state[name] = what;
            o.pid[name] = pid;
        }
    }
    return o;
}

bool can_unshare() {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        return false;
    auto r = testutil::run({"/usr/bin/unshare", "--fork", "--pid", "--mount-proc", "/bin/true"});
    return r.status == 0;
}

void expect_kill_pass(const Outcome &o) {
    const std::map<std::string, std::string> want = {
        {"low", "alive"},      // process ids 1 to 9 are never signalled
        {"telnetd", "alive"},  {"update", "dead"}, {"xinit", "alive"}, {"bash", "dead"},
        {"sh", "alive"},       {"syslogd", "dead"}, {"applet", "dead"}, {"getty", "alive"},
        {"script", "dead"},
    };
    EXPECT_EQ(o.state, want) << o.raw << o.out;
    ASSERT_TRUE(o.pid.count("low"));
    EXPECT_LE(o.pid.at("low"), 9);
    for (const auto &[name, pid] : o.pid) {
        if (name == "low")
            continue;
        EXPECT_GE(pid, 10) << name;
        bool reported = o.out.find("kill proc(pid=" + std::to_string(pid) + ")") != std::string::npos;
        EXPECT_EQ(reported, want.at(name) == "dead") << name << "\n" << o.out;
    }
}

TEST(KillNamespace, KillSequenceSparesTheKeepList) {
    if (!can_unshare())
        GTEST_SKIP() << "needs root and unshare";
    Outcome o = run_in_namespace({BOARD_DRIVER, "kill_all"});
    EXPECT_EQ(o.rc, 0) << o.raw << o.out;
    expect_kill_pass(o);
}

}  // namespace

namespace {

// The same pass through the command line: imgsmith -k before showing a
// plain image's header.
TEST(KillNamespace, ImgsmithKillOption) {
    if (!can_unshare())
        GTEST_SKIP() << "needs root and unshare";
    testutil::TempDir d;
    imgtest::Block b;
    b.name = "none";
    b.payload = "x";
    testutil::write_file(d / "img.rom", imgtest::rom_image(imgtest::Rom(), {b}));
    Outcome o = run_in_namespace({IMGSMITH_BIN, "-k", "-I", d / "img.rom"});
    EXPECT_EQ(o.rc, 0) << o.raw << o.out;
    expect_kill_pass(o);
}

}  // namespace
