// What goes on the wire: request line, generated headers, bodies.
#include "dl_http_internal.h"
#include "http_fixture.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <memory>

using namespace httptest;

namespace {

// Checks the bytes the client sends and the errors it reports when a request cannot be built or
// sent. Most tests point the client at a loopback server that records each request, then inspect
// the recorded text; the last two build request objects directly, without a connection. SetUp
// resets the handle and the captured log before each test, and log lines then add up until the
// test ends. This reply's Content-Length of 2 matches its body, so a read ends without waiting for
// the server to close.
const char *kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override { reset_handle(); }
};

// Each call gets its own server, which the unique_ptr deletes on return, so index 0 is the request
// of this call. If nothing was recorded the result is an empty string.
std::string one_request(const std::string &path, const char *extra = nullptr, const char *body = nullptr,
                        int method = 0, int type = -1) {
    std::unique_ptr<ScriptServer> srv(canned(kOk));
    Fetch f = fetch(srv->url(path), type, extra, body, method);
    EXPECT_EQ(f.open_rc, 0) << f.code;
    auto r = srv->requests();
    return r.empty() ? std::string() : r[0];
}

// Comparing the whole head fixes the order and spelling of the headers and also shows that no
// further header is sent. The query stays in the request line, and the port appears in Host
// because it is not the default one.
TEST_F(RequestTest, GeneratedHeadersInOrder) {
    std::unique_ptr<ScriptServer> srv(canned(kOk));
    Fetch f = fetch(srv->url("/a/b?x=1"));
    ASSERT_EQ(f.open_rc, 0);
    EXPECT_EQ(f.body, "ok");
    std::string want = "GET /a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv->port()) +
                       "\r\nUser-Agent: Corvane\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n";
    EXPECT_EQ(srv->requests().at(0), want);
}

TEST_F(RequestTest, AcceptAndContentLengthSuppression) {
    std::string r = one_request("/", "Accept: text/plain\r\n");
    EXPECT_EQ(r.find("Accept: */*"), std::string::npos);
    // The caller's header replaces the generated one only when the name matches in case: "Accept"
    // suppresses the default, while "accept" leaves both in the request.
    r = one_request("/", "accept: text/plain\r\n");
    EXPECT_NE(r.find("Accept: */*"), std::string::npos);
    r = one_request("/", nullptr, "hello", 1);
    EXPECT_NE(r.find("POST / HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(r.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 5), "hello");
    r = one_request("/", "Content-Length: 5\r\n", "hello", 1);
    EXPECT_EQ(r.find("Content-Length: 5\r\nContent-Length"), std::string::npos);
    size_t first = r.find("Content-Length");
    // Searching again from just behind the first match shows that the caller's Content-Length is
    // the only one sent.
    EXPECT_EQ(r.find("Content-Length", first + 1), std::string::npos);
}

// The credentials go out with the first request; the server sends no 401 to ask for them.
TEST_F(RequestTest, PreemptiveBasicAuthorization) {
    std::unique_ptr<ScriptServer> srv(canned(kOk));
    std::string u = srv->url("/");
    dl_url_info info{};
    info.url = &u[0];
    info.user = const_cast<char *>("user");
    info.password = const_cast<char *>("pass");
    dl_http_ex_param p{&info, DL_EX_BASIC_AUTH};
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    dl_http_ctx *s = nullptr;
    ASSERT_EQ(dl_http_open_ex(&s, &p, loc, &res), 0);
    dl_http_close(s);
    EXPECT_NE(srv->requests().at(0).find("Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
}

// An upload whose body cannot be set up gives -4, and a method that cannot carry a file gives -6.
// Both are errors of the call itself, not of the server.
TEST_F(RequestTest, BodySetupFailuresAndRequestSize) {
    testutil::TempDir t;
    testutil::write_file(t / "f.bin", "data");
    std::unique_ptr<ScriptServer> srv(canned(kOk));
    std::string u = srv->url("/up");
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    struct Case {
        int method;
        const char *extra;
        int want_rc;
        int want_code;
    } cases[] = {
        {2, nullptr, -1, -4},                                       // PUT of a file without extra headers
        {1, "Content-Type: multipart/form-data; boundary=B", -1, -4},  // boundary without CRLF
        {0, "X: 1\r\n", -1, -6},                                   // GET is not an upload
        {3, "X: 1\r\n", -1, -6},
    };
    for (const Case &c : cases) {
        dl_url_info info{};
        info.url = &u[0];
        info.method = c.method;
        info.extra_headers = const_cast<char *>(c.extra);
        EXPECT_EQ(dl_http_post_file_auth(nullptr, &info, (t / "f.bin").c_str(), loc, &res, 0), c.want_rc);
        EXPECT_EQ(res.code, c.want_code) << c.method;
    }
    // The log is not cleared between the cases, so one check after the loop covers the lines of
    // all four.
    EXPECT_TRUE(logged("[HTTP]header without CRLF\n"));
    EXPECT_TRUE(logged("[HTTP]http post file with invalid parameter\n"));
}

TEST_F(RequestTest, ExactSixteenKiBInOneWriteAndOneMoreSeparately) {
    std::unique_ptr<ScriptServer> srv(canned(kOk));
    std::string url = srv->url("/");
    // The five zeros stand in for the real length, which also has five digits. With a five-digit
    // port the head is 123 bytes, so the body becomes 16384 - 123 = 16261 bytes and the total
    // exactly 16 KiB.
    std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv->port()) +
                       "\r\nUser-Agent: Corvane\r\nAccept: */*\r\nConnection: Keep-Alive\r\nContent-Length: 00000\r\n\r\n";
    std::string body(16384 - head.size(), 'b');
    Fetch f = fetch(url, -1, nullptr, body.c_str(), 1);
    ASSERT_EQ(f.open_rc, 0);
    // This has to be checked before the second fetch, because that one adds the very line that
    // must be missing here.
    EXPECT_FALSE(logged("[HTTP]http send separately\n"));
    EXPECT_EQ(srv->requests().at(0).size(), 16384u);
    body += "c";
    f = fetch(url, -1, nullptr, body.c_str(), 1);
    ASSERT_EQ(f.open_rc, 0);
    EXPECT_TRUE(logged("[HTTP]http send separately\n"));
    // The server closes after each reply, so the second fetch arrives on a new connection and is
    // recorded at index 1.
    EXPECT_EQ(srv->requests().at(1).size(), 16385u);
}

TEST_F(RequestTest, WriteToAPeerThatNeverReadsIsBounded) {
    testutil::TempDir t;
    // 48 MiB is meant to be more than the socket buffers on both sides take in, so the client's
    // write really stalls.
    std::string big(48u << 20, 'x');
    testutil::write_file(t / "big.bin", big);
    ScriptServer srv([](int, int fd, ScriptServer &) {
        char b[1];
        recv(fd, b, 1, 0);  // take one byte, then never read again
        // With no descriptors poll() is a plain sleep. 1.5 s is longer than the client's time-out
        // of 1 s, so the connection is still open when the client gives up.
        poll(nullptr, 0, 1500);
    });
    g_durl.handle.connect_timeout = 1;
    std::string u = srv.url("/up");
    dl_url_info info{};
    info.url = &u[0];
    info.method = 2;
    info.extra_headers = const_cast<char *>("X-Up: 1\r\n");
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    EXPECT_EQ(dl_http_post_file_auth(nullptr, &info, (t / "big.bin").c_str(), loc, &res, 0), -1);
    EXPECT_EQ(res.code, -4);
}

// The first write after a reset fails with an error and a later one can raise SIGPIPE, which would
// end the test program. The client has to turn this into -4.
TEST_F(RequestTest, PeerClosingDuringUploadDoesNotKillTheProcess) {
    testutil::TempDir t;
    testutil::write_file(t / "big.bin", std::string(8u << 20, 'x'));
    ScriptServer srv([](int, int fd, ScriptServer &) {
        char b[256];
        recv(fd, b, sizeof b, 0);
        // Close with unread data: the client's next writes meet a reset.
    });
    std::string u = srv.url("/up");
    dl_url_info info{};
    info.url = &u[0];
    info.method = 2;
    info.extra_headers = const_cast<char *>("X-Up: 1\r\n");
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    EXPECT_EQ(dl_http_post_file_auth(nullptr, &info, (t / "big.bin").c_str(), loc, &res, 0), -1);
    EXPECT_EQ(res.code, -4);
}

}  // namespace

namespace {

// Host leaves out the port when it is the default of the scheme: 443 disappears for https, while
// 80 stays there. IPv6 addresses keep their brackets. For https no Connection header is expected,
// which the table shows as a null pointer.
TEST_F(RequestTest, HostValues) {
    g_durl.handle.ipv6_enable = 1;
    struct Case {
        const char *url;
        const char *host;
        const char *connection;
    } cases[] = {
        {"http://example.com/x", "example.com", "Keep-Alive"},
        {"http://example.com:8080/x", "example.com:8080", "Keep-Alive"},
        {"http://[::1]/x", "[::1]", "Keep-Alive"},
        {"http://[::1]:8080/x", "[::1]:8080", "Keep-Alive"},
        {"https://example.com:443/x", "example.com", nullptr},
        {"https://example.com:80/x", "example.com:80", nullptr},
    };
    for (const Case &c : cases) {
        dl_http_ctx *ctx = dl_http_context_new();
        dl_http_request *req = dl_http_request_new();
        std::string u = c.url;
        dl_url_info info{};
        info.url = &u[0];
        dl_result res{};
        dl_parsed_url *url = dl_http_url_info_parse(ctx, &info, &res);
        ASSERT_NE(url, nullptr) << c.url;
        ASSERT_EQ(dl_http_make_request(ctx, req, &info, url), 0);
        EXPECT_STREQ(dl_http_request_header(req, "Host"), c.host) << c.url;
        const char *conn = dl_http_request_header(req, "Connection");
        // A missing header becomes "-" on both sides, because building a std::string from a null
        // pointer is undefined.
        EXPECT_EQ(conn ? std::string(conn) : std::string("-"), c.connection ? c.connection : "-") << c.url;
        EXPECT_STREQ(req->first_line, "GET /x HTTP/1.1\r\n");
        dl_url_free(url);
        dl_http_request_free(req);
        dl_http_close(ctx);
    }
}

// The last argument of set_header goes with the string that is on the heap: 1 with a strdup'd
// name, 2 with a strdup'd value. A literal must not be marked that way, since it cannot be freed.
TEST_F(RequestTest, HeaderTableKeepsOrderAndGrows) {
    dl_http_request *req = dl_http_request_new();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(dl_http_request_set_header(req, strdup(("H" + std::to_string(i)).c_str()), "v", 1), 0);
    EXPECT_EQ(req->header_count, 20);
    EXPECT_EQ(req->header_cap, 32);
    ASSERT_EQ(dl_http_request_set_header(req, "H3", strdup("new"), 2), 0);  // replaced in place
    EXPECT_STREQ(req->headers[3].value, "new");
    EXPECT_EQ(req->header_count, 20);
    // A null value is no error: the call returns 0 and the table stays as it was.
    EXPECT_EQ(dl_http_request_set_header(req, strdup("X"), nullptr, 1), 0);  // no value: nothing added
    EXPECT_EQ(req->header_count, 20);
    dl_http_request_free(req);
}

}  // namespace
