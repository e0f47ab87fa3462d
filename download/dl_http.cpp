// HTTP/1.1 client: connection context, request building and sending,
// response handling with redirects, body reading, and the operations.
#include "dl_http.h"

#include "base64.h"
#include "dl_config.h"
#include "dl_connect.h"
#include "dl_http_internal.h"
#include "dl_util.h"
#include "plat_path.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <ctype.h>

#include <initializer_list>
#include <string>

#include <openssl/err.h>

namespace dlhttp {

// The mask keeps the configured value within 0 to 65535, so 65541 becomes 5. The result bounds a
// single wait, not a whole transfer: a peer that keeps sending a little at a time can hold a read
// loop far longer than this.
int wait_seconds() { return (int)(dl_opt_uint(&g_durl.handle.connect_timeout) & 0xFFFF); }

// Blocks SIGPIPE in the calling thread for the guard's lifetime, for TLS writes that reach the
// socket inside OpenSSL, where MSG_NOSIGNAL cannot be passed. The old mask is kept so that the
// destructor can restore it and guards can nest.
SigpipeGuard::SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the guard belongs to someone else, so the destructor must
    // know about it and leave it in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

// Takes back a SIGPIPE raised while the guard was alive and then restores the mask. The order
// matters: restoring the mask first would deliver the pending signal, and its default action ends
// the process.
SigpipeGuard::~SigpipeGuard() {
    if (!was_pending_) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            // A zero time-out makes sigtimedwait collect the pending signal without blocking.
            timespec zero = {0, 0};
            sigtimedwait(&set, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace dlhttp

using namespace dlhttp;

namespace {

// Indexed by the method number of the URL info: 0 GET, 1 POST, 2 PUT, 3 DELETE. A new entry also
// needs the range check in dl_http_request_set_firstline widened.
const char *const kMethods[] = {"GET", "POST", "PUT", "DELETE"};

char *dup_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fresh heap string that the caller frees, or that is handed to
// dl_http_request_set_header with own bit 2. Returns null when vasprintf fails, because the
// content of out is then not to be relied on.
char *dup_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    return n < 0 ? nullptr : out;
}

// Header text for the trace, with the credentials of its lines written as "******".
std::string masked_header_text(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        // The CRLF stays part of the line, so joining the pieces gives the text back unchanged. A
        // last line without CRLF runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 2;
        std::string line = text.substr(at, end - at);
        size_t colon = line.find(':');
        // A line without a colon, such as the request line, passes through untouched.
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // The caller's extra headers may spell a name in any case, so the comparison ignores
            // case.
            if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0 ||
                strcasecmp(name.c_str(), "X-MS-WebTicket") == 0)
                line = name + ": ******" + (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "");
        }
        out += line;
        at = end;
    }
    return out;
}

// Builds Host from the URL, leaving out the port when it is the default of the scheme. For https,
// example.org on 443 gives "example.org" and on 8443 gives "example.org:8443"; the IPv6 literal
// ::1 on 443 gives "[::1]", since its colons would otherwise blur with the port separator.
int set_host_header(dl_http_request *request, const dl_parsed_url *url) {
    int def = url->scheme == DL_HTTP_SCHEME_HTTPS ? 443 : 80;
    int r;
    if (url->port == def && !url->ipv6_literal) {
        // With own 0 the request borrows url->host, so the URL must outlive the header or the
        // header must be set again, as redirect does after it frees the old URL.
        r = dl_http_request_set_header(request, "Host", url->host, 0);
    } else {
        // The first case can only be an IPv6 literal, because a plain host on the default port was
        // handled above.
        char *v = url->port == def ? dup_printf("[%s]", url->host)
                  : url->ipv6_literal ? dup_printf("[%s]:%d", url->host, url->port)
                                      : dup_printf("%s:%d", url->host, url->port);
        if (!v)
            return -7;
        // Own bit 2 hands v to the request. The setter frees it on failure too, so there is
        // nothing to release here.
        r = dl_http_request_set_header(request, "Host", v, 2);
    }
    if (r == 0)
        dl_log_printf(DL_LOG_INFO, "[HTTP]Host: %s\n", dl_http_request_header(request, "Host"));
    return r;
}

}  // namespace

namespace dlhttp {

// set_host_header has internal linkage; this wrapper gives it a name that other translation units
// can link to.
int reset_host_header(dl_http_request *request, const dl_parsed_url *url) { return set_host_header(request, url); }

}  // namespace dlhttp

extern "C" {

// Compares names with their case, so it finds "Host" but not "host". It looks at the request's own
// list and not at the caller's extra header text. The returned pointer lasts until that header is
// replaced or removed.
const char *dl_http_request_header(const dl_http_request *request, const char *name) {
    for (int i = 0; request && i < request->header_count; ++i)
        if (strcmp(request->headers[i].name, name) == 0)
            return request->headers[i].value;
    return nullptr;
}

// Removes the first match and keeps the order of the rest. One removal is enough for headers added
// through dl_http_request_set_header, which replaces an entry of the same name instead of adding a
// second.
void dl_http_request_remove_header(dl_http_request *request, const char *name) {
    for (int i = 0; request && i < request->header_count; ++i) {
        if (strcmp(request->headers[i].name, name) == 0) {
            release_header(&request->headers[i]);
            // With 5 headers and a match at index 1, the 3 entries behind it move down. The stale
            // copy left at the end shares its pointers with the moved entry, so the count has to
            // drop before anything walks the list again.
            memmove(&request->headers[i], &request->headers[i + 1],
                    sizeof(dl_http_header) * (size_t)(request->header_count - i - 1));
            --request->header_count;
            return;
        }
    }
}

// calloc gives a context with no socket, no TLS and no flags. The type tag is what dl_http_close
// and dl_http_read check before they use a handle.
dl_http_ctx *dl_http_context_new(void) {
    auto *ctx = static_cast<dl_http_ctx *>(calloc(1, sizeof(dl_http_ctx)));
    if (ctx)
        ctx->type = DL_HTTP_CTX_TYPE;
    return ctx;
}

// Releases everything the context holds but keeps the context itself, so redirect can connect
// again with the same handle. Flags are zeroed as well, which means the caller has to set
// DL_HTTP_HTTPS again before the next connect.
void dl_http_close_internal(dl_http_ctx *ctx) {
    if (!ctx)
        return;
    if (ctx->chunk_cache) {
        free(ctx->chunk_cache->data);
        free(ctx->chunk_cache);
    }
    free(ctx->headers);
    // TLS is shut down and freed before the socket is closed, because SSL_shutdown still writes
    // its close alert through that descriptor.
    if ((ctx->flags & DL_HTTP_HTTPS) && ctx->ssl) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = SSL_get_fd(ctx->ssl);
        // getpeername fails when the socket is no longer connected, and then no close alert is
        // attempted.
        if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
            // The peer may have closed its side already, in which case the write of the alert
            // would raise SIGPIPE.
            SigpipeGuard guard;
            ERR_clear_error();
            SSL_shutdown(ctx->ssl);
        }
        SSL_free(ctx->ssl);
    } else if (ctx->ssl) {
        SSL_free(ctx->ssl);
    }
    // Zero stands for "no socket" in a zeroed context, so descriptor 0 is not closed here.
    if (ctx->sock > 0)
        close(ctx->sock);
    if (ctx->ssl_ctx)
        SSL_CTX_free(ctx->ssl_ctx);
    // OpenSSL's error queue belongs to the thread, not to the connection. Entries left over from
    // here would distort a later SSL_get_error on another connection.
    ERR_clear_error();
    memset(ctx, 0, sizeof *ctx);
    // The memset wiped the tag too; without it dl_http_close would ignore the handle and leak it.
    ctx->type = DL_HTTP_CTX_TYPE;
}

// Ends the life of a handle. Null and a wrong tag are ignored, so cleanup paths can call it
// without a test of their own.
void dl_http_close(dl_http_ctx *ctx) {
    if (!ctx || ctx->type != DL_HTTP_CTX_TYPE)
        return;
    dl_http_close_internal(ctx);
    ctx->type = 0;
    free(ctx);
}

// Parses the URL and marks the context for TLS when the scheme is https. It has to run before
// dl_http_connect, which reads that flag to decide on the handshake. On failure the code goes into
// result, if one is given, with -9 standing in when the parser gave none. The caller owns the
// returned URL.
dl_parsed_url *dl_http_url_info_parse(dl_http_ctx *ctx, dl_url_info *info, dl_result *result) {
    int err = 0;
    dl_parsed_url *u = dl_url_parse(info->url, info->user, info->password, &err);
    if (!u) {
        if (result)
            dl_result_set(result, err ? err : -9);
        return nullptr;
    }
    if (u->scheme == DL_HTTP_SCHEME_HTTPS && ctx)
        ctx->flags |= DL_HTTP_HTTPS;
    // The method does not come from the URL text, so it is carried over for the request line.
    u->method = info->method;
    return u;
}

// Connects the socket and, for a direct https connection, runs the TLS handshake. Returns 0 on
// success and otherwise the negative code of the step that failed.
int dl_http_connect(dl_http_ctx *ctx, const char *host, int port, int via_proxy) {
    int ipv6 = dl_opt_int(&g_durl.handle.ipv6_enable);
    int timeout = wait_seconds();
    int s = dl_connect(host, port, ipv6, timeout);
    if (s <= 0)
        return s;
    ctx->sock = s;
    if (via_proxy || !(ctx->flags & DL_HTTP_HTTPS))
        return 0;
    char cert[128], cadir[128], real_cert[256], real_ca[256];
    // The certificate settings are copied under the lock so that they belong together and cannot
    // change midway. The lock is released before the handshake, which may wait on the network for
    // a long time.
    durl_lock();
    dl_copy_text(cert, sizeof cert, g_durl.handle.ssl_ca_usefile);
    int use_default = g_durl.handle.use_default_cert;
    dl_copy_text(cadir, sizeof cadir, g_durl.handle.ssl_user_path);
    int method = (int)g_durl.handle.ssl_version;
    int verify = g_durl.handle.ssl_trust;
    int check_host = g_durl.handle.ssl_check_host;
    durl_unlock();
    // Phone paths reach the emulated phone through the platform seam.
    auto resolve = [](const char *in, char *out, size_t size) {
        // A path that does not begin with a slash, or that plat_path fails to map, is used as it
        // was written.
        if (in[0] == '/' ? plat_path(in, out, size) != 0 : true)
            snprintf(out, size, "%s", in);
    };
    resolve(cert, real_cert, sizeof real_cert);
    // The test uses the mapped path, while cert keeps the configured one, so the default chosen
    // below has to be mapped in its turn.
    if (access(real_cert, F_OK) != 0) {
        if (use_default) {
            dl_log_printf(DL_LOG_WARN, "[DCMN]Cert not exist use default!\n");
            dl_copy_text(cert, sizeof cert, "/config/certs/phonedev/WebServer.pem");
            resolve(cert, real_cert, sizeof real_cert);
        } else {
            dl_log_printf(DL_LOG_WARN, "[DCMN]Cert not exist, will no send client cert!\n");
        }
    }
    if (cadir[0] == '\0') {
        dl_log_printf(DL_LOG_WARN, "[DCMN]Trust cert not exist use default!\n");
        dl_copy_text(cadir, sizeof cadir, "/config/certs/phoneca/");
    }
    // Same mapping rule as for the certificate, applied after the default has been filled in.
    if (cadir[0] == '/' ? plat_path(cadir, real_ca, sizeof real_ca) != 0 : true)
        snprintf(real_ca, sizeof real_ca, "%s", cadir);
    int r = dl_do_SSL_connect(ctx->sock, real_cert, real_ca, method, verify, check_host, host, &ctx->ssl,
                              &ctx->ssl_ctx);
    if (r >= 0)
        return r;
    // dl_do_SSL_connect leaves the socket open when it fails, so it is closed here. Setting sock
    // to 0 keeps dl_http_close_internal from closing the same descriptor number again after it may
    // have been reused.
    close(ctx->sock);
    ctx->sock = 0;
    return r;
}

// Allocates the request with room for 8 headers and an empty body. Either all three blocks exist
// or null is returned, so later code uses headers and body without testing them.
dl_http_request *dl_http_request_new(void) {
    auto *r = static_cast<dl_http_request *>(calloc(1, sizeof(dl_http_request)));
    if (!r)
        return nullptr;
    r->headers = static_cast<dl_http_header *>(calloc(8, sizeof(dl_http_header)));
    r->body = static_cast<dl_http_body *>(calloc(1, sizeof(dl_http_body)));
    if (!r->headers || !r->body) {
        free(r->headers);
        free(r->body);
        free(r);
        return nullptr;
    }
    r->header_cap = 8;
    return r;
}

// The own bits say what the entry must free: 1 the name, 2 the value. Borrowed pointers are left
// as they are. Clearing own makes a second call harmless.
void release_header(dl_http_header *entry) {
    if (!entry)
        return;
    if (entry->own & 1)
        free(const_cast<char *>(entry->name));
    if (entry->own & 2)
        free(const_cast<char *>(entry->value));
    if (entry->own & 1)
        entry->name = nullptr;
    if (entry->own & 2)
        entry->value = nullptr;
    entry->own = 0;
}

// Accepts null, which the failure path of run_exchange relies on. The texts borrowed from the
// caller (extra_headers, body text, file path) are not freed here, but the body file that
// dl_http_request_set_body opened is closed.
void dl_http_request_free(dl_http_request *request) {
    if (!request)
        return;
    free(request->first_line);
    for (int i = 0; i < request->header_count; ++i)
        release_header(&request->headers[i]);
    if (request->body) {
        free(request->body->prefix);
        free(request->body->suffix);
        if (request->body->file)
            fclose(request->body->file);
        free(request->body);
    }
    if (request->own_extra_headers) {
        // The trimmed header copy can hold credentials, so it is overwritten before the memory
        // goes back. OPENSSL_cleanse is used because a plain memset before free may be optimised
        // away.
        OPENSSL_cleanse(request->own_extra_headers, strlen(request->own_extra_headers));
        free(request->own_extra_headers);
    }
    free(request->headers);
    free(request);
}

// Adds a header or replaces the one of the same name. Ownership of the parts marked in own passes
// to this function on every path, including failure, so the caller must not free them afterwards.
int dl_http_request_set_header(dl_http_request *request, const char *name, const char *value, int own) {
    auto drop = [&]() {
        if (own & 1)
            free(const_cast<char *>(name));
        if (own & 2)
            free(const_cast<char *>(value));
    };
    if (!request || !name) {
        drop();
        return -7;
    }
    // A null value is no error and changes nothing: an existing header of that name stays.
    if (!value) {
        if (own & 1)
            free(const_cast<char *>(name));
        return 0;
    }
    // Replacing in place keeps the header's position and keeps names unique, as far as exact
    // spelling goes.
    for (int i = 0; i < request->header_count; ++i) {
        dl_http_header &h = request->headers[i];
        if (strcmp(h.name, name) == 0) {
            // The old name may be the very text handed in again.
            if ((h.own & 1) && h.name != name)
                free(const_cast<char *>(h.name));
            if ((h.own & 2) && h.value != value)
                free(const_cast<char *>(h.value));
            h.name = name;
            h.value = value;
            h.own = own;
            return 0;
        }
    }
    if (request->header_count == request->header_cap) {
        size_t cap = (size_t)request->header_cap * 2;
        // realloc goes to a separate pointer, because on failure the old array is still valid and
        // still belongs to the request.
        auto *n = static_cast<dl_http_header *>(realloc(request->headers, cap * sizeof(dl_http_header)));
        if (!n) {
            drop();
            return -7;
        }
        request->headers = n;
        request->header_cap = (int32_t)cap;
    }
    request->headers[request->header_count++] = {name, value, own};
    return 0;
}

// Builds the request line and must run before dl_http_request_set_body, which reads
// request->method to tell PUT from POST. A method outside 0 to 3 gives -9.
int dl_http_request_set_firstline(dl_http_request *request, const dl_parsed_url *url) {
    if (!request || !url)
        return -9;
    if (url->method < 0 || url->method > 3)
        return -9;
    request->method = kMethods[url->method];
    char *line = dup_printf("%s %s HTTP/1.1\r\n", request->method, url->path ? url->path : "/");
    if (!line)
        return -7;
    // The old line is freed after the new one exists, so running out of memory leaves the request
    // with a usable line.
    free(request->first_line);
    request->first_line = line;
    dl_log_printf(DL_LOG_INFO, "[HTTP]Request Line: %s", line);
    return 0;
}

// Prepares the body as up to three parts, prefix, file and suffix, and their sum total_len. A text
// body lives wholly in prefix; a PUT file has no wrapping; a POST file is wrapped in a multipart
// part when the caller's headers name a boundary. The data of the file is not read here, just
// measured.
int dl_http_request_set_body(dl_http_ctx *ctx, dl_http_request *request) {
    (void)ctx;
    dl_http_body *b = request->body;
    // A body is either text or a file. A file also needs extra headers, because the POST branch
    // searches them for the boundary and strstr must not get a null.
    if ((b->text && b->file_path) || (b->file_path && !request->extra_headers)) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]body & post file or without addtion header\n");
        return -6;
    }
    if (b->text) {
        size_t n = strlen(b->text);
        // The lengths are kept in 32-bit signed fields.
        if (n > 0x7FFFFFFF)
            return -6;
        b->prefix = static_cast<char *>(malloc(n + 1));
        if (!b->prefix)
            return -7;
        memcpy(b->prefix, b->text, n + 1);
        b->prefix_len = (int32_t)n;
        b->total_len = (int32_t)n;
        return 0;
    }
    if (!b->file_path)
        return 0;
    bool put = strcmp(request->method, "PUT") == 0;
    bool post = strcmp(request->method, "POST") == 0;
    // Other methods carry no file body: the file stays unopened and total_len stays 0.
    if (!put && !post)
        return 0;
    b->file = fopen(b->file_path, "rb");
    if (!b->file) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Open file for set body fail\n");
        return -6;
    }
    // Starting at -1 sends a failed fseek into the same error branch as a failed ftell. The
    // position is left at the end of the file, which is why both body senders rewind first.
    long size = -1;
    if (fseek(b->file, 0, SEEK_END) == 0)
        size = ftell(b->file);
    // The 2048 bytes held back cover the wrapping: the prefix is at most 1023 bytes and the suffix
    // a little over 500, so the sum in total_len cannot overflow.
    if (size < 0 || size > 0x7FFFFFFF - 2048) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Open file for set body fail\n");
        fclose(b->file);
        b->file = nullptr;
        return -6;
    }
    if (post) {
        const char *bnd = strstr(request->extra_headers, "boundary=");
        if (bnd) {
            dl_log_printf(DL_LOG_INFO, "[HTTP]post file with boundary\n");
            char delim[512];
            // The 9 skips "boundary=". What follows is the boundary and the rest of the headers,
            // cut at the first CRLF below: "boundary=XyZ\r\n" gives the delimiter "--XyZ".
            snprintf(delim, sizeof delim, "--%s", bnd + 9);
            // No CRLF means the header line is unfinished or the boundary does not fit in 511
            // characters. Either way the delimiter would not match the announced one, so the
            // request is refused.
            char *crlf = strstr(delim, "\r\n");
            if (!crlf) {
                dl_log_printf(DL_LOG_ERR, "[HTTP]header without CRLF\n");
                fclose(b->file);
                b->file = nullptr;
                return -6;
            }
            *crlf = '\0';
            // Just the last path component is sent as the file name: "/tmp/log.txt" becomes
            // "log.txt".
            const char *slash = strrchr(b->file_path, '/');
            const char *fname = slash ? slash + 1 : b->file_path;
            char part[1024];
            int n = snprintf(part, sizeof part,
                             "%s\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"%s\"\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n",
                             delim, fname);
            if (n < 0)
                n = 0;
            // snprintf returns the length it wanted to write, which may exceed the buffer. The
            // clamp keeps the copy below inside part.
            if (n > (int)sizeof part - 1)
                n = (int)sizeof part - 1;
            b->prefix = static_cast<char *>(malloc((size_t)n + 1));
            // The closing delimiter has two dashes at its end as well, "\r\n--XyZ--\r\n", which
            // tells the server that no further part follows.
            b->suffix = dup_printf("\r\n%s--\r\n", delim);
            // Whichever of the two was allocated stays in the body and is released by
            // dl_http_request_free.
            if (!b->prefix || !b->suffix) {
                fclose(b->file);
                b->file = nullptr;
                return -7;
            }
            memcpy(b->prefix, part, (size_t)n + 1);
            b->prefix_len = n;
            b->suffix_len = (int32_t)strlen(b->suffix);
        } else {
            dl_log_printf(DL_LOG_INFO, "[HTTP]post file without boundary\n");
        }
    }
    // Without wrapping both lengths are 0 and the total is the file size. This number becomes
    // Content-Length, so the senders must produce exactly these parts.
    b->total_len = b->prefix_len + (int32_t)size + b->suffix_len;
    return 0;
}

// Fills the request in a fixed order: request line, generated headers, authorization, then the
// body, whose size gives Content-Length. The r == 0 tests chain the first steps, so the first
// failure skips the others and is returned.
int dl_http_make_request(dl_http_ctx *ctx, dl_http_request *request, dl_url_info *info,
                         const dl_parsed_url *url) {
    int r = dl_http_request_set_firstline(request, url);
    char ua[512];
    if (r == 0)
        r = set_host_header(request, url);
    if (r == 0) {
        dl_opt_text(g_durl.handle.user_agent, ua, sizeof ua);
        // The header needs a heap copy, since ua lives on this stack frame while the request is
        // used after the return.
        char *v = strdup(ua);
        r = v ? dl_http_request_set_header(request, "User-Agent", v, 2) : -7;
        if (r == 0)
            dl_log_printf(DL_LOG_INFO, "[HTTP]User-Agent: %s\n", ua);
    }
    // An Accept line in the caller's extra headers wins, as those are sent in addition to the
    // generated ones and would otherwise appear twice. The search is case-sensitive.
    if (r == 0 && !(info->extra_headers && strstr(info->extra_headers, "Accept:")))
        r = dl_http_request_set_header(request, "Accept", "*/*", 0);
    if (r == 0 && !(ctx->flags & DL_HTTP_HTTPS))
        r = dl_http_request_set_header(request, "Connection", "Keep-Alive", 0);
    if (r != 0) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]make request error\n");
        return r;
    }
    if (request->type == DL_EX_BASIC_AUTH) {
        dl_log_printf(DL_LOG_INFO, "[HTTP]set basic auth header\n");
        // Missing parts count as empty text. User "u" with password "p" becomes "u:p" and is sent
        // as "Basic dTpw".
        char *login = dup_printf("%s:%s", url->user ? url->user : "", url->password ? url->password : "");
        char *enc = nullptr;
        if (login && dl_Curl_base64_encode(login, strlen(login), &enc) > 0 && enc) {
            char *v = dup_printf("Basic %s", enc);
            if (v)
                dl_http_request_set_header(request, "Authorization", v, 2);
        }
        if (login) {
            // The login is in clear text here, so it is overwritten before being freed.
            OPENSSL_cleanse(login, strlen(login));
            free(login);
        }
        free(enc);
    }
    // Both pointers are borrowed, so info must stay alive as long as the request. They are set
    // before dl_http_request_set_body, which looks for the boundary in the extra headers.
    request->extra_headers = info->extra_headers;
    request->body->text = info->extra_body;
    r = dl_http_request_set_body(ctx, request);
    if (r != 0)
        return r;
    dl_http_body *b = request->body;
    // An empty text still yields a non-null prefix and so "Content-Length: 0". A request without
    // any body gets no such header, and a length given by the caller is left alone.
    if ((b->prefix || b->file) && !(info->extra_headers && strstr(info->extra_headers, "Content-Length"))) {
        char *v = dup_printf("%d", b->total_len);
        if (v && dl_http_request_set_header(request, "Content-Length", v, 2) == 0)
            dl_log_printf(DL_LOG_INFO, "[HTTP]Content-Length: %s\n", v);
    }
    return 0;
}

int dl_config_data_trace_enable(void) { return dl_opt_int(&g_durl.handle.data_trace) ? 1 : 0; }

// Logs the data in pieces of 191 bytes, so 400 bytes give pieces of 191, 191 and 18. Does nothing
// unless the trace is switched on.
void dl_dump_http_data(const char *data, int length) {
    if (!data || length <= 0 || !dl_config_data_trace_enable())
        return;
    for (int off = 0; off < length; off += 191) {
        // One byte more than the piece, zeroed, so the text is terminated even when a piece is
        // full. A zero byte inside the data ends that piece's output early.
        char piece[192] = {0};
        int n = length - off < 191 ? length - off : 191;
        memcpy(piece, data + off, (size_t)n);
        dl_log_printf(DL_LOG_INFO, "[HTTP]%s\n", piece);
    }
}

void dl_dump_http_header(const char *block) {
    if (!block || !dl_config_data_trace_enable())
        return;
    dl_log_printf(DL_LOG_INFO, "[HTTP]HTTP response header:\n");
    // The block is a run of zero-terminated lines closed by an empty one, as read_one_response
    // builds it. Stepping by strlen + 1 lands on the next line.
    for (const char *l = block; *l; l += strlen(l) + 1)
        dl_dump_http_data(l, (int)strlen(l));
}

// Writes all of the data or fails with -4; partial writes are continued inside. The time-out
// applies anew to every wait, so a slow but steady peer does not trip it.
int dl_http_write_internel(dl_http_ctx *ctx, const char *data, int length) {
    int t = wait_seconds();
    int done = 0;
    if ((ctx->flags & DL_HTTP_HTTPS) && ctx->ssl) {
        SigpipeGuard guard;
        while (done < length) {
            // SSL_get_error also looks at the thread's error queue, so an old entry would make a
            // harmless "want" result look like a failure.
            ERR_clear_error();
            int r = SSL_write(ctx->ssl, data + done, length - done);
            if (r > 0) {
                done += r;
                continue;
            }
            int e = SSL_get_error(ctx->ssl, r);
            // TLS may have to read before it can go on writing, so the wait follows the direction
            // OpenSSL asks for. The retry passes the same pointer and length, since done has not
            // moved; OpenSSL demands this of a repeated SSL_write.
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                dl_select(SSL_get_fd(ctx->ssl), e == SSL_ERROR_WANT_READ ? DL_WAIT_READ : DL_WAIT_WRITE, t) > 0)
                continue;
            dl_log_printf(DL_LOG_ERR, "[HTTP]write error, errno %d\n", errno);
            ERR_clear_error();
            return -4;
        }
        return 0;
    }
    while (done < length) {
        // MSG_NOSIGNAL turns a broken connection into an error return, so no SigpipeGuard is
        // needed. MSG_DONTWAIT keeps a blocking socket from stalling in send, leaving the waiting
        // to dl_select and its time-out.
        ssize_t r = send(ctx->sock, data + done, (size_t)(length - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            done += (int)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && dl_select(ctx->sock, DL_WAIT_WRITE, t) > 0)
            continue;
        dl_log_printf(DL_LOG_ERR, "[HTTP]write error, errno %d\n", errno);
        return -4;
    }
    return 0;
}

// Lays prefix, file and suffix one after another into the caller's buffer, for requests small
// enough to go out in one write. Bytes beyond size are dropped and 0 is still returned, so size
// has to be total_len.
int dl_http_make_body(dl_http_ctx *ctx, dl_http_request *request, char *buffer, int size) {
    (void)ctx;
    if (!buffer || size < 0)
        return -6;
    dl_http_body *b = request->body;
    bool trace = dl_config_data_trace_enable();
    if (trace)
        dl_log_printf(DL_LOG_INFO, "[HTTP]HTTP request body:\n");
    int at = 0;
    auto put = [&](const char *d, int n) {
        // Clips to the room that is left; a file that grew after it was measured cannot run past
        // the buffer.
        if (n > size - at)
            n = size - at;
        if (n <= 0)
            return;
        memcpy(buffer + at, d, (size_t)n);
        if (trace)
            dl_dump_http_data(d, n);
        at += n;
    };
    if (b->prefix)
        put(b->prefix, b->prefix_len);
    if (b->file) {
        // The position is at the end after measuring, and also after an earlier send when a
        // redirect repeats the request.
        rewind(b->file);
        char piece[512];
        size_t n;
        while (at < size && (n = fread(piece, 1, sizeof piece, b->file)) > 0)
            put(piece, (int)n);
    }
    if (b->suffix)
        put(b->suffix, b->suffix_len);
    return 0;
}

// Streams the same three parts as dl_http_make_body straight to the connection, for bodies too
// large to join with the head. The file passes through a 16384-byte buffer, so memory use does not
// grow with its size.
int dl_http_send_body(dl_http_ctx *ctx, dl_http_request *request) {
    dl_http_body *b = request->body;
    bool trace = dl_config_data_trace_enable();
    if (trace)
        dl_log_printf(DL_LOG_INFO, "[HTTP]HTTP request body:\n");
    int r;
    if (b->prefix && b->prefix_len > 0) {
        if (trace)
            dl_dump_http_data(b->prefix, b->prefix_len);
        if ((r = dl_http_write_internel(ctx, b->prefix, b->prefix_len)) != 0)
            return r;
    }
    if (b->file) {
        rewind(b->file);
        char *piece = static_cast<char *>(malloc(16384));
        if (!piece)
            return -4;
        size_t n;
        while ((n = fread(piece, 1, 16384, b->file)) > 0) {
            if (trace)
                dl_dump_http_data(piece, (int)n);
            if ((r = dl_http_write_internel(ctx, piece, (int)n)) != 0) {
                free(piece);
                return r;
            }
        }
        free(piece);
    }
    if (b->suffix && b->suffix_len > 0) {
        if (trace)
            dl_dump_http_data(b->suffix, b->suffix_len);
        if ((r = dl_http_write_internel(ctx, b->suffix, b->suffix_len)) != 0)
            return r;
    }
    return 0;
}

// Computes the exact size of the head, builds it in one buffer and sends it. A head of 300 bytes
// with a body of 1000 goes out as one write of 1300; with a body of 20000 the head goes first and
// dl_http_send_body follows. It can be called again for the same request after a redirect.
int dl_http_request_send(dl_http_ctx *ctx, dl_http_request *request) {
    if (!ctx || !request || !request->first_line)
        return -4;
    // The 2 is the CRLF of the empty line that ends the head.
    size_t head = strlen(request->first_line) + 2;
    for (int i = 0; i < request->header_count; ++i)
        head += strlen(request->headers[i].name) + 2 + strlen(request->headers[i].value) + 2;
    size_t extra = request->extra_headers ? strlen(request->extra_headers) : 0;
    head += extra;
    size_t whole = head + (size_t)request->body->total_len;
    bool one = whole <= 16384;
    if (!one)
        dl_log_printf(DL_LOG_NOTICE, "[HTTP]http send separately\n");
    char *buf = static_cast<char *>(calloc(1, (one ? whole : head) + 1));
    if (!buf) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Out of memory\n");
        return -7;
    }
    size_t at = 0;
    // Copies without a bounds check and relies on the size sum above. Whatever is added to the
    // head here must be counted there too.
    auto add = [&](const char *t) {
        size_t n = strlen(t);
        memcpy(buf + at, t, n);
        at += n;
    };
    add(request->first_line);
    for (int i = 0; i < request->header_count; ++i) {
        add(request->headers[i].name);
        add(": ");
        add(request->headers[i].value);
        add("\r\n");
    }
    bool trace = dl_config_data_trace_enable();
    if (trace) {
        dl_log_printf(DL_LOG_INFO, "[HTTP]HTTP request header:\n");
        // Request line and headers are logged with credentials masked; the real text stays in buf.
        std::string shown = masked_header_text(std::string(buf, at));
        dl_dump_http_data(shown.data(), (int)shown.size());
        if (extra) {
            shown = masked_header_text(request->extra_headers);
            dl_dump_http_data(shown.data(), (int)shown.size());
        }
    }
    // The extra headers go in as they are, so each of their lines has to bring its own CRLF.
    if (extra)
        add(request->extra_headers);
    add("\r\n");
    int r;
    if (one) {
        // The body goes right behind the head. The buffer was sized for head plus total_len when
        // one is set.
        dl_http_make_body(ctx, request, buf + at, request->body->total_len);
        r = dl_http_write_internel(ctx, buf, (int)whole);
    } else {
        r = dl_http_write_internel(ctx, buf, (int)at);
        if (r == 0)
            r = dl_http_send_body(ctx, request);
    }
    free(buf);
    return r;
}

}  // extern "C"

// ---------------------------------------------------------------- response

namespace {

// The value of a header line: after the colon and any blanks.
const char *header_value(const char *line) {
    // Returns null for a null line or one without a colon, and an empty string for a header
    // without a value. Trailing blanks stay in, which is why parse_length skips them itself.
    const char *c = line ? strchr(line, ':') : nullptr;
    if (!c)
        return nullptr;
    ++c;
    while (*c == ' ' || *c == '\t')
        ++c;
    return c;
}

// Tries the word at each position of the text, so "gzip, Chunked" contains "chunked". The text
// must not be null.
bool contains_nocase(const char *text, const char *word) {
    size_t n = strlen(word);
    for (const char *p = text; *p; ++p)
        if (strncasecmp(p, word, n) == 0)
            return true;
    return false;
}

// Digits only, at most 4294967295.
bool parse_length(const char *v, uint32_t *out) {
    uint64_t n = 0;
    const char *p = v;
    // Requires a digit first, which refuses an empty value and a sign.
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (uint64_t)(*p - '0');
        // Checking after every digit keeps n small enough that the next multiplication fits in 64
        // bits. 4294967295 passes and 4294967296 is refused.
        if (n > 0xFFFFFFFFull)
            return false;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    // Anything left after the blanks, as in "12, 12", makes the value invalid instead of being cut
    // to 12.
    if (*p)
        return false;
    *out = (uint32_t)n;
    return true;
}

// "HTTP/1.<minor> <3 digits>" followed by the end or a blank.
bool parse_status(const char *line, int *minor, int *status) {
    if (strncmp(line, "HTTP/1.", 7) != 0)
        return false;
    const char *p = line + 7;
    if (*p < '0' || *p > '9')
        return false;
    int m = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        m = m * 10 + (*p - '0');
        // Stops a long run of digits before m could overflow.
        if (m > 9999)
            return false;
    }
    if (*p != ' ')
        return false;
    ++p;
    // The terminator is not a digit, so the loop returns on a short line before it could read past
    // the end.
    for (int i = 0; i < 3; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    // "HTTP/1.1 200 OK" gives minor 1 and status 200, while "HTTP/1.1 2000" is refused for its
    // fourth digit.
    if (p[3] != '\0' && p[3] != ' ')
        return false;
    *minor = m;
    *status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    return true;
}

// Sorts a non-positive result of SSL_peek or SSL_read: 1 means the socket became ready and the
// call is to be repeated, 0 is the end of the data, and a negative value is a failure. It must run
// directly after the TLS call, before anything else changes the error state.
int tls_wait_class(dl_http_ctx *ctx, int r, int seconds, const char *what, int length) {
    int e = SSL_get_error(ctx->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Reading can require a write first, for instance during a key update, so the wait goes in
        // the direction OpenSSL reports.
        if (dl_select(SSL_get_fd(ctx->ssl), e == SSL_ERROR_WANT_READ ? DL_WAIT_READ : DL_WAIT_WRITE, seconds) > 0)
            return 1;  // try again
        return -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN)
        return 0;
    dl_log_printf(DL_LOG_ERR, "[HTTP]%s ret = %d len %d errno %d, ssl errno %d\n", what, r, length, errno, e);
    if (e == SSL_ERROR_SSL) {
        // Under TLS 1.3 a refused client certificate arrives as an alert on
        // the first read (certificate_required and the other certificate alerts).
        int reason = ERR_GET_REASON(ERR_peek_error());
        // The reason was taken from the queue above; clearing comes second, or there would be
        // nothing left to read.
        ERR_clear_error();
        // OpenSSL reports a received alert as 1000 plus the alert number, so certificate_required,
        // alert 116, shows as 1116. The separate -24 lets callers tell a refused certificate from
        // a broken connection.
        if ((reason >= 1040 && reason <= 1046) || reason == 1048 || reason == 1116)
            return -24;
        // r can be 0 here, and 0 would mean the end of the data to the caller, so it becomes -1.
        return r < 0 ? r : -1;
    }
    ERR_clear_error();
    // A connection closed without a close alert ends the data as well.
    if (e == SSL_ERROR_SYSCALL && r == 0)
        return 0;
    return r < 0 ? r : -1;
}

// Line reader with an end-of-data flag; max_keep bounds the line (-5 beyond).
int read_line_impl(dl_http_ctx *ctx, size_t start_size, size_t max_size, bool fixed, char **out, size_t *out_len,
                   bool *eof, size_t limit) {
    *eof = false;
    *out = nullptr;
    *out_len = 0;
    int seconds = wait_seconds();
    // The minimum leaves room for a useful peek and the terminator, even for a tiny or zero start
    // size.
    size_t cap = start_size < 16 ? 16 : start_size;
    char *buf = static_cast<char *>(malloc(cap));
    if (!buf)
        return -7;
    size_t held = 0;
    for (;;) {
        // The line is peeked at before it is taken. Nothing is buffered in the context, so bytes
        // behind the CRLF, such as the start of the body, must stay in the connection for
        // dl_http_read.
        int n = dl_http_read_peek(ctx, buf + held, (int)(cap - 1 - held), seconds);
        if (n < 0) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Peek error!\n");
            free(buf);
            // -24 is passed on because it names a cause the caller can report; other peek failures
            // become -8.
            return n == -24 ? -24 : -8;
        }
        buf[held + (size_t)n] = '\0';
        size_t count = (size_t)n;
        bool found = false;
        char *crlf = nullptr;
        // Search from the start: a CR held from the last round may meet its LF now.
        for (size_t i = held > 0 ? held - 1 : 0; i + 1 < held + (size_t)n; ++i) {
            if (buf[i] == '\r' && buf[i + 1] == '\n') {
                crlf = buf + i;
                break;
            }
        }
        if (crlf) {
            // Takes bytes up to and including the CRLF. With nothing held and "ab\r\ncd" peeked,
            // count is 4 and "cd" stays unread.
            count = (size_t)(crlf + 2 - buf) - held;
            found = true;
        }
        // Checked before the bytes are consumed. The 2 allows for the CRLF, so a line of exactly
        // limit characters still passes.
        if (!fixed && held + count > limit + 2) {
            free(buf);
            return -5;
        }
        int got = 0;
        if (count > 0) {
            got = dl_http_read_internal(ctx, buf + held, (int)count);
            if (got < 0) {
                free(buf);
                return -8;
            }
        }
        held += (size_t)got;
        buf[held] = '\0';
        // In fixed mode CRLF and terminator count towards max_size too: with 128 the text itself
        // can have at most 124 characters.
        if (fixed && held + 1 >= max_size) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Buffer not enough! buffer len %d\n", (int)max_size);
            free(buf);
            return -8;
        }
        // The connection ended. With nothing held, *out stays null and 0 is returned; a partial
        // line is handed over with *eof set, and the caller decides whether that is acceptable.
        if (got == 0) {
            *eof = true;
            if (held == 0) {
                free(buf);
                return 0;
            }
            *out = buf;
            *out_len = held;
            return (int)held;
        }
        // If the read returned less than was peeked, the CRLF is not fully taken yet and the loop
        // goes round again.
        if (found && (size_t)got == count) {
            // Drops the CRLF from the result. An empty line therefore returns 0 with *eof false
            // and an allocated empty string, so callers need *eof to tell it from a closed
            // connection.
            held -= 2;
            buf[held] = '\0';
            *out = buf;
            *out_len = held;
            return (int)held;
        }
        if (held >= limit) {
            free(buf);
            return -5;
        }
        // Doubles the buffer, 256 to 512 and so on; in fixed mode it stops at max_size.
        if (held >= cap - 1) {
            size_t ncap = cap * 2;
            if (fixed && ncap > max_size)
                ncap = max_size;
            if (ncap <= cap) {
                dl_log_printf(DL_LOG_ERR, "[HTTP]Buffer not enough! buffer len %d\n", (int)max_size);
                free(buf);
                return -8;
            }
            char *nb = static_cast<char *>(realloc(buf, ncap));
            if (!nb) {
                free(buf);
                return -7;
            }
            buf = nb;
            cap = ncap;
        }
    }
}

void free_headers(dl_http_ctx *ctx) {
    free(ctx->headers);
    ctx->headers = nullptr;
    ctx->headers_len = 0;
}

// Decides whether credentials may follow a redirect. Scheme, port and host must all agree, so
// going from https to http on the same host counts as another origin. A missing host matches
// nothing.
bool same_origin(const dl_parsed_url *a, const dl_parsed_url *b) {
    return a->scheme == b->scheme && a->port == b->port && a->host && b->host && strcasecmp(a->host, b->host) == 0;
}

// Reads the status line and header block of one response into the context.
// Returns the status (>= 100) or a negative code.
int read_one_response(dl_http_ctx *ctx) {
    char *line = nullptr;
    size_t len = 0;
    bool eof = false;
    int r = read_line_impl(ctx, 256, 0, false, &line, &len, &eof, DL_HTTP_MAX_LINE);
    if (r < 0)
        return r;
    // Closed before a single byte came. line is null in this case, so this return has to come
    // before line is used.
    if (r == 0 && eof)
        return -5;
    dl_dump_http_data(line, (int)len);
    int minor = 0, status = 0;
    // Below 100 is no status: only 1xx are interim, the rest is malformed.
    bool ok = !eof && parse_status(line, &minor, &status) && status >= 100;
    free(line);
    if (!ok)
        return -5;
    // HTTP/1.1 keeps the connection open by default and 1.0 does not; the Connection handling
    // further down reads this flag.
    if (minor > 0)
        ctx->flags |= DL_HTTP_VER11;
    else
        ctx->flags &= ~(uint32_t)DL_HTTP_VER11;
    dl_log_printf(DL_LOG_NOTICE, "[HTTP]response code: %d\n", status);
    // The context may still hold the headers of an interim or redirect response.
    free_headers(ctx);
    size_t cap = 1024, used = 0;
    char *block = static_cast<char *>(malloc(cap));
    if (!block)
        return -7;
    for (;;) {
        r = read_line_impl(ctx, 256, 0, false, &line, &len, &eof, DL_HTTP_MAX_LINE);
        if (r < 0) {
            free(block);
            return r;
        }
        if (eof) {  // the connection ended inside the header block
            free(line);
            free(block);
            return -8;
        }
        // The 2 covers this line's terminator and the empty string that will close the block. The
        // limit bounds the memory a server can make this client use.
        if (used + len + 2 > DL_HTTP_MAX_HEADERS) {
            free(line);
            free(block);
            return -5;
        }
        if (used + len + 2 > cap) {
            while (used + len + 2 > cap)
                cap *= 2;
            char *nb = static_cast<char *>(realloc(block, cap));
            if (!nb) {
                free(line);
                free(block);
                return -7;
            }
            block = nb;
        }
        if (len == 0) {
            free(line);
            // The reserve of 2 guarantees room for this byte. It forms the empty string at which
            // the header walkers stop.
            block[used] = '\0';
            break;
        }
        // Lowers the name and leaves the value alone, since values can be case-sensitive.
        // "Content-Type: A" and "ETag: B" end up as "content-type: A", a zero byte, "etag: B" and
        // two zero bytes, ready for the exact comparison in dl_find_header.
        for (size_t i = 0; i < len && line[i] != ':'; ++i)
            line[i] = (char)tolower((unsigned char)line[i]);
        memcpy(block + used, line, len + 1);
        used += len + 1;
        free(line);
    }
    // The block now belongs to the context and is freed by free_headers or on close.
    ctx->headers = block;
    ctx->headers_len = (int32_t)used;
    dl_dump_http_header(block);

    // Behind a proxy the context outlives a redirect, so the framing flags of the previous
    // response must not carry over.
    ctx->flags &= ~(uint32_t)(DL_HTTP_CHUNKED | DL_HTTP_LENGTH);
    const char *cl = dl_find_header(block, "content-length");
    if (cl) {
        uint32_t n = 0;
        // A length that cannot be parsed leaves the end of the body unknown, so the response is
        // refused instead of guessed at.
        if (!parse_length(header_value(cl), &n))
            return -5;
        ctx->flags |= DL_HTTP_LENGTH;
        ctx->remaining = n;
        dl_log_printf(DL_LOG_INFO, "[HTTP]Content-Length: %d\n", (int)n);
    } else {
        // Without a length the body runs until the connection closes; remaining then holds the
        // configured maximum size as an upper bound.
        ctx->remaining = dl_opt_uint(&g_durl.handle.max_filesize);
    }
    const char *te = dl_find_header(block, "transfer-encoding");
    if (te && contains_nocase(header_value(te), "chunked")) {
        dl_log_printf(DL_LOG_INFO, "[HTTP]Chunked Encoding\n");
        ctx->flags |= DL_HTTP_CHUNKED;
        // Chunked framing takes precedence when both headers are present, as HTTP/1.1 requires.
        ctx->flags &= ~(uint32_t)DL_HTTP_LENGTH;
    }
    const char *conn = dl_find_header(block, "connection");
    const char *cv = conn ? header_value(conn) : nullptr;
    if (cv && strcasecmp(cv, "close") == 0) {
        ctx->flags |= DL_HTTP_CLOSE;
        // An HTTP/1.0 response counts as closing unless it says keep-alive.
        dl_log_printf(DL_LOG_INFO, "[HTTP]connection: close\n");
    } else if (!(ctx->flags & DL_HTTP_VER11) && !(cv && strcasecmp(cv, "keep-alive") == 0)) {
        ctx->flags |= DL_HTTP_CLOSE;
        dl_log_printf(DL_LOG_INFO, "[HTTP]connectiong without keep-alive\n");
    }
    // These statuses have no body whatever their headers say. Marking the length as known and 0
    // makes dl_http_read return at once instead of waiting for data that will not come.
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
        ctx->flags &= ~(uint32_t)DL_HTTP_CHUNKED;
        ctx->flags |= DL_HTTP_LENGTH;
        ctx->remaining = 0;
    }
    return status;
}

// Takes the lines of the given names (any case) out of the caller's header
// text; the request then sends its own trimmed copy.
void strip_extra_headers(dl_http_request *request, std::initializer_list<const char *> names) {
    if (!request->extra_headers)
        return;
    std::string kept;
    const char *p = request->extra_headers;
    bool dropped = false;
    while (*p) {
        const char *end = strstr(p, "\r\n");
        end = end ? end + 2 : p + strlen(p);
        // The search is confined to the current line, so a line without a colon cannot borrow the
        // colon of the next one.
        const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(end - p)));
        bool drop = false;
        // The lengths must match as well, so "Content-Type" does not take "Content-Type-X" with
        // it.
        for (const char *n : names)
            if (colon && (size_t)(colon - p) == strlen(n) && strncasecmp(p, n, strlen(n)) == 0)
                drop = true;
        if (drop)
            dropped = true;
        else
            kept.append(p, (size_t)(end - p));
        p = end;
    }
    // Nothing matched: the request goes on using the text it had, without a copy.
    if (!dropped)
        return;
    char *copy = strdup(kept.c_str());
    OPENSSL_cleanse(&kept[0], kept.size());
    if (!copy)
        return;
    // An earlier redirect may have left a trimmed copy, and the loop above was then reading from
    // it, so it is released after the new text is complete.
    if (request->own_extra_headers) {
        OPENSSL_cleanse(request->own_extra_headers, strlen(request->own_extra_headers));
        free(request->own_extra_headers);
    }
    request->own_extra_headers = copy;
    request->extra_headers = copy;
}

// Drops the body of a 303 redirect's request: the next request is a GET.
void drop_body(dl_http_request *request) {
    dl_http_body *b = request->body;
    free(b->prefix);
    free(b->suffix);
    if (b->file)
        fclose(b->file);
    b->prefix = b->suffix = nullptr;
    b->file = nullptr;
    // text and file_path belong to the caller, so they are forgotten and not freed.
    b->text = b->file_path = nullptr;
    b->prefix_len = b->suffix_len = b->total_len = 0;
    // Headers that describe a body must go with it. Those in the caller's text are cut out here,
    // and the generated Content-Length is removed from the request's own list next.
    strip_extra_headers(request, {"Content-Length", "Content-Type", "Content-Transfer-Encoding", "Transfer-Encoding"});
    dl_http_request_remove_header(request, "Content-Length");
}

// Follows one redirect: picks the new URL, adapts the request, connects again if needed and sends.
// Returns 0 when the next response can be read, 1 when the request type forbids following, or a
// negative code. On success *url is the new URL and the old one has been freed.
int redirect(dl_http_ctx *ctx, int status, dl_parsed_url **url, const dl_parsed_url *proxy_url,
             dl_http_request *request, char *location, int *count, int max_redirects) {
    // Tested before following, so a limit of 3 allows three redirects and fails the fourth with
    // -12; a limit of 0 allows none.
    if (*count >= max_redirects)
        return -12;
    const char *loc = dl_find_header(ctx->headers, "location");
    const char *value = loc ? header_value(loc) : nullptr;
    if (!value || !*value) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Can't find location header\n");
        return -12;
    }
    dl_log_printf(DL_LOG_NOTICE, "[HTTP]redirect to new url\n");
    // The caller's buffer must hold DL_LOCATION_SIZE bytes. It is filled before the type check, so
    // a caller that declines redirects still learns the target.
    if (location)
        dl_copy_text(location, DL_LOCATION_SIZE, value);
    {
        char shown[1024];
        // A URL can carry a password, so the log gets the masked form.
        dl_url_mask_password(value, shown, sizeof shown);
        dl_log_printf(DL_LOG_DEBUG, "[HTTP]new url is %s\n", shown);
    }
    if (request->type == DL_EX_NO_TRY_REDIRECT) {
        dl_log_printf(DL_LOG_NOTICE, "[HTTP]special type DL_EX_NO_TRY_REDIRECT!stop try redirect url\n");
        dl_log_printf(DL_LOG_NOTICE, "[HTTP]Stop handle response!\n");
        return 1;
    }
    dl_parsed_url *old = *url;
    int err = 0;
    // The new URL is parsed first; credentials go along only to the same origin.
    dl_parsed_url *probe = dl_url_parse(value, nullptr, nullptr, &err);
    if (!probe)
        return err == -7 ? -7 : -17;
    // Credentials in the old URL are known apart from the Location text, so the target has to be
    // parsed once just to compare origins and then again with or without them.
    bool same = same_origin(old, probe);
    dl_url_free(probe);
    dl_parsed_url *nu = same ? dl_url_parse(value, old->user, old->password, &err)
                             : dl_url_parse(value, nullptr, nullptr, &err);
    if (!nu)
        return err == -7 ? -7 : -17;
    // 303 asks for the result to be fetched with GET; the other redirect codes keep the method,
    // and with it the body.
    nu->method = status == 303 ? 0 : old->method;
    // A different origin must not receive credentials meant for the first one, so they are taken
    // from the request's own headers and from the caller's text alike.
    if (!same) {
        dl_http_request_remove_header(request, "Authorization");
        dl_http_request_remove_header(request, "X-MS-WebTicket");
        strip_extra_headers(request, {"Authorization", "Proxy-Authorization", "X-MS-WebTicket"});
    }
    if (status == 303)
        drop_body(request);
    // The swap is finished before the steps that can fail, so whatever happens next the caller
    // frees the right URL once.
    dl_url_free(old);
    *url = nu;
    // Needed even when the host is unchanged: the old Host value may point into the URL just
    // freed.
    int r = reset_host_header(request, nu);
    if (r != 0) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Reset Host Header Error\n");
        return r;
    }
    r = dl_http_request_set_firstline(request, nu);
    if (r != 0) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Reset First Line Error\n");
        return r;
    }
    if (!proxy_url) {
        // A direct connection is not reused, even for the same host. Closing frees ctx->headers,
        // into which value points, so the target must not be read after this. It also clears the
        // flags, hence the https mark that follows.
        dl_http_close_internal(ctx);
        if (nu->scheme == DL_HTTP_SCHEME_HTTPS)
            ctx->flags |= DL_HTTP_HTTPS;
        if (dl_http_connect(ctx, nu->host, nu->port, 0) != 0) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Connect Error\n");
            return -3;
        }
    } else {
        // Behind a proxy the connection stays open. The rest of the redirect's body has to be read
        // away first, or it would be taken for the next status line.
        dl_http_flush_cache(ctx);
    }
    r = dl_http_request_send(ctx, request);
    if (r != 0) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Request Send Error\n");
        return r;
    }
    ++*count;
    return 0;
}

// A line of a chunked body into a 128-byte buffer; 0 with *eof when the
// connection ended, -8 for a line too long or a failed read.
int chunk_line(dl_http_ctx *ctx, char *out, bool *eof) {
    char *line = nullptr;
    size_t len = 0;
    // Fixed mode with 128 bytes matches the size of the callers' buffers, so the copy below fits.
    int r = read_line_impl(ctx, 128, 128, true, &line, &len, eof, 128);
    out[0] = '\0';
    if (r < 0)
        return r == -5 ? -8 : r;
    // line is null when the connection ended before any byte; out then stays the empty string set
    // above.
    if (line) {
        memcpy(out, line, len + 1);
        free(line);
    }
    return r;
}

// Puts the detailed code into result and returns -1, so callers of dl_http_read see one failure
// value and find the cause in result.
int fail_read(dl_result *result, int code) {
    if (result)
        dl_result_set(result, code);
    return -1;
}

}  // namespace

extern "C" {

// Looks at waiting data without taking it, blocking up to the time-out. Returns the number of
// bytes, 0 when the peer closed, or a negative code. read_line_impl uses it to find the end of a
// line before consuming it.
int dl_http_read_peek(dl_http_ctx *ctx, char *buffer, int length, int seconds) {
    if (!ctx || !buffer || length <= 0)
        return -1;
    if (!(ctx->flags & DL_HTTP_HTTPS)) {
        if (dl_select(ctx->sock, DL_WAIT_READ, seconds) <= 0) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Select error! errno %d\n", errno);
            return -8;
        }
        for (;;) {
            ssize_t r = recv(ctx->sock, buffer, (size_t)length, MSG_PEEK | MSG_DONTWAIT);
            if (r < 0 && errno == EINTR)
                continue;
            // A socket reported as ready can still have nothing to give, so the wait is repeated
            // instead of failing.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (dl_select(ctx->sock, DL_WAIT_READ, seconds) > 0)
                    continue;
                return -8;
            }
            return r < 0 ? -1 : (int)r;
        }
    }
    if (!ctx->ssl)
        return -1;
    for (;;) {
        ERR_clear_error();
        // TLS is tried before any wait: OpenSSL may already hold decrypted bytes that a select on
        // the socket would not show, and waiting first could then time out with data at hand.
        int r = SSL_peek(ctx->ssl, buffer, length);
        if (r > 0)
            return r;
        int c = tls_wait_class(ctx, r, seconds, "SSL_peek", length);
        if (c != 1)
            return c;
    }
}

// Takes up to length bytes and may return fewer; callers that need an exact amount loop. 0 means
// the peer closed, and a negative value is an error or a time-out.
int dl_http_read_internal(dl_http_ctx *ctx, char *buffer, int length) {
    if (!ctx || !buffer || length <= 0)
        return -1;
    int seconds = wait_seconds();
    if (!(ctx->flags & DL_HTTP_HTTPS)) {
        // Data already waiting is taken at once; otherwise wait for it.
        for (;;) {
            ssize_t r = recv(ctx->sock, buffer, (size_t)length, MSG_DONTWAIT);
            if (r >= 0)
                return (int)r;
            if (errno == EINTR)
                continue;
            // Only "nothing there yet" leads to a wait; any other error ends the read.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
            if (dl_select(ctx->sock, DL_WAIT_READ, seconds) <= 0) {
                dl_log_printf(DL_LOG_ERR, "[HTTP]Select error! errno %d\n", errno);
                return -8;
            }
        }
    }
    if (!ctx->ssl) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]context ssl is null\n");
        return -8;
    }
    for (;;) {
        ERR_clear_error();
        // As with SSL_peek, the read comes first and the wait follows if OpenSSL asks for one.
        int r = SSL_read(ctx->ssl, buffer, length);
        if (r > 0)
            return r;
        int c = tls_wait_class(ctx, r, seconds, "SSL_read", length);
        if (c != 1)
            return c;
    }
}

// Appends one line at offset in *block and grows the block to fit, so a caller can collect lines
// by adding the returned length to its offset. A start_size of 0 or less means 256.
int dl_http_read_line_new(dl_http_ctx *ctx, int start_size, char **block, int offset) {
    if (!block || offset < 0)
        return -7;
    char *line = nullptr;
    size_t len = 0;
    bool eof = false;
    int r = read_line_impl(ctx, (size_t)(start_size > 0 ? start_size : 256), 0, false, &line, &len, &eof,
                           DL_HTTP_MAX_LINE);
    if (r <= 0)
        return r;
    char *nb = static_cast<char *>(realloc(*block, (size_t)offset + len + 1));
    // On failure *block is untouched and still belongs to the caller.
    if (!nb) {
        free(line);
        return -7;
    }
    memcpy(nb + offset, line, len + 1);
    *block = nb;
    free(line);
    return (int)len;
}

int dl_http_read_line(dl_http_ctx *ctx, int start_size, int max_size, char *buffer, int buffer_size) {
    if (!buffer || buffer_size <= 0)
        return -8;
    char *line = nullptr;
    size_t len = 0;
    bool eof = false;
    // The smaller of the two limits applies, and in fixed mode it includes the terminator, so a
    // line that is returned fits the caller's buffer.
    size_t maxs = (size_t)(max_size < buffer_size ? max_size : buffer_size);
    int r = read_line_impl(ctx, (size_t)(start_size < buffer_size ? start_size : buffer_size), maxs, true,
                           &line, &len, &eof, maxs);
    if (r == -5)
        r = -8;
    if (r <= 0)
        return r;
    memcpy(buffer, line, len + 1);
    free(line);
    return (int)len;
}

// Finds a line in a block of zero-terminated lines and returns the whole line, name included. The
// name must be in lower case, as the block stores it. The first match wins.
const char *dl_find_header(const char *block, const char *name) {
    if (!block || !name)
        return nullptr;
    size_t n = strlen(name);
    for (const char *l = block; *l; l += strlen(l) + 1)
        if (strncmp(l, name, n) == 0 && l[n] == ':')
            return l;
    return nullptr;
}

// Accepts the name in any case by lowering a copy of it. Like dl_find_header it returns the whole
// line, and the pointer lasts until the context's headers are freed or replaced.
const char *dl_http_find_header_by_name(dl_http_ctx *ctx, const char *name) {
    if (!ctx || !name || !*name || !ctx->headers)
        return nullptr;
    char low[128];
    dl_copy_text(low, sizeof low, name);
    for (char *p = low; *p; ++p)
        *p = (char)tolower((unsigned char)*p);
    return dl_find_header(ctx->headers, low);
}

// Returns 1 when there is neither a user nor a password, 0 when at least one is set, and -1 for
// null arguments. For the multi-auth type the current list entry counts instead of the URL.
int dl_http_auth_info_is_empty(const dl_parsed_url *url, const dl_http_request *request) {
    if (!url || !request)
        return -1;
    const char *u, *p;
    if (request->type == DL_EX_MULTI_AUTH) {
        // Without a list, or with the index past its end, there are no credentials left to use.
        if (!request->auth_list || request->auth_index >= (uint32_t)request->auth_count)
            return 1;
        u = request->auth_list[request->auth_index].user;
        p = request->auth_list[request->auth_index].password;
    } else {
        u = url->user;
        p = url->password;
    }
    return (u && *u) || (p && *p) ? 0 : 1;
}

// Reads responses until one is final, following redirects on the way. Returns 200 with the body
// still to be read, 0 when a redirect was declined by request type, another final status, or a
// negative code. *url may be replaced, so the caller must free the pointer it finds there
// afterwards.
int dl_http_response_handler(dl_http_ctx *ctx, dl_parsed_url **url, const dl_parsed_url *proxy_url,
                             dl_http_request *request, char *location) {
    if (!ctx || !url || !*url || !request)
        return -6;
    // Taken once under the lock, so the limits stay the same for the whole exchange.
    durl_lock();
    int limit = g_durl.handle.challenge_limit;
    int max_redirects = (int)g_durl.handle.max_redirects;
    durl_unlock();
    int redirects = 0, answered = 0;
    for (;;) {
        int status = read_one_response(ctx);
        if (status < 0) {
            free_headers(ctx);
            return status;
        }
        if (status < 200)
            continue;  // interim response: the real one follows
        // The headers stay in the context, where dl_http_find_header_by_name can still look them
        // up.
        if (status == 200)
            return 200;
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            int r = redirect(ctx, status, url, proxy_url, request, location, &redirects, max_redirects);
            // The handler reports a declined redirect as 0, which run_exchange treats as success;
            // the target is in location.
            if (r == 1)
                return 0;
            if (r != 0) {
                free_headers(ctx);
                return r;
            }
            // redirect has already sent the new request, so the next turn reads its response.
            continue;
        }
        if (status == 401) {
            if (request->type == DL_EX_NO_TRY_AUTH) {
                dl_log_printf(DL_LOG_NOTICE, "[HTTP]http no try auth\n");
                return 401;
            }
            // Challenges are not answered by this client: a 401 ends the exchange.
            dl_log_printf(DL_LOG_ERR, "[HTTP]auth err, req type:%d, 4xx times:%d, limit itmes:%d, wparam:%d\n",
                          request->type, answered, limit + 1, request->auth_count);
            free_headers(ctx);
            return -11;
        }
        // Other statuses, 204 and 404 among them, go back as they are, without their headers.
        free_headers(ctx);
        return status;
    }
}

// Reads body data, filling the buffer unless the body ends first. Returns the byte count, 0 at the
// end of the body, or -1 with the cause in result. On -1, bytes already put into the buffer by
// that call are not reported.
int dl_http_read(dl_http_ctx *ctx, char *buffer, int length, dl_result *result) {
    if (!buffer || !ctx || !result || ctx->type != DL_HTTP_CTX_TYPE || ctx->sock <= 0 || length < 0) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]http read with invalid parameter\n");
        return fail_read(result, -6);
    }
    if (length == 0)
        return 0;
    if (!(ctx->flags & DL_HTTP_CHUNKED)) {
        if (ctx->remaining == 0)
            return 0;
        // With 300 bytes remaining and room for 1000, 300 are requested. Reading on would block on
        // an open connection or take bytes of a following response.
        int want = ctx->remaining < (uint32_t)length ? (int)ctx->remaining : length;
        int got = 0;
        while (got < want) {
            int r = dl_http_read_internal(ctx, buffer + got, want - got);
            if (r < 0) {
                dl_log_printf(DL_LOG_ERR, "[HTTP]read error\n");
                return fail_read(result, r);
            }
            if (r == 0)
                break;
            got += r;
        }
        if (got < want && (ctx->flags & DL_HTTP_LENGTH)) {
            // Closed before Content-Length bytes: the body is incomplete.
            dl_log_printf(DL_LOG_ERR, "[HTTP]read error\n");
            return fail_read(result, -8);
        }
        // A short read without a known length means the peer closed, which is the normal end; 0
        // makes the next call return at once.
        ctx->remaining = got < want ? 0 : ctx->remaining - (uint32_t)got;
        dl_dump_http_data(buffer, got);
        return got;
    }
    // The state lives in the context because a chunk may be spread over several calls. calloc
    // starts it at a chunk border with no CRLF owed.
    if (!ctx->chunk_cache) {
        ctx->chunk_cache = static_cast<dl_http_chunk_cache *>(calloc(1, sizeof(dl_http_chunk_cache)));
        if (!ctx->chunk_cache) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Out of memory\n");
            return fail_read(result, -7);
        }
    }
    dl_http_chunk_cache *c = ctx->chunk_cache;
    int got = 0;
    auto failc = [&](int code) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]read chunked error\n");
        return fail_read(result, code);
    };
    while (got < length) {
        if (c->len > 0) {
            uint32_t n = c->len < (uint32_t)(length - got) ? c->len : (uint32_t)(length - got);
            memcpy(buffer + got, c->data + c->off, n);
            c->off += n;
            c->len -= n;
            if (c->len == 0)
                c->off = 0;
            got += (int)n;
            continue;
        }
        // The terminating chunk was already seen in an earlier call, so this one returns 0 and
        // does not touch the connection.
        if (c->last_chunk)
            break;
        if (c->chunk_left == 0) {
            char line[128];
            bool eof = false;
            // The CRLF behind a chunk's data is read when the next size line is needed, not
            // directly after the data, so a full buffer can be returned without waiting for it.
            if (c->need_crlf) {
                int r = chunk_line(ctx, line, &eof);
                // The line has to be empty. Any text here means the data did not match its
                // announced size.
                if (r != 0 || eof) {
                    // Data longer than its size, or the end of the connection.
                    dl_log_printf(DL_LOG_ERR, "[HTTP]read chunked len error\n");
                    return failc(r < 0 ? r : -8);
                }
                c->need_crlf = 0;
            }
            int r = chunk_line(ctx, line, &eof);
            if (r < 0) {
                dl_log_printf(DL_LOG_ERR, "[HTTP]read chunked len error\n");
                return failc(r);
            }
            if (eof) {  // connection ended before the zero-size chunk
                dl_log_printf(DL_LOG_ERR, "[HTTP]read chunked len error\n");
                return failc(-8);
            }
            uint64_t size = 0;
            const char *p = line;
            int digits = 0;
            // "1a;name=v" gives 26. At most 15 hex digits are taken, 60 bits, so size cannot
            // overflow its 64.
            for (; isxdigit((unsigned char)*p); ++p, ++digits) {
                if (digits >= 15)
                    return failc(-8);
                size = size * 16 + (uint64_t)(isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10));
            }
            while (*p == ' ' || *p == '\t')
                ++p;
            // After the size and optional blanks, only the end of the line or an extension
            // introduced by a semicolon is accepted; the extension is ignored.
            if (digits == 0 || (*p != '\0' && *p != ';'))
                return failc(-8);
            if (size == 0) {
                c->last_chunk = 1;
                // Trailer lines up to the empty line that ends the body.
                size_t total = 0;
                for (;;) {
                    int t = chunk_line(ctx, line, &eof);
                    if (t < 0) {
                        dl_log_printf(DL_LOG_ERR, "[HTTP]read last EOL error\n");
                        return failc(t);
                    }
                    // The 2 counts the CRLF that chunk_line removed. The total bounds how many
                    // trailer lines a server can make this loop read.
                    total += (size_t)t + 2;
                    if (t == 0 || total > DL_HTTP_MAX_HEADERS)
                        break;
                }
                break;
            }
            c->chunk_left = size;
            c->need_crlf = 1;
        }
        // With 26 bytes left in the chunk and room for 10, 10 are read and 16 stay for the next
        // call.
        int want = c->chunk_left < (uint64_t)(length - got) ? (int)c->chunk_left : length - got;
        int r = dl_http_read_internal(ctx, buffer + got, want);
        if (r < 0)
            return failc(r);
        if (r == 0)  // cut inside a chunk
            return failc(-8);
        got += r;
        c->chunk_left -= (uint64_t)r;
    }
    dl_dump_http_data(buffer, got);
    return got;
}

// Reads the rest of the current body and throws it away, then drops the chunk state so that the
// next response on this connection starts at a chunk border. It stops at the end of the body or on
// the first error, and the error itself is discarded.
void dl_http_flush_cache(dl_http_ctx *ctx) {
    if (!ctx)
        return;
    if (ctx->sock > 0) {
        char *buf = static_cast<char *>(malloc(16384));
        dl_result res;
        if (buf)
            while (dl_http_read(ctx, buf, 16384, &res) > 0) {
            }
        free(buf);
    }
    if (ctx->chunk_cache) {
        free(ctx->chunk_cache->data);
        free(ctx->chunk_cache);
        // dl_http_read allocates a new state when it finds null here; a stale pointer would be
        // used after being freed.
        ctx->chunk_cache = nullptr;
    }
}

}  // extern "C"

// ---------------------------------------------------------------- operations

namespace {

// Tells run_exchange which entry point called, since the operations differ in request set-up, in
// the statuses they accept and in whether a stream is returned.
enum class Op { Open, OpenEx, MultiAuth, PostFile };

// The arguments of one operation, bundled for run_exchange. Fields an operation does not use are 0
// or null, and the pointers are borrowed from the caller for the length of the call.
struct Exchange {
    Op op;
    dl_url_info *info;
    int type;
    const dl_http_auth_info *list;
    int count;
    const char *file;
};

// One whole exchange; 0 with *stream set (open operations), or -1.
int run_exchange(const Exchange &x, dl_http_ctx **stream, char *location, dl_result *result) {
    bool post_op = x.op == Op::MultiAuth || x.op == Op::PostFile;
    if (stream)
        *stream = nullptr;
    // Clears the result of an earlier call, so that on success the code reads 0.
    memset(result, 0, sizeof *result);
    {
        char shown[1024];
        dl_url_mask_password(x.info->url, shown, sizeof shown);
        dl_log_printf(DL_LOG_DEBUG, "[HTTP]URL : %s\n", shown);
    }
    dl_http_ctx *ctx = dl_http_context_new();
    // Everything the fail label releases is declared before the first goto, because C++ does not
    // allow a jump past an initialisation into its scope. The inner blocks further down keep their
    // own variables out of that scope for the same reason.
    dl_http_request *req = nullptr;
    dl_parsed_url *url = nullptr, *proxy = nullptr;
    int code = 0;
    int R = 0;
    if (!ctx) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Out of Memory\n");
        code = -7;
        goto fail;
    }
    if (!g_durl.handle.initialized) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]config doesn't init\n");
        code = -14;
        goto fail;
    }
    req = dl_http_request_new();
    if (!req) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Out of memory\n");
        code = -7;
        goto fail;
    }
    if (x.op == Op::OpenEx) {
        req->type = x.type;
    } else if (x.op == Op::MultiAuth && x.list) {
        // Refused here because dl_http_auth_info_is_empty compares the index with the count as an
        // unsigned number, where a negative count would look huge.
        if (x.count < 1) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]auth info count nonpositive\n");
            code = -6;
            goto fail;
        }
        req->type = DL_EX_MULTI_AUTH;
        req->auth_list = x.list;
        req->auth_count = x.count;
        req->auth_index = 0;
    } else if (x.op == Op::PostFile) {
        req->body->file_path = x.file;
        if (x.type > 0)
            req->type = x.type;
    }
    // Comes before the connect, since it sets the https flag the connect depends on.
    url = dl_http_url_info_parse(ctx, x.info, result);
    if (!url) {
        code = result->code ? result->code : -9;
        goto fail;
    }
    {
        int r;
        if (x.info->proxy && x.info->proxy[0]) {
            int err = 0;
            proxy = dl_url_parse(x.info->proxy, nullptr, nullptr, &err);
            if (!proxy) {
                code = err ? err : -9;
                goto fail;
            }
            // The socket goes to the proxy, while the request further down is still built from the
            // target URL.
            r = dl_http_connect(ctx, proxy->host, proxy->port, 1);
        } else {
            r = dl_http_connect(ctx, url->host, url->port, 0);
        }
        if (r != 0) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Connect Error\n");
            code = r;
            goto fail;
        }
    }
    if (dl_http_make_request(ctx, req, x.info, url) != 0) {
        code = -4;
        goto fail;
    }
    if (x.op == Op::PostFile)
        dl_log_printf(DL_LOG_INFO, "[HTTP]send request\n");
    if (dl_http_request_send(ctx, req) != 0) {
        code = -4;
        goto fail;
    }
    dl_log_printf(DL_LOG_INFO, "[HTTP]process response\n");
    // url is passed by address because a redirect frees it and puts another in its place; the
    // cleanup below then frees the current one.
    R = dl_http_response_handler(ctx, &url, proxy, req, location);
    if (x.op == Op::PostFile)
        dl_log_printf(DL_LOG_NOTICE, "[HTTP]response process finish, code %d!\n", R);
    else
        dl_log_printf(DL_LOG_NOTICE, "[HTTP]response process finish!\n");
    if (!post_op) {
        // For this type a 401 is an answer, not a failure: the stream is handed out and the code
        // tells the caller about the status.
        if (x.op == Op::OpenEx && x.type == DL_EX_NO_TRY_AUTH && R == 401) {
            result->code = 401;
        } else if (R == 304) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Client error, same data. code: %d\n", R);
            code = 304;
            goto fail;
        } else if (R >= 400) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Client error, ret = %d\n", R);
            code = R;
            goto fail;
        } else if (R < 0) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]handler response error, ret = %d\n", R);
            code = R;
            goto fail;
        }
    } else if (R >= 400) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Client error\n");
        code = R;
        goto fail;
    } else if (R < 0) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]handler response error\n");
        code = R;
        goto fail;
    }
    // The context keeps no pointer to the request or the URLs, so they can go while the stream
    // lives on.
    dl_http_request_free(req);
    dl_url_free(url);
    dl_url_free(proxy);
    // A file upload returns no stream: the context is closed here and *stream, if given, stays
    // null.
    if (x.op == Op::PostFile) {
        dl_http_close(ctx);
    } else if (stream) {
        *stream = ctx;
    } else {
        dl_http_close(ctx);
    }
    return 0;

// Common exit for failures at any stage; what was not created yet is still null. The code is
// written to result before the context is closed.
fail:
    dl_http_request_free(req);
    dl_url_free(url);
    dl_url_free(proxy);
    dl_result_set(result, code);
    if (ctx) {
        // Reading the rest of the error response passes it through dl_http_read, which logs it.
        // Without the trace there is no use for it, and the connection is simply closed.
        if (dl_config_data_trace_enable() && ctx->sock > 0)
            dl_http_flush_cache(ctx);
        dl_http_close(ctx);
    }
    return -1;
}

// Shared refusal for the entry points: -6 in result, if there is one, and -1 as the return value.
int bad_args(dl_result *result, bool post) {
    dl_log_printf(DL_LOG_ERR, post ? "[HTTP]http post file with invalid parameter\n"
                                   : "[HTTP]http open with invalid parameter\n");
    if (result)
        dl_result_set(result, -6);
    return -1;
}

// Reads the open stream into path; removes the file on any failure.
int save_body(dl_http_ctx *stream, const char *url_text, const char *path, dl_result *result) {
    std::string name;
    if (path) {
        name = path;
    } else {
        int err = 0;
        dl_parsed_url *u = dl_url_parse(url_text, nullptr, nullptr, &err);
        if (!u) {
            dl_http_close(stream);
            dl_result_set(result, err ? err : -9);
            return -1;
        }
        const char *slash = strrchr(u->path, '/');
        name = slash ? slash + 1 : u->path;
        dl_url_free(u);
    }
    FILE *f = name.empty() ? nullptr : fopen(name.c_str(), "wb");
    if (!f) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Can't open %s\n", name.c_str());
        dl_http_close(stream);
        if (!name.empty())
            unlink(name.c_str());
        dl_result_set(result, -6);
        return -1;
    }
    unsigned limit = dl_opt_uint(&g_durl.handle.max_filesize);
    uint64_t total = 0;
    char piece[8192];
    int r;
    bool failed = false;
    while ((r = dl_http_read(stream, piece, sizeof piece, result)) > 0) {
        total += (uint64_t)r;
        // Checked before the piece is written. With a limit of 10000, the first 8192 bytes are
        // stored and a second full piece, making 16384, ends the download with -21.
        if (total > limit) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]exceed max size\n");
            // Set by hand so that the text can name the limit.
            result->code = -21;
            snprintf(result->text, sizeof result->text, "exceed max size %d", (int)limit);
            failed = true;
            break;
        }
        if (fwrite(piece, 1, (size_t)r, f) != (size_t)r) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]Can't write %s\n", name.c_str());
            dl_result_set(result, -8);
            failed = true;
            break;
        }
    }
    dl_log_printf(DL_LOG_NOTICE, "[HTTP]recv : %d bytes\n", (int)total);
    // dl_http_read has already put the cause into result.
    if (r < 0)
        failed = true;
    // Buffered data is written out by fclose, so a full disk may show up only here. The file is
    // closed in either case; the failed test just keeps an earlier error from being overwritten.
    if (fclose(f) != 0 && !failed) {
        dl_log_printf(DL_LOG_ERR, "[HTTP]Can't write %s\n", name.c_str());
        dl_result_set(result, -8);
        failed = true;
    }
    dl_http_close(stream);
    if (failed) {
        // A partial file must not be mistaken for a finished download.
        unlink(name.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// On success the caller reads *stream with dl_http_read and must end it with dl_http_close.
// location has to hold DL_LOCATION_SIZE bytes and is written when a redirect is met.
int dl_http_open(dl_http_ctx **stream, dl_url_info *info, char *location, dl_result *result) {
    if (!stream || !info || !info->url || !location || !result)
        return bad_args(result, false);
    return run_exchange({Op::Open, info, 0, nullptr, 0, nullptr}, stream, location, result);
}

// Like dl_http_open, with a request type that can switch off redirects or the 401 failure, or turn
// on basic authorization.
int dl_http_open_ex(dl_http_ctx **stream, dl_http_ex_param *param, char *location, dl_result *result) {
    if (!stream || !param || !param->info || !param->info->url || !location || !result)
        return bad_args(result, false);
    return run_exchange({Op::OpenEx, param->info, param->type, nullptr, 0, nullptr}, stream, location, result);
}

// Accepts method 1, POST, and nothing else. With a null list the request goes out as an ordinary
// POST.
int dl_http_post_multi_auth(dl_http_ctx **stream, dl_url_info *info, const dl_http_auth_info *list, int count,
                            char *location, dl_result *result) {
    if (!stream || !info || !info->url || !location || !result || info->method != 1)
        return bad_args(result, true);
    return run_exchange({Op::MultiAuth, info, 0, list, count, nullptr}, stream, location, result);
}

// Accepts method 1 (POST) or 2 (PUT), the two for which dl_http_request_set_body sends a file.
// stream may be null; if given it is set to null, since the connection is closed before the
// return.
int dl_http_post_file_auth(dl_http_ctx **stream, dl_url_info *info, const char *file, char *location,
                           dl_result *result, int type) {
    if (!info || !info->url || !file || !location || !result || (info->method != 1 && info->method != 2))
        return bad_args(result, true);
    return run_exchange({Op::PostFile, info, type, nullptr, 0, file}, stream, location, result);
}

int dl_http_post_file(dl_http_ctx **stream, dl_url_info *info, const char *file, char *location,
                      dl_result *result) {
    return dl_http_post_file_auth(stream, info, file, location, result, 0);
}

// Opens and saves in one call. save_body takes the stream over, so there is nothing to close here.
int dl_http_recv_to_file(dl_url_info *info, const char *path, char *location, dl_result *result) {
    dl_http_ctx *s = nullptr;
    if (dl_http_open(&s, info, location, result) != 0)
        return -1;
    return save_body(s, info->url, path, result);
}

int dl_http_recv_to_file_ex(dl_http_ex_param *param, const char *path, char *location, dl_result *result) {
    dl_http_ctx *s = nullptr;
    if (dl_http_open_ex(&s, param, location, result) != 0)
        return -1;
    return save_body(s, param->info->url, path, result);
}

// Adapts the open functions to a handle of type void pointer. On a failed exchange *ctx becomes
// null, so closing it afterwards does no harm.
int dl_http_proto_open(void **ctx, const dl_open_args *args, char *location, dl_result *result) {
    if (!ctx || !args || !args->info)
        return bad_args(result, false);
    dl_http_ctx *s = nullptr;
    int r;
    if (args->ex) {
        // A local is enough, because the parameter is not kept beyond the call.
        dl_http_ex_param p = {args->info, args->type};
        r = dl_http_open_ex(&s, &p, location, result);
    } else {
        r = dl_http_open(&s, args->info, location, result);
    }
    *ctx = s;
    return r;
}

int dl_http_proto_read(void *ctx, char *buf, int len, dl_result *result) {
    return dl_http_read(static_cast<dl_http_ctx *>(ctx), buf, len, result);
}

void dl_http_proto_close(void *ctx) { dl_http_close(static_cast<dl_http_ctx *>(ctx)); }

// Passes no stream, as the upload finishes within the call. A null local_file is refused by
// dl_http_post_file_auth.
int dl_http_proto_send_file(const dl_send_args *args, char *location, dl_result *result) {
    if (!args || !args->info)
        return bad_args(result, true);
    return dl_http_post_file_auth(nullptr, args->info, args->local_file, location, result, args->type);
}

}  // extern "C"
