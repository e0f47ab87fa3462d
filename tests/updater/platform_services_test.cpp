// The updater's platform stand-ins on an emulated phone: the shell seam,
// the configuration store, the device service and the staging service.
#include "env_store.h"
#include "hwquery.h"
#include "plat_mtd_emul.h"
#include "plat_shell.h"
#include "rom_builder.h"
#include "setstore.h"
#include "stagefw.h"
#include "taskhub.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using testutil::read_file;
using testutil::write_file;

namespace {

class Phone : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *d : {"/tmp", "/proc", "/config", "/phone", "/dev"})
            mkdir((root.path() + d).c_str(), 0755);
        setenv("PHONE_ROOT", root.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so a value left behind would point later tests
    // at a deleted directory.
    void TearDown() override { unsetenv("PHONE_ROOT"); }
    std::string p(const std::string &rel) const { return root.path() + rel; }
    std::string journal() const { return read_file(p("/journal")); }
    std::string popen_text(const char *cmd) {
        FILE *f = plat_popen_read(cmd);
        // The marker tells a refused command from one that ran and printed nothing, which gives an
        // empty string.
        if (!f)
            return "<null>";
        std::string s;
        char buf[256];
        while (fgets(buf, sizeof buf, f))
            s += buf;
        plat_pclose(f);
        return s;
    }
    testutil::TempDir root;
};

TEST_F(Phone, KnownCommandsAreRecorded) {
    const char *cmds[] = {
        "killall provd.exx",
        "mount -t yaffs2 -o rw /dev/mtdblock12 /data",
        "mount -t yaffs2 -o rw /dev/mtdblock11 /config",
        "mount -t jffs2 -o rw /dev/mtdblock11 /config",
        "mount --bind /config/etc /etc",
    };
    std::string want;
    for (const char *c : cmds) {
        EXPECT_EQ(plat_system(c), 0) << c;
        want += std::string("system ") + c + "\n";
    }
    // Comparing the whole journal also fails on a wrong order, a duplicate or an extra entry.
    EXPECT_EQ(journal(), want);
}

TEST_F(Phone, OtherCommandsAreRefused) {
    // The mount entry begins with a command that is accepted on its own, so matching by prefix
    // would let its rm through. The empty command is refused too, and its journal line ends right
    // after the space.
    const char *cmds[] = {"rm -rf /", "reboot -f", "killall fwcourier", "cp /etc/passwd /tmp/x",
                          "mount -t jffs2 -o rw /dev/mtdblock11 /config; rm -rf /", ""};
    std::string want;
    for (const char *c : cmds) {
        EXPECT_EQ(plat_system(c), -1) << c;
        want += std::string("refused system ") + c + "\n";
    }
    EXPECT_EQ(plat_popen_read("cat /etc/shadow"), nullptr);
    want += "refused popen cat /etc/shadow\n";
    EXPECT_EQ(journal(), want);
}

TEST_F(Phone, PipelinesReadTheRootsProcFiles) {
    // With no hwversion file the pipeline still opens and yields empty output, not a null stream.
    EXPECT_EQ(popen_text("cat /proc/hwversion | cut -d \".\" -f1"), "");
    write_file(p("/proc/hwversion"), "74.0.1.5\n");
    EXPECT_EQ(popen_text("cat /proc/hwversion | cut -d \".\" -f1"), "74\n");
    write_file(p("/proc/mounts"),
               "rootfs / rootfs rw 0 0\n/dev/root / yaffs2 ro 0 0\nproc /proc proc rw 0 0\n"
               "/dev/mtdblock11 /config/etc jffs2 rw 0 0\n");
    EXPECT_EQ(popen_text("cat /proc/mounts | grep /dev/root | cut -d ' ' -f3"), "yaffs2\n");
    // The pattern matches anywhere in a line: only the last mount has /etc in it, as part of
    // /config/etc.
    EXPECT_EQ(popen_text("cat /proc/mounts | grep /etc"), "/dev/mtdblock11 /config/etc jffs2 rw 0 0\n");
}

TEST_F(Phone, RemovesOnlyFirmwareFilesOfTheRootsTmp) {
    testutil::TempDir outside;
    write_file(outside / "keep", "precious");
    write_file(p("/tmp/firmware.too"), "x");
    write_file(p("/tmp/firmware_2.rom"), "x");
    write_file(p("/tmp/fwcourier"), "x");
    // The directory and the link both match the pattern. rm -f without -r leaves a directory
    // alone, and it removes a link without touching the file behind it. fwcourier does not match,
    // since it only shares the first letters.
    mkdir(p("/tmp/firmware.d").c_str(), 0755);
    ASSERT_EQ(symlink((outside / "keep").c_str(), p("/tmp/firmware.lnk").c_str()), 0);
    EXPECT_EQ(plat_system("rm -f /tmp/firmware*"), 0);
    struct stat st;
    // lstat looks at the entry itself, so a link that was left in place would be noticed even if
    // its target had gone.
    EXPECT_NE(lstat(p("/tmp/firmware.too").c_str(), &st), 0);
    EXPECT_NE(lstat(p("/tmp/firmware_2.rom").c_str(), &st), 0);
    EXPECT_NE(lstat(p("/tmp/firmware.lnk").c_str(), &st), 0);
    EXPECT_EQ(lstat(p("/tmp/firmware.d").c_str(), &st), 0);
    EXPECT_EQ(lstat(p("/tmp/fwcourier").c_str(), &st), 0);
    EXPECT_EQ(read_file(outside / "keep"), "precious");
}

TEST_F(Phone, CopyReplacesAPlantedLinkAndKeepsTheTargetPrivate) {
    testutil::TempDir outside;
    write_file(outside / "victim", "untouched");
    write_file(p("/tmp/firmware.too"), "program bytes");
    // A copy that simply opened the destination for writing would follow this link and overwrite
    // victim. The checks below require a regular file in the link's place and victim unchanged.
    ASSERT_EQ(symlink((outside / "victim").c_str(), p("/tmp/fwcourier").c_str()), 0);
    ASSERT_EQ(plat_copy_file("/tmp/firmware.too", "/tmp/fwcourier", 0700), 0);
    struct stat st;
    ASSERT_EQ(lstat(p("/tmp/fwcourier").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits, so these must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(p("/tmp/fwcourier")), "program bytes");
    EXPECT_EQ(read_file(outside / "victim"), "untouched");

    unlink(p("/tmp/firmware.too").c_str());
    EXPECT_EQ(plat_copy_file("/tmp/firmware.too", "/tmp/fwcourier", 0700), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Phone, ChmodConfigActsOnTheRoot) {
    // Starts from a mode other than the expected 0770, so that the result can only come from the
    // command.
    chmod(p("/config").c_str(), 0755);
    EXPECT_EQ(plat_system("chmod 770 /config"), 0);
    struct stat st;
    ASSERT_EQ(stat(p("/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
}

TEST_F(Phone, SleepAndSyncAreOnlyRecorded) {
    // Must return at once: the journal line stands in for the hour of waiting.
    plat_sleep(3600);
    plat_sync();
    EXPECT_EQ(journal(), "sleep 3600\nsync\n");
}

TEST_F(Phone, RebootEndsTheProcessWithItsOwnStatus) {
    // EXPECT_EXIT runs the statement in a child process, so the exit ends that child and not the
    // test program.
    EXPECT_EXIT(plat_system("reboot"), ::testing::ExitedWithCode(PLAT_REBOOT_EXIT), "");
}

TEST(NoPhoneRoot, DevelopmentBuildRunsNoCommand) {
    unsetenv("PHONE_ROOT");
    // The fixture tests get 0 for this same command, so the missing root alone makes the
    // difference. reboot below still ends the process with its own status.
    EXPECT_EQ(plat_system("killall provd.exx"), -1);
    EXPECT_EQ(plat_popen_read("cat /proc/mounts | grep /etc"), nullptr);
    EXPECT_EXIT(plat_system("reboot"), ::testing::ExitedWithCode(PLAT_REBOOT_EXIT), "");
}

// The stand-ins change nothing on this machine without PHONE_ROOT: no copy,
// no staging or install, no boot environment write, no settings file.
TEST(NoPhoneRoot, StandInsChangeNothing) {
    unsetenv("PHONE_ROOT");
    ASSERT_NE(plat_dev_unrooted(), 0);
    testutil::TempDir dir;
    write_file(dir / "src", "program");
    // Cleared first so that EPERM must come from the call and not from something earlier.
    errno = 0;
    EXPECT_EQ(plat_copy_file((dir / "src").c_str(), (dir / "dst").c_str(), 0700), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(testutil::file_exists(dir / "dst"));

    // Static because a lambda has to be free of captures to convert to a plain function pointer.
    // It is reset at once, since a static keeps its value when the test is repeated in one
    // process.
    static int opens;
    opens = 0;
    stg_desc d;
    memset(&d, 0, sizeof d);
    d.open_cb = [](void *) { return ++opens, 0; };
    d.close_cb = [](void *) { return 0; };
    d.read_cb = [](void *, char *, int) { return 0; };
    stg_handle h = nullptr;
    errno = 0;
    EXPECT_LT(stg_create(&h, &d), 0);
    EXPECT_EQ(errno, EPERM);
    // The refusal has to come before the open callback, so not even the source is touched.
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(h, nullptr);

    EXPECT_NE(uenv_put("stg_mode", "safeup"), 0);
    // Initialising the store works without a root; writing it out is what gets refused.
    ASSERT_EQ(sst_init(1), 0);
    EXPECT_EQ(sst_flush_to_file(nullptr), -1);
}

TEST_F(Phone, StartsTheCopyInTheBackground) {
    // The script records the path it was started by, which shows that /tmp/fwcourier was mapped
    // into the root.
    write_file(p("/tmp/fwcourier"), "#!/bin/sh\necho \"$0\" > \"$PHONE_ROOT/tmp/started\"\n");
    chmod(p("/tmp/fwcourier").c_str(), 0700);
    ASSERT_EQ(plat_system("/tmp/fwcourier &"), 0);
    std::string j = journal();
    size_t at = j.find("pid=");
    ASSERT_NE(at, std::string::npos) << j;
    pid_t pid = atoi(j.c_str() + at + 4);
    int st = 0;
    // waitpid works only on a child of this process, so the program must be started directly under
    // the journalled pid. Waiting also ensures that the script has finished writing before its
    // file is read.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(read_file(p("/tmp/started")), p("/tmp/fwcourier") + "\n");  // the root's copy ran
}

// --- configuration store and task service

TEST_F(Phone, StoreReadsDefaultsValuesAndFactoryValues) {
    mkdir(p("/config/setstore").c_str(), 0755);
    write_file(p("/config/setstore/settings.cfg"),
               "a.text=hello world\na.int=42\na.bad=12x\na.empty=\na.hex=0x10\n");
    write_file(p("/config/setstore/factory.cfg"), "f.text=factory\n");
    hub_handle h = nullptr;
    ASSERT_EQ(hub_create(&h, "fwcourier", 9), 0);
    ASSERT_NE(h, nullptr);
    int svc = hub_service_init(0, 0);
    ASSERT_GE(svc, 0);
    ASSERT_EQ(sst_init(svc), 0);

    // Eight bytes hold seven characters and the terminator, so "hello world" comes back as "hello
    // w".
    char buf[8];
    sst_get_string(h, "a.text", buf, sizeof buf, "d");
    EXPECT_STREQ(buf, "hello w");  // cut to the buffer, terminated
    sst_get_string(h, "a.none", buf, sizeof buf, "dflt");
    EXPECT_STREQ(buf, "dflt");
    sst_get_string(h, "a.empty", buf, sizeof buf, "dflt");
    EXPECT_STREQ(buf, "dflt");
    sst_get_factory_string(h, "f.text", buf, sizeof buf, "");
    EXPECT_STREQ(buf, "factory");
    // The two files are looked up separately: a.text exists in settings.cfg only, so the factory
    // lookup falls back to the default.
    sst_get_factory_string(h, "a.text", buf, sizeof buf, "none");
    EXPECT_STREQ(buf, "none");

    // A number must use up the whole value: 12x gives the default 7, not 12. An empty value counts
    // as missing, and 0x10 is read as hexadecimal 16.
    struct { const char *key; int def, want; } ints[] = {
        {"a.int", 1, 42}, {"a.bad", 7, 7}, {"a.none", 2, 2}, {"a.empty", 3, 3}, {"a.hex", 0, 16}};
    for (const auto &c : ints) {
        // No case expects -99, so an output that was never written shows up.
        int v = -99;
        sst_get_int(h, c.key, &v, c.def);
        EXPECT_EQ(v, c.want) << c.key;
    }
}

TEST_F(Phone, StoreWritesOnlyOnFlushAndRefusesLineBreaks) {
    mkdir(p("/config/setstore").c_str(), 0755);
    write_file(p("/config/setstore/settings.cfg"), "x=1\n");
    ASSERT_EQ(sst_init(1), 0);
    EXPECT_EQ(sst_identity_set_string(nullptr, 0, "firmware.url", "http://h/f.rom"), 0);
    // Stored as it is, this value would become a second line, other=1, in the file. In the next
    // call the = inside the key would move the point where the line is split.
    EXPECT_EQ(sst_identity_set_string(nullptr, 0, "evil", "v\nother=1"), -1);
    EXPECT_EQ(sst_identity_set_string(nullptr, 0, "a=b", "v"), -1);
    // The accepted value is still only in memory: the file keeps its old text, while the lookup
    // below already finds the new one.
    EXPECT_EQ(read_file(p("/config/setstore/settings.cfg")), "x=1\n");
    char buf[64];
    sst_get_string(nullptr, "firmware.url", buf, sizeof buf, "");
    EXPECT_STREQ(buf, "http://h/f.rom");
    EXPECT_EQ(sst_flush_to_file(nullptr), 0);
    // The flush keeps the loaded x=1 and puts firmware.url ahead of it, although x was there
    // first.
    EXPECT_EQ(read_file(p("/config/setstore/settings.cfg")), "firmware.url=http://h/f.rom\nx=1\n");
    // Only the key is journalled, not the value. The two entries must be adjacent, so the refused
    // calls left nothing between them.
    EXPECT_NE(journal().find("sst_set firmware.url\nsst_flush\n"), std::string::npos);
}

TEST_F(Phone, ServiceFaultsCanBeInjected) {
    // One file can arm several faults, each under the name of the call it makes fail.
    write_file(p("/faults"), "hub_create=1\nhub_service_init=1\nsst_init=1\n");
    hub_handle h = nullptr;
    EXPECT_LT(hub_create(&h, "fwcourier", 9), 0);
    EXPECT_LT(hub_service_init(0, 0), 0);
    EXPECT_LT(sst_init(1), 0);
}

// --- device service

TEST_F(Phone, DeviceWildcardsAndMac) {
    write_file(p("/phone/device"), "mac=0015651A2B3C\nnetwork_mode=3\n");
    EXPECT_EQ(dq_get_network_proto(0), 3);
    char mac[32];
    ASSERT_EQ(dq_get_MAC_string(0, mac, sizeof mac), 0);
    EXPECT_STREQ(mac, "0015651A2B3C");
    // Twelve digits need thirteen bytes with the terminator. This call fails on a short buffer,
    // whereas dq_replace_wildcards below cuts its text to fit.
    EXPECT_LT(dq_get_MAC_string(0, mac, 12), 0);
    // $MAC is also the start of $MAC_NO_COLON, so the longer name has to be tried first. Otherwise
    // the second case would end in 3C_NO_COLON.
    struct { const char *in; const char *out; } cases[] = {
        {"phone $MAC", "phone 00:15:65:1A:2B:3C"},
        {"phone $MAC_NO_COLON", "phone 0015651A2B3C"},
        {"$MAC_NO_COLON/$MAC", "0015651A2B3C/00:15:65:1A:2B:3C"},
        {"no wildcard", "no wildcard"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[256];
        EXPECT_EQ(dq_replace_wildcards(c.in, 0, out, sizeof out), 0);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // Seven characters fit beside the terminator, so the address is cut after its first pair and
    // colon.
    char small[8];
    dq_replace_wildcards("abc $MAC", 0, small, sizeof small);
    EXPECT_STREQ(small, "abc 00:");
    write_file(p("/faults"), "dq_mac=1\n");
    EXPECT_LT(dq_get_MAC_string(0, mac, sizeof mac), 0);
}

// --- staging service

struct mem_stream {
    std::string data;
    size_t pos = 0;
    // A negative open_rc makes ms_open fail and leave open_errno in errno; otherwise errno is not
    // touched.
    int open_rc = 0, open_errno = 0;
    int opens = 0, closes = 0, reads = 0;
    size_t fail_at = std::string::npos;  // read error once this offset is reached
};

int ms_open(void *c) {
    auto *m = static_cast<mem_stream *>(c);
    m->opens++;
    if (m->open_rc < 0)
        errno = m->open_errno;
    return m->open_rc;
}
int ms_close(void *c) {
    static_cast<mem_stream *>(c)->closes++;
    return 0;
}
int ms_read(void *c, char *buf, int len) {
    auto *m = static_cast<mem_stream *>(c);
    m->reads++;
    // Tested before a piece is handed out, so a read may run past fail_at and the following one
    // fails. The default npos is never reached.
    if (m->pos >= m->fail_at)
        return -1;
    // hand out uneven pieces to exercise the block walk across reads
    size_t n = std::min<size_t>({(size_t)len, m->data.size() - m->pos, 1000 + 37 * (size_t)m->reads});
    // The limit grows with each call, 1037 bytes for the first and 1074 for the second, so pieces
    // do not line up with blocks. At the end of the data n is 0, which is returned as the end of
    // the stream.
    memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return (int)n;
}

// The descriptor holds a bare pointer to the stream, so m must outlive any handle made from it.
// Words not set here stay zero.
stg_desc desc_for(mem_stream *m) {
    stg_desc d;
    memset(&d, 0, sizeof d);
    d.user_ctx = m;
    d.open_cb = ms_open;
    d.close_cb = ms_close;
    d.read_cb = ms_read;
    d.int_a = 1;
    d.int_b = 6;
    return d;
}

// The order matters to KillChecksTheNamesToSpare, which replaces fwcourier by its index, 13.
const char *const kKeep[18] = {
    "sh", "-sh", "syslogd", "openvpn", "portauth.exe", "pppd", "pppoe", "telnetd", "init",
    "lamps.exx", "dnsmasq", "nscd", "nameshelf.sh", "fwcourier", "setkeeper", "uimain",
    "getty", "wpa_supplicant"};

// The three blocks differ on purpose: one spans many reads, one has an odd length and another
// verify setting, and the last has no data at all. The fixed seeds give the same bytes on every
// call.
std::string sample_image() {
    romtest::block a, b, c;
    a.data = testutil::random_bytes(70000, 3);
    b.data = testutil::random_bytes(1001, 4);
    b.verify = 2;
    c.data = "";
    c.verify = 0;
    return romtest::image({a, b, c}, "9.8.77.6");
}

TEST(StagingDescriptor, WordsArePointerSizedInTheirOrder) {
    // Each member takes a full pointer-sized word, even the int ones. With 8-byte pointers the
    // struct is 104 bytes, user_ctx sits at 32 and int_a at 80.
    EXPECT_EQ(sizeof(stg_desc), 13 * sizeof(void *));
    EXPECT_EQ(offsetof(stg_desc, user_ctx), 4 * sizeof(void *));
    EXPECT_EQ(offsetof(stg_desc, open_cb), 5 * sizeof(void *));
    EXPECT_EQ(offsetof(stg_desc, close_cb), 6 * sizeof(void *));
    EXPECT_EQ(offsetof(stg_desc, read_cb), 7 * sizeof(void *));
    EXPECT_EQ(offsetof(stg_desc, int_a), 10 * sizeof(void *));
    EXPECT_EQ(offsetof(stg_desc, int_b), 11 * sizeof(void *));
    EXPECT_EQ(sizeof(stg_handle), sizeof(void *));
}

TEST_F(Phone, StagesAGoodImageExactly) {
    mem_stream m;
    m.data = sample_image();
    stg_desc d = desc_for(&m);
    stg_handle h = nullptr;
    ASSERT_EQ(stg_create(&h, &d), 0);
    int err = 0;
    EXPECT_EQ(stg_check(h, &err), 0);
    char ver[24];
    stg_get_romver(h, ver, sizeof ver);
    EXPECT_STREQ(ver, "9.8.77.6");
    EXPECT_EQ(stg_kill(h, kKeep, 18, 1), 0);
    EXPECT_EQ(stg_download(h, &err), 0);
    EXPECT_EQ(err, 0);
    // One open serves create, check and download together, so bytes read early for the header must
    // be kept for the staged file, which is compared with the whole image below.
    EXPECT_EQ(m.opens, 1);
    EXPECT_EQ(m.closes, 1);
    EXPECT_EQ(read_file(p("/stagefw/staged.rom")), m.data);
    EXPECT_EQ(stg_destroy(h), 0);
    // The download has already closed the stream, so destroying the handle must not close it
    // again.
    EXPECT_EQ(m.closes, 1);
}

TEST_F(Phone, RefusesBrokenImages) {
    const std::string good = sample_image();
    // The offsets follow from 128-byte headers: 40 lies in the ROM header, 128 + 50 in the first
    // block's header and 128 + 128 + 9000 in its data. The sum32 case counts back from the end,
    // over the empty last block's header, into the second block.
    struct {
        const char *what;
        std::string data;
        int check_err;  // 0: check passes
        int download_err;
    } cases[] = {
        {"bad rom header crc", [&] { std::string s = good; s[40] ^= 1; return s; }(), STG_ERR_HEADER, 0},
        {"bad block header crc", [&] { std::string s = good; s[128 + 50] ^= 1; return s; }(), 0, STG_ERR_BLOCK},
        {"bad block data crc", [&] { std::string s = good; s[128 + 128 + 9000] ^= 1; return s; }(), 0, STG_ERR_DATA},
        {"bad sum32 data", [&] { std::string s = good; s[s.size() - 128 - 200] ^= 1; return s; }(), 0, STG_ERR_DATA},
        {"cut short", good.substr(0, good.size() - 16), 0, STG_ERR_LENGTH},
        {"cut inside a header", good.substr(0, 128 + 64), 0, STG_ERR_LENGTH},
        {"trailing bytes", good + std::string(16, '\0'), 0, STG_ERR_LENGTH},
    };
    for (auto &c : cases) {
        mem_stream m;
        m.data = c.data;
        stg_desc d = desc_for(&m);
        stg_handle h = nullptr;
        ASSERT_EQ(stg_create(&h, &d), 0) << c.what;
        int err = 0;
        int rc = stg_check(h, &err);
        // Damage to the ROM header is caught by stg_check. The other faults pass it and surface
        // only when the download walks the blocks.
        if (c.check_err) {
            EXPECT_LT(rc, 0) << c.what;
            EXPECT_EQ(err, c.check_err) << c.what;
        } else {
            EXPECT_EQ(rc, 0) << c.what;
            EXPECT_LT(stg_download(h, &err), 0) << c.what;
            EXPECT_EQ(err, c.download_err) << c.what;
            EXPECT_EQ(m.closes, 1) << c.what;
        }
        stg_destroy(h);
        // Holds on both paths: after a failed check it is stg_destroy that closes the stream,
        // after a failed download it is already closed.
        EXPECT_EQ(m.closes, 1) << c.what;
    }
}

TEST_F(Phone, ReadErrorsAndTinyStreams) {
    mem_stream m;
    m.data = sample_image();
    // Lies well past the ROM header, so create still succeeds and the error strikes in the middle
    // of the download.
    m.fail_at = 5000;
    stg_desc d = desc_for(&m);
    stg_handle h = nullptr;
    ASSERT_EQ(stg_create(&h, &d), 0);
    int err = 0;
    EXPECT_LT(stg_download(h, &err), 0);
    EXPECT_EQ(err, STG_ERR_STREAM);
    stg_destroy(h);

    mem_stream tiny;
    tiny.data = "short";
    d = desc_for(&tiny);
    EXPECT_LT(stg_create(&h, &d), 0);
    // No handle comes back from a failed create, so create itself has to close the stream it
    // opened.
    EXPECT_EQ(tiny.closes, 1);
}

TEST_F(Phone, CreateKeepsTheOpenCallbacksErrno) {
    for (int e : {ENOENT, EACCES, ETIMEDOUT}) {
        mem_stream m;
        m.open_rc = -1;
        m.open_errno = e;
        stg_desc d = desc_for(&m);
        stg_handle h = nullptr;
        errno = 0;
        EXPECT_LT(stg_create(&h, &d), 0);
        // Cleaning up after the failed open must not overwrite errno, which is how the caller
        // learns the reason.
        EXPECT_EQ(errno, e);
        // A stream that never opened must not be closed.
        EXPECT_EQ(m.closes, 0);
    }
}

TEST_F(Phone, StagingFaultsCanBeInjected) {
    write_file(p("/faults"), "stg_create_errno=110\nstg_create_fail_times=1\nstg_check_err=-8\n"
                             "stg_romver=1.2.77.3\nstg_download_err=-7\nstg_kill=0\n");
    mem_stream m;
    m.data = sample_image();
    stg_desc d = desc_for(&m);
    stg_handle h = nullptr;
    errno = 0;
    EXPECT_LT(stg_create(&h, &d), 0);
    EXPECT_EQ(errno, 110);
    // The injected failure strikes before the open callback, so the stream is unused when the
    // second attempt begins.
    EXPECT_EQ(m.opens, 0);
    ASSERT_EQ(stg_create(&h, &d), 0);  // only the first attempt fails
    int err = 0;
    EXPECT_LT(stg_check(h, &err), 0);
    EXPECT_EQ(err, -8);
    char ver[24];
    stg_get_romver(h, ver, sizeof ver);
    EXPECT_STREQ(ver, "1.2.77.3");
    EXPECT_LT(stg_download(h, &err), 0);
    EXPECT_EQ(err, -7);
    EXPECT_LT(stg_install(h), 0);  // nothing was downloaded
    stg_destroy(h);
}

TEST_F(Phone, KillChecksTheNamesToSpare) {
    mem_stream m;
    m.data = sample_image();
    stg_desc d = desc_for(&m);
    stg_handle h = nullptr;
    ASSERT_EQ(stg_create(&h, &d), 0);
    std::vector<const char *> keep(kKeep, kKeep + 18);
    EXPECT_EQ(stg_kill(h, keep.data(), 18, 1), 0);
    // Leaves out just the last name while fwcourier is still in the list, so it is the count that
    // gets refused.
    EXPECT_LT(stg_kill(h, keep.data(), 17, 1), 0);
    // The count is right again here; only the entry for fwcourier is missing.
    keep[13] = "other";
    EXPECT_LT(stg_kill(h, keep.data(), 18, 1), 0);
    EXPECT_NE(journal().find("stg_kill: fwcourier not spared"), std::string::npos);
    stg_destroy(h);
}

TEST_F(Phone, InstallRunsTheImageToolOnTheStagedFile) {
    std::string tool = p("/fake-imgsmith");
    // The fake tool records its arguments and exits with 1 unless its second one, the staged file,
    // equals the want file. Its exit status therefore decides what stg_install returns.
    write_file(tool, "#!/bin/sh\necho \"$@\" > \"$PHONE_ROOT/args\"\ncmp -s \"$2\" \"$PHONE_ROOT/want\" || exit 1\n");
    chmod(tool.c_str(), 0700);
    setenv("STG_IMGSMITH", tool.c_str(), 1);
    mem_stream m;
    m.data = sample_image();
    write_file(p("/want"), m.data);
    stg_desc d = desc_for(&m);
    stg_handle h = nullptr;
    ASSERT_EQ(stg_create(&h, &d), 0);
    int err = 0;
    ASSERT_EQ(stg_download(h, &err), 0);
    EXPECT_EQ(stg_install(h), 0);
    EXPECT_EQ(read_file(p("/args")), "-e " + p("/stagefw/staged.rom") + "\n");
    // The staged file stays as it was and only the tool's verdict changes, so the failure must be
    // passed on from its exit status.
    write_file(p("/want"), "different");
    EXPECT_LT(stg_install(h), 0);
    stg_destroy(h);
    // Later tests in this process must not inherit a tool path inside a deleted directory.
    unsetenv("STG_IMGSMITH");
}

}  // namespace

namespace {
TEST_F(Phone, UenvPutWritesTheEnvironmentBlock) {
    plat_mtd_geometry env{3, 64 * 1024, 64 * 1024, 1, 0, nullptr};
    // The emulated partition has to exist before the first write, as the last check shows by
    // removing it.
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd3", &env, 1), 0);
    EXPECT_EQ(uenv_put("stg_mode", "safeup"), 0);
    char v[32] = "";
    ASSERT_EQ(imgsmith::env_get_value("stg_mode", v, sizeof v), 0);
    EXPECT_STREQ(v, "safeup");
    write_file(p("/faults"), "uenv_put=1\n");
    EXPECT_NE(uenv_put("stg_mode", "other"), 0);
    // The fault is lifted before the partition goes, so that the last failure has only one
    // possible cause.
    unlink(p("/faults").c_str());
    unlink(p("/dev/mtd3").c_str());
    EXPECT_NE(uenv_put("stg_mode", "safeup"), 0);  // no partition
}
}  // namespace
