// The common stream layer: URL cleaning and class, request texts, the one
// open stream of the handle, whole downloads and uploads, result mapping.
#include "durl_common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <curl/curl.h>
#include <curl/mprintf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "base64.h"
#include "dl_config.h"
#include "dl_url.h"

namespace {

// Turns a caller's URL parameter into one protocol operation: the URL is cleaned, classified and
// parsed, the request texts are built, and the parsed scheme picks the row of dl_protocols or the
// send entry that does the transfer. Open, download and upload each build a Request on the stack,
// whose destructor frees the parsed parts and texts on every return. Streaming callers go open,
// read, close; their single slot lives in g_durl.handle, is guarded by durl_lock and is reserved
// through stream_busy. Protocol outcomes collect in a dl_result, and durl_errcode_change turns
// them into the durl code the caller sees.
constexpr int kLocationSize = DL_LOCATION_SIZE;
// First size of a memory download's buffer and also the amount it grows by each time, so growth is
// linear.
constexpr size_t kMemStep = 2048;
constexpr int kFileChunk = 512;

// The handle's texts may lack a zero byte: read them bounded.
std::string field_text(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

// Returns null both for a null text and for a failed allocation, so a caller may read null as out
// of memory only when it passed a text. The caller frees the copy.
char *heap_copy(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    char *p = static_cast<char *>(malloc(n + 1));
    if (p)
        memcpy(p, text, n + 1);
    return p;
}

// The wipe runs before free and goes through OPENSSL_cleanse because a plain memset on memory
// about to be freed may be optimised away. It covers the bytes up to the terminator, so the text
// must still be zero-terminated here.
void free_secret(char *text) {
    if (!text)
        return;
    OPENSSL_cleanse(text, strlen(text));
    free(text);
}

// A null text counts as having no line break, so a request without a login passes the test in
// prepare.
bool has_crlf(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

// Returns a string by value so that its c_str() stays valid until the end of the log call it is
// used in.
std::string masked(const char *url) {
    char out[DURL_URL_SIZE * 2];
    dl_url_mask_password(url, out, sizeof out);
    return out;
}

// Copies at most max_chars characters and never more than width - 1, so the terminator fits; width
// must not be 0. With width 1024 and max_chars 1023, a source without a zero byte gives 1023
// characters and the terminator at index 1023.
void copy_bounded(char *dst, size_t width, const char *src, size_t max_chars) {
    size_t n = strnlen(src, max_chars < width ? max_chars : width - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Everything a common-layer call prepares before the protocol runs.
struct Request {
    char cleaned[DURL_URL_SIZE] = {};
    char location[kLocationSize] = {};
    int url_class = DURL_CLASS_BAD;
    dl_url_parts parts = {};
    dl_url_info info = {};
    dl_result res = {};
    int type = DL_EX_NONE;

    // Runs after refusals in prepare too, when parts and info may still be in their zeroed
    // starting state.
    ~Request() {
        dl_url_parts_free(&parts);
        dl_url_info_free(&info);
    }

    // The range test comes before the table access, so an unknown scheme gives null instead of a
    // read outside dl_protocols. protocol_open refuses a null row, hence a caller may use the row
    // without a test once the open has succeeded.
    const dl_protocol *row() const {
        if (parts.scheme < 0 || parts.scheme >= DL_PROTL_COUNT)
            return nullptr;
        return &dl_protocols[parts.scheme];
    }

    // Decided by the class of the cleaned text, not by parts.scheme, so it holds only after
    // prepare has set url_class.
    bool http() const { return url_class == DURL_CLASS_HTTP || url_class == DURL_CLASS_HTTPS; }

    // Hands a location reported by the protocol to the caller. The last byte is forced to zero
    // first because the protocol code wrote the buffer; with no location, new_url keeps what it
    // held.
    void new_url_to(durl_result *result) {
        location[sizeof location - 1] = '\0';
        if (result && location[0])
            copy_bounded(result->new_url, sizeof result->new_url, location, 511);
    }
};

// Cleans, classifies and parses the parameter's URL and builds the request
// texts. 0, or the durl code of the refusal (the url-format line is logged).
int prepare(Request &rq, const durl_url_param *param, const char *format_line) {
    rq.url_class = durl_url_analysis(param, rq.cleaned, sizeof rq.cleaned);
    if (rq.url_class == DURL_CLASS_OTHER || rq.url_class == DURL_CLASS_BAD) {
        dl_log_printf(DL_LOG_ERR, "%s", format_line);
        return DURL_ERR_BAD_URL;
    }
    char url[DURL_URL_SIZE];
    // The parser gets a terminated copy of the parameter's own text, while rq.cleaned serves for
    // the class and for the upload URL.
    copy_bounded(url, sizeof url, param->url, sizeof url - 1);
    if (dl_url_parse_to_com(url, &rq.parts) != 0) {
        dl_log_printf(DL_LOG_ERR, "%s", format_line);
        return DURL_ERR_BAD_URL;
    }
    // A login inside the URL goes before the one in the parameter, since the parsed user and
    // password are passed as the first choice. The result -2 means the rebuilt URL is too long and
    // is reported as a bad URL; other failures are reported as a general error.
    int rc = durl_url_clone_to_dl(param, rq.parts.user, rq.parts.password, &rq.parts, &rq.info,
                                  rq.url_class);
    if (rc == -2) {
        dl_log_printf(DL_LOG_ERR, "%s", format_line);
        return DURL_ERR_BAD_URL;
    }
    if (rc != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Memory exhault!\n");
        return DURL_ERR_GENERAL;
    }
    // A CR or LF in a login would end a header line or an FTP command.
    if (has_crlf(rq.info.user) || has_crlf(rq.info.password)) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid user or password, line break refused.\n");
        // The refusal is stored in rq.res as well as returned, so dl_open_common can copy its text
        // to the caller.
        dl_result_set(&rq.res, DL_ERR_PARAM);
        return durl_errcode_change(-1, rq.res.code);
    }
    return 0;
}

// The HTTP request type with the preemptive header step over user and
// password; the headers text of info is replaced when a header is made.
int request_type(const durl_url_param *param, dl_url_info *info, const char *user,
                 const char *password) {
    int type = dl_http_auth_check(param->auth_mode, param->no_try_auth, param->no_redirect);
    if (type == DL_EX_BASIC_AUTH || type == DL_EX_XSI_AUTH) {
        char *header = nullptr;
        // The old headers are read while the new text is built, so they are freed only after
        // success. Once the header is in place the type becomes DL_EX_NO_TRY_AUTH; without a user,
        // or when out of memory, both the headers and the type stay as they were.
        if (durl_make_auth_header(user, password, info->extra_headers, type, &header) == 0) {
            free_secret(info->extra_headers);
            info->extra_headers = header;
            type = DL_EX_NO_TRY_AUTH;
        }
    }
    return type;
}

// Opens the protocol of the request; 0 with *ctx, else -1 with the code in
// rq.res. ex asks HTTP for the open with the request type.
int protocol_open(Request &rq, void **ctx, bool ex) {
    *ctx = nullptr;
    const dl_protocol *p = rq.row();
    // Tests the row and its open entry together, so a scheme without an open is refused in the
    // same way as an unknown one.
    if (!p || !p->open) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Protocol Not Suppport!\n");
        dl_result_set(&rq.res, DL_ERR_URL);
        return -1;
    }
    dl_open_args args = {};
    args.info = &rq.info;
    args.host = rq.parts.host;
    args.port = rq.parts.port;
    args.path = rq.parts.path;
    args.type = rq.type;
    // A request type other than DL_EX_NONE asks for the extended open even when the caller passed
    // ex as false, which is how a download with an auth mode gets its type through.
    args.ex = ex || rq.type != DL_EX_NONE;
    return p->open(ctx, &args, rq.location, &rq.res);
}

// The smaller of the handle's limit and the parameter's, where 0 in the parameter means no limit
// of its own. With a handle limit of 1000, a max_size of 0 gives 1000, 400 gives 400 and 5000
// gives 1000.
uint32_t download_limit(const durl_url_param *param) {
    durl_lock();
    uint32_t limit = g_durl.handle.max_filesize;
    durl_unlock();
    if (param->max_size != 0 && param->max_size < limit)
        limit = param->max_size;
    return limit;
}

// Puts a durl code straight into the protocol result, so the final mapping and the result text
// both speak of the size limit.
void set_size_limit(dl_result *res, uint32_t limit) {
    res->code = DURL_ERR_MAX_SIZE;
    snprintf(res->text, sizeof res->text, "exceed max size %d", static_cast<int>(limit));
}

// Reads until the protocol reports the end and hands the buffer to result->mem, which the caller
// then owns. result must not be null. On failure both allocations are released and result->mem is
// null again.
int download_to_memory(Request &rq, const dl_protocol *p, void *ctx, uint32_t limit,
                       durl_result *result) {
    size_t cap = kMemStep;
    char *buf = static_cast<char *>(calloc(1, cap));
    durl_mem_block *block = static_cast<durl_mem_block *>(calloc(1, sizeof *block));
    result->mem = block;
    int rc = -1;
    if (!buf || !block) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]recv to memory err, calloc err.\n");
    } else {
        size_t total = 0;
        for (;;) {
            // The buffer always has room here, because it grows as soon as it is full. Otherwise
            // the read would be asked for 0 bytes, and its 0 would look like the end of the data.
            int n = p->read(ctx, buf + total, static_cast<int>(cap - total), &rq.res);
            if (n <= 0) {
                if (n == 0) {
                    rc = 0;
                } else {
                    dl_log_printf(DL_LOG_ERR, "[HTTP]download memory recv err, recvlen=%d.\n", n);
                }
                break;
            }
            total += static_cast<size_t>(n);
            // Checked before growing, so data past the limit costs no further memory. A body of
            // exactly limit bytes is still accepted.
            if (total > limit) {
                dl_log_printf(DL_LOG_ERR, "[DCMN]http data exceed max size, %d\n", static_cast<int>(limit));
                set_size_limit(&rq.res, limit);
                rc = DURL_ERR_MAX_SIZE;
                break;
            }
            // Growing at total == cap also keeps at least one zero byte behind the data, so it can
            // be read as a C string. After exactly 2048 bytes the buffer becomes 4096, with the
            // new half zeroed.
            if (total >= cap) {
                // The result goes to a second pointer because a failed realloc leaves the old
                // block allocated; buf must still reach the free below.
                char *grown = static_cast<char *>(realloc(buf, cap + kMemStep));
                if (!grown) {
                    dl_log_printf(DL_LOG_ERR, "[DCMN]recv to memory err, realloc err.\n");
                    dl_result_set(&rq.res, DL_ERR_MEMORY);
                    break;
                }
                buf = grown;
                memset(buf + cap, 0, kMemStep);
                cap += kMemStep;
            }
        }
    }
    // Success alone passes ownership on. In the other branch either pointer may be null after a
    // failed calloc, which free accepts.
    if (rc == 0) {
        block->data = buf;
    } else {
        free(buf);
        free(block);
        result->mem = nullptr;
    }
    return rc;
}

int download_to_file(Request &rq, const dl_protocol *p, void *ctx, uint32_t limit, const char *file) {
    // For HTTP methods 3 and 4 the open was the whole job: success is returned with no body read
    // and no file created or truncated.
    if (rq.http() && (rq.info.method == 3 || rq.info.method == 4)) {
        dl_log_printf(DL_LOG_INFO, "[DCMN]It is special mothod\n");
        return 0;
    }
    // An existing file is truncated, and the descriptor is not inherited across exec. After a
    // failed download the file stays, holding what was written up to then.
    FILE *f = fopen(file, "wbe");
    if (!f) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Create file error.\n");
        return -1;
    }
    char buf[kFileChunk];
    // Wider than the limit, so the sum cannot wrap around and slip below a limit near the 32-bit
    // maximum.
    uint64_t total = 0;
    int rc = -1;
    for (;;) {
        memset(buf, 0, sizeof buf);
        int n = p->read(ctx, buf, sizeof buf, &rq.res);
        if (n <= 0) {
            if (n == 0)
                rc = 0;
            else
                dl_log_printf(DL_LOG_ERR, "[HTTP]download file recv err, recvlen=%d.\n", n);
            break;
        }
        total += static_cast<uint64_t>(n);
        // Tested before the write, so the chunk that crosses the limit never reaches the file.
        if (total > limit) {
            dl_log_printf(DL_LOG_ERR, "[HTTP]exceed max size\n");
            set_size_limit(&rq.res, limit);
            rc = DURL_ERR_MAX_SIZE;
            break;
        }
        if (fwrite(buf, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]Write file error.\n");
            break;
        }
    }
    // Data lost on the way to the disk is a failed download.
    if (fclose(f) != 0 && rc == 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Write file error.\n");
        rc = -1;
    }
    return rc;
}

// A null or empty path counts as missing, so dl_upload_common can pass its argument on unchecked.
bool file_exists(const char *path) {
    struct stat st;
    return path && path[0] && stat(path, &st) == 0;
}

bool ends_in_slash(const char *text) {
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '/';
}

// The URL a PUT of a local file goes to.
std::string upload_url(const Request &rq, const durl_url_param *param, const char *local_file,
                       const char *remote_name) {
    std::string url = rq.cleaned;
    if (!(rq.http() && param->method == 2 && local_file && local_file[0]))
        return url;
    if (remote_name && remote_name[0])
        return ends_in_slash(rq.cleaned) ? url + remote_name : url + "/" + remote_name;
    if (durl_get_filename(rq.cleaned, static_cast<int>(strlen(rq.cleaned))))
        return url;
    const char *name = durl_get_filename(local_file, static_cast<int>(strlen(local_file)));
    return name ? url + name : url;
}

// The remote path of an FTP or TFTP upload: the URL's directory and the
// file name (the remote name, else the local file's name).
std::string remote_path(const char *path, const char *local_file, const char *remote_name) {
    std::string dir(path ? path : "/", 0, 511);
    dl_log_printf(DL_LOG_INFO, "[DCMN]Uplaod path without filename is %s \n", dir.c_str());
    // A dot in a path without a final slash is taken as the sign of a file name, which is cut off:
    // "/pub/old.bin" with the name "new.bin" gives "/pub/new.bin". If the path has no slash, rfind
    // returns npos, npos + 1 is 0, and the whole text is erased.
    if (!dir.empty() && dir.back() != '/' && dir.find('.') != std::string::npos)
        dir.erase(dir.rfind('/') + 1);
    std::string name;
    if (remote_name && remote_name[0]) {
        name = remote_name;
    } else {
        const char *slash = strrchr(local_file, '/');
        name = slash ? slash + 1 : local_file;
    }
    std::string out = dir + name;
    if (out.size() > 511)
        out.resize(511);
    return out;
}

// Sends a local file through the protocol's upload entry of the upload URL's
// scheme. 0, or a negative value with the code in res.
int upload_by_scheme(const char *url, const char *user, const char *password, const char *local_file,
                     const char *remote_name, char *location, dl_result *res, char *headers,
                     int method, int limit_mode, int type) {
    // The URL is parsed afresh because upload_url may have added a file name to the one in the
    // Request. The row is picked from this parse.
    dl_url_parts parts = {};
    if (!url || dl_url_parse_to_com(url, &parts) != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]URL Pasing Fail!\n");
        dl_url_parts_free(&parts);
        dl_result_set(res, DL_ERR_URL);
        return -1;
    }
    const dl_protocol *p =
        parts.scheme >= 0 && parts.scheme < DL_PROTL_COUNT ? &dl_protocols[parts.scheme] : nullptr;
    int rc = -1;
    if (!p || !p->send_file) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Protocol Not Suppport!\n");
        dl_result_set(res, DL_ERR_URL);
    } else {
        dl_url_info info = {};
        // The casts only fit the field types; the texts stay the caller's and are not freed here.
        dl_url_request request = {const_cast<char *>(url), const_cast<char *>(user),
                                  const_cast<char *>(password), nullptr};
        // Declared outside the branch because args.remote_path points into it until send_file
        // returns.
        std::string rpath;
        dl_send_args args = {};
        args.info = &info;
        args.host = parts.host;
        args.port = parts.port;
        args.local_file = local_file;
        args.post_mode = method;
        args.limit_mode = limit_mode;
        args.type = type;
        bool filled = true;
        if (parts.scheme == DL_PROTL_HTTP || parts.scheme == DL_PROTL_HTTPS) {
            // Methods other than 1 and 2 are sent as 1.
            info.method = (method == 1 || method == 2) ? method : 1;
            if (dl_url_fill(&request, &info, &parts) != 0)
                filled = false;
            info.extra_headers = headers;
        } else {
            rpath = remote_path(parts.path, local_file, remote_name);
            args.remote_path = rpath.c_str();
            // These are borrowed pointers, with the URL's own login before the caller's. Neither
            // may be freed through info.
            info.user = parts.user ? parts.user : const_cast<char *>(user);
            info.password = parts.password ? parts.password : const_cast<char *>(password);
        }
        if (filled)
            rc = p->send_file(&args, location, res);
        else
            dl_result_set(res, DL_ERR_MEMORY);
        // Only the URL is freed: the headers belong to the caller, so dl_url_info_free on this
        // info would release them a second time.
        if (parts.scheme == DL_PROTL_HTTP || parts.scheme == DL_PROTL_HTTPS)
            free(info.url);
    }
    // Must follow the send, since args.host, and for FTP or TFTP possibly the login, point into
    // parts.
    dl_url_parts_free(&parts);
    return rc;
}

}  // namespace

extern "C" {

int durl_url_encode(char *out, int size, const char *input) {
    if (!out || size <= 0)
        return -1;
    // Emptied before the input is checked, so a failed call leaves an empty string rather than old
    // content.
    out[0] = '\0';
    if (!input)
        return -1;
    const char *p = input;
    while (*p == ' ')
        ++p;
    // Input beyond 1023 characters after the leading blanks is ignored. The percent sign is not
    // escaped, so a "%20" already in the URL passes through unchanged.
    size_t n = strnlen(p, DURL_URL_SIZE - 1);
    while (n > 1 && p[n - 1] == ' ')
        --n;
    size_t w = 0;
    const size_t cap = static_cast<size_t>(size);
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        const char *put;
        char one[2] = {c, '\0'};
        if (c == '\r' || c == '\n' || c == '\t')
            continue;
        if (c == ' ')
            put = "%20";
        else if (c == '#')
            put = "%23";
        else
            put = one;
        size_t k = strlen(put);
        // The added 1 keeps room for the terminator. "a b" becomes "a%20b", returns 5 and needs a
        // size of at least 6; with less, the output is emptied instead of being cut in the middle
        // of an escape.
        if (w + k + 1 > cap) {
            out[0] = '\0';
            return -1;
        }
        memcpy(out + w, put, k);
        w += k;
    }
    out[w] = '\0';
    return static_cast<int>(w);
}

int durl_url_analysis(const durl_url_param *param, char *out, int size) {
    if (!param || !out || size <= 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Input url err.\n");
        return DURL_CLASS_BAD;
    }
    char url[DURL_URL_SIZE];
    copy_bounded(url, sizeof url, param->url, sizeof url - 1);
    // A length of 0 is refused like a failure, so a URL of nothing but blanks is DURL_CLASS_BAD.
    if (durl_url_encode(out, size, url) <= 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Url encode err.\n");
        return DURL_CLASS_BAD;
    }
    // The password is masked before the URL goes to the log.
    dl_log_printf(DL_LOG_DEBUG, "[DCMN]durl_url_analysis: %s.\n", masked(out).c_str());
    static const struct {
        const char *prefix;
        int url_class;
    } kClasses[] = {{"http://", DURL_CLASS_HTTP},
                    {"https://", DURL_CLASS_HTTPS},
                    {"ftp://", DURL_CLASS_FTP},
                    {"ftps://", DURL_CLASS_FTPS},
                    {"tftp://", DURL_CLASS_TFTP}};
    for (const auto &c : kClasses) {
        if (curl_strnequal(out, c.prefix, strlen(c.prefix)))
            return c.url_class;
    }
    return DURL_CLASS_OTHER;
}

int durl_url_clone_to_dl(const durl_url_param *param, const char *url_user, const char *url_password,
                         const dl_url_parts *parts, dl_url_info *info, int url_class) {
    if (!param || !parts || !info)
        return -1;
    // Whatever info pointed to before is forgotten without being freed, so it must not own any
    // texts on entry.
    memset(info, 0, sizeof *info);
    // The field means the HTTP method or the FTP post mode, depending on the class; for TFTP it
    // stays 0.
    if (url_class == DURL_CLASS_HTTP || url_class == DURL_CLASS_HTTPS)
        info->method = param->method;
    else if (url_class == DURL_CLASS_FTP || url_class == DURL_CLASS_FTPS)
        info->method = param->ftp_post_mode;

    std::string url;
    if (parts->scheme >= 0 && parts->scheme < DL_PROTL_COUNT) {
        const dl_scheme &row = supported_schemes[parts->scheme];
        url = row.prefix;
        const char *host = parts->host ? parts->host : "";
        if (parts->ipv6_literal)
            url += std::string("[") + host + "]";
        else
            url += host;
        if (parts->port != row.default_port)
            url += ":" + std::to_string(parts->port);
        url += parts->path ? parts->path : "";
    }
    if (url.size() > DURL_URL_SIZE - 1)
        return -2;
    // Only a null URL user falls back to the parameter. An empty but present one is kept as empty,
    // and no user is then set in info.
    std::string user = url_user ? url_user : field_text(param->user, sizeof param->user);
    std::string password =
        url_password ? url_password : field_text(param->password, sizeof param->password);
    // Copies are attempted one by one and failures gathered in ok. An empty text leaves its field
    // null without counting as a failure.
    bool ok = true;
    if (!url.empty())
        ok &= (info->url = heap_copy(url.c_str())) != nullptr;
    if (!user.empty())
        ok &= (info->user = heap_copy(user.c_str())) != nullptr;
    if (!password.empty())
        ok &= (info->password = heap_copy(password.c_str())) != nullptr;
    // Wipes the local copy of the password; the one that stays is in info and is wiped by
    // dl_url_info_free.
    OPENSSL_cleanse(&password[0], password.size());
    if (param->extra_headers)
        ok &= (info->extra_headers = heap_copy(param->extra_headers)) != nullptr;
    if (param->extra_body)
        ok &= (info->extra_body = heap_copy(param->extra_body)) != nullptr;
    if (!ok) {
        // Some copies may have succeeded, so they are released here and the caller finds info
        // empty after -1.
        dl_url_info_free(info);
        return -1;
    }
    return 0;
}

int dl_http_auth_check(int auth_mode, int no_try_auth, int no_redirect) {
    dl_log_printf(DL_LOG_INFO, "[DCMN]http group auth value is %d, %d, %d\n", auth_mode, no_try_auth,
                  no_redirect);
    // The two flags count only in mode 0, where no_try_auth goes before no_redirect if both are 1.
    // Unknown modes act as mode 0 without flags.
    switch (auth_mode) {
    case 0:
        if (no_try_auth == 1)
            return DL_EX_NO_TRY_AUTH;
        if (no_redirect == 1)
            return DL_EX_NO_TRY_REDIRECT;
        return DL_EX_NONE;
    case 1:
        return DL_EX_BASIC_AUTH;
    case 5:
        return DL_EX_XSI_AUTH;
    case 6:
        return DL_EX_ADDITION_BODY;
    default:
        return DL_EX_NONE;
    }
}

int durl_make_auth_header(const char *user, const char *password, const char *headers, int type,
                          char **out) {
    if (!out)
        return -1;
    *out = nullptr;
    if (!user || !user[0])
        return -1;
    // The new line is appended directly to the old headers, so they must be empty or end in a line
    // break. They are copied, not taken over; the caller still frees them.
    const char *old = headers ? headers : "";
    std::string text;
    if (type == DL_EX_XSI_AUTH) {
        char *user64 = nullptr;
        char *pass64 = nullptr;
        dl_Curl_base64_encode(user, strlen(user), &user64);
        if (password && password[0])
            dl_Curl_base64_encode(password, strlen(password), &pass64);
        // An empty password is allowed and gives an empty basic value, but a password that was
        // given and could not be encoded fails the call.
        bool ok = user64 && (!(password && password[0]) || pass64);
        if (ok)
            text = std::string(old) + "Authorization: BroadWorksSIP basic=\"" + (pass64 ? pass64 : "") +
                   "\", sipUser=\"" + user64 + "\"\r\n";
        free(user64);
        free_secret(pass64);
        if (!ok)
            return -1;
    } else {
        // User "a" with password "b" gives the pair "a:b", which is encoded as "YTpi". A pair
        // longer than 1025 bytes is cut before encoding.
        std::string pair = std::string(user) + ":" + (password ? password : "");
        if (pair.size() > 1025)
            pair.resize(1025);
        char *pair64 = nullptr;
        dl_Curl_base64_encode(pair.data(), pair.size(), &pair64);
        OPENSSL_cleanse(&pair[0], pair.size());
        if (!pair64)
            return -1;
        text = std::string(old) + "Authorization: Basic " + pair64 + "\r\n";
        free_secret(pair64);
    }
    *out = heap_copy(text.c_str());
    // The assembled text holds the encoded login, so it is wiped once the heap copy exists or has
    // failed.
    OPENSSL_cleanse(&text[0], text.size());
    return *out ? 0 : -1;
}

// r tells whether the operation failed, code is the protocol's reason. A negative mapped value is
// returned whatever r is: code -6 gives -2. For zero or positive values a failing r must not look
// like success: (-1, 0) gives -1, and (-1, -17) gives -17, where (0, -17) gives 301.
int durl_errcode_change(int r, int code) {
    int m;
    switch (code) {
    case -28: case -27: case -26: m = -4; break;
    case -25: m = -1; break;
    case -24: m = -158; break;
    case -23: m = -160; break;
    case -22: m = -11; break;
    case -21: m = -163; break;
    case -20: m = -134; break;
    case -19: m = -111; break;
    case -18: m = -174; break;
    case -17: m = 301; break;
    case -16: m = -10; break;
    case -15: m = -9; break;
    case -14: m = -102; break;
    case -13: m = -5; break;
    case -12: m = -147; break;
    case -11: m = -4; break;
    case -10: m = -7; break;
    case -9: m = -103; break;
    case -8: m = -152; break;
    case -7: m = -127; break;
    case -6: m = -2; break;
    case -5: m = -156; break;
    case -4: m = -155; break;
    case -3: m = -107; break;
    case -2: m = -189; break;
    case -1: m = -1; break;
    case 0: m = 0; break;
    default: m = code; break;
    }
    if (r != 0 && m > 0)
        return code;
    if (r != 0 && m == 0)
        return -1;
    return m;
}

// Returns a pointer into path, not a copy, so it is valid only as long as path. At most len
// characters are searched, capped at 1024, and a len of 0 or less gives null. A text without a
// slash is returned whole.
const char *durl_get_filename(const char *path, int len) {
    if (!path)
        return nullptr;
    size_t limit = len > 0 ? static_cast<size_t>(len) : 0;
    if (limit > DURL_URL_SIZE)
        limit = DURL_URL_SIZE;
    size_t n = strnlen(path, limit);
    if (n == 0 || path[n - 1] == '/')
        return nullptr;
    const char *name = path;
    for (size_t i = 0; i < n; ++i) {
        if (path[i] == '/')
            name = path + i + 1;
    }
    return name;
}

int durl_md5_encrypt(const char *text, unsigned char *out, int size) {
    if (!text || !out || size <= 0)
        return -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // Zeroed before hashing, so a failed digest leaves zeros in out rather than old content.
    memset(out, 0, static_cast<size_t>(size));
    if (!EVP_Digest(text, strlen(text), digest, &dlen, EVP_md5(), nullptr))
        return -1;
    // The digest is made in a full-size local buffer and then cut, so a small out is not overrun.
    size_t n = dlen < static_cast<unsigned>(size) ? dlen : static_cast<size_t>(size);
    memcpy(out, digest, n);
    return 0;
}

// The texts must be heap-allocated or null. The pointers are cleared afterwards, so a second call
// does no harm. The headers are wiped like the login because request_type may have put an
// Authorization line into them.
int dl_url_info_free(dl_url_info *info) {
    if (!info)
        return 0;
    free(info->url);
    free_secret(info->user);
    free_secret(info->password);
    free(info->proxy);
    free_secret(info->extra_headers);
    free(info->extra_body);
    info->url = info->user = info->password = info->proxy = nullptr;
    info->extra_headers = info->extra_body = nullptr;
    return 0;
}

int dl_open_common(durl_handle *, const durl_url_param *param, durl_result *result) {
    Request rq;
    int rc = prepare(rq, param, "[DCMN]open common err, url format.\n");
    if (rc != 0) {
        // Nothing is reserved yet at this point, so returning needs no clean-up of the handle.
        if (result)
            copy_bounded(result->text, sizeof result->text, rq.res.text, DL_RESULT_TEXT - 1);
        return rc;
    }
    durl_handle *h = &g_durl.handle;
    // The slot is tested and reserved in one lock period.
    durl_lock();
    int busy = h->stream_busy;
    if (!busy)
        h->stream_busy = 1;
    // The open runs without the lock. Until it ends the slot is marked busy while stream is still
    // null or not yet set, so another open is refused.
    durl_unlock();

    int ret = -1;
    dl_stream *stream = nullptr;
    if (!busy) {
        stream = static_cast<dl_stream *>(calloc(1, sizeof *stream));
        if (!stream) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]Memory exhault!\n");
        } else {
            stream->protocol = rq.parts.scheme;
            if (rq.http()) {
                rq.type = request_type(param, &rq.info, rq.info.user, rq.info.password);
                ret = protocol_open(rq, &stream->ctx, true);
            } else {
                ret = protocol_open(rq, &stream->ctx, false);
            }
        }
    }
    // The stream is published only once its context is open, so a reader never gets one that is
    // half made.
    if (ret == 0) {
        durl_lock();
        h->stream = stream;
        durl_unlock();
    } else {
        free(stream);
        // Only the call that reserved the slot gives it back. A call that found it busy must not
        // clear the flag, or a second stream could be opened beside the running one.
        if (!busy) {
            durl_lock();
            h->stream_busy = 0;
            durl_unlock();
        }
        dl_log_printf(DL_LOG_ERR, "[DCMN]open common err, code = %d, stream isbusy = %d.\n", ret, busy);
    }
    rq.new_url_to(result);
    rq.res.text[sizeof rq.res.text - 1] = '\0';
    copy_bounded(result->text, sizeof result->text, rq.res.text, DL_RESULT_TEXT - 1);
    // A busy slot or a failed calloc leaves the result code at 0, which the mapping turns into -1
    // because ret is not 0.
    return durl_errcode_change(ret, rq.res.code);
}

// The lock covers only the fetch of the pointer, not the read, so a read must have returned before
// dl_close_common is called. The detailed result is dropped; the caller sees just the value of
// dl_read.
int dl_read_common(void *, char *buf, int len) {
    durl_lock();
    dl_stream *s = g_durl.handle.stream;
    durl_unlock();
    dl_result res = {};
    return dl_read(s, buf, len, &res);
}

int dl_close_common(void) {
    durl_handle *h = &g_durl.handle;
    durl_lock();
    dl_stream *s = h->stream;
    // Taken out of the handle under the lock, so of two closing calls only one gets the stream and
    // the other finds null.
    h->stream = nullptr;
    durl_unlock();
    if (!s)
        return -1;
    dl_close(s);
    durl_lock();
    // Cleared after dl_close has returned, so a new open is refused while the old stream is still
    // being torn down.
    h->stream_busy = 0;
    durl_unlock();
    return -1;
}

int dl_download_common(durl_handle *, const durl_url_param *param, durl_result *result,
                       const char *file) {
    Request rq;
    int rc = prepare(rq, param, "[DCMN]download common err, url format.\n");
    if (rc != 0)
        return rc;
    // Must come before protocol_open, which reads both the type and the headers that this step may
    // replace.
    if (rq.http())
        rq.type = request_type(param, &rq.info, rq.info.user, rq.info.password);
    const dl_protocol *p = rq.row();
    void *ctx = nullptr;
    int r = protocol_open(rq, &ctx, false);
    if (r != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]url open fail, recode:%d\n", r);
    } else {
        uint32_t limit = download_limit(param);
        // A protocol may have an open but no read; that counts as a failure, and the context is
        // still closed below. A null or empty file name selects the download to memory.
        if (!p->read)
            r = -1;
        else if (!file || !file[0])
            r = download_to_memory(rq, p, ctx, limit, result);
        else
            r = download_to_file(rq, p, ctx, limit, file);
        if (p->close && ctx)
            p->close(ctx);
    }
    rq.new_url_to(result);
    return durl_errcode_change(r, rq.res.code);
}

int dl_upload_common(durl_handle *, const durl_url_param *param, const char *local_file,
                     const char *remote_name, durl_result *result) {
    Request rq;
    int rc = prepare(rq, param, "[DCMN]upload common err, url format.\n");
    if (rc != 0)
        return rc;
    std::string url = upload_url(rq, param, local_file, remote_name);
    // Terminated local copies of the parameter's login. Empty ones are passed on as null, which
    // durl_make_auth_header takes as no user.
    std::string user = field_text(param->user, sizeof param->user);
    std::string password = field_text(param->password, sizeof param->password);
    const char *rec_user = user.empty() ? nullptr : user.c_str();
    const char *rec_password = password.empty() ? nullptr : password.c_str();
    int r = -1;
    if (!file_exists(local_file)) {
        // An HTTP PUT without a local file still sends its request through a plain open, which is
        // closed at once. For other requests a missing file is an error and r stays -1.
        if (rq.http() && param->method == 2) {
            rq.type = request_type(param, &rq.info, rq.info.user, rq.info.password);
            void *ctx = nullptr;
            r = protocol_open(rq, &ctx, false);
            const dl_protocol *p = rq.row();
            if (ctx && p && p->close)
                p->close(ctx);
        } else {
            dl_log_printf(DL_LOG_ERR, "[DCMN]File does not exist or damage, file: %s.\n",
                          local_file ? local_file : "");
        }
    } else if (!rq.http()) {
        // Values other than 1 are brought to 2, so the send entry gets one of two values for each
        // mode.
        int post_mode = param->ftp_post_mode == 1 ? 1 : 2;
        int limit_mode = param->ftp_limit_mode == 1 ? 1 : 2;
        r = upload_by_scheme(url.c_str(), rec_user, rec_password, local_file, remote_name, rq.location,
                             &rq.res, nullptr, post_mode, limit_mode, DL_EX_NONE);
    } else {
        char *headers = nullptr;
        const char *given = param->extra_headers;
        // A caller that names its own boundary has its headers used exactly as given, since a
        // second Content-Type would contradict them.
        if (given && strstr(given, "boundary=")) {
            headers = heap_copy(given);
        } else {
            // The 128 spare bytes hold the longest text added below, a multipart line of fewer
            // than 100 characters, and the terminator.
            size_t cap = (given ? strlen(given) : 0) + 128;
            headers = static_cast<char *>(calloc(1, cap));
            if (!headers) {
                dl_log_printf(DL_LOG_ERR, "[DCMN]calloc header err, out of memory.\n");
            } else if (param->no_multipart == 0 && param->method == 1) {
                unsigned int rnd[2] = {0, 0};
                if (RAND_bytes(reinterpret_cast<unsigned char *>(rnd), sizeof rnd) != 1) {
                    rnd[0] = static_cast<unsigned>(rand());
                    rnd[1] = static_cast<unsigned>(rand());
                }
                // The mask keeps the first number to 7 hex digits, so the boundary has the same
                // length every time.
                curl_msnprintf(headers, cap,
                               "%sContent-Type: multipart/form-data; boundary=------------------------f%07x%08x\r\n",
                               given ? given : "", rnd[0] & 0x0fffffffu, rnd[1]);
            } else {
                curl_msnprintf(headers, cap, "%s",
                               given ? given : "Accept: */*\r\nContent-Type: application/octet-stream\r\n");
            }
        }
        // A carrier that lets request_type replace the headers. From then on hinfo.extra_headers
        // is the owner; headers may already point to freed memory and must not be used.
        dl_url_info hinfo = {};
        hinfo.extra_headers = headers;
        int type = request_type(param, &hinfo, rec_user, rec_password);
        r = upload_by_scheme(url.c_str(), rec_user, rec_password, local_file, remote_name, rq.location,
                             &rq.res, hinfo.extra_headers, param->method, 0, type);
        free_secret(hinfo.extra_headers);
    }
    // Must stay behind the last use of rec_password, which points into this string.
    OPENSSL_cleanse(&password[0], password.size());
    rq.new_url_to(result);
    return durl_errcode_change(r, rq.res.code);
}

}  // extern "C"
