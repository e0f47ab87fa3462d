// Runs one board operation as its own process, for the tests:
//   board_driver kill_all | reboot | reboot_exit | daemonize <marker file>
//   board_driver as <argv0> [args...]   becomes a dummy process with that
//                                       command line, which waits to be killed
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board.h"

namespace {

int dummy() {
    const char *ready = getenv("BOARD_DUMMY_READY");
    if (ready && *ready) {
        std::string f = std::string(ready) + "/" + std::to_string(getpid());
        FILE *fp = fopen(f.c_str(), "w");
        if (fp)
            fclose(fp);
    }
    for (;;)
        pause();
}

}  // namespace

int main(int argc, char **argv) {
    if (getenv("BOARD_DUMMY"))
        return dummy();
    if (argc < 2)
        return 64;
    std::string op = argv[1];
    if (op == "as" && argc >= 3) {
        setenv("BOARD_DUMMY", "1", 1);
        execv("/proc/self/exe", argv + 2);
        perror("execv");
        return 65;
    }
    if (op == "kill_all")
        return imgsmith::kill_all();
    if (op == "reboot")
        return imgsmith::board_reboot(0) == 0 ? 3 : 4;
    if (op == "reboot_exit") {
        imgsmith::board_reboot(1);
        return 5;  // never reached
    }
    if (op == "daemonize" && argc >= 3) {
        imgsmith::daemonize();
        // The child: record its session and file-creation mask.
        mode_t m = umask(022);
        FILE *fp = fopen(argv[2], "w");
        if (!fp)
            _exit(66);
        fprintf(fp, "%d %d %o\n", (int)getsid(0), (int)getpid(), (unsigned)m);
        fclose(fp);
        _exit(0);
    }
    return 64;
}
