// Image building: blocks, appends and recounts, scrambling, the region
// encoders, and the --make-rom command through the program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_parse.h"
#include "image_writer.h"
#include "lzma_codec.h"
#include "rle_codec.h"
#include "rom_build.h"
#include "rom_decrypt.h"
#include "rom_format.h"
#include "rom_show.h"
#include "scramble.h"
#include "test_util.h"

namespace is = imgsmith;
using testutil::TempDir;

namespace {

const std::string kBin = IMGSMITH_BIN;

// Result of one rom_block_build call. bytes is filled only when rc is 0, and desc is the copy
// handed to the builder, so changes the builder makes to the descriptor can be seen there.
struct Built {
    int rc = 0;
    std::string out;
    std::string bytes;  // the whole block
    is::blk_hdr desc{};
};

// The braces zero the whole descriptor, so copying at most sizeof d.name - 1 characters leaves the
// name terminated. Type 4 and id 7 are fixed values that tests override where they matter.
is::blk_hdr desc(uint32_t cypher, uint32_t flags = 0, const char *name = "blk") {
    is::blk_hdr d{};
    d.cypher = cypher;
    d.flags = flags;
    d.type = 4;
    d.id = 7;
    strncpy(d.name, name, sizeof d.name - 1);
    return d;
}

Built build(const std::string &src, uint32_t offset, is::blk_hdr d) {
    Built b;
    b.desc = d;
    // Starts null because the free below runs whether or not the build succeeded.
    uint8_t *blk = nullptr;
    uint32_t size = 0;
    testing::internal::CaptureStdout();
    b.rc = is::rom_block_build(src.c_str(), offset, &b.desc, &blk, &size);
    b.out = testing::internal::GetCapturedStdout();
    // The block is copied out before it is freed, and only on success, when blk and size are
    // meaningful.
    if (b.rc == 0)
        b.bytes.assign(reinterpret_cast<char *>(blk), size);
    is::rom_block_free(blk);
    return b;
}

uint32_t word(const std::string &s, size_t off) { return imgtest::be32(s, off); }

bool has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

// Runs f with its standard output swallowed and hands back its result. f must not capture output
// itself, since gtest allows one stdout capture at a time; tests that check the text capture it
// directly.
template <typename F>
auto quiet(F f) {
    testing::internal::CaptureStdout();
    auto r = f();
    testing::internal::GetCapturedStdout();
    return r;
}

// Yields a ROM that is just its 128-byte header with a block count of 0, the starting point for
// the append tests.
int make_rom(const std::string &path) {
    return quiet([&] { return is::rom_create(path.c_str(), 1, "dev", "oem", "ver", 2, 3, nullptr, 0, 0); });
}

int append(const std::string &rom, const std::string &src, uint32_t off, is::blk_hdr d) {
    return quiet([&] { return is::rom_append_block(rom.c_str(), src.c_str(), off, &d); });
}

TEST(BlockBuild, ThousandBytesStored) {
    TempDir dir;
    std::string data = testutil::random_bytes(1000, 2);
    testutil::write_file(dir / "src", data);
    Built b = build(dir / "src", 0, desc(0));
    ASSERT_EQ(b.rc, 0) << b.out;
    // 128 bytes of header and 1000 of data make 1128, which is rounded up to the next multiple of
    // 16. The length word keeps the 1000 while the total counts the 8 bytes of padding.
    ASSERT_EQ(b.bytes.size(), 1136u);
    EXPECT_EQ(word(b.bytes, 20), 1000u);   // length
    EXPECT_EQ(word(b.bytes, 24), 1136u);   // total
    EXPECT_EQ(word(b.bytes, 0), is::ROM_BLK_MAGIC);
    EXPECT_EQ(word(b.bytes, 4), 128u);
    EXPECT_EQ(word(b.bytes, 12), 1u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print a thousand binary bytes.
    EXPECT_TRUE(b.bytes.substr(128, 1000) == data);
    EXPECT_EQ(b.bytes.substr(1128), std::string(8, '\0'));
    EXPECT_EQ(word(b.bytes, 8), imgtest::header_crc(b.bytes.substr(0, 128), 128));
    EXPECT_TRUE(has(b.out, "blk hsize       :0x00000080\n")) << b.out;
    EXPECT_TRUE(has(b.out, "blk lenght      :1000\nblk total       :1136\n")) << b.out;
}

// The lines printed for a new block, whole.
TEST(BlockBuild, PrintedHeader) {
    TempDir dir;
    testutil::write_file(dir / "src", "0123456789abcdefXYZ");
    is::blk_hdr d = desc(0, 0x0203);
    memcpy(d.name, "ABCDEFGHIJKLMNOP", sizeof d.name);  // fills the field
    // Five bytes, so the terminator is copied along with the text.
    memcpy(d.version, "v1.2", 5);
    d.id = 12;
    // Offset 3 drops "012" of the 19 characters and leaves 16, so the block is 128 + 16 = 144
    // bytes with no padding. Flags 0x0203 print in decimal as 515, and the 2 in bits 8-15 selects
    // the sum as the verify value.
    Built b = build(dir / "src", 3, d);
    ASSERT_EQ(b.rc, 0) << b.out;
    char want[1024];
    // The header CRC is taken from the built block, so this comparison only proves that the
    // printed value is the stored one. Whether it is the right CRC is checked separately at the
    // end.
    snprintf(want, sizeof want,
             "blk magic       :0xeb9f56c9\n"
             "blk hsize       :0x00000080\n"
             "blk hcrc        :0x%08x\n"
             "blk flags       :515\n"
             "blk lenght      :16\n"
             "blk total       :144\n"
             "blk verify      :0x%08x\n"
             "blk type        :4\n"
             "blk id          :12\n"
             "blk name        :ABCDEFGHIJKLMNOP\n"
             "blk version     :v1.2\n",
             word(b.bytes, 8), imgtest::ref_sum32(0, "3456789abcdefXYZ", 16));
    EXPECT_EQ(b.out, want);
    EXPECT_EQ(word(b.bytes, 8), imgtest::header_crc(b.bytes.substr(0, 128), 128));
}

TEST(BlockBuild, VerifyKinds) {
    TempDir dir;
    std::string data = testutil::random_bytes(37, 9);
    testutil::write_file(dir / "src", data);
    // Bits 8-15 of the flags choose the verify kind: 1 is a CRC-32 and 2 a 32-bit sum over the
    // data, while 0 stores all ones. The low byte is kept as given, so 0x0501 loses its unknown
    // kind and becomes 0x0001.
    struct Case {
        uint32_t flags;
        uint32_t verify;
        uint32_t stored_flags;
    } cases[] = {
        {0x0003, 0xFFFFFFFFu, 0x0003},
        {0x0501, 0xFFFFFFFFu, 0x0001},  // kind 5: none, bits 8-15 cleared
        {0x0100, imgtest::ref_crc32(0, data.data(), data.size()), 0x0100},
        {0x0202, imgtest::ref_sum32(0, data.data(), data.size()), 0x0202},
    };
    for (const Case &c : cases) {
        Built b = build(dir / "src", 0, desc(0, c.flags));
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(word(b.bytes, 28), c.verify) << std::hex << c.flags;
        EXPECT_EQ(word(b.bytes, 16), c.stored_flags) << std::hex << c.flags;
    }
}

TEST(BlockBuild, AesAndDesResetToNone) {
    TempDir dir;
    testutil::write_file(dir / "src", "payload");
    struct Case {
        uint32_t cypher;
        const char *line;
    } cases[] = {{128, "ROM_BLK_CT_AES NOT support just now,reset to none!\n"},
                 {129, "ROM_BLK_CT_DES NOT support just now,reset to none!\n"}};
    for (const Case &c : cases) {
        Built b = build(dir / "src", 0, desc(c.cypher));
        ASSERT_EQ(b.rc, 0);
        // rfind with position 0 matches only at the start, so the notice has to come before the
        // header lines.
        EXPECT_EQ(b.out.rfind(c.line, 0), 0u) << b.out;
        // The reset is made in the caller's descriptor as well as in the cypher word of the stored
        // header, and the payload then goes in unencoded.
        EXPECT_EQ(b.desc.cypher, 0u);
        EXPECT_EQ(word(b.bytes, 80), 0u);
        EXPECT_EQ(b.bytes.substr(128, 7), "payload");
    }
}

TEST(BlockBuild, OffsetsAndEmptySources) {
    TempDir dir;
    testutil::write_file(dir / "src", "0123456789");
    // An offset equal to the file size is allowed and gives an empty payload: length 0 and a total
    // of just the 128-byte header. One byte further is refused.
    Built b = build(dir / "src", 10, desc(0));
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(word(b.bytes, 20), 0u);
    EXPECT_EQ(word(b.bytes, 24), 128u);
    b = build(dir / "src", 11, desc(0));
    EXPECT_EQ(b.rc, -14);
    EXPECT_TRUE(has(b.out, "offset(11) greater than total(10),")) << b.out;
    testutil::write_file(dir / "empty", "");
    // Offset 0 is not greater than a total of 0, so an empty file passes the offset check and
    // fails at the mapping instead, as mmap takes no zero length.
    b = build(dir / "empty", 0, desc(0));
    EXPECT_EQ(b.rc, -14);
    EXPECT_TRUE(has(b.out, "failed to mmap block,")) << b.out;
    b = build(dir / "missing", 0, desc(0));
    EXPECT_EQ(b.rc, -14);
    EXPECT_TRUE(has(b.out, "failed to fstat block,No such file or directory,")) << b.out;
    b = build(dir / "src", 0, desc(5));
    EXPECT_EQ(b.rc, -14);
    EXPECT_TRUE(has(b.out, "invalid cypher type,5\n")) << b.out;
}

// The smallest sources fit their encodings (an LZMA-Alone stream of one byte
// is 19 bytes, a run-length header 48).
TEST(BlockBuild, TinySourcesInEveryCoding) {
    TempDir dir;
    for (size_t n : {1, 2, 5, 16, 100}) {
        std::string data = testutil::random_bytes(n, (unsigned)n);
        testutil::write_file(dir / "src", data);
        for (uint32_t cypher : {0u, 1u, 2u, 3u, 4u}) {
            Built b = build(dir / "src", 0, desc(cypher));
            ASSERT_EQ(b.rc, 0) << n << " " << cypher << b.out;
            uint32_t len = word(b.bytes, 20);
            std::string payload = b.bytes.substr(128, len);
            if (cypher == 2) {
                // u2 starts at 1 so that the 0 expected below has to be read from the header.
                uint32_t unpacked = 0, total = 0, u1 = 0, u2 = 1;
                ASSERT_EQ(is::rle_get_sizes(payload.data(), &unpacked, &total), 0);
                ASSERT_EQ(is::rle_get_user(payload.data(), &u1, &u2), 0);
                EXPECT_EQ(unpacked, n);
                EXPECT_EQ(total, len);
                // The run-length header carries the CRC-32 of the unpacked data in its first user
                // word and 0 in its second.
                EXPECT_EQ(u1, imgtest::ref_crc32(0, data.data(), n));
                EXPECT_EQ(u2, 0u);
            }
            // Every coding reads back through the extraction decoders.
            testutil::write_file(dir / "blk", b.bytes);
            int in = open((dir / "blk").c_str(), O_RDONLY);
            int out = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            int r = quiet([&] { return is::blk_extract_data(cypher, in, 128, len, out); });
            close(in);
            close(out);
            // For LZMA the extraction returns the unpacked size. For the others it returns the
            // stored length, which for cypher 2 is the size of the encoded stream.
            EXPECT_EQ(r, cypher == 1 ? (int)n : (int)len) << n << " " << cypher;
            // Cypher 2 is left out because its stream is extracted as stored and not decoded.
            if (cypher != 2) {
                EXPECT_TRUE(testutil::read_file(dir / "out") == data) << n << " " << cypher;
            }
        }
    }
}

TEST(BlockBuild, RunLengthBlockDecodes) {
    TempDir dir;
    // A long run, bytes with little repetition and a short run of zeros make both repeated and
    // literal data pass through the decoder, 3720 bytes in all.
    std::string data = std::string(3000, 'a') + testutil::random_bytes(700, 4) + std::string(20, '\0');
    testutil::write_file(dir / "src", data);
    Built b = build(dir / "src", 0, desc(2));
    ASSERT_EQ(b.rc, 0);
    std::string payload = b.bytes.substr(128, word(b.bytes, 20));
    is::rle_blk_hdr h;
    is::rle_hdr_load(&h, reinterpret_cast<const uint8_t *>(payload.data()));
    EXPECT_EQ(h.min_run, 10u);
    EXPECT_EQ(h.max_record, 1024u);
    // Decode it whole.
    const uint32_t size = 4096;
    // The decoder allocates nothing for this test: its state lives in a caller's buffer whose size
    // rle_decoder_bytes works out from the window size, and init has to run on it before the first
    // feed.
    std::vector<uint8_t> state(is::rle_decoder_bytes(size)), outbuf(size);
    is::rle_decoder *d = reinterpret_cast<is::rle_decoder *>(state.data());
    ASSERT_EQ(is::rle_decoder_init(d, size), 0);
    std::string decoded;
    for (size_t pos = 0; pos < payload.size();) {
        // Feeding in pieces of 1024 and then 512 bytes lets a record lie across two feeds. The
        // last piece is cut to what remains.
        size_t n = std::min<size_t>(pos == 0 ? 1024 : 512, payload.size() - pos);
        ASSERT_EQ(is::rle_decoder_feed(d, payload.data() + pos, (int)n), 0);
        pos += n;
        int held = 0;
        // Every record that is complete is drained before more input goes in. The loop ends when
        // the decoder needs more bytes, and the outer loop supplies them.
        while (is::rle_decode_record(d, outbuf.data(), &held) == 0) {
            // Only the count returned by rle_consume is appended; the rest of outbuf holds no
            // decoded data.
            int took = is::rle_consume(d, outbuf.data(), held);
            decoded.append(reinterpret_cast<char *>(outbuf.data()), (size_t)took);
        }
    }
    // Nothing may be left over after the last byte, or the stream would end in the middle of a
    // record.
    EXPECT_EQ(d->pending, 0u);
    EXPECT_EQ(decoded.size(), data.size());
    EXPECT_TRUE(decoded == data);
}

TEST(BlockBuild, LzmaFromOffset) {
    TempDir dir;
    std::string data = testutil::random_bytes(10000, 11);
    // Each third byte becomes the same letter, because purely random bytes would give the
    // compressor nothing to shorten.
    for (size_t i = 0; i < data.size(); i += 3)
        data[i] = 'q';  // something to compress
    testutil::write_file(dir / "src", data);
    Built b = build(dir / "src", 4096, desc(1));
    ASSERT_EQ(b.rc, 0) << b.out;
    std::string payload = b.bytes.substr(128, word(b.bytes, 20));
    uint64_t unpacked = 0;
    // An LZMA-Alone header has one properties byte and a four-byte dictionary size, then the
    // unpacked size as eight little-endian bytes at offset 5. Here that is 10000 - 4096 = 5904.
    is::get_le64(reinterpret_cast<const uint8_t *>(payload.data()) + 5, &unpacked);
    EXPECT_EQ(unpacked, 5904u);
    std::string xz = testutil::which("xz");
    // The size has been checked by now; only decoding with a second implementation depends on the
    // tool being installed.
    if (xz.empty())
        GTEST_SKIP() << "xz not installed";
    testutil::RunResult r = testutil::run({xz, "--format=lzma", "-dc"}, {}, payload);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data.substr(4096));
}

TEST(RomBuild, CreateAndTwoAppends) {
    TempDir dir;
    std::string rom = dir / "a.rom";
    ASSERT_EQ(make_rom(rom), 0);
    std::string hdr = testutil::read_file(rom);
    ASSERT_EQ(hdr.size(), 128u);
    // The format word of a plain ROM. Scrambling replaces it with type << 24 | version, which is
    // how the later tests recognise a scrambled image.
    EXPECT_EQ(word(hdr, 12), 2u);
    EXPECT_EQ(word(hdr, 24), 0xFFFFFFFFu);
    EXPECT_EQ(word(hdr, 28), 0u);
    EXPECT_EQ(hdr.substr(36, 4), std::string("dev\0", 4));
    testutil::write_file(dir / "s1", testutil::random_bytes(1000, 1));
    testutil::write_file(dir / "s2", testutil::random_bytes(77, 2));
    ASSERT_EQ(append(rom, dir / "s1", 0, desc(0)), 0);
    ASSERT_EQ(append(rom, dir / "s2", 0, desc(0)), 0);
    std::string img = testutil::read_file(rom);
    EXPECT_EQ(word(img, 28), 2u);
    // The size word sums the block totals and leaves out the ROM header. 77 bytes of data plus 128
    // make 205, padded to 208, so the word is 1344 and the file 1472 bytes.
    EXPECT_EQ(word(img, 20), 1136u + 208u);
    EXPECT_EQ(img.size(), 128u + 1136u + 208u);
    EXPECT_EQ(quiet([&] { return is::rom_open(rom.c_str(), nullptr, nullptr, O_RDONLY); }), 0);
}

TEST(RomBuild, AppendRefusesScrambledAndForeignFiles) {
    TempDir dir;
    testutil::write_file(dir / "src", "abc");
    for (uint32_t version : {3u, 4u}) {
        imgtest::Rom r;
        // Versions 3 and 4 in the low bits mark the image as scrambled. A plain block must not be
        // appended to one, and the file has to stay as it was.
        r.format = 4u << 24 | version;
        std::string img = imgtest::rom_image(r, {});
        testutil::write_file(dir / "s.rom", img);
        EXPECT_EQ(append(dir / "s.rom", dir / "src", 0, desc(0)), -14) << version;
        EXPECT_TRUE(testutil::read_file(dir / "s.rom") == img);
    }
    imgtest::Block b;
    // A lone block has a valid block header but no ROM header in front of it, so it must not pass
    // for a ROM.
    testutil::write_file(dir / "blk", imgtest::block_bytes(b));
    EXPECT_EQ(append(dir / "blk", dir / "src", 0, desc(0)), -14);
    // A failing build leaves the ROM as it was.
    ASSERT_EQ(make_rom(dir / "a.rom"), 0);
    EXPECT_EQ(append(dir / "a.rom", dir / "missing", 0, desc(0)), -14);
    EXPECT_EQ(testutil::read_file(dir / "a.rom").size(), 128u);
}

// The append's result is the recount's: a ROM whose old blocks cannot be
// recounted fails after the block was written.
TEST(RomBuild, AppendReturnsTheRecount) {
    TempDir dir;
    imgtest::Block foreign;
    foreign.magic = 0x12345678;
    std::string img = imgtest::rom_image(imgtest::Rom(), {foreign});
    testutil::write_file(dir / "a.rom", img);
    testutil::write_file(dir / "src", "abc");
    EXPECT_EQ(append(dir / "a.rom", dir / "src", 0, desc(0)), -14);
    std::string now = testutil::read_file(dir / "a.rom");
    // The new block was written in spite of the failure: 128 + 3 = 131 bytes, padded to 144.
    EXPECT_EQ(now.size(), img.size() + 144);
    EXPECT_TRUE(now.substr(0, 128) == img.substr(0, 128));  // header not recounted
}

TEST(RomBuild, RecountStopsAtForeignBlock) {
    TempDir dir;
    imgtest::Block good;
    good.payload = "x";
    imgtest::Block bad = good;
    bad.magic = 0x12345678;
    imgtest::Rom r;
    // A count that does not match the two blocks. It shows whether a failed recount leaves the
    // header alone and whether a successful one really counts.
    r.blocks = 9;
    std::string img = imgtest::rom_image(r, {good, bad});
    testutil::write_file(dir / "a.rom", img);
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::rom_update_header((dir / "a.rom").c_str()), -14);
    EXPECT_TRUE(has(testing::internal::GetCapturedStdout(), "invalid block magic found:0x12345678\n"));
    // The first block was good, yet no partial count reaches the file: the header is written only
    // after the whole walk succeeds.
    EXPECT_TRUE(testutil::read_file(dir / "a.rom") == img);
    // Without it the header is recounted.
    img = imgtest::rom_image(r, {good, good});
    testutil::write_file(dir / "a.rom", img);
    EXPECT_EQ(quiet([&] { return is::rom_update_header((dir / "a.rom").c_str()); }), 0);
    std::string now = testutil::read_file(dir / "a.rom");
    // The header still claimed 9 blocks before the call, so the 2 can only come from counting.
    EXPECT_EQ(word(now, 28), 2u);
    EXPECT_EQ(word(now, 8), imgtest::header_crc(now.substr(0, 128), 128));
}

// Builds a ROM of three blocks with differing cyphers, one of them with a CRC and one read from
// offset 10. The appends are not checked here; RoundTripWithTheUnscrambler asserts the resulting
// size, so a failed first append would show there.
std::string plain_image(const TempDir &dir) {
    std::string rom = dir / "p.rom";
    make_rom(rom);
    testutil::write_file(dir / "s1", testutil::random_bytes(5000, 7));
    testutil::write_file(dir / "s2", testutil::random_bytes(333, 8));
    append(rom, dir / "s1", 0, desc(0, 0x100));
    append(rom, dir / "s2", 10, desc(1));
    append(rom, dir / "s2", 0, desc(3));
    return testutil::read_file(rom);
}

TEST(RomEncrypt, RoundTripWithTheUnscrambler) {
    TempDir dir;
    std::string plain = plain_image(dir);
    ASSERT_GT(plain.size(), 5000u);
    struct Case {
        uint32_t type, version, piece;
    } cases[] = {{4, 4, 128}, {3, 3, 128}, {4, 3, 64}, {3, 4, 4096}, {128, 3, 128}, {129, 4, 128}};
    for (const Case &c : cases) {
        std::string rom = dir / "x.rom";
        // rom_encrypt works on the file in place, so every case starts again from the plain image.
        testutil::write_file(rom, plain);
        ASSERT_EQ(quiet([&] { return is::rom_encrypt(rom.c_str(), c.type, c.version, c.piece); }), 0)
            << c.type << "/" << c.version;
        std::string scr = testutil::read_file(rom);
        // Type in the top byte and version at the bottom: type 4 with version 3 gives 0x04000003.
        EXPECT_EQ(word(scr, 12), c.type << 24 | c.version);
        // For 128 and 129 only the round trip is required, not that the body differs from the
        // plain one.
        if (c.type < 128) {
            EXPECT_FALSE(scr.substr(128) == plain.substr(128));
        }
        EXPECT_EQ(quiet([&] { return is::rom_open(rom.c_str(), nullptr, nullptr, O_RDONLY); }), 0);
        // No type, version or piece size is passed, so rom_decrypt has to take what it needs from
        // the file itself. The comparison below covers the whole image, restored headers included.
        ASSERT_EQ(quiet([&] { return is::rom_decrypt(rom.c_str()); }), 0);
        EXPECT_TRUE(testutil::read_file(rom) == plain) << c.type << "/" << c.version << "/" << c.piece;
    }
}

TEST(RomEncrypt, SameBytesAsTheIndependentScrambler) {
    TempDir dir;
    std::string plain = plain_image(dir);
    std::string rom = dir / "x.rom";
    testutil::write_file(rom, plain);
    ASSERT_EQ(quiet([&] { return is::rom_encrypt(rom.c_str(), 4, 4, 128); }), 0);
    // The expected image comes from the test helper, which shares only the two byte encoders with
    // the program. This checks which bytes are scrambled and in what pieces; a mistake inside the
    // encoders would show on both sides and pass.
    std::string want = imgtest::scramble_image(
        plain, 4u << 24 | 4, [](unsigned char *b, size_t n) { is::cypher3_encode(b, (int)n); },
        [](unsigned char *b, size_t n) { is::cypher4_encode(b, (int)n); });
    EXPECT_TRUE(testutil::read_file(rom) == want);
}

TEST(RomEncrypt, ChecksBeforeChanging) {
    TempDir dir;
    std::string plain = plain_image(dir);
    struct Case {
        uint32_t type, version, piece;
        const char *line;
    } cases[] = {
        {4, 2, 128, "invalid encrypt version,2\n"},   {4, 0x10000, 128, "invalid encrypt version,65536\n"},
        {5, 4, 128, "invalid encrypt type,5\n"},      {4, 4, 0, "invalid encrypt piece size,0\n"},
        {4, 4, 100, "invalid encrypt piece size,100\n"},
    };
    std::string rom = dir / "x.rom";
    for (const Case &c : cases) {
        testutil::write_file(rom, plain);
        testing::internal::CaptureStdout();
        EXPECT_EQ(is::rom_encrypt(rom.c_str(), c.type, c.version, c.piece), -14);
        // Compared for equality, so the one message is all that is printed and no work is reported
        // before the parameters are checked.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_TRUE(testutil::read_file(rom) == plain);
    }
    // Already scrambled: refused.
    testutil::write_file(rom, plain);
    ASSERT_EQ(quiet([&] { return is::rom_encrypt(rom.c_str(), 4, 3, 128); }), 0);
    std::string once = testutil::read_file(rom);
    // Scrambling twice would need two passes to undo, so a second call has to fail and leave the
    // bytes of the first one untouched.
    EXPECT_EQ(quiet([&] { return is::rom_encrypt(rom.c_str(), 4, 3, 128); }), -14);
    EXPECT_TRUE(testutil::read_file(rom) == once);
    // A block header larger than 128, a bad magic or a block past the end:
    // nothing changes.
    imgtest::Block b;
    b.payload = "abc";
    imgtest::Block wide = b;
    wide.hsize = 144;
    imgtest::Block foreign = b;
    foreign.magic = 1;
    imgtest::Block longer = b;
    // Claims 4096 bytes while the file ends right after the payload, so walking by totals would
    // run past the end.
    longer.total = 4096;
    longer.pad_bytes = 0;
    for (const imgtest::Block &x : {wide, foreign, longer}) {
        // The good block comes first. Code that scrambled block by block without scanning them all
        // beforehand would already have changed it on reaching the bad one, and the comparison
        // with img would fail.
        std::string img = imgtest::rom_image(imgtest::Rom(), {b, x});
        testutil::write_file(rom, img);
        EXPECT_EQ(quiet([&] { return is::rom_encrypt(rom.c_str(), 4, 4, 128); }), -14);
        EXPECT_TRUE(testutil::read_file(rom) == img);
    }
}

TEST(RegionEncoders, EachTwinReadsBack) {
    TempDir dir;
    std::string data = testutil::random_bytes(70000, 12);
    // The four bytes "HEAD" lie before the region. Encoding starts at offset 4, so none of them
    // may turn up in the result.
    testutil::write_file(dir / "src", "HEAD" + data);
    struct Case {
        uint32_t cypher;
        // Input descriptor, start and length of the region, output descriptor and output offset,
        // in that order. The return value is the number of bytes written, which here equals the
        // size of the fresh output file.
        int (*encode)(int, uint32_t, uint32_t, int, uint32_t);
    } cases[] = {{1, is::cypher1_encode_file}, {2, is::cypher2_encode_file}, {3, is::cypher3_encode_file},
                 {4, is::cypher4_encode_file}};
    for (const Case &c : cases) {
        int in = open((dir / "src").c_str(), O_RDONLY);
        int enc = open((dir / "enc").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        int n = quiet([&] { return c.encode(in, 4, (uint32_t)data.size(), enc, 0); });
        ASSERT_GT(n, 0) << c.cypher;
        std::string e = testutil::read_file(dir / "enc");
        EXPECT_EQ((size_t)n, e.size());
        if (c.cypher == 2) {
            // Extraction passes cypher 2 through as stored too, so this pair also gives the data
            // back and the size check below holds for every row.
            EXPECT_TRUE(e == data);  // a plain copy
        }
        int out = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        int r = quiet([&] { return is::blk_extract_data(c.cypher, enc, 0, (uint32_t)n, out); });
        EXPECT_EQ(r, (int)data.size()) << c.cypher;
        close(in);
        close(enc);
        close(out);
        EXPECT_TRUE(testutil::read_file(dir / "out") == data) << c.cypher;
    }
}

TEST(EncodeSink, TakesWhatFits) {
    uint8_t buf[8];
    // An 8-byte buffer with nothing in it yet. The context is filled by position, so the order of
    // its fields matters here.
    is::cypher1_encode_ctx c{0, 0, buf, sizeof buf, 0, 0};
    EXPECT_EQ(is::cypher1_encode_sink(&c, "abcde", 5), 5);
    testing::internal::CaptureStdout();
    // Five bytes are in, so three of the next five fit. The short count tells the encoder that the
    // output is full, and the bytes that fit are still stored.
    EXPECT_EQ(is::cypher1_encode_sink(&c, "fghij", 5), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "cypher1_encode:buffer overflow,encode might cause expansion!\n");
    EXPECT_EQ(memcmp(buf, "abcdefgh", 8), 0);
}

// ---- the command line ----

using clitest::Parsed;
using clitest::parse;

TEST(BuildCli, BlocksTakeTheSettingsInForce) {
    // Each --put takes a snapshot of the settings given so far, so the order of the arguments is
    // what is tested here. crc is 0x100 and force adds 1, which gives 0x101, and the position 0x10
    // is read as hexadecimal 16.
    Parsed p = parse({"--make-rom", "x.rom", "-t", "nand-raw", "-p", "c1", "-f", "crc,force", "--partition", "7",
                      "--label", "kernel", "--with-version", "4.1", "--position", "0x10", "--put", "k.bin", "-p",
                      "none", "--put", "r.bin", "--scramble", "c4", "--scramble-version", "3"});
    ASSERT_EQ(p.result, is::CLI_OK);
    EXPECT_EQ(p.o.command, is::CMD_BUILD);
    EXPECT_STREQ(p.o.rom_path, "x.rom");
    ASSERT_EQ(p.o.block_count, 2);
    const is::tool_block &a = p.o.blocks[0], &b = p.o.blocks[1];
    EXPECT_STREQ(a.source, "k.bin");
    EXPECT_EQ(a.type, 4);
    EXPECT_EQ(a.cypher, 1);
    EXPECT_EQ(a.flags, 0x101);
    EXPECT_EQ(a.id, 7);
    EXPECT_STREQ(a.name, "kernel");
    EXPECT_STREQ(a.version, "4.1");
    EXPECT_EQ(a.offset, 16u);
    // -t, -p, -d and -f stay; id, name, version and position are per block.
    EXPECT_STREQ(b.source, "r.bin");
    EXPECT_EQ(b.type, 4);
    EXPECT_EQ(b.cypher, 0);
    EXPECT_EQ(b.flags, 0x101);
    EXPECT_EQ(b.id, 0);
    EXPECT_EQ(b.name, nullptr);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(p.o.scramble, 4);
    EXPECT_EQ(p.o.scramble_version, 3);
    // Without --scramble-version the value is 4.
    EXPECT_EQ(parse({"--make-rom", "x"}).o.scramble_version, 4);
}

TEST(BuildCli, BadValuesShowUsage) {
    // Every row needs at least four entries, since the failure message prints args[2] and args[3].
    // The position rows cover a negative number and trailing text after a valid one.
    for (auto args : std::vector<std::vector<std::string>>{
             {"--make-rom", "x", "--partition", "seven"},
             {"--make-rom", "x", "--position", "-1"},
             {"--make-rom", "x", "--position", "5x"},
             {"--make-rom", "x", "--scramble", "c1"},
             {"--make-rom", "x", "--scramble-version", "2"},
             {"--make-rom", "x", "-f", "bogus", "--put", "a"},
         }) {
        EXPECT_EQ(parse(args).result, is::CLI_USAGE) << args[2] << " " << args[3];
    }
    std::vector<std::string> many{"--make-rom", "x"};
    // Runs up to and including TOOL_MAX_BLOCKS, so it adds one block more than the table holds.
    for (int i = 0; i <= is::TOOL_MAX_BLOCKS; i++) {
        many.push_back("--put");
        many.push_back("f");
    }
    EXPECT_EQ(parse(many).result, is::CLI_USAGE);
}

// The new long options leave every abbreviation of the old ones as it was.
TEST(BuildCli, OldAbbreviationsKeepTheirMeaning) {
    // A shortened option works only while it can stand for a single long option. A new option
    // beginning with c that made --c ambiguous would break this line, and the same goes for the
    // prefixes below.
    EXPECT_EQ(parse({"--c", "c1", "-I", "a"}).o.cypher, 1);
    EXPECT_EQ(parse({"--t", "bin", "-I", "a"}).o.type, 1);
    EXPECT_EQ(parse({"--f", "crc", "-I", "a"}).o.flags, 0x100);
    EXPECT_EQ(parse({"--o", "3", "-I", "a"}).o.id_count, 1);
    EXPECT_EQ(parse({"--ali", "block-align", "-I", "a"}).o.block_align, 1);
    EXPECT_EQ(parse({"--ret", "5", "-I", "a"}).o.retry, 5);
    EXPECT_EQ(parse({"--k", "-I", "a"}).o.kill, 1);
    EXPECT_EQ(parse({"--bi", "-I", "a"}).o.bin, 1);
    EXPECT_EQ(parse({"--i", "a"}).o.all_info, 0);
    EXPECT_EQ(parse({"--all", "b"}).o.all_info, 1);
    EXPECT_EQ(parse({"--si", "--st", "--sk", "-I", "a"}).o.simulate, 1);
    EXPECT_EQ(parse({"--u"}).result, is::CLI_USAGE);
}

// Runs imgsmith inside dir.
testutil::RunResult run_in(const std::string &dir, const std::vector<std::string> &args, const char *umask = "022") {
    // With sh -c the word after the script becomes $0 and dir becomes $1. After the shift, "$@" is
    // the program and its arguments, passed on without being split again. exec replaces the shell,
    // so the status returned is the program's own.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  std::string("umask ") + umask + " && cd \"$1\" && shift && exec \"$@\"", "sh", dir,
                                  kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, {"PHONE_ROOT=" + dir});
}

TEST(BuildProgram, RoundTripThroughExtract) {
    // The same image is built plain and with either scrambling. The checks that follow are
    // identical, so extraction has to cope with a scrambled file directly.
    for (const char *scramble : {"", "c4", "c3"}) {
        TempDir dir;
        std::string big = testutil::random_bytes(200000, 21) + std::string(50000, 'r');
        std::string small = "x";
        std::string text;
        for (int i = 0; i < 400; i++)
            text += "line " + std::to_string(i % 17) + "\n";
        testutil::write_file(dir / "big.bin", big);
        testutil::write_file(dir / "small.bin", small);
        testutil::write_file(dir / "text.txt", text);
        // Type, cypher, data kind and flags carry over from one --put to the next, while
        // partition, label, version and position start afresh. From s3 on the type therefore stays
        // file and the id is 0, and s4 begins at offset 0 again.
        std::vector<std::string> args{
            "--make-rom", "fw.rom",
            "-t", "nand-raw", "-p", "c1", "-f", "crc", "--partition", "7", "--label", "kernel", "--put", "big.bin",
            "-t", "emmc", "-p", "c2", "-f", "checksum", "--partition", "3", "--label", "data", "--put", "text.txt",
            "-t", "file", "-p", "c3", "--label", "s3", "--position", "100", "--put", "big.bin",
            "-p", "c4", "--label", "s4", "--put", "small.bin",
            "-p", "none", "-d", "file", "--label", "plain", "--with-version", "1.2.3", "--put", "text.txt",
            "-p", "AES", "--label", "aes", "--put", "small.bin",
        };
        if (*scramble) {
            args.push_back("--scramble");
            args.push_back(scramble);
        }
        // An open umask lets the permissions asked for by the program show through. Under 022 a
        // file created with 0666 would also end up as 0644, and the mode check would prove
        // nothing.
        testutil::RunResult r = run_in(dir.path(), args, "000");
        ASSERT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(stat((dir / "fw.rom").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        if (*scramble) {
            // No --scramble-version is given, so the default of 4 applies with c3 as well as with
            // c4.
            EXPECT_EQ(imgtest::be32(testutil::read_file(dir / "fw.rom"), 12) & 0xFFFF, 4u);
        }

        r = run_in(dir.path(), {"-x", "fw.rom", "-f", "crc"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(has(r.out, "bad")) << r.out;
        EXPECT_TRUE(has(r.out, "rom blocks      :6\n")) << r.out;
        // File names are made of the block's index, its id, its type and its label, so the first
        // block with id 7 becomes 0-7-nand-raw-kernel.
        EXPECT_TRUE(testutil::read_file(dir / "0-7-nand-raw-kernel") == big);
        // Block s3 was added with --position 100, so its first hundred bytes are missing by
        // design.
        EXPECT_TRUE(testutil::read_file(dir / "2-0-file-s3") == big.substr(100));
        EXPECT_TRUE(testutil::read_file(dir / "3-0-file-s4") == small);
        EXPECT_TRUE(testutil::read_file(dir / "4-0-file-plain") == text);
        // AES is reset to none while building, so the block comes back as plain data.
        EXPECT_TRUE(testutil::read_file(dir / "5-0-file-aes") == small);
        // Run-length data is extracted as stored: the encoding of the text.
        std::vector<uint8_t> enc(text.size() * 2 + 64);
        int size = (int)enc.size();
        // The run limit of 10, the record limit of 1024 and the two user words, CRC-32 and 0, have
        // to equal what the block builder uses. They are part of the header, so any difference
        // would break the byte comparison.
        ASSERT_EQ(is::rle_encode(reinterpret_cast<const uint8_t *>(text.data()), (int)text.size(), enc.data(), &size,
                                 10, 1024, imgtest::ref_crc32(0, text.data(), text.size()), 0),
                  0);
        EXPECT_TRUE(testutil::read_file(dir / "1-3-emmc-raw-data") ==
                    std::string(reinterpret_cast<char *>(enc.data()), (size_t)size));
        r = run_in(dir.path(), {"-i", "fw.rom"});
        EXPECT_TRUE(has(r.out, "blk version     :1.2.3\nblk cypher      :none\nblk data        :file\n")) << r.out;
    }
}

TEST(BuildProgram, FailuresExitOne) {
    TempDir dir;
    testutil::write_file(dir / "src", "abc");
    // line only has to occur somewhere in the output, because the successful steps before the
    // failure may print text of their own. The last row fails earlier than the others, at opening
    // the ROM, since nodir does not exist.
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"--make-rom", "fw.rom", "--put", "missing"}, "failed to fstat block,No such file or directory,missing\n"},
        {{"--make-rom", "fw.rom", "--position", "9", "--put", "src"}, "offset(9) greater than total(3),"},
        {{"--make-rom", "nodir/fw.rom", "--put", "src"}, "failed to open rom,No such file or directory,nodir/fw.rom\n"},
    };
    for (const Case &c : cases) {
        testutil::RunResult r = run_in(dir.path(), c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, c.line)) << r.out;
    }
}

}  // namespace
