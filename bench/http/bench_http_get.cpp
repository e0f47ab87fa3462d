// One download through durl_open/durl_read (64 KiB reads), checked for its
// size: bench_http_get <url> <CA directory> <expected bytes>.
#include "dl_http.h"
#include "durl_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Acts as the measured process for one transfer: get initialises the library, creates and
// configures a handle, opens the URL and reads until no more data comes. Teardown runs in reverse,
// with the handle closed and destroyed before the library is cleaned up. The data is dropped and
// its byte count decides the exit status; the library's log messages go nowhere.
void quiet_log(int, int, const char *, ...) {}

int get(const char *url, const char *cadir, long long want) {
    if (durl_init(4, quiet_log) != 0)
        return 2;
    durl_handle *h = nullptr;
    durl_create(&h);
    durl_set_option(h, DURL_OPT_MAX_FILESIZE, 0u);
    durl_set_option(h, DURL_OPT_SSL_USER_PATH, cadir);
    durl_set_option(h, DURL_OPT_SSL_TRUST, 1);
    durl_set_option(h, DURL_OPT_SSL_CHECK_HOST, 1);
    durl_url_param param;
    memset(&param, 0, sizeof param);
    snprintf(param.url, sizeof param.url, "%s", url);
    durl_result res;
    memset(&res, 0, sizeof res);
    if (durl_open(h, &res, &param) != 0) {
        fprintf(stderr, "open failed: %d %s\n", res.code, res.text);
        return 1;
    }
    static char buf[65536];
    long long total = 0;
    int n;
    // n keeps the result that ended the loop, so the check below can tell the end of data (0) from
    // an error (negative).
    while ((n = durl_read(h, &res, buf, sizeof buf)) > 0)
        total += n;
    durl_close(h);
    durl_destroy(h);
    durl_cleanup();
    if (n < 0 || total != want) {
        fprintf(stderr, "read %lld of %lld bytes (%d)\n", total, want, n);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <url> <ca dir> <size>\n", argv[0]);
        return 2;
    }
    return get(argv[1], argv[2], atoll(argv[3]));
}
