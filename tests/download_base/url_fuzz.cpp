// Both URL parsers, the rebuild and the masking over arbitrary text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dl_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string url(reinterpret_cast<const char *>(data), size);
    const char *u = url.c_str();  // stops at the first zero byte

    dl_url_parts parts;
    if (dl_url_parse_to_com(u, &parts) == 0) {
        dl_url_request req = {const_cast<char *>(u), nullptr, nullptr, nullptr};
        dl_url_info info = {};
        if (dl_url_fill(&req, &info, &parts) == 0)
            free(info.url);
    }
    dl_url_parts_free(&parts);

    int err = 0;
    dl_url_free(dl_url_parse(u, "user", "pw", &err));

    char out[64];
    url_remove_special_char(out, sizeof out, u);
    dl_url_mask_password(u, out, sizeof out);
    return 0;
}
