/*
 * Runs the LZMA encoder, decoder, size queries and file layer on temporary files and compares
 * bytes, return codes and printed messages with fixed expectations. The helpers write the input to
 * a TempDir, open it through Fd and hand the descriptor to the codec, whose output comes back
 * through collect_sink into a Collect. The xz program serves as an independent reference in both
 * directions, and tests that need it are skipped where it is not installed. The codec reports on
 * standard output, so calls whose messages matter are wrapped in a capture, which must be closed
 * before the next one opens.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lzma_codec.h"
#include "lzma_stream.h"
#include "test_util.h"

namespace is = imgsmith;
using testutil::TempDir;

namespace {

// Collects decoder output; `limit` makes it take fewer bytes than offered.
struct Collect {
    std::string data;
    size_t pieces = 0;
    int largest = 0;
    long limit = -1;
};

// Counts a piece and its offered size before limit cuts it, so largest shows what the codec handed
// over, not what was taken.
int collect_sink(void *user, const void *bytes, int count)
{
    auto *c = static_cast<Collect *>(user);
    c->pieces++;
    if (count > c->largest)
        c->largest = count;
    int take = count;
    // With limit 70000 and 65536 bytes stored, a piece of 65536 is cut to 4464; once the limit is
    // reached, later pieces return 0.
    if (c->limit >= 0 && static_cast<long>(c->data.size()) + take > c->limit)
        take = static_cast<int>(c->limit - static_cast<long>(c->data.size()));
    c->data.append(static_cast<const char *>(bytes), static_cast<size_t>(take));
    return take;
}

// Compressible text mixed with random stretches.
std::string mixed(size_t n, unsigned seed = 3)
{
    std::string out;
    std::string rnd = testutil::random_bytes(n, seed);
    size_t i = 0;
    while (out.size() < n) {
        if ((i++ & 1) == 0) {
            for (int k = 0; k < 40 && out.size() < n; k++)
                out += "line " + std::to_string(k * 7 % 13) + " of the firmware image\n";
        } else {
            // The remainder keeps the start at n / 2 or below, inside rnd, so substr cannot throw
            // and the pass adds at least one byte.
            out += rnd.substr(out.size() % (n / 2 + 1), 700);
        }
    }
    out.resize(n);
    return out;
}

// Owns the descriptor for one scope; a failed open leaves -1, which is not closed.
class Fd {
public:
    explicit Fd(const std::string &path, int flags = O_RDONLY) : fd_(open(path.c_str(), flags, 0644)) {}
    ~Fd() { if (fd_ >= 0) close(fd_); }
    int get() const { return fd_; }
private:
    int fd_;
};

bool have_xz() { return !testutil::which("xz").empty(); }

std::string xz_decode(const std::string &stream, int *status = nullptr)
{
    auto r = testutil::run({testutil::which("xz"), "--format=lzma", "-dc"}, {}, stream);
    if (status)
        *status = r.status;
    return r.out;
}

std::string xz_encode(const std::string &data)
{
    auto r = testutil::run({testutil::which("xz"), "--format=lzma", "-c", "-6"}, {}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Encodes data with lzma_encode_fd (whole file).
std::string our_encode(const TempDir &dir, const std::string &data)
{
    testutil::write_file(dir / "plain", data);
    Fd fd(dir / "plain");
    Collect c;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(is::lzma_encode_fd(fd.get(), 0, static_cast<uint32_t>(data.size()), collect_sink, &c), 0);
    return c.data;
}

struct Decoded {
    int result;
    std::string data;
    std::string out;  // what was printed
    Collect sink;
};

// offset and length are passed on as given, not checked against the file, so a test can describe a
// region shorter or longer than the bytes written. Standard output is captured here, so a caller
// must not already be capturing.
Decoded our_decode(const TempDir &dir, const std::string &file, uint32_t offset, uint32_t length,
                   long sink_limit = -1)
{
    testutil::write_file(dir / "in", file);
    Fd fd(dir / "in");
    Decoded d;
    d.sink.limit = sink_limit;
    testing::internal::CaptureStdout();
    d.result = is::lzma_decode_fd(fd.get(), offset, length, collect_sink, &d.sink);
    d.out = testing::internal::GetCapturedStdout();
    d.data = d.sink.data;
    return d;
}

// The size follows one property byte and four dictionary bytes, low byte first: 60000 is written
// as 60 EA and six zero bytes at 5 to 12. The compressed data stays as it was, so header and
// content can be made to disagree.
std::string patch_size(std::string stream, uint64_t size)
{
    uint8_t b[8];
    is::put_le64(b, size);
    stream.replace(5, 8, reinterpret_cast<const char *>(b), 8);
    return stream;
}

uint32_t u32(size_t n) { return static_cast<uint32_t>(n); }

// ---- our encoder against xz ----

TEST(LzmaEncode, XzDecodesOurStreams)
{
    if (!have_xz())
        GTEST_SKIP() << "xz not installed";
    TempDir dir;
    for (size_t n : {size_t(1), size_t(1000), size_t(70000), size_t(300 * 1024)}) {
        std::string data = mixed(n, static_cast<unsigned>(n));
        std::string stream = our_encode(dir, data);
        ASSERT_GT(stream.size(), 13u);
        uint64_t size;
        is::get_le64(reinterpret_cast<const uint8_t *>(stream.data()) + 5, &size);
        EXPECT_EQ(size, n);
        int st = -1;
        EXPECT_EQ(xz_decode(stream, &st), data) << n;
        EXPECT_EQ(st, 0);
    }
}

TEST(LzmaEncode, OneByteFileHeader)
{
    TempDir dir;
    std::string stream = our_encode(dir, "A");
    // Only the header is compared; its last eight bytes hold the size, 1 here, and the compressed
    // data after it is left open.
    const unsigned char want[13] = {0x5D, 0, 0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_GE(stream.size(), 13u);
    EXPECT_EQ(memcmp(stream.data(), want, 13), 0);
}

TEST(LzmaEncode, EncodesExactlyTheRegion)
{
    if (!have_xz())
        GTEST_SKIP() << "xz not installed";
    TempDir dir;
    std::string data = mixed(5000);
    testutil::write_file(dir / "plain", data);
    Fd fd(dir / "plain");
    Collect c;
    ASSERT_EQ(is::lzma_encode_fd(fd.get(), 100, 3000, collect_sink, &c), 0);
    EXPECT_EQ(xz_decode(c.data), data.substr(100, 3000));

    // A region reaching past the end of the file cannot give a true header.
    Collect c2;
    testing::internal::CaptureStdout();
    int res = is::lzma_encode_fd(fd.get(), 4000, 2000, collect_sink, &c2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(res, 6);
    EXPECT_NE(out.find("failed to Encode file,"), std::string::npos) << out;
}

TEST(LzmaEncode, BadDescriptorAndShortSink)
{
    Collect c;
    testing::internal::CaptureStdout();
    // Descriptor 0 counts as invalid. The rfind with position 0 below tests that the text begins
    // with the message.
    EXPECT_EQ(is::lzma_encode_fd(0, 0, 10, collect_sink, &c), -14);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("invalid input fd,", 0), 0u) << out;

    TempDir dir;
    testutil::write_file(dir / "plain", "hello");
    Fd fd(dir / "plain");
    Collect shorty;
    shorty.limit = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::lzma_encode_fd(fd.get(), 0, 5, collect_sink, &shorty), 9);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("encode failed on write!\n"), std::string::npos) << out;
}

// ---- our decoder against xz ----

TEST(LzmaDecode, XzStreamWithEndMarkerAndWithPatchedSize)
{
    if (!have_xz())
        GTEST_SKIP() << "xz not installed";
    TempDir dir;
    for (size_t n : {size_t(0), size_t(1), size_t(65536), size_t(200000)}) {
        std::string data = mixed(n + 1).substr(0, n);
        std::string stream = xz_encode(data);
        uint64_t size;
        is::get_le64(reinterpret_cast<const uint8_t *>(stream.data()) + 5, &size);
        // Makes sure xz left the size open, so that the first decode has to stop at the end
        // marker.
        ASSERT_EQ(size, is::LZMA_SIZE_UNKNOWN);

        Decoded d = our_decode(dir, stream, 0, u32(stream.size()));
        EXPECT_EQ(d.result, static_cast<int>(n)) << d.out;
        EXPECT_EQ(d.data, data);

        // The marker is still in the stream after the size is filled in, and the decoder must
        // accept both together.
        std::string sized = patch_size(stream, n);
        d = our_decode(dir, sized, 0, u32(sized.size()));
        EXPECT_EQ(d.result, static_cast<int>(n)) << d.out;
        EXPECT_EQ(d.data, data);
    }
}

TEST(LzmaDecode, OurStreamsRoundTripInPiecesOfAtMost64KiB)
{
    TempDir dir;
    std::string data = mixed(400000);
    std::string stream = our_encode(dir, data);
    Decoded d = our_decode(dir, stream, 0, u32(stream.size()));
    EXPECT_EQ(d.result, 400000);
    EXPECT_EQ(d.data, data);
    EXPECT_LE(d.sink.largest, 65536);
    // 400000 bytes in pieces of at most 65536 take at least seven, since six hold 393216.
    EXPECT_GE(d.sink.pieces, 7u);
}

TEST(LzmaDecode, StreamsFollowedByOtherData)
{
    if (!have_xz())
        GTEST_SKIP() << "xz not installed";
    TempDir dir;
    std::string data = mixed(20000);
    std::string tail = testutil::random_bytes(5000, 9);
    for (const std::string &stream : {our_encode(dir, data), xz_encode(data)}) {
        std::string file = "HEADHEAD" + stream + tail;
        // The region runs to the end of the file, so the decoder must find the end by itself, from
        // the size in one stream and the marker in the other, and ignore the 5000 random bytes
        // without a message.
        Decoded d = our_decode(dir, file, 8, u32(file.size() - 8));
        EXPECT_EQ(d.result, 20000) << d.out;
        EXPECT_EQ(d.data, data);
        EXPECT_EQ(d.out, "");
    }
}

TEST(LzmaDecode, TruncatedStreamsFail)
{
    if (!have_xz())
        GTEST_SKIP() << "xz not installed";
    TempDir dir;
    std::string data = mixed(50000);
    std::string ours = our_encode(dir, data);
    std::string theirs = xz_encode(data);
    // The length may exceed the file. In the two cases with a doubled stream the bytes beyond the
    // region are really there, so a decoder that overlooked length would succeed and fail the
    // test. In the last case the data ends at 50000 bytes while the header promises 60000.
    struct Case {
        const char *name;
        std::string file;
        uint32_t length;
    } cases[] = {
        {"sized, file cut", ours.substr(0, ours.size() - 20), u32(ours.size())},
        {"sized, region cut, file goes on", ours + ours, u32(ours.size() - 20)},
        {"end marker, file cut", theirs.substr(0, theirs.size() - 3), u32(theirs.size())},
        {"end marker, region cut, file goes on", theirs + theirs, u32(theirs.size() - 3)},
        {"size bigger than the data", patch_size(theirs, 60000), u32(theirs.size())},
    };
    for (const Case &c : cases) {
        Decoded d = our_decode(dir, c.file, 0, c.length);
        EXPECT_EQ(d.result, -14) << c.name;
        EXPECT_NE(d.out.find("failed to Decode file,"), std::string::npos) << c.name << d.out;
    }
}

TEST(LzmaDecode, ShortSinkIsAFailure)
{
    TempDir dir;
    std::string data = mixed(150000);
    std::string stream = our_encode(dir, data);
    Decoded d = our_decode(dir, stream, 0, u32(stream.size()), 70000);
    EXPECT_EQ(d.result, -14);
    EXPECT_NE(d.out.find("FileOutStream_Write() failed\n"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("decode write,but failed,skip\n"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("failed to Decode file,"), std::string::npos) << d.out;
}

// Returns an error code instead of a count, and ignores user, which the test passes as null.
int negative_sink(void *, const void *, int) { return -14; }

TEST(LzmaDecode, FailingSinkIsAFailure)
{
    TempDir dir;
    std::string stream = our_encode(dir, "some bytes");
    testutil::write_file(dir / "in", stream);
    Fd fd(dir / "in");
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::lzma_decode_fd(fd.get(), 0, u32(stream.size()), negative_sink, nullptr), -14);
    // Drops the text, but the call is needed: it ends the capture so that a later test can start
    // one.
    testing::internal::GetCapturedStdout();
}

TEST(LzmaDecode, BadRegionsAndHeaders)
{
    TempDir dir;
    std::string stream = our_encode(dir, mixed(1000));
    std::string bad_props = stream;
    // The byte packs (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is the
    // first value outside.
    bad_props[0] = static_cast<char>(225);  // lc/lp/pb out of range
    struct Case {
        const char *name;
        std::string file;
        uint32_t offset, length;
        bool message;
    } cases[] = {
        {"fewer than 13 bytes in the file", stream.substr(0, 12), 0, 12, false},
        {"fewer than 13 bytes in the region", stream, 0, 12, false},
        {"offset at the end", stream, u32(stream.size()), 100, false},
        {"bad properties", bad_props, 0, u32(stream.size()), false},
        {"size above 2 GiB", patch_size(stream, 0x80000000ull), 0, u32(stream.size()), true},
        {"garbage after a header", stream.substr(0, 13) + std::string(100, '\xAA'), 0, 113, true},
    };
    for (const Case &c : cases) {
        Decoded d = our_decode(dir, c.file, c.offset, c.length);
        EXPECT_EQ(d.result, -14) << c.name;
        EXPECT_EQ(d.data, "") << c.name;
        EXPECT_EQ(!d.out.empty(), c.message) << c.name << ": " << d.out;
    }

    testing::internal::CaptureStdout();
    // collect_sink dereferences user, so passing null here relies on the descriptor being refused
    // before the sink is called.
    EXPECT_EQ(is::lzma_decode_fd(0, 0, 100, collect_sink, nullptr), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("invalid input fd,", 0), 0u);
}

TEST(LzmaDecode, NullSinkDiscards)
{
    TempDir dir;
    std::string stream = our_encode(dir, mixed(3000));
    testutil::write_file(dir / "in", stream);
    Fd fd(dir / "in");
    // Without a sink the stream is still decoded in full and the count returned.
    EXPECT_EQ(is::lzma_decode_fd(fd.get(), 0, u32(stream.size()), nullptr, nullptr), 3000);
}

// ---- files and header queries ----

TEST(LzmaFiles, EncodeAndDecodeFiles)
{
    TempDir dir;
    std::string data = mixed(100000);
    testutil::write_file(dir / "a", data);
    int enc = is::lzma_encode_file((dir / "a").c_str(), (dir / "a.lzma").c_str());
    EXPECT_EQ(enc, static_cast<int>(testutil::read_file(dir / "a.lzma").size()));
    EXPECT_EQ(is::lzma_decode_file((dir / "a.lzma").c_str(), (dir / "b").c_str()), 100000);
    EXPECT_EQ(testutil::read_file(dir / "b"), data);
    EXPECT_EQ(is::lzma_unpack_size_file((dir / "a.lzma").c_str()), 100000);

    // One capture spans three calls, so the searches show that both messages appear, not which
    // call printed them.
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::lzma_decode_file((dir / "missing").c_str(), (dir / "c").c_str()), -14);
    EXPECT_EQ(is::lzma_encode_file((dir / "missing").c_str(), (dir / "c").c_str()), -14);
    EXPECT_EQ(is::lzma_unpack_size_file((dir / "missing").c_str()), -14);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("failed to open src file,"), std::string::npos);
    EXPECT_NE(out.find("failed to open file,"), std::string::npos);
}

TEST(LzmaFiles, DecodeFileOfXzStream)
{
    if (!have_xz())
        GTEST_SKIP() << "xz not installed";
    TempDir dir;
    std::string data = mixed(12345);
    testutil::write_file(dir / "x.lzma", xz_encode(data));
    EXPECT_EQ(is::lzma_decode_file((dir / "x.lzma").c_str(), (dir / "x").c_str()), 12345);
    EXPECT_EQ(testutil::read_file(dir / "x"), data);
}

TEST(LzmaFiles, UnpackSizeQuery)
{
    TempDir dir;
    std::string stream = our_encode(dir, "x");
    // The largest size answered here is 0x0FFFFFFF. 0x100000005 has 5 in its low 32 bits, so a
    // query that cut it to 32 bits would wrongly return 5; zero and the unknown marker are
    // failures too.
    struct Case {
        uint64_t size;
        int want;
    } cases[] = {
        {0, -14},          {1, 1},
        {0x0FFFFFFF, 0x0FFFFFFF}, {0x10000000, -14},
        {0x100000005ull, -14}, {is::LZMA_SIZE_UNKNOWN, -14},
    };
    for (const Case &c : cases) {
        // Three bytes of padding make the query honour its offset.
        testutil::write_file(dir / "h", "PAD" + patch_size(stream, c.size));
        Fd fd(dir / "h");
        EXPECT_EQ(is::lzma_unpack_size_fd(fd.get(), 3), c.want) << std::hex << c.size;
    }
    testutil::write_file(dir / "h", stream.substr(0, 12));
    Fd fd(dir / "h");
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::lzma_unpack_size_fd(fd.get(), 0), -14);
    EXPECT_EQ(testutil::read_file(dir / "h").size(), 12u);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("failed to read at ", 0), 0u);
}

TEST(LzmaFiles, FileLayer)
{
    TempDir dir;
    testutil::write_file(dir / "f", "0123456789");
    is::FileHandle h;
    is::File_Construct(&h, 0);
    ASSERT_EQ(is::File_Open(&h, (dir / "f").c_str(), 0), 0);
    int64_t pos = 4;
    EXPECT_EQ(is::File_Seek(&h, &pos, 0), 0);
    pos = 0;
    // 3 is not a valid origin. The read below returns 456, which shows that the rejected seek left
    // the position at 4.
    EXPECT_EQ(is::File_Seek(&h, &pos, 3), 11);
    char buf[16];
    size_t size = 3;
    EXPECT_EQ(is::File_Read(&h, buf, &size), 0);
    EXPECT_EQ(std::string(buf, size), "456");
    size = 0;
    EXPECT_EQ(is::File_Read(&h, buf, &size), 0);
    uint64_t len = 0;
    EXPECT_EQ(is::File_GetLength(&h, &len), 0);
    EXPECT_EQ(len, 10u);
    size = 1;
    EXPECT_EQ(is::File_Write(&h, "x", &size), -14);  // read-only
    EXPECT_EQ(is::File_Close(&h), 0);
    // A closed handle holds 0, not -1, in line with the codec refusing descriptor 0.
    EXPECT_EQ(h.fd, 0);
    EXPECT_EQ(is::File_Open(&h, (dir / "no/such").c_str(), 0), 16);
}

}  // namespace
