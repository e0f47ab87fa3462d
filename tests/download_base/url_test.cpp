// Both URL parsers as tables, the rebuild of a URL, the text helpers, and
// the masking of passwords in every log line they write.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dl_url.h"
#include "durl_api.h"

namespace {

std::vector<std::string> g_lines;

void capture_cb(int, int, const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_lines.emplace_back(buf);
}

class UrlTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(durl_init(9, capture_cb), 0); }
    void SetUp() override {
        set_ipv6(0);
        g_lines.clear();
    }
    static void set_ipv6(int on) { ASSERT_EQ(durl_set_option(nullptr, DURL_OPT_IPV6_ENABLE, on), 0); }
    static bool logged(const std::string &text) {
        for (const auto &l : g_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

const char *S(const char *s) { return s ? s : "(none)"; }

}  // namespace

TEST_F(UrlTest, ApiParser) {
    const struct {
        const char *url;
        int ipv6, result, scheme;
        const char *host;
        int port;
        const char *path, *user, *password;
        int v6;
    } rows[] = {
        {"https://u:p@h:8443/a/b?x=1", 0, 0, 0, "h", 8443, "/a/b?x=1", "u", "p", 0},
        {"192.168.1.10/fw.rom", 0, 0, 2, "192.168.1.10", 69, "/fw.rom", nullptr, nullptr, 0},
        {"HTTP://h", 0, 0, 1, "h", 80, "/", nullptr, nullptr, 0},
        {"ftp://h/x", 0, 0, 3, "h", 21, "/x", nullptr, nullptr, 0},
        {"TFTP://h:6969/f", 0, 0, 2, "h", 6969, "/f", nullptr, nullptr, 0},
        {"http://h:65535/", 0, 0, 1, "h", 65535, "/", nullptr, nullptr, 0},
        {"http://h:0/", 0, 0, 1, "h", 0, "/", nullptr, nullptr, 0},
        {"http://u:p@ss@h/f", 0, 0, 1, "h", 80, "/f", "u", "p@ss", 0},
        {"http://:p@h/", 0, 0, 1, "h", 80, "/", "", "p", 0},
        {"http://u:@h/", 0, 0, 1, "h", 80, "/", "u", "", 0},
        {"http:// h/x", 0, 0, 1, "h", 80, "/x", nullptr, nullptr, 0},
        {"  http://h/f\r\n", 0, 0, 1, "h", 80, "/f", nullptr, nullptr, 0},
        {"http://h/a@b", 0, 0, 1, "h", 80, "/a@b", nullptr, nullptr, 0},
        {"http://[fe80::1]:8080/x", 1, 0, 1, "fe80::1", 8080, "/x", nullptr, nullptr, 1},
        {"https://[::1]/", 1, 0, 0, "::1", 443, "/", nullptr, nullptr, 1},
        {"http://[fe80::1]:8080/x", 0, -1, 1, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"http://[fe80::1/x", 1, -1, 1, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"http://[]/x", 1, -1, 1, nullptr, 0, nullptr, nullptr, nullptr, 1},
        {"http://u@h/f", 0, -1, 1, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"http://@h/f", 0, -1, 1, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"http://h:65536/", 0, -1, 1, "h", 0, nullptr, nullptr, nullptr, 0},
        {"http://h:99999999999999999999/", 0, -1, 1, "h", 0, nullptr, nullptr, nullptr, 0},
        {"http://h:8a/", 0, -1, 1, "h", 0, nullptr, nullptr, nullptr, 0},
        {"http://h:-1/", 0, -1, 1, "h", 0, nullptr, nullptr, nullptr, 0},
        {"http://h:/", 0, -1, 1, "h", 0, nullptr, nullptr, nullptr, 0},
        {"http://:80/", 0, -1, 1, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"http://u:p@/", 0, -1, 1, nullptr, 0, nullptr, "u", "p", 0},
        {"http://", 0, -1, 1, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"ftps://h/f", 0, -1, 4, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"gopher://h/", 0, -1, 4, nullptr, 0, nullptr, nullptr, nullptr, 0},
        {"", 0, -1, 0, nullptr, 0, nullptr, nullptr, nullptr, 0},
    };
    for (const auto &r : rows) {
        set_ipv6(r.ipv6);
        dl_url_parts p;
        memset(&p, 0x5a, sizeof p);
        int got = dl_url_parse_to_com(r.url, &p);
        EXPECT_EQ(got, r.result) << r.url;
        if (r.url[0]) {
            EXPECT_EQ(p.scheme, r.scheme) << r.url;
            EXPECT_STREQ(S(p.host), S(r.host)) << r.url;
            EXPECT_STREQ(S(p.user), S(r.user)) << r.url;
            EXPECT_STREQ(S(p.password), S(r.password)) << r.url;
            EXPECT_EQ(p.ipv6_literal, r.v6) << r.url;
            if (r.result == 0) {
                EXPECT_EQ(p.port, r.port) << r.url;
                EXPECT_STREQ(S(p.path), S(r.path)) << r.url;
            }
            dl_url_parts_free(&p);
        }
    }
    // A refused URL leaves a record that can always be released.
    for (const char *u : {(const char *)nullptr, "", " "}) {
        dl_url_parts p;
        memset(&p, 0x5a, sizeof p);
        EXPECT_EQ(dl_url_parse_to_com(u, &p), -1);
        EXPECT_EQ(p.host, nullptr);
        EXPECT_EQ(p.user, nullptr);
        dl_url_parts_free(&p);
    }
    EXPECT_EQ(dl_url_parse_to_com("http://h/", nullptr), -1);
}

TEST_F(UrlTest, ApiParserLines) {
    dl_url_parts p;
    EXPECT_EQ(dl_url_parse_to_com("http://h:/", &p), -1);
    dl_url_parts_free(&p);
    EXPECT_TRUE(logged("[DCMN]Host Info Invalid!\n"));
    EXPECT_TRUE(logged("[DCMN]Login_Host_Port Info Parsing Fail!\n"));
    g_lines.clear();
    EXPECT_EQ(dl_url_parse_to_com("ftps://h/", &p), -1);
    dl_url_parts_free(&p);
    EXPECT_TRUE(logged("[DCMN]Protocol Not Support!\n"));
    g_lines.clear();
    EXPECT_EQ(dl_url_parse_to_com("http://h:81/x", &p), 0);
    dl_url_parts_free(&p);
    EXPECT_TRUE(logged("[DCMN]Enter Func dl_url_parse....\n"));
    EXPECT_TRUE(logged("[DCMN]url = http://h:81/x, protl = 1, host = h, port = 81, path = /x, user = , passwd = \n"));
}

TEST_F(UrlTest, HttpParser) {
    const struct {
        const char *url;
        int ipv6, err, scheme;
        const char *host;
        int port;
        const char *path;
        int v6;
    } rows[] = {
        {"http://h/a b", 0, 0, 0, "h", 80, "/a%20b", 0},
        {"http://h:/x", 0, 0, 0, "h", 80, "/x", 0},
        {"HTTP://h/x", 0, 0, 0, "h", 80, "/x", 0},
        {"https://h", 0, 0, 1, "h", 443, "/", 0},
        {"HTTPS://h:8443/p?q#f", 0, 0, 1, "h", 8443, "/p?q#f", 0},
        {"http://h:65535", 0, 0, 0, "h", 65535, "/", 0},
        {" http://h/\t", 0, 0, 0, "h", 80, "/", 0},
        {"http://[::1]:8080/x", 1, 0, 0, "::1", 8080, "/x", 1},
        {"https://[fe80::1]", 1, 0, 1, "fe80::1", 443, "/", 1},
        {"http://[::1]:8080/x", 0, -13, 0, nullptr, 0, nullptr, 0},
        {"http://[::1/x", 1, -9, 0, nullptr, 0, nullptr, 0},
        {"http://[]/", 1, -9, 0, nullptr, 0, nullptr, 0},
        {"http://[::1]x/", 1, -9, 0, nullptr, 0, nullptr, 0},
        {"http://h?x", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"http://h#f", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"http:///x", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"http://h:65536/", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"http://h:8a/", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"http://h:80?x", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"http://h:99999999999999999999/", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"ftp://h/x", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"http:/h/x", 0, -9, 0, nullptr, 0, nullptr, 0},
        {"", 0, -9, 0, nullptr, 0, nullptr, 0},
    };
    for (const auto &r : rows) {
        set_ipv6(r.ipv6);
        int err = 12345;
        dl_parsed_url *u = dl_url_parse(r.url, "user", "pw", &err);
        EXPECT_EQ(err, r.err) << r.url;
        if (r.err != 0) {
            EXPECT_EQ(u, nullptr) << r.url;
            continue;
        }
        ASSERT_NE(u, nullptr) << r.url;
        EXPECT_EQ(u->scheme, r.scheme) << r.url;
        EXPECT_EQ(u->method, 0);
        EXPECT_STREQ(u->host, r.host) << r.url;
        EXPECT_EQ(u->port, r.port) << r.url;
        EXPECT_STREQ(u->path, r.path) << r.url;
        EXPECT_EQ(u->ipv6_literal, r.v6) << r.url;
        EXPECT_STREQ(u->user, "user");
        EXPECT_STREQ(u->password, "pw");
        dl_url_free(u);
    }
    int err = 0;
    EXPECT_EQ(dl_url_parse(nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, -9);
    dl_parsed_url *u = dl_url_parse("http://h/", nullptr, nullptr, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->user, nullptr);
    EXPECT_EQ(u->password, nullptr);
    dl_url_free(u);
    dl_url_free(nullptr);
    g_lines.clear();
    EXPECT_EQ(dl_url_parse("http://h?x", nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(logged("[DCMN]Bad file name\n"));
    set_ipv6(0);
    EXPECT_EQ(dl_url_parse("http://[::1]/", nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(logged("[DCMN]can't use ipv6 when ipv6 is diable\n"));
}

TEST_F(UrlTest, Fill) {
    const struct {
        int scheme;
        const char *host;
        int port;
        int v6;
        const char *request_url, *want;
    } rows[] = {
        {0, "h", 443, 0, "https://h/p", "https://h/p"},
        {0, "h", 8443, 0, "https://h:8443/p", "https://h:8443/p"},
        {1, "h", 80, 0, "http://h/p", "http://h/p"},
        {2, "h", 69, 0, "h/p", "tftp://h/p"},
        {3, "h", 2121, 0, "ftp://h:2121/p", "ftp://h:2121/p"},
        {1, "::1", 8080, 1, "http://[::1]:8080/p", "http://[::1]:8080/p"},
        // Brackets elsewhere in the URL do not make the host an IPv6 literal.
        {1, "h", 80, 0, "http://h/a[1]", "http://h/p"},
    };
    for (const auto &r : rows) {
        dl_url_parts parts = {};
        parts.scheme = r.scheme;
        parts.host = const_cast<char *>(r.host);
        parts.port = r.port;
        parts.path = const_cast<char *>("/p");
        parts.ipv6_literal = r.v6;
        dl_url_request req = {const_cast<char *>(r.request_url), nullptr, nullptr, nullptr};
        dl_url_info info = {};
        ASSERT_EQ(dl_url_fill(&req, &info, &parts), 0);
        EXPECT_STREQ(info.url, r.want);
        free(info.url);
    }
    // Credentials: the URL's win, else the request's; all borrowed.
    char ru[] = "ruser", rp[] = "rpass", px[] = "http://proxy:3128", pu[] = "puser", pp[] = "ppass";
    dl_url_request req = {const_cast<char *>("http://h/"), ru, rp, px};
    dl_url_parts parts = {};
    parts.scheme = 1;
    parts.host = const_cast<char *>("h");
    parts.port = 80;
    parts.path = const_cast<char *>("/");
    dl_url_info info = {};
    ASSERT_EQ(dl_url_fill(&req, &info, &parts), 0);
    EXPECT_EQ(info.user, ru);
    EXPECT_EQ(info.password, rp);
    EXPECT_EQ(info.proxy, px);
    free(info.url);
    parts.user = pu;
    parts.password = pp;
    ASSERT_EQ(dl_url_fill(&req, &info, &parts), 0);
    EXPECT_EQ(info.user, pu);
    EXPECT_EQ(info.password, pp);
    EXPECT_TRUE(logged("[DCMN]URL After Modify = http://h/\n"));
    free(info.url);
    parts.scheme = 4;
    EXPECT_EQ(dl_url_fill(&req, &info, &parts), -1);
}

TEST_F(UrlTest, TextHelpers) {
    const struct {
        const char *in, *out;
    } rows[] = {{"   ", ""}, {" a\tb\r\nc  ", "abc"}, {"x", "x"}, {"a b ", "a b"}, {"", ""}};
    for (const auto &r : rows) {
        char out[32];
        memset(out, 'q', sizeof out);
        url_remove_special_char(out, sizeof out, r.in);
        EXPECT_STREQ(out, r.out) << r.in;
    }
    // Nothing happens unless the size exceeds the text's length.
    char out[4] = {'q', 'q', 'q', 'q'};
    url_remove_special_char(out, 3, "abc");
    EXPECT_EQ(out[0], 'q');
    url_remove_special_char(out, 4, "abc");
    EXPECT_STREQ(out, "abc");
    url_remove_special_char(nullptr, 4, "a");
    url_remove_special_char(out, 4, nullptr);

    const char *t = "\n \r\tx y";
    EXPECT_EQ(dl_skip_white_space(t), t + 4);
    EXPECT_EQ(scheme_default_port(0), 80);
    EXPECT_EQ(scheme_default_port(1), 443);
    EXPECT_EQ(scheme_default_port(2), -1);
    EXPECT_EQ(scheme_default_port(-1), -1);
    EXPECT_STREQ(supported_schemes[3].prefix, "ftp://");
    EXPECT_EQ(supported_schemes[4].default_port, -1);
    EXPECT_STREQ(dl_http_supported_schemes[1].name, "https");
}

TEST_F(UrlTest, MaskPassword) {
    const struct {
        const char *in, *out;
    } rows[] = {
        {"http://u:p@h/x", "http://u:******@h/x"},
        {"u:p@h:21/x", "u:******@h:21/x"},
        {"ftp://u:p@ss@h/", "ftp://u:******@h/"},
        {"http://u@h/", "http://u@h/"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"http://h:8080/", "http://h:8080/"},
        {"u:p@h/x?r=http://y/", "u:******@h/x?r=http://y/"},
        {"u:p@h?r=http://y/", "u:******@h?r=http://y/"},
        {"http://u:p@h/x?r=ftp://v:w@y/", "http://u:******@h/x?r=ftp://v:w@y/"},
        {" \thttp://u:p@h/", " \thttp://u:******@h/"},
        {"", ""},
    };
    for (const auto &r : rows) {
        char out[64];
        dl_url_mask_password(r.in, out, sizeof out);
        EXPECT_STREQ(out, r.out) << r.in;
    }
    char small[8];
    dl_url_mask_password("http://u:p@h/x", small, sizeof small);
    EXPECT_STREQ(small, "http://");
    dl_url_mask_password(nullptr, small, sizeof small);
    EXPECT_STREQ(small, "");
}

// No log line of either parser shows a password given in a URL.
TEST_F(UrlTest, PasswordNeverLogged) {
    const char *pw = "S3cr3tPw";
    const char *urls[] = {
        "http://user:S3cr3tPw@host:8080/fw.rom", "https://user:S3cr3tPw@host/a/b?c=d",
        "ftp://user:S3cr3tPw@host/f",            "tftp://user:S3cr3tPw@host/f",
        "user:S3cr3tPw@10.0.0.1/fw.rom",         " http://user:S3cr3tPw@host:bad/x",
        "http://user:S3cr3tPw@/x",               "http://user:S3cr3tPw@[::1]:80/x",
        "http:// user:S3cr3tPw@host/x",          "http://user:S3cr3tPw@@host/x",
        "gopher://user:S3cr3tPw@host/",          "http://user:S3cr3tPw@h:65536/",
        // A URL inside the query is not the scheme of the text being logged.
        "http://user:S3cr3tPw@host/x?next=http://other/", "user:S3cr3tPw@10.0.0.1/f?u=ftp://x",
        "ht\ttp://user:S3cr3tPw@host/x",
    };
    for (int v6 = 0; v6 < 2; v6++) {
        set_ipv6(v6);
        for (const char *u : urls) {
            dl_url_parts p;
            dl_url_parse_to_com(u, &p);
            dl_url_parts_free(&p);
            dl_url_free(dl_url_parse(u, "user", pw, nullptr));
        }
    }
    ASSERT_FALSE(g_lines.empty());
    EXPECT_TRUE(logged("******"));
    for (const auto &l : g_lines)
        EXPECT_EQ(l.find(pw), std::string::npos) << l;
}
