/*
 * Checks how ROM and block headers are validated, converted, opened, mapped and walked, and how
 * block data is verified. The imgtest builders produce complete images as byte strings, with
 * planted faults such as a wrong stored CRC, and the functions in imgsmith then run on a memory
 * copy or on a file in a temporary directory. Return codes carry meaning throughout: 0 stands for
 * a ROM, 1 for a block file, 2 for an unknown magic, and negative values for failures. Messages on
 * standard output are compared too, so their wording is part of what these tests hold fixed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "image_writer.h"
#include "rom_format.h"
#include "test_util.h"

namespace is = imgsmith;
using testutil::TempDir;

namespace {

// Aligned buffer with room beyond the 128 byte header, which lets one test place a header at an
// odd address inside it.
struct alignas(8) Hdr {
    unsigned char b[256];
};

// Copies the header because rom_check_header writes into the buffer it is given. Longer input is
// cut to 256 bytes and shorter input is followed by zeros.
Hdr to_hdr(const std::string &s) {
    Hdr h{};
    memcpy(h.b, s.data(), std::min(s.size(), sizeof h.b));
    return h;
}

std::string captured(const std::function<void()> &fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// The values here are the ones the round trip test expects back, so changing them means changing
// that test. kind selects how the payload is verified: 0 for none, 1 for CRC32, 2 for a byte sum.
imgtest::Block sample_block(const std::string &payload, uint32_t kind = 0) {
    imgtest::Block b;
    b.type = 4;
    b.id = 7;
    b.name = "kernel";
    b.version = "1.0";
    b.payload = payload;
    b.verify_kind = kind;
    return b;
}

// ---- header check -------------------------------------------------------

TEST(CheckHeader, Results) {
    imgtest::Rom rom;
    imgtest::Block blk = sample_block("abc");
    imgtest::Rom bad_rom;
    // A value planted in hcrc is stored in place of the computed CRC.
    bad_rom.hcrc = 0x11111111;
    imgtest::Block bad_blk = sample_block("abc");
    bad_blk.hcrc = 0x22222222;
    std::string unknown = imgtest::rom_header(rom, {});
    imgtest::put_be32(unknown, 0, 0x12345678);

    std::string good_rom_hdr = imgtest::rom_header(rom, {});
    std::string good_blk_hdr = imgtest::block_header(blk);
    // The damaged headers differ from the good ones just in the stored CRC, which does not count
    // towards itself. The CRC of the good header is therefore the computed value in the message,
    // printed second after the stored one.
    uint32_t rom_crc = imgtest::header_crc(good_rom_hdr, 128);
    uint32_t blk_crc = imgtest::header_crc(good_blk_hdr, 128);
    char rom_msg[80], blk_msg[80];
    snprintf(rom_msg, sizeof rom_msg, "invalid rom hdr crc,0x11111111!=0x%08x\n", rom_crc);
    snprintf(blk_msg, sizeof blk_msg, "invalid blk hdr crc,0x22222222!=0x%08x\n", blk_crc);

    struct Case {
        const char *what;
        std::string bytes;
        int result;
        std::string msg;
    } cases[] = {
        {"rom", good_rom_hdr, 0, ""},
        {"block", good_blk_hdr, 1, ""},
        {"rom bad crc", imgtest::rom_header(bad_rom, {}), -1, rom_msg},
        {"block bad crc", imgtest::block_header(bad_blk), -1, blk_msg},
        {"unknown magic", unknown, 2, "invalid magic=0x12345678\n"},
    };
    for (auto &c : cases) {
        Hdr h = to_hdr(c.bytes);
        int r = 0;
        std::string out = captured([&] { r = is::rom_check_header(h.b, 128); });
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(out, c.msg) << c.what;
        // The check zeroes the CRC field at offset 8 before computing and does not put it back,
        // whether the CRC matched or not. A caller that needs the stored value has to save it
        // first. Headers with an unknown magic are left out of this check.
        if (c.result != 2) {
            EXPECT_EQ(is::load_be32(h.b + 8), 0u) << c.what << ": hcrc left zero";
        }
    }
}

TEST(CheckHeader, SizeTestComesBeforeMagic) {
    // Both a known and an unknown magic give -14 when the header claims 144 bytes and 128 are
    // supplied. The size has to be tested first, as the CRC is taken over as many bytes as the
    // header claims.
    for (uint32_t magic : {imgtest::kRomMagic, 0x01020304u}) {
        imgtest::Rom rom;
        rom.magic = magic;
        rom.hsize = 144;
        Hdr h = to_hdr(imgtest::rom_header(rom, {}));
        int r = 0;
        std::string out = captured([&] { r = is::rom_check_header(h.b, 128); });
        EXPECT_EQ(r, -14);
        EXPECT_EQ(out, "rom or block file too small,128<144\n");
    }
}

TEST(CheckHeader, UnalignedBufferStillChecks) {
    Hdr h{};
    std::string s = imgtest::rom_header(imgtest::Rom{}, {});
    memcpy(h.b + 1, s.data(), s.size());
    EXPECT_EQ(is::rom_check_header(h.b + 1, 128), 0);
}

TEST(CheckHeader, ShortHeaderCrcCoversHsizeBytesOnly) {
    imgtest::Rom rom;
    rom.hsize = 64;
    std::string s = imgtest::rom_header(rom, {});
    // With hsize 64 the CRC ends at byte 63, so a change at byte 100 goes unnoticed and the header
    // still passes.
    s[100] ^= 0x55;  // beyond hsize: not covered
    Hdr h = to_hdr(s);
    EXPECT_EQ(is::rom_check_header(h.b, 128), 0);
}

// ---- header layout ------------------------------------------------------

TEST(Headers, LoadStoreRoundTrip) {
    imgtest::Rom rom;
    // Two values share this word: the top byte 4 is the scramble and the low part 3 is the
    // version, as the checks below split it.
    rom.format = 0x04000003;
    rom.flags = 0xA5;
    rom.dev_id = 77;
    rom.dev_name = "0123456789abcdef";  // fills the field, no terminating zero
    rom.oem_name = "oem";
    rom.version = "v1.2.3";
    rom.hw_id = 5;
    rom.sw_id = 6;
    rom.rom_cid[3] = 1;
    rom.rom_cid[15] = 255;
    imgtest::Block blk = sample_block("payload", 1);
    std::string rs = imgtest::rom_header(rom, {blk});
    std::string bs = imgtest::block_header(blk);

    is::rom_hdr r;
    is::rom_hdr_load(&r, rs.data());
    EXPECT_EQ(r.magic, is::ROM_HDR_MAGIC);
    EXPECT_EQ(r.hsize, 128u);
    EXPECT_EQ(r.format, 0x04000003u);
    EXPECT_EQ(is::rom_format_version(r.format), 3u);
    EXPECT_EQ(is::rom_format_scramble(r.format), 4u);
    EXPECT_EQ(r.flags, 0xA5u);
    // The ROM length leaves out the ROM header itself. It is the block's total: a header of 128
    // plus the 7 payload bytes rounded up to 16, together 144.
    EXPECT_EQ(r.length, 128u + 16u);
    EXPECT_EQ(r.verify, 0xFFFFFFFFu);
    EXPECT_EQ(r.blocks, 1u);
    EXPECT_EQ(r.dev_id, 77u);
    // Compared with an explicit length of 16, because a name that fills the field has no
    // terminating zero and a plain string compare would run into the next field.
    EXPECT_EQ(std::string(r.dev_name, 16), "0123456789abcdef");
    EXPECT_STREQ(r.oem_name, "oem");
    EXPECT_STREQ(r.version, "v1.2.3");
    EXPECT_EQ(r.hw_id, 5u);
    EXPECT_EQ(r.sw_id, 6u);
    EXPECT_EQ(r.rom_cid[3], 1);
    EXPECT_EQ(r.rom_cid[15], 255);

    is::blk_hdr b;
    is::blk_hdr_load(&b, bs.data());
    EXPECT_EQ(b.magic, is::ROM_BLK_MAGIC);
    EXPECT_EQ(b.hsize, 128u);
    EXPECT_EQ(b.format, 1u);
    EXPECT_EQ(is::blk_verify_kind(b.flags), 1u);
    EXPECT_EQ(b.length, 7u);
    EXPECT_EQ(b.total, 144u);
    EXPECT_EQ(b.verify, imgtest::ref_crc32(0, "payload", 7));
    EXPECT_EQ(b.type, 4u);
    EXPECT_EQ(b.id, 7u);
    EXPECT_STREQ(b.name, "kernel");
    EXPECT_STREQ(b.version, "1.0");

    // Storing the loaded structures again must give back the same 128 bytes, so a field that load
    // or store places wrongly or drops shows up here even without a check of its own.
    std::string back_r(128, '\0'), back_b(128, '\0');
    is::rom_hdr_store(r, &back_r[0]);
    is::blk_hdr_store(b, &back_b[0]);
    EXPECT_EQ(back_r, rs);
    EXPECT_EQ(back_b, bs);
}

TEST(Headers, Names) {
    const char *types[] = {"none",    "bin",    "tool",   "file",    "nand-raw",
                           "nand-oob", "nor-raw", "script", "execute", "emmc-raw"};
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_STREQ(is::rom_blk_type_name(i), types[i]);
    EXPECT_STREQ(is::rom_blk_type_name(10), "unknown");
    EXPECT_STREQ(is::rom_blk_type_name(0xFFFFFFFF), "unknown");
    // The numbering has a gap: 5 and 127 lie on either side of it and must give "invalid" rather
    // than a name from a neighbouring entry.
    struct {
        uint32_t v;
        const char *name;
    } cyphers[] = {{0, "none"},  {1, "cypher1"}, {2, "cypher2"}, {3, "cypher3"}, {4, "cypher4"},
                   {128, "AES"}, {129, "DES"},   {5, "invalid"}, {127, "invalid"}};
    for (auto &c : cyphers)
        EXPECT_STREQ(is::rom_blk_cypher_name(c.v), c.name) << c.v;
    EXPECT_STREQ(is::rom_blk_data_name(0), "raw");
    EXPECT_STREQ(is::rom_blk_data_name(2), "file");
    EXPECT_STREQ(is::rom_blk_data_name(1), "invalid");
    // The payload is padded to a multiple of 16: 1000 becomes 1008, plus 128 gives 1136. An empty
    // payload adds nothing.
    EXPECT_EQ(is::rom_blk_total(128, 1000), 1136u);
    EXPECT_EQ(is::rom_blk_total(128, 0), 128u);
    // 128 + 0xFFFFFFF0 does not fit in 32 bits. The result is 0 instead of a small wrapped number,
    // and the walk rejects a total of 0.
    EXPECT_EQ(is::rom_blk_total(128, 0xFFFFFFF0u), 0u);
}

// ---- open and map -------------------------------------------------------

TEST(Open, Results) {
    TempDir dir;
    imgtest::Block blk = sample_block("data");
    imgtest::Rom bad;
    bad.hcrc = 1;
    imgtest::Rom big;
    big.hsize = 144;
    std::string wrong_magic = imgtest::rom_image(imgtest::Rom{}, {});
    imgtest::put_be32(wrong_magic, 0, 0xCAFEBABE);

    testutil::write_file(dir / "rom", imgtest::rom_image(imgtest::Rom{}, {blk}));
    testutil::write_file(dir / "blk", imgtest::block_bytes(blk));
    testutil::write_file(dir / "short", std::string(127, 'x'));
    testutil::write_file(dir / "badcrc", imgtest::rom_image(bad, {}));
    testutil::write_file(dir / "big", imgtest::rom_image(big, {}));
    testutil::write_file(dir / "magic", wrong_magic);

    // handed tells whether the caller receives an open descriptor. That includes the results 2 and
    // -14, so a caller must close the file even after some failures; with -1 and -22 there is
    // nothing to close.
    struct Case {
        std::string name;
        int result;
        bool handed;
        std::string msg;  // expected start of the output
    } cases[] = {
        {"rom", 0, true, ""},
        {"blk", 1, true, ""},
        {"magic", 2, true, "invalid magic=0xcafebabe\n"},
        {"big", -14, true, "rom or block file too small,128<144\n"},
        {"short", -1, false, "failed to read rom or block,size=128,"},
        {"badcrc", -1, false, "invalid rom hdr crc,0x00000001!="},
        {"missing", -22, false, "failed to open rom or block,No such file or directory," + (dir / "missing") + "\n"},
    };
    for (auto &c : cases) {
        int fd = -1;
        uint32_t size = 0;
        int r = 0;
        std::string path = dir / c.name;
        std::string out = captured([&] { r = is::rom_open(path.c_str(), &fd, &size, O_RDONLY); });
        EXPECT_EQ(r, c.result) << c.name;
        // Compares just the start of the output, because the computed CRC and the system's error
        // text that follow are not spelled out in the table.
        EXPECT_EQ(out.compare(0, c.msg.size(), c.msg), 0) << c.name << ": " << out;
        if (c.handed) {
            EXPECT_GT(fd, 0) << c.name;
            struct stat st;
            stat(path.c_str(), &st);
            EXPECT_EQ(size, (uint32_t)st.st_size) << c.name;
            is::rom_close(fd);
        } else {
            EXPECT_EQ(fd, -1) << c.name;
        }
    }
    std::string out = captured([&] { is::rom_open((dir / "badcrc").c_str(), nullptr, nullptr, O_RDONLY); });
    EXPECT_NE(out.find("failed to check file," + (dir / "badcrc") + "\n"), std::string::npos) << out;
}

TEST(Open, WithoutOutPointersClosesTheFile) {
    TempDir dir;
    testutil::write_file(dir / "rom", imgtest::rom_image(imgtest::Rom{}, {}));
    // open() returns the lowest free descriptor, so the number seen here comes back after the call
    // if rom_open closed its file. A leaked descriptor would push the second open to a higher
    // number.
    int probe = open("/dev/null", O_RDONLY);
    close(probe);
    EXPECT_EQ(is::rom_open((dir / "rom").c_str(), nullptr, nullptr, O_RDONLY), 0);
    int again = open("/dev/null", O_RDONLY);
    EXPECT_EQ(again, probe) << "descriptor leaked";
    close(again);
    is::rom_close(0);   // left alone
    is::rom_close(-1);  // left alone
}

TEST(Map, SharedMappingReachesTheFile) {
    TempDir dir;
    std::string img = imgtest::rom_image(imgtest::Rom{}, {sample_block("xyz")});
    testutil::write_file(dir / "rom", img);
    void *addr = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(is::rom_map((dir / "rom").c_str(), &addr, &len, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(len, img.size());
    // Changes the last byte through the mapping. After rom_unmap the file itself must hold it,
    // which a private mapping would not give.
    static_cast<unsigned char *>(addr)[len - 1] = 0x5A;
    is::rom_unmap(addr, len);
    EXPECT_EQ((unsigned char)testutil::read_file(dir / "rom").back(), 0x5A);
    is::rom_unmap(nullptr, 10);
    // addr is no longer mapped at this point; a length of 0 has to make the call return without
    // using it.
    is::rom_unmap(addr, 0);
}

TEST(Map, WrongMagicIsStillMappedBadCrcIsNot) {
    TempDir dir;
    std::string img = imgtest::rom_image(imgtest::Rom{}, {});
    imgtest::put_be32(img, 0, 0x01020304);
    testutil::write_file(dir / "magic", img);
    imgtest::Rom bad;
    bad.bad_hcrc = true;
    testutil::write_file(dir / "bad", imgtest::rom_image(bad, {}));
    void *addr = nullptr;
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    // An unknown magic is reported as 2 but the mapping is handed out all the same, so the caller
    // has to unmap it. With a bad CRC addr is left null.
    EXPECT_EQ(is::rom_map((dir / "magic").c_str(), &addr, &len, PROT_READ), 2);
    EXPECT_NE(addr, nullptr);
    is::rom_unmap(addr, len);
    addr = nullptr;
    EXPECT_EQ(is::rom_map((dir / "bad").c_str(), &addr, &len, PROT_READ), -1);
    EXPECT_EQ(addr, nullptr);
    // A missing file gives -1 here, whereas rom_open reports -22 for it.
    EXPECT_EQ(is::rom_map((dir / "none").c_str(), &addr, &len, PROT_READ), -1);
    testing::internal::GetCapturedStdout();
}

TEST(Map, ReadOnlyFileIsRefused) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root can write read-only files";
    TempDir dir;
    testutil::write_file(dir / "rom", imgtest::rom_image(imgtest::Rom{}, {}));
    chmod((dir / "rom").c_str(), 0444);
    void *addr = nullptr;
    uint32_t len = 0;
    testing::internal::CaptureStdout();
    // Even a mapping asked for with PROT_READ alone needs write permission on the file.
    EXPECT_EQ(is::rom_map((dir / "rom").c_str(), &addr, &len, PROT_READ), -1);
    testing::internal::GetCapturedStdout();
}

// ---- data check ---------------------------------------------------------

struct VerifyFile {
    // Holds a block file on disk together with its parsed header. The destructor closes fd before
    // dir, being a member, removes the directory.
    TempDir dir;
    int fd = -1;
    is::blk_hdr hdr{};
    // cut shortens the file after the block has been built, so the header still promises the full
    // payload; 0 keeps it whole. A cut must leave at least the 128 header bytes, because the
    // header is loaded from the same string.
    explicit VerifyFile(const imgtest::Block &b, size_t cut = 0) {
        std::string s = imgtest::block_bytes(b);
        if (cut)
            s.resize(cut);
        testutil::write_file(dir / "blk", s);
        fd = open((dir / "blk").c_str(), O_RDONLY);
        is::blk_hdr_load(&hdr, s.data());
    }
    ~VerifyFile() { close(fd); }
};

TEST(BlockVerify, Kinds) {
    std::string data = testutil::random_bytes(200000, 3);  // several 64 KiB pieces
    for (uint32_t kind : {1u, 2u}) {
        VerifyFile good(sample_block(data, kind));
        EXPECT_EQ(is::rom_block_verify(&good.hdr, good.fd, 128, (uint32_t)data.size()), 0) << kind;
        imgtest::Block b = sample_block(data, kind);
        b.bad_verify = true;
        VerifyFile bad(b);
        int r = 0;
        std::string out = captured([&] { r = is::rom_block_verify(&bad.hdr, bad.fd, 128, (uint32_t)data.size()); });
        EXPECT_EQ(r, -14);
        char msg[64];
        // bad_verify flips the lowest bit of the stored value, so flipping it back gives the value
        // that verification computes. The order is the reverse of the header CRC message, which
        // prints the stored value first.
        snprintf(msg, sizeof msg, "invalid verify,0x%08x!=0x%08x\n", bad.hdr.verify ^ 1, bad.hdr.verify);
        EXPECT_EQ(out, msg) << "computed first, stored second";
    }
}

TEST(BlockVerify, SumTakesBytesUnsigned) {
    VerifyFile f(sample_block("\xff\xff", 2));
    // Two bytes of 0xff add up to 2 * 255 = 510. Taken as signed chars they would add up to -2.
    EXPECT_EQ(f.hdr.verify, 510u);
    EXPECT_EQ(is::rom_block_verify(&f.hdr, f.fd, 128, 2), 0);
}

TEST(BlockVerify, NoKindPassesWithoutReading) {
    // Kinds other than 1 and 2 count as nothing to verify, so even the wrong value stored below
    // passes.
    for (uint32_t kind : {0u, 3u, 255u}) {
        imgtest::Block b = sample_block("data");
        b.verify_kind = kind;
        b.verify = 0x12345678;
        VerifyFile f(b);
        // The data would run far past the end of the file: nothing is read.
        EXPECT_EQ(is::rom_block_verify(&f.hdr, f.fd, 128, 0x7FFFFFFF), 0) << kind;
    }
}

TEST(BlockVerify, FileCutShortFails) {
    std::string data = testutil::random_bytes(70000, 4);
    // Keeps 1000 of the 70000 payload bytes. Running out of file gives -14, the same result as a
    // wrong checksum.
    VerifyFile f(sample_block(data, 1), 128 + 1000);
    int r = 0;
    captured([&] { r = is::rom_block_verify(&f.hdr, f.fd, 128, (uint32_t)data.size()); });
    EXPECT_EQ(r, -14);
}

TEST(BlockVerify, BadDescriptor) {
    is::blk_hdr h{};
    // Puts verify kind 1 into the flags. With kind 0 the call would return before seeking, and the
    // bad descriptor would go unnoticed.
    h.flags = 1u << 8;
    int r = 0;
    std::string out = captured([&] { r = is::rom_block_verify(&h, -1, 0, 10); });
    EXPECT_EQ(r, -14);
    EXPECT_EQ(out.rfind("failed to seek verify file,", 0), 0u);
}

// ---- block header read --------------------------------------------------

TEST(BlockHeader, ReadsHsizeBytesOnly) {
    TempDir dir;
    // A header longer than the usual 128 bytes: 16 extra bytes of 0x77 bring it to 144, so index
    // 143 is its last byte.
    imgtest::Block big = sample_block("0123456789");
    big.hsize = 144;
    big.hdr_extra = std::string(16, '\x77');
    imgtest::Block small = sample_block("abc");
    std::string img = imgtest::block_bytes(big) + imgtest::block_bytes(small);
    testutil::write_file(dir / "f", img);
    int fd = open((dir / "f").c_str(), O_RDONLY);
    alignas(8) unsigned char buf[is::ROM_BLK_HDR_MAX];
    EXPECT_EQ(is::blk_read_header(fd, 0, buf), 144);
    EXPECT_EQ(buf[143], 0x77);
    EXPECT_TRUE(is::blk_hcrc_ok(buf, 144));
    uint32_t total = is::load_be32(buf + is::BLK_OFF_TOTAL);
    // The 144 byte header plus 10 payload bytes padded to 16. This total is also the offset of the
    // second block in the file.
    EXPECT_EQ(total, 160u);
    // The second header is 128 bytes: nothing of the first stays behind.
    EXPECT_EQ(is::blk_read_header(fd, total, buf), 128);
    // The same buffer is used for both reads, so a 0 here shows that the part behind the shorter
    // header was cleared and not left at 0x77.
    EXPECT_EQ(buf[143], 0);
    uint32_t stored = 0, computed = 0;
    EXPECT_TRUE(is::blk_hcrc_ok(buf, 128, &stored, &computed));
    EXPECT_EQ(stored, computed);
    buf[60] ^= 1;
    EXPECT_FALSE(is::blk_hcrc_ok(buf, 128));
    // Fewer bytes than a header are left at this offset, which gives -2; a descriptor that cannot
    // be read gives -1.
    EXPECT_EQ(is::blk_read_header(fd, (uint32_t)img.size() - 100, buf), -2);
    close(fd);
    EXPECT_EQ(is::blk_read_header(-1, 0, buf), -1);
}

// ---- the walk -----------------------------------------------------------

// Walks a list of totals laid out from `first` in a file of `size` bytes.
struct WalkResult {
    std::vector<uint32_t> offsets;
    int result = 0;
};

// Drives rom_walk the way a reader or a writer would: test more(), take offset(), then pass the
// block's total to next(). in_place selects the writer's stricter rules. Blocks beyond the end of
// totals count as 128 bytes, the smallest valid total.
WalkResult walk(uint32_t first, uint32_t size, const std::vector<uint32_t> &totals, bool in_place) {
    WalkResult w;
    is::rom_walk rw(first, size, in_place);
    size_t i = 0;
    testing::internal::CaptureStdout();
    while (rw.more()) {
        EXPECT_EQ(rw.index(), (int)w.offsets.size());
        w.offsets.push_back(rw.offset());
        uint32_t t = i < totals.size() ? totals[i++] : 128;
        if (rw.next(t) < 0) {
            w.result = -14;
            break;
        }
        // Stops a walk that fails to advance, so that such an error ends in a failed comparison
        // and not in a hanging test.
        if (w.offsets.size() > 100)
            break;
    }
    testing::internal::GetCapturedStdout();
    return w;
}

TEST(Walk, Rules) {
    // A total below 128 is an error for readers and writers, since the walk could not get past the
    // header. A total that runs past the end just finishes a reader but fails a writer. The
    // wrapping case matters because 128 + 0xFFFFFFF0 is 112 in 32 bits, which would send the walk
    // backwards.
    struct Case {
        const char *what;
        uint32_t first, size;
        std::vector<uint32_t> totals;
        bool in_place;
        std::vector<uint32_t> offsets;
        int result;
    } cases[] = {
        {"no blocks", 128, 128, {}, false, {}, 0},
        {"one block", 128, 256, {128}, false, {128}, 0},
        {"127 trailing bytes ignored", 128, 256 + 127, {128}, false, {128}, 0},
        {"128 trailing bytes are a block", 128, 256 + 128, {128, 128}, false, {128, 256}, 0},
        {"total 0 fails", 128, 1000, {0}, false, {128}, -14},
        {"total 127 fails", 128, 1000, {127}, true, {128}, -14},
        {"block file starts at 0", 0, 300, {144, 144}, false, {0, 144}, 0},
        {"total past the end ends a reader", 128, 300, {4096}, false, {128}, 0},
        {"total past the end fails a writer", 128, 300, {4096}, true, {128}, -14},
        {"offset would wrap: past the end", 128, 0xFFFFFFFFu, {0xFFFFFFF0u}, false, {128}, 0},
        {"wrap fails a writer", 128, 0xFFFFFFFFu, {0xFFFFFFF0u}, true, {128}, -14},
        {"file shorter than a header", 0, 100, {}, false, {}, 0},
        {"first offset beyond file", 0x100000, 300, {}, false, {}, 0},
    };
    for (auto &c : cases) {
        WalkResult w = walk(c.first, c.size, c.totals, c.in_place);
        EXPECT_EQ(w.offsets, c.offsets) << c.what;
        EXPECT_EQ(w.result, c.result) << c.what;
    }
    // The first argument is the result of the header check: a ROM (0) has its blocks after its own
    // header, a block file (1) starts with the block at 0.
    EXPECT_EQ(is::rom_walk::first_block(0, 128), 128u);
    EXPECT_EQ(is::rom_walk::first_block(1, 128), 0u);
}

TEST(Walk, MessagesForFailures) {
    is::rom_walk w(128, 1000, true);
    std::string out = captured([&] { EXPECT_EQ(w.check(0), -14); });
    EXPECT_EQ(out, "invalid blk total,0 at offset 128\n");
    out = captured([&] { EXPECT_EQ(w.check(2000), -14); });
    EXPECT_EQ(out, "block runs past end of file,128+2000>1000\n");
    // 128 + 872 is exactly 1000, so a block may end at the last byte of the file. The three calls
    // also show that check() does not move the walk: the offset is still 128.
    EXPECT_EQ(w.check(872), 0);
}

}  // namespace
