/*
 * Turns the command line into a tool_opts record, or into a request for the usage or version text.
 * cli_parse_args does the parsing and only reports its outcome; cli_parse runs it on the shared
 * g_tool_opts and ends the process unless the outcome is CLI_OK. Option words go through small
 * lookup tables and comma lists through one splitter. Order matters for image building: a --put
 * takes the settings given before it, while the -f and -a texts are applied to the whole record
 * after the last option.
 */
#include "cli.h"

#include "say.h"

#include <getopt.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace imgsmith {

// Filled by cli_parse; cli_parse_args writes only to the record it is given.
tool_opts g_tool_opts;

namespace {

const char *const kName = "imgsmith 2.0.3.2 [none]";
const char *const kBuild = "[" __DATE__ " " __TIME__ "]";

enum long_only {
    // Starting above every character code keeps these values apart from the short option letters
    // in the same switch.
    OPT_HELP = 0x100,
    OPT_VERSION,
    OPT_UNPACKER,
    // image building; their names share no prefix with the options above
    // that abbreviates one of those ("--c" stays --cypher-type)
    OPT_MAKE_ROM,
    OPT_PUT,
    OPT_PARTITION,
    OPT_LABEL,
    OPT_POSITION,
    OPT_WITH_VERSION,
    OPT_SCRAMBLE,
    OPT_SCRAMBLE_VERSION,
};

// A colon means the letter takes an argument. The letter h is --background; help has only its long
// form.
const char kShortOpts[] = "e:i:I:x:f:t:p:d:o:a:y:v:Vsrhkbmzqg";

// An entry with a letter lands in the same case as the short option. The zero entry ends the table
// for getopt_long.
const struct option kLongOpts[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"execute", required_argument, nullptr, 'e'},
    {"all-info", required_argument, nullptr, 'i'},
    {"info", required_argument, nullptr, 'I'},
    {"extract", required_argument, nullptr, 'x'},
    {"flags", required_argument, nullptr, 'f'},
    {"type", required_argument, nullptr, 't'},
    {"cypher-type", required_argument, nullptr, 'p'},
    {"data-type", required_argument, nullptr, 'd'},
    {"option", required_argument, nullptr, 'o'},
    {"align", required_argument, nullptr, 'a'},
    {"retry", required_argument, nullptr, 'y'},
    {"verify", required_argument, nullptr, 'v'},
    {"verbose", no_argument, nullptr, 'V'},
    {"skipbad", no_argument, nullptr, 's'},
    {"reboot", no_argument, nullptr, 'r'},
    {"background", no_argument, nullptr, 'h'},
    {"kill", no_argument, nullptr, 'k'},
    {"bin", no_argument, nullptr, 'b'},
    {"simulate", no_argument, nullptr, 'm'},
    {"discard", no_argument, nullptr, 'z'},
    {"standalone", no_argument, nullptr, 'q'},
    {"header", no_argument, nullptr, 'g'},
    {"unpacker", no_argument, nullptr, OPT_UNPACKER},
    {"make-rom", required_argument, nullptr, OPT_MAKE_ROM},
    {"put", required_argument, nullptr, OPT_PUT},
    {"partition", required_argument, nullptr, OPT_PARTITION},
    {"label", required_argument, nullptr, OPT_LABEL},
    {"position", required_argument, nullptr, OPT_POSITION},
    {"with-version", required_argument, nullptr, OPT_WITH_VERSION},
    {"scramble", required_argument, nullptr, OPT_SCRAMBLE},
    {"scramble-version", required_argument, nullptr, OPT_SCRAMBLE_VERSION},
    {nullptr, 0, nullptr, 0},
};

struct usage_line {
    const char *shopt;
    const char *lopt;
    const char *text;
};

// Kept separately from kLongOpts: an option without a line here, such as --make-rom, is parsed but
// not shown.
const usage_line kUsage[] = {
    {"", "--help", "display this help and exit"},
    {"", "--version", "output version information and exit"},
    {"-e", "--execute", "execute action on the rom or block"},
    {"-i", "--all-info", "show all info of the rom or block"},
    {"-I", "--info", "show info of the rom or block"},
    {"-f", "--flags", "flags for rom or block,for example :[force|tool|checksum|crc]"},
    {"-t", "--type", "type for rom or block,for example :[none|bin|tool|file|nand-raw|nand-oob|nor]"},
    {"-p", "--cypher-type", "cypher type    for rom or block,for example :[none|cypher1|cypher2]"},
    {"-d", "--data-type", "source data type for rom or block,for example :[raw|file]"},
    {"-o", "--option", "option block to take action"},
    {"-a", "--align", "align option,[block-align|page-align|pad=0x??],pad data default as 0xFF"},
    {"-v", "--verify", "verify write retry,default as yes"},
    {"-V", "--verbose", "verbosely list files processed"},
    {"-s", "--skipbad", "skip that block can NOT found in rom"},
    {"-r", "--reboot", "do reboot after processed,and handle watchdog while processing"},
    {"-h", "--background", "run in background"},
    {"-k", "--kill", "kill all process"},
    {"-q", "--standalone", "installing rom as standalone,handle 'kill','reboot',etc"},
};

struct word_value {
    const char *word;
    int32_t value;
    bool nocase;
};

// The flag in the third column lets "EXE" pass as 8, while "BIN" is refused.
const word_value kTypes[] = {
    {"none", 0, false},     {"bin", 1, false},      {"tool", 2, false}, {"file", 3, false},
    {"nand-raw", 4, false}, {"nand-oob", 5, false}, {"nor", 6, false},  {"script", 7, true},
    {"exe", 8, true},       {"emmc", 9, false},
};

// Several words may share a value: "cypher1", "c1" and "7zip" all give 1. --scramble looks its
// word up here too and then narrows the choice.
const word_value kCyphers[] = {
    {"none", 0, true},    {"cypher1", 1, true}, {"c1", 1, true},  {"7zip", 1, true},
    {"cypher2", 2, true}, {"c2", 2, true},      {"gzip", 2, true}, {"cypher3", 3, true},
    {"c3", 3, true},      {"cypher4", 4, true}, {"c4", 4, true},  {"AES", 128, true},
    {"DES", 129, true},
};

const word_value kDataTypes[] = {
    {"raw", 0, false},
    {"file", 2, false},
};

template <size_t N>
bool lookup(const word_value (&table)[N], const char *arg, int32_t *value) {
    // On failure value is left alone, so the caller's default survives.
    for (const word_value &w : table) {
        if (w.nocase ? strcasecmp(arg, w.word) == 0 : strcmp(arg, w.word) == 0) {
            *value = w.value;
            return true;
        }
    }
    return false;
}

// Items of -f and -a are cut in a work copy of this size.
constexpr size_t kListMax = 256;

// Calls fn on every comma-separated item of text (empty ones included);
// false when the text is too long or fn refuses an item.
template <typename Fn>
bool for_each_item(const char *text, Fn fn) {
    char work[kListMax];
    size_t n = strlen(text);
    // 255 characters is the limit, as the zero byte needs the last place.
    if (n >= sizeof work)
        return false;
    memcpy(work, text, n + 1);
    char *item = work;
    for (;;) {
        char *comma = strchr(item, ',');
        if (comma)
            *comma = '\0';
        // Items before a refused one have already taken effect. An empty item reaches fn too, so
        // "force," fails because neither item function knows the empty word.
        if (!fn(item))
            return false;
        if (!comma)
            return true;
        item = comma + 1;
    }
}

// The two low bits add up, but the second byte holds a single choice, so the later word replaces
// the earlier: "force,crc,checksum" goes 0x001, 0x101, 0x201.
bool flags_item(const char *item, int32_t *flags) {
    if (strcmp(item, "force") == 0)
        *flags |= 0x01;
    else if (strcmp(item, "tool") == 0)
        *flags |= 0x02;
    else if (strcmp(item, "crc") == 0)
        *flags = (*flags & ~0xFF00) | (1 << 8);
    else if (strcmp(item, "checksum") == 0)
        *flags = (*flags & ~0xFF00) | (2 << 8);
    else
        return false;
    return true;
}

// The cast matters because isxdigit is undefined for a negative char.
bool hexdigit(char c) { return isxdigit((unsigned char)c) != 0; }

// Of "block-align" and "page-align" the later item wins, and each leaves the pad value alone.
bool align_item(const char *item, tool_opts *o) {
    if (strcmp(item, "block-align") == 0) {
        o->block_align = 1;
    } else if (strcmp(item, "page-align") == 0) {
        o->block_align = 0;
    } else if (strncmp(item, "pad=", 4) == 0) {
        const char *h = item + 4;
        if (strncmp(h, "0x", 2) != 0)
            return false;
        h += 2;
        size_t n = 0;
        while (hexdigit(h[n]))
            n++;
        // One or two digits and nothing after them: "pad=0x5" gives 5, "pad=0x" and "pad=0x100"
        // are refused. The result therefore fits a byte.
        if (n < 1 || n > 2 || h[n] != '\0')
            return false;
        o->pad = (int32_t)strtol(h, nullptr, 16);
    } else {
        return false;
    }
    return true;
}

// -o: decimal numbers at the start and after each comma (leading blanks
// skipped, the rest of an item ignored), at most TOOL_MAX_IDS.
bool parse_ids(const char *arg, tool_opts *o) {
    // Clearing first makes a repeated -o replace the earlier list instead of extending it.
    for (int i = 0; i < TOOL_MAX_IDS; i++)
        o->ids[i] = -1;
    o->id_count = 0;
    // An empty argument is accepted and leaves the list empty.
    if (*arg == '\0')
        return true;
    const char *p = arg;
    while (o->id_count < TOOL_MAX_IDS) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
            p++;
        const char *q = p;
        if (*q == '+' || *q == '-')
            q++;
        // strtol would return 0 for text without digits, so a missing number as in "3,,5" or "3,"
        // has to be caught here.
        if (!isdigit((unsigned char)*q))
            return false;
        errno = 0;
        char *end = nullptr;
        long v = strtol(p, &end, 10);
        // ERANGE covers hosts where long has 32 bits, the two comparisons those where it is wider.
        if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
            return false;
        o->ids[o->id_count++] = (int32_t)v;
        // The search starts after the digits, which drops the rest of the item: "3, 5x,7" gives 3,
        // 5 and 7.
        const char *comma = strchr(end, ',');
        if (!comma)
            break;
        p = comma + 1;
    }
    return true;
}

// A whole unsigned number (decimal, 0x hexadecimal or 0 octal) of 32 bits.
bool number_u32(const char *arg, uint32_t *value) {
    while (isspace((unsigned char)*arg))
        arg++;
    // strtoull accepts a minus sign and wraps the value, so "-1" would come out as a huge number;
    // requiring a digit refuses it, and a plus sign as well.
    if (!isdigit((unsigned char)*arg))
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(arg, &end, 0);
    // Trailing text is refused: "0x10" gives 16 and "010" gives 8, but "09" stops at the 9 and
    // fails. On refusal value is not written.
    if (errno == ERANGE || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *value = (uint32_t)v;
    return true;
}

// Lenient, unlike number_u32: "5x" gives 5, text without digits gives 0, and values beyond 32 bits
// are clamped to the nearest limit.
int32_t decimal(const char *arg) {
    long v = strtol(arg, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

}  // namespace

void tool_opts_defaults(tool_opts *o) {
    memset(o, 0, sizeof *o);
    o->command = CMD_INFO;
    o->rom_path = nullptr;
    // -1 marks an unused place, since 0 is a number that -o can store.
    for (int i = 0; i < TOOL_MAX_IDS; i++)
        o->ids[i] = -1;
    o->pad = 0xFF;
    o->retry = 3;
    o->verify = 1;
    o->scramble_version = 4;
}

// Starts from the defaults, so nothing of an earlier parse remains in o. Of several commands the
// last one wins, together with its path. The path is kept as a pointer into argv, which must
// outlive o. On any result but CLI_OK the record may be partly filled.
cli_result cli_parse_args(int argc, char **argv, tool_opts *o) {
    tool_opts_defaults(o);
    const char *flags_text = nullptr;
    const char *align_text = nullptr;
    tool_block next{};  // --partition, --label, --position, --with-version of the next --put
    uint32_t num = 0;
    optind = 0;  // full re-initialisation of the parser
    for (;;) {
        int c = getopt_long(argc, argv, kShortOpts, kLongOpts, nullptr);
        // Words that are not options are left unread.
        if (c == -1)
            break;
        switch (c) {
        case OPT_HELP:
        case OPT_UNPACKER:
            return CLI_USAGE;
        case OPT_VERSION:
            return CLI_VERSION;
        case 'e':
            o->command = CMD_EXECUTE;
            o->rom_path = optarg;
            break;
        case 'i':
            o->command = CMD_INFO;
            o->all_info = 1;
            o->rom_path = optarg;
            break;
        case 'I':
            o->command = CMD_INFO;
            o->all_info = 0;
            o->rom_path = optarg;
            break;
        case 'x':
            o->command = CMD_EXTRACT;
            o->rom_path = optarg;
            break;
        case 'f':
            // Only the text is kept, so a later -f replaces an earlier one entirely. It is parsed
            // at each --put and once more after the loop.
            flags_text = optarg;
            break;
        case 'a':
            align_text = optarg;
            break;
        case 't':
            if (!lookup(kTypes, optarg, &o->type)) {
                say("unknown type,'%s'\n", optarg);
                return CLI_USAGE;
            }
            break;
        case 'p':
            if (!lookup(kCyphers, optarg, &o->cypher)) {
                say("unknown cypher type,'%s'\n", optarg);
                return CLI_USAGE;
            }
            break;
        case 'd':
            if (!lookup(kDataTypes, optarg, &o->data_type)) {
                say("unknown data type,'%s'\n", optarg);
                return CLI_USAGE;
            }
            break;
        case 'o':
            if (!parse_ids(optarg, o))
                return CLI_USAGE;
            break;
        case 'y':
            o->retry = decimal(optarg);
            break;
        case 'v':
            o->verify = 1;
            break;
        case 'V': o->verbose = 1; break;
        case 's': o->skipbad = 1; break;
        case 'r': o->reboot = 1; break;
        case 'h': o->background = 1; break;
        case 'k': o->kill = 1; break;
        case 'b': o->bin = 1; break;
        case 'm': o->simulate = 1; break;
        case 'z': o->discard = 1; break;
        case 'g': o->header = 1; break;
        case 'q':
            // Same effect as -k and -r together.
            o->kill = 1;
            o->reboot = 1;
            break;
        case OPT_MAKE_ROM:
            o->command = CMD_BUILD;
            o->rom_path = optarg;
            break;
        case OPT_PARTITION:
            if (!number_u32(optarg, &num)) {
                say("invalid number,'%s'\n", optarg);
                return CLI_USAGE;
            }
            next.id = (int32_t)num;
            break;
        case OPT_POSITION:
            if (!number_u32(optarg, &next.offset)) {
                say("invalid number,'%s'\n", optarg);
                return CLI_USAGE;
            }
            break;
        case OPT_LABEL:
            next.name = optarg;
            break;
        case OPT_WITH_VERSION:
            next.version = optarg;
            break;
        case OPT_PUT: {
            // Tested before the store below, so block_count never indexes past TOOL_MAX_BLOCKS
            // entries.
            if (o->block_count >= TOOL_MAX_BLOCKS) {
                say("too many blocks,%d\n", TOOL_MAX_BLOCKS);
                return CLI_USAGE;
            }
            // Each block parses the latest -f text from zero, so a -f after the last --put affects
            // only the flags of the whole record.
            int32_t bflags = 0;
            if (flags_text &&
                !for_each_item(flags_text, [&bflags](const char *item) { return flags_item(item, &bflags); })) {
                say("unknown flags,'%s'\n", flags_text);
                return CLI_USAGE;
            }
            next.source = optarg;
            // Type, cypher and data type are copied from the running settings and stay in force
            // for later blocks until changed.
            next.type = o->type;
            next.cypher = o->cypher;
            next.data_type = o->data_type;
            next.flags = bflags;
            o->blocks[o->block_count++] = next;
            // The four settings held in next serve one block: after "--partition 3 --put a --put
            // b" only the first block has id 3.
            next = tool_block{};
            break;
        }
        case OPT_SCRAMBLE: {
            int32_t t = 0;
            // A known word is not enough: "gzip" is found with value 2 and still refused, leaving
            // 3, 4, 128 and 129.
            if (!lookup(kCyphers, optarg, &t) || (t != 3 && t != 4 && t != 128 && t != 129)) {
                say("unknown scramble type,'%s'\n", optarg);
                return CLI_USAGE;
            }
            o->scramble = t;
            break;
        }
        case OPT_SCRAMBLE_VERSION:
            // The || order matters: num is compared only after it has been read. Accepted values
            // run from 3 to 65535; without the option the default 4 stays.
            if (!number_u32(optarg, &num) || num < 3 || num > 0xFFFF) {
                say("invalid scramble version,'%s'\n", optarg);
                return CLI_USAGE;
            }
            o->scramble_version = (int32_t)num;
            break;
        default:  // unknown option or missing argument (reported by getopt)
            return CLI_USAGE;
        }
    }
    if (flags_text) {
        // The flags of the whole record come from the final -f text, even when blocks were stored
        // under earlier ones.
        o->flags = 0;
        if (!for_each_item(flags_text, [o](const char *item) { return flags_item(item, &o->flags); })) {
            say("unknown flags,'%s'\n", flags_text);
            return CLI_USAGE;
        }
    }
    if (align_text) {
        if (!for_each_item(align_text, [o](const char *item) { return align_item(item, o); })) {
            say("unknown align options,'%s'\n", align_text);
            return CLI_USAGE;
        }
    }
    // Every command needs a path, so -k or -q alone ends with this message and the usage text.
    // Being last, the test is reached only when all options were accepted.
    if (!o->rom_path) {
        say("no rom block file setting!\n");
        return CLI_USAGE;
    }
    return CLI_OK;
}

void print_version() { say("%s\n%s\n", kName, kBuild); }

void print_usage() {
    print_version();
    for (const usage_line &l : kUsage)
        say("%-6s%-18s%s\n", l.shopt, l.lopt, l.text);
    say("\n");
}

// The exit status is 0 both for --help and for a refused command line.
void show_usage() {
    print_usage();
    exit(0);
}

void show_version() {
    print_version();
    exit(0);
}

void cli_parse(int argc, char **argv) {
    switch (cli_parse_args(argc, argv, &g_tool_opts)) {
    case CLI_OK:
        return;
    case CLI_VERSION:
        // show_version ends the process, so control does not run on into the usage case.
        show_version();
    case CLI_USAGE:
    default:
        show_usage();
    }
}

}  // namespace imgsmith
