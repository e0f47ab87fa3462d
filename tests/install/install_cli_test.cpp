// imgsmith -e end to end on an emulated phone under PHONE_ROOT: NAND with OOB
// and bad blocks, NOR, eMMC as a regular file and eMMC on a loop device; the
// kill and reset options through the journal; background mode.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

#include "install_fixture.h"
#include "scramble.h"

using namespace installtest;
using imgtest::Block;
using imgtest::Rom;
using testutil::random_bytes;
using testutil::read_file;

namespace {

// Runs the built imgsmith program against an emulated phone in a temporary directory and checks
// what ends up in its partitions, environment and journal. A typical test creates partitions with
// nand(), nor() or emmc(), writes an image, starts the program through imgsmith() and reads the
// partitions back. The child finds the emulated tree through PHONE_ROOT, so partitions and image
// must be in place before it starts. Images come from the test library or from the program's own
// --make-rom. One test uses a real loop device and is skipped where none can be had.
constexpr uint32_t KiB = 1024;

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// The stored payload of block `index` of a plain image.
std::string stored_payload(const std::string &img, int index) {
    // Follows the chain of blocks: the word at 4 in the image header gives the first block's
    // offset, and the word at 24 in a block header the distance to the next. With a 128-byte image
    // header and a first block of 144 bytes, index 1 is at 272. The headers must be plain, as
    // scrambled ones would give meaningless offsets.
    size_t off = imgtest::be32(img, 4);
    for (int i = 0; i < index && off + 128 <= img.size(); i++)
        off += imgtest::be32(img, off + 24);
    // The image ended before the wanted block's header. The caller gets an empty string and has to
    // check for it.
    if (off + 128 > img.size())
        return "";
    // The payload starts after the header size stored in the block (word at 4), not after a fixed
    // 128 bytes, and its length (word at 20) leaves out the padding.
    return img.substr(off + imgtest::be32(img, off + 4), imgtest::be32(img, off + 20));
}

// Empty when equal, else where the two first differ.
std::string diff(const std::string &got, const std::string &want) {
    if (got == want)
        return "";
    // If one string is the beginning of the other, the loop stops at the end of the shorter. For
    // "abcd" and "abXd" the result is "sizes 4/4, first difference at 2", which is easier to read
    // than two dumped partitions.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}

class Cli : public Phone {
protected:
    // Takes args and env by value because it changes both: the program path goes in front of args,
    // and PHONE_ROOT is added to env so the child works on this test's tree.
    testutil::RunResult imgsmith(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), IMGSMITH_BIN);
        env.push_back("PHONE_ROOT=" + dir.path());
        return testutil::run(args, env);
    }
    std::string image_path() const { return dir / "img.rom"; }
    // Overwrites the previous image, so a test can call it again to install something else on the
    // same phone.
    void image(const std::vector<Block> &blocks) { testutil::write_file(image_path(), imgtest::rom_image(Rom(), blocks)); }
};

// Encodes its own copy in place; the caller keeps the plain text to compare with the partition
// afterwards.
std::string cypher3(std::string s) {
    imgsmith::cypher3_encode(&s[0], (int)s.size());
    return s;
}
std::string cypher4(std::string s) {
    imgsmith::cypher4_encode(&s[0], (int)s.size());
    return s;
}

TEST_F(Cli, InstallsEveryKindOfPartition) {
    // An erase block is 64 pages of 2048 bytes, 131072 in all. A record is one page followed by
    // its 64 OOB bytes, 2112 in all.
    const uint32_t page = 2048, oob = 64, nerase = 64 * page, rec = page + oob;
    nand(4, 8 * nerase, nerase, page, oob, "1");  // kernel, second erase block bad
    nand(5, 4 * nerase, nerase, page, oob);       // records with OOB
    nor(6, 512 * KiB, 64 * KiB);                  // page size 1
    nor(7, 512 * KiB, 64 * KiB);
    nor(8, 512 * KiB, 64 * KiB);
    emmc(2, 1024 * KiB, 512);
    std::string kernel = random_bytes(3 * nerase + 1234, 31);
    kernel.replace(5000, 100000, std::string(100000, '\0'));
    // 70 full records and 10 bytes of another, so the data ends in the middle of a page.
    std::string records = random_bytes(rec * 70 + 10, 32);
    std::string rfs = random_bytes(200000, 33);
    std::string s3 = random_bytes(140000, 34), s4 = random_bytes(140001, 35);
    std::string fs = random_bytes(300000, 36);
    image({block(4, 4, "kernel", lzma_payload(kernel), 1), block(5, 5, "oob", records), block(6, 6, "rfs", rfs),
           block(6, 7, "c3", cypher3(s3), 3), block(6, 8, "c4", cypher4(s4), 4), block(3, 0, "file", "x"),
           block(9, 2, "data", lzma_payload(fs), 1)});
    auto r = imgsmith({"-e", image_path()});
    ASSERT_EQ(r.status, 0) << r.out;

    std::string p4 = mtd(4);  // the bad block is skipped
    EXPECT_EQ(p4.substr(0, nerase), kernel.substr(0, nerase));
    // Erase block 1 is bad, so the second 131072 bytes of the kernel land in erase block 2. The
    // remaining 2 * 131072 + 1234 bytes fill erase blocks 2 and 3 and the first 1234 bytes of 4.
    EXPECT_EQ(p4.substr(2 * nerase, 3 * nerase + 1234 - nerase), kernel.substr(nerase));
    // The last page is filled up with 0xff: 2048 - 1234 = 814 bytes.
    EXPECT_EQ(p4.substr(4 * nerase + 1234, page - 1234), std::string(page - 1234, '\xff'));
    std::string p5 = mtd(5);
    // OOB bytes must not show up in the page data, so the source advances by 2112 bytes per page
    // and the partition by 2048: page 1 is compared with the records from offset 2112.
    for (uint32_t p = 0; p < 70; p++)
        ASSERT_EQ(p5.substr(p * page, page), records.substr(p * rec, page)) << p;
    EXPECT_EQ(p5.substr(70 * page, 10), records.substr(70 * rec, 10));
    EXPECT_EQ(p5.substr(70 * page + 10), std::string(p5.size() - 70 * page - 10, '\xff'));
    // The extra 0xff covers the byte right behind the payload, where a write that ran too far
    // would show.
    EXPECT_EQ(mtd(6).substr(0, rfs.size() + 1), rfs + '\xff');
    EXPECT_EQ(mtd(7).substr(0, s3.size() + 1), s3 + '\xff');
    EXPECT_EQ(mtd(8).substr(0, s4.size() + 1), s4 + '\xff');
    std::string p2 = mmc(2);
    EXPECT_EQ(p2.substr(0, fs.size()), fs);
    // eMMC data is filled up to whole 512-byte sectors: 300000 % 512 is 480, so 32 bytes of 0xff
    // follow.
    EXPECT_EQ(p2.substr(fs.size(), 512 - fs.size() % 512), std::string(512 - fs.size() % 512, '\xff'));
    EXPECT_EQ(env(), done_env());
}

TEST_F(Cli, FailingBlockExitsOneAndKeepsTheInstallMark) {
    nor(6, 128 * KiB, 64 * KiB);
    // The first block, of type 1, makes the install fail, and the stg_install mark then stays in
    // the environment.
    image({block(1, 6, "bin", "x"), block(6, 6, "rfs", "abc")});
    auto r = imgsmith({"-e", image_path()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(env(), std::vector<std::string>{"stg_install=1"});
    // The same image again with -s: the failing block no longer stops the install, the block
    // behind it is written, and the environment reaches its finished state.
    r = imgsmith({"-e", image_path(), "-s"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "!!!!!!<<<skip 0 bad block>>>!!!!!!\n")) << r.out;
    EXPECT_EQ(mtd(6).substr(0, 3), "abc");
    EXPECT_EQ(env(), done_env());
}

TEST_F(Cli, SimulateOptionAndAlign) {
    nor(5, 128 * KiB, 64 * KiB);
    nor(6, 128 * KiB, 64 * KiB);
    std::string before5 = mtd(5), before6 = mtd(6);
    std::string k = random_bytes(1000, 37);
    image({block(6, 5, "kernel", k), block(6, 6, "rfs", "zzz")});
    // -m writes to fake files instead of the partitions, -o 5 picks out one partition, and
    // block-align with pad=0x0 fills the data with zeros to the erase block size: 1000 bytes plus
    // 64536 zeros make 65536.
    auto r = imgsmith({"-e", image_path(), "-m", "-o", "5", "-a", "block-align,pad=0x0"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mtd(5), before5);
    EXPECT_EQ(mtd(6), before6);
    EXPECT_EQ(read_file(dir / "work/fake-mtd5-kernel"), k + std::string(64 * KiB - 1000, '\0'));
    EXPECT_FALSE(testutil::file_exists(dir / "work/fake-mtd6-rfs"));
}

TEST_F(Cli, DiscardVerbose) {
    nor(5, 128 * KiB, 64 * KiB);
    image({block(6, 5, "kernel", "abc")});
    auto r = imgsmith({"-e", image_path(), "-z", "-V"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "execute rom:" + image_path() + "\n")) << r.out;
    // Both counts are 3, the length of the payload, while the partition must hold only 0xff: -z
    // goes through the data without storing it.
    EXPECT_TRUE(contains(r.out, "discard pad = 3     ,align = 3     \n\n")) << r.out;
    EXPECT_EQ(mtd(5), std::string(128 * KiB, '\xff'));
}

TEST_F(Cli, KillAndResetAreJournalled) {
    nor(5, 128 * KiB, 64 * KiB);
    image({block(6, 5, "kernel", "abc")});
    mkdir((dir / "proc").c_str(), 0755);
    mkdir((dir / "proc/keypad").c_str(), 0755);
    testutil::write_file(dir / "proc/keypad/watchdog", "");
    testutil::write_file(dir / "proc/keypad/lcd_bklight", "");
    // The number is far above the highest pid Linux hands out, so it cannot match a running
    // process.
    mkdir((dir / "proc/90000001").c_str(), 0755);
    // Arguments in cmdline are separated by zero bytes, so the length must be given: 7 + 1 + 15 +
    // 1 = 24.
    testutil::write_file(dir / "proc/90000001/cmdline", std::string("/bin/sh\0/usr/bin/gui.sh\0", 24));
    auto r = imgsmith({"-e", image_path(), "-q"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mtd(5).substr(0, 3), "abc");
    const std::string kill = "kill 90000001 SIGTERM\nusleep 10000\nkill 90000001 SIGKILL\n";
    // The exact order is what counts. The kill steps appear twice because the process directory is
    // a plain one that remains after the signals, so the second pass finds it again. A watchdog
    // write comes before, between and after the passes, and the backlight and the final watchdog
    // steps come only once the install is done.
    EXPECT_EQ(read_file(dir / "journal"),
              "sync\nsleep 1\nwrite /proc/keypad/watchdog 0\n" + kill + "write /proc/keypad/watchdog 0\n" + kill +
                  "write /proc/keypad/watchdog 0\nsync\nsleep 1\n"
                  "write /proc/keypad/watchdog 0\n"  // execute with reset: before unscrambling
                  "sync\nsleep 1\nwrite /proc/keypad/lcd_bklight 0\nusleep 500000\n"
                  "write /proc/keypad/watchdog 201\nusleep 500000\nwrite /proc/keypad/watchdog 1\n"
                  "sleep 60000\n");
    // The message is 24 characters long with its newline, so it must be the very first output.
    EXPECT_EQ(r.out.substr(0, 24), "kill proc(pid=90000001)\n");

    // A failed command ends before the reset.
    unlink((dir / "journal").c_str());
    // This block cannot be installed, so the command fails, and the only entry left in the journal
    // is the watchdog write made at the start of execute.
    image({block(1, 5, "bin", "x")});
    r = imgsmith({"-e", image_path(), "-r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "journal"), "write /proc/keypad/watchdog 0\n");
}

// -q with info or extract: the kill sequence first, the reset after the
// command; only execute feeds the watchdog before unscrambling.
TEST_F(Cli, StandaloneInfoAndExtract) {
    image({block(6, 5, "kernel", "abc")});
    mkdir((dir / "proc").c_str(), 0755);
    mkdir((dir / "proc/keypad").c_str(), 0755);
    testutil::write_file(dir / "proc/keypad/watchdog", "");
    testutil::write_file(dir / "proc/keypad/lcd_bklight", "");
    // No process directory is set up here, so the kill passes leave just their watchdog writes,
    // three in a row.
    const std::string want =
        "sync\nsleep 1\nwrite /proc/keypad/watchdog 0\nwrite /proc/keypad/watchdog 0\n"
        "write /proc/keypad/watchdog 0\nsync\nsleep 1\n"
        "sync\nsleep 1\nwrite /proc/keypad/lcd_bklight 0\nusleep 500000\n"
        "write /proc/keypad/watchdog 201\nusleep 500000\nwrite /proc/keypad/watchdog 1\n"
        "sleep 60000\n";
    for (const char *cmd : {"-I", "-x"}) {
        SCOPED_TRACE(cmd);
        // The journal is removed before each command so that entries of the run before are not
        // compared again.
        unlink((dir / "journal").c_str());
        auto r = imgsmith({"-q", cmd, image_path()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "journal"), want);
    }
    EXPECT_EQ(read_file(dir / "work/0-5-nor-raw-kernel"), "abc");
    // A failed info ends before the reset.
    testutil::write_file(image_path(), std::string(300, 'x'));
    unlink((dir / "journal").c_str());
    auto r = imgsmith({"-r", "-I", image_path()});
    // Content that is not an image gives status 2, unlike the 1 of a failed install.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(read_file(dir / "journal"), "");
}

TEST_F(Cli, Background) {
    nor(5, 128 * KiB, 64 * KiB);
    image({block(6, 5, "kernel", "abc")});
    auto r = imgsmith({"-e", image_path(), "-h"});
    EXPECT_EQ(r.status, 0) << r.out;
    // run() returns once the detached child closed its output: the work is done.
    for (int i = 0; i < 300 && env() != done_env(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mtd(5).substr(0, 3), "abc");
    EXPECT_EQ(env(), done_env());

    // A failed fork ends with 1 and runs nothing.
    testutil::write_file(dir / "dev/mtd5", std::string(128 * KiB, 'q'));
    testutil::write_file(dir / "faults", "fork=fail\n");
    r = imgsmith({"-e", image_path(), "-h"});
    EXPECT_EQ(r.status, 1);
    // The second half is the text for EAGAIN, the error fork gives when no further process can be
    // created.
    EXPECT_EQ(r.out, "failed to fork,Resource temporarily unavailable\n");
    EXPECT_EQ(mtd(5), std::string(128 * KiB, 'q'));
}

// Images made by the tool's own --make-rom, plain and scrambled, installed
// with the data checks on.
TEST_F(Cli, InstallsImagesMadeByTheTool) {
    const uint32_t page = 2048, oob = 64, nerase = 64 * page, rec = page + oob;
    std::string kernel = random_bytes(2 * nerase + 999, 41);
    kernel.replace(1000, 90000, std::string(90000, 'k'));
    std::string records = random_bytes(rec * 65 + 7, 42);
    std::string rfs = random_bytes(150000, 43), s3 = random_bytes(70000, 44), s4 = random_bytes(70001, 45);
    std::string rle = random_bytes(5000, 46), fs = random_bytes(200000, 47);
    fs.replace(0, 50000, std::string(50000, '\0'));
    const std::pair<const char *, std::string *> sources[] = {{"kernel.bin", &kernel}, {"records.bin", &records},
                                                               {"rfs.bin", &rfs}, {"s3.bin", &s3},
                                                               {"s4.bin", &s4}, {"rle.bin", &rle}, {"fs.bin", &fs}};
    for (auto &f : sources)
        testutil::write_file(dir / f.first, *f.second);
    const std::vector<std::vector<std::string>> scrambles = {{}, {"--scramble", "c4"},
                                                             {"--scramble", "c3", "--scramble-version", "3"}};
    for (const auto &scramble : scrambles) {
        SCOPED_TRACE(scramble.empty() ? "plain" : scramble[1]);
        // The partitions are made anew in each round, so data from the round before cannot make a
        // comparison succeed.
        nand(4, 8 * nerase, nerase, page, oob, "2");
        nand(5, 4 * nerase, nerase, page, oob);
        for (int n = 6; n <= 9; n++)
            nor(n, 512 * KiB, 64 * KiB);
        emmc(2, 1024 * KiB, 512);
        // The order of options matters: -t and -p hold for later blocks until changed, and --put
        // completes a block. So -t nor covers partitions 6 to 9, and rfs, with no -p of its own,
        // keeps the "none" of the block before it.
        std::vector<std::string> make = {
            "--make-rom", image_path(), "-f", "crc",
            "-t", "nand-raw", "-p", "cypher1", "--partition", "4", "--label", "kernel", "--put", dir / "kernel.bin",
            "-t", "nand-oob", "-p", "none", "--partition", "5", "--label", "oob", "--put", dir / "records.bin",
            "-t", "nor", "--partition", "6", "--label", "rfs", "--put", dir / "rfs.bin",
            "-p", "cypher3", "--partition", "7", "--label", "c3", "--put", dir / "s3.bin",
            "-p", "cypher4", "--partition", "8", "--label", "c4", "--put", dir / "s4.bin",
            "-p", "cypher2", "--partition", "9", "--label", "rle", "--put", dir / "rle.bin",
            "-t", "emmc", "-p", "cypher1", "--partition", "2", "--label", "fs", "--put", dir / "fs.bin"};
        make.insert(make.end(), scramble.begin(), scramble.end());
        auto r = imgsmith(make);
        ASSERT_EQ(r.status, 0) << r.out;
        // With -f crc the data checks run during the install; a mismatch would print "invalid",
        // which is searched for below.
        r = imgsmith({"-e", image_path(), "-f", "crc"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(contains(r.out, "invalid")) << r.out;

        std::string p4 = mtd(4);  // erase block 2 is bad
        EXPECT_EQ(diff(p4.substr(0, 2 * nerase), kernel.substr(0, 2 * nerase)), "");
        // Two erase blocks of the kernel fit before the bad one, so its last 999 bytes are found
        // in erase block 3.
        EXPECT_EQ(diff(p4.substr(3 * nerase, 999), kernel.substr(2 * nerase)), "");
        EXPECT_EQ(diff(p4.substr(3 * nerase + 999, page - 999), std::string(page - 999, '\xff')), "");
        std::string p5 = mtd(5);
        for (uint32_t p = 0; p < 65; p++)
            ASSERT_EQ(diff(p5.substr(p * page, page), records.substr(p * rec, page)), "") << p;
        EXPECT_EQ(diff(p5.substr(65 * page, 7), records.substr(65 * rec, 7)), "");
        EXPECT_EQ(diff(mtd(6).substr(0, rfs.size() + 1), rfs + '\xff'), "");
        EXPECT_EQ(diff(mtd(7).substr(0, s3.size() + 1), s3 + '\xff'), "");
        EXPECT_EQ(diff(mtd(8).substr(0, s4.size() + 1), s4 + '\xff'), "");
        // cypher2 (run-length) payloads reach the partition as stored; the
        // image is plain on disk after the install.
        std::string stored = stored_payload(read_file(image_path()), 5);
        // Stops here if stored_payload found no such block and returned an empty string; the
        // comparisons below would then mean little.
        ASSERT_GE(stored.size(), 4u);
        EXPECT_EQ(stored.substr(0, 4), "\x5c\x92\x1a\x8d");
        EXPECT_EQ(diff(mtd(9).substr(0, stored.size() + 1), stored + '\xff'), "");
        std::string p2 = mmc(2);
        // 200000 % 512 is 320, so 192 bytes of 0xff fill the last sector.
        size_t tail = 512 - fs.size() % 512;
        EXPECT_EQ(diff(p2.substr(0, fs.size() + tail), fs + std::string(tail, '\xff')), "");
        EXPECT_EQ(env(), done_env());
        // mtd3 is not among the partitions made at the top of the loop, so it is blanked by hand
        // before the next round.
        testutil::write_file(dir / "dev/mtd3", std::string(128 * KiB, '\xff'));
        plat_emul_reset();
    }
}

// eMMC on a loop device this test attached (always detached again), reached
// through a symbolic link in the emulated /dev/block.
struct Loop {
    std::string losetup, dev;
    // Runs on each way out of the test, also after a failed ASSERT, which returns from the
    // function. An empty dev means there is nothing to detach.
    ~Loop() {
        if (!dev.empty())
            testutil::run({losetup, "-d", dev});
    }
};

TEST_F(Cli, EmmcOnALoopDevice) {
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    Loop loop;
    loop.losetup = testutil::which("losetup");
    if (loop.losetup.empty())
        GTEST_SKIP() << "losetup not installed";
    std::string backing = dir / "emmc.img";
    // 0x55 differs from the 0xff used as filler, so untouched bytes can be told from padding at
    // the end.
    testutil::write_file(backing, std::string(1024 * KiB, '\x55'));
    auto r = testutil::run({loop.losetup, "--find", "--show", backing});
    if (r.status != 0)
        GTEST_SKIP() << "no loop device: " << r.err;
    // losetup --show prints the device name followed by a newline, which must not become part of
    // the path.
    loop.dev = r.out.substr(0, r.out.find('\n'));
    mkdir((dir / "dev/block").c_str(), 0755);
    ASSERT_EQ(symlink(loop.dev.c_str(), (dir / "dev/block/mmcblk0p3").c_str()), 0);
    std::string fs = random_bytes(300000, 38);
    image({block(9, 3, "data", lzma_payload(fs), 1)});

    // --simulate leaves the read-only flag alone and writes only the file.
    int fd = open(loop.dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int ro = 1;
    ASSERT_EQ(ioctl(fd, BLKROSET, &ro), 0);
    r = imgsmith({"-e", image_path(), "-m"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Set to a value the ioctl does not give, so the 1 expected next has to come from the device
    // and not from the BLKROSET call above.
    ro = -1;
    ASSERT_EQ(ioctl(fd, BLKROGET, &ro), 0);
    EXPECT_EQ(ro, 1);
    EXPECT_EQ(read_file(dir / "work/fake-mmcblk0p3-data").substr(0, fs.size()), fs);

    // The device is still read-only at this point, so the install has to clear the flag itself
    // before it can write.
    r = imgsmith({"-e", image_path()});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(ioctl(fd, BLKROGET, &ro), 0);
    EXPECT_EQ(ro, 0);
    // Closed before detaching, since Linux puts off the detach while the device is open. The
    // backing file is read only after that.
    close(fd);
    testutil::run({loop.losetup, "-d", loop.dev});
    // Keeps the destructor from detaching again; by then the name could belong to a device someone
    // else attached.
    loop.dev.clear();
    std::string back = read_file(backing);
    EXPECT_EQ(back.substr(0, fs.size()), fs);
    size_t tail = 512 - fs.size() % 512;
    EXPECT_EQ(back.substr(fs.size(), tail), std::string(tail, '\xff'));
    // Everything behind the 300000 + 32 written bytes keeps its 0x55: the install does not erase
    // the rest of an eMMC partition.
    EXPECT_EQ(back.substr(fs.size() + tail), std::string(back.size() - fs.size() - tail, '\x55'));
    EXPECT_EQ(env(), done_env("0"));
}

}  // namespace
