/*
 * Checks the cypher3 and cypher4 byte scramblers and the reader that loads their four tables from
 * a key file. Round trips show that decode undoes encode, and a second implementation written here
 * from the definition catches an error that both directions would share. The encoders work with
 * tables held as shared state in the library, so tests that replace or mix those tables run on a
 * fixture that saves them first and puts them back. The key file tests build one good text, damage
 * it in a different way per case and expect -14 with a message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "scramble.h"
#include "test_util.h"

namespace is = imgsmith;

namespace {

using Bytes = std::vector<uint8_t>;
using Fn = int (*)(void *, int);

Bytes data(size_t n, unsigned seed = 1) {
    std::string s = testutil::random_bytes(n, seed);
    return Bytes(s.begin(), s.end());
}

// Restores the tables a test changes.
class TablesGuard : public testing::Test {
protected:
    // The tables are shared by the whole process. TearDown runs even when an assertion fails, so a
    // later test such as MatchesDefinition still meets the tables that were in force before.
    void SetUp() override { is::scramble_get_tables(&saved_); }
    void TearDown() override { is::scramble_set_tables(saved_); }
    is::scramble_tables saved_{};
};

// The scramblers written out from their definition.
Bytes ref_c3_encode(Bytes b, const is::scramble_tables &t) {
    // Table positions count from the start of the buffer and wrap every 32 bytes. XOR comes before
    // the addition, and the sum wraps at 256: 0xF0 with entries 0x0F and 0x02 gives 0xFF, then
    // 0x101, stored as 0x01.
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)((b[i] ^ t.cypher3_xor_table[i % 32]) + t.cypher3_add_table[i % 32]);
    return b;
}

Bytes ref_c4_encode(Bytes b, const is::scramble_tables &t) {
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (uint8_t)((uint8_t)(b[i] - t.cypher4_sub_table[i % 64]) ^ t.cypher4_xor_table[i % 64]);
    // Only whole blocks of 32 are folded: 40 bytes give one block and a tail of 8 that keeps its
    // substituted values.
    for (size_t start = 0; start + 32 <= b.size(); start += 32)
        for (size_t k = 0; k < 16; k++) {
            // Both bytes are read before either is written, because each position feeds the other.
            // With 10 in front and 3 at the mirror position, the mirror gets 10 and the front gets
            // 3 - 10 = 249; adding 10 back gives 259, which wraps to 3.
            uint8_t a = b[start + k], c = b[start + 31 - k];
            b[start + 31 - k] = a;
            b[start + k] = (uint8_t)(c - a);
        }
    return b;
}

struct Scrambler {
    const char *name;
    Fn enc, dec;
};
const Scrambler kScramblers[] = {
    {"cypher3", is::cypher3_encode, is::cypher3_decode},
    {"cypher4", is::cypher4_encode, is::cypher4_decode},
};

TEST(Scramble, RoundTripsAndChangesData) {
    for (const Scrambler &s : kScramblers) {
        for (size_t n : {0u, 1u, 31u, 32u, 33u, 40u, 63u, 64u, 65u, 65536u}) {
            Bytes in = data(n, (unsigned)n + 1);
            Bytes b = in;
            EXPECT_EQ(s.enc(b.data(), (int)n), (int)n) << s.name << n;
            // A single byte may map to itself when the XOR and the addition cancel out, so a
            // change is expected only from the longer lengths.
            if (n >= 8) {
                EXPECT_NE(b, in) << s.name << n;
            }
            EXPECT_EQ(s.dec(b.data(), (int)n), (int)n) << s.name << n;
            EXPECT_EQ(b, in) << s.name << n;
        }
    }
}

TEST(Scramble, MatchesDefinition) {
    // The encoders use the tables in force while the references take the built-in ones, so this
    // match also needs every earlier test to have restored them.
    const is::scramble_tables &t = is::scramble_builtin_tables();
    for (size_t n : {1u, 31u, 32u, 40u, 100u, 4096u}) {
        Bytes in = data(n, 9);
        Bytes b3 = in, b4 = in;
        is::cypher3_encode(b3.data(), (int)n);
        is::cypher4_encode(b4.data(), (int)n);
        EXPECT_EQ(b3, ref_c3_encode(in, t)) << n;
        EXPECT_EQ(b4, ref_c4_encode(in, t)) << n;
    }
}

TEST(Scramble, NothingForZeroOrNegativeLength) {
    for (const Scrambler &s : kScramblers) {
        uint8_t b[4] = {1, 2, 3, 4};
        EXPECT_EQ(s.enc(b, 0), 0);
        EXPECT_EQ(s.enc(b, -5), -5);
        EXPECT_EQ(s.dec(b, -1), -1);
        EXPECT_EQ(s.enc(b, INT_MIN), INT_MIN);  // no overflow in the block loop
        EXPECT_EQ(s.dec(b, INT_MIN), INT_MIN);
        EXPECT_EQ(b[0] + b[1] + b[2] + b[3], 10);
    }
}

TEST(Scramble, PiecesRestartThePosition) {
    for (const Scrambler &s : kScramblers) {
        // Pieces of 65,536 equal one call.
        Bytes one = data(131072, 5), two = one;
        s.enc(one.data(), 131072);
        s.enc(two.data(), 65536);
        s.enc(two.data() + 65536, 65536);
        EXPECT_EQ(one, two) << s.name;
    }
    // cypher4: 64 bytes in one call differ from two calls of 32.
    Bytes a = data(64, 6), b = a;
    // In one call bytes 32 to 63 use table entries 32 to 63; in a second call they start again at
    // entry 0.
    is::cypher4_encode(a.data(), 64);
    is::cypher4_encode(b.data(), 32);
    is::cypher4_encode(b.data() + 32, 32);
    EXPECT_NE(a, b);
    // cypher3: pieces that are not multiples of 32.
    Bytes c = data(64, 7), d = c;
    // Byte 40 uses entry 40 % 32 = 8 in one call but entry 0 when it opens the second piece.
    is::cypher3_encode(c.data(), 64);
    is::cypher3_encode(d.data(), 40);
    is::cypher3_encode(d.data() + 40, 24);
    EXPECT_NE(c, d);
}

TEST_F(TablesGuard, ZeroTablesFoldOnly) {
    is::scramble_tables zero{};
    is::scramble_set_tables(zero);
    Bytes in(40);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (uint8_t)(i * 3 + 1);
    Bytes b3 = in, b4 = in;
    // XOR with 0 and adding 0 change nothing, so cypher3 becomes the identity and cypher4 is
    // reduced to its fold.
    is::cypher3_encode(b3.data(), 40);
    EXPECT_EQ(b3, in);
    is::cypher4_encode(b4.data(), 40);
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(b4[31 - k], in[k]);
        EXPECT_EQ(b4[k], (uint8_t)(in[31 - k] - in[k]));
    }
    for (int i = 32; i < 40; i++)
        EXPECT_EQ(b4[i], in[i]) << "the tail of 8 bytes is not folded";
}

TEST(Scramble, BuiltInTablesAreDistinctAndNotPeriodic) {
    const is::scramble_tables &t = is::scramble_builtin_tables();
    struct {
        const uint8_t *p;
        size_t n;
    } tabs[] = {{t.cypher3_xor_table, 32}, {t.cypher3_add_table, 32}, {t.cypher4_sub_table, 64},
                {t.cypher4_xor_table, 64}};
    for (auto &tab : tabs) {
        // Each candidate period needs one position that differs from the byte that many places
        // earlier. The largest period, n - 1, compares just the last byte with the first, so those
        // two must differ as well.
        for (size_t period = 1; period < tab.n; period++) {
            bool periodic = true;
            for (size_t i = period; i < tab.n && periodic; i++)
                periodic = tab.p[i] == tab.p[i - period];
            EXPECT_FALSE(periodic) << "period " << period;
        }
    }
    EXPECT_NE(memcmp(t.cypher3_xor_table, t.cypher3_add_table, 32), 0);
    EXPECT_NE(memcmp(t.cypher4_sub_table, t.cypher4_xor_table, 64), 0);
    EXPECT_NE(memcmp(t.cypher3_xor_table, t.cypher4_xor_table, 32), 0);
}

TEST_F(TablesGuard, SetKeyMixesTheTables) {
    const uint8_t key[] = {0x10, 0x20, 0x30};
    is::scramble_tables before, after;
    is::scramble_get_tables(&before);
    // A null key or a zero length returns 0 and leaves the tables alone; otherwise the key length
    // comes back.
    EXPECT_EQ(is::cypher3_set_key(nullptr, 3), 0);
    EXPECT_EQ(is::cypher4_set_key(key, 0), 0);
    is::scramble_get_tables(&after);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);

    EXPECT_EQ(is::cypher3_set_key(key, 3), 3);
    EXPECT_EQ(is::cypher4_set_key(key, 3), 3);
    is::scramble_get_tables(&after);
    // The key repeats over the table, so entry 4 takes key[1]. Sums wrap: 0xF8 plus 0x10 gives
    // 0x08. Expected values come from the saved copy, not from a fixed table.
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(after.cypher3_xor_table[i], (uint8_t)(before.cypher3_xor_table[i] + key[i % 3]));
        EXPECT_EQ(after.cypher3_add_table[i], (uint8_t)(before.cypher3_add_table[i] ^ key[i % 3]));
    }
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(after.cypher4_sub_table[i], (uint8_t)(before.cypher4_sub_table[i] ^ key[i % 3]));
        EXPECT_EQ(after.cypher4_xor_table[i], (uint8_t)(before.cypher4_xor_table[i] - key[i % 3]));
    }
    // Both directions use the mixed tables.
    for (const Scrambler &s : kScramblers) {
        Bytes in = data(200, 11), b = in;
        s.enc(b.data(), 200);
        s.dec(b.data(), 200);
        EXPECT_EQ(b, in) << s.name;
    }
}

// ---- key files ----------------------------------------------------------

std::string hex(const uint8_t *p, size_t n, bool spaced = false) {
    std::string s;
    char two[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
        if (spaced && i + 1 < n)
            s += ' ';
    }
    return s;
}

std::string key_file(const is::scramble_tables &t) {
    // Covers layouts the reader must accept: a comment, an empty line, one or two spaces or a tab
    // after the name, spaced hex bytes and a CRLF line end.
    return "# test keys\n\n"
           "cypher3_xor_table " + hex(t.cypher3_xor_table, 32) + "\n"
           "cypher3_add_table  " + hex(t.cypher3_add_table, 32, true) + "\n"
           "cypher4_sub_table\t" + hex(t.cypher4_sub_table, 64) + "\r\n"
           "cypher4_xor_table " + hex(t.cypher4_xor_table, 64) + "\n";
}

is::scramble_tables other_tables() {
    is::scramble_tables t;
    for (int i = 0; i < 32; i++) {
        t.cypher3_xor_table[i] = (uint8_t)(i * 37 + 11);
        t.cypher3_add_table[i] = (uint8_t)(i * 91 + 5);
    }
    for (int i = 0; i < 64; i++) {
        t.cypher4_sub_table[i] = (uint8_t)(i * 53 + 7);
        t.cypher4_xor_table[i] = (uint8_t)(i * 29 + 201);
    }
    return t;
}

TEST(KeyFile, ReadsTheFourTables) {
    testutil::TempDir dir;
    is::scramble_tables want = other_tables();
    testutil::write_file(dir / "keys", key_file(want));
    is::scramble_tables got{};
    ASSERT_EQ(is::scramble_read_key_file((dir / "keys").c_str(), &got), 0);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
}

TEST(KeyFile, RefusesBadFiles) {
    testutil::TempDir dir;
    std::string good = key_file(other_tables());
    auto without = [&](const char *name) {
        std::string s = good;
        size_t a = s.find(name);
        s.erase(a, s.find('\n', a) + 1 - a);
        return s;
    };
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Has to repeat key_file()'s first table line exactly, single space and unspaced digits, or
    // replaced() will not find it.
    std::string c3 = "cypher3_xor_table " + hex(other_tables().cypher3_xor_table, 32);
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"missing table", without("cypher4_xor_table")},
        {"short table", replaced(c3, c3.substr(0, c3.size() - 2))},
        {"long table", replaced(c3, c3 + "00")},
        {"odd digit", replaced(c3, c3 + "0")},
        {"bad hex", replaced(c3, c3.substr(0, c3.size() - 2) + "zz")},
        {"unknown name", replaced("cypher3_add_table", "cypher3_sub_table")},
        {"repeated", good + c3 + "\n"},
        {"empty", ""},
        {"overlong line", good + std::string(600, 'a') + "\n"},
    };
    for (auto &c : cases) {
        testutil::write_file(dir / "keys", c.text);
        is::scramble_tables t = other_tables(), before = t;
        testing::internal::CaptureStdout();
        EXPECT_EQ(is::scramble_read_key_file((dir / "keys").c_str(), &t), -14) << c.what;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(out.empty()) << c.what;
        EXPECT_EQ(memcmp(&t, &before, sizeof t), 0) << c.what << ": tables untouched";
    }
    is::scramble_tables t;
    testing::internal::CaptureStdout();
    EXPECT_EQ(is::scramble_read_key_file((dir / "nothing").c_str(), &t), -14);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("failed to open scramble key file,", 0), 0u);
}

}  // namespace
