/*
 * Checks the base64 encoder, both decoders and the four-character group decoder. Two helpers copy
 * each result into a std::string, check its length and free the buffer, so most cases compare
 * plain strings. The C functions are called directly where the raw pointer or a zero length is
 * itself under test.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base64.h"
#include "test_util.h"

namespace {

std::string enc(const std::string &in) {
    char *out = nullptr;
    size_t n = dl_Curl_base64_encode(in.data(), in.size(), &out);
    EXPECT_NE(out, nullptr);
    std::string s = out ? std::string(out) : std::string();
    EXPECT_EQ(n, s.size());
    free(out);
    return s;
}

// Decodes; checks the zero byte after the data.
std::string dec(const std::string &in, bool url = false, size_t *len = nullptr) {
    unsigned char *out = nullptr;
    size_t n = url ? dl_Curl_base64url_decode(in.c_str(), &out) : dl_Curl_base64_decode(in.c_str(), &out);
    if (len)
        *len = n;
    // A zero count must come with a null pointer, so there is nothing to free.
    if (n == 0) {
        EXPECT_EQ(out, nullptr);
        return std::string();
    }
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(out[n], 0);
    // Built with the explicit length, so zero bytes inside the data survive the copy.
    std::string s(reinterpret_cast<char *>(out), n);
    free(out);
    return s;
}

}  // namespace

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char *plain, *b64;
    } rows[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
    for (const auto &r : rows) {
        EXPECT_EQ(enc(r.plain), r.b64) << r.plain;
        EXPECT_EQ(dec(r.b64), r.plain) << r.b64;
        EXPECT_EQ(dec(r.b64, true), r.plain) << r.b64;
    }
}

TEST(Base64, EncodeEdges) {
    EXPECT_EQ(enc(std::string("\0", 1)), "AA==");
    EXPECT_EQ(enc(std::string("\xff\xfe", 2)), "//4=");
    // Length 0 means the text's own length.
    char *out = nullptr;
    EXPECT_EQ(dl_Curl_base64_encode("hello", 0, &out), 8u);
    EXPECT_STREQ(out, "aGVsbG8=");
    free(out);
    out = nullptr;
    EXPECT_EQ(dl_Curl_base64_encode("", 0, &out), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    free(out);
}

TEST(Base64, RoundTripBinary) {
    // The sizes cover all remainders modulo 3, so endings with no, one and two pad characters are
    // tried; the size doubles as the seed.
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 63u, 64u, 65u, 1000u}) {
        std::string data = testutil::random_bytes(n, (unsigned)n);
        EXPECT_EQ(dec(enc(data)), data) << n;
    }
}

// In "Y.Jj" the values 24, 9 and 35 are packed next to each other as 18 bits, which gives the
// bytes 01 82 63.
TEST(Base64, DecodeEdges) {
    // Starts at 1 so that a zero stored by the decoder can be told from an untouched variable.
    size_t n = 1;
    // No whole group.
    EXPECT_EQ(dec("", false, &n), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(dec("YW", false, &n), "");
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(dec("Y===", false, &n), "");
    EXPECT_EQ(n, 0u);
    // A character outside the alphabet is passed over without a shift.
    EXPECT_EQ(dec("Y.Jj"), std::string("\x01\x82\x63", 3));
    // Trailing text that makes no whole group is not decoded.
    EXPECT_EQ(dec("YWJjZA"), "abc");
    EXPECT_EQ(dec("YWJjZA=="), "abcd");
}

TEST(Base64, UrlSafe) {
    size_t n = 0;
    // The tail "-_8" has the values 62, 63 and 60; their first 16 bits are fb ff.
    EXPECT_EQ(dec("YWJj-_8", true, &n), std::string("abc\xfb\xff", 5));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(dec("YWJjZ", true, &n), "");  // 4n + 1 cannot be completed
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(dec("Zm8", true), "fo");
    EXPECT_EQ(dec("Zg", true), "f");
    // The standard decoder does not know "-" and "_".
    EXPECT_NE(dec("-_8=", false), dec("-_8=", true));
}

TEST(Base64, NullArguments) {
    // A non-null start value that is never dereferenced; it makes the decoder's reset to null
    // visible.
    unsigned char *o = reinterpret_cast<unsigned char *>(1);
    EXPECT_EQ(dl_Curl_base64_decode(nullptr, &o), 0u);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(dl_Curl_base64_decode("YWJj", nullptr), 0u);
    EXPECT_EQ(dl_Curl_base64url_decode(nullptr, &o), 0u);
    EXPECT_EQ(dl_Curl_base64_encode("x", 1, nullptr), 0u);
}

TEST(Base64, DecodeQuantum) {
    const char *alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char out[3];
    decodeQuantum(out, "YWJj", alpha);
    EXPECT_EQ(0, memcmp(out, "abc", 3));
    // Padding adds zero bits: Y and Q are 24 and 16, giving 0x61 and then zeros.
    decodeQuantum(out, "YQ==", alpha);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
}
