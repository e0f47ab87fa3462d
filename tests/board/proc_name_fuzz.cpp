// Process names from arbitrary command-line bytes.
#include <stdint.h>
#include <string.h>

#include "board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > imgsmith::PROC_CMDLINE_MAX)
        size = imgsmith::PROC_CMDLINE_MAX;
    // Exactly n + 1 bytes on the heap, so a scan past them is caught.
    char *buf = new char[size + 1];
    memcpy(buf, data, size);
    char name[imgsmith::PROC_NAME_SIZE];
    if (imgsmith::proc_name_parse(name, buf, (int)size) == 0 && strlen(name) >= imgsmith::PROC_NAME_SIZE)
        __builtin_trap();
    delete[] buf;
    return 0;
}
