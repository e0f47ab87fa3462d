// The boot loader's environment block: entries in memory, and reading and
// writing it on emulated NOR, DataFlash and NAND partitions.
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "emul_fixture.h"
#include "env_store.h"
#include "plat_device.h"

namespace {

using namespace imgsmith;
using flashtest::EmulRoot;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The tests check the environment block first in memory and then on an emulated partition. A block
// is a 4-byte CRC followed by zero-terminated name=value entries and one empty entry that ends the
// list. The helpers build such blocks with zlib's CRC, independently of the store, so expected
// bytes can be compared with what the store writes. The partition tests plant a block straight in
// the backing file, call the store, then check the returned value, the printed message, the log of
// flash operations and the bytes left behind.
static_assert(alignof(env_block) >= 4, "the CRC needs an aligned block");

// The value calls take no path, so the partition has to be created under the one that the store
// opens by itself.
const char *kEnv = "/dev/mtd3";

// Calls must not be nested, because gtest allows only one capture of stdout at a time.
std::string captured(const std::function<void()> &f) {
    CaptureStdout();
    f();
    return GetCapturedStdout();
}

// A 4,096-byte block holding the entries, its CRC computed by zlib.
std::string block_bytes(const std::vector<std::string> &entries, char fill = '\0') {
    std::string area;
    for (auto &e : entries) area += e + std::string(1, '\0');
    // This zero is the empty entry. With {"a=1"} the area starts "a=1", zero, zero, and the fill
    // byte takes the rest up to 4,092 bytes; with no entries it starts with this single zero.
    area += '\0';
    area.resize(ENV_SIZE - 4, fill);
    uLong c = ::crc32(0L, reinterpret_cast<const Bytef *>(area.data()), (uInt)area.size());
    std::string b(4, '\0');
    // The CRC is stored low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22
    // 11.
    for (int i = 0; i < 4; i++) b[i] = (char)((c >> (8 * i)) & 0xFF);
    return b + area;
}

bool crc_ok(const std::string &blk) {
    uLong c = ::crc32(0L, reinterpret_cast<const Bytef *>(blk.data() + 4), ENV_SIZE - 4);
    uint32_t stored = 0;
    // The cast to uint8_t comes first because a plain char may be signed; a byte of 0x80 or more
    // would then be sign-extended and set all the higher bits.
    for (int i = 0; i < 4; i++) stored |= (uint32_t)(uint8_t)blk[i] << (8 * i);
    return stored == c;
}

env_block make_block(const std::vector<std::string> &entries) {
    env_block b;
    std::string s = block_bytes(entries);
    memcpy(b.data, s.data(), ENV_SIZE);
    return b;
}

// The entry area up to and including the empty entry, '\0' shown as '|'.
std::string entries_of(const env_block &b) {
    std::string s;
    for (size_t i = 4; i < ENV_SIZE; i++) {
        s += b.data[i] ? (char)b.data[i] : '|';
        // Two zeros in a row end the list, so "a=1" gives "a=1||". In an empty block the very
        // first byte is the end and the result is "|"; testing i == 4 keeps the last CRC byte from
        // being taken for the end of an entry.
        if (!b.data[i] && (i == 4 || !b.data[i - 1])) break;
    }
    return s;
}

// Both sides end at '=' or at the end of the text, which is why "a" matches "a=". A shared prefix
// is not enough in either direction, case counts, and an empty name or entry matches nothing here.
TEST(EnvNameMatch, Table) {
    struct Case {
        const char *entry, *name;
        int match;
    } cases[] = {
        {"a=1", "a", 1},          {"ab=1", "a", 0},         {"a=1", "ab", 0},
        {"stg_bk_kernel=1", "stg_bk", 0}, {"stg_bk=1", "stg_bk_kernel", 0}, {"stg_bk=1", "stg_bk", 1},
        {"A=1", "a", 0},          {"a", "a=", 1},           {"a=", "a", 1},
        {"", "a", 0},             {"a=1", "", 0},
    };
    for (auto c : cases) EXPECT_EQ(env_name_match(c.entry, c.name), c.match) << c.entry << " / " << c.name;
}

// A changed entry moves to the end of the list, so setting a=3 in "a=1|b=2" gives "b=2|a=3". A
// null value deletes, while an empty one keeps the entry as "b=". An empty name or one holding '='
// is refused and leaves the entries as they were.
TEST(EnvSet, Table) {
    struct Case {
        std::vector<std::string> before;
        const char *name, *value;
        int rc;
        std::string after;
    } cases[] = {
        {{}, "a", "1", 0, "a=1||"},
        {{"a=1", "b=2"}, "a", "3", 0, "b=2|a=3||"},
        {{"a=1", "b=2", "c=3"}, "b", nullptr, 0, "a=1|c=3||"},
        {{"a=1"}, "zz", nullptr, 0, "a=1||"},
        {{"stg_bk_kernel=1", "stg_bk=0"}, "stg_bk", "1", 0, "stg_bk_kernel=1|stg_bk=1||"},
        {{"stg_bk=0", "stg_bk_kernel=1"}, "stg_bk_kernel", "0", 0, "stg_bk=0|stg_bk_kernel=0||"},
        {{"a=1"}, "b", "", 0, "a=1|b=||"},
        {{"a=1"}, "", "1", -14, "a=1||"},
        {{"a=1"}, "x=y", "1", -14, "a=1||"},
    };
    for (auto &c : cases) {
        env_block b = make_block(c.before);
        std::string out = captured([&] { EXPECT_EQ(env_set(&b, c.name, c.value), c.rc) << c.name; });
        EXPECT_EQ(entries_of(b), c.after) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(EnvSet, DeleteOfAbsentKeyLeavesBlockUnchanged) {
    env_block b = make_block({"a=1", "b=2"});
    env_block copy = b;
    EXPECT_EQ(env_set(&b, "c", nullptr), 0);
    // The whole block is compared, so the CRC and the bytes behind the list must stay the same
    // too, not only the entries.
    EXPECT_EQ(memcmp(b.data, copy.data, ENV_SIZE), 0);
}

TEST(EnvSet, ExactFitAndOneByteOver) {
    // "old=v", then a filler entry of 4,003 bytes; after "old" is deleted
    // 4,092 - 4,003 = 89 bytes remain: "old" + value + 3 fits a value of 83.
    for (int extra : {0, 1}) {
        env_block b = make_block({});
        ASSERT_EQ(env_set(&b, "old", "v"), 0);
        ASSERT_EQ(env_set(&b, "f", std::string(4000, 'x').c_str()), 0);
        // The new entry needs 3 bytes of name, '=', the value, its zero byte and the zero of the
        // empty entry: 3 + 1 + 83 + 1 + 1 = 89. A value of 84 needs 90 and no longer fits.
        std::string value(83 + extra, 'v');
        int rc = 0;
        std::string out = captured([&] { rc = env_set(&b, "old", value.c_str()); });
        if (extra == 0) {
            EXPECT_EQ(rc, 0);
            const char *e = env_find(&b, "old");
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(std::string(e), "old=" + value);
            EXPECT_EQ(b.data[ENV_SIZE - 1], 0);
            // The entry's own zero and the empty entry's zero are the last two bytes of the block,
            // so stepping 2 past the text lands exactly on its end.
            EXPECT_EQ(e + strlen(e) + 2, reinterpret_cast<const char *>(b.data) + ENV_SIZE);
        } else {
            EXPECT_EQ(rc, -14);
            EXPECT_EQ(out, "env overflow, \"old\" deleted\n");
            // The old value is gone as well, because the entry is deleted before the new one is
            // found not to fit. The other entries stay.
            EXPECT_EQ(env_find(&b, "old"), nullptr);
            EXPECT_NE(env_find(&b, "f"), nullptr);
        }
    }
}

TEST(EnvFind, PrintsAllAndStaysInsideTheBlock) {
    env_block b = make_block({"a=1", "bb=22"});
    EXPECT_EQ(captured([&] { EXPECT_EQ(env_find(&b, nullptr), nullptr); }), "a=1\nbb=22\n");
    EXPECT_STREQ(env_find(&b, "bb"), "bb=22");
    EXPECT_EQ(env_find(&b, "b"), nullptr);
    // an entry running into the end of the block without its zero byte
    memset(b.data + 4, 'x', ENV_SIZE - 4);
    // The area now begins "x=x...", which would match the name "x" if the search did not insist on
    // a zero byte inside the block.
    b.data[5] = '=';
    EXPECT_EQ(env_find(&b, "x"), nullptr);
    EXPECT_EQ(captured([&] { env_find(&b, nullptr); }), "");
    // The set succeeds although no byte of the area was free: the unterminated run does not count
    // as an entry, so the new one is written over it.
    EXPECT_EQ(env_set(&b, "k", "v"), 0);
    EXPECT_STREQ(env_find(&b, "k"), "k=v");
    EXPECT_EQ(env_clear(&b), 0);
    EXPECT_EQ(entries_of(b), "|");
}

// ---- on the partition ----

class EnvDev : public EmulRoot {
protected:
    // Sizes are in bytes, and bad lists block numbers such as "0,1", with null for none.
    void make(unsigned type, uint32_t size, uint32_t es, uint32_t ws, uint32_t oob, const char *bad = nullptr) {
        plat_mtd_geometry g{type, size, es, ws, oob, bad};
        ASSERT_EQ(plat_mtd_emul_create(kEnv, &g, 5), 0);
    }
    // Puts raw bytes at an offset of the partition file.
    void put_at(uint64_t off, const std::string &bytes) {
        // Writing to the backing file goes round the emulation, so nothing is logged and old bits
        // do not limit the new bytes. The file must already exist, so make() comes first.
        std::string f = file(kEnv);
        int fd = open(f.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)off), (ssize_t)bytes.size());
        close(fd);
    }
    std::string get(const char *name, size_t size = 64, int *rc = nullptr) {
        // The 'Z' fill shows whether the store wrote anything: for an absent key the text is empty
        // only if a zero byte was really put in the buffer. Without rc the call must succeed; with
        // it the caller checks the code.
        std::vector<char> buf(size, 'Z');
        int r = env_get_value(name, buf.data(), size);
        if (rc) *rc = r;
        else EXPECT_EQ(r, 0);
        return std::string(buf.data());
    }
    std::string at(uint64_t off) { return read(kEnv).substr(off, ENV_SIZE); }
};

TEST_F(EnvDev, NorAndDataFlashEraseThenWrite) {
    for (unsigned type : {MTD_NORFLASH, MTD_DATAFLASH}) {
        // Each pass needs an empty log, as the exact operations are compared below.
        plat_emul_reset();
        make(type, 65536, 16384, 1, 0);
        put_at(0, block_bytes({"bootdelay=3", "stg_mode=safeup"}));
        EXPECT_EQ(get("stg_mode"), "safeup");
        EXPECT_EQ(get("bootdelay"), "3");
        EXPECT_EQ(get("absent"), "");
        EXPECT_EQ(op_letters(kEnv), "");
        EXPECT_EQ(env_set_value("stg_install", "1"), 0);
        auto v = ops(kEnv);
        // 65,536 / 16,384 gives four erases, though the block fills only 4,096 bytes of the first
        // one. Everything behind it therefore ends up as 0xFF.
        ASSERT_EQ(op_letters(kEnv), "EEEEW");  // the whole partition, then the block
        EXPECT_EQ(v[4].offset, 0u);
        EXPECT_EQ(v[4].length, ENV_SIZE);
        EXPECT_EQ(at(0), block_bytes({"bootdelay=3", "stg_mode=safeup", "stg_install=1"}));
        EXPECT_EQ(read(kEnv).substr(ENV_SIZE), std::string(65536 - ENV_SIZE, '\xff'));
    }
}

TEST_F(EnvDev, Type8WritesWithoutErase) {
    make(8, 65536, 16384, 512, 16);
    // Nothing is erased on this type, so the area starts out as 0xFF, the state in which a write
    // that can only clear bits may store any value.
    put_at(0, std::string(ENV_SIZE, '\xff'));
    EXPECT_EQ(env_set_value("a", "1"), 0);
    EXPECT_EQ(op_letters(kEnv), "W");
    EXPECT_EQ(get("a"), "1");
}

TEST_F(EnvDev, UnsupportedFlash) {
    make(1, 65536, 16384, 1, 0);
    int rc = 0;
    std::string out = captured([&] { get("a", 8, &rc); });
    EXPECT_EQ(rc, -14);
    EXPECT_THAT(out, HasSubstr("unsupported flash:1\n"));
    out = captured([&] { EXPECT_EQ(env_set_value("a", "1"), -14); });
    EXPECT_THAT(out, HasSubstr("unsupported flash:1\n"));
}

TEST_F(EnvDev, WrongCrcReadsEmpty) {
    make(MTD_NORFLASH, 65536, 16384, 1, 0);
    std::string b = block_bytes({"a=1"});
    // One bit of the stored CRC is flipped while the entry stays intact, so an empty result can
    // only come from the CRC check.
    b[0] ^= 1;
    put_at(0, b);
    int rc = 1;
    std::string v;
    std::string out = captured([&] { v = get("a", 64, &rc); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(v, "");
    EXPECT_THAT(out, HasSubstr("failed to crc,clear all"));
    // A wrong CRC is not an error for a set: it starts from an empty block, so "a=1" is lost and
    // only "b=2" is saved.
    captured([&] { EXPECT_EQ(env_set_value("b", "2"), 0); });
    EXPECT_EQ(at(0), block_bytes({"b=2"}));
}

TEST_F(EnvDev, NandFirstBlockBad) {
    make(MTD_NANDFLASH, 4 * 16384, 16384, 512, 16, "0");
    // Block 0 is bad, so the environment lives in the next one, at 16,384. Reading and saving must
    // skip alike, or a saved block would not be found again.
    put_at(16384, block_bytes({"x=1"}));
    EXPECT_EQ(get("x"), "1");
    EXPECT_EQ(env_set_value("y", "2"), 0);
    auto v = ops(kEnv);
    // NAND erases just the block it writes, unlike the whole partition on NOR.
    ASSERT_EQ(op_letters(kEnv), "EW");
    EXPECT_EQ(v[0].offset, 16384u);
    EXPECT_EQ(v[1].offset, 16384u);
    EXPECT_EQ(v[1].length, ENV_SIZE);
    EXPECT_EQ(at(16384), block_bytes({"x=1", "y=2"}));
    EXPECT_TRUE(crc_ok(at(16384)));
    EXPECT_EQ(get("y"), "2");
}

TEST_F(EnvDev, NandReadFailuresKeepTheEnvironment) {
    struct Case {
        int fault;
        unsigned long arg;
        const char *msg;
    } cases[] = {{PLAT_FAULT_SHORT_READ, 100, "failed to read,"}, {PLAT_FAULT_READ_ERROR, 0, "failed to nand read,"}};
    for (auto c : cases) {
        plat_emul_reset();
        make(MTD_NANDFLASH, 4 * 16384, 16384, 512, 16);
        put_at(0, block_bytes({"keep=me"}));
        ASSERT_EQ(plat_emul_fault(kEnv, c.fault, -1, c.arg, 1), 0);
        int rc = 0;
        std::string out = captured([&] { get("keep", 64, &rc); });
        EXPECT_EQ(rc, -14);
        EXPECT_THAT(out, HasSubstr(c.msg));
        EXPECT_THAT(out, HasSubstr("failed to init env,"));
        // The fault was armed for one use and the read above spent it, so it has to be armed again
        // for the set.
        ASSERT_EQ(plat_emul_fault(kEnv, c.fault, -1, c.arg, 1), 0);
        // A set reads the block before changing it. After a failed read it must stop, since going
        // on with an empty block would wipe the other entries; this differs from a wrong CRC,
        // where an empty block is the accepted start.
        out = captured([&] { EXPECT_EQ(env_set_value("other", "1"), -14); });
        EXPECT_EQ(op_letters(kEnv), "");  // nothing saved
        EXPECT_EQ(get("keep"), "me");
    }
    // the same on NOR
    plat_emul_reset();
    make(MTD_NORFLASH, 65536, 16384, 1, 0);
    put_at(0, block_bytes({"keep=me"}));
    ASSERT_EQ(plat_emul_fault(kEnv, PLAT_FAULT_SHORT_READ, -1, 100, 1), 0);
    std::string out = captured([&] { EXPECT_EQ(env_set_value("other", "1"), -14); });
    EXPECT_THAT(out, HasSubstr("failed to nor/dataflash read,"));
    EXPECT_EQ(op_letters(kEnv), "");
}

TEST_F(EnvDev, NandSaveFailures) {
    // no block takes the data
    make(MTD_NANDFLASH, 2 * 16384, 16384, 512, 16, "0,1");
    std::string out = captured([&] {
        env_block b = make_block({"a=1"});
        int fd = plat_dev_open(kEnv, O_RDWR);
        ASSERT_GE(fd, 0);
        // The save is called directly, because a set would first have to read from a partition
        // without a single good block.
        EXPECT_EQ(env_save(fd, &b), -14);
        plat_dev_close(fd);
    });
    EXPECT_THAT(out, HasSubstr("Skipping bad block at 0x00000000\nSkipping bad block at 0x00004000\n"));

    // a block that will not erase is retired and the next one used; reading finds it there
    plat_emul_reset();
    make(MTD_NANDFLASH, 4 * 16384, 16384, 512, 16);
    put_at(0, block_bytes({"a=1"}));
    ASSERT_EQ(plat_emul_fault(kEnv, PLAT_FAULT_ERASE_FAIL, 0, 0, 1), 0);
    out = captured([&] { EXPECT_EQ(env_set_value("b", "2"), 0); });
    EXPECT_THAT(out, HasSubstr("MTD Erase failure: "));
    // The failed erase leaves no E of its own. B is the bad mark on block 0, and E and W are the
    // erase and write of block 1.
    EXPECT_EQ(op_letters(kEnv), "BEW");
    // "a" survives because the block was read before the erase. The reader now skips block 0 and
    // finds the new copy in block 1.
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("b"), "2");

    // a block that turns bad while erasing
    plat_emul_reset();
    make(MTD_NANDFLASH, 4 * 16384, 16384, 512, 16);
    ASSERT_EQ(plat_emul_fault(kEnv, PLAT_FAULT_ERASE_GOES_BAD, 0, 0, 1), 0);
    captured([&] { EXPECT_EQ(env_set_value("b", "2"), 0); });
    EXPECT_EQ(get("b"), "2");

    // bad-block query error and failed write end the save
    struct Case {
        int fault;
        const char *msg;
    } cases[] = {{PLAT_FAULT_GETBAD_ERRNO, "failed to MEMGETBADBLOCK,"}, {PLAT_FAULT_WRITE_ERROR, "failed to nand write,"},
                 {PLAT_FAULT_SHORT_WRITE, "failed to nand write,"}};
    for (auto c : cases) {
        plat_emul_reset();
        make(MTD_NANDFLASH, 4 * 16384, 16384, 512, 16);
        // The argument depends on the fault: a byte count for the short write, here one 512-byte
        // page, and an error number for the others.
        ASSERT_EQ(plat_emul_fault(kEnv, c.fault, -1, c.fault == PLAT_FAULT_SHORT_WRITE ? 512 : EIO, -1), 0);
        env_block b = make_block({"a=1"});
        int fd = plat_dev_open(kEnv, O_RDWR);
        ASSERT_GE(fd, 0);
        out = captured([&] { EXPECT_EQ(env_save(fd, &b), -14); });
        plat_dev_close(fd);
        EXPECT_THAT(out, HasSubstr(c.msg));
    }
}

TEST_F(EnvDev, NorSaveFailures) {
    make(MTD_NORFLASH, 65536, 16384, 1, 0);
    // The three faults hit ever different steps of a save on the same descriptor. Each is spent by
    // one call, so the next save gets past that step: first the erase fails, then the write, then
    // the geometry query.
    ASSERT_EQ(plat_emul_fault(kEnv, PLAT_FAULT_ERASE_FAIL, -1, 0, 1), 0);
    env_block b = make_block({"a=1"});
    int fd = plat_dev_open(kEnv, O_RDWR);
    ASSERT_GE(fd, 0);
    std::string out = captured([&] { EXPECT_EQ(env_save(fd, &b), -14); });
    EXPECT_THAT(out, HasSubstr("failed to lseek erase,"));
    ASSERT_EQ(plat_emul_fault(kEnv, PLAT_FAULT_SHORT_WRITE, -1, 100, 1), 0);
    out = captured([&] { EXPECT_EQ(env_save(fd, &b), -14); });
    EXPECT_THAT(out, HasSubstr("failed to nor/dataflash write,4096,"));
    ASSERT_EQ(plat_emul_fault(kEnv, PLAT_FAULT_IOCTL_FAIL, -1, MEMGETINFO, 1), 0);
    out = captured([&] { EXPECT_EQ(env_save(fd, &b), -14); });
    // The whole output is compared, so this message must come alone and ends without a newline.
    EXPECT_EQ(out, "failed to info mtd,Input/output error");
    plat_dev_close(fd);
}

TEST_F(EnvDev, NandZeroSizesRefused) {
    struct Case {
        // Erase size and page size are zeroed in turn. Reading and saving must each refuse both,
        // before any operation reaches the flash.
        uint32_t es, ws;
    } cases[] = {{0, 512}, {16384, 0}};
    for (auto c : cases) {
        plat_emul_reset();
        make(MTD_NANDFLASH, 65536, c.es, c.ws, 16);
        int rc = 0;
        std::string out = captured([&] { get("a", 8, &rc); });
        EXPECT_EQ(rc, -14);
        EXPECT_THAT(out, HasSubstr("invalid flash geometry,"));
        env_block b = make_block({"a=1"});
        int fd = plat_dev_open(kEnv, O_RDWR);
        ASSERT_GE(fd, 0);
        out = captured([&] { EXPECT_EQ(env_save(fd, &b), -14); });
        plat_dev_close(fd);
        EXPECT_THAT(out, HasSubstr("invalid flash geometry,"));
        EXPECT_EQ(op_letters(kEnv), "");
    }
}

TEST_F(EnvDev, SetValuesIsAllOrNothing) {
    make(MTD_NORFLASH, 65536, 16384, 1, 0);
    put_at(0, block_bytes({"stg_mode=safeup", "BOOTMODE=x", "stg_sys_mode=1"}));
    const char *names[] = {"stg_bk_kernel", "stg_bk_rfs", "stg_bk", "stg_mode", "BOOTMODE", "stg_install", "stg_sys_mode"};
    const char *vals[] = {"0", "0", "0", nullptr, nullptr, "0", "0"};
    EXPECT_EQ(env_set_values(names, vals, 7), 0);
    // The result follows the order of the names array, not the old block: the null values removed
    // stg_mode and BOOTMODE, and stg_sys_mode was replaced and so moved to the end.
    EXPECT_EQ(at(0), block_bytes({"stg_bk_kernel=0", "stg_bk_rfs=0", "stg_bk=0", "stg_install=0", "stg_sys_mode=0"}));
    // The reset empties the log, so the check below sees only the failing call. The partition
    // itself stays and is used again further down.
    plat_emul_reset();
    // a pair that does not fit: nothing is written
    std::string big(ENV_SIZE, 'v');
    const char *n2[] = {"a", "b"};
    // "a" fits and is set in memory first, but "b" with its 4,096 characters exceeds the
    // 4,092-byte area, so the change to "a" must not reach the flash either.
    const char *v2[] = {"1", big.c_str()};
    std::string out = captured([&] { EXPECT_EQ(env_set_values(n2, v2, 2), -14); });
    EXPECT_THAT(out, HasSubstr("env overflow, \"b\" deleted\nfailed to set env,"));
    EXPECT_EQ(op_letters(kEnv), "");
    // deleting an absent key still writes the block back
    const char *n3[] = {"nothere"};
    const char *v3[] = {nullptr};
    EXPECT_EQ(env_set_values(n3, v3, 1), 0);
    EXPECT_EQ(op_letters(kEnv), "EEEEW");
}

TEST_F(EnvDev, GetValueCutsToBuffer) {
    make(MTD_NORFLASH, 65536, 16384, 1, 0);
    put_at(0, block_bytes({"k=abcdefgh"}));
    // The size includes the zero byte: 4 leaves room for three characters, 1 for none, and 9 holds
    // all eight. A cut value still returns 0, so the caller is not told of it.
    EXPECT_EQ(get("k", 4), "abc");
    EXPECT_EQ(get("k", 1), "");
    EXPECT_EQ(get("k", 9), "abcdefgh");
}

TEST_F(EnvDev, MissingPartition) {
    std::vector<char> buf(8);
    std::string out = captured([&] { EXPECT_EQ(env_get_value("a", buf.data(), buf.size()), -14); });
    EXPECT_THAT(out, HasSubstr("failed to open mtd,"));
    EXPECT_THAT(out, HasSubstr(",/dev/mtd3\n"));
    // For the same missing partition a set returns -22 where a get returns -14, so the two codes
    // must not be merged.
    out = captured([&] { EXPECT_EQ(env_set_value("a", "1"), -22); });
    EXPECT_THAT(out, HasSubstr("failed to open mtd,"));
}

TEST_F(EnvDev, ReadsMkenvimageOutput) {
    std::string mk = testutil::which("mkenvimage");
    if (mk.empty()) GTEST_SKIP() << "mkenvimage (u-boot-tools) not installed";
    std::string txt = dir_ / "env.txt", img = dir_ / "env.bin";
    testutil::write_file(txt, "bootcmd=run nand_boot; echo done\nbootdelay=3\nstg_bk_kernel=1\nethaddr=00:11:22:33:44:55\n");
    // The size has to equal ENV_SIZE, because the CRC covers everything after its own four bytes;
    // an image of another length would not verify.
    auto r = testutil::run({mk, "-s", "4096", "-o", img, txt});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bin = testutil::read_file(img);
    ASSERT_EQ(bin.size(), ENV_SIZE);
    make(MTD_NORFLASH, 65536, 16384, 1, 0);
    put_at(0, bin);
    std::string out = captured([&] {
        EXPECT_EQ(get("bootcmd", 128), "run nand_boot; echo done");
        EXPECT_EQ(get("bootdelay"), "3");
        EXPECT_EQ(get("stg_bk_kernel"), "1");
        EXPECT_EQ(get("ethaddr"), "00:11:22:33:44:55");
        // Only stg_bk_kernel is in the image, so the shorter name must not find it by its prefix.
        EXPECT_EQ(get("stg_bk"), "");
    });
    EXPECT_EQ(out, "");  // the CRC matched
    // and what we write back keeps a valid CRC for the boot loader
    EXPECT_EQ(env_set_value("stg_bk", "1"), 0);
    EXPECT_TRUE(crc_ok(at(0)));
    EXPECT_EQ(get("bootcmd", 128), "run nand_boot; echo done");
}

}  // namespace
