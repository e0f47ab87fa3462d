// Helpers shared by the two halves of the HTTP client.
#pragma once

#include "dl_http.h"

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {
const char *dl_http_request_header(const dl_http_request *request, const char *name);
void dl_http_request_remove_header(dl_http_request *request, const char *name);
}

namespace dlhttp {

// DURL_OPT_CONNECT_TIMEOUT, low 16 bits: the bound of every wait.
int wait_seconds();
int reset_host_header(dl_http_request *request, const dl_parsed_url *url);

// Keeps SIGPIPE from this thread while it lives (a TLS write to a closed
// peer); a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace dlhttp
