/*
 * Tests a run-length codec: block encoder, header queries, incremental decoder and the encoder
 * that works on file descriptors. A block is a 48-byte header followed by records, each with a
 * 4-byte head (16-bit little-endian count, type, 0xFF) and its payload. The helper records() takes
 * encoded blocks apart without the decoder, so the encoder is checked on its own; decode() then
 * checks both together. A decoder must be initialised, then fed a whole header first; after that,
 * feeding, decoding and consuming alternate.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byteorder.h"
#include "rle_codec.h"
#include "test_util.h"

namespace is = imgsmith;
using Bytes = std::vector<uint8_t>;

namespace {

// The count is the number of bytes after decoding. The payload has that many bytes for a literal
// but a single byte for a run.
struct Rec {
    uint16_t count;
    uint8_t type;
    Bytes payload;
};

Bytes encode(const Bytes &in, int min_run, int max_record, int *res = nullptr, int cap = -1)
{
    // Small records cost the most: 6 literal bytes take 10 with their head, which still fits in
    // twice the input. The extra 64 bytes cover the header and a short last record.
    Bytes out(cap < 0 ? in.size() * 2 + 64 : static_cast<size_t>(cap));
    // Carries the capacity in and the encoded length out, which is why the vector is cut to it
    // afterwards.
    int size = static_cast<int>(out.size());
    int r = is::rle_encode(in.data(), static_cast<int>(in.size()), out.data(), &size, min_run,
                           max_record, 0x11223344, 0x55667788);
    if (res)
        *res = r;
    // A refused call gives an empty vector, so callers that expect errors must look at res.
    if (r != 0)
        return {};
    out.resize(static_cast<size_t>(size));
    return out;
}

// Walks the records by their heads alone. With a count of 10, a literal moves the position by 14
// and a run by 5.
std::vector<Rec> records(const Bytes &enc)
{
    std::vector<Rec> recs;
    size_t pos = is::RLE_HDR_SIZE;
    while (pos + 4 <= enc.size()) {
        Rec r;
        r.count = static_cast<uint16_t>(enc[pos] | enc[pos + 1] << 8);
        r.type = enc[pos + 2];
        EXPECT_EQ(enc[pos + 3], 0xFF);
        size_t n = r.type == is::RLE_REC_RUN ? 1 : r.count;
        r.payload.assign(enc.begin() + static_cast<long>(pos + 4),
                         enc.begin() + static_cast<long>(pos + 4 + n));
        recs.push_back(r);
        pos += 4 + n;
    }
    // Fails if bytes are left over after the last record or if a record claims more than there is.
    EXPECT_EQ(pos, enc.size());
    return recs;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes rep(size_t n, uint8_t v) { return Bytes(n, v); }

// Decodes with the incremental decoder, feeding `feed` bytes at a time.
Bytes decode(const Bytes &enc, size_t feed, int *res)
{
    // Larger than 65535, the highest count a record can have, so a single record fits the output
    // buffer.
    const uint32_t size = 70000;
    // The decoder lives in raw memory whose size rle_decoder_bytes gives for the chosen output
    // size, so it cannot simply be declared as a variable.
    std::unique_ptr<uint8_t[]> mem(new uint8_t[is::rle_decoder_bytes(size)]);
    auto *d = reinterpret_cast<is::rle_decoder *>(mem.get());
    std::vector<uint8_t> out(size);
    Bytes result;
    *res = is::rle_decoder_init(d, size);
    size_t pos = 0;
    // The first feed must hold the complete header, so it is raised to 48 bytes even when feeding
    // one byte at a time.
    size_t first = std::max(feed, size_t(is::RLE_HDR_SIZE));
    while (*res == 0 && pos < enc.size()) {
        size_t n = std::min(pos == 0 ? first : feed, enc.size() - pos);
        *res = is::rle_decoder_feed(d, enc.data() + pos, static_cast<int>(n));
        pos += n;
        int held = 0;
        // Takes out all complete records before the next feed. A non-zero result here usually
        // means that the next record is still incomplete, so it ends the loop without being stored
        // in res.
        while (*res == 0 && is::rle_decode_record(d, out.data(), &held) == 0) {
            // Consuming everything held empties the output buffer, so the next record starts at
            // its front.
            int took = is::rle_consume(d, out.data(), held);
            result.insert(result.end(), out.begin(), out.begin() + took);
        }
    }
    // Input still pending after the last feed is a record that never became decodable, and is
    // reported as an error.
    if (*res == 0 && d->pending != 0)
        *res = -14;
    return result;
}

TEST(RleEncode, Examples)
{
    Bytes ten3 = cat({{1, 2}, rep(10, 3), {4}});
    Bytes nine = cat({rep(9, 5), {1, 2, 3}});
    // Expected records read {count, type, payload}, with type 1 for a literal and 2 for a run.
    // Records end at multiples of max_record in the input: with 8 distinct bytes, 12 zeros and a
    // maximum of 10, the first literal takes two of the zeros and the other ten form a run.
    // Likewise 1030 zeros split into 1024 and 6, and the tail stays a run although it is shorter
    // than min_run.
    struct Case {
        const char *name;
        Bytes in;
        int min_run, max_record;
        std::vector<Rec> want;
    } cases[] = {
        {"100 sevens", rep(100, 7), 10, 1024, {{100, 2, {7}}}},
        {"literal, run, literal", ten3, 10, 1024, {{2, 1, {1, 2}}, {10, 2, {3}}, {1, 1, {4}}}},
        {"nine equal bytes stay literal", nine, 10, 1024, {{12, 1, nine}}},
        {"runs split at the record boundary", rep(1030, 0), 10, 1024,
         {{1024, 2, {0}}, {6, 2, {0}}}},
        {"minimum run 3 becomes 6 (5 stay literal)", cat({{9}, rep(5, 1), {9}}), 3, 1024,
         {{7, 1, cat({{9}, rep(5, 1), {9}})}}},
        {"minimum run 3 becomes 6 (6 are a run)", cat({{9}, rep(6, 1), {8}}), 3, 1024,
         {{1, 1, {9}}, {6, 2, {1}}, {1, 1, {8}}}},
        {"maximum record 70000 becomes 65535", rep(70000, 4), 10, 70000,
         {{65535, 2, {4}}, {4465, 2, {4}}}},
        {"a literal ends at the record boundary", cat({{1, 2, 3, 4, 5, 6, 7, 8}, rep(12, 0)}), 6, 10,
         {{10, 1, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}}, {10, 2, {0}}}},
        {"one byte", {42}, 10, 1024, {{1, 1, {42}}}},
    };
    for (const Case &c : cases) {
        int res = -1;
        Bytes enc = encode(c.in, c.min_run, c.max_record, &res);
        ASSERT_EQ(res, 0) << c.name;
        is::rle_blk_hdr h;
        is::rle_hdr_load(&h, enc.data());
        EXPECT_EQ(h.magic, is::RLE_BLK_MAGIC);
        EXPECT_EQ(h.version, 1u);
        EXPECT_EQ(h.hdr_size, 48u);
        EXPECT_EQ(h.user1, 0x11223344u);
        EXPECT_EQ(h.user2, 0x55667788u);
        EXPECT_EQ(h.unpacked_len, c.in.size());
        EXPECT_EQ(h.total_len, enc.size());
        EXPECT_EQ(h.records, c.want.size()) << c.name;
        // The header stores the limits in effect, not those asked for: a minimum of 3 becomes 6,
        // and a maximum of 70000 becomes 65535.
        EXPECT_EQ(h.min_run, static_cast<uint32_t>(std::max(c.min_run, 6)));
        EXPECT_EQ(h.max_record, static_cast<uint32_t>(std::min(c.max_record, 65535)));
        EXPECT_EQ(h.head_size, 4u);
        std::vector<Rec> got = records(enc);
        // Must stop the test on a mismatch, because the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].count, c.want[i].count) << c.name << " record " << i;
            EXPECT_EQ(got[i].type, c.want[i].type) << c.name << " record " << i;
            EXPECT_EQ(got[i].payload, c.want[i].payload) << c.name << " record " << i;
        }
    }
    Bytes enc = encode(rep(100, 7), 10, 1024);
    // 48 bytes of header, 4 of record head and 1 repeated byte.
    EXPECT_EQ(enc.size(), 53u);
}

TEST(RleEncode, RefusedArgumentsAndCapacities)
{
    std::string r = testutil::random_bytes(500, 5);
    Bytes rnd(r.begin(), r.end());
    Bytes out(2000, 0xEE);
    int size = 2000;
    // Null pointers and an empty input give -22, while limits that contradict each other and a
    // lack of room give -14.
    EXPECT_EQ(is::rle_encode(nullptr, 10, out.data(), &size, 10, 1024, 0, 0), -22);
    EXPECT_EQ(is::rle_encode(rnd.data(), 10, nullptr, &size, 10, 1024, 0, 0), -22);
    EXPECT_EQ(is::rle_encode(rnd.data(), 10, out.data(), nullptr, 10, 1024, 0, 0), -22);
    EXPECT_EQ(is::rle_encode(rnd.data(), 0, out.data(), &size, 10, 1024, 0, 0), -22);
    EXPECT_EQ(is::rle_encode(rnd.data(), 10, out.data(), &size, 10, 9, 0, 0), -14);
    // The minimum of 3 is first raised to 6 and so exceeds the maximum of 5.
    EXPECT_EQ(is::rle_encode(rnd.data(), 10, out.data(), &size, 3, 5, 0, 0), -14);
    // 47 cannot hold even the header. Without long runs, the 500 bytes make one literal of 48 + 4
    // + 500 = 552 bytes, so 500 is too small and 600 is enough.
    struct Cap {
        int cap;
        int want;
    } caps[] = {{47, -14}, {499, -14}, {500, -14}, {600, 0}};
    for (const Cap &c : caps) {
        // The fill value makes any write beyond the stated capacity visible, also when the call is
        // refused.
        std::fill(out.begin(), out.end(), 0xEE);
        size = c.cap;
        EXPECT_EQ(is::rle_encode(rnd.data(), 500, out.data(), &size, 10, 1024, 0, 0), c.want)
            << c.cap;
        for (size_t i = static_cast<size_t>(c.cap); i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << "written past capacity " << c.cap;
    }
    size = 100;
    Bytes tiny = rep(2, 1);
    EXPECT_EQ(is::rle_encode(tiny.data(), 2, out.data(), &size, 10, 1024, 0, 0), 0);
    // 48 + 4 + 1 is the size of a run record; a literal would need 54. Two equal bytes that make
    // up the whole input are thus stored as a run despite the minimum of 10.
    EXPECT_EQ(size, 53);
}

TEST(RleRoundTrip, RandomDataWithSeveralSettings)
{
    // Random data with runs of random lengths spliced in.
    std::string r = testutil::random_bytes(200000, 11);
    Bytes data;
    // A byte below 24 starts a run of 1 to 128 copies; other bytes are copied. Each step adds at
    // least one byte, so the loop ends within the first 150000 of the 200000 random bytes and the
    // reads at i + 1 and i + 2 stay in range.
    for (size_t i = 0; i < r.size() && data.size() < 150000; i++) {
        uint8_t b = static_cast<uint8_t>(r[i]);
        if (b < 24)
            data.insert(data.end(), static_cast<size_t>(r[i + 1] & 0x7F) + 1, static_cast<uint8_t>(r[i + 2]));
        else
            data.push_back(b);
    }
    // Ranges from the smallest record size, where minimum and maximum are both 6, to the largest
    // count that fits in 16 bits.
    struct Setting {
        int min_run, max_record;
    } settings[] = {{6, 6}, {6, 7}, {10, 1024}, {16, 4096}, {10, 65535}, {100, 200}};
    for (const Setting &s : settings) {
        int res = -1;
        Bytes enc = encode(data, s.min_run, s.max_record, &res);
        ASSERT_EQ(res, 0) << s.min_run << "/" << s.max_record;
        uint32_t unpacked = 0, total = 0;
        EXPECT_EQ(is::rle_get_sizes(enc.data(), &unpacked, &total), 0);
        EXPECT_EQ(unpacked, data.size());
        EXPECT_EQ(total, enc.size());
        // No record crosses a multiple of the maximum record.
        size_t pos = 0;
        for (const Rec &rec : records(enc)) {
            // For example, with a maximum of 7 a record that starts at offset 12 is 5 bytes into
            // its block and may cover at most 2.
            EXPECT_LE((pos % static_cast<size_t>(s.max_record)) + rec.count,
                      static_cast<size_t>(s.max_record));
            pos += rec.count;
        }
        // Feeds of 1 and 7 bytes cut through record heads and payloads, so the decoder has to keep
        // partial records between calls.
        for (size_t feed : {size_t(1), size_t(7), size_t(4096)}) {
            Bytes dec = decode(enc, feed, &res);
            EXPECT_EQ(res, 0) << s.min_run << "/" << s.max_record << " feed " << feed;
            EXPECT_EQ(dec == data, true) << s.min_run << "/" << s.max_record << " feed " << feed;
        }
    }
}

TEST(RleHeader, Queries)
{
    Bytes enc = encode(rep(100, 7), 10, 1024);
    uint32_t a = 0, b = 0;
    // A caller that wants one of the two sizes may pass null for the other.
    EXPECT_EQ(is::rle_get_sizes(enc.data(), &a, nullptr), 0);
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(is::rle_get_user(enc.data(), &a, &b), 0);
    EXPECT_EQ(a, 0x11223344u);
    EXPECT_EQ(b, 0x55667788u);
    EXPECT_EQ(is::rle_get_sizes(nullptr, &a, &b), -14);
    // One changed bit in the first header byte is enough for both queries to refuse the block.
    enc[0] ^= 1;
    EXPECT_EQ(is::rle_get_sizes(enc.data(), &a, &b), -14);
    EXPECT_EQ(is::rle_get_user(enc.data(), &a, &b), -14);
    EXPECT_STREQ(is::squashkit_version(), "1.0.2.3 for squashkit");
    EXPECT_STREQ(is::squashkit_build_date(), "May 31 2014,07:20:10");
}

// Owns the raw memory of a decoder and an output buffer of matching size. The pointer from d() is
// valid as long as this object lives.
struct Decoder {
    explicit Decoder(uint32_t size) : mem(new uint8_t[is::rle_decoder_bytes(size)]), out(size)
    {
        EXPECT_EQ(is::rle_decoder_init(d(), size), 0);
    }
    is::rle_decoder *d() { return reinterpret_cast<is::rle_decoder *>(mem.get()); }
    std::unique_ptr<uint8_t[]> mem;
    Bytes out;
};

// Leaves the lengths and the record count at 0. The decoder accepts such a header, so tests can
// append records written by hand.
Bytes header(uint32_t max_record = 1024)
{
    is::rle_blk_hdr h{};
    h.magic = is::RLE_BLK_MAGIC;
    h.version = 1;
    h.hdr_size = 48;
    h.min_run = 10;
    h.max_record = max_record;
    h.head_size = 4;
    Bytes b(48);
    is::rle_hdr_store(&h, b.data());
    return b;
}

TEST(RleDecoder, HeadWithoutPayloadWaitsForIt)
{
    Decoder dec(4096);
    // The head announces a literal of 5 bytes, but none of them is there yet.
    Bytes first = cat({header(), {5, 0, 1, 0xFF}});
    ASSERT_EQ(is::rle_decoder_feed(dec.d(), first.data(), static_cast<int>(first.size())), 0);
    int held = -1;
    // A record that is not complete gives the same -14 as a bad one. The head is kept, and the
    // next feed can supply the payload.
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), -14);
    EXPECT_EQ(held, 0);
    // The 5 missing bytes, followed by a run of three z.
    Bytes rest = {'a', 'b', 'c', 'd', 'e', 3, 0, 2, 0xFF, 'z'};
    ASSERT_EQ(is::rle_decoder_feed(dec.d(), rest.data(), static_cast<int>(rest.size())), 0);
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), 0);
    EXPECT_EQ(held, 5);
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), 0);
    // held counts all decoded bytes waiting in the output, here 5 + 3, and not just those of the
    // last record.
    EXPECT_EQ(held, 8);
    EXPECT_EQ(std::string(dec.out.begin(), dec.out.begin() + 8), "abcdezzz");
    // Consuming 6 of the 8 bytes moves the other two to the front, so the next request for 6
    // yields 2 and out[0] is z where it was a.
    EXPECT_EQ(is::rle_consume(dec.d(), dec.out.data(), 6), 6);
    EXPECT_EQ(is::rle_consume(dec.d(), dec.out.data(), 6), 2);
    EXPECT_EQ(dec.out[0], 'z');
}

TEST(RleDecoder, RefusesWhatDoesNotFit)
{
    // The decoder prints a message for an unknown record type, which is checked further down.
    testing::internal::CaptureStdout();
    // Each record breaks one limit by a little: 0x01, 0x04 is a count of 1025 against a maximum of
    // 1024, and 17 stands against 16. In the last case 4 + 5 = 9 bytes follow the header, one more
    // than the input area of 8, so the feed itself is refused.
    struct Case {
        const char *name;
        uint32_t size;
        uint32_t max_record;
        Bytes records;
        int feed_result;
        int decode_result;
    } cases[] = {
        {"run longer than the header's maximum", 4096, 1024, {0x01, 0x04, 2, 0xFF, 9}, 0, -14},
        {"run longer than the decoder's size", 100, 1024, {200, 0, 2, 0xFF, 9}, 0, -14},
        {"literal longer than the maximum", 4096, 16, cat({{17, 0, 1, 0xFF}, rep(17, 1)}), 0, -14},
        {"record type 0", 4096, 1024, {1, 0, 0, 0xFF, 9}, 0, -14},
        {"record type 3", 4096, 1024, {1, 0, 3, 0xFF, 9}, 0, -14},
        {"feed larger than the input area", 8, 1024, cat({{4, 0, 1, 0xFF}, rep(5, 1)}), -14, -14},
    };
    for (const Case &c : cases) {
        Decoder dec(c.size);
        Bytes in = cat({header(c.max_record), c.records});
        EXPECT_EQ(is::rle_decoder_feed(dec.d(), in.data(), static_cast<int>(in.size())),
                  c.feed_result) << c.name;
        int held = -1;
        EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), c.decode_result) << c.name;
        EXPECT_EQ(held, 0) << c.name;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("invalid blk format,0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("invalid blk format,3\n"), std::string::npos) << out;

    // A record that does not fit behind the bytes held decodes once they are consumed.
    Decoder dec(10);
    Bytes in = cat({header(), {8, 0, 2, 0xFF, 1, 8, 0, 2, 0xFF, 2}});
    ASSERT_EQ(is::rle_decoder_feed(dec.d(), in.data(), static_cast<int>(in.size())), 0);
    int held = 0;
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), 0);
    // The second run would bring the output to 16 bytes, more than the 10 it holds. The record
    // stays pending and held still reports the first 8.
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), -14);
    EXPECT_EQ(held, 8);
    EXPECT_EQ(is::rle_consume(dec.d(), dec.out.data(), 8), 8);
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), 0);
    EXPECT_EQ(held, 8);
    // The last byte of the second run shows that it was written from the front of the buffer after
    // the consume.
    EXPECT_EQ(dec.out[7], 2);
}

TEST(RleDecoder, RefusedFirstFeedKeepsNoHeader)
{
    // Header plus more records than the input area holds: refused whole, so
    // the same stream fed again in smaller pieces still decodes.
    Decoder dec(8);
    // A literal of 8 bytes and a run of 5, heads included: 13 bytes for an input area of 8.
    Bytes recs = {4, 0, 1, 0xFF, 'a', 'b', 'c', 'd', 3, 0, 2, 0xFF, 'z'};
    Bytes all = cat({header(), recs});
    EXPECT_EQ(is::rle_decoder_feed(dec.d(), all.data(), static_cast<int>(all.size())), -14);
    // The header does not count towards the input area, so the header and the whole first record
    // fit exactly.
    ASSERT_EQ(is::rle_decoder_feed(dec.d(), all.data(), 48 + 8), 0);
    int held = -1;
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), 0);
    EXPECT_EQ(held, 4);
    EXPECT_EQ(is::rle_consume(dec.d(), dec.out.data(), 4), 4);
    // Fits because decoding the first record has freed the input area.
    ASSERT_EQ(is::rle_decoder_feed(dec.d(), all.data() + 48 + 8, 5), 0);
    EXPECT_EQ(is::rle_decode_record(dec.d(), dec.out.data(), &held), 0);
    EXPECT_EQ(held, 3);
    EXPECT_EQ(std::string(dec.out.begin(), dec.out.begin() + 3), "zzz");
}

TEST(RleDecoder, BadSetUpAndFirstFeeds)
{
    Decoder dec(100);
    EXPECT_EQ(is::rle_decoder_init(nullptr, 10), -14);
    // A refused size of 0 leaves the earlier set-up usable, as the good feed below shows.
    EXPECT_EQ(is::rle_decoder_init(dec.d(), 0), -14);
    Bytes h = header();
    // One byte short of a full header.
    EXPECT_EQ(is::rle_decoder_feed(dec.d(), h.data(), 47), -14);
    Bytes bad = h;
    bad[0] ^= 0xFF;
    EXPECT_EQ(is::rle_decoder_feed(dec.d(), bad.data(), 48), -14);
    EXPECT_EQ(is::rle_decoder_feed(dec.d(), h.data(), 0), -14);
    EXPECT_EQ(is::rle_consume(dec.d(), dec.out.data(), 1), -14);  // no header yet
    EXPECT_EQ(is::rle_decoder_feed(dec.d(), h.data(), 48), 0);
    // With a header but nothing decoded, 0 bytes are taken and it is no error; a negative amount
    // is refused.
    EXPECT_EQ(is::rle_consume(dec.d(), dec.out.data(), 1), 0);
    EXPECT_EQ(is::rle_consume(dec.d(), dec.out.data(), -1), -14);
}

TEST(RleEncodeFd, WholeFileRegionAndBounds)
{
    testutil::TempDir dir;
    // Random bytes give literals and the 3000 equal ones give long runs, so both record types pass
    // through the file path.
    std::string r = testutil::random_bytes(3000, 2) + std::string(3000, 'q');
    testutil::write_file(dir / "in", r);
    Bytes data(r.begin(), r.end());
    struct Case {
        const char *name;
        // Zero or a negative value encodes the whole file; a length beyond its end is refused and
        // not shortened.
        int in_len;
        int want;
        size_t encoded;  // bytes of input the output covers
    } cases[] = {
        {"whole file", 0, 0, 6000},
        {"negative length: whole file", -5, 0, 6000},
        {"first part", 1000, 0, 1000},
        {"one byte", 1, 0, 1},
        {"past the end of the file", 6001, -14, 0},
        {"far past the end of the file", 1 << 24, -14, 0},
    };
    for (const Case &c : cases) {
        int in = open((dir / "in").c_str(), O_RDONLY);
        // Truncating clears the result of the previous case; otherwise the check for an empty
        // output after a refusal would see old data.
        int out = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(is::rle_encode_fd(in, c.in_len, out, 10, 1024, 7, 8), c.want) << c.name;
        close(in);
        close(out);
        std::string o = testutil::read_file(dir / "out");
        if (c.want != 0) {
            EXPECT_EQ(o, "") << c.name;
            continue;
        }
        Bytes enc(o.begin(), o.end());
        Bytes want(data.begin(), data.begin() + static_cast<long>(c.encoded));
        uint32_t u1 = 0, u2 = 0;
        EXPECT_EQ(is::rle_get_user(enc.data(), &u1, &u2), 0) << c.name;
        EXPECT_EQ(u1, 7u);
        EXPECT_EQ(u2, 8u);
        int res = -1;
        EXPECT_EQ(decode(enc, 512, &res) == want, true) << c.name;
        EXPECT_EQ(res, 0) << c.name;
    }
    testutil::write_file(dir / "empty", "");
    int in = open((dir / "empty").c_str(), O_RDONLY);
    int out = open((dir / "out").c_str(), O_RDWR | O_TRUNC);
    EXPECT_EQ(is::rle_encode_fd(in, 0, out, 10, 1024, 0, 0), -14);
    // Descriptor 0 is refused as input with the same code as the invalid output -1, while an empty
    // file gives -14.
    EXPECT_EQ(is::rle_encode_fd(0, 0, out, 10, 1024, 0, 0), -22);
    EXPECT_EQ(is::rle_encode_fd(in, 0, -1, 10, 1024, 0, 0), -22);
    close(in);
    close(out);
}

}  // namespace
