// fwcourier end to end: the real program on an emulated phone (a fresh
// PHONE_ROOT per test), nginx on loopback serving an image, the staging
// stand-in installing it with the real imgsmith into emulated partitions.
#include "env_store.h"
#include "log_sink.h"
#include "plat_mtd_emul.h"
#include "plat_shell.h"
#include "rom_builder.h"
#include "test_peers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using testutil::read_file;
using testutil::write_file;

namespace {

const uint32_t kPart = 1u << 20;  // the firmware partition /dev/mtd5

// Gives each test its own phone: a temporary PHONE_ROOT with the files, partitions and log socket
// the program expects, and two web servers offering the same image over HTTP and HTTPS. Tests
// provision a URL, start the binary and then judge it by what it leaves behind: the exit status,
// the journal of commands, sleeps and service calls, the log lines, the environment values and the
// contents of /dev/mtd5. PHONE_ROOT is set in this process too, because the partition and
// environment helpers called here resolve phone paths through it.
class Phone : public ::testing::Test {
protected:
    void SetUp() override {
        // When the first run exits, the copy it started is orphaned. Without this setting it would
        // pass to init or another reaper, and waitpid() here would fail.
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the restarted copy becomes our child
        for (const char *d : {"/tmp", "/dev", "/proc", "/phone", "/config", "/config/setstore",
                              "/config/certs", "/config/certs/ca", "/data", "/etc"})
            mkdir(p(d).c_str(), 0755);
        write_file(p("/phone/version"), "FIRMWARE_VERSION=28.83.0.20\n");
        write_file(p("/proc/hwversion"), "74.0.0.0.0\n");
        write_file(p("/proc/mounts"), "/dev/root / yaffs2 ro 0 0\nproc /proc proc rw 0 0\n");
        write_file(p("/config/setstore/settings.cfg"), "");
        // Has to precede the calls below: /dev/mtd3 and /dev/mtd5 are phone paths, and the helpers
        // must find them under this root.
        setenv("PHONE_ROOT", root.path().c_str(), 1);
        plat_mtd_geometry env{3, 64 * 1024, 64 * 1024, 1, 0, nullptr};
        ASSERT_EQ(plat_mtd_emul_create("/dev/mtd3", &env, 1), 0);
        plat_mtd_geometry fw{3, kPart, 64 * 1024, 1, 0, nullptr};
        ASSERT_EQ(plat_mtd_emul_create("/dev/mtd5", &fw, 2), 0);
        // Gives the install something to remove; a completed update is expected to leave BOOTMODE
        // empty.
        ASSERT_EQ(imgsmith::env_set_value("BOOTMODE", "normal"), 0);
        // The sink listens before any program starts, so the first log lines are caught too.
        sink.reset(new logtest::LogSink(p("/dev/log")));
        ASSERT_TRUE(sink->ok());
        for (const char *d : {"/www", "/http", "/https"})
            mkdir((webdir.path() + d).c_str(), 0755);
        // The certificates are made once per suite, so a failure there is reported here, in each
        // test. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(pki_ok);
        const peers::Pki &pki = *shared_pki;
        peers::NginxOptions o;
        o.root = webdir / "www";
        ASSERT_TRUE(web.start(webdir / "http", o));
        o.https = true;
        ASSERT_TRUE(webs.start(webdir / "https", o, &pki));
        // 300,000 bytes fit the 1 MiB partition; the payload is kept so that installed() can
        // compare it with what was flashed.
        payload = testutil::random_bytes(300000, 7);
        romtest::block b;
        b.type = 6;  // nor-raw
        b.id = 5;
        b.data = payload;
        b.name = "rootfs";
        image = romtest::image({b}, "28.84.0.1");
        write_file(webdir / "www/fw.rom", image);
    }
    void TearDown() override {
        web.stop();
        webs.stop();
        sink.reset();
        unsetenv("PHONE_ROOT");
    }
    // Maps a phone path to the host. The argument needs its leading slash because the parts are
    // simply joined.
    std::string p(const std::string &rel) const { return root.path() + rel; }
    // The record the emulated platform keeps of copies, commands, sleeps and service calls, one
    // per line and in order.
    std::string journal() const { return read_file(p("/journal")); }
    std::vector<std::string> env() const {
        return {"PHONE_ROOT=" + root.path(), std::string("STG_IMGSMITH=") + IMGSMITH_BIN};
    }
    // v starts empty and the result is ignored, so the tests take an empty string as not set.
    std::string env_value(const char *key) {
        char v[256] = "";
        imgsmith::env_get_value(key, v, sizeof v);
        return v;
    }
    void provision(const std::string &url) { write_file(p("/tmp/xxx.cfg"), "firmware.url=" + url + "\n"); }
    // The second run, as the restarted copy would be started.
    testutil::RunResult second_run() {
        // The program tells its two runs apart by the name it was started under, so the binary is
        // copied to the name of the second run.
        std::string copy = p("/tmp/fwcourier");
        write_file(copy, read_file(FWCOURIER_BIN));
        chmod(copy.c_str(), 0700);
        return testutil::run({copy}, env(), "", 120);
    }
    // The added line feed in front lets the first line match, and the one behind demands a whole
    // line: system reboot does not match system reboot failed.
    bool journal_has(const std::string &line) const {
        return ("\n" + journal()).find("\n" + line + "\n") != std::string::npos;
    }
    // The extra line feed shifts the text by one and the match begins one early, so the result is
    // the line's own offset in journal(): 0 for the first line, npos when absent. It can be
    // compared with journal().find().
    size_t journal_pos(const std::string &line) const {
        return ("\n" + journal()).find("\n" + line + "\n");
    }
    // Compares a prefix, as the partition is larger than the payload.
    bool installed() const { return read_file(p("/dev/mtd5")).substr(0, payload.size()) == payload; }

    // one test CA and server certificate for the whole suite
    static void SetUpTestSuite() {
        pki_dir = new testutil::TempDir;
        shared_pki = new peers::Pki;
        peers::PkiOptions po;
        // The name must match the host in the URL, since security.cn_validation reads as 1 in
        // these runs.
        po.server_cn = "127.0.0.1";
        pki_ok = peers::make_pki(pki_dir->path(), *shared_pki, po);
    }
    static void TearDownTestSuite() {
        delete shared_pki;
        delete pki_dir;
    }
    static testutil::TempDir *pki_dir;
    static peers::Pki *shared_pki;
    static bool pki_ok;

    testutil::TempDir root, webdir;
    peers::Nginx web, webs;
    std::unique_ptr<logtest::LogSink> sink;
    std::string payload, image;
};

testutil::TempDir *Phone::pki_dir;
peers::Pki *Phone::shared_pki;
bool Phone::pki_ok;

TEST_F(Phone, FirstRunRestartsAndTheCopyInstalls) {
    provision(web.url("/fw.rom"));
    write_file(p("/tmp/firmware.too"), read_file(FWCOURIER_BIN));
    chmod(p("/tmp/firmware.too").c_str(), 0755);
    auto r = testutil::run({p("/tmp/firmware.too")}, env(), "", 120);
    // 255 is how the first run ends after it has started the copy; the update itself goes on in
    // that orphaned child.
    EXPECT_EQ(r.status, 255) << r.out << r.err;

    std::string j = journal();
    // Board 74 with a yaffs2 root takes the two yaffs2 mounts, and SetUp's /proc/mounts has no
    // /etc entry, so the bind mount follows. Everything is flushed before the copy is started.
    const char *first[] = {
        "copy /tmp/firmware.too /tmp/fwcourier 0700",
        "system killall provd.exx",
        "sleep 1",
        "system killall provd.exx",
        "popen cat /proc/hwversion | cut -d \".\" -f1",
        "popen cat /proc/mounts | grep /dev/root | cut -d ' ' -f3",
        "system mount -t yaffs2 -o rw /dev/mtdblock12 /data",
        "system mount -t yaffs2 -o rw /dev/mtdblock11 /config",
        "popen cat /proc/mounts | grep /etc",
        "system mount --bind /config/etc /etc",
        "sync", "sleep 1", "sync", "sleep 1",
        "system /tmp/fwcourier &",
    };
    std::string want;
    for (const char *l : first)
        want += std::string(l) + "\n";
    ASSERT_EQ(j.substr(0, want.size()), want);
    size_t at = j.find("started /tmp/fwcourier pid=");
    ASSERT_NE(at, std::string::npos);
    // 27 is the length of the text searched for, so atoi() starts at the pid.
    pid_t pid = atoi(j.c_str() + at + 27);
    int st = 0;
    // Polls for at most 6000 * 10 ms = 60 s, so a copy that hangs cannot block this loop for ever.
    for (int i = 0; i < 6000 && waitpid(pid, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), PLAT_REBOOT_EXIT) << read_file(p("/tmp/fwcourier.out"));

    struct stat sb;
    EXPECT_NE(lstat(p("/tmp/firmware.too").c_str(), &sb), 0);  // removed by the second run
    EXPECT_EQ(read_file(p("/stagefw/staged.rom")), image);
    EXPECT_TRUE(installed());
    EXPECT_TRUE(sink->has("This is the [" + p("/tmp/firmware.too") + "] work, return to do the new.\n"));
    EXPECT_TRUE(sink->has("get url = [" + web.url("/fw.rom") + "].\n"));
    EXPECT_TRUE(journal_has("system reboot"));
}

// The first run's mounts by board and root file system type, and the bind
// mount of /etc only when nothing on a path with /etc is mounted.
TEST_F(Phone, FirstRunMountsByBoard) {
    const std::string hw = "popen cat /proc/hwversion | cut -d \".\" -f1\n";
    const std::string root_type = "popen cat /proc/mounts | grep /dev/root | cut -d ' ' -f3\n";
    const std::string etc = "popen cat /proc/mounts | grep /etc\n";
    const std::string bind = "system mount --bind /config/etc /etc\n";
    const std::string jffs = "system mount -t jffs2 -o rw /dev/mtdblock11 /config\nsystem chmod 770 /config\n";
    const std::string yaffs = "system mount -t yaffs2 -o rw /dev/mtdblock12 /data\n"
                              "system mount -t yaffs2 -o rw /dev/mtdblock11 /config\n";
    // The number before the first dot selects the board. 74 and 28 go on to look at the root type,
    // 44 and 76 take the jffs2 mount without asking, and 7 or an empty file mounts no partition. A
    // null line means no message is checked. The third case has /etc/x mounted, which suppresses
    // the bind mount.
    struct { const char *hwversion, *mounts; std::string steps; const char *line; } cases[] = {
        {"74.0.0\n", "/dev/root / jffs2 ro 0 0\n", hw + root_type + jffs + etc + bind, "mount config\n"},
        {"28\n", "/dev/root / yaffs2 ro 0 0\n", hw + root_type + yaffs + etc + bind, "mount data & config\n"},
        {"44.2\n", "/dev/root / yaffs2 ro 0 0\nnone /etc/x tmpfs rw 0 0\n", hw + jffs + etc, nullptr},
        {"76\n", "/dev/root / jffs2 ro 0 0\n", hw + jffs + etc + bind, nullptr},
        {"7\n", "/dev/root / yaffs2 ro 0 0\n", hw + etc + bind, "HW no support, not do mount!\n"},
        {"", "", hw + etc + bind, "HW no support, not do mount!\n"},
    };
    write_file(p("/tmp/firmware.too"), read_file(FWCOURIER_BIN));
    chmod(p("/tmp/firmware.too").c_str(), 0755);
    for (const auto &c : cases) {
        write_file(p("/proc/hwversion"), c.hwversion);
        write_file(p("/proc/mounts"), c.mounts);
        // The journal and the sink collect across runs, so both are emptied to leave just this
        // case.
        unlink(p("/journal").c_str());
        sink->clear();
        auto r = testutil::run({p("/tmp/firmware.too")}, env(), "", 60);  // no /tmp/xxx.cfg
        EXPECT_EQ(r.status, 255) << c.hwversion;
        std::string j = journal();
        size_t at = j.find("started /tmp/fwcourier pid=");
        if (at != std::string::npos) {
            // The copy must be gone before the next case, or it would go on writing to the journal
            // and remove the new /tmp/firmware.too.
            int st;
            waitpid(atoi(j.c_str() + at + 27), &st, 0);
        }
        const std::string from = "sleep 1\nsystem killall provd.exx\n";
        // The mount steps lie between the second killall, the one after a sleep, and the first
        // sync. Later output of the copy does not disturb this, because find() takes the first
        // match.
        size_t b = j.find(from), e = j.find("sync\n");
        ASSERT_TRUE(b != std::string::npos && e != std::string::npos && e > b) << j;
        EXPECT_EQ(j.substr(b + from.size(), e - b - from.size()), c.steps) << c.hwversion;
        if (c.line) {
            EXPECT_EQ(sink->count(c.line), 1u) << c.hwversion;
        }
        EXPECT_EQ(sink->count("mount etc\n"), c.steps.find(bind) != std::string::npos ? 1u : 0u);
        write_file(p("/tmp/firmware.too"), read_file(FWCOURIER_BIN));  // the copy's run removed it
        chmod(p("/tmp/firmware.too").c_str(), 0755);
    }
}

TEST_F(Phone, SecondRunDownloadsInstallsAndReboots) {
    provision(web.url("/fw.rom"));
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT) << r.out << r.err << journal();
    EXPECT_EQ(read_file(p("/stagefw/staged.rom")), image);
    EXPECT_TRUE(installed());
    // "stg_mode" was set before the download and the install removed it
    size_t mark = journal_pos("uenv_put stg_mode=safeup rc=0");
    ASSERT_NE(mark, std::string::npos) << journal();
    EXPECT_LT(mark, journal().find("stg_download"));
    EXPECT_EQ(env_value("stg_mode"), "");
    EXPECT_EQ(env_value("BOOTMODE"), "");
    EXPECT_EQ(env_value("stg_install"), "0");
    EXPECT_NE(read_file(p("/config/setstore/settings.cfg")).find("firmware.url=" + web.url("/fw.rom")),
              std::string::npos);
    // the log lines reached the phone's log socket
    EXPECT_TRUE(sink->has("UROM["));
    EXPECT_TRUE(sink->has("ATP <6+info  > url_stream_open: retval = 0\n"));
    // whole messages under module "ATP " at their levels; the version line has no line feed
    const std::string url = web.url("/fw.rom");
    struct { const char *level; std::string msg; } lines[] = {
        {"<4+warnin>", "Version:252.0.0.2-release Built-at:Aug 30 2018-10:29:09"},
        {"<6+info  >", "Get static.firmware.url fail, try get firmware.url.\n"},
        {"<6+info  >", "get url = [" + url + "].\n"},
        {"<6+info  >", "url_stream_open: retval = 0\n"},
        {"<6+info  >", "Sleep 3s for flush all file\n"},
        {"<6+info  >", "set str firmware.url = " + url + "\n"},
    };
    for (const auto &l : lines) {
        // A message arrives behind other text, so its end is compared. The size test comes first;
        // without it the subtraction would wrap for a short message and compare() would throw.
        std::string tail = " ATP " + std::string(l.level) + " " + l.msg;
        size_t n = 0;
        for (const auto &got : sink->drain())
            n += got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_EQ(n, 1u) << l.msg;
    }
    // the reboot loop: sync, sleep 1, sync, sleep 1, reboot
    std::string j = journal();
    EXPECT_EQ(j.substr(j.size() - std::string("sync\nsleep 1\nsync\nsleep 1\nsystem reboot\n").size()),
              "sync\nsleep 1\nsync\nsleep 1\nsystem reboot\n");
}

// The second run's order: services, then the settings each option builder
// reads in the builders' fixed order, the firmware URL and the credentials.
TEST_F(Phone, SecondRunOrder) {
    provision(web.url("/fw.rom"));
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    size_t last = 0;
    // The steps are a selection; other lines may stand between them, only their order counts.
    for (const char *step : {"system rm -f /tmp/firmware*", "hub_create fwcourier", "hub_service_init",
                             "sst_init", "stg_create", "stg_check", "stg_kill spare=18 flag=1",
                             "sst_set firmware.url", "uenv_put stg_mode=safeup rc=0", "sst_flush"}) {
        size_t at = journal_pos(step);
        ASSERT_NE(at, std::string::npos) << step << "\n" << journal();
        // last holds the previous offset plus one, so that a step at offset 0 still counts as
        // greater.
        EXPECT_GT(at + 1, last) << step;
        last = at + 1;
    }
    EXPECT_LT(journal_pos("sst_flush"), journal().find("stg_download"));
    std::vector<std::string> got;
    for (const auto &m : sink->messages())
        if (m.compare(0, 4, "get ") == 0)
            got.push_back(m);
    // The lists must match as a whole: a setting read twice, left out or moved fails the test. The
    // password shows as stars even though the settings file starts out empty.
    std::vector<std::string> want = {
        "get int security.ca_cert = 2\n",
        "get int phone_setting.reserve_certs_config.enable = 0\n",
        "get int security.dev_cert = 0\n",
        "get int security.cn_validation = 1\n",
        "get str network.http.user_agent = Corvane voip phone\n",
        "get int auto_provision.user_agent_mac.enable = 1\n",
        "get int security.trust_certificates = 1\n",
        "get int security.default_ssl_method = 0\n",
        "get str security.tls_cipher_list = \n",
        "get int network.preference = 0\n",
        "get url = [" + web.url("/fw.rom") + "].\n",
        "get str auto_provision.server.username = \n",
        "get str auto_provision.server.password = ******\n",
    };
    EXPECT_EQ(got, want);
}

// static.firmware.url wins over firmware.url; an empty one falls back. The
// patch rule turns .../patchfw.rom into .../fw.rom, and that URL is recorded.
TEST_F(Phone, ProvisionedUrlAndThePatchRule) {
    // The server has no patchfw.rom, so a staged image proves that the rewritten URL was the one
    // fetched.
    const std::string good = web.url("/patchfw.rom"), patched = web.url("/fw.rom");
    struct { std::string cfg; bool fallback; } cases[] = {
        {"firmware.url=" + web.url("/none.rom") + "\nstatic.firmware.url=" + good + "\n", false},
        {"static.firmware.url=\nfirmware.url=" + good + "\n", true},
    };
    for (const auto &c : cases) {
        write_file(p("/tmp/xxx.cfg"), c.cfg);
        sink->clear();
        // Otherwise the first case's image would satisfy the second.
        unlink(p("/stagefw/staged.rom").c_str());
        auto r = second_run();
        EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
        EXPECT_EQ(read_file(p("/stagefw/staged.rom")), image) << c.cfg;
        EXPECT_EQ(sink->count("Get static.firmware.url fail, try get firmware.url.\n"), c.fallback ? 1u : 0u);
        EXPECT_EQ(sink->count("get url = [" + good + "].\n"), 1u) << c.cfg;
        EXPECT_EQ(sink->count("set str firmware.url = " + patched + "\n"), 1u) << c.cfg;
    }
    write_file(p("/tmp/xxx.cfg"), "static.firmware.url=\nfirmware.url=\n");
    sink->clear();
    unlink(p("/journal").c_str());
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    EXPECT_EQ(sink->count("get error.\n"), 1u);
    EXPECT_EQ(journal_pos("stg_create"), std::string::npos);
}

TEST_F(Phone, PasswordInTheUrlNeverReachesTheLog) {
    std::string url = web.url("/fw.rom");
    url.insert(url.find("//") + 2, "fwuser:Secr3tPw@");
    provision(url);
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    EXPECT_TRUE(installed());
    std::string masked = url;
    // Eight characters become six stars, so the mask does not show the length either.
    masked.replace(masked.find("Secr3tPw"), 8, "******");
    EXPECT_TRUE(sink->has("get url = [" + masked + "].\n"));
    EXPECT_TRUE(sink->has("set str firmware.url = " + masked + "\n"));
    EXPECT_FALSE(sink->has("Secr3tPw"));
    EXPECT_EQ(journal().find("Secr3tPw"), std::string::npos);
}

TEST_F(Phone, InstallFailureLeavesTheMarkAndStillReboots) {
    provision(web.url("/fw.rom"));
    // /faults tells the emulated platform which call is to fail.
    write_file(p("/faults"), "stg_install=1\n");
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    // A completed install removes stg_mode, so the value left here marks the update as unfinished.
    EXPECT_EQ(env_value("stg_mode"), "safeup");
    EXPECT_FALSE(installed());
    EXPECT_TRUE(sink->has("stg_install Err\n"));
}

TEST_F(Phone, OverHttpsWithTheTestCa) {
    // the CA directory of the handshake is /config/certs/ca/ (hashed names)
    const peers::Pki &pki = *shared_pki;
    DIR *d = opendir(pki.ca_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            write_file(p("/config/certs/ca/") + e->d_name, read_file(pki.ca_dir + "/" + e->d_name));
    closedir(d);
    provision(webs.url("/fw.rom"));
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    EXPECT_EQ(read_file(p("/stagefw/staged.rom")), image) << journal();
    EXPECT_TRUE(installed());
}

TEST_F(Phone, HttpsWithoutTheCaIsRefused) {
    provision(webs.url("/fw.rom"));
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    EXPECT_FALSE(installed());
    // A staged file may exist, as long as it is not the complete image.
    EXPECT_FALSE(testutil::file_exists(p("/stagefw/staged.rom")) &&
                 read_file(p("/stagefw/staged.rom")) == image);
}

TEST_F(Phone, MissingImageIsNotRetried) {
    provision(web.url("/none.rom"));
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    // 2 is ENOENT: the server answers, but the image is not there. That is final, so no
    // three-second wait follows and stg_mode, which is set after stg_create, stays empty.
    EXPECT_EQ(sink->count("stg_create Err, ret=-1, errno=2.\n"), 1u);
    EXPECT_EQ(journal().find("sleep 3"), std::string::npos);
    EXPECT_EQ(env_value("stg_mode"), "");
}

TEST_F(Phone, RefusedConnectionIsTriedThreeTimes) {
    provision("http://127.0.0.1:" + std::to_string(testutil::free_port()) + "/fw.rom");
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    std::string j = journal();
    size_t sleeps = 0;
    // Moves on by one character, not by the match length, because two adjacent lines share the
    // line feed between them.
    for (size_t at = 0; (at = j.find("\nsleep 3\n", at)) != std::string::npos; at++)
        sleeps++;
    EXPECT_EQ(sleeps, 3u) << j;
    // Three tries report 2, 1 and 0 retries left, one message for each wait counted above.
    for (int left : {2, 1, 0})
        EXPECT_EQ(sink->count("Will retry to install times = [" + std::to_string(left) + "].\n"), 1u);
}

TEST_F(Phone, VersionGateRefusals) {
    struct { const char *version; const char *line; } cases[] = {
        {"FIRMWARE_VERSION=1.80.0.5\n", "ignore this version[1.80.0.5].\n"},
        {"FIRMWARE_VERSION=1.2.3\n", "ignore this version[1.2.3].\n"},
        {"FIRMWARE_VERSION=\n", "get the version error.\n"},
        {"OTHER=1\n", "get the version error.\n"},
    };
    provision(web.url("/fw.rom"));
    for (const auto &c : cases) {
        write_file(p("/phone/version"), c.version);
        unlink(p("/journal").c_str());
        sink->clear();
        auto r = second_run();
        EXPECT_EQ(r.status, PLAT_REBOOT_EXIT) << c.version;
        EXPECT_EQ(sink->count(c.line), 1u) << c.version;
        EXPECT_EQ(sink->count("can't update.\n"), 1u) << c.version;
        // The whole journal is the reboot sequence, which shows that the version is judged before
        // any service is started or file removed.
        EXPECT_EQ(journal(), "sync\nsleep 1\nsync\nsleep 1\nsystem reboot\n") << c.version;
    }
    EXPECT_FALSE(installed());
}

TEST_F(Phone, RebootIsRetriedEveryThreeSeconds) {
    // The version gate stops the run early, so the journal holds the reboot steps alone.
    write_file(p("/phone/version"), "OTHER=1\n");
    write_file(p("/faults"), "reboot_fail_times=2\n");
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    // Two failures bring two waits of 3 s, and the syncs are not repeated.
    EXPECT_EQ(journal(), "sync\nsleep 1\nsync\n"
                         "sleep 1\nsystem reboot failed\n"
                         "sleep 3\nsystem reboot failed\n"
                         "sleep 3\nsystem reboot\n");
    EXPECT_EQ(sink->count("reboot error, retry wait 3 sec.\n"), 2u);
}

TEST_F(Phone, TaskServiceFailuresReboot) {
    struct { const char *fault, *line; } cases[] = {
        {"hub_create=1\n", "hub create failed.\n"},
        {"hub_service_init=1\n", "hub_service init error.\n"},
    };
    provision(web.url("/fw.rom"));
    for (const auto &c : cases) {
        write_file(p("/faults"), c.fault);
        unlink(p("/journal").c_str());
        sink->clear();
        auto r = second_run();
        EXPECT_EQ(r.status, PLAT_REBOOT_EXIT) << c.fault;
        EXPECT_EQ(sink->count(c.line), 1u) << c.fault;
        // Both failures have to stop the run before the settings store is opened.
        EXPECT_EQ(journal_pos("sst_init"), std::string::npos) << c.fault;
        EXPECT_FALSE(sink->has("DURL")) << c.fault;
        std::string j = journal();
        // 40 is the length of the reboot sequence: 5 + 8 + 5 + 8 + 14.
        EXPECT_EQ(j.substr(j.size() - 40), "sync\nsleep 1\nsync\nsleep 1\nsystem reboot\n") << j;
    }
}

TEST_F(Phone, StoreUnavailableRebootsBeforeTheDownloadLibrary) {
    provision(web.url("/fw.rom"));
    write_file(p("/faults"), "sst_init=1\n");
    auto r = second_run();
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    EXPECT_EQ(sink->count("cfg init error.\n"), 1u);
    EXPECT_FALSE(sink->has("DURL"));
}

TEST_F(Phone, FailedSelfCopyRebootsInsteadOfStartingIt) {
    // /tmp/fwcourier is a directory: the copy cannot be made
    mkdir(p("/tmp/fwcourier").c_str(), 0755);
    write_file(p("/tmp/firmware.too"), read_file(FWCOURIER_BIN));
    chmod(p("/tmp/firmware.too").c_str(), 0755);
    auto r = testutil::run({p("/tmp/firmware.too")}, env(), "", 60);
    // Not 255, the status that goes with a started copy: here the first run reboots by itself.
    EXPECT_EQ(r.status, PLAT_REBOOT_EXIT);
    EXPECT_EQ(journal().find("system /tmp/fwcourier &"), std::string::npos);
}

// Any name containing firmware.too is the first run; the copy still reads
// /tmp/firmware.too.
TEST_F(Phone, AnyNameWithFirmwareTooIsTheFirstRun) {
    // This one is merely read as the source of the copy, so it needs no execute bit. The program
    // started is firmware.too.new.
    write_file(p("/tmp/firmware.too"), read_file(FWCOURIER_BIN));
    write_file(p("/tmp/firmware.too.new"), read_file(FWCOURIER_BIN));
    chmod(p("/tmp/firmware.too.new").c_str(), 0755);
    write_file(p("/proc/hwversion"), "99\n");
    auto r = testutil::run({p("/tmp/firmware.too.new")}, env(), "", 60);
    EXPECT_EQ(r.status, 255);
    std::string j = journal();
    EXPECT_EQ(j.compare(0, 43, "copy /tmp/firmware.too /tmp/fwcourier 0700\n"), 0) << j;
    size_t at = j.find("started /tmp/fwcourier pid=");
    ASSERT_NE(at, std::string::npos) << j;
    int st;
    // The copy still uses this phone's directory, so it has to finish before the fixture is torn
    // down.
    waitpid(atoi(j.c_str() + at + 27), &st, 0);
    EXPECT_EQ(read_file(p("/tmp/fwcourier")), read_file(FWCOURIER_BIN));
}

TEST_F(Phone, PlantedLinkIsNotFollowed) {
    testutil::TempDir outside;
    write_file(outside / "victim", "untouched");
    // The link stands where the copy will be made. Opening that path for writing would follow it
    // and overwrite a file outside the phone.
    ASSERT_EQ(symlink((outside / "victim").c_str(), p("/tmp/fwcourier").c_str()), 0);
    write_file(p("/tmp/firmware.too"), read_file(FWCOURIER_BIN));
    chmod(p("/tmp/firmware.too").c_str(), 0755);
    write_file(p("/proc/hwversion"), "99\n");  // no mounts for this board
    auto r = testutil::run({p("/tmp/firmware.too")}, env(), "", 60);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(read_file(outside / "victim"), "untouched");
    struct stat st;
    // lstat() looks at the entry itself; stat() would follow a surviving link and report the
    // regular file behind it.
    ASSERT_EQ(lstat(p("/tmp/fwcourier").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(sink->has("HW no support, not do mount!\n"));
    // let the started copy finish
    std::string j = journal();
    size_t at = j.find("started /tmp/fwcourier pid=");
    if (at != std::string::npos) {
        pid_t pid = atoi(j.c_str() + at + 27);
        int s;
        waitpid(pid, &s, 0);
    }
}

}  // namespace
