// URL cleaning, both URL parsers, the rebuild and the masking over
// arbitrary text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dl_url.h"
#include "durl_api.h"
#include "durl_common.h"

namespace {
void quiet(int, int, const char *, ...) {}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    durl_init(1, quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte switches IPv6 literals on or off.
    int v6 = size > 0 && (data[0] & 1);
    if (size > 0) {
        data++;
        size--;
    }
    durl_set_option(nullptr, DURL_OPT_IPV6_ENABLE, v6);
    std::string url(reinterpret_cast<const char *>(data), size);
    const char *u = url.c_str();  // stops at the first zero byte

    // Cleaning and class, into the 1024-byte text every caller gives.
    durl_url_param param;
    memset(&param, 0, sizeof param);
    snprintf(param.url, sizeof param.url, "%s", u);
    char cleaned[1024];
    durl_url_analysis(&param, cleaned, sizeof cleaned);
    char tiny[8];
    durl_url_encode(tiny, sizeof tiny, u);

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
