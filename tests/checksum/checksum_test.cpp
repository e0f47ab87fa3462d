/*
 * Checks crc32 and sum32 against fixed values, against zlib, and through split calls in which the
 * result of one call seeds the next. Inputs sit in aligned storage, because an odd address yields
 * 0xFFFFFFFF and a printed message instead of a checksum.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "checksum.h"
#include "test_util.h"

namespace is = imgsmith;


namespace {

// The alignment makes b + 1 reliably odd.
struct alignas(8) Buf {
    unsigned char b[64];
};

TEST(Crc32, CheckValueAndChaining) {
    Buf a{}, b{};
    memcpy(a.b, "123456789", 9);
    EXPECT_EQ(is::crc32(0, a.b, 9), 0xCBF43926u);
    memcpy(a.b, "1234", 4);
    memcpy(b.b, "56789", 5);
    EXPECT_EQ(is::crc32(is::crc32(0, a.b, 4), b.b, 5), 0xCBF43926u);
    EXPECT_EQ(is::crc32(0, a.b, 0), 0u);
}

TEST(Crc32, MatchesZlibOnEveryLengthAndSplit) {
    std::string s = testutil::random_bytes(4096, 7);
    // Word storage gives the 4-byte alignment that a string's buffer does not promise.
    std::vector<uint32_t> words((s.size() + 3) / 4 + 2);
    memcpy(words.data(), s.data(), s.size());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(words.data());
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1000u, 4096u}) {
        uLong z = ::crc32(0L, p, (uInt)len);
        EXPECT_EQ(is::crc32(0, p, len), (uint32_t)z) << len;
        // Steps of 4 keep p + cut aligned; cut 0 also covers an empty first piece.
        for (size_t cut = 0; cut <= len; cut += 4)
            EXPECT_EQ(is::crc32(is::crc32(0, p, cut), p + cut, len - cut), (uint32_t)z) << len << "/" << cut;
    }
}

TEST(Checksums, UnalignedAddressIsRefused) {
    Buf a{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::crc32(0, a.b + 1, 4), 0xFFFFFFFFu);
    EXPECT_EQ(is::sum32(0, a.b + 1, 4), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unalign address for crc32(...),gave up!\n"
              "unalign address for sum32(...),gave up!\n");
}

TEST(Sum32, BytesAreUnsignedAndChain) {
    Buf a{};
    a.b[0] = 0xFF;
    a.b[1] = 0xFF;
    // Signed bytes would give -2 here.
    EXPECT_EQ(is::sum32(0, a.b, 2), 510u);
    EXPECT_EQ(is::sum32(0xFFFFFFFFu, a.b, 1), 254u);  // modulo 2^32
}

}  // namespace
