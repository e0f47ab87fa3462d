// The common stream layer: URL cleaning and classes, request texts, result
// mapping and texts, and open/read/close, downloads and uploads against a
// scripted protocol in the scheme table.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "dl_url.h"
#include "durl_fixture.h"
#include "test_util.h"

using namespace durltest;

namespace {

class DurlCommon : public DurlTest {};

struct CleanRow {
    const char *in;
    const char *cleaned;
    int url_class;
};

TEST_F(DurlCommon, UrlCleaningAndClasses) {
    const CleanRow rows[] = {
        {" http://h/f\t ", "http://h/f", 0},
        {"  http://h/a\tb  ", "http://h/ab", 0},
        {"http://h/a b#c", "http://h/a%20b%23c", 0},
        {"HTTP://h/f", "HTTP://h/f", 0},
        {"https://h/f", "https://h/f", 1},
        {"HtTpS://h", "HtTpS://h", 1},
        {"ftp://h/f", "ftp://h/f", 2},
        {"ftps://h/f", "ftps://h/f", 3},
        {"tftp://h/f", "tftp://h/f", 4},
        {"h/f", "h/f", 5},
        {"gopher://h/", "gopher://h/", 5},
        {"\r\nhttp://h/\r\n", "http://h/", 0},
        {"", "", -1},
        {"     ", "", -1},
        {"\r\n\t", "", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in);
        durl_url_param p = param(r.in);
        char out[DURL_URL_SIZE];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(durl_url_analysis(&p, out, sizeof out), r.url_class);
        EXPECT_STREQ(out, r.cleaned);
    }
    take_log();
    EXPECT_EQ(durl_url_analysis(nullptr, nullptr, 0), -1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]Input url err.\n", 3));
    durl_url_param p = param("   ");
    char out[16];
    EXPECT_EQ(durl_url_analysis(&p, out, sizeof out), -1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]Url encode err.\n", 3));
}

TEST_F(DurlCommon, CleaningNeverWritesPastItsOutput) {
    // 1023 "#" would clean to 3069 characters.
    durl_url_param p = param("http://h/" + std::string(1014, '#'));
    char out[DURL_URL_SIZE + 64];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(durl_url_analysis(&p, out, DURL_URL_SIZE), -1);
    EXPECT_EQ(out[0], '\0');
    for (size_t i = DURL_URL_SIZE; i < sizeof out; ++i)
        ASSERT_EQ(out[i], 'Z') << i;

    char small[12];
    memset(small, 'Z', sizeof small);
    EXPECT_EQ(durl_url_encode(small, 8, "http://h/ab"), -1);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[8], 'Z');
    EXPECT_EQ(durl_url_encode(small, 12, "http://h/ab"), 11);
    EXPECT_STREQ(small, "http://h/ab");

    // A URL field without a zero byte is read as its first 1023 characters.
    durl_url_param full;
    memset(&full, 0, sizeof full);
    memcpy(full.url, "http://h/", 9);
    memset(full.url + 9, 'a', sizeof full.url - 9);
    char out2[DURL_URL_SIZE];
    EXPECT_EQ(durl_url_analysis(&full, out2, sizeof out2), 0);
    EXPECT_EQ(strlen(out2), 1023u);

    // The open of such a URL is refused as a bad URL and leaves the slot free.
    durl_result r = result();
    EXPECT_EQ(durl_open(nullptr, &r, &p), -103);
    EXPECT_EQ(r.code, -103);
    EXPECT_EQ(handle().stream_busy, 0);
    EXPECT_EQ(script().seen.opens, 0);
}

TEST(DurlErrcode, MappingRows) {
    const int table[][2] = {{-28, -4},   {-27, -4},   {-26, -4},   {-25, -1},   {-24, -158}, {-23, -160},
                            {-22, -11},  {-21, -163}, {-20, -134}, {-19, -111}, {-18, -174}, {-17, 301},
                            {-16, -10},  {-15, -9},   {-14, -102}, {-13, -5},   {-12, -147}, {-11, -4},
                            {-10, -7},   {-9, -103},  {-8, -152},  {-7, -127},  {-6, -2},    {-5, -156},
                            {-4, -155},  {-3, -107},  {-2, -189},  {-1, -1},    {0, 0},      {-99, -99},
                            {-163, -163}, {404, 404}, {200, 200}};
    for (const auto &row : table)
        EXPECT_EQ(durl_errcode_change(0, row[0]), row[1]) << row[0];
    EXPECT_EQ(durl_errcode_change(0, 0), 0);
    EXPECT_EQ(durl_errcode_change(-1, 0), -1);
    EXPECT_EQ(durl_errcode_change(-1, 404), 404);
    EXPECT_EQ(durl_errcode_change(-1, -17), -17);
    EXPECT_EQ(durl_errcode_change(0, -20), -134);
    EXPECT_EQ(durl_errcode_change(-1, -99), -99);
    EXPECT_EQ(durl_errcode_change(-163, -163), -163);
    EXPECT_EQ(durl_errcode_change(-1, -15), -9);
}

TEST(DurlErrorString, TextsAndBound) {
    const std::pair<int, const char *> rows[] = {
        {-2, "Create Socket Error"}, {-3, "Connect Failed"}, {-4, "Send Error"}, {-5, "Recv invalid data"},
        {-6, "Invalid Parameter"}, {-7, "Out of memory"}, {-8, "Read Error"}, {-9, "Wrong URL"},
        {-10, "Wrong port"}, {-11, "Auth Error"}, {-12, "Redirect to many times"}, {-13, "Ipv6 is disable"},
        {-14, "Config doesn't init"}, {-16, "Host is not a tftp server"}, {-20, "Wrong host"},
        {-21, "Exceed max size"}, {200, "200 OK"}, {201, "Resource create success"}, {400, "Invaild query"},
        {403, "Forbidden"}, {408, "request out of time"}, {500, "Server error"},
        {501, "Server doesn't support method"}, {-15, "Unknown Error"}, {-1, "Unknown Error"},
        {404, "Unknown Error"}};
    for (const auto &r : rows) {
        char buf[256];
        EXPECT_EQ(dl_get_error_string(r.first, buf, sizeof buf), static_cast<int>(strlen(r.second)));
        EXPECT_STREQ(buf, r.second);
    }
    char small[6];
    memset(small, 'Z', sizeof small);
    dl_get_error_string(-3, small, 5);
    EXPECT_STREQ(small, "Conn");
    EXPECT_EQ(small[5], 'Z');
}

TEST(DurlSmall, FileNames) {
    EXPECT_STREQ(durl_get_filename("a/b/c.rom", 9), "c.rom");
    EXPECT_EQ(durl_get_filename("a/b/", 4), nullptr);
    EXPECT_EQ(durl_get_filename(nullptr, 3), nullptr);
    EXPECT_STREQ(durl_get_filename("plain", 5), "plain");
    EXPECT_STREQ(durl_get_filename("/x", 2), "x");
}

TEST(DurlSmall, Md5WritesEveryDigestByte) {
    unsigned char out[20];
    memset(out, 'Z', sizeof out);
    ASSERT_EQ(durl_md5_encrypt("abc", out, sizeof out), 0);
    const unsigned char abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                   0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(memcmp(out, abc, 16), 0);
    for (int i = 16; i < 20; ++i)
        EXPECT_EQ(out[i], 0);

    // A digest with a zero byte inside is still written whole.
    std::string text;
    unsigned char want[16];
    for (int i = 0;; ++i) {
        text = "t" + std::to_string(i);
        unsigned int n = 0;
        EVP_Digest(text.data(), text.size(), want, &n, EVP_md5(), nullptr);
        if (memchr(want, 0, 12))
            break;
    }
    ASSERT_EQ(durl_md5_encrypt(text.c_str(), out, 16), 0);
    EXPECT_EQ(memcmp(out, want, 16), 0);
    memset(out, 'Z', sizeof out);
    ASSERT_EQ(durl_md5_encrypt("abc", out, 4), 0);
    EXPECT_EQ(memcmp(out, abc, 4), 0);
    EXPECT_EQ(out[4], 'Z');
}

TEST(DurlSmall, RequestTypes) {
    struct Row {
        int auth, no_try, no_redirect, type;
    } rows[] = {{0, 1, 0, 5}, {0, 1, 1, 5}, {0, 0, 1, 3}, {0, 2, 1, 3}, {0, 0, 0, 0}, {0, 2, 2, 0},
                {1, 0, 0, 4}, {1, 1, 1, 4}, {5, 1, 0, 2}, {6, 0, 1, 6}, {2, 1, 1, 0}, {-1, 0, 0, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(dl_http_auth_check(r.auth, r.no_try, r.no_redirect), r.type)
            << r.auth << "," << r.no_try << "," << r.no_redirect;
}

TEST(DurlSmall, AuthHeaders) {
    char *out = nullptr;
    EXPECT_EQ(durl_make_auth_header(nullptr, "p", nullptr, DL_EX_BASIC_AUTH, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(durl_make_auth_header("", "p", nullptr, DL_EX_BASIC_AUTH, &out), -1);

    ASSERT_EQ(durl_make_auth_header("u", nullptr, nullptr, DL_EX_BASIC_AUTH, &out), 0);
    EXPECT_STREQ(out, "Authorization: Basic dTo=\r\n");
    free(out);
    ASSERT_EQ(durl_make_auth_header("Aladdin", "open sesame", "X-A: 1\r\n", DL_EX_BASIC_AUTH, &out), 0);
    EXPECT_STREQ(out, "X-A: 1\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    free(out);
    ASSERT_EQ(durl_make_auth_header("u", "p", nullptr, DL_EX_XSI_AUTH, &out), 0);
    EXPECT_STREQ(out, "Authorization: BroadWorksSIP basic=\"cA==\", sipUser=\"dQ==\"\r\n");
    free(out);
    ASSERT_EQ(durl_make_auth_header("u", "", "H: v\r\n", DL_EX_XSI_AUTH, &out), 0);
    EXPECT_STREQ(out, "H: v\r\nAuthorization: BroadWorksSIP basic=\"\", sipUser=\"dQ==\"\r\n");
    free(out);
}

dl_url_parts make_parts(int scheme, const char *host, int port, const char *path, int ipv6) {
    dl_url_parts parts;
    memset(&parts, 0, sizeof parts);
    parts.scheme = scheme;
    parts.host = const_cast<char *>(host);
    parts.port = port;
    parts.path = const_cast<char *>(path);
    parts.ipv6_literal = ipv6;
    return parts;
}

TEST_F(DurlCommon, RequestTextsFromTheParts) {
    durl_url_param p = param("http://h/a[1]");
    p.method = 2;
    p.ftp_post_mode = 1;
    strcpy(p.user, "pu");
    strcpy(p.password, "pp");
    char hdr[] = "H: 1\r\n";
    p.extra_headers = hdr;
    dl_url_info info;

    dl_url_parts parts = make_parts(DL_PROTL_HTTP, "h", 80, "/a[1]", 0);
    ASSERT_EQ(durl_url_clone_to_dl(&p, nullptr, nullptr, &parts, &info, DURL_CLASS_HTTP), 0);
    EXPECT_STREQ(info.url, "http://h/a[1]");  // brackets elsewhere do not bracket the host
    EXPECT_EQ(info.method, 2);
    EXPECT_STREQ(info.user, "pu");
    EXPECT_STREQ(info.password, "pp");
    EXPECT_STREQ(info.extra_headers, "H: 1\r\n");
    EXPECT_EQ(info.extra_body, nullptr);
    EXPECT_EQ(info.proxy, nullptr);
    dl_url_info_free(&info);
    EXPECT_EQ(info.url, nullptr);

    parts = make_parts(DL_PROTL_HTTPS, "fe80::1", 8443, "/x", 1);
    ASSERT_EQ(durl_url_clone_to_dl(&p, "uu", "up", &parts, &info, DURL_CLASS_HTTPS), 0);
    EXPECT_STREQ(info.url, "https://[fe80::1]:8443/x");
    EXPECT_STREQ(info.user, "uu");
    EXPECT_STREQ(info.password, "up");
    dl_url_info_free(&info);

    parts = make_parts(DL_PROTL_FTP, "h", 21, "/f", 0);
    ASSERT_EQ(durl_url_clone_to_dl(&p, nullptr, nullptr, &parts, &info, DURL_CLASS_FTP), 0);
    EXPECT_STREQ(info.url, "ftp://h/f");
    EXPECT_EQ(info.method, 1);
    dl_url_info_free(&info);

    parts = make_parts(DL_PROTL_TFTP, "h", 70, "/f", 0);
    memset(p.user, 0, sizeof p.user);
    ASSERT_EQ(durl_url_clone_to_dl(&p, nullptr, nullptr, &parts, &info, DURL_CLASS_TFTP), 0);
    EXPECT_STREQ(info.url, "tftp://h:70/f");
    EXPECT_EQ(info.method, 0);
    EXPECT_EQ(info.user, nullptr);
    dl_url_info_free(&info);

    std::string long_path = "/" + std::string(1020, 'p');
    parts = make_parts(DL_PROTL_HTTP, "host", 80, long_path.c_str(), 0);
    EXPECT_EQ(durl_url_clone_to_dl(&p, nullptr, nullptr, &parts, &info, DURL_CLASS_HTTP), -2);
    EXPECT_EQ(info.url, nullptr);
    EXPECT_EQ(dl_url_info_free(nullptr), 0);
}

// ---- the stream layer against the scripted protocol ----

TEST_F(DurlCommon, RebuiltUrlsThroughTheParser) {
    durl_set_option(nullptr, DURL_OPT_IPV6_ENABLE, 1);
    const std::pair<const char *, const char *> rows[] = {
        {"http://[fe80::1]:8080/x", "http://[fe80::1]:8080/x"},
        {"https://[::1]/x", "https://[::1]/x"},
        {"http://h/a[1]", "http://h/a[1]"},
        {"http://h/q?a=[b]", "http://h/q?a=[b]"},
        {"http://h:80/x", "http://h/x"},
        {"https://h:443/x", "https://h/x"},
        {"https://h:8443/x", "https://h:8443/x"},
        {"HTTP://h/x", "http://h/x"},
        {"http://h", "http://h/"},
        {"http://h/a b", "http://h/a b"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        durl_url_param p = param(row.first);
        durl_result r = result();
        ASSERT_EQ(durl_open(nullptr, &r, &p), 0);
        EXPECT_EQ(script().seen.url, row.second);
        EXPECT_EQ(durl_close(nullptr), 0);
    }
    EXPECT_EQ(script().seen.host, "h");
    durl_set_option(nullptr, DURL_OPT_IPV6_ENABLE, 0);
    durl_url_param p = param("http://[fe80::1]/x");
    durl_result r = result();
    EXPECT_EQ(durl_open(nullptr, &r, &p), -103);
}

TEST_F(DurlCommon, StreamDispatch) {
    dl_result res = {};
    char buf[4];
    take_log();
    EXPECT_EQ(dl_read(nullptr, buf, 4, &res), -1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]Invalid Param!\n", 3));
    dl_stream bad = {7, nullptr};
    EXPECT_EQ(dl_read(&bad, buf, 4, &res), -1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]Protocol Type Not Support!\n", 3));
    dl_stream ftp = {DL_PROTL_FTP, nullptr};
    EXPECT_EQ(dl_read(&ftp, buf, 4, &res), -1);
    dl_stream s = {DL_PROTL_HTTP, nullptr};
    EXPECT_EQ(dl_read(&s, buf, 0, &res), -1);
    EXPECT_EQ(dl_read(&s, buf, 4, nullptr), -1);
    dl_close(nullptr);
    EXPECT_TRUE(logged(take_log(), "[DCMN]Invalid Param!\n", 3));

    script().body = "abc";
    auto *heap = static_cast<dl_stream *>(calloc(1, sizeof(dl_stream)));
    heap->protocol = DL_PROTL_HTTPS;
    heap->ctx = new FakeStream;
    EXPECT_EQ(dl_read(heap, buf, 4, &res), 3);
    dl_close(heap);
    EXPECT_EQ(script().seen.closes, 1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]Enter Func dl_close....\n", 6));
}

TEST_F(DurlCommon, OneStreamAtATime) {
    script().body = "hello world";
    durl_url_param p = param("http://example.test/fw.rom");
    durl_result r = result();
    ASSERT_EQ(durl_open(nullptr, &r, &p), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(handle().stream_busy, 1);
    EXPECT_EQ(script().seen.url, "http://example.test/fw.rom");
    EXPECT_EQ(script().seen.host, "example.test");
    EXPECT_EQ(script().seen.port, 80);
    EXPECT_EQ(script().seen.path, "/fw.rom");
    EXPECT_EQ(script().seen.type, DL_EX_NONE);
    EXPECT_EQ(script().seen.ex, 1);

    take_log();
    durl_result r2 = result();
    EXPECT_EQ(durl_open(nullptr, &r2, &p), -1);
    EXPECT_EQ(r2.code, -1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]open common err, code = -1, stream isbusy = 1.\n", 3));
    EXPECT_EQ(script().seen.opens, 1);

    char buf[5];
    EXPECT_EQ(durl_read(nullptr, nullptr, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    std::string rest;
    int n;
    while ((n = durl_read(nullptr, nullptr, buf, sizeof buf)) > 0)
        rest.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rest, " world");
    EXPECT_EQ(durl_close(nullptr), 0);
    EXPECT_EQ(script().seen.closes, 1);
    EXPECT_EQ(handle().stream_busy, 0);
    EXPECT_EQ(durl_read(nullptr, nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(durl_close(nullptr), 0);
    EXPECT_EQ(script().seen.closes, 1);
    EXPECT_EQ(durl_read(nullptr, nullptr, buf, 0), -1);
}

TEST_F(DurlCommon, FailedOpensLeaveTheSlotFree) {
    struct Row {
        const char *url;
        const char *user;
        int open_code;
        int result;
        int code;
    } rows[] = {
        {"http://h/f", "", 404, -1, 404},
        {"http://h/f", "", DL_ERR_CONNECT, -107, -107},
        {"http://h/f", "", DL_ERR_HOST, -134, -134},
        {"http://h/f", "", DL_ERR_AUTH, -4, -4},
        {"http://h/f", "", DL_ERR_LOCATION, -17, -17},
        {"h/f", "", 0, -103, -103},
        {"ftps://h/f", "", 0, -103, -103},
        {"http://h:99999/f", "", 0, -103, -103},
        {"ftp://h/f", "", 0, -103, -103},     // no FTP client yet
        {"tftp://h/f", "", 0, -103, -103},    // no TFTP client yet
        {"http://h/f", "u\r\nX-Injected: 1", 0, -2, -2},
        {"http://h/f", "u\n", 0, -2, -2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.url) + " " + std::to_string(row.open_code));
        script().open_code = row.open_code;
        script().seen = Seen();
        durl_url_param p = param(row.url);
        strcpy(p.user, row.user);
        durl_result r = result();
        take_log();
        EXPECT_EQ(durl_open(nullptr, &r, &p), row.result);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(handle().stream_busy, 0);
        EXPECT_EQ(handle().stream, nullptr);
        if (row.open_code == 0) {
            EXPECT_EQ(script().seen.opens, 0);
        }
    }
    // After all that, an open still works.
    script().open_code = 0;
    durl_url_param p = param("http://h/f");
    durl_result r = result();
    EXPECT_EQ(durl_open(nullptr, &r, &p), 0);
}

TEST_F(DurlCommon, FormatRefusalLogsTheUrlFormatLine) {
    durl_url_param p = param("h/f");
    durl_result r = result();
    take_log();
    EXPECT_EQ(durl_open(nullptr, &r, &p), -103);
    EXPECT_TRUE(logged(take_log(), "[DCMN]open common err, url format.\n", 3));
}

TEST_F(DurlCommon, FailedOpenKeepsLocationAndText) {
    script().open_code = 404;
    script().location = "http://other.test/moved.rom";
    durl_url_param p = param("http://h/f");
    durl_result r = result();
    EXPECT_EQ(durl_open(nullptr, &r, &p), -1);
    EXPECT_EQ(r.code, 404);
    EXPECT_STREQ(r.new_url, "http://other.test/moved.rom");

    script().open_code = DL_ERR_CONNECT;
    script().location = std::string(600, 'L');
    durl_result r2 = result();
    EXPECT_EQ(durl_open(nullptr, &r2, &p), -107);
    EXPECT_STREQ(r2.text, "Connect Failed");
    EXPECT_EQ(strlen(r2.new_url), 511u);
}

TEST_F(DurlCommon, StatusOnSuccessfulOpenLeavesTheStreamOpen) {
    script().open_ret_status = 401;
    durl_url_param p = param("http://h/f");
    p.no_try_auth = 1;
    durl_result r = result();
    EXPECT_EQ(durl_open(nullptr, &r, &p), -1);
    EXPECT_EQ(r.code, 401);
    EXPECT_EQ(script().seen.type, DL_EX_NO_TRY_AUTH);
    EXPECT_EQ(handle().stream_busy, 1);
    EXPECT_EQ(durl_close(nullptr), 0);
    EXPECT_EQ(handle().stream_busy, 0);
}

TEST_F(DurlCommon, CleanupClosesAStreamStillOpen) {
    durl_url_param p = param("https://h/f");
    durl_result r = result();
    ASSERT_EQ(durl_open(nullptr, &r, &p), 0);
    EXPECT_EQ(script().seen.port, 443);
    ASSERT_EQ(durl_cleanup(), 0);
    EXPECT_EQ(script().seen.closes, 1);
    EXPECT_EQ(handle().stream, nullptr);
    EXPECT_EQ(handle().stream_busy, 0);
    ASSERT_EQ(durl_init(4, capture_log), 0);
    EXPECT_EQ(durl_open(nullptr, &r, &p), 0);
}

TEST_F(DurlCommon, CredentialsAndHeaders) {
    struct Row {
        const char *url;
        int auth_mode;
        const char *user;
        const char *password;
        int type;
        const char *headers;
        const char *seen_user;
    } rows[] = {
        {"http://h/f", 1, "u", "p", DL_EX_NO_TRY_AUTH, "Authorization: Basic dTpw\r\n", "u"},
        {"http://h/f", 1, "", "p", DL_EX_BASIC_AUTH, "<none>", "<none>"},
        {"http://h/f", 5, "u", "p", DL_EX_NO_TRY_AUTH,
         "Authorization: BroadWorksSIP basic=\"cA==\", sipUser=\"dQ==\"\r\n", "u"},
        {"http://a:b@h/f", 1, "u", "p", DL_EX_NO_TRY_AUTH, "Authorization: Basic YTpi\r\n", "a"},
        {"http://h/f", 0, "u", "p", DL_EX_NONE, "<none>", "u"},
        {"http://h/f", 6, "u", "p", DL_EX_ADDITION_BODY, "<none>", "u"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.url) + " mode " + std::to_string(row.auth_mode));
        script().seen = Seen();
        durl_url_param p = param(row.url);
        p.auth_mode = row.auth_mode;
        strcpy(p.user, row.user);
        strcpy(p.password, row.password);
        durl_result r = result();
        ASSERT_EQ(durl_open(nullptr, &r, &p), 0);
        EXPECT_EQ(script().seen.type, row.type);
        EXPECT_EQ(script().seen.headers, row.headers);
        EXPECT_EQ(script().seen.user, row.seen_user);
        EXPECT_EQ(script().seen.url, "http://h/f");
        EXPECT_EQ(durl_close(nullptr), 0);
    }
}

TEST_F(DurlCommon, PasswordInUrlNeverLogged) {
    const char *kSecret = "S3cretPw";
    const char *urls[] = {"http://user:S3cretPw@h/f", "http://user:S3cretPw@h:bad/f",
                          "https://user:S3cretPw@h:8443/a b#c", "ftp://user:S3cretPw@h/f",
                          "gopher://user:S3cretPw@h/"};
    durl_set_option(nullptr, DURL_OPT_IPV6_ENABLE, 1);
    take_log();
    for (const char *u : urls) {
        for (int open_code : {0, 404}) {
            script().open_code = open_code;
            durl_url_param p = param(u);
            strcpy(p.password, "S3cretPw");
            p.auth_mode = 1;
            strcpy(p.user, "x");
            durl_result r = result();
            durl_open(nullptr, &r, &p);
            durl_close(nullptr);
            durl_download_to_memory(nullptr, &r, &p);
            durl_free_result(&r);
        }
    }
    auto lines = take_log();
    EXPECT_FALSE(lines.empty());
    for (const auto &l : lines)
        EXPECT_EQ(l.text.find(kSecret), std::string::npos) << l.text;
}

std::string body_of(size_t n) { return testutil::random_bytes(n, static_cast<unsigned>(n + 1)); }

TEST_F(DurlCommon, DownloadToMemoryGrowsAndEndsWithZero) {
    for (size_t n : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 10000u}) {
        for (size_t chunk : {static_cast<size_t>(100000), static_cast<size_t>(333)}) {
            SCOPED_TRACE(std::to_string(n) + " in pieces of " + std::to_string(chunk));
            script().body = body_of(n);
            script().chunk = chunk;
            script().seen = Seen();
            durl_url_param p = param("http://h/f");
            durl_result r = result();
            ASSERT_EQ(durl_download_to_memory(nullptr, &r, &p), 0);
            EXPECT_EQ(r.code, 0);
            ASSERT_NE(r.mem, nullptr);
            ASSERT_NE(r.mem->data, nullptr);
            EXPECT_EQ(std::string(r.mem->data, n), script().body);
            EXPECT_EQ(r.mem->data[n], '\0');
            // The buffer is whole 2048-byte steps, always one step past the data when full.
            size_t cap = (n / 2048 + 1) * 2048;
            EXPECT_EQ(r.mem->data[cap - 1], '\0');
            EXPECT_EQ(script().seen.closes, 1);
            EXPECT_EQ(script().seen.ex, 0);
            EXPECT_EQ(handle().stream_busy, 0);
            durl_free_result(&r);
        }
    }
}

TEST_F(DurlCommon, SizeLimits) {
    struct Row {
        uint32_t option;  // 0: leave
        uint32_t max_size;
        size_t body;
        int result;
    } rows[] = {{0, 100, 100, 0},        {0, 100, 101, -163},   {1000, 0, 1000, 0}, {1000, 0, 1001, -163},
                {1000, 5000, 1001, -163}, {5000, 1000, 1001, -163}, {5000, 1000, 1000, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.option) + "/" + std::to_string(row.max_size) + "/" +
                     std::to_string(row.body));
        if (row.option)
            durl_set_option(nullptr, DURL_OPT_MAX_FILESIZE, static_cast<int>(row.option));
        script().body = body_of(row.body);
        script().chunk = 64;
        durl_url_param p = param("http://h/f");
        p.max_size = row.max_size;
        durl_result r = result();
        take_log();
        EXPECT_EQ(durl_download_to_memory(nullptr, &r, &p), row.result);
        EXPECT_EQ(r.code, row.result);
        if (row.result == 0) {
            EXPECT_NE(r.mem, nullptr);
        } else {
            EXPECT_EQ(r.mem, nullptr);
            uint32_t limit = row.max_size && (!row.option || row.max_size < row.option) ? row.max_size : row.option;
            EXPECT_TRUE(logged(take_log(), "[DCMN]http data exceed max size, " + std::to_string(limit) + "\n", 3));
        }
        durl_free_result(&r);
    }
}

TEST_F(DurlCommon, ReadErrorsMapToTheReadersCode) {
    script().body = body_of(5000);
    script().fail_read_at = 3000;
    durl_url_param p = param("http://h/f");
    durl_result r = result();
    take_log();
    EXPECT_EQ(durl_download_to_memory(nullptr, &r, &p), -152);
    EXPECT_EQ(r.mem, nullptr);
    EXPECT_TRUE(logged(take_log(), "[HTTP]download memory recv err, recvlen=-1.\n", 3));

    testutil::TempDir dir;
    EXPECT_EQ(durl_download_to_file(nullptr, &r, &p, (dir / "out").c_str()), -152);
    EXPECT_EQ(testutil::read_file(dir / "out"), script().body.substr(0, 3000));
}

TEST_F(DurlCommon, DownloadToFile) {
    testutil::TempDir dir;
    script().body = body_of(3000);
    durl_url_param p = param("http://h/f");
    durl_result r = result();
    ASSERT_EQ(durl_download_to_file(nullptr, &r, &p, (dir / "a.rom").c_str()), 0);
    EXPECT_EQ(testutil::read_file(dir / "a.rom"), script().body);
    EXPECT_EQ(script().seen.closes, 1);

    // Over the limit: the bytes written before the limit was passed stay.
    p.max_size = 1100;
    durl_result r2 = result();
    take_log();
    EXPECT_EQ(durl_download_to_file(nullptr, &r2, &p, (dir / "b.rom").c_str()), -163);
    EXPECT_EQ(r2.code, -163);
    EXPECT_STREQ(r2.text, "");
    EXPECT_TRUE(logged(take_log(), "[HTTP]exceed max size\n", 3));
    EXPECT_EQ(testutil::read_file(dir / "b.rom"), script().body.substr(0, 1024));

    // DELETE reads no body and creates no file.
    p.max_size = 0;
    p.method = 3;
    durl_result r3 = result();
    EXPECT_EQ(durl_download_to_file(nullptr, &r3, &p, (dir / "c.rom").c_str()), 0);
    EXPECT_FALSE(testutil::file_exists(dir / "c.rom"));

    // A file that cannot be created.
    p.method = 0;
    take_log();
    EXPECT_EQ(durl_download_to_file(nullptr, &r3, &p, (dir / "no/such/dir").c_str()), -1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]Create file error.\n", 3));
    EXPECT_EQ(handle().stream_busy, 0);
}

// A file that cannot take the whole body (a file-size limit in a child
// process) fails the download instead of reporting a cut file as done.
TEST_F(DurlCommon, DownloadToFileWriteFailureFails) {
    testutil::TempDir dir;
    std::string out = dir / "cut.rom";
    script().body = body_of(20000);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        durl_url_param p = param("http://h/f");
        durl_result r = result();
        take_log();
        int rc = durl_download_to_file(nullptr, &r, &p, out.c_str());
        bool line = logged(take_log(), "[DCMN]Write file error.\n", 3);
        _exit(rc == -1 && r.code == -1 && line ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LE(testutil::read_file(out).size(), 1000u);
}

TEST_F(DurlCommon, DownloadOpenFailure) {
    script().open_code = 404;
    script().location = "http://h/elsewhere";
    durl_url_param p = param("http://h/f");
    durl_result r = result();
    take_log();
    EXPECT_EQ(durl_download_to_memory(nullptr, &r, &p), -1);
    EXPECT_EQ(r.code, 404);
    EXPECT_STREQ(r.new_url, "http://h/elsewhere");
    EXPECT_TRUE(logged(take_log(), "[DCMN]url open fail, recode:-1\n", 3));
    EXPECT_EQ(r.mem, nullptr);

    durl_url_param q = param("ftp://h/f");
    EXPECT_EQ(durl_download_to_memory(nullptr, &r, &q), -103);
    durl_url_param bad = param("nothing");
    take_log();
    EXPECT_EQ(durl_download_to_memory(nullptr, &r, &bad), -103);
    EXPECT_TRUE(logged(take_log(), "[DCMN]download common err, url format.\n", 3));
}

TEST_F(DurlCommon, Uploads) {
    testutil::TempDir dir;
    std::string local = dir / "img.bin";
    testutil::write_file(local, "data");

    // PUT of an existing file: the remote name joins the URL.
    durl_url_param p = param("http://h/up");
    p.method = 2;
    durl_result r = result();
    ASSERT_EQ(durl_upload(nullptr, &r, &p, local.c_str(), "new.bin"), 0);
    EXPECT_EQ(script().seen.sends, 1);
    EXPECT_EQ(script().seen.url, "http://h/up/new.bin");
    EXPECT_EQ(script().seen.method, 2);
    EXPECT_EQ(script().seen.local_file, local);
    EXPECT_EQ(script().seen.headers, "Accept: */*\r\nContent-Type: application/octet-stream\r\n");

    // Without a remote name a URL ending in "/" takes the local file's name.
    durl_url_param q = param("http://h/dir/");
    q.method = 2;
    ASSERT_EQ(durl_upload(nullptr, &r, &q, local.c_str(), nullptr), 0);
    EXPECT_EQ(script().seen.url, "http://h/dir/img.bin");

    // POST: a multipart boundary header, Basic credentials of the record.
    durl_url_param m = param("http://h/post");
    m.method = 1;
    m.auth_mode = 1;
    strcpy(m.user, "u");
    strcpy(m.password, "p");
    ASSERT_EQ(durl_upload(nullptr, &r, &m, local.c_str(), nullptr), 0);
    EXPECT_EQ(script().seen.url, "http://h/post");
    EXPECT_EQ(script().seen.method, 1);
    EXPECT_EQ(script().seen.type, DL_EX_NO_TRY_AUTH);
    EXPECT_EQ(script().seen.headers.find("Content-Type: multipart/form-data; boundary=------------------------f"), 0u);
    EXPECT_NE(script().seen.headers.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);

    // A failing upload maps the protocol's code.
    script().send_code = 500;
    EXPECT_EQ(durl_upload(nullptr, &r, &p, local.c_str(), "x"), -1);
    EXPECT_EQ(r.code, 500);
    script().send_code = 0;

    // PUT without a local file sends the request without a body.
    int opens = script().seen.opens;
    ASSERT_EQ(durl_upload(nullptr, &r, &p, nullptr, nullptr), 0);
    EXPECT_EQ(script().seen.opens, opens + 1);
    EXPECT_EQ(script().seen.closes, opens + 1);

    // A missing file otherwise, and schemes without a client.
    durl_url_param post = param("http://h/post");
    post.method = 1;
    take_log();
    EXPECT_EQ(durl_upload(nullptr, &r, &post, (dir / "missing").c_str(), nullptr), -1);
    EXPECT_TRUE(logged(take_log(), "[DCMN]File does not exist or damage, file: " + (dir / "missing") + ".\n", 3));
    durl_url_param ftp = param("ftp://h/dir/");
    EXPECT_EQ(durl_upload(nullptr, &r, &ftp, local.c_str(), nullptr), -103);
    durl_url_param bad = param("h/x");
    take_log();
    EXPECT_EQ(durl_upload(nullptr, &r, &bad, local.c_str(), nullptr), -103);
    EXPECT_TRUE(logged(take_log(), "[DCMN]upload common err, url format.\n", 3));
}

}  // namespace
