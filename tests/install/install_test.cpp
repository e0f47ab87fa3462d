// The installer on emulated partitions, in process: block types, partition
// writers and their buffers, padding, simulation and discard, the header and
// data checks, write failures, and the environment bookkeeping.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "install_fixture.h"
#include "plat_device.h"

using namespace installtest;
using imgsmith::install_settings;
using imgtest::Block;
using imgtest::Rom;
using testutil::random_bytes;

namespace {

constexpr uint32_t KiB = 1024;

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// None of these types needs its target: partition 4 is never created, the run still returns 0, and
// the last check shows that no block made it appear.
TEST_F(Phone, BlocksWithoutActionStillRunTheBookkeeping) {
    std::vector<Block> blocks;
    for (uint32_t t : {0u, 2u, 3u, 7u, 8u})
        blocks.push_back(block(t, 4, "b" + std::to_string(t), "payload"));
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), blocks)), 0) << out;
    EXPECT_EQ(env(), done_env());
    EXPECT_FALSE(testutil::file_exists(dir / "dev/mtd4"));
}

TEST_F(Phone, BlockFileIsInstalled) {
    nor(4, 128 * KiB, 64 * KiB);
    std::string data = random_bytes(5000, 3);
    // block_bytes is passed without a ROM header around it, so this covers a file that begins
    // directly with a block.
    EXPECT_EQ(execute(imgtest::block_bytes(block(6, 4, "app", data))), 0) << out;
    EXPECT_EQ(mtd(4).substr(0, 5000), data);
    // With a page size of 1 the 5000 bytes need no padding; 0xff up to the end shows that the
    // whole partition was erased, not just the part written.
    EXPECT_EQ(mtd(4).substr(5000), std::string(128 * KiB - 5000, '\xff'));
}

TEST_F(Phone, RefusedTypesFailUnlessSkipped) {
    nor(4, 128 * KiB, 64 * KiB);
    std::string data = random_bytes(100, 4);
    for (uint32_t bad_type : {1u, 10u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad_type);
        // A witness for the bookkeeping: a failed run has to leave stg_bk=7 alone, while a
        // complete one replaces it with 0.
        env_preset({{"stg_bk", "7"}});
        std::vector<Block> blocks = {block(0, 0, "none", "x"), block(bad_type, 4, "bin", data), block(6, 4, "nor", data)};
        // Read again in each round, because the skipbad run of the round before has written mtd4.
        std::string before = mtd(4);
        EXPECT_EQ(execute(imgtest::rom_image(Rom(), blocks)), -14) << out;
        EXPECT_EQ(mtd(4), before);  // the walk stopped before the third block
        auto e = env();
        // stg_install=1 stays behind after a failed run; only a complete one sets it to 0.
        EXPECT_NE(std::find(e.begin(), e.end(), "stg_install=1"), e.end());
        EXPECT_NE(std::find(e.begin(), e.end(), "stg_bk=7"), e.end());

        install_settings s;
        s.skipbad = 1;
        EXPECT_EQ(execute(imgtest::rom_image(Rom(), blocks), s), 0) << out;
        // The number is the index of the skipped block, not a count: the refused block is second
        // here, and tests with the bad block in front expect 0.
        EXPECT_TRUE(contains(out, "!!!!!!<<<skip 1 bad block>>>!!!!!!\n")) << out;
        EXPECT_EQ(mtd(4).substr(0, 100), data);
        // The expected mode follows from what the failed run left: a last entry of stg_sys_mode=1
        // would flip to 0, anything else gives 1.
        EXPECT_EQ(env(), done_env(e.back() == "stg_sys_mode=1" ? "0" : "1"));
        plat_emul_reset();
        // Back to erased bytes, so the next type starts without stg_ entries from this round.
        testutil::write_file(dir / "dev/mtd3", std::string(128 * KiB, '\xff'));
    }
}

TEST_F(Phone, OptionListSelectsPartitions) {
    nor(4, 128 * KiB, 64 * KiB);
    nor(5, 128 * KiB, 64 * KiB);
    std::string a = random_bytes(3000, 5), b = random_bytes(3000, 6);
    std::string before4 = mtd(4);
    install_settings s;
    s.verbose = 1;
    // Id 9 matches no block in the image and does no harm; id 4 is not listed, so its block is
    // passed over without making the run fail.
    s.ids[0] = 9;
    s.ids[1] = 5;
    s.id_count = 2;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 4, "a", a), block(6, 5, "b", b)}), s), 0) << out;
    EXPECT_EQ(mtd(4), before4);
    EXPECT_EQ(mtd(5).substr(0, 3000), b);
    EXPECT_TRUE(contains(out, "skiping block,mtd4...\n")) << out;
    EXPECT_FALSE(contains(out, "skiping block,mtd5")) << out;
    EXPECT_TRUE(contains(out, "rom execute:done\n"));
}

TEST_F(Phone, NandOobRecordsAndTailPadding) {
    // 2048/64 pages, 64 pages per erase block: a 135,168-byte buffer, and a
    // tail of 100 bytes padded to one record of 2,112.
    const uint32_t page = 2048, oob = 64, erase = 64 * page, rec = page + oob;
    // Each record in the image is a 2,048-byte page followed by its 64 OOB bytes. One erase block
    // is 64 * 2,112 = 135,168 bytes of image, and the extra 100 bytes make the 135,268 expected in
    // the decode line.
    nand(4, 4 * erase, erase, page, oob);
    std::string data = random_bytes(64 * rec + 100, 8);
    install_settings s;
    s.verbose = 1;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(5, 4, "oob", data)}), s), 0) << out;
    EXPECT_TRUE(contains(out, "decode2flash: write align=135168:2112\n")) << out;
    EXPECT_TRUE(contains(out, "write pad = 100   ,align = 2112  \n")) << out;
    EXPECT_TRUE(contains(out, "decode: 135268   ?=135268   done\n")) << out;
    std::string part = mtd(4);
    // The partition file holds page data only, so page p sits at p * 2,048 there but at p * 2,112
    // in the image.
    for (uint32_t p = 0; p < 64; p++)
        ASSERT_EQ(part.substr(p * page, page), data.substr(p * rec, page)) << p;
    EXPECT_EQ(part.substr(64 * page, 100), data.substr(64 * rec, 100));
    EXPECT_EQ(part.substr(64 * page + 100), std::string(4 * erase - 64 * page - 100, '\xff'));
    // OOB free bytes (2..39 on a 64-byte area) come from the record.
    std::string oobs = testutil::read_file(dir / "dev/mtd4.oob");
    // 64 full pages plus the padded one; ASSERT, because substr below throws when its start lies
    // past the end.
    ASSERT_GE(oobs.size(), (size_t)65 * oob);
    EXPECT_EQ(oobs.substr(2, 38), data.substr(page + 2, 38));
    EXPECT_EQ(oobs.substr(64 * oob, oob), std::string(oob, '\xff'));  // padded record
}

// The two numbers in the align line are the buffer size and the unit the tail is rounded up to.
// block_align changes that unit from a page to a whole buffer: 3000 bytes become 6 * 512 = 3072,
// or 16384. With OOB records both are counted in 528-byte records, 32 of which make 16896. The
// device decides the page size, not the block type, as the two rows with a mismatched pair show.
TEST_F(Phone, AlignmentTable) {
    struct Case {
        const char *what;
        uint32_t type;
        bool nand_dev;
        int block_align;
        uint32_t len;
        const char *align_line;
        const char *pad_line;
    };
    const uint32_t erase = 16 * KiB;
    const Case cases[] = {
        {"nand raw page", 4, true, 0, 3000, "write align=16384:512\n", "write pad = 3000  ,align = 3072  \n"},
        {"nand raw block", 4, true, 1, 3000, "write align=16384:16384\n", "write pad = 3000  ,align = 16384 \n"},
        {"nor-raw on nand", 6, true, 0, 600, "write align=16384:512\n", "write pad = 600   ,align = 1024  \n"},
        {"nand oob block", 5, true, 1, 528 * 3, "write align=16896:16896\n", "write pad = 1584  ,align = 16896 \n"},
        {"nor page 1", 6, false, 0, 1000, "write align=16384:1\n", "write pad = 1000  ,align = 1000  \n"},
        {"nor block", 6, false, 1, 1000, "write align=16384:16384\n", "write pad = 1000  ,align = 16384 \n"},
        {"nand-raw on nor", 4, false, 0, 1000, "write align=16384:1\n", "write pad = 1000  ,align = 1000  \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Partition 4 changes between NAND and NOR from row to row, which is why each round ends
        // with an emulator reset.
        if (c.nand_dev)
            nand(4, 8 * erase, erase, 512, 16);
        else
            nor(4, 8 * erase, erase, 1);
        std::string data = random_bytes(c.len, 9);
        install_settings s;
        s.verbose = 1;
        s.block_align = c.block_align;
        // Neither the 0xff of erased flash nor the default fill, so padding and untouched flash
        // can be told apart below.
        s.pad = 0x5A;
        EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(c.type, 4, "p", data)}), s), 0) << out;
        EXPECT_TRUE(contains(out, c.align_line)) << out;
        EXPECT_TRUE(contains(out, c.pad_line)) << out;
        std::string part = mtd(4);
        if (c.type == 5) {
            // The 1584 bytes are three 528-byte records, of which only the first 512 bytes each
            // land in the partition; the fourth page is the first one made of padding.
            for (uint32_t p = 0; p < 3; p++)
                EXPECT_EQ(part.substr(p * 512, 512), data.substr(p * 528, 512));
            EXPECT_EQ(part.substr(3 * 512, 512), std::string(512, '\x5a'));  // pad records
        } else {
            EXPECT_EQ(part.substr(0, c.len), data);
            size_t g = 0;
            // Takes the padded length out of the expected line itself: "align =" is 7 characters
            // and %zu skips the blanks, so the first row gives 3072 and 72 fill bytes after its
            // 3000. Every pad_line has to contain that text, or strstr returns null. With page
            // size 1, g equals len and the fill is empty.
            sscanf(strstr(c.pad_line, "align =") + 7, "%zu", &g);
            EXPECT_EQ(part.substr(c.len, g - c.len), std::string(g - c.len, '\x5a'));
            EXPECT_EQ(part.substr(g), std::string(part.size() - g, '\xff'));
        }
        plat_emul_reset();
    }
}

TEST_F(Phone, WholeBuffersReachTheWriter) {
    // Page size 1 keeps the tail at its real length: 131,082 bytes are two full erase blocks and
    // 10 bytes at offset 131072.
    nor(4, 256 * KiB, 64 * KiB, 1);
    std::string data = random_bytes(64 * KiB * 2 + 10, 10);
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 4, "p", lzma_payload(data), 1)})), 0) << out;
    EXPECT_EQ(mtd(4).substr(0, data.size()), data);
    // Two calls: the first, without a buffer, returns the number of operations and so sizes the
    // vector, the second fills it. The parentheses matter, as they select the constructor that
    // takes a size.
    std::vector<plat_emul_op> ops(plat_emul_ops("/dev/mtd4", nullptr, 0));
    plat_emul_ops("/dev/mtd4", ops.data(), ops.size());
    std::string writes;
    for (auto &o : ops)
        if (o.op == 'W')
            writes += std::to_string(o.offset) + ":" + std::to_string(o.length) + " ";
    // one erase block per writer call (nor_write may split it), the tail last
    EXPECT_TRUE(contains(writes, "131072:10 ")) << writes;
}

TEST_F(Phone, PayloadCodings) {
    nor(4, 512 * KiB, 64 * KiB);
    std::string data = random_bytes(150000, 12);
    // A long run inside random data gives the LZMA case a stretch that compresses well beside one
    // that does not.
    data.replace(1000, 20000, std::string(20000, 'z'));
    struct Case {
        uint32_t cypher;
        std::string payload;
    };
    const Case cases[] = {
        {0, data},
        {1, lzma_payload(data)},
        {2, "stored as is: run-length data is not decoded here"},
        {128, data},
        {129, data},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cypher);
        EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 4, "p", c.payload, c.cypher)})), 0) << out;
        // Only cypher 1 changes the bytes on the way; for 0, 2, 128 and 129 the partition must
        // hold the payload exactly as stored.
        const std::string &want = c.cypher == 1 ? data : c.payload;
        EXPECT_EQ(mtd(4).substr(0, want.size()), want);
    }
    // An unknown cypher fails the block instead of falling back to a plain copy.
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 4, "p", data, 5)})), -14);
    EXPECT_TRUE(contains(out, "invalid extract type,5\n")) << out;
}

TEST_F(Phone, CorruptLzmaStreamFailsItsBlock) {
    nor(4, 512 * KiB, 64 * KiB);
    std::string data = random_bytes(100000, 14);
    std::string payload = lzma_payload(data);
    // Half the stream is gone from the payload before the image is built, so the block header
    // describes the shortened payload and the failure has to come from the decoder.
    payload.resize(payload.size() / 2);  // cut short
    std::string img = imgtest::rom_image(Rom(), {block(6, 4, "k", payload, 1)});
    EXPECT_EQ(execute(img), -14);
    EXPECT_TRUE(contains(out, "failed to decode by cypher(1)!\n")) << out;
    auto e = env();
    EXPECT_NE(std::find(e.begin(), e.end(), "stg_install=1"), e.end());
    std::string garbage = lzma_payload(data);
    // An LZMA-Alone header takes 13 bytes (properties, dictionary size, uncompressed size).
    // Starting behind it leaves the header valid, so the decoder starts up and meets the damage in
    // the coded data.
    for (size_t i = 13; i < garbage.size(); i += 7)
        garbage[i] = (char)~garbage[i];
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 4, "k", garbage, 1)})), -14);
    EXPECT_TRUE(contains(out, "failed to decode by cypher(1)!\n")) << out;
}

TEST_F(Phone, SimulateWritesTheFakeFileBackToBack) {
    // NAND with a bad second erase block: the device skips it, the file does not.
    const uint32_t erase = 16 * KiB;
    nand(5, 8 * erase, erase, 512, 16, "1");
    std::string before = mtd(5);
    // 49,852 bytes: three full buffers and a tail of 700, which rounds up to 1024 with 324 fill
    // bytes. Three erase blocks also reach past the bad one, where a copy of the device layout
    // would show a gap.
    std::string data = random_bytes(3 * erase + 700, 15);
    install_settings s;
    s.simulate = 1;
    s.verbose = 1;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(4, 5, "kernel", data)}), s), 0) << out;
    EXPECT_TRUE(contains(out, "open fake:fake-mtd5-kernel\n")) << out;
    EXPECT_TRUE(contains(out, "decode2fake: write align=16384:512\n")) << out;
    EXPECT_EQ(mtd(5), before);  // neither erased nor written
    std::string fake = testutil::read_file(dir / "work/fake-mtd5-kernel");
    ASSERT_EQ(fake.size(), data.size() + 324);  // tail padded to a page
    EXPECT_EQ(fake.substr(0, data.size()), data);
    EXPECT_EQ(fake.substr(data.size()), std::string(324, '\xff'));
    struct stat st;
    ASSERT_EQ(stat((dir / "work/fake-mtd5-kernel").c_str(), &st), 0);
    // The 07777 mask takes in the setuid, setgid and sticky bits too, so they have to be clear.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Phone, SimulationFileNames) {
    nor(5, 128 * KiB, 64 * KiB);
    install_settings s;
    s.simulate = 1;
    // The block name is one file-name component.
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 5, "../../x/y", "abc")}), s), 0) << out;
    // Slashes turn into underscores while the dots stay; without a separator they cannot lead out
    // of the working directory. The content is exactly "abc", as NOR with page size 1 needs no
    // fill.
    EXPECT_EQ(testutil::read_file(dir / "work/fake-mtd5-.._.._x_y"), "abc");
    // A symbolic link in its place is not followed.
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "work/fake-mtd5-link").c_str()), 0);
    // The link now leads to an existing file, so an open that followed it would succeed; unchanged
    // content shows that it was neither truncated nor written.
    testutil::write_file(dir / "victim", "keep");
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 5, "link", "abc")}), s), -14);
    EXPECT_TRUE(contains(out, "failed to open fake mtd,")) << out;
    EXPECT_EQ(testutil::read_file(dir / "victim"), "keep");
}

TEST_F(Phone, DiscardErasesAndWritesNothing) {
    nor(4, 128 * KiB, 64 * KiB);
    install_settings s;
    s.discard = 1;
    s.verbose = 1;
    // 70,000 bytes are one buffer of 65,536 and a tail of 4,464, the two lengths looked for in the
    // output. They count decoded bytes, so the LZMA stream is still unpacked although nothing is
    // written.
    std::string data = random_bytes(70000, 16);
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 4, "p", lzma_payload(data), 1)}), s), 0) << out;
    // The partition starts with other content, so 0xff throughout comes from the erase.
    EXPECT_EQ(mtd(4), std::string(128 * KiB, '\xff'));
    EXPECT_TRUE(contains(out, "discard pad = 4464  ,align = 4464  \n\n")) << out;
    EXPECT_TRUE(contains(out, "discard     :65536   ,mtd_offset:0x00000000,buf_offset:0       \n")) << out;
}

TEST_F(Phone, SystemModeFlips) {
    struct Case {
        const char *before;  // nullptr: absent
        const char *after;
    };
    // Only the exact value "1" flips to "0"; anything else, or no value, becomes "1". "11" would
    // catch a comparison that looks at the first character alone.
    const Case cases[] = {{"1", "0"}, {"0", "1"}, {nullptr, "1"}, {"11", "1"}, {"yes", "1"}};
    for (const auto &c : cases) {
        // Starts each case from an erased environment, so the result of the case before cannot
        // supply the mode.
        testutil::write_file(dir / "dev/mtd3", std::string(128 * KiB, '\xff'));
        if (c.before)
            env_preset({{"stg_sys_mode", c.before}, {"stg_mode", "safeup"}, {"BOOTMODE", "x"}, {"other", "v"}});
        else
            env_preset({{"stg_mode", "safeup"}, {"BOOTMODE", "x"}, {"other", "v"}});
        EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(0, 0, "n", "")})), 0) << out;
        // stg_mode and BOOTMODE are preset but not expected back: a complete install removes them.
        // Foreign entries survive and come before the rewritten ones, and the comparison checks
        // that order too.
        std::vector<std::string> want = {"other=v"};
        for (auto &e : done_env(c.after))
            want.push_back(e);
        EXPECT_EQ(env(), want) << (c.before ? c.before : "absent");
    }
}

TEST_F(Phone, Backups) {
    nor(5, 256 * KiB, 64 * KiB);
    nor(6, 256 * KiB, 64 * KiB);
    nor(7, 256 * KiB, 64 * KiB);
    nor(8, 256 * KiB, 64 * KiB);
    std::string k = random_bytes(70000, 17), r = random_bytes(9000, 18);
    // The image targets partitions 7 and 8; these two requests add copies of the kernel in 5 and
    // of the rfs in 6.
    env_preset({{"stg_bk_kernel", "1"}, {"stg_bk_rfs", "1"}});
    std::string img = imgtest::rom_image(Rom(), {block(6, 7, "kernel", lzma_payload(k), 1), block(6, 8, "rfs", r)});
    EXPECT_EQ(execute(img), 0) << out;
    EXPECT_EQ(mtd(7).substr(0, k.size()), k);
    // The copy holds the decoded kernel, the same bytes as partition 7, not the LZMA payload from
    // the image.
    EXPECT_EQ(mtd(5).substr(0, k.size()), k);
    EXPECT_EQ(mtd(8).substr(0, r.size()), r);
    EXPECT_EQ(mtd(6).substr(0, r.size()), r);
    EXPECT_TRUE(contains(out, "kernel backup start\nkernel backup end\nrfs backup start.\nrfs backup end.\n")) << out;
    // The requests are answered once: both keys are back at 0, so the next install makes no copies
    // unless they are set again.
    EXPECT_EQ(env(), done_env());

    // Only the keys set to "1" ask for a copy; an image without such a block has none to give.
    testutil::write_file(dir / "dev/mtd5", std::string(256 * KiB, 'k'));
    // A known fill in both backup partitions, so a stray erase shows as clearly as a stray write.
    testutil::write_file(dir / "dev/mtd6", std::string(256 * KiB, 'r'));
    // Two different reasons for no copy: the kernel is asked for but absent from the image, while
    // the rfs is present but "yes" does not count as a request.
    env_preset({{"stg_bk_kernel", "1"}, {"stg_bk_rfs", "yes"}});
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 8, "rfs", r)})), 0) << out;
    EXPECT_EQ(mtd(5), std::string(256 * KiB, 'k'));
    EXPECT_EQ(mtd(6), std::string(256 * KiB, 'r'));
    EXPECT_FALSE(contains(out, "backup start")) << out;
    EXPECT_TRUE(contains(out, "kernel backup:no kernel block in the image\n")) << out;
}

// A backup that fails does not fail the install: the bookkeeping still runs.
TEST_F(Phone, FailedBackupIsNotLookedAt) {
    // Partition 5, where the kernel copy goes, is left out on purpose, so the install itself works
    // and the backup cannot open its target.
    nor(7, 256 * KiB, 64 * KiB);
    std::string k = random_bytes(5000, 24);
    env_preset({{"stg_bk_kernel", "1"}, {"stg_sys_mode", "1"}});
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 7, "kernel", k)})), 0) << out;
    EXPECT_EQ(mtd(7).substr(0, k.size()), k);
    EXPECT_TRUE(contains(out, "kernel backup start\nfailed to open mtd,No such file or directory,/dev/mtd5\n"
                              "kernel backup end\n")) << out;
    // The failure is not treated as a bad block either, so no skip line appears even though the
    // run returns 0.
    EXPECT_FALSE(contains(out, "skip")) << out;
    // The mode going from "1" to "0" shows that the bookkeeping ran to its end.
    EXPECT_EQ(env(), done_env("0"));
}

TEST_F(Phone, HeaderAndDataChecksGuardTheWrite) {
    nor(4, 128 * KiB, 64 * KiB);
    std::string data = random_bytes(2000, 19);
    std::string before = mtd(4);
    struct Case {
        const char *what;
        Block b;
        uint32_t flags;
        int rc;
        const char *msg;
    };
    Block bad_hcrc = block(6, 4, "p", data);
    bad_hcrc.bad_hcrc = true;
    Block bad_crc = block(6, 4, "p", data);
    // Kind 1 is the CRC32 over the data and kind 2 the 32-bit sum; flags 0x100 and 0x200 turn on
    // the matching check. Without a flag a wrong value goes unnoticed, which the last row relies
    // on.
    bad_crc.verify_kind = 1;
    bad_crc.bad_verify = true;
    // Copied from bad_crc, so it carries bad_verify along and differs in the kind only.
    Block bad_sum = bad_crc;
    bad_sum.verify_kind = 2;
    Block bad_magic = block(6, 4, "p", data);
    bad_magic.magic = 0x12345678;
    Block small_hsize = block(6, 4, "p", data);
    small_hsize.hsize = 64;
    const Case cases[] = {
        {"bad hcrc", bad_hcrc, 0, -14, "invalid blk hdr crc,0x"},
        {"bad crc32 checked", bad_crc, 0x100, -14, "invalid verify,0x"},
        {"bad sum32 checked", bad_sum, 0x200, -14, "invalid verify,0x"},
        {"bad magic", bad_magic, 0, -14, "invalid magic=0x12345678\n"},
        {"header below 128", small_hsize, 0, -14, "invalid blk header size,64\n"},
        {"bad crc32 unchecked", bad_crc, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the original bytes back, so "unchanged" means the same in every row.
        testutil::write_file(dir / "dev/mtd4", before);
        EXPECT_EQ(execute(imgtest::rom_image(Rom(), {c.b}), install_settings(), c.flags), c.rc) << out;
        if (c.msg) {
            EXPECT_TRUE(contains(out, c.msg)) << out;
        }
        // Holds in both directions: a failing row must leave the partition as it was, and a
        // passing one must have changed it.
        EXPECT_EQ(mtd(4) == before, c.rc != 0);
        install_settings s;
        s.skipbad = 1;
        // With skipbad every row succeeds, and the skip line appears exactly for those that failed
        // without it. Its number is 0 because the bad block is the only one.
        EXPECT_EQ(execute(imgtest::rom_image(Rom(), {c.b}), s, c.flags), 0) << out;
        EXPECT_EQ(contains(out, "!!!!!!<<<skip 0 bad block>>>!!!!!!\n"), c.rc != 0) << out;
    }
    // A good data check installs; verbose shows both checks.
    Block good = block(6, 4, "p", data);
    good.verify_kind = 1;
    install_settings s;
    s.verbose = 1;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {good}), s, 0x100), 0) << out;
    EXPECT_TRUE(contains(out, "blk good hcrc   :0x")) << out;
    EXPECT_TRUE(contains(out, "blk good verify :0x")) << out;
}

TEST_F(Phone, HeaderCrcCoversTheWholeHeaderSize) {
    nor(4, 128 * KiB, 64 * KiB);
    std::string data = random_bytes(1000, 20);
    Block b = block(6, 4, "p", data);
    // The 128 fixed bytes plus 16 extra; the payload then starts 144 bytes into the block, so the
    // content check also fails if the reader assumes 128.
    b.hsize = 144;
    b.hdr_extra = std::string(16, '\x42');
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {b})), 0) << out;
    EXPECT_EQ(mtd(4).substr(0, 1000), data);
    // A CRC over only the first 128 bytes does not hold for a 144-byte header.
    std::string img = imgtest::rom_image(Rom(), {b});
    // The first 128 is the block's offset, just behind the ROM header; the second is the number of
    // header bytes the new CRC covers.
    imgtest::fix_header_crc(img, 128, 128);
    EXPECT_EQ(execute(img), -14) << out;
    EXPECT_TRUE(contains(out, "invalid blk hdr crc")) << out;
    // Above 144 the block is passed over.
    Block big = block(6, 4, "p", data);
    // A header that is too large is passed over and the run returns 0, unlike one below 128, which
    // fails the run. The second block gives the walk something to go on to.
    big.hsize = 160;
    big.hdr_extra = std::string(32, '\0');
    testutil::write_file(dir / "dev/mtd4", std::string(128 * KiB, 'q'));
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {big, block(0, 0, "n", "")})), 0) << out;
    EXPECT_TRUE(contains(out, "suck ,invalid blk header size,160\n")) << out;
    EXPECT_EQ(mtd(4), std::string(128 * KiB, 'q'));
}

TEST_F(Phone, WalkFailures) {
    nor(4, 128 * KiB, 64 * KiB);
    Block zero = block(0, 0, "z", "abc");
    // The walk steps from block to block by total, so a 0 would keep it at the same offset; it has
    // to end as a failure.
    zero.total = 0;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {zero})), -14) << out;
    auto e = env();
    // Compared as a whole: a failed run on an empty environment leaves this one entry and no mode.
    EXPECT_EQ(e, std::vector<std::string>{"stg_install=1"});
    // An image that ends inside a block's data.
    std::string img = imgtest::rom_image(Rom(), {block(6, 4, "p", random_bytes(5000, 21))});
    // ROM header, block header and 3000 of the 5000 payload bytes: both headers are intact and
    // only the data is cut.
    img.resize(128 + 128 + 3000);
    EXPECT_EQ(execute(img), -14) << out;
    EXPECT_TRUE(contains(out, "image ends inside the block")) << out;
    // Not an image.
    EXPECT_EQ(execute(std::string(300, 'x')), -14) << out;
    EXPECT_EQ(execute(""), -14) << out;
    // Called directly because execute would create the file first. The settings are those of the
    // last execute, and the output is not captured.
    EXPECT_EQ(imgsmith::rom_execute((dir / "missing.rom").c_str(), 0), -14);
}

TEST_F(Phone, MissingPartitionFailsTheBlock) {
    // SetUp creates partition 3 only, so neither target exists. Types 6 and 9 resolve their id
    // differently: 4 becomes /dev/mtd4, while 2 becomes /dev/block/mmcblk0p2.
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(6, 4, "p", "abc")})), -14);
    EXPECT_TRUE(contains(out, "failed to open mtd,No such file or directory,/dev/mtd4\n")) << out;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(9, 2, "p", "abc")})), -14);
    EXPECT_TRUE(contains(out, "failed to open mtdblock,No such file or directory,/dev/block/mmcblk0p2\n")) << out;
}

TEST_F(Phone, FlashWriteFailuresFailTheBlock) {
    const uint32_t erase = 64 * KiB;
    // One full erase block and 5000 bytes more: a fault in erase block 0 hits the buffer written
    // while data still comes in, one in erase block 1 hits the tail written at the end.
    std::string data = random_bytes(erase + 5000, 22);
    struct Case {
        const char *what;
        long long where;  // erase block of the failing write
    };
    for (const Case &c : {Case{"in the stream", 0}, Case{"at the tail", 1}}) {
        // Raw and LZMA payloads both have to pass a writer's failure on to the walk.
        for (uint32_t cypher : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.what) + (cypher ? " lzma" : " raw"));
            // The exact comparison of the environment below needs an erased one, not what the
            // previous round left.
            testutil::write_file(dir / "dev/mtd3", std::string(128 * KiB, '\xff'));
            nor(4, 4 * erase, erase);
            ASSERT_EQ(plat_emul_fault("/dev/mtd4", PLAT_FAULT_WRITE_ERROR, c.where, 0, -1), 0);
            std::string payload = cypher ? lzma_payload(data) : data;
            std::string img = imgtest::rom_image(Rom(), {block(6, 4, "p", payload, cypher), block(0, 0, "n", "")});
            EXPECT_EQ(execute(img), -14) << out;
            EXPECT_TRUE(contains(out, "failed to mtd write,")) << out;
            EXPECT_EQ(env(), std::vector<std::string>{"stg_install=1"});
            install_settings s;
            s.skipbad = 1;
            // The fault is still in place, so the block fails again; this time the walk goes on to
            // the second block and finishes the bookkeeping.
            EXPECT_EQ(execute(img, s), 0) << out;
            EXPECT_TRUE(contains(out, "!!!!!!<<<skip 0 bad block>>>!!!!!!\n")) << out;
            // The failed run wrote no mode, so this one starts from an absent value and ends at
            // "1".
            EXPECT_EQ(env(), done_env());
            // Faults would otherwise carry over into the next round, which sets its own on the
            // same partition.
            plat_emul_faults_clear();
        }
    }
}

TEST_F(Phone, EmmcPartition) {
    emmc(2, 256 * KiB, 512);
    std::string data = random_bytes(70000, 23);
    install_settings s;
    s.verbose = 1;
    // Differs from the default 0xff fill, so the zeros checked after the data come from this
    // setting.
    s.pad = 0;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(9, 2, "rootfs", lzma_payload(data), 1)}), s), 0) << out;
    EXPECT_TRUE(contains(out, "info mtd:type=7,size=262144,block=512 ,page=512  oob=0   \n")) << out;
    // One sector per buffer: every writer call is a whole sector.
    EXPECT_TRUE(contains(out, "decode2flash: write align=512:512\n")) << out;
    EXPECT_TRUE(contains(out, "write       :512     ,mtd_offset:0x00000000,buf_offset:0       \n")) << out;
    EXPECT_FALSE(contains(out, "write       :65536")) << out;
    // 70,000 = 136 * 512 + 368, so the last sector takes 144 fill bytes.
    EXPECT_TRUE(contains(out, "write pad = 368   ,align = 512   \n")) << out;
    std::string part = mmc(2);
    EXPECT_EQ(part.substr(0, data.size()), data);
    EXPECT_EQ(part.substr(data.size(), 144), std::string(144, '\0'));
    // Unlike the MTD writers, this one reports no erase step.
    EXPECT_FALSE(contains(out, "erase mtd")) << out;
    std::vector<plat_emul_op> ops(plat_emul_ops("/dev/block/mmcblk0p2", nullptr, 0));
    plat_emul_ops("/dev/block/mmcblk0p2", ops.data(), ops.size());
    size_t writes = 0;
    for (auto &o : ops)
        if (o.op == 'W') {
            EXPECT_EQ(o.length, 512u) << o.offset;
            writes++;
        }
    // Rounds up to 137 sectors, the padded one included. Together with the length check, this
    // rules out both merged and repeated writes.
    EXPECT_EQ(writes, (data.size() + 511) / 512);
}

bool emmc_read_only(const char *path) {
    int fd = plat_dev_open(path, O_RDONLY);
    // BLKROGET stores a nonzero int for a read-only device. The start value of -1 is not 1, so a
    // call that stores nothing gives false.
    int ro = -1;
    plat_dev_ioctl(fd, BLKROGET, &ro);
    plat_dev_close(fd);
    return ro == 1;
}

TEST_F(Phone, SimulateLeavesTheEmmcReadOnlyFlag) {
    emmc(2, 64 * KiB, 512);
    // Replaces the geometry file of the emulated device to mark it read-only, keeping the 512-byte
    // sector it was created with.
    testutil::write_file(dir / "dev/block/mmcblk0p2.geometry", "sector=512\nro=1\n");
    std::string before = mmc(2);
    install_settings s;
    s.simulate = 1;
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(9, 2, "fs", "abc")}), s), 0) << out;
    // Has to come before the real install below, which clears the flag.
    EXPECT_TRUE(emmc_read_only("/dev/block/mmcblk0p2"));
    EXPECT_EQ(mmc(2), before);
    // 3 bytes and 509 of fill: the simulated file is padded to a sector just as the device would
    // be.
    EXPECT_EQ(testutil::read_file(dir / "work/fake-mmcblk0p2-fs"), "abc" + std::string(509, '\xff'));
    // A real install makes it writable.
    EXPECT_EQ(execute(imgtest::rom_image(Rom(), {block(9, 2, "fs", "abc")})), 0) << out;
    EXPECT_FALSE(emmc_read_only("/dev/block/mmcblk0p2"));
    EXPECT_EQ(mmc(2).substr(0, 3), "abc");
}

TEST_F(Phone, VerboseWalkLines) {
    nor(4, 128 * KiB, 64 * KiB);
    Rom rom;
    // 19 characters for a field that shows 16, so the expected line ends at "f". A name that fills
    // its field leaves no room for a terminator, and printing has to stop at the field's end.
    rom.dev_name = "0123456789abcdefXYZ";  // fills the field
    rom.version = "1.2.3";
    install_settings s;
    s.verbose = 1;
    // The first block has no payload, so it takes just its 128-byte header after the 128 of the
    // ROM header; that puts the second one at the expected offset 256.
    EXPECT_EQ(execute(imgtest::rom_image(rom, {block(0, 0, "n", ""), block(6, 4, "nor", "abc")}), s), 0) << out;
    // Each line is searched for on its own, so their order in the output is not checked.
    for (const char *line :
         {"rom magic       :0xad24ec0b\n", "rom hsize       :128\n", "rom dev name    :0123456789abcdef\n",
          "rom version     :1.2.3\n", "rom blocks      :2\n", "blk index       :1\n", "blk offset      :256\n",
          "blk header      :128\n", "blk magic       :0xeb9f56c9\n", "blk none verify :0xffffffff\n",
          "blk type        :6\n", "blk id          :4\n", "blk name        :nor\n", "blk cypher      :none\n",
          "blk data        :raw\n", "open mtd:/dev/mtd4\n",
          "info mtd:type=nor,size=131072,block=65536,page=1   ,oob=0   \n",
          "erase mtd:from 0x00000000 to 0x00020000...\n", "decode: cypher(0)\n", "blk execute:done\n",
          "rom execute:done\n"})
        EXPECT_TRUE(contains(out, line)) << line << out;
}

}  // namespace
