// imgsmith: shows, extracts and installs firmware images.
//
// main: options, background or a new session, optional kill pass, then one
// command (each unscrambles the image in place first), then the optional
// board reset. Exit codes: 0 success (and after usage, version or an option
// error), 1 the command failed, 2 the unscrambling failed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "board.h"
#include "cli.h"
#include "installer.h"
#include "rom_build.h"
#include "rom_decrypt.h"
#include "rom_show.h"

using namespace imgsmith;

namespace {

// One command's step. `run` is null while the command is not built into this
// program; the command then fails with a message.
struct command_step {
    const char *name;
    const char *verbose_line;  // printed with the ROM path under -V
    bool unpack_message;       // "unpacker file failed" when unscrambling fails
    bool watchdog_first;       // feed the watchdog before anything under -r
    bool unscramble;           // rom_decrypt the image before the command
    int (*run)(const tool_opts &o);
};

const command_step kCommands[] = {
    // CMD_INFO: rom_show(path, no directory, flags, 0, all_info)
    {"info", "show info:%s\n", true, false, true, info_command},
    // CMD_EXECUTE: rom_execute(path, flags)
    {"execute", "execute rom:%s\n", false, true, true, execute_command},
    // CMD_EXTRACT: rom_show(path, "./", flags, header, 1)
    {"extract", "extract rom:%s\n", true, false, true, extract_command},
    // CMD_BUILD: a new image from --put sources (written, not read)
    {"build", "build rom:%s\n", false, false, false, build_command},
};

int run_command(const tool_opts &o) {
    if (o.command < 0 || o.command >= (int)(sizeof kCommands / sizeof kCommands[0])) {
        printf("unknown command,%d\n", o.command);
        return 1;
    }
    const command_step &c = kCommands[o.command];
    if (o.verbose)
        printf(c.verbose_line, o.rom_path);
    if (c.watchdog_first && o.reboot)
        watchdog_write("0");
    if (c.unscramble && rom_decrypt(o.rom_path) < 0) {
        if (c.unpack_message)
            printf("unpacker file failed,%m,%s\n", o.rom_path);
        return 2;
    }
    if (!c.run) {
        printf("the %s command is not built into this imgsmith\n", c.name);
        return 1;
    }
    return c.run(o) < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    cli_parse(argc, argv);
    const tool_opts &o = g_tool_opts;
    if (o.background)
        daemonize();  // the parent ends inside
    else
        setsid();
    if (o.kill)
        kill_all();
    int rc = run_command(o);
    if (rc != 0)
        return rc;
    if (o.reboot)
        board_reboot(1);
    return 0;
}
