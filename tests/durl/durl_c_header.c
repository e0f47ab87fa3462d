/* The public header as a C program sees it. */
#include <stddef.h>
#include <string.h>

#include "dl_log.h"
#include "durl_api.h"

#define CHECK(cond) \
    do {            \
        if (!(cond)) \
            return __LINE__; \
    } while (0)

/* 0 when the records have the widths and order C callers rely on, else
 * the failing line. */
int durl_c_header_check(void) {
    durl_result r;
    durl_url_param p;
    durl_mem_block m;
    memset(&r, 0, sizeof r);
    memset(&p, 0, sizeof p);
    CHECK(sizeof r.text == 512);
    CHECK(sizeof r.new_url == 1024);
    CHECK(offsetof(durl_result, code) == 0);
    CHECK(offsetof(durl_result, text) < offsetof(durl_result, new_url));
    CHECK(offsetof(durl_result, new_url) < offsetof(durl_result, mem));
    CHECK(sizeof r.mem == sizeof(void *));
    CHECK(sizeof p.url == 1024 && sizeof p.user == 256 && sizeof p.password == 256);
    CHECK(offsetof(durl_url_param, url) == 0);
    CHECK(offsetof(durl_url_param, user) == 1024);
    CHECK(offsetof(durl_url_param, password) == 1280);
    CHECK(offsetof(durl_url_param, method) == 1536);
    CHECK(offsetof(durl_url_param, auth_mode) == 1540);
    CHECK(offsetof(durl_url_param, ftp_post_mode) == 1544);
    CHECK(offsetof(durl_url_param, ftp_limit_mode) == 1548);
    CHECK(offsetof(durl_url_param, no_multipart) == 1552);
    CHECK(offsetof(durl_url_param, max_size) == 1556);
    CHECK(offsetof(durl_url_param, no_try_auth) == 1564);
    CHECK(offsetof(durl_url_param, no_redirect) == 1568);
    CHECK(offsetof(durl_url_param, extra_headers) > offsetof(durl_url_param, no_redirect));
    CHECK(sizeof p.extra_headers == sizeof(void *) && sizeof p.extra_body == sizeof(void *));
    CHECK(sizeof m.reserved_buf == sizeof(void *) && sizeof m.data == sizeof(void *));
    CHECK(offsetof(durl_mem_block, reserved_buf) < offsetof(durl_mem_block, data));
    CHECK(DURL_OPT_USER_AGENT == 0 && DURL_OPT_DATA_TRACE == 22 && DURL_OPT_CUSTOM_METHOD == 33);
    {
        durl_log_callback cb = 0;
        int (*open)(durl_handle *, durl_result *, durl_url_param *) = durl_open;
        int (*set)(durl_handle *, int, ...) = durl_set_option;
        int (*log_level)(int, int) = dl_set_log_module_level;
        CHECK(cb == 0 && open != 0 && set != 0 && log_level != 0);
    }
    return 0;
}
