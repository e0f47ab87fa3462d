// -I, -i and -x: whole outputs against golden texts, the extracted files, and
// the edge cases of showing and extracting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image_writer.h"
#include "scramble.h"
#include "test_util.h"

namespace {

// Runs the built imgsmith program as a child process on small ROM images and checks its exit
// status, its printed text and the files it extracts. Most tests describe an image with block()
// and image(), write it into a fresh temporary directory and start the program through run_in(),
// which makes that directory the working directory. The golden tests use a fixture image instead
// and compare with stored texts and files. Extracted files are looked up by a name made of block
// index, id, type and block name. The tests share only constant paths, so their order does not
// matter.
const std::string kBin = IMGSMITH_BIN;
const std::string kFixtures = FIXTURE_DIR;

using testutil::TempDir;

// Runs imgsmith with args inside dir (extraction writes into "./").
testutil::RunResult run_in(const std::string &dir, const std::vector<std::string> &args,
                           const std::string &umask = "022") {
    // The shell takes "sh" as $0 and dir as $1; after the shift, "$@" is kBin followed by args.
    // Passing dir and args as separate words keeps them out of the script text, so spaces or
    // quotes in them need no escaping. Only umask is pasted into the script and must be a plain
    // octal string. A failed cd ends the chain before the program starts.
    std::vector<std::string> argv{"/bin/sh", "-c", "umask " + umask + " && cd \"$1\" && shift && exec \"$@\"",
                                  "sh", dir, kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, {"PHONE_ROOT=" + dir});
}

std::string image(const std::vector<imgtest::Block> &blocks, imgtest::Rom rom = imgtest::Rom()) {
    return imgtest::rom_image(rom, blocks);
}

// Leaves id, type, verify kind and sizes at the Block defaults. With those, the block at index 0
// is extracted as 0-0-none-b, the name many tests below look for.
imgtest::Block block(const std::string &payload, uint32_t cypher = 0, const std::string &name = "b") {
    imgtest::Block b;
    b.payload = payload;
    b.cypher = cypher;
    b.name = name;
    return b;
}

bool has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// Compares the full output byte for byte, so a changed label, space or line order fails here.
// After an intended change the golden texts have to be updated too.
TEST(InfoGolden, WholeOutputs) {
    struct Case {
        std::vector<std::string> args;
        const char *golden;
    } cases[] = {
        {{"-I", "golden.rom"}, "golden-I.txt"},
        {{"-i", "golden.rom", "-f", "crc"}, "golden-i.txt"},
        {{"-x", "golden.rom", "-f", "crc"}, "golden-x.txt"},
    };
    for (const Case &c : cases) {
        // A new directory for each case, because -x leaves files behind that the next run would
        // otherwise find.
        TempDir dir;
        testutil::write_file(dir / "golden.rom", testutil::read_file(kFixtures + "/golden.rom"));
        testutil::RunResult r = run_in(dir.path(), c.args);
        EXPECT_EQ(r.status, 0) << c.golden;
        EXPECT_EQ(r.out, testutil::read_file(kFixtures + "/" + c.golden)) << c.golden;
    }
}

TEST(InfoGolden, ExtractedFiles) {
    TempDir dir;
    std::string rom = testutil::read_file(kFixtures + "/golden.rom");
    testutil::write_file(dir / "golden.rom", rom);
    ASSERT_EQ(run_in(dir.path(), {"-x", "golden.rom"}).status, 0);
    // Stored and LZMA-coded payloads: as the generator wrote them.
    for (const char *name : {"0-0-none-plain", "1-1-bin-boot", "2-2-tool-tool", "5-8-nand-oob-rfs-oob",
                             "6-6-nor-raw-nor", "7-5-script-0123456789abcdef", "8-9-execute-exec",
                             "9-10-emmc-raw-emmc", "10-11-unknown-empty"}) {
        // Comparing inside EXPECT_TRUE keeps binary payloads out of the failure text; the name is
        // printed instead.
        EXPECT_TRUE(testutil::read_file(dir / name) == testutil::read_file(kFixtures + "/golden-x/" + name))
            << name;
    }
    // Scrambled payloads come out unscrambled.
    struct Scr {
        const char *name;
        // Offset of the block's header within golden.rom. It is tied to that fixture: if the image
        // is regenerated with other sizes or another block order, the offsets here must follow.
        size_t off;
        int (*decode)(void *, int);
    } scr[] = {{"3-3-file-files", 688, imgsmith::cypher3_decode}, {"4-7-nand-raw-kernel", 896, imgsmith::cypher4_decode}};
    for (const Scr &s : scr) {
        // The payload length is a big-endian word 20 bytes into the block header, and the payload
        // starts 128 bytes after the header's start. For the block at 688 that means the length at
        // 708 and the data at 816.
        uint32_t len = imgtest::be32(rom, s.off + 20);
        std::string want = rom.substr(s.off + 128, len);
        // Decodes in place, turning the stored bytes into the expected file content. The
        // expectation uses the library's own decoder, so this checks that extraction applies it,
        // not that the decoder itself is right.
        s.decode(&want[0], (int)want.size());
        EXPECT_TRUE(testutil::read_file(dir / s.name) == want) << s.name;
    }
}

TEST(Info, HeaderOnlyAndEmptyImage) {
    TempDir dir;
    testutil::write_file(dir / "a.rom", image({block("abc")}));
    testutil::RunResult r = run_in(dir.path(), {"-I", "a.rom"});
    EXPECT_EQ(r.status, 0);
    // -I stops after the image header, so a block that is present must still not be shown.
    EXPECT_FALSE(has(r.out, "block 0")) << r.out;
    // No blocks, no id bytes: the header and nothing else.
    testutil::write_file(dir / "e.rom", image({}));
    r = run_in(dir.path(), {"-i", "e.rom"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "rom blocks      :0\n")) << r.out;
    EXPECT_FALSE(has(r.out, "rom rom cid")) << r.out;
    EXPECT_FALSE(has(r.out, "====block")) << r.out;
}

TEST(Extract, BadHeaderCrcStillExtracted) {
    TempDir dir;
    imgtest::Block b = block("kernel bytes", 0, "kernel");
    b.id = 7;
    b.type = 4;
    // A wrong header CRC is no reason to skip the block. It is written in full with status 0, and
    // only the "bad-" in its file name and the bad hcrc line tell it apart.
    b.bad_hcrc = true;
    testutil::write_file(dir / "a.rom", image({b}));
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "extract to .//0-7-nand-raw-bad-kernel ,no header\n")) << r.out;
    EXPECT_TRUE(has(r.out, "blk bad  hcrc   :0x")) << r.out;
    EXPECT_EQ(testutil::read_file(dir / "0-7-nand-raw-bad-kernel"), "kernel bytes");
}

TEST(Extract, DataChecksByTheBlocksOwnKind) {
    TempDir dir;
    imgtest::Block none = block("no check", 0, "n");
    imgtest::Block sum = block("summed", 0, "s");
    // -f crc only turns checking on; which check runs is decided by the verify_kind in the block.
    // A block left at the default reports none, kind 2 passes here, and kind 1 is given a wrong
    // value on purpose.
    sum.verify_kind = 2;
    imgtest::Block bad = block("bad crc", 0, "c");
    bad.verify_kind = 1;
    bad.bad_verify = true;
    testutil::write_file(dir / "a.rom", image({none, sum, bad}));
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom", "-f", "crc"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Cuts the output at the block headings so that each expectation sees one block only. The text
    // before "block 1=" holds the image header and block 0.
    size_t b1 = r.out.find("block 1="), b2 = r.out.find("block 2=");
    EXPECT_TRUE(has(r.out.substr(0, b1), "blk none verify :0xffffffff\n")) << r.out;
    EXPECT_TRUE(has(r.out.substr(b1, b2 - b1), "blk good verify :0x")) << r.out;
    EXPECT_TRUE(has(r.out.substr(b2), "invalid verify,")) << r.out;
    EXPECT_TRUE(has(r.out.substr(b2), "blk bad  verify :0x")) << r.out;
    // A failed data check is reported but neither holds back the file nor changes the exit status.
    EXPECT_EQ(testutil::read_file(dir / "2-0-none-c"), "bad crc");
    // Without -f no data is checked.
    r = run_in(dir.path(), {"-i", "a.rom"});
    EXPECT_FALSE(has(r.out, "good verify")) << r.out;
    EXPECT_FALSE(has(r.out, "bad  verify")) << r.out;
}

TEST(Extract, StoredCodingsAndUnknownCypher) {
    struct Case {
        // Cyphers 2, 128 and 129 are extracted exactly as stored, with no decoding. 5 is a value
        // the program does not know, which gives an error and status 1.
        uint32_t cypher;
        int status;
    } cases[] = {{2, 0}, {128, 0}, {129, 0}, {5, 1}};
    std::string payload = testutil::random_bytes(300, 5);
    for (const Case &c : cases) {
        TempDir dir;
        testutil::write_file(dir / "a.rom", image({block(payload, c.cypher)}));
        testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
        EXPECT_EQ(r.status, c.status) << c.cypher << r.out;
        if (c.status == 0) {
            EXPECT_TRUE(testutil::read_file(dir / "0-0-none-b") == payload) << c.cypher;
        } else {
            EXPECT_TRUE(has(r.out, "blk cypher      :invalid\nblk data        :raw\ninvalid cypher type,5\nfailed to copy file,")) << r.out;
            EXPECT_TRUE(has(r.out, ",.//0-0-none-b\n")) << r.out;
        }
    }
}

TEST(Extract, WholeBlocksWriteTotalBytes) {
    TempDir dir;
    // A block takes up its header plus payload, rounded up to 16 bytes: 128 + 5 = 133 becomes 144,
    // and 128 + 40 = 168 becomes 176. With -g the file holds all of that, padding included.
    std::string img = image({block("12345", 1), block(std::string(40, 'x'))});
    testutil::write_file(dir / "a.rom", img);
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom", "-g"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "extract to .//0-0-none-b ,with header\n")) << r.out;
    // The first block is "cypher1" with no valid stream: -g copies it as it lies.
    EXPECT_TRUE(testutil::read_file(dir / "0-0-none-b") == img.substr(128, 144));
    EXPECT_TRUE(testutil::read_file(dir / "1-0-none-b") == img.substr(128 + 144, 176));
}

TEST(Extract, OversizedHeaderEndsTheWalkWithSuccess) {
    TempDir dir;
    imgtest::Block big = block("x");
    // One more than 144, which a later test shows to be accepted. The walk stops at this block, so
    // neither it nor the one behind it is written, yet the exit status stays 0.
    big.hsize = 145;
    testutil::write_file(dir / "a.rom", image({block("first"), big, block("never")}));
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "blk header      :145\nsuck ,invalid blk header size,145\n")) << r.out;
    EXPECT_FALSE(has(r.out, "block 2=")) << r.out;
    EXPECT_FALSE(testutil::file_exists(dir / "1-0-none-b"));
}

TEST(Extract, LastBlockCutShort) {
    TempDir dir;
    std::string img = image({block("whole"), block(std::string(500, 'z'))});
    // The second block is 128 + 500 = 628 bytes, padded by 12 to 640. Cutting 300 bytes removes
    // the padding and 288 bytes of data, which leaves 212 bytes to extract.
    img.resize(img.size() - 300);
    testutil::write_file(dir / "a.rom", img);
    // With -g the copy of the block falls short: failure.
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom", "-g"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "failed to copy file,")) << r.out;
    // Without -g it is written as far as it goes, reported, and the command fails.
    r = run_in(dir.path(), {"-x", "a.rom"});
    EXPECT_EQ(r.status, 1) << r.out;
    // "Success" is the C library's text for errno 0: running into the end of the file is a short
    // read, not a system error.
    EXPECT_TRUE(has(r.out, "failed to copy file,Success\n")) << r.out;
    // The -g run before wrote this file with its header in it, so an exact match also shows that a
    // rerun replaces the old content.
    EXPECT_EQ(testutil::read_file(dir / "0-0-none-b"), "whole");
    EXPECT_EQ(testutil::read_file(dir / "1-0-none-b"), std::string(500 - 300 + 12, 'z'));
}

// A short copy of any copied coding is reported and fails the command after
// the walk; the later block is still written.
TEST(Extract, CutShortInEveryCopiedCoding) {
    struct Case {
        uint32_t cypher;
        int (*decode)(void *, int);
    } cases[] = {{0, nullptr}, {2, nullptr}, {3, imgsmith::cypher3_decode}, {4, imgsmith::cypher4_decode},
                 {128, nullptr}, {129, nullptr}};
    std::string payload = testutil::random_bytes(70000, 8);
    for (const Case &c : cases) {
        TempDir dir;
        imgtest::Block cut = block(payload, c.cypher, "cut");
        cut.length = 80000;  // more than the file holds
        // Without padding, everything after offset 256 (image header plus block header) is
        // payload, so the substr below gives exactly the 70000 bytes that can be copied.
        cut.pad_bytes = 0;
        std::string img = image({cut});
        testutil::write_file(dir / "a.rom", img);
        testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
        EXPECT_EQ(r.status, 1) << c.cypher << r.out;
        EXPECT_TRUE(has(r.out, "failed to copy file,Success\n")) << c.cypher << r.out;
        std::string want = img.substr(256);
        if (c.decode) {
            // Decoding is expected to start afresh after each 65536 bytes, so the 70000 bytes are
            // decoded as 65536 and then 4464. The short last piece must come out decoded as well,
            // although the block ends early.
            std::string head = want.substr(0, 65536), tail = want.substr(65536);
            c.decode(&head[0], (int)head.size());
            c.decode(&tail[0], (int)tail.size());
            want = head + tail;
        }
        EXPECT_TRUE(testutil::read_file(dir / "0-0-none-cut") == want) << c.cypher;
    }
}

// Headers of 129 to 144 bytes: the CRC covers hsize bytes and the data
// follows them.
TEST(Extract, WidenedBlockHeader) {
    TempDir dir;
    imgtest::Block wide = block("after the header", 0, "w");
    wide.hsize = 144;
    // These 16 bytes fill the header from 128 to 144. If the program took the data from offset
    // 128, it would write them out and fail the data check.
    wide.hdr_extra = std::string(16, '\x5a');
    wide.verify_kind = 1;
    // The same block with only the header CRC broken. Its data check must still pass, so the two
    // results do not depend on each other.
    imgtest::Block bad = wide;
    bad.bad_hcrc = true;
    std::string img = image({wide, bad});
    testutil::write_file(dir / "a.rom", img);
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom", "-f", "crc"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "blk header      :144\nextract to .//0-0-none-w ,no header\n"
                           "blk magic       :0xeb9f56c9\nblk hsize       :144\nblk good hcrc   :0x")) << r.out;
    EXPECT_TRUE(has(r.out, "extract to .//1-0-none-bad-w ,no header\n")) << r.out;
    EXPECT_FALSE(has(r.out, "bad  verify")) << r.out;
    EXPECT_EQ(testutil::read_file(dir / "0-0-none-w"), "after the header");
    EXPECT_EQ(testutil::read_file(dir / "1-0-none-bad-w"), "after the header");
    r = run_in(dir.path(), {"-x", "a.rom", "-g"});
    EXPECT_EQ(r.status, 0) << r.out;
    // 144 bytes of header plus 16 of payload make 160, already a multiple of 16, so no padding
    // follows.
    EXPECT_TRUE(testutil::read_file(dir / "0-0-none-w") == img.substr(128, 160));
}

TEST(Extract, EmptyBlockGivesEmptyFile) {
    TempDir dir;
    // An empty payload does not end the walk: its file is created with no bytes and the next block
    // is extracted as usual.
    testutil::write_file(dir / "a.rom", image({block(""), block("after")}));
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(testutil::file_exists(dir / "0-0-none-b"));
    EXPECT_EQ(testutil::read_file(dir / "0-0-none-b"), "");
    EXPECT_EQ(testutil::read_file(dir / "1-0-none-b"), "after");
}

TEST(Extract, ShortTotalFailsTheWalk) {
    TempDir dir;
    imgtest::Block b = block("x");
    // A total of 0 is smaller than the block's own header and gives no way forward to a next
    // block, so even -i, which writes nothing, has to fail.
    b.total = 0;
    testutil::write_file(dir / "a.rom", image({b}));
    testutil::RunResult r = run_in(dir.path(), {"-i", "a.rom"});
    EXPECT_EQ(r.status, 1) << r.out;
}

// Slashes in a block name become underscores, so a name cannot add directories: "/etc/passwd" in
// block 2 becomes 2-0-none-_etc_passwd. Dots are kept, since the prefix already turns ".." into
// the ordinary file name "1-0-none-..".
TEST(ExtractSafety, NameIsOneComponent) {
    TempDir dir;
    // Extraction runs one level down, so a file that ended up in the parent would land in dir,
    // where the last check can see it.
    std::string d = dir / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    struct Case {
        const char *name;
        const char *file;
    } cases[] = {
        {"../../evil", "0-0-none-.._.._evil"},
        {"..", "1-0-none-.."},
        {"/etc/passwd", "2-0-none-_etc_passwd"},
        {"a/b/c", "3-0-none-a_b_c"},
    };
    std::vector<imgtest::Block> blocks;
    for (const Case &c : cases)
        blocks.push_back(block(c.name, 0, c.name));
    testutil::write_file(d + "/a.rom", image(blocks));
    testutil::RunResult r = run_in(d, {"-x", "a.rom"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const Case &c : cases)
        EXPECT_EQ(testutil::read_file(d + "/" + c.file), c.name) << c.file;
    EXPECT_FALSE(testutil::file_exists(dir / "evil"));
}

TEST(ExtractSafety, SixteenByteNameIsBounded) {
    TempDir dir;
    // Sixteen letters fill the name field, so no zero byte ends it. The printed line and the file
    // name must stop at the field's width instead of running on into the bytes behind it.
    imgtest::Block b = block("x", 0, "ABCDEFGHIJKLMNOP");
    b.version = "VVVVVVVVVVVVVVVVVVVVVVVV";  // fills the field: no zero after it
    testutil::write_file(dir / "a.rom", image({b}));
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "blk name        :ABCDEFGHIJKLMNOP\nblk version     :VVVVVVVVVVVVVVVVVVVVVVVV\n")) << r.out;
    EXPECT_TRUE(testutil::file_exists(dir / "0-0-none-ABCDEFGHIJKLMNOP"));
}

TEST(ExtractSafety, PlantedLinkIsNotFollowed) {
    TempDir dir;
    std::string d = dir / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    testutil::write_file(dir / "target", "keep me");
    // The link sits exactly where block 0 will be extracted. The message expected below is the
    // text for ELOOP, which open gives for a link when O_NOFOLLOW is set.
    ASSERT_EQ(symlink((dir / "target").c_str(), (d + "/0-0-none-b").c_str()), 0);
    testutil::write_file(d + "/a.rom", image({block("overwrite"), block("second", 0, "c")}));
    testutil::RunResult r = run_in(d, {"-x", "a.rom"});
    // Reported, the walk goes on, and the command fails.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "failed to create file,Too many levels of symbolic links,.//0-0-none-b\n")) << r.out;
    EXPECT_EQ(testutil::read_file(dir / "target"), "keep me");
    EXPECT_EQ(testutil::read_file(d + "/1-0-none-c"), "second");
}

TEST(ExtractSafety, UncreatableFileFailsAfterTheWalk) {
    TempDir dir;
    // A directory that already has the output name makes creation fail even for root, which
    // permission bits would not do.
    ASSERT_EQ(mkdir((dir / "0-0-none-b").c_str(), 0755), 0);
    testutil::write_file(dir / "a.rom", image({block("one"), block("two", 0, "c")}));
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "failed to create file,Is a directory,.//0-0-none-b\n")) << r.out;
    EXPECT_EQ(testutil::read_file(dir / "1-0-none-c"), "two");
}

TEST(ExtractSafety, FilesAre0644EvenWithUmaskZero) {
    TempDir dir;
    testutil::write_file(dir / "a.rom", image({block("data")}));
    // With umask 022 a file created as 0666 would also end up as 0644; only a zero umask shows the
    // mode the program itself asks for.
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"}, "000");
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st;
    ASSERT_EQ(stat((dir / "0-0-none-b").c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, which must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ExtractSafety, BrokenLzmaStreamFails) {
    TempDir dir;
    // The explicit length 5 keeps the zero bytes, which would otherwise end the string. The first
    // 13 bytes have the shape of an .lzma header, but random bytes follow instead of coded data,
    // so the failure has to come from decoding.
    testutil::write_file(dir / "a.rom", image({block(std::string("\x5d\0\0\x01\0", 5) + std::string(8, '\xff') +
                                                     testutil::random_bytes(64, 3), 1)}));
    testutil::RunResult r = run_in(dir.path(), {"-x", "a.rom"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "failed to decode by cypher1!\n")) << r.out;
}

}  // namespace
