// The emulated partitions keep flash rules.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "emul_fixture.h"
#include "plat_device.h"

namespace {

using flashtest::EmulRoot;

// These tests drive the emulation through the plat_dev calls and then look at the files behind it:
// the data under the device path, the spare bytes in ".oob" and the settings in ".geometry". They
// cover erase and program rules, bad blocks, spare areas, injected faults, an eMMC device, and
// descriptors that must be passed through untouched. The settings are read when a device is
// opened, so a test that writes its own geometry file does so before the open.
class Emul : public EmulRoot {};

// Four blocks of 16,384 bytes with 512-byte pages, so 32 pages to a block, each with 16 spare
// bytes.
const plat_mtd_geometry kNand{MTD_NANDFLASH, 4 * 16384, 16384, 512, 16, nullptr};

int erase(int fd, uint32_t start, uint32_t len) {
    erase_info_user ei{start, len};
    return plat_dev_ioctl(fd, MEMERASE, &ei);
}

TEST_F(Emul, InfoFromGeometryFile) {
    put("/dev/mtd2", std::string(65536, 'x'));
    // The size is not given here and comes from the length of the data file. The type may be a
    // name, as here, or a number, and sizes may be hexadecimal.
    put("/dev/mtd2.geometry", "type=nor\nerasesize=0x8000\nwritesize=1\n");
    int fd = plat_dev_open("/dev/mtd2", O_RDONLY);
    ASSERT_GE(fd, 0);
    mtd_info_user mi{};
    ASSERT_EQ(plat_dev_ioctl(fd, MEMGETINFO, &mi), 0);
    EXPECT_EQ(mi.type, MTD_NORFLASH);
    EXPECT_EQ(mi.size, 65536u);
    EXPECT_EQ(mi.erasesize, 0x8000u);
    EXPECT_EQ(mi.writesize, 1u);
    plat_dev_close(fd);
}

TEST_F(Emul, MissingOrBadGeometryRefusesOpen) {
    put("/dev/mtd2", std::string(4096, 'x'));
    // Cleared first, so that the ENODEV below can only come from this open.
    errno = 0;
    EXPECT_LT(plat_dev_open("/dev/mtd2", O_RDONLY), 0);
    EXPECT_EQ(errno, ENODEV);
    put("/dev/mtd2.geometry", "type=flux\n");
    EXPECT_LT(plat_dev_open("/dev/mtd2", O_RDONLY), 0);
}

TEST_F(Emul, WritesOnlyClearBitsUntilErased) {
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd1", &kNand, 3), 0);
    int fd = plat_dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string page(512, '\x5a');
    ASSERT_EQ(plat_dev_write(fd, page.data(), 512), 512);
    std::string got = read("/dev/mtd1").substr(0, 512);
    // A new partition is not in the erased state, so the write can only clear bits in what was
    // there.
    EXPECT_NE(got, page);  // garbage AND data
    ASSERT_EQ(erase(fd, 0, 16384), 0);
    EXPECT_EQ(read("/dev/mtd1").substr(0, 16384), std::string(16384, '\xff'));
    ASSERT_EQ(plat_dev_lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(plat_dev_write(fd, page.data(), 512), 512);
    std::string zeros(512, '\x0f');
    ASSERT_EQ(plat_dev_lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(plat_dev_write(fd, zeros.data(), 512), 512);
    // The second write is ANDed with the first: 0x5A & 0x0F = 0x0A.
    EXPECT_EQ(read("/dev/mtd1").substr(0, 512), std::string(512, '\x0a'));
    // Three writes hit this page, but the erase set its count back to zero, so only the two after
    // it are counted.
    EXPECT_EQ(plat_emul_program_count("/dev/mtd1", 0), 2u);
    EXPECT_EQ(read("/dev/mtd1.oob").substr(0, 32 * 16), std::string(32 * 16, '\xff'));
    plat_dev_close(fd);
}

TEST_F(Emul, NandWritesAreWholePages) {
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd1", &kNand, 3), 0);
    int fd = plat_dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    char b[600] = {};
    EXPECT_EQ(plat_dev_write(fd, b, 600), -1);
    EXPECT_EQ(errno, EINVAL);
    // The length is now one whole page, so the refusal comes from the start at byte 100 alone.
    ASSERT_EQ(plat_dev_lseek(fd, 100, SEEK_SET), 100);
    EXPECT_EQ(plat_dev_write(fd, b, 512), -1);
    EXPECT_EQ(errno, EINVAL);
    plat_dev_close(fd);
}

TEST_F(Emul, BadBlocksRefuseEraseAndMarksPersist) {
    plat_mtd_geometry g = kNand;
    g.bad = "2";
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd1", &g, 3), 0);
    int fd = plat_dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    // Bad-block calls take a byte offset, not a block number: this is block 2, and 16,384 below is
    // block 1.
    long long o = 2 * 16384;
    EXPECT_EQ(plat_dev_ioctl(fd, MEMGETBADBLOCK, &o), 1);
    EXPECT_EQ(erase(fd, 2 * 16384, 16384), -1);
    EXPECT_EQ(errno, EIO);
    o = 16384;
    EXPECT_EQ(plat_dev_ioctl(fd, MEMGETBADBLOCK, &o), 0);
    EXPECT_EQ(plat_dev_ioctl(fd, MEMSETBADBLOCK, &o), 0);
    plat_dev_close(fd);
    EXPECT_NE(read("/dev/mtd1.geometry").find("bad=1,2"), std::string::npos);
    fd = plat_dev_open("/dev/mtd1", O_RDONLY);
    // The mark made through the first descriptor was saved in the geometry file, so it is still
    // seen after reopening. A query works on a read-only descriptor, while setting a mark does
    // not.
    EXPECT_EQ(plat_dev_ioctl(fd, MEMGETBADBLOCK, &o), 1);
    EXPECT_EQ(plat_dev_ioctl(fd, MEMSETBADBLOCK, &o), -1);  // read-only descriptor
    EXPECT_EQ(errno, EPERM);
    plat_dev_close(fd);
}

TEST_F(Emul, OobSelectAndWrite) {
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd1", &kNand, 3), 0);
    int fd = plat_dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    nand_oobinfo oi{};
    ASSERT_EQ(plat_dev_ioctl(fd, MEMGETOOBSEL, &oi), 0);
    EXPECT_EQ(oi.oobfree[0][0], 8u);
    EXPECT_EQ(oi.oobfree[0][1], 8u);
    // A length of zero ends the list, leaving one free range of bytes 8 to 15.
    EXPECT_EQ(oi.oobfree[1][1], 0u);
    ASSERT_EQ(erase(fd, 0, 16384), 0);
    uint8_t oob[16];
    for (int i = 0; i < 16; i++) oob[i] = (uint8_t)i;
    // The start is an offset in the data area: 512 is page 1, whose spare bytes begin at 1 × 16 in
    // the ".oob" file.
    mtd_oob_buf ob{512, 16, oob};
    ASSERT_EQ(plat_dev_ioctl(fd, MEMWRITEOOB, &ob), 0);
    EXPECT_EQ(read("/dev/mtd1.oob").substr(16, 16), std::string((const char *)oob, 16));
    mtd_oob_buf big{512, 17, oob};
    EXPECT_EQ(plat_dev_ioctl(fd, MEMWRITEOOB, &big), -1);
    plat_dev_close(fd);
}

TEST_F(Emul, GeometryOobfreeAndProgramLimit) {
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd1", &kNand, 3), 0);
    // Each free range is offset:length, so bytes 0-3 and 12-15 are free and the eight from 4 to 11
    // are left for ECC. With nop=1 a page takes one write between erases.
    put("/dev/mtd1.geometry", "type=4\nerasesize=16384\nwritesize=512\noobsize=16\noobfree=0:4,12:4\nnop=1\n");
    int fd = plat_dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    nand_oobinfo oi{};
    ASSERT_EQ(plat_dev_ioctl(fd, MEMGETOOBSEL, &oi), 0);
    EXPECT_EQ(oi.oobfree[0][0], 0u);
    EXPECT_EQ(oi.oobfree[0][1], 4u);
    EXPECT_EQ(oi.oobfree[1][0], 12u);
    EXPECT_EQ(oi.oobfree[1][1], 4u);
    EXPECT_EQ(oi.eccbytes, 8u);
    EXPECT_EQ(oi.eccpos[0], 4u);
    ASSERT_EQ(erase(fd, 0, 16384), 0);
    char b[512] = {};
    EXPECT_EQ(plat_dev_write(fd, b, 512), 512);
    ASSERT_EQ(plat_dev_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(plat_dev_write(fd, b, 512), -1);  // a second program of the page
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(erase(fd, 0, 16384), 0);
    ASSERT_EQ(plat_dev_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(plat_dev_write(fd, b, 512), 512);
    plat_dev_close(fd);
}

TEST_F(Emul, NorHasNoOobAndFaultsFire) {
    plat_mtd_geometry g{MTD_NORFLASH, 65536, 16384, 1, 0, nullptr};
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd4", &g, 3), 0);
    int fd = plat_dev_open("/dev/mtd4", O_RDWR);
    ASSERT_GE(fd, 0);
    nand_oobinfo oi{};
    EXPECT_EQ(plat_dev_ioctl(fd, MEMGETOOBSEL, &oi), -1);
    // The third argument is an offset, with -1 for no particular one, and the last is how many
    // times the fault fires.
    ASSERT_EQ(plat_emul_fault("/dev/mtd4", PLAT_FAULT_GETBAD_ERRNO, -1, EOPNOTSUPP, 1), 0);
    long long o = 0;
    EXPECT_EQ(plat_dev_ioctl(fd, MEMGETBADBLOCK, &o), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(plat_dev_ioctl(fd, MEMGETBADBLOCK, &o), 0);  // count spent
    ASSERT_EQ(plat_emul_fault("/dev/mtd4", PLAT_FAULT_SHORT_READ, -1, 10, 1), 0);
    char b[100];
    EXPECT_EQ(plat_dev_read(fd, b, 100), 10);
    EXPECT_EQ(plat_dev_read(fd, b, 100), 100);
    ASSERT_EQ(plat_emul_fault("/dev/mtd4", PLAT_FAULT_STUCK_WORD, 16384 + 8, 0x00010000, -1), 0);
    ASSERT_EQ(erase(fd, 0, 65536), 0);
    std::string d = read("/dev/mtd4");
    // The mask 0x00010000 is bit 16 of a little-endian word, so the lowest bit of the third byte
    // stays 0 even after an erase and 0xFF reads as 0xFE.
    EXPECT_EQ(d.substr(16384 + 8, 4), std::string("\xff\xff\xfe\xff", 4));
    EXPECT_EQ(d.substr(0, 16384), std::string(16384, '\xff'));
    plat_dev_close(fd);
}

TEST_F(Emul, EmmcFileWithSectorAndReadOnlyFlag) {
    ASSERT_EQ(plat_emmc_emul_create("/dev/block/mmcblk0p3", 1 << 20, 4096, 1), 0);
    // The read-only flag does not stop the open for writing. Writes fail with EPERM until BLKROSET
    // clears it.
    put("/dev/block/mmcblk0p3.geometry", "sector=4096\nro=1\n");
    int fd = plat_dev_open("/dev/block/mmcblk0p3", O_RDWR);
    ASSERT_GE(fd, 0);
    int ssz = 0;
    ASSERT_EQ(plat_dev_ioctl(fd, BLKSSZGET, &ssz), 0);
    EXPECT_EQ(ssz, 4096);
    uint64_t sz = 0;
    ASSERT_EQ(plat_dev_ioctl(fd, BLKGETSIZE64, &sz), 0);
    EXPECT_EQ(sz, 1u << 20);
    char b[4096] = {};
    EXPECT_EQ(plat_dev_write(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EPERM);
    int ro = 0;
    ASSERT_EQ(plat_dev_ioctl(fd, BLKROSET, &ro), 0);
    EXPECT_EQ(plat_dev_write(fd, b, sizeof b), 4096);
    EXPECT_EQ(read("/dev/block/mmcblk0p3").substr(0, 4096), std::string(4096, '\0'));
    plat_dev_close(fd);
}

TEST_F(Emul, ReusedDescriptorIsNotEmulated) {
    ASSERT_EQ(plat_mtd_emul_create("/dev/mtd1", &kNand, 3), 0);
    int fd = plat_dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    // The emulation does not see this close and may still link the number to the partition. POSIX
    // gives the lowest free descriptor, so the next open gets the same number.
    close(fd);  // not through the seam
    std::string f = dir_ / "plain";
    int fd2 = open(f.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(fd2, fd);
    // Three bytes are not a whole page, so this write would be refused if the descriptor were
    // still taken for the NAND partition.
    EXPECT_EQ(plat_dev_write(fd2, "abc", 3), 3);
    plat_dev_close(fd2);
    EXPECT_EQ(testutil::read_file(f), "abc");
}

TEST_F(Emul, OtherPathsAreNotEmulated) {
    put("/tmp/plain", "abc");
    int fd = plat_dev_open("/tmp/plain", O_RDONLY);
    ASSERT_GE(fd, 0);
    mtd_info_user mi{};
    EXPECT_EQ(plat_dev_ioctl(fd, MEMGETINFO, &mi), -1);
    EXPECT_EQ(errno, ENOTTY);
    plat_dev_close(fd);
}

}  // namespace
