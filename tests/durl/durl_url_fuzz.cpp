// URL cleaning, classes and both URL parsers over arbitrary bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dl_config.h"
#include "dl_url.h"
#include "durl_common.h"

// The first input byte sets the IPv6 option and the rest fills the URL field, which then goes
// through the analysis, both parsers and the password masking. Besides memory errors that a
// sanitizer would catch, it aborts on an unterminated or overlong result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    g_durl.handle.ipv6_enable = data[0] & 1;
    durl_url_param p;
    memset(&p, 0, sizeof p);
    // The field may be full without a zero byte.
    size_t n = size - 1 < sizeof p.url ? size - 1 : sizeof p.url;
    memcpy(p.url, data + 1, n);

    char out[DURL_URL_SIZE];
    int cls = durl_url_analysis(&p, out, sizeof out);
    if (cls >= 0 && strlen(out) >= sizeof out)
        abort();
    // The call is told 16 bytes, so the 17th is a guard that must still hold 'Z' afterwards.
    char small[17];
    small[16] = 'Z';
    durl_url_analysis(&p, small, 16);
    if (small[16] != 'Z')
        abort();

    char url[DURL_URL_SIZE];
    // A full field has no zero byte, so the length is bounded and the terminator added here.
    size_t len = strnlen(p.url, sizeof url - 1);
    memcpy(url, p.url, len);
    url[len] = '\0';
    dl_url_parts parts;
    if (dl_url_parse_to_com(url, &parts) == 0) {
        dl_url_info info;
        if (durl_url_clone_to_dl(&p, parts.user, parts.password, &parts, &info, cls) == 0) {
            if (info.url && strlen(info.url) > DURL_URL_SIZE - 1)
                abort();
            dl_url_info_free(&info);
        }
    }
    dl_url_parts_free(&parts);
    int err = 0;
    dl_parsed_url *u = dl_url_parse(url, "u", "p", &err);
    if (u)
        dl_url_free(u);
    char masked[2 * DURL_URL_SIZE];
    dl_url_mask_password(url, masked, sizeof masked);
    return 0;
}
