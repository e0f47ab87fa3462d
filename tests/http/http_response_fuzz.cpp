// Server replies of any shape through the response handling and the body
// reader, over a socket pair. Redirects are never followed (limit 0), so
// nothing leaves the process.
#include "dl_config.h"
#include "dl_http.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Feeds the input to the response handler as if a server had sent it, then reads the body when the
// handler accepts the head. The whole input is written to one end of a socket pair before the
// client side reads from the other, all in one thread. Contexts and requests are made anew for
// each input, while the global handle is set again on each call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000)
        return 0;
    durl_handle &h = g_durl.handle;
    h.initialized = 1;
    g_durl.initialized = 0;  // no log callback
    h.connect_timeout = 1;
    h.max_redirects = 0;
    h.challenge_limit = 2;
    h.max_filesize = 1u << 20;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int buf_size = 1 << 20;
    // Nobody reads during the writes, so the buffer has to hold the whole input or write() would
    // block; hence also the size limit above.
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof buf_size);
    size_t at = 0;
    while (at < size) {
        ssize_t n = write(sv[1], data + at, size - at);
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    // Closing the writing end gives the reader an end of file after the last byte instead of a
    // wait for the time-out.
    close(sv[1]);
    dl_http_ctx *ctx = dl_http_context_new();
    dl_http_request *req = dl_http_request_new();
    int err = 0;
    dl_parsed_url *url = dl_url_parse("http://127.0.0.1:1/x", nullptr, nullptr, &err);
    char location[DL_LOCATION_SIZE] = "";
    if (ctx && req && url) {
        ctx->sock = sv[0];
        // The lowest bit of the first byte selects the authentication mode, so inputs can reach
        // both.
        req->type = size > 0 && (data[0] & 1) ? DL_EX_NO_TRY_AUTH : DL_EX_NONE;
        int r = dl_http_response_handler(ctx, &url, nullptr, req, location);
        if (r >= 0) {
            char body[4096];
            dl_result res;
            int total = 0;
            int n;
            while ((n = dl_http_read(ctx, body, (int)sizeof body, &res)) > 0 && total < (2 << 20))
                total += n;
        }
        dl_http_close(ctx);
    } else {
        // The context has not been given the socket on this path, so it is closed separately.
        close(sv[0]);
        dl_http_close(ctx);
    }
    dl_http_request_free(req);
    dl_url_free(url);
    return 0;
}
