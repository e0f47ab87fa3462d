// Geometry queries, eraser and writers over emulated partitions and real loop devices.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>

#include "emul_fixture.h"
#include "flash.h"
#include "plat_device.h"

namespace {

using namespace imgsmith;
using flashtest::EmulRoot;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The tests that use make() share this one path, so creating a new partition replaces the one
// before it. The side files read further down hang off the same name: "/dev/mtd1.oob" for the
// spare bytes and "/dev/mtd1.geometry" for the bad block list.
const char *kDev = "/dev/mtd1";

// Fixture for the emulated MTD tests. make() creates and opens a partition, erase_all() prepares
// it for programming, and captured() collects what the layer under test prints. Descriptors are
// kept in fds_ until TearDown, so a test may call make() repeatedly in a loop without closing
// anything itself.
class Flash : public EmulRoot {
protected:
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
    // need a void function. After a failed open the test therefore carries on with a negative
    // descriptor, and its later checks fail as well.
    int make(const plat_mtd_geometry &g, int flags = O_RDWR) {
        EXPECT_EQ(plat_mtd_emul_create(kDev, &g, 7), 0);
        int fd = plat_dev_open(kDev, flags);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    // Erases the whole partition without going through the layer under test.
    void erase_all(int fd, uint32_t size) {
        erase_info_user ei{0, size};
        long long o;
        // The step is geo_es_, not a value asked from the device, so a test whose partition has
        // another erase size must set geo_es_ before calling this.
        for (uint32_t ofs = 0; ofs < size; ofs += geo_es_) {
            o = ofs;
            // A result of 1 means the block is bad. Such blocks are passed over because a refused
            // erase would trip the ASSERT below. That ASSERT leaves just this helper, not the
            // calling test.
            if (plat_dev_ioctl(fd, MEMGETBADBLOCK, &o) == 1) continue;
            ei.start = ofs;
            ei.length = geo_es_;
            ASSERT_EQ(plat_dev_ioctl(fd, MEMERASE, &ei), 0);
        }
    }
    void TearDown() override {
        // The descriptors are closed while the emulated root still exists; the base class is torn
        // down afterwards.
        for (int fd : fds_) plat_dev_close(fd);
        EmulRoot::TearDown();
    }
    // Runs f with standard output captured.
    static std::string captured(const std::function<void()> &f) {
        // gtest allows one stdout capture at a time, so calls to captured() must not be nested. An
        // ASSERT inside f leaves just the lambda, and the capture is still ended properly.
        CaptureStdout();
        f();
        return GetCapturedStdout();
    }
    // Erase size used by erase_all(). The default fits 32 pages of 512 bytes, which is what
    // nand(512, 16) builds.
    uint32_t geo_es_ = 16384;
    std::vector<int> fds_;
};

// Builds a NAND geometry with 32 pages to a block. For example nand(512, 16) gives an erase size
// of 32 * 512 = 16384 and a size of 4 * 16384 = 65536. bad is a comma separated list of block
// indexes such as "1,2", or null for none.
plat_mtd_geometry nand(uint32_t page, uint32_t oob, uint32_t blocks = 4, const char *bad = nullptr) {
    return plat_mtd_geometry{MTD_NANDFLASH, blocks * 32 * page, 32 * page, page, oob, bad};
}

// ---- geometry queries ----

TEST_F(Flash, MtdInfoClassifies) {
    // MTD_NANDFLASH alone is reported as FLASH_NAND. NOR, dataflash and the bare type value 8 all
    // come back as FLASH_MTD, so a type that is not singled out takes the generic path.
    struct Case {
        unsigned type;
        int kind;
    } cases[] = {{MTD_NANDFLASH, FLASH_NAND}, {MTD_NORFLASH, FLASH_MTD}, {MTD_DATAFLASH, FLASH_MTD}, {8, FLASH_MTD}};
    for (auto c : cases) {
        int fd = make(plat_mtd_geometry{c.type, 65536, 16384, 512, 16, nullptr});
        // The outputs start at 1, which is none of the expected values, so a field that mtd_info
        // leaves unwritten shows up in the checks below.
        uint32_t s = 1, e = 1, p = 1, o = 1;
        EXPECT_EQ(mtd_info(fd, &s, &e, &p, &o), c.kind) << c.type;
        EXPECT_EQ(s, 65536u);
        EXPECT_EQ(e, 16384u);
        EXPECT_EQ(p, 512u);
        EXPECT_EQ(o, 16u);
    }
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_IOCTL_FAIL, -1, MEMGETINFO, 1), 0);
    uint32_t s = 1, e = 1, p = 1, o = 1;
    std::string out = captured([&] { EXPECT_EQ(mtd_info(fds_.back(), &s, &e, &p, &o), -1); });
    EXPECT_THAT(out, HasSubstr("failed to MEMGETINFO mtd "));
    // Starting from four ones, a sum of 0 shows that the failing path clears the outputs and does
    // not leave the caller's old values in place.
    EXPECT_EQ(s + e + p + o, 0u);
}

TEST_F(Flash, EmmcInfoMakesWritableAndReportsSectors) {
    ASSERT_EQ(plat_emmc_emul_create("/dev/block/mmcblk0p2", 3 << 20, 512, 1), 0);
    // Replaces the geometry written by the create call before the device is opened. The 4096
    // expected below comes from here, not from the 512 passed above, and ro=1 gives emmc_info
    // something to undo.
    put("/dev/block/mmcblk0p2.geometry", "sector=4096\nro=1\n");
    int fd = plat_dev_open("/dev/block/mmcblk0p2", O_RDWR);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    uint32_t s, e, p, o;
    EXPECT_EQ(emmc_info(fd, &s, &e, &p, &o), FLASH_EMMC);
    EXPECT_EQ(s, 3u << 20);
    // eMMC has no separate erase and page sizes here: both outputs carry the sector size, and the
    // OOB size is 0.
    EXPECT_EQ(e, 4096u);
    EXPECT_EQ(p, 4096u);
    EXPECT_EQ(o, 0u);
    std::string data = testutil::random_bytes(8192, 2);
    // Offset and length are both multiples of the 4096 byte sector. The write also depends on the
    // emmc_info call above having lifted the read-only state.
    int32_t off = 4096;
    EXPECT_EQ(emmc_write(fd, (const uint8_t *)data.data(), 8192, &off, 7, 0, -1), 0);
    EXPECT_EQ(off, 4096 + 8192);
    EXPECT_EQ(read("/dev/block/mmcblk0p2").substr(4096, 8192), data);

    // One row per ioctl that emmc_info issues. A failing BLKROSET gives -5, while the three size
    // queries give -1, so callers can tell the two apart.
    struct Fail {
        unsigned long req;
        int rc;
        const char *msg;
    } fails[] = {{BLKROSET, -5, "failed to BLKROSET mtd "},
                 {BLKGETSIZE, -1, "failed to BLKGETSIZE mtd "},
                 {BLKSSZGET, -1, "failed to BLKSSZGET mtd "},
                 {BLKGETSIZE64, -1, "failed to BLKGETSIZE64 mtd "}};
    for (auto f : fails) {
        // The fault is armed for a single hit on this request. It is used up by the call below,
        // which lets the next row reach its own ioctl.
        ASSERT_EQ(plat_emul_fault("/dev/block/mmcblk0p2", PLAT_FAULT_IOCTL_FAIL, -1, f.req, 1), 0);
        std::string out = captured([&] { EXPECT_EQ(emmc_info(fd, &s, &e, &p, &o), f.rc); });
        EXPECT_THAT(out, HasSubstr(f.msg));
    }
}

// ---- NAND writer ----

TEST_F(Flash, NandGeometries) {
    // The writer accepts pairs of page and OOB size, not page sizes alone: 512 with 16 is fine
    // while 512 with 64 is refused. 4096 with 128 is refused too.
    struct Case {
        uint32_t page, oob;
        bool ok;
    } cases[] = {{512, 16, true}, {256, 8, true}, {2048, 64, true}, {4096, 128, false}, {512, 64, false}};
    for (auto c : cases) {
        plat_emul_reset();
        int fd = make(nand(c.page, c.oob));
        // Must come before erase_all(). With 32 pages to a block the erase size follows the page
        // size, so 256 gives 8192 and 2048 gives 65536.
        geo_es_ = 32 * c.page;
        erase_all(fd, 4 * 32 * c.page);
        std::string data = testutil::random_bytes(c.page * 2, c.page);
        int32_t off = 0;
        int rc = 0;
        std::string out = captured([&] {
            rc = nand_write(fd, (const uint8_t *)data.data(), (uint32_t)data.size(), &off, NAND_MODE_RAW, 0, -1);
        });
        if (c.ok) {
            EXPECT_EQ(rc, 0) << c.page;
            EXPECT_EQ(off, (int32_t)(2 * c.page));
            EXPECT_EQ(read(kDev).substr(0, data.size()), data);
        } else {
            EXPECT_EQ(rc, -1) << c.page;
            EXPECT_THAT(out, HasSubstr("Unknown flash (not normal NAND)\n"));
            // The log still holds the erases made by erase_all(), so the check looks for a missing
            // 'W' instead of an empty log.
            EXPECT_EQ(op_letters(kDev).find('W'), std::string::npos);
        }
    }
}

TEST_F(Flash, NandRefusesUnknownModeAndZeroEraseSize) {
    int fd = make(nand(512, 16));
    uint8_t b[512] = {};
    int32_t off = 0;
    // Mode 7 is the value the eMMC tests pass to emmc_write. nand_write knows just the raw and OOB
    // modes and turns it down before touching the data.
    std::string out = captured([&] { EXPECT_EQ(nand_write(fd, b, 512, &off, 7, 0, -1), -1); });
    EXPECT_EQ(out, "Unknown data type.\n");
    // The page and OOB pair is a valid one here, so the erase size of 0 alone causes the refusal.
    // It shares its message with an unknown geometry.
    int fd0 = make(plat_mtd_geometry{MTD_NANDFLASH, 65536, 0, 512, 16, nullptr});
    out = captured([&] { EXPECT_EQ(nand_write(fd0, b, 512, &off, NAND_MODE_RAW, 0, -1), -1); });
    EXPECT_EQ(out, "Unknown flash (not normal NAND)\n");
}

TEST_F(Flash, NandRawPadsShortLastPage) {
    int fd = make(nand(512, 16));
    erase_all(fd, 4 * 16384);
    // The reset empties the operation log but leaves the partition and the open descriptor usable.
    // Without it the 'E' entries from erase_all() would come before the "WW" expected below.
    plat_emul_reset();
    // 1000 bytes are one full page of 512 plus 488. The second page is filled up with 24 bytes of
    // 0xff, the erased state of flash, and the offset moves by whole pages to 1024 instead of
    // 1000.
    std::string data = testutil::random_bytes(1000, 5);
    int32_t off = 0;
    EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), 1000, &off, NAND_MODE_RAW, 0, -1), 0);
    EXPECT_EQ(off, 1024);
    std::string dev = read(kDev);
    EXPECT_EQ(dev.substr(0, 1000), data);
    EXPECT_EQ(dev.substr(1000, 24), std::string(24, '\xff'));
    EXPECT_EQ(op_letters(kDev), "WW");
    // The tail and its padding go out in one program operation; a second write to the same page
    // would raise this count.
    EXPECT_EQ(plat_emul_program_count(kDev, 1), 1u);
}

TEST_F(Flash, NandOobRecords) {
    int fd = make(nand(512, 16));
    erase_all(fd, 4 * 16384);
    plat_emul_reset();
    // In OOB mode the image is a row of records, each with 512 bytes of page data followed by 16
    // bytes of OOB. Record i starts at 528 * i in the image.
    std::string data = testutil::random_bytes(528 * 3, 9);
    int32_t off = 512;  // starts at the second page
    std::string out;
    out = captured([&] {
        EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), 528 * 3, &off, NAND_MODE_OOB, 1, -1), 0);
    });
    // The offset counts page data and leaves the OOB bytes out: three records move it by 3 * 512,
    // from 512 to 2048, although 1584 bytes were consumed.
    EXPECT_EQ(off, 512 * 4);
    // One line for three pages, because the announcement is made per block and the pages lie in
    // block 0. The first number is the offset the call started at, the second is the start of the
    // block being entered.
    EXPECT_EQ(out, "Writing data to offset 0x00000200:0x00000000,with oob\n");
    std::string dev = read(kDev), oob = read("/dev/mtd1.oob");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dev.substr(512 * (i + 1), 512), data.substr(528 * i, 512));
        // The first 8 OOB bytes stay 0xff even though the image holds random data there; just
        // bytes 8 to 15 are taken over. For i = 0 that is image bytes 520 to 527, landing at bytes
        // 24 to 31 of the OOB file, as the record went to page 1.
        std::string want(16, '\xff');
        want.replace(8, 8, data.substr(528 * i + 512 + 8, 8));  // the free region only
        EXPECT_EQ(oob.substr(16 * (i + 1), 16), want) << i;
    }
    // the OOB of a page goes in before the page
    auto v = ops(kDev);
    ASSERT_EQ(v.size(), 6u);
    // Operations come in pairs, so entry 2 * i is the OOB write of record i and entry 2 * i + 1 is
    // its page write. The OOB length is the full 16 bytes although half of them are left at 0xff.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(v[2 * i].op, 'O');
        EXPECT_EQ(v[2 * i].offset, 512u * (i + 1));
        EXPECT_EQ(v[2 * i].length, 16u);
        EXPECT_EQ(v[2 * i + 1].op, 'W');
        EXPECT_EQ(v[2 * i + 1].offset, 512u * (i + 1));
    }
    off = 0;
    out = captured([&] {
        // One byte short of three records: 3 * 528 - 1 = 1583. The length is checked as a whole up
        // front, so the two complete records are not written either and the log stays at six
        // entries.
        EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), 528 * 3 - 1, &off, NAND_MODE_OOB, 0, -1), -1);
    });
    EXPECT_EQ(out, "buffer not page aligned, bufleft = 1583,pagelen = 528\n");
    EXPECT_EQ(ops(kDev).size(), 6u);
}

TEST_F(Flash, NandBadBlockLayouts) {
    // 4 blocks of 32 pages of 512 bytes; 40 pages of data
    struct Case {
        // 32 of the 40 pages fill one block and 8 spill into the next good one. With block 1 bad,
        // block 0 takes 32 pages, block 1 is passed over and block 2 takes 8, so the offset ends
        // at 2 * 16384 + 8 * 512 = 36864. When good blocks run out the offset ends at the
        // partition size, 65536.
        const char *bad;
        int rc;
        int32_t end;       // offset after the call
        uint32_t first;    // block where the data starts
    } cases[] = {
        {nullptr, 0, 40 * 512, 0},
        {"0", 0, 16384 + 40 * 512, 1},
        {"1", 0, 2 * 16384 + 8 * 512, 0},
        {"1,2,3", -1, 4 * 16384, 0},     // only 32 good pages: runs out
        {"0,1,2,3", -1, 4 * 16384, 4},  // all bad: nothing written
    };
    for (auto c : cases) {
        plat_emul_reset();
        int fd = make(nand(512, 16, 4, c.bad));
        erase_all(fd, 4 * 16384);
        // Drops the erases from the log so that the range check at the end of the loop sees what
        // the writer did.
        plat_emul_reset();
        std::string data = testutil::random_bytes(40 * 512, 3);
        int32_t off = 0;
        int rc = 1;
        std::string out = captured(
            [&] { rc = nand_write(fd, (const uint8_t *)data.data(), 40 * 512, &off, NAND_MODE_RAW, 0, -1); });
        SCOPED_TRACE(c.bad ? c.bad : "none");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(off, c.end);
        if (c.rc) {
            EXPECT_THAT(out, HasSubstr("Data did not fit into device, due to bad blocks\n"));
        }
        if (c.bad && c.rc == 0) {
            EXPECT_THAT(out, HasSubstr("will be skipped\n"));
        }
        std::string dev = read(kDev);
        if (c.first < 4 && c.rc == 0) {
            uint32_t at = c.first * 16384;
            // A bad block in the middle splits the data: the first 16384 bytes sit in block 0 and
            // the remaining 4096 at the start of block 2. In the other successful cases the data
            // lies in one piece.
            if (c.bad && std::string(c.bad) == "1") {
                EXPECT_EQ(dev.substr(0, 16384), data.substr(0, 16384));
                EXPECT_EQ(dev.substr(2 * 16384, 8 * 512), data.substr(16384));
            } else {
                EXPECT_EQ(dev.substr(at, data.size()), data);
            }
        }
        // never past the end of the partition
        for (auto &o : ops(kDev)) EXPECT_LT(o.offset, 4u * 16384);
    }
    EXPECT_EQ(captured([&] {
                  plat_emul_reset();
                  int fd = make(nand(512, 16, 4, "1"));
                  uint8_t b[512] = {};
                  // 16384 is 0x4000, the start of the bad block 1. The writer has to test the
                  // block it starts in, not just those it crosses into, and it prints offsets in
                  // hex.
                  int32_t off = 16384;
                  nand_write(fd, b, 512, &off, NAND_MODE_RAW, 0, -1);
              }),
              "Bad block at 4000, from 4000 will be skipped\n");
    // verbose: every block entered is announced, the skipped one too
    EXPECT_EQ(captured([&] {
                  plat_emul_reset();
                  int fd = make(nand(512, 16, 4, "1,2"));
                  uint8_t b[512] = {};
                  // Blocks 1 and 2 are bad, so the page lands in block 3 and the offset ends at 3
                  // * 16384 + 512 = 49664. In the expected text the first number stays at the
                  // starting offset 0x4000 while the second moves on block by block.
                  int32_t off = 16384;
                  EXPECT_EQ(nand_write(fd, b, 512, &off, NAND_MODE_RAW, 1, -1), 0);
                  EXPECT_EQ(off, 3 * 16384 + 512);
              }),
              "Writing data to offset 0x00004000:0x00004000,raw\n"
              "Bad block at 4000, from 4000 will be skipped\n"
              "Writing data to offset 0x00004000:0x00008000,raw\n"
              "Bad block at 8000, from 8000 will be skipped\n"
              "Writing data to offset 0x00004000:0x0000c000,raw\n");
}

TEST_F(Flash, NandBadBlockQueryErrors) {
    // The writer gives up on either error. This is stricter than the eraser, which carries on over
    // NOR when the query is not supported.
    for (int e : {EOPNOTSUPP, EIO}) {
        plat_emul_reset();
        int fd = make(nand(512, 16));
        ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_GETBAD_ERRNO, -1, (unsigned long)e, -1), 0);
        uint8_t b[512] = {};
        int32_t off = 0;
        std::string out = captured([&] { EXPECT_EQ(nand_write(fd, b, 512, &off, NAND_MODE_RAW, 0, -1), -1); });
        EXPECT_THAT(out, HasSubstr("failed to MEMGETBADBLOCK,"));
        EXPECT_TRUE(ops(kDev).empty());
    }
}

TEST_F(Flash, NandSimulationFileIsBackToBack) {
    for (int mode : {NAND_MODE_RAW, NAND_MODE_OOB}) {
        plat_emul_reset();
        // The bad block list still matters with a simulation file: the writer queries the device
        // and moves its offset past block 1, while the file receives the records without a gap.
        int fd = make(nand(512, 16, 4, "1"));
        std::string sim = dir_ / "fake";
        int out = open(sim.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out, 0);
        uint32_t rec = mode == NAND_MODE_OOB ? 528 : 512;
        std::string data = testutil::random_bytes(40 * rec, 4);
        int32_t off = 0;
        // The capture is here just to keep the message about the skipped block out of the test
        // output; the returned text is dropped.
        captured([&] {
            EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), (uint32_t)data.size(), &off, mode, 0, out), 0);
        });
        close(out);
        EXPECT_EQ(off, 2 * 16384 + 8 * 512);  // the device still skipped block 1
        std::string got = testutil::read_file(sim);
        if (mode == NAND_MODE_RAW) {
            EXPECT_EQ(got, data);
        } else {
            // An ASSERT, because the substr calls below would throw on a file that is too short.
            ASSERT_EQ(got.size(), data.size());
            for (int i = 0; i < 40; i++) {
                EXPECT_EQ(got.substr(528 * i, 512), data.substr(528 * i, 512));
                std::string want(16, '\xff');
                want.replace(8, 8, data.substr(528 * i + 520, 8));
                EXPECT_EQ(got.substr(528 * i + 512, 16), want);
            }
        }
        EXPECT_TRUE(ops(kDev).empty());  // the device is not written
    }
}

TEST_F(Flash, NandCapacityCheck) {
    int fd = make(nand(512, 16));
    std::string data(3 * 512, '\0');
    // Two pages before the end of the partition, offset 64512, with three pages to write. The
    // refusal comes before any bad block is looked at, as the single line of output shows.
    int32_t off = 4 * 16384 - 2 * 512;
    std::string out = captured(
        [&] { EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), 3 * 512, &off, NAND_MODE_RAW, 0, -1), -1); });
    EXPECT_EQ(out, "Image 1536 bytes, NAND page 512 bytes, OOB area 512 bytes, device size 65536 bytes\n");
}

// ---- short and failed writes ----

TEST_F(Flash, ShortWritesAreFinished) {
    // Runs the same body over both writers through a function pointer. Both partitions have 65536
    // bytes in blocks of 16384, so the default geo_es_ suits either one.
    struct Case {
        const char *name;
        plat_mtd_geometry g;
        flash_writer w;
        int mode;
    } cases[] = {
        {"nand", nand(512, 16), nand_write, NAND_MODE_RAW},
        {"nor", plat_mtd_geometry{MTD_NORFLASH, 65536, 16384, 1, 0, nullptr}, nor_write, 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        plat_emul_reset();
        int fd = make(c.g);
        erase_all(fd, 65536);
        // Three writes in a row take 100 bytes and report success. The writer must go on with the
        // remaining bytes at the right place instead of starting the page again or skipping the
        // rest.
        ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_SHORT_WRITE, -1, 100, 3), 0);
        std::string data = testutil::random_bytes(2048, 6);
        int32_t off = 0;
        EXPECT_EQ(c.w(fd, (const uint8_t *)data.data(), 2048, &off, c.mode, 0, -1), 0);
        EXPECT_EQ(off, 2048);
        EXPECT_EQ(read(kDev).substr(0, 2048), data);

        // a device that takes nothing fails instead of looping
        ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_SHORT_WRITE, -1, 0, -1), 0);
        // Moves to an area that the first write did not program. The offset must still be 4096
        // afterwards, since nothing went out.
        off = 4096;
        int rc = 0;
        std::string out = captured([&] { rc = c.w(fd, (const uint8_t *)data.data(), 2048, &off, c.mode, 0, -1); });
        // Tests just the sign, as the two writers use different error codes; the exact values are
        // checked after the write error below.
        EXPECT_LT(rc, 0);
        EXPECT_THAT(out, HasSubstr("failed to write,"));
        EXPECT_EQ(off, 4096);
        // The zero length fault was armed without a limit, so it has to be removed before the
        // write error can be seen on its own.
        plat_emul_faults_clear();
        ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_WRITE_ERROR, -1, 0, 1), 0);
        out = captured([&] { rc = c.w(fd, (const uint8_t *)data.data(), 2048, &off, c.mode, 0, -1); });
        EXPECT_EQ(rc, c.w == nand_write ? -1 : -5);
        EXPECT_EQ(out, "failed to write,Input/output error\n");
    }
}

TEST_F(Flash, NandOobWriteFailure) {
    int fd = make(nand(512, 16));
    // The MEMWRITEOOB fault is used up by the first call, so the second call can fail at
    // MEMGETOOBSEL, the query for which OOB bytes are free. Both failures return -1 and print
    // exactly one line naming the request.
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_IOCTL_FAIL, -1, MEMWRITEOOB, 1), 0);
    std::string data(528, '\0');
    int32_t off = 0;
    std::string out = captured(
        [&] { EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), 528, &off, NAND_MODE_OOB, 0, -1), -1); });
    EXPECT_EQ(out, "failed to MEMWRITEOOB,Input/output error\n");
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_IOCTL_FAIL, -1, MEMGETOOBSEL, 1), 0);
    out = captured(
        [&] { EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), 528, &off, NAND_MODE_OOB, 0, -1), -1); });
    EXPECT_EQ(out, "failed to MEMGETOOBSEL,Input/output error\n");
}

// ---- NOR and eMMC writers ----

TEST_F(Flash, NorWriterRules) {
    plat_mtd_geometry g{MTD_NORFLASH, 65536, 16384, 4, 0, nullptr};
    int fd = make(g);
    geo_es_ = 16384;
    erase_all(fd, 65536);
    plat_emul_reset();
    std::string data = testutil::random_bytes(1000, 8);
    int32_t off = 0;
    // The first row fails on alignment, as 1001 is not a multiple of 4. The other rows have a good
    // length but a bad range: 65000 + 1000 passes 65536, 70000 starts beyond it, and -4 must not
    // be taken as a huge unsigned offset. All of them leave the offset alone.
    struct Case {
        uint32_t len;
        int32_t start;
        int rc;
        const char *msg;
    } cases[] = {
        {1001, 0, -22, "buffer not writesize aligned, bufleft = 1001,writesize = 4\n"},
        {1000, 65000, -22, "buffer outof range,buffer=1000 bytes,writesize=4,device size=65536\n"},
        {1000, 70000, -22, "buffer outof range,buffer=1000 bytes,writesize=4,device size=65536\n"},
        {1000, -4, -22, "buffer outof range,buffer=1000 bytes,writesize=4,device size=65536\n"},
    };
    for (auto c : cases) {
        off = c.start;
        std::string out = captured([&] { EXPECT_EQ(nor_write(fd, (const uint8_t *)data.data(), c.len, &off, 5, 0, -1), c.rc); });
        EXPECT_EQ(out, c.msg);
        EXPECT_EQ(off, c.start);
    }
    EXPECT_TRUE(ops(kDev).empty());
    // consecutive calls continue where the last ended
    off = 0;
    // The first call moves off to 500 and the second relies on it. The caller advances the data
    // pointer itself; the writer tracks just the device offset.
    EXPECT_EQ(nor_write(fd, (const uint8_t *)data.data(), 500, &off, 5, 0, -1), 0);
    EXPECT_EQ(nor_write(fd, (const uint8_t *)data.data() + 500, 500, &off, 5, 0, -1), 0);
    EXPECT_EQ(off, 1000);
    EXPECT_EQ(read(kDev).substr(0, 1000), data);

    // a write that stops part way leaves the offset behind the units that went out
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_SHORT_WRITE, -1, 102, 1), 0);
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_SHORT_WRITE, -1, 0, 1), 0);
    off = 2000;
    std::string o2 = captured([&] { EXPECT_EQ(nor_write(fd, (const uint8_t *)data.data(), 1000, &off, 5, 0, -1), -5); });
    EXPECT_EQ(o2, "failed to write,Input/output error\n");
    EXPECT_EQ(off, 2100);

    // A write size of 0 gives -5, unlike the -22 for bad arguments in the table above.
    int fd0 = make(plat_mtd_geometry{MTD_NORFLASH, 65536, 16384, 0, 0, nullptr});
    std::string out = captured([&] { EXPECT_EQ(nor_write(fd0, (const uint8_t *)data.data(), 4, &off, 5, 0, -1), -5); });
    EXPECT_THAT(out, HasSubstr("writesize=0"));
}

TEST_F(Flash, EmmcWriterRules) {
    ASSERT_EQ(plat_emmc_emul_create("/dev/block/mmcblk0p1", 65536, 512, 1), 0);
    int fd = plat_dev_open("/dev/block/mmcblk0p1", O_RDWR);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    std::string data = testutil::random_bytes(1024, 8);
    int32_t off = 0;
    std::string out = captured([&] { EXPECT_EQ(emmc_write(fd, (const uint8_t *)data.data(), 1000, &off, 7, 0, -1), -22); });
    EXPECT_EQ(out, "buffer not writesize aligned, bufleft = 1000,writesize = 512\n");
    // One sector before the end, 65536 - 512, with two sectors to write. Offset and length are
    // both aligned, so the range check alone is what fails.
    off = 65024;
    out = captured([&] { EXPECT_EQ(emmc_write(fd, (const uint8_t *)data.data(), 1024, &off, 7, 0, -1), -22); });
    EXPECT_EQ(out, "buffer outof range,buffer=1024 bytes,writesize=512,device size=65536,mtd_offset=65024\n");
    std::string sim = dir_ / "fake";
    int so = open(sim.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The offset moves from 512 to 1536 as it would for the device, but the simulation file gets
    // the data from its own start, with no gap of 512 bytes in front.
    off = 512;
    EXPECT_EQ(emmc_write(fd, (const uint8_t *)data.data(), 1024, &off, 7, 0, so), 0);
    close(so);
    EXPECT_EQ(off, 1536);
    EXPECT_EQ(testutil::read_file(sim), data);
    EXPECT_TRUE(ops("/dev/block/mmcblk0p1").empty());
}

// ---- eraser ----

TEST_F(Flash, EraseRanges) {
    // erased lists the block offsets expected in the log. The end is exclusive, so equal start and
    // end erase nothing. For 70000 to 16384 the start is first set to 0, which leaves the range 0
    // to 16384 and one block.
    struct Case {
        uint32_t start, end;
        std::vector<uint64_t> erased;
    } cases[] = {
        {0, 65536, {0, 16384, 32768, 49152}},
        {16384, 32768, {16384}},
        {16384, 1u << 30, {16384, 32768, 49152}},  // end cut to the size
        {70000, 16384, {0}},                       // start beyond the size becomes 0
        {32768, 32768, {}},
    };
    for (auto &c : cases) {
        for (unsigned type : {MTD_NANDFLASH, MTD_NORFLASH}) {
            plat_emul_reset();
            int fd = make(plat_mtd_geometry{type, 65536, 16384, type == MTD_NANDFLASH ? 512u : 1u,
                                            type == MTD_NANDFLASH ? 16u : 0u, nullptr});
            int kind = type == MTD_NANDFLASH ? FLASH_NAND : FLASH_MTD;
            EXPECT_EQ(mtd_erase(fd, c.start, c.end, kind, 0), 0);
            // The log must hold nothing but 'E'. NOR blocks are read back after the erase, and
            // those reads do not appear in it.
            std::vector<uint64_t> got;
            for (auto &o : ops(kDev)) {
                EXPECT_EQ(o.op, 'E');
                got.push_back(o.offset);
            }
            EXPECT_EQ(got, c.erased) << c.start << "-" << c.end << " type " << type;
        }
    }
}

TEST_F(Flash, EraseSkipsBadBlocksAndReportsProgress) {
    int fd = make(plat_mtd_geometry{MTD_NANDFLASH, 65536, 16384, 512, 16, "1"});
    std::string out = captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_NAND, 1), 0); });
    // The percentage is the block offset over the partition size: 0x8000 of 0x10000 is 50. The
    // skipped block gets its own message in place of a progress line, and the closing newline
    // comes once, after the last block.
    EXPECT_EQ(out,
              "\rErasing 16 Kibyte @ 0 --  0 % complete."
              "Skipping bad block at 0x00004000\n"
              "\rErasing 16 Kibyte @ 8000 -- 50 % complete."
              "\rErasing 16 Kibyte @ c000 -- 75 % complete.\n");
    EXPECT_EQ(op_letters(kDev), "EEE");
}

TEST_F(Flash, EraseWithoutBadBlockTable) {
    // NOR goes on without checks, NAND stops
    int fd = make(plat_mtd_geometry{MTD_NORFLASH, 65536, 16384, 1, 0, nullptr});
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_GETBAD_ERRNO, -1, EOPNOTSUPP, -1), 0);
    EXPECT_EQ(captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_MTD, 0), 0); }), "");
    EXPECT_EQ(op_letters(kDev), "EEEE");

    plat_emul_reset();
    fd = make(nand(512, 16));
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_GETBAD_ERRNO, -1, EOPNOTSUPP, -1), 0);
    EXPECT_EQ(captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_NAND, 0), -1); }),
              "Bad block check not available\n");
    EXPECT_EQ(op_letters(kDev), "");

    plat_emul_reset();
    fd = make(nand(512, 16));
    // The third argument picks the block, here block 2. The query is made for one block at a time
    // right before its erase, so blocks 0 and 1 are already gone when the call fails, hence "EE".
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_GETBAD_ERRNO, 2, EIO, -1), 0);
    EXPECT_EQ(captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_NAND, 0), -1); }),
              "MTD get bad block failed: Input/output error\n");
    EXPECT_EQ(op_letters(kDev), "EE");
}

TEST_F(Flash, NandEraseFailureRetiresTheBlock) {
    // Both kinds of erase failure on block 1 end the same way: the block is marked bad, the erase
    // goes on with the rest and the call still returns 0.
    for (int kind : {PLAT_FAULT_ERASE_FAIL, PLAT_FAULT_ERASE_GOES_BAD}) {
        plat_emul_reset();
        int fd = make(nand(512, 16));
        ASSERT_EQ(plat_emul_fault(kDev, kind, 1, 0, 1), 0);
        std::string out = captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_NAND, 0), 0); });
        EXPECT_EQ(out, "MTD Erase failure: Input/output error\nMarked bad block at 0x00004000\n");
        EXPECT_NE(read("/dev/mtd1.geometry").find("bad=1"), std::string::npos);
        // the writer now passes over it
        std::string data = testutil::random_bytes(40 * 512, 1);
        int32_t off = 0;
        captured([&] { EXPECT_EQ(nand_write(fd, (const uint8_t *)data.data(), 40 * 512, &off, NAND_MODE_RAW, 0, -1), 0); });
        // The last 8 of the 40 pages are found in block 2, which shows that the mark set by the
        // eraser is what the writer reads back from the device.
        EXPECT_EQ(read(kDev).substr(2 * 16384, 8 * 512), data.substr(16384));
    }
    // a block that cannot be marked fails the erase
    plat_emul_reset();
    int fd = make(nand(512, 16));
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_ERASE_FAIL, 1, 0, 1), 0);
    // With the marking refused as well, block 1 would stay listed as good although it could not be
    // erased, so the whole call returns -1.
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_SETBAD_FAIL, 1, 0, 1), 0);
    std::string out = captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_NAND, 0), -1); });
    EXPECT_THAT(out, HasSubstr("failed to mark bad block at 0x00004000,"));
}

TEST_F(Flash, NorEraseFailureFails) {
    int fd = make(plat_mtd_geometry{MTD_NORFLASH, 65536, 16384, 1, 0, nullptr});
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_ERASE_FAIL, 1, 0, 1), 0);
    std::string out = captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_MTD, 0), -1); });
    EXPECT_EQ(out, "MTD Erase failure: Input/output error\n");
    // NOR has no bad block marks, so the first failure ends the call. The log shows one 'E' for
    // block 0; the failed erase of block 1 is not recorded, and blocks 2 and 3 are not tried.
    EXPECT_EQ(op_letters(kDev), "E");
}

TEST_F(Flash, NorReadBackRaisesLedAlarm) {
    // The alarm goes to one file. When led_flick exists it gets the text and led stays empty;
    // otherwise led gets a text of its own.
    struct Case {
        bool flick;   // the led_flick file exists
        const char *led_flick, *led;
    } cases[] = {{true, "0xffffffff 500 500", ""}, {false, nullptr, "0 -1 0xffffffff"}};
    for (auto c : cases) {
        plat_emul_reset();
        // The led file has to be created here because proc_put_text does not create files.
        // led_flick is removed first so that the copy from the previous case does not decide this
        // one.
        put("/proc/keypad/led", "");
        unlink(file("/proc/keypad/led_flick").c_str());
        if (c.flick) put("/proc/keypad/led_flick", "");
        int fd = make(plat_mtd_geometry{MTD_NORFLASH, 65536, 16384, 1, 0, nullptr});
        // The bits of 0xff in this word stay 0 after an erase, so it reads 0xffffff00 instead of
        // 0xffffffff. The offset 16384 + 12 is 0x400c, inside block 1, which is why two erases are
        // logged before the call fails.
        ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_STUCK_WORD, 16384 + 12, 0xff, -1), 0);
        std::string out = captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_MTD, 0), -1); });
        EXPECT_EQ(out, "Newly-erased block contained word 0xffffff00 at offset 0x0000400c\n");
        EXPECT_EQ(op_letters(kDev), "EE");
        if (c.flick) {
            EXPECT_EQ(read("/proc/keypad/led_flick"), c.led_flick);
        }
        EXPECT_EQ(read("/proc/keypad/led"), c.led);
    }
    // NAND is not read back
    plat_emul_reset();
    int fd = make(nand(512, 16));
    ASSERT_EQ(plat_emul_fault(kDev, PLAT_FAULT_STUCK_WORD, 16384 + 12, 0xff, -1), 0);
    EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_NAND, 0), 0);
}

TEST_F(Flash, EraseRefusesZeroEraseSize) {
    int fd = make(plat_mtd_geometry{MTD_NORFLASH, 65536, 0, 1, 0, nullptr});
    std::string out = captured([&] { EXPECT_EQ(mtd_erase(fd, 0, 65536, FLASH_MTD, 0), -1); });
    EXPECT_EQ(out, "invalid flash geometry,erasesize=0\n");
}

TEST_F(Flash, ProcPutText) {
    EXPECT_EQ(proc_put_text("/proc/keypad/led", "x"), -5);  // no create
    EXPECT_FALSE(testutil::file_exists(file("/proc/keypad/led")));
    put("/proc/keypad/led", "old text");
    // The file is written from its start without being cut first: "new" replaces "old" and the
    // remaining " text" stays.
    EXPECT_EQ(proc_put_text("/proc/keypad/led", "new"), 0);
    EXPECT_EQ(read("/proc/keypad/led"), "new text");
}

// ---- real block devices ----

// A loop device this test attached; always detached again.
struct LoopDevice {
    // detach() empties dev, so calling it by hand and again from the destructor runs losetup once.
    // The destructor covers the ASSERTs that leave the test early.
    std::string losetup, dev;
    void detach() {
        if (!dev.empty()) testutil::run({losetup, "-d", dev});
        dev.clear();
    }
    ~LoopDevice() { detach(); }
};

TEST(EmmcLoop, WritesThroughRealBlockDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root; eMMC is covered by the emulation only";
    const std::string losetup = testutil::which("losetup");
    if (losetup.empty()) GTEST_SKIP() << "losetup not installed";
    for (int sector : {512, 4096}) {
        SCOPED_TRACE(sector);
        testutil::TempDir dir;
        std::string img = dir / "emmc.img";
        // A fill other than 0x00 or 0xff makes it visible whether the bytes around the written
        // area were left alone.
        testutil::write_file(img, std::string(1 << 20, '\x55'));
        // Declared after dir, so it is destroyed before it: the device is detached while its
        // backing file still exists.
        LoopDevice loop;
        loop.losetup = losetup;
        auto r = testutil::run({losetup, "--find", "--show", "--sector-size", std::to_string(sector), img});
        ASSERT_EQ(r.status, 0) << r.err;
        // losetup prints the device name with a newline, which must not become part of the path.
        loop.dev = r.out.substr(0, r.out.find('\n'));
        unsetenv("PHONE_ROOT");
        int fd = plat_dev_open(loop.dev.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << loop.dev;
        int ro = 1;
        // Sets the device read-only first, so that the BLKROGET check after emmc_info proves that
        // the flag was cleared and not just clear from the start.
        ASSERT_EQ(ioctl(fd, BLKROSET, &ro), 0);
        uint32_t s, e, p, o;
        EXPECT_EQ(emmc_info(fd, &s, &e, &p, &o), FLASH_EMMC);
        ASSERT_EQ(ioctl(fd, BLKROGET, &ro), 0);
        EXPECT_EQ(ro, 0);
        EXPECT_EQ(s, 1u << 20);
        EXPECT_EQ(e, (uint32_t)sector);
        EXPECT_EQ(p, (uint32_t)sector);
        EXPECT_EQ(o, 0u);
        std::string data = testutil::random_bytes(3 * sector, 11);
        // Starts at the second sector. The first one keeps its 0x55 bytes and is compared at the
        // end, which would reveal a write that ignored the offset.
        int32_t off = sector;
        EXPECT_EQ(emmc_write(fd, (const uint8_t *)data.data(), 3 * sector, &off, 7, 0, -1), 0);
        EXPECT_EQ(off, 4 * sector);
        std::string out;
        CaptureStdout();
        EXPECT_EQ(emmc_write(fd, (const uint8_t *)data.data(), 100, &off, 7, 0, -1), -22);
        out = GetCapturedStdout();
        EXPECT_EQ(out, "buffer not writesize aligned, bufleft = 100,writesize = " + std::to_string(sector) + "\n");
        // The data must leave the page cache of the loop device before the image is read as a
        // normal file; syncing, closing and detaching come first for that reason.
        fsync(fd);
        plat_dev_close(fd);
        loop.detach();
        std::string back = testutil::read_file(img);
        EXPECT_EQ(back.substr(sector, 3 * sector), data);
        EXPECT_EQ(back.substr(0, sector), std::string(sector, '\x55'));
    }
}

}  // namespace
