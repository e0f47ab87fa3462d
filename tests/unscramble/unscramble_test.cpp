/*
 * Builds small ROM images, scrambles them in memory, lets rom_decrypt turn the file back in place
 * and compares the bytes with the plain image. The word at offset 12 steers the work: its top byte
 * is the scramble type, its low bits the version, and a plain image holds 2 there. Versions 4 and
 * up also have the tail of the ROM header scrambled with cypher3, whatever the block type. Refused
 * images must give -14 and leave the file as it was. The last tests run the real program, which
 * exits with status 2 when this step fails.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_writer.h"
#include "rom_decrypt.h"
#include "rom_format.h"
#include "scramble.h"
#include "test_util.h"

namespace is = imgsmith;
using testutil::TempDir;

namespace {

const std::string kFixtures = std::string(PHONE_SOURCE_DIR) + "/tests/unscramble";
const std::string kBin = IMGSMITH_BIN;

// Returns the callback that scramble_image uses for the blocks. The type is captured by value
// because the callback outlives this call.
imgtest::Scrambler by_type(uint32_t type) {
    return [type](unsigned char *p, size_t n) {
        if (type == 3)
            is::cypher3_encode(p, (int)n);
        else if (type == 4)
            is::cypher4_encode(p, (int)n);
        // 128, 129 and unknown types: unchanged
    };
}

imgtest::Scrambler cypher3_tail() {
    return [](unsigned char *p, size_t n) { is::cypher3_encode(p, (int)n); };
}

// A plain image with two blocks (data areas 304 and 80 bytes) and a header
// whose tail is not all zero.
std::string plain_image(std::vector<imgtest::Block> *out_blocks = nullptr) {
    imgtest::Rom rom;
    rom.flags = 0x21;
    rom.dev_id = 9;
    rom.dev_name = "phone";
    rom.version = "1.2.3";
    rom.rom_cid[0] = 0x44;
    imgtest::Block a;
    a.type = 4;
    a.id = 7;
    a.name = "kernel";
    // 300 bytes here and 77 below are padded to 304 and 80. With the 128-byte ROM header and two
    // 128-byte block headers the image is 768 bytes, the figure the refusal messages quote.
    a.payload = testutil::random_bytes(300, 2);
    a.verify_kind = 1;
    imgtest::Block b;
    b.type = 6;
    b.id = 8;
    b.name = "rfs";
    b.payload = testutil::random_bytes(77, 3);
    std::vector<imgtest::Block> blocks{a, b};
    if (out_blocks)
        *out_blocks = blocks;
    return imgtest::rom_image(rom, blocks);
}

struct Outcome {
    int result;
    std::string out;
};

// The file is changed in place, so callers read it again to see the effect. Stdout is captured
// because the exact messages are part of what is tested.
Outcome decrypt(const std::string &path) {
    Outcome r;
    testing::internal::CaptureStdout();
    r.result = is::rom_decrypt(path.c_str());
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(Unscramble, PlainImageIsLeftAlone) {
    TempDir dir;
    std::string img = plain_image();
    testutil::write_file(dir / "rom", img);
    // Equal contents would not reveal a rewrite with the same bytes. An old modification time
    // does: any write would move it to the present.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes((dir / "rom").c_str(), old), 0);
    Outcome r = decrypt(dir / "rom");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::read_file(dir / "rom"), img);
    struct stat st;
    stat((dir / "rom").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST(Unscramble, VersionsAndTypes) {
    std::string plain = plain_image();
    struct Case {
        uint32_t version, type;
    } cases[] = {{3, 3}, {3, 4}, {3, 128}, {3, 129}, {4, 3}, {4, 4}, {4, 128}, {5, 4}};
    for (auto &c : cases) {
        TempDir dir;
        // Type 4 with version 3 gives 0x04000003. The cases cross block types with versions
        // without and with the scrambled header tail; 5 stands for a later version treated like 4.
        uint32_t format = c.type << 24 | c.version;
        std::string scrambled = imgtest::scramble_image(plain, format, c.version >= 4 ? cypher3_tail() : nullptr,
                                                        by_type(c.type));
        if (c.version == 3) {
            EXPECT_EQ(scrambled.substr(16, 112), plain.substr(16, 112)) << "version 3 keeps the tail";
        }
        // Types 128 and 129 leave block bytes as they are, so a difference can be asked for only
        // with 3 and 4.
        if (c.type == 3 || c.type == 4) {
            EXPECT_NE(scrambled.substr(128), plain.substr(128));
        }
        testutil::write_file(dir / "rom", scrambled);
        Outcome r = decrypt(dir / "rom");
        EXPECT_EQ(r.result, 0) << c.version << "/" << c.type << ": " << r.out;
        EXPECT_EQ(r.out, "");
        std::string got = testutil::read_file(dir / "rom");
        // The format word must be back to 2, the value that makes the next run leave the file
        // alone.
        EXPECT_EQ(imgtest::be32(got, 12), 2u);
        EXPECT_TRUE(got == plain) << c.version << "/" << c.type;
        // The result passes the header check.
        testing::internal::CaptureStdout();
        EXPECT_EQ(is::rom_open((dir / "rom").c_str(), nullptr, nullptr, O_RDONLY), 0);
        testing::internal::GetCapturedStdout();
    }
}

TEST(Unscramble, NoBlocks) {
    TempDir dir;
    std::string plain = imgtest::rom_image(imgtest::Rom{}, {});
    // With no blocks the header tail is all there is to undo.
    testutil::write_file(dir / "rom", imgtest::scramble_image(plain, 4u << 24 | 4, cypher3_tail(), by_type(4)));
    EXPECT_EQ(decrypt(dir / "rom").result, 0);
    EXPECT_EQ(testutil::read_file(dir / "rom"), plain);
}

TEST(Unscramble, GoldenFixture) {
    TempDir dir;
    // The stored pair pins the algorithm. If encoder and decoder changed together, the round trips
    // above would still pass, but images scrambled earlier would no longer decode.
    std::string plain = testutil::read_file(kFixtures + "/golden-plain.rom");
    std::string scrambled = testutil::read_file(kFixtures + "/golden-scrambled.rom");
    ASSERT_EQ(plain.size(), 768u);
    ASSERT_EQ(imgtest::be32(scrambled, 12), 0x04000004u);
    testutil::write_file(dir / "rom", scrambled);
    Outcome r = decrypt(dir / "rom");
    EXPECT_EQ(r.result, 0) << r.out;
    EXPECT_TRUE(testutil::read_file(dir / "rom") == plain);
    // And the other way: scrambling the plain twin in the unscrambler's
    // pieces gives the stored image.
    EXPECT_TRUE(imgtest::scramble_image(plain, 0x04000004u, cypher3_tail(), by_type(4)) == scrambled);
}

// Failures leave the file as it was.
TEST(Unscramble, RefusedImagesAreUnchanged) {
    std::vector<imgtest::Block> blocks;
    std::string plain = plain_image(&blocks);
    // The low 16 bits decide whether the header tail is scrambled, the top byte picks the block
    // type. Damage to a block header goes into the plain image first, so the check meets it only
    // after unscrambling.
    auto scrambled = [&](const std::string &p, uint32_t format) {
        return imgtest::scramble_image(p, format, (format & 0xFFFF) >= 4 ? cypher3_tail() : nullptr,
                                       by_type(format >> 24));
    };
    uint32_t second = 128 + 128 + 304;  // offset of the second block

    std::string total0 = plain;
    imgtest::put_be32(total0, second + 24, 0);
    // Recomputing the checksum leaves the zero total as the one fault, so the length check and not
    // the checksum has to refuse it.
    imgtest::fix_header_crc(total0, second, 128);

    std::string past_end = plain;
    imgtest::put_be32(past_end, second + 24, 4096);
    imgtest::fix_header_crc(past_end, second, 128);

    std::string bad_magic = plain;
    // No checksum is refreshed here or for small_hsize; the expected messages show that magic and
    // header size are what gets reported.
    imgtest::put_be32(bad_magic, second, 0x11223344);

    std::string small_hsize = plain;
    imgtest::put_be32(small_hsize, second + 4, 64);

    // The size is changed after scrambling, since it lies in the first 16 header bytes, which stay
    // readable. 0x40000000 is 1073741824, far beyond the 768-byte file.
    std::string huge_hsize = scrambled(plain, 3u << 24 | 3);
    imgtest::put_be32(huge_hsize, 4, 0x40000000);
    std::string tiny_hsize = scrambled(plain, 4u << 24 | 4);
    imgtest::put_be32(tiny_hsize, 4, 8);
    imgtest::fix_header_crc(tiny_hsize, 0, 8);

    imgtest::Block blk;
    blk.payload = "abc";
    std::string block_file = imgtest::block_bytes(blk);

    char hexmagic[64];
    snprintf(hexmagic, sizeof hexmagic, "invalid block magic found:0x%08x\n", 0x11223344);

    struct Case {
        const char *what;
        std::string image;
        std::string msg;  // expected output (prefix when ends with '*')
    } cases[] = {
        {"unknown type v3", scrambled(plain, 5u << 24 | 3),
         "invalid decrypt type,5\ndecrypt blk head failed(type=5,len=128)\n"},
        {"unknown type v4", scrambled(plain, 7u << 24 | 4),
         "invalid decrypt type,7\ndecrypt blk head failed(type=7,len=128)\n"},
        {"total 0", scrambled(total0, 4u << 24 | 3), "invalid blk total,0 at offset 560\n"},
        {"past the end", scrambled(past_end, 3u << 24 | 4), "block runs past end of file,560+4096>768\n"},
        {"bad block magic", scrambled(bad_magic, 4u << 24 | 4), hexmagic},
        {"block hsize below 128", scrambled(small_hsize, 4u << 24 | 4),
         "invalid blk header size,64 at offset 560\n"},
        {"huge rom hsize", huge_hsize, "rom or block file too small,128<1073741824\ninvalid rom hdr size,1073741824\n"},
        {"rom hsize below 16", tiny_hsize, "invalid rom hdr size,8\n"},
        {"block file", block_file, "invalid ROM hdr magic,0xeb9f56c9\n"},
    };
    // The faults in the second block are the telling ones: the first block is good, so
    // unscrambling and writing block by block would already have changed the file when the fault
    // is met.
    for (auto &c : cases) {
        TempDir dir;
        testutil::write_file(dir / "rom", c.image);
        Outcome r = decrypt(dir / "rom");
        EXPECT_EQ(r.result, -14) << c.what;
        EXPECT_EQ(r.out, c.msg) << c.what;
        EXPECT_TRUE(testutil::read_file(dir / "rom") == c.image) << c.what << ": file changed";
    }
}

// A data area ending just below 4 GiB, whose last 128-byte piece starts at
// 0xFFFFFF80: the piece offset must not wrap round to the block's start
// (that looped for ever). Scramble type 128 leaves the bytes untouched, so
// the sparse file is never filled in.
TEST(Unscramble, DataAreaNear4GiBEnds) {
    TempDir dir;
    // A minimal image: a 16-byte ROM header, so there is no tail, and one 128-byte block header.
    std::string head(16 + 128, '\0');
    imgtest::put_be32(head, 0, imgtest::kRomMagic);
    imgtest::put_be32(head, 4, 16);
    imgtest::put_be32(head, 12, 128u << 24 | 3);
    imgtest::fix_header_crc(head, 0, 16);
    imgtest::put_be32(head, 16 + 0, imgtest::kBlkMagic);
    imgtest::put_be32(head, 16 + 4, 128);
    imgtest::put_be32(head, 16 + 12, 1);
    // Counted from the block's start, the last piece begins at 0xFFFFFF80 and holds 0x60 bytes. A
    // full step of 128 more would be 0x100000000, which is 0 in 32 bits.
    imgtest::put_be32(head, 16 + 24, 0xFFFFFFE0u);  // block end 0xFFFFFFF0
    testutil::write_file(dir / "rom", head);
    // Extends the file with a hole that reads as zeros. The cast comes before the shift because 1
    // << 32 does not fit an int; file systems that cannot hold this size skip the test.
    if (truncate((dir / "rom").c_str(), (off_t)1 << 32) != 0)
        GTEST_SKIP() << "no 4 GiB sparse file here";
    Outcome r = decrypt(dir / "rom");
    EXPECT_EQ(r.result, 0) << r.out;
    int fd = open((dir / "rom").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char got[16];
    ASSERT_EQ(pread(fd, got, sizeof got, 0), (ssize_t)sizeof got);
    close(fd);
    EXPECT_EQ(imgtest::be32(std::string(got, 16), 12), 2u);
}

TEST(Unscramble, UnopenableFiles) {
    TempDir dir;
    Outcome r = decrypt(dir / "missing");
    EXPECT_EQ(r.result, -14);
    std::string other = plain_image();
    imgtest::put_be32(other, 0, 0x78787878);
    testutil::write_file(dir / "bad", other);
    r = decrypt(dir / "bad");
    EXPECT_EQ(r.result, -14);
    EXPECT_EQ(r.out, "invalid magic=0x78787878\ninvalid ROM hdr magic,0x78787878\n");
    // Root may write whatever the mode bits say, so the read-only case means something only for
    // other users.
    if (geteuid() != 0) {
        testutil::write_file(dir / "ro", plain_image());
        chmod((dir / "ro").c_str(), 0444);
        EXPECT_EQ(decrypt(dir / "ro").result, -14) << "a plain image must still open for writing";
    }
}

TEST(Unscramble, Dispatchers) {
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8}, c[8];
    memcpy(c, b, 8);
    for (uint32_t t : {128u, 129u}) {
        // Handled types return the length; 128 and 129 pass the bytes through in both directions.
        EXPECT_EQ(is::rom_decrypt_buf(t, b, 8), 8);
        EXPECT_EQ(is::rom_encrypt_buf(t, b, 8), 8);
        EXPECT_EQ(memcmp(b, c, 8), 0);
    }
    for (uint32_t t : {3u, 4u}) {
        EXPECT_EQ(is::rom_encrypt_buf(t, b, 8), 8);
        EXPECT_NE(memcmp(b, c, 8), 0);
        EXPECT_EQ(is::rom_decrypt_buf(t, b, 8), 8);
        EXPECT_EQ(memcmp(b, c, 8), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::rom_decrypt_buf(0, b, 8), -14);
    EXPECT_EQ(is::rom_encrypt_buf(200, b, 8), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid decrypt type,0\ninvalid encrypt type,200\n");
}

// ---- through the program ------------------------------------------------

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

TEST(UnscrambleProgram, EveryCommandUnscramblesFirst) {
    std::string plain = testutil::read_file(kFixtures + "/golden-plain.rom");
    std::string scrambled = testutil::read_file(kFixtures + "/golden-scrambled.rom");
    // The read-only commands (extract writes into the working directory,
    // execute into partitions); all four share the same first step.
    for (const char *opt : {"-I", "-i"}) {
        TempDir dir;
        testutil::write_file(dir / "rom", scrambled);
        testutil::RunResult r = testutil::run({kBin, opt, dir / "rom"}, {"PHONE_ROOT=" + dir.path()});
        // Status 2 reports a failed unscramble step; another non-zero status does not matter here.
        EXPECT_NE(r.status, 2) << opt << ": " << r.out;
        EXPECT_TRUE(testutil::read_file(dir / "rom") == plain) << opt;
    }
}

TEST(UnscrambleProgram, FailuresExitTwoAndKeepTheFile) {
    TempDir dir;
    std::string plain = plain_image();
    std::string bad = imgtest::scramble_image(plain, 5u << 24 | 3, nullptr, by_type(5));
    testutil::write_file(dir / "rom", bad);
    testutil::RunResult r = testutil::run({kBin, "-I", dir / "rom"}, {"PHONE_ROOT=" + dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("invalid decrypt type,5\ndecrypt blk head failed(type=5,len=128)\nunpacker file failed,", 0),
              0u)
        << r.out;
    EXPECT_TRUE(testutil::read_file(dir / "rom") == bad);
    // Extract and execute stop there too; execute adds no message of its own.
    for (const char *opt : {"-x", "-e"}) {
        r = testutil::run({kBin, opt, dir / "rom"}, {"PHONE_ROOT=" + dir.path()});
        EXPECT_EQ(r.status, 2) << opt;
        // The two sides are compared as booleans: -x must print the message and -e must not.
        EXPECT_EQ(r.out.find("unpacker file failed,") != std::string::npos, opt[1] == 'x') << opt << r.out;
        EXPECT_TRUE(testutil::read_file(dir / "rom") == bad) << opt;
    }
}

TEST(UnscrambleProgram, KeyFileReplacesTheTables) {
    TempDir dir;
    is::scramble_tables saved, mine;
    is::scramble_get_tables(&saved);
    for (int i = 0; i < 32; i++) {
        mine.cypher3_xor_table[i] = (uint8_t)(i * 7 + 100);
        mine.cypher3_add_table[i] = (uint8_t)(i * 13 + 1);
    }
    for (int i = 0; i < 64; i++) {
        mine.cypher4_sub_table[i] = (uint8_t)(i * 17 + 3);
        mine.cypher4_xor_table[i] = (uint8_t)(i * 19 + 77);
    }
    std::string plain = plain_image();
    // The image is scrambled with the new tables in this process, which then gets its own back.
    // The child starts from the built-in tables, so only the key file can make its run succeed.
    is::scramble_set_tables(mine);
    std::string scrambled = imgtest::scramble_image(plain, 4u << 24 | 4, cypher3_tail(), by_type(4));
    is::scramble_set_tables(saved);

    testutil::write_file(dir / "keys", "cypher3_xor_table " + hex(mine.cypher3_xor_table, 32) +
                                           "\ncypher3_add_table " + hex(mine.cypher3_add_table, 32) +
                                           "\ncypher4_sub_table " + hex(mine.cypher4_sub_table, 64) +
                                           "\ncypher4_xor_table " + hex(mine.cypher4_xor_table, 64) + "\n");
    std::vector<std::string> env{"PHONE_ROOT=" + dir.path(), "IMGSMITH_SCRAMBLE_KEYS=" + (dir / "keys")};
    testutil::write_file(dir / "rom", scrambled);
    testutil::RunResult r = testutil::run({kBin, "-I", dir / "rom"}, env);
    EXPECT_NE(r.status, 2) << r.out;
    EXPECT_TRUE(testutil::read_file(dir / "rom") == plain);

    // The built-in tables do not read it.
    testutil::write_file(dir / "rom", scrambled);
    // Without the variable the run has the wrong tables for this image; it must notice that and
    // leave the file as it was.
    r = testutil::run({kBin, "-I", dir / "rom"}, {"PHONE_ROOT=" + dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(testutil::read_file(dir / "rom") == scrambled);

    // A key file that cannot be used fails the step, even for a plain image.
    testutil::write_file(dir / "plain", plain);
    testutil::write_file(dir / "keys", "cypher3_xor_table 00\n");
    r = testutil::run({kBin, "-I", dir / "plain"}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("scramble key file line 1: cypher3_xor_table needs 32 hex bytes,", 0), 0u) << r.out;
}

}  // namespace
