// URL parsing: the API parser of the common layer and the direct interface,
// the HTTP layer's parser, the scheme tables and the rebuild of a URL.
#include "dl_url.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dl_util.h"

extern "C" {
// Splits URLs into heap-allocated parts and builds them again. dl_url_parse_to_com accepts four
// schemes and takes login, host, port and path out of the text; dl_url_fill then turns those parts
// into a URL without the login, which it hands over beside the URL. dl_url_parse serves http and
// https only and gets its credentials as arguments. Both parsers work on a copy cleaned by
// url_remove_special_char, and both store the scheme as a row number of their own table. Login
// passwords are masked for logging by mask_url and mask_login.
const dl_scheme supported_schemes[] = {{"https", "https://", 443},
                                       {"http", "http://", 80},
                                       {"tftp", "tftp://", 69},
                                       {"ftp", "ftp://", 21},
                                       {nullptr, nullptr, -1}};
// The rows are numbered differently from the table above: http is 0 here and 1 there. A scheme
// number from one parser must therefore not index the other table. The null prefix ends the search
// loops.
const dl_scheme dl_http_supported_schemes[] = {{"http", "http://", 80}, {"https", "https://", 443}, {nullptr, nullptr, -1}};
}

namespace {

constexpr int kErrUrl = -9;
constexpr int kErrIpv6 = -13;
constexpr int kErrMemory = -7;

bool is_ws(char c) { return c == '\n' || c == ' ' || c == '\r' || c == '\t'; }

const char *skip_ws(const char *t) {
    while (is_ws(*t))
        t++;
    return t;
}

// Copies n bytes and adds the terminator, so b need not end there. With n of 0 the result is an
// empty heap text, not null; the caller frees it.
char *dup_range(const char *b, size_t n) {
    char *s = static_cast<char *>(malloc(n + 1));
    if (s) {
        memcpy(s, b, n);
        s[n] = '\0';
    }
    return s;
}

char *dup_text(const char *t) { return t ? dup_range(t, strlen(t)) : nullptr; }

// "user:password" -> "user:******"; a text without ":" is shown whole.
std::string mask_login(const std::string &login) {
    size_t colon = login.find(':');
    if (colon == std::string::npos)
        return login;
    return login.substr(0, colon + 1) + "******";
}

std::string mask_url(const char *text) {
    std::string s(text ? text : "");
    // A "://" after a login or path character (a URL in the query, say) is
    // not this text's scheme.
    size_t start = s.find("://");
    start = (start == std::string::npos || s.find_first_of("/?#@:") < start) ? 0 : start + 3;
    size_t slash = s.find('/', start);
    size_t end = slash == std::string::npos ? s.size() : slash;
    size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end)
        return s;
    return s.substr(0, start) + mask_login(s.substr(start, at - start)) + s.substr(at);
}

const char *show(const char *t) { return t ? t : ""; }

void log_skip(const std::string &shown) { dl_log_printf(DL_LOG_DEBUG, "[DCMN]Skip White Space URL=%s\n", shown.c_str()); }

struct HeapText {
    char *p = nullptr;
    ~HeapText() { free(p); }
};

int parse_fail() {
    dl_log_printf(DL_LOG_ERR, "[DCMN]Login_Host_Port Info Parsing Fail!\n");
    return -1;
}

}  // namespace

extern "C" {

void url_remove_special_char(char *out, size_t size, const char *text) {
    if (!out || !text || size <= strlen(text))
        return;
    const char *r = text;
    while (*r == ' ')
        r++;
    char *w = out;
    for (; *r; r++) {
        if (*r != '\r' && *r != '\n' && *r != '\t')
            *w++ = *r;
    }
    *w = '\0';
    while (w > out && w[-1] == ' ')
        *--w = '\0';
}

// Returns a pointer into text, not a copy, so it lives only as long as text does and must not be
// freed.
char *dl_skip_white_space(const char *text) {
    if (!text)
        return nullptr;
    log_skip(mask_url(text));
    return const_cast<char *>(skip_ws(text));
}

// A null text gives an empty result, and a result longer than size - 1 characters is cut.
void dl_url_mask_password(const char *text, char *out, size_t size) {
    if (!out || size == 0)
        return;
    std::string m = mask_url(text);
    snprintf(out, size, "%s", m.c_str());
}

// Takes a row of the HTTP table, as stored in dl_parsed_url.scheme, not a DL_PROTL_* number.
int scheme_default_port(int row) {
    if (row < 0 || row > DL_HTTP_SCHEME_HTTPS)
        return -1;
    return dl_http_supported_schemes[row].default_port;
}

// Frees the texts but not the record itself. The pointers are reset, so a second call on the same
// record does nothing harmful.
void dl_url_parts_free(dl_url_parts *parts) {
    if (!parts)
        return;
    free(parts->host);
    free(parts->path);
    free(parts->user);
    free(parts->password);
    parts->host = parts->path = parts->user = parts->password = nullptr;
}

int dl_url_parse_to_com(const char *url, dl_url_parts *parts) {
    // Cleared before anything else, so the caller may always release it.
    if (parts)
        memset(parts, 0, sizeof *parts);
    if (!url || !*url || !parts) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid URL\n");
        return -1;
    }
    size_t ulen = strlen(url);
    HeapText copy;
    copy.p = static_cast<char *>(malloc(ulen + 1));
    if (!copy.p) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Malloc err\n");
        return -1;
    }
    copy.p[0] = '\0';
    url_remove_special_char(copy.p, ulen + 1, url);
    dl_log_printf(DL_LOG_INFO, "[DCMN]Enter Func %s....\n", "dl_url_parse");

    // Scheme.
    const char *text = copy.p;
    const char *rest;
    const char *sep = strstr(text, "://");
    if (!sep) {
        // A text without "://" counts as TFTP, so "host/file" gets port 69 further down.
        parts->scheme = DL_PROTL_TFTP;
        rest = text;
    } else {
        int row = 0;
        for (; supported_schemes[row].prefix; row++) {
            const char *prefix = supported_schemes[row].prefix;
            if (strncasecmp(text, prefix, strlen(prefix)) == 0)
                break;
        }
        if (!supported_schemes[row].prefix) {
            parts->scheme = DL_PROTL_NONE;
            dl_log_printf(DL_LOG_ERR, "[DCMN]Protocol Not Support!\n");
            return -1;
        }
        // The row number is the DL_PROTL_* value, so the table and those defines must keep the
        // same order.
        parts->scheme = row;
        // The matched prefix ends with the first "://" of the text, so this is the first character
        // after the prefix.
        rest = sep + 3;
    }
    dl_log_printf(DL_LOG_DEBUG, "[DCMN]Get Protocol = %d Success!\n", parts->scheme);

    rest = dl_skip_white_space(rest);
    if (!*rest) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]URL Invalid!\n");
        return -1;
    }
    dl_log_printf(DL_LOG_INFO, "[DCMN]Skip Space Success!\n");

    // Login, host and port run to the first "/".
    const char *slash = strchr(rest, '/');
    size_t lhp_len = slash ? (size_t)(slash - rest) : strlen(rest);
    HeapText lhp;
    lhp.p = dup_range(rest, lhp_len);
    if (!lhp.p)
        return -1;
    // The last "@" separates login from host, so a password may contain one: "bob:a@b@host" gives
    // password "a@b" and host "host".
    const char *at = strrchr(lhp.p, '@');
    const char *hostpart = lhp.p;
    if (at) {
        std::string login(lhp.p, (size_t)(at - lhp.p));
        dl_log_printf(DL_LOG_DEBUG, "[DCMN]Login_Host_Port info =%s\n", (mask_login(login) + at).c_str());
        dl_log_printf(DL_LOG_DEBUG, "[DCMN]Login Info=%s\n", mask_login(login).c_str());
        // The login no longer has its closing "@", by which mask_url recognises a login. It is
        // therefore masked directly, and skip_ws is called instead of the logging
        // dl_skip_white_space.
        log_skip(mask_login(login));
        const char *l = skip_ws(login.c_str());
        if (!*l) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]Login Info Invalid!\n");
            return parse_fail();
        }
        // The first ":" splits the login, so later ones belong to the password. "bob:" is accepted
        // with an empty password, but "bob" alone is refused.
        const char *colon = strchr(l, ':');
        if (!colon)
            return parse_fail();
        parts->user = dup_range(l, (size_t)(colon - l));
        parts->password = dup_text(colon + 1);
        if (!parts->user || !parts->password)
            return parse_fail();
        hostpart = at + 1;
    } else {
        dl_log_printf(DL_LOG_DEBUG, "[DCMN]Login_Host_Port info =%s\n", lhp.p);
    }

    // Host.
    const char *h = dl_skip_white_space(hostpart);
    if (!*h) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Host Info Invalid!\n");
        return parse_fail();
    }
    const char *host_end;
    const char *port_sep;
    if (*h == '[') {
        // For "[::1]:69" the port separator is searched for from the "]" on, which passes over the
        // colons of the address. The host is stored as "::1", and ipv6_literal tells dl_url_fill
        // to put the brackets back.
        const char *close = strchr(h + 1, ']');
        if (!close)
            return parse_fail();
        if (dl_ipv6_enabled() != 1)
            return parse_fail();
        parts->ipv6_literal = 1;
        port_sep = strchr(close, ':');
        host_end = close;
        h++;
    } else {
        port_sep = strchr(h, ':');
        host_end = port_sep ? port_sep : h + strlen(h);
    }
    // Catches an empty host, as in ":69" or "[]".
    if (host_end == h)
        return parse_fail();
    parts->host = dup_range(h, (size_t)(host_end - h));
    if (!parts->host)
        return parse_fail();
    dl_log_printf(DL_LOG_DEBUG, "[DCMN]Host = %s\n", parts->host);

    // Port.
    parts->port = supported_schemes[parts->scheme].default_port;
    if (port_sep) {
        // A ":" with nothing after it is refused here, whereas dl_url_parse falls back to the
        // default port.
        const char *p = dl_skip_white_space(port_sep + 1);
        if (!*p) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]Host Info Invalid!\n");
            return parse_fail();
        }
        int port = 0;
        for (; *p; p++) {
            if (*p < '0' || *p > '9')
                return parse_fail();
            port = port * 10 + (*p - '0');
            // Testing after each digit keeps the value from overflowing however many digits
            // follow: it is at most 65535 before the next step, so it never exceeds 655359.
            if (port >= 65536)
                return parse_fail();
        }
        parts->port = port;
    }
    dl_log_printf(DL_LOG_DEBUG, "[DCMN]Port = %d\n", parts->port);

    // Path.
    if (!slash) {
        // The path is never empty after success: it is "/" or starts with the slash found above.
        parts->path = dup_text("/");
    } else {
        dl_log_printf(DL_LOG_DEBUG, "[DCMN]Path=%s\n", slash);
        parts->path = dup_text(slash);
    }
    if (!parts->path)
        return -1;
    dl_log_printf(DL_LOG_DEBUG,
                  "[DCMN]url = %s, protl = %d, host = %s, port = %d, path = %s, user = %s, passwd = %s\n",
                  mask_url(url).c_str(), parts->scheme, parts->host, parts->port, parts->path, show(parts->user),
                  parts->password ? "******" : "");
    return 0;
}

dl_parsed_url *dl_url_parse(const char *url, const char *user, const char *password, int *err) {
    // These locals are declared before the first goto because C++ forbids jumping past an
    // initialisation. The null pointers let the fail label free whatever exists by then.
    int code = 0;
    dl_parsed_url *res = nullptr;
    char *host = nullptr;
    char *path = nullptr;
    std::string enc;
    HeapText copy;
    int scheme = 0, port = 0, v6 = 0;
    const char *p;
    const char *host_begin;
    const char *host_end;

    if (!url || !*url) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid URL\n");
        code = kErrUrl;
        goto fail;
    }
    copy.p = static_cast<char *>(malloc(strlen(url) + 1));
    if (!copy.p) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]malloc error\n");
        code = kErrMemory;
        goto fail;
    }
    copy.p[0] = '\0';
    url_remove_special_char(copy.p, strlen(url) + 1, url);
    for (scheme = 0; dl_http_supported_schemes[scheme].prefix; scheme++) {
        const char *prefix = dl_http_supported_schemes[scheme].prefix;
        if (strncasecmp(copy.p, prefix, strlen(prefix)) == 0)
            break;
    }
    if (!dl_http_supported_schemes[scheme].prefix) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid URL\n");
        code = kErrUrl;
        goto fail;
    }
    // Appending may throw when memory runs out; the exception is turned into an error code here so
    // that it does not leave a C interface. Only blanks are escaped, so "/a b" becomes "/a%20b"
    // and an existing "%20" stays as it is.
    try {
        for (const char *c = copy.p; *c; c++) {
            if (*c == ' ')
                enc += "%20";
            else
                enc += *c;
        }
    } catch (...) {
        code = kErrMemory;
        goto fail;
    }
    // From here on p points into enc, which must not be changed until host and path have been
    // copied.
    p = enc.c_str() + strlen(dl_http_supported_schemes[scheme].prefix);

    // Host.
    if (*p == '[') {
        const char *close = strchr(p + 1, ']');
        if (!close) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid Host\n");
            code = kErrUrl;
            goto fail;
        }
        if (dl_ipv6_enabled() == 0) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]can't use ipv6 when ipv6 is diable\n");
            code = kErrIpv6;
            goto fail;
        }
        v6 = 1;
        host_begin = p + 1;
        host_end = close;
        // After the "]" only ":", "/" or the end of the text passes the checks below.
        p = close + 1;
    } else {
        host_begin = p;
        host_end = p + strcspn(p, "/:?#");
        p = host_end;
    }
    if (host_end == host_begin) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Invalid Host\n");
        code = kErrUrl;
        goto fail;
    }

    // Port.
    port = dl_http_supported_schemes[scheme].default_port;
    if (*p == ':') {
        p++;
        const char *pend = p + strcspn(p, "/");
        if (pend != p) {
            int v = 0;
            for (const char *c = p; c < pend; c++) {
                if (*c < '0' || *c > '9' || (v = v * 10 + (*c - '0')) > 65535) {
                    dl_log_printf(DL_LOG_ERR, "[DCMN]BAD_PORT_NUMBER\n");
                    code = kErrUrl;
                    goto fail;
                }
            }
            port = v;
        }
        p = pend;
    }

    // Path.
    if (*p != '/' && *p != '\0') {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Bad file name\n");
        code = kErrUrl;
        goto fail;
    }
    host = dup_range(host_begin, (size_t)(host_end - host_begin));
    path = dup_text(*p ? p : "/");
    res = static_cast<dl_parsed_url *>(calloc(1, sizeof *res));
    if (!host || !path || !res) {
        code = kErrMemory;
        goto fail;
    }
    res->scheme = scheme;
    res->method = 0;
    res->ipv6_literal = v6;
    res->host = host;
    res->path = path;
    res->port = port;
    res->user = user ? dup_text(user) : nullptr;
    res->password = password ? dup_text(password) : nullptr;
    if ((user && !res->user) || (password && !res->password)) {
        // The fail label frees host and path through the locals and then the bare record, so these
        // two copies must be released here.
        free(res->user);
        free(res->password);
        code = kErrMemory;
        goto fail;
    }
    if (err)
        *err = 0;
    return res;

fail:
    free(host);
    free(path);
    free(res);
    if (err)
        *err = code;
    return nullptr;
}

void dl_url_free(dl_parsed_url *u) {
    if (!u)
        return;
    free(u->host);
    free(u->path);
    free(u->password);
    free(u->user);
    free(u);
}

int dl_url_fill(const dl_url_request *request, dl_url_info *info, const dl_url_parts *parts) {
    if (!request || !info || !parts || parts->scheme < 0 || parts->scheme >= DL_PROTL_NONE || !parts->host ||
        !parts->path)
        return -1;
    const dl_scheme &row = supported_schemes[parts->scheme];
    char port[16] = "";
    if (parts->port != row.default_port)
        snprintf(port, sizeof port, ":%d", (int)parts->port);
    // Brackets only around a host the parser found bracketed.
    bool br = parts->ipv6_literal != 0;
    // The length must count every piece that the snprintf below writes; a new piece has to be
    // added in both places or the URL is cut.
    size_t n = strlen(row.prefix) + strlen(parts->host) + (br ? 2 : 0) + strlen(port) + strlen(parts->path);
    char *u = static_cast<char *>(malloc(n + 1));
    if (!u) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Memory Exhualt!\n");
        return -1;
    }
    snprintf(u, n + 1, "%s%s%s%s%s%s", row.prefix, br ? "[" : "", parts->host, br ? "]" : "", port, parts->path);
    dl_log_printf(DL_LOG_INFO, "[DCMN]URL After Modify = %s\n", u);
    info->url = u;
    // A login from the URL wins over the one in the request, decided separately for user and
    // password.
    info->user = parts->user ? parts->user : request->user;
    info->password = parts->password ? parts->password : request->password;
    info->proxy = request->proxy;
    return 0;
}

}  // extern "C"
