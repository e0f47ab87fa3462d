// The updater's readers of outside text: the key=value reader over a
// provisioning file, the splitter, the URL masking and the patch rule.
#include "atp_tools.h"
#include "upgrade.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Hands one input to the text helpers in two forms: the raw bytes through a file, then a C string
// held in memory. The process id in the file name keeps fuzzers running side by side in one
// directory off each other's input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    char path[64];
    snprintf(path, sizeof path, "fuzz-%d.cfg", (int)getpid());
    if (FILE *f = fopen(path, "wb")) {
        fwrite(data, 1, size, f);
        fclose(f);
        char out[32];
        atp_read_cfg_from_file(path, "firmware.url", out, sizeof out, "d");
        char big[1024];
        atp_read_cfg_from_file(path, "static.firmware.url", big, sizeof big, nullptr);
        unlink(path);
    }
    // Cuts at the first NUL, where c_str() readers would stop anyway; without one, find gives npos
    // and the whole text is kept.
    std::string line = text.substr(0, text.find('\0'));
    char slots[2][ATP_SLOT_SIZE];
    memset(slots, 0, sizeof slots);
    atp_str_cut(line.c_str(), slots, "=");
    char shown[128], patched[1024];
    atp_mask_url(line.c_str(), shown, sizeof shown);
    up_patch_url(line.c_str(), patched, sizeof patched);
    char *dup = atp_str_dup(line.c_str());
    dup = atp_str_replace(dup, "$MAC", "00:11:22:33:44:55");
    atp_str_free(&dup);
    char trim[256];
    // Keeps at most 255 characters, in a writable copy.
    snprintf(trim, sizeof trim, "%s", line.c_str());
    atp_tool_str_erase_head_and_tail_blank(trim);
    return 0;
}
