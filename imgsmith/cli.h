// The image tool's command line: the settings record `tool_opts`, its parser
// and the usage and version texts. Messages go to standard output, flushed at
// once.
#pragma once

#include <cstdint>

namespace imgsmith {

constexpr int TOOL_MAX_IDS = 32;

enum tool_command : int32_t {
    CMD_INFO = 0,     // -I, -i
    CMD_EXECUTE = 1,  // -e
    CMD_EXTRACT = 2,  // -x
    CMD_BUILD = 3,    // --make-rom
};

// One block of --make-rom: the settings in force at its --put.
constexpr int TOOL_MAX_BLOCKS = 64;
struct tool_block {
    const char *source;   // --put
    uint32_t offset;      // --position
    int32_t type;         // -t
    int32_t cypher;       // -p
    int32_t data_type;    // -d
    int32_t flags;        // -f
    int32_t id;           // --partition
    const char *name;     // --label
    const char *version;  // --with-version
};

struct tool_opts {
    int32_t command;
    int32_t all_info;
    const char *rom_path;  // the argument as given on the command line
    int32_t flags;         // bits 0-7 force/tool, bits 8-15 data-check kind
    int32_t type;
    int32_t data_type;
    int32_t cypher;
    int32_t ids[TOOL_MAX_IDS];
    int32_t id_count;
    int32_t block_align;
    int32_t pad;
    int32_t retry;
    int32_t verify;
    int32_t verbose;
    int32_t skipbad;
    int32_t reboot;
    int32_t background;
    int32_t kill;
    int32_t bin;
    int32_t simulate;
    int32_t discard;
    int32_t header;
    // --make-rom
    int32_t block_count;
    tool_block blocks[TOOL_MAX_BLOCKS];
    int32_t scramble;          // --scramble: 0 none, else the scramble type
    int32_t scramble_version;  // --scramble-version, default 4
};

// The process-wide settings, filled by cli_parse.
extern tool_opts g_tool_opts;

// Every field at its default.
void tool_opts_defaults(tool_opts *o);

// What cli_parse_args found.
enum cli_result {
    CLI_OK = 0,       // settings complete, a ROM path given
    CLI_USAGE = 1,    // show the usage text and end with 0 (any message printed)
    CLI_VERSION = 2,  // show the version text and end with 0
};

// Parses the command line into o without ending the process (the getopt
// state is reset first, so it may be called again).
cli_result cli_parse_args(int argc, char **argv, tool_opts *o);

// Fills g_tool_opts; returns only when a ROM path was given, otherwise ends
// the process through show_usage or show_version.
void cli_parse(int argc, char **argv);

// The texts, printed without ending the process.
void print_usage();
void print_version();

// Print the text and end the process with 0.
[[noreturn]] void show_usage();
[[noreturn]] void show_version();

}  // namespace imgsmith
