/*
 * Checks the command-line parser in-process through parse(), which hands back the result code, the
 * filled options and the captured stdout, and then checks the built program by its exit status and
 * output. Much of the work is table-driven: a row holds arguments and the field value or text they
 * must produce. In several tables -1 marks input that has to be refused with CLI_USAGE. The
 * process tests take their expected usage text from usage_text(), so the wording is pinned in one
 * test and reused in the others.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_parse.h"
#include "image_writer.h"
#include "test_util.h"

namespace is = imgsmith;

namespace {

using clitest::Parsed;
using clitest::parse;

TEST(CliParse, Defaults) {
    Parsed p = parse({"-I", "a.rom"});
    ASSERT_EQ(p.result, is::CLI_OK);
    EXPECT_EQ(p.o.command, is::CMD_INFO);
    EXPECT_EQ(p.o.all_info, 0);
    EXPECT_STREQ(p.o.rom_path, "a.rom");
    EXPECT_EQ(p.o.flags, 0);
    EXPECT_EQ(p.o.id_count, 0);
    // The whole array is prefilled with -1, not just the part below id_count, so an unused slot
    // can be told from id 0.
    for (int id : p.o.ids)
        EXPECT_EQ(id, -1);
    EXPECT_EQ(p.o.pad, 0xFF);
    EXPECT_EQ(p.o.block_align, 0);
    EXPECT_EQ(p.o.retry, 3);
    EXPECT_EQ(p.o.verify, 1);
    // One sum covers twelve fields that start at 0. It proves each of them zero as long as none is
    // negative, and a failure does not tell which field is off.
    EXPECT_EQ(p.o.verbose + p.o.skipbad + p.o.reboot + p.o.background + p.o.kill + p.o.bin + p.o.simulate +
                  p.o.discard + p.o.header + p.o.type + p.o.cypher + p.o.data_type,
              0);
}

// Command, path and all_info follow the last command option given. -i is the info command with
// all_info set to 1, and a later -I puts all_info back to 0, as the row ending in c.rom shows.
TEST(CliParse, CommandsLastOneWins) {
    struct Case {
        std::vector<std::string> args;
        int command, all_info;
        const char *path;
    } cases[] = {
        {{"-I", "a.rom", "-x", "b.rom"}, is::CMD_EXTRACT, 0, "b.rom"},
        {{"-x", "b.rom", "-I", "a.rom"}, is::CMD_INFO, 0, "a.rom"},
        {{"-i", "a.rom"}, is::CMD_INFO, 1, "a.rom"},
        {{"-i", "a.rom", "-I", "c.rom"}, is::CMD_INFO, 0, "c.rom"},
        {{"-e", "e.rom"}, is::CMD_EXECUTE, 0, "e.rom"},
        {{"--execute=e.rom"}, is::CMD_EXECUTE, 0, "e.rom"},
        {{"--all", "f.rom"}, is::CMD_INFO, 1, "f.rom"},  // abbreviation
        {{"--inf", "g.rom"}, is::CMD_INFO, 0, "g.rom"},
        {{"--extract", "h.rom"}, is::CMD_EXTRACT, 0, "h.rom"},
    };
    for (auto &c : cases) {
        // rom_path points into the strings held by p, so p has to stay a named local until the
        // path has been compared.
        Parsed p = parse(c.args);
        ASSERT_EQ(p.result, is::CLI_OK) << c.args[0];
        EXPECT_EQ(p.o.command, c.command) << c.args[0];
        EXPECT_EQ(p.o.all_info, c.all_info) << c.args[0];
        EXPECT_STREQ(p.o.rom_path, c.path) << c.args[0];
    }
}

TEST(CliParse, Switches) {
    // -y takes 7 as its value and stores it in retry. -v also takes a value, so the 0 after it is
    // consumed and not read as a stray argument.
    Parsed p = parse({"-I", "a", "-V", "-s", "-r", "-h", "-k", "-b", "-m", "-z", "-g", "-y", "7", "-v", "0"});
    ASSERT_EQ(p.result, is::CLI_OK);
    EXPECT_EQ(p.o.verbose, 1);
    EXPECT_EQ(p.o.skipbad, 1);
    EXPECT_EQ(p.o.reboot, 1);
    EXPECT_EQ(p.o.background, 1);
    EXPECT_EQ(p.o.kill, 1);
    EXPECT_EQ(p.o.bin, 1);
    EXPECT_EQ(p.o.simulate, 1);
    EXPECT_EQ(p.o.discard, 1);
    EXPECT_EQ(p.o.header, 1);
    EXPECT_EQ(p.o.retry, 7);
    EXPECT_EQ(p.o.verify, 1) << "-v 0 leaves verify on";
    Parsed q = parse({"-q", "-I", "a"});
    // Kill and reboot both start at 0 and neither -k nor -r is given, so -q alone has set them.
    EXPECT_EQ(q.o.kill, 1);
    EXPECT_EQ(q.o.reboot, 1);
    Parsed l = parse({"--standalone", "--verb", "--skip", "--header", "-I", "a"});
    ASSERT_EQ(l.result, is::CLI_OK);
    // The five switches hold 0 or 1, so a sum of 5 needs all of them on. --standalone supplies
    // kill and reboot. --verb is just long enough to differ from --verify and --version.
    EXPECT_EQ(l.o.kill + l.o.reboot + l.o.verbose + l.o.skipbad + l.o.header, 5);
}

// Case matters for some words and not for others: type accepts SCRIPT and Exe but refuses BIN,
// cypher accepts NONE and GZIP, and data type refuses RAW. The stored number is not the position
// in the list either: file is 2 right after raw at 0, and aes jumps to 128.
TEST(CliParse, ValueWords) {
    struct Case {
        const char *opt, *word;
        // A pointer to member lets one table check type, cypher and data_type; the loop reads the
        // chosen field with p.o.*c.field.
        int32_t is::tool_opts::*field;
        int32_t value;  // -1: refused
        const char *msg;
    } cases[] = {
        {"-t", "none", &is::tool_opts::type, 0, ""},
        {"-t", "bin", &is::tool_opts::type, 1, ""},
        {"-t", "tool", &is::tool_opts::type, 2, ""},
        {"-t", "file", &is::tool_opts::type, 3, ""},
        {"-t", "nand-raw", &is::tool_opts::type, 4, ""},
        {"-t", "nand-oob", &is::tool_opts::type, 5, ""},
        {"-t", "nor", &is::tool_opts::type, 6, ""},
        {"-t", "SCRIPT", &is::tool_opts::type, 7, ""},
        {"-t", "Exe", &is::tool_opts::type, 8, ""},
        {"-t", "emmc", &is::tool_opts::type, 9, ""},
        {"-t", "BIN", &is::tool_opts::type, -1, "unknown type,'BIN'\n"},
        {"-t", "nor-raw", &is::tool_opts::type, -1, "unknown type,'nor-raw'\n"},
        {"-p", "NONE", &is::tool_opts::cypher, 0, ""},
        {"-p", "cypher1", &is::tool_opts::cypher, 1, ""},
        {"-p", "C1", &is::tool_opts::cypher, 1, ""},
        {"-p", "7zip", &is::tool_opts::cypher, 1, ""},
        {"-p", "Cypher2", &is::tool_opts::cypher, 2, ""},
        {"-p", "c2", &is::tool_opts::cypher, 2, ""},
        {"-p", "GZIP", &is::tool_opts::cypher, 2, ""},
        {"-p", "cypher3", &is::tool_opts::cypher, 3, ""},
        {"-p", "c3", &is::tool_opts::cypher, 3, ""},
        {"-p", "cypher4", &is::tool_opts::cypher, 4, ""},
        {"-p", "c4", &is::tool_opts::cypher, 4, ""},
        {"-p", "aes", &is::tool_opts::cypher, 128, ""},
        {"-p", "DES", &is::tool_opts::cypher, 129, ""},
        {"-p", "c5", &is::tool_opts::cypher, -1, "unknown cypher type,'c5'\n"},
        {"-d", "raw", &is::tool_opts::data_type, 0, ""},
        {"-d", "file", &is::tool_opts::data_type, 2, ""},
        {"-d", "RAW", &is::tool_opts::data_type, -1, "unknown data type,'RAW'\n"},
    };
    for (auto &c : cases) {
        Parsed p = parse({c.opt, c.word, "-I", "a"});
        if (c.value < 0) {
            EXPECT_EQ(p.result, is::CLI_USAGE) << c.word;
        } else {
            ASSERT_EQ(p.result, is::CLI_OK) << c.word;
            EXPECT_EQ(p.o.*c.field, c.value) << c.word;
        }
        // Runs for both outcomes: an accepted word must print nothing, a refused one exactly its
        // message. The parser adds no usage text of its own.
        EXPECT_EQ(p.out, c.msg) << c.word;
    }
}

// Items combine as bits, so force,crc gives 0x01 + 0x100 = 0x101. crc and checksum exclude each
// other and the later one wins: crc,checksum leaves 0x200 rather than 0x300, and checksum,crc,tool
// ends as 0x100 + 0x02 = 0x102. An empty item is refused wherever it stands, and so is an empty
// list.
TEST(CliParse, FlagsList) {
    struct Case {
        const char *text;
        int32_t flags;  // -1 refused
    } cases[] = {
        {"force", 0x01}, {"tool", 0x02},      {"force,crc", 0x101},     {"crc,checksum", 0x200},
        {"checksum,crc,tool", 0x102},         {"force,", -1},           {"", -1},
        {"force,,tool", -1},                  {"CRC", -1},              {"bogus", -1},
    };
    for (auto &c : cases) {
        Parsed p = parse({"-f", c.text, "-I", "a"});
        if (c.flags < 0) {
            EXPECT_EQ(p.result, is::CLI_USAGE) << c.text;
            // The message quotes the whole argument, not the item that failed.
            EXPECT_EQ(p.out, std::string("unknown flags,'") + c.text + "'\n");
        } else {
            ASSERT_EQ(p.result, is::CLI_OK) << c.text;
            EXPECT_EQ(p.o.flags, c.flags) << c.text;
        }
    }
    // Only the last -f counts; a long list is refused like an unknown item.
    EXPECT_EQ(parse({"-f", "bogus", "-f", "crc", "-I", "a"}).o.flags, 0x100);
    // The loop stops at 50 copies of the six-character item, 300 characters, and the last word
    // makes 304. Every item is valid by itself, so the refusal comes from the length.
    std::string longlist;
    while (longlist.size() < 300)
        longlist += "force,";
    longlist += "tool";
    EXPECT_EQ(parse({"-f", longlist, "-I", "a"}).result, is::CLI_USAGE);
}

// page-align switches block_align off again, so block-align,page-align ends at 0. A pad value
// needs a lower-case 0x followed by one or two hex digits: 0x5 gives 5 and 0xA0 gives 160, while
// 0x123, 0X5 and a bare 5 are refused.
TEST(CliParse, AlignList) {
    struct Case {
        const char *text;
        int block_align, pad;  // pad -1: refused
    } cases[] = {
        {"block-align", 1, 0xFF},   {"page-align", 0, 0xFF},       {"pad=0x5", 0, 5},
        {"pad=0xA0", 0, 0xA0},      {"block-align,pad=0x00", 1, 0}, {"block-align,page-align", 0, 0xFF},
        {"pad=5", 0, -1},           {"pad=0x", 0, -1},             {"pad=0x123", 0, -1},
        {"pad=0xzz", 0, -1},        {"block-align,", 0, -1},       {"pad=0X5", 0, -1},
    };
    for (auto &c : cases) {
        Parsed p = parse({"-a", c.text, "-I", "a"});
        // Pad carries the refusal mark because 0 is a valid pad byte, as pad=0x00 shows.
        if (c.pad < 0) {
            EXPECT_EQ(p.result, is::CLI_USAGE) << c.text;
            EXPECT_EQ(p.out, std::string("unknown align options,'") + c.text + "'\n");
        } else {
            ASSERT_EQ(p.result, is::CLI_OK) << c.text;
            EXPECT_EQ(p.o.block_align, c.block_align) << c.text;
            // An option the list does not name keeps its default, so a plain block-align still
            // expects pad 0xFF.
            EXPECT_EQ(p.o.pad, c.pad) << c.text;
        }
    }
}

// Items are read as leading numbers, which is why a space before 7 and the x after 5 do no harm.
// An item without a number refuses the whole list, yet an entirely empty argument is accepted as
// zero ids, unlike with -f.
TEST(CliParse, OptionList) {
    struct Case {
        const char *text;
        std::vector<int> ids;
        // A separate flag is needed because an empty id list is also a valid result.
        bool ok;
    } cases[] = {
        {"", {}, true},
        {"3", {3}, true},
        {"3,4", {3, 4}, true},
        {" 7, 8", {7, 8}, true},
        {"5x,6", {5, 6}, true},  // the rest of an item is ignored
        {"3,,4", {}, false},
        {"3,", {}, false},
        {"x", {}, false},
        {",3", {}, false},
    };
    for (auto &c : cases) {
        Parsed p = parse({"-o", c.text, "-I", "a"});
        if (!c.ok) {
            EXPECT_EQ(p.result, is::CLI_USAGE) << c.text;
            EXPECT_EQ(p.out, "") << "no message of its own";
            continue;
        }
        ASSERT_EQ(p.result, is::CLI_OK) << c.text;
        ASSERT_EQ(p.o.id_count, (int)c.ids.size()) << c.text;
        for (size_t i = 0; i < c.ids.size(); i++)
            EXPECT_EQ(p.o.ids[i], c.ids[i]) << c.text;
        // Slots past the count must still hold -1, up to the array's 32 entries.
        for (size_t i = c.ids.size(); i < 32; i++)
            EXPECT_EQ(p.o.ids[i], -1) << c.text;
    }
    // Builds the ids 1 to 33, one more than the array holds. The surplus is dropped without a
    // refusal: the count stops at 32 and the last slot holds 32, so the first ids are the ones
    // kept.
    std::string many;
    for (int i = 1; i <= 33; i++)
        many += std::to_string(i) + (i < 33 ? "," : "");
    Parsed p = parse({"-o", many, "-I", "a"});
    ASSERT_EQ(p.result, is::CLI_OK);
    EXPECT_EQ(p.o.id_count, 32);
    EXPECT_EQ(p.o.ids[31], 32);
    // Each -o starts afresh.
    Parsed q = parse({"-o", "1,2,3", "-o", "9", "-I", "a"});
    EXPECT_EQ(q.o.id_count, 1);
    EXPECT_EQ(q.o.ids[0], 9);
    // The first list had put 2 in this slot; finding -1 shows that a new -o clears the old ids as
    // well as the count.
    EXPECT_EQ(q.o.ids[1], -1);
}

// Every long option by its full name, each with the effect of its short one.
TEST(CliParse, LongOptionNames) {
    using O = is::tool_opts;
    // The field is not always the value typed: --option 6 is checked through id_count, which
    // becomes 1, and --verify no expects verify to stay at 1. In --align=pad=0x7 only the first
    // equals sign separates name from value.
    struct Case {
        std::vector<std::string> args;
        int32_t O::*field;
        int32_t value;
    } cases[] = {
        {{"--flags", "tool"}, &O::flags, 0x02},
        {{"--type", "emmc"}, &O::type, 9},
        {{"--cypher-type", "c4"}, &O::cypher, 4},
        {{"--data-type", "file"}, &O::data_type, 2},
        {{"--option", "6"}, &O::id_count, 1},
        {{"--align", "block-align"}, &O::block_align, 1},
        {{"--align=pad=0x7"}, &O::pad, 7},
        {{"--retry", "9"}, &O::retry, 9},
        {{"--verify", "no"}, &O::verify, 1},
        {{"--verbose"}, &O::verbose, 1},
        {{"--skipbad"}, &O::skipbad, 1},
        {{"--reboot"}, &O::reboot, 1},
        {{"--background"}, &O::background, 1},
        {{"--kill"}, &O::kill, 1},
        {{"--bin"}, &O::bin, 1},
        {{"--simulate"}, &O::simulate, 1},
        {{"--discard"}, &O::discard, 1},
        {{"--standalone"}, &O::kill, 1},
        {{"--header"}, &O::header, 1},
        {{"--execute", "r"}, &O::command, is::CMD_EXECUTE},
        {{"--all-info", "r"}, &O::all_info, 1},
        {{"--info", "r"}, &O::command, is::CMD_INFO},
        {{"--extract", "r"}, &O::command, is::CMD_EXTRACT},
        {{"--cyp", "c3"}, &O::cypher, 3},  // abbreviations
        {{"--sim"}, &O::simulate, 1},
        {{"--backg"}, &O::background, 1},
    };
    for (auto &c : cases) {
        // The base command gives each row a rom path, without which parsing ends in CLI_USAGE. It
        // goes first so that a row with its own command, such as --execute r, comes later and
        // wins.
        std::vector<std::string> args{"-I", "a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed p = parse(args);
        ASSERT_EQ(p.result, is::CLI_OK) << c.args[0];
        EXPECT_EQ(p.o.*c.field, c.value) << c.args[0];
    }
    EXPECT_EQ(parse({"--unp"}).result, is::CLI_USAGE);
    // Asking for the version needs no rom path. One letter less, --ver, would also match --verify
    // and --verbose.
    EXPECT_EQ(parse({"--vers"}).result, is::CLI_VERSION);
    EXPECT_EQ(parse({"--d", "raw", "-I", "a"}).result, is::CLI_USAGE);  // data-type or discard
}

// CLI_USAGE answers a request for help as well as bad input: an unknown option, a missing value or
// an ambiguous abbreviation.
TEST(CliParse, UsageAndVersion) {
    EXPECT_EQ(parse({"--help"}).result, is::CLI_USAGE);
    EXPECT_EQ(parse({"--unpacker"}).result, is::CLI_USAGE);
    EXPECT_EQ(parse({"--version"}).result, is::CLI_VERSION);
    EXPECT_EQ(parse({"-w", "-I", "a"}).result, is::CLI_USAGE);
    EXPECT_EQ(parse({"-I"}).result, is::CLI_USAGE);
    EXPECT_EQ(parse({"--ver"}).result, is::CLI_USAGE);  // ambiguous
    Parsed p = parse({"-V"});
    // The switch itself is valid; what is missing is a command with a path, and that case has its
    // own message.
    EXPECT_EQ(p.result, is::CLI_USAGE);
    EXPECT_EQ(p.out, "no rom block file setting!\n");
}

// ---- the program as a process -------------------------------------------

const std::string kBin = IMGSMITH_BIN;

// Captures the usage text printed in this process, to compare with what the program prints as a
// child. GoogleTest allows one stdout capture at a time, so parse() has to finish its own before
// this one starts.
std::string usage_text() {
    Parsed p = parse({"--version"});
    testing::internal::CaptureStdout();
    is::print_usage();
    return testing::internal::GetCapturedStdout();
}

TEST(CliProgram, UsageTextLayout) {
    std::string u = usage_text();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(u.rfind("imgsmith 2.0.3.2 [none]\n[", 0), 0u);
    EXPECT_NE(u.find("\n      --help            display this help and exit\n"), std::string::npos);
    EXPECT_NE(u.find("\n-e    --execute         execute action on the rom or block\n"), std::string::npos);
    EXPECT_NE(u.find("\n-p    --cypher-type     cypher type    for rom or block,for example :[none|cypher1|cypher2]\n"),
              std::string::npos);
    EXPECT_NE(u.find("\n-q    --standalone      installing rom as standalone,handle 'kill','reboot',etc\n\n"),
              std::string::npos);
    // The parser accepts -x as a command, but the usage text must not list it.
    EXPECT_EQ(u.find("-x "), std::string::npos);
    EXPECT_EQ(u.find("--unpacker"), std::string::npos);
    // The build line looks like "[Aug  2 2017 10:02:30]".
    size_t nl = u.find('\n');
    // Cuts out the text between the first and second newline. Its 22 characters are 11 for the
    // date, a space, 8 for the time and the two brackets.
    std::string build = u.substr(nl + 1, u.find('\n', nl + 1) - nl - 1);
    EXPECT_EQ(build.size(), 22u) << build;
    EXPECT_EQ(build.front(), '[');
    EXPECT_EQ(build.back(), ']');
}

TEST(CliProgram, UsageTextInFull) {
    std::string u = usage_text();
    // Index just past the second newline. It skips the version and build lines, so the fixed text
    // below does not depend on when the program was built.
    size_t second = u.find('\n', u.find('\n') + 1) + 1;
    EXPECT_EQ(u.substr(second),
              "      --help            display this help and exit\n"
              "      --version         output version information and exit\n"
              "-e    --execute         execute action on the rom or block\n"
              "-i    --all-info        show all info of the rom or block\n"
              "-I    --info            show info of the rom or block\n"
              "-f    --flags           flags for rom or block,for example :[force|tool|checksum|crc]\n"
              "-t    --type            type for rom or block,for example :[none|bin|tool|file|nand-raw|nand-oob|nor]\n"
              "-p    --cypher-type     cypher type    for rom or block,for example :[none|cypher1|cypher2]\n"
              "-d    --data-type       source data type for rom or block,for example :[raw|file]\n"
              "-o    --option          option block to take action\n"
              "-a    --align           align option,[block-align|page-align|pad=0x??],pad data default as 0xFF\n"
              "-v    --verify          verify write retry,default as yes\n"
              "-V    --verbose         verbosely list files processed\n"
              "-s    --skipbad         skip that block can NOT found in rom\n"
              "-r    --reboot          do reboot after processed,and handle watchdog while processing\n"
              "-h    --background      run in background\n"
              "-k    --kill            kill all process\n"
              "-q    --standalone      installing rom as standalone,handle 'kill','reboot',etc\n"
              "\n");
}

TEST(CliProgram, ExitCodesAndTexts) {
    std::string usage = usage_text();
    // The version output is the first two lines of the usage text, including the second newline.
    std::string version = usage.substr(0, usage.find('\n', usage.find('\n') + 1) + 1);
    struct Case {
        std::vector<std::string> args;
        // Refused arguments exit with 0 too, so only the output tells them from a plain request
        // for help.
        int status;
        std::string out;
    } cases[] = {
        {{"--help"}, 0, usage},
        {{"--unpacker"}, 0, usage},
        {{"--version"}, 0, version},
        {{"-w"}, 0, usage},
        {{}, 0, "no rom block file setting!\n" + usage},
        {{"-t", "bogus", "-I", "x"}, 0, "unknown type,'bogus'\n" + usage},
        {{"-a", "pad=5", "-I", "x"}, 0, "unknown align options,'pad=5'\n" + usage},
        {{"-o", "3,,4", "-I", "x"}, 0, usage},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv{kBin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testutil::RunResult r = testutil::run(argv);
        // One row has no arguments at all, so args[0] may be read only after the empty check.
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    }
}

// A command that parses but then fails on its file exits with 2, whereas refused arguments exit
// with 0. -I and -x end with a line naming the file, -e prints just the header error, and -V puts
// the action and path in front.
TEST(CliProgram, UnscramblingFailuresExitTwo) {
    testutil::TempDir dir;
    imgtest::Block b;
    b.payload = "abc";
    // Stores a single block where a rom is expected. The file opens, so the failure lies in its
    // header and the system error text stays at Success.
    testutil::write_file(dir / "blk", imgtest::block_bytes(b));
    // Nothing is created under this name, so opening it fails and both error lines carry the
    // system's text for a missing file.
    std::string missing = dir / "missing";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-I", dir / "blk"},
         "invalid ROM hdr magic,0xeb9f56c9\nunpacker file failed,Success," + (dir / "blk") + "\n"},
        {{"-x", dir / "blk"},
         "invalid ROM hdr magic,0xeb9f56c9\nunpacker file failed,Success," + (dir / "blk") + "\n"},
        {{"-e", dir / "blk"}, "invalid ROM hdr magic,0xeb9f56c9\n"},
        {{"-V", "-x", dir / "blk"},
         "extract rom:" + (dir / "blk") + "\ninvalid ROM hdr magic,0xeb9f56c9\nunpacker file failed,Success," +
             (dir / "blk") + "\n"},
        {{"-V", "-e", dir / "blk"}, "execute rom:" + (dir / "blk") + "\ninvalid ROM hdr magic,0xeb9f56c9\n"},
        {{"-V", "-I", missing},
         "show info:" + missing + "\nfailed to open rom or block,No such file or directory," + missing +
             "\nunpacker file failed,No such file or directory," + missing + "\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv{kBin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testutil::RunResult r = testutil::run(argv, {"PHONE_ROOT=" + dir.path()});
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

}  // namespace
