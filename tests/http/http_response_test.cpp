// Responses a scripted server sends: status lines, header blocks, bodies,
// redirects, time-outs and what real servers will not do.
#include "http_fixture.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace httptest;

namespace {

// Plays scripted server replies to the client and checks the result codes, the delivered body, the
// redirect handling and the files left on disk. Simple cases go through a server with one fixed
// reply; others use a handler that picks its answer by connection number or sleeps to provoke a
// time-out. A failed open and a failed read are told apart throughout, since a reply can have a
// valid head and a broken body. Settings changed on the global handle last until the next reset,
// which SetUp does before each test.
class ResponseTest : public ::testing::Test {
protected:
    void SetUp() override { reset_handle(); }
};

// The server lives until fetch() has read the whole body, and is deleted when this function
// returns.
Fetch fetch_reply(const std::string &reply, int type = -1, int read_size = 65536) {
    std::unique_ptr<ScriptServer> srv(canned(reply));
    return fetch(srv->url("/x"), type, nullptr, nullptr, 0, read_size);
}

// A malformed head gives -5 and a connection that ends inside the headers gives -8. A well-formed
// error status becomes the code itself, as 404 does, except for the 401 with a Basic challenge and
// no credentials, which gives -11.
TEST_F(ResponseTest, StatusLinesAndHeaderBlocks) {
    struct Case {
        std::string reply;
        int open_rc;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 0},
        {"HTTP/1.0 200 OK\r\n\r\nbody", 0, 0},
        {"HTTP/2 200 OK\r\n\r\n", -1, -5},
        {"HTTP/1.1 20 OK\r\n\r\n", -1, -5},
        {"HTTP/1.1 2000 OK\r\n\r\n", -1, -5},
        {"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", -1, -5},  // no status below 100
        {"HTTP/1.1 000 Odd\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", -1, -5},
        {"garbage\r\n\r\n", -1, -5},
        {"", -1, -5},                                          // closed before a status line
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", -1, -8},  // closed inside the headers
        {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", -1, -5},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, -5},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -1, -5},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", -1, -5},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", -1, 404},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", -1, 500},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", -1, 304},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n", -1, -11},
    };
    for (const Case &c : cases) {
        Fetch f = fetch_reply(c.reply);
        EXPECT_EQ(f.open_rc, c.open_rc) << c.reply.substr(0, 60);
        EXPECT_EQ(f.code, c.code) << c.reply.substr(0, 60);
    }
    // Each line is about 1,000 characters, far shorter than the 9,000 of the case above, so no
    // single line is at fault. Together the 100 lines make 100,790 bytes, which is more than the
    // 65,536 allowed for the block.
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 100; ++i)
        many += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    Fetch f = fetch_reply(many + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(f.code, -5);  // header block beyond 64 KiB
}

// A Content-Length body has to be complete, and a chunked one needs its last chunk of size 0. Only
// a body with neither may end with the connection. Chunk sizes are hexadecimal, so 1a announces 26
// bytes, and the text after the semicolon is skipped.
TEST_F(ResponseTest, BodiesByLengthChunksAndClose) {
    struct Case {
        std::string reply;
        std::string body;
        int code;  // 0, or the code of the failing read
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloTRAILING", "hello", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "hell", -8},  // cut short
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", "until close", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "hello world", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", 0},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1a;name=val\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n"
         "X-Trailer: t\r\n\r\n",
         "abcdefghijklmnopqrstuvwxyz", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hell", -8},  // no last chunk
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhel", "", -8},  // cut inside a chunk
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "", -8},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx\r\n0\r\n\r\n", "", -8},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", "", -8},  // data beyond its size
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(130, '0') + "1\r\nx\r\n0\r\n\r\n",
         "", -8},
        {"HTTP/1.1 204 No Content\r\n\r\n", "", 0},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes", "yes", 0},
    };
    // Reads of 4 bytes; a failing read delivers nothing of its own.
    for (const Case &c : cases) {
        // With reads of 4 bytes, "hello" under a length of 10 arrives as "hell"; the next read
        // gets "o" and then the end of the connection, fails with -8 and drops the "o". That is
        // why the expected body is shorter than what was sent.
        Fetch f = fetch_reply(c.reply, -1, 4);
        ASSERT_EQ(f.open_rc, 0) << c.reply.substr(0, 70) << " code " << f.code;
        EXPECT_EQ(f.body, c.body) << c.reply.substr(0, 70);
        // The code counts here only when a read failed; otherwise the case is taken as 0.
        EXPECT_EQ(f.read_rc < 0 ? f.code : 0, c.code) << c.reply.substr(0, 70);
    }
    // Comes from the chunk size line with 130 zeros and a 1: its 131 digits do not fit the
    // 128-byte line buffer, although the number itself is just 1.
    EXPECT_TRUE(logged("[HTTP]Buffer not enough! buffer len 128\n"));
}

TEST_F(ResponseTest, ReadShorterThanAsked) {
    std::unique_ptr<ScriptServer> srv(canned("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"));
    std::string u = srv->url("/");
    dl_url_info info{};
    info.url = &u[0];
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    dl_http_ctx *s = nullptr;
    ASSERT_EQ(dl_http_open(&s, &info, loc, &res), 0);
    char buf[4096];
    // The read returns at the end of the body with the 10 bytes there are, although 4096 were
    // asked for. The next call reports the end with 0.
    EXPECT_EQ(dl_http_read(s, buf, sizeof buf, &res), 10);
    EXPECT_EQ(dl_http_read(s, buf, sizeof buf, &res), 0);
    EXPECT_EQ(s->flags & DL_HTTP_VER11, (uint32_t)DL_HTTP_VER11);
    dl_http_close(s);
    // This object lives on the stack and was not made by the library, so closing it must not free
    // it. Reading from it is refused with -6.
    dl_http_ctx bogus{};
    dl_http_close(&bogus);  // not a live context: ignored
    EXPECT_EQ(dl_http_read(&bogus, buf, 1, &res), -1);
    EXPECT_EQ(res.code, -6);
}

// HTTP/1.0 closes unless the server says Keep-Alive, and an unknown value does not change that.
// HTTP/1.1 stays open unless the server says close, in upper or lower case.
TEST_F(ResponseTest, ConnectionFlags) {
    struct Case {
        const char *reply;
        bool close;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: other\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const Case &c : cases) {
        std::unique_ptr<ScriptServer> srv(canned(c.reply));
        std::string u = srv->url("/");
        dl_url_info info{};
        info.url = &u[0];
        char loc[DL_LOCATION_SIZE];
        dl_result res;
        dl_http_ctx *s = nullptr;
        ASSERT_EQ(dl_http_open(&s, &info, loc, &res), 0);
        // The flag is looked at before dl_http_close(), since the context must not be used after
        // it.
        EXPECT_EQ((s->flags & DL_HTTP_CLOSE) != 0, c.close) << c.reply;
        dl_http_close(s);
    }
}

TEST_F(ResponseTest, SilenceAndSlowBodies) {
    // The time-out named after the connect also limits the waits for the response. The first two
    // servers stay quiet for 2.5 s, well beyond this 1 s.
    g_durl.handle.connect_timeout = 1;
    ScriptServer silent([](int, int fd, ScriptServer &s) {
        s.take_request(fd);
        poll(nullptr, 0, 2500);
    });
    Fetch f = fetch(silent.url("/"));
    // Without a status line the open itself fails.
    EXPECT_EQ(f.open_rc, -1);
    EXPECT_EQ(f.code, -8);
    ScriptServer stalls([](int, int fd, ScriptServer &s) {
        s.take_request(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        poll(nullptr, 0, 2500);
    });
    f = fetch(stalls.url("/"));
    // Here the head arrived, so the open succeeds and the -8 comes from the read that waits for
    // the missing 7 bytes.
    EXPECT_EQ(f.open_rc, 0);
    EXPECT_EQ(f.code, -8);
    ScriptServer slow([](int, int fd, ScriptServer &s) {
        s.take_request(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The chunk size and its data are sent 50 ms apart, so the reader has to wait in the
        // middle of a chunk. These pauses are short against the time-out and must not count as an
        // error.
        for (int i = 0; i < 5; ++i) {
            poll(nullptr, 0, 100);
            send_all(fd, "2\r\n");
            poll(nullptr, 0, 50);
            send_all(fd, "ab\r\n");
        }
        send_all(fd, "0\r\n\r\n");
    });
    f = fetch(slow.url("/"));
    EXPECT_EQ(f.open_rc, 0);
    EXPECT_EQ(f.body, "ababababab");
    EXPECT_EQ(f.read_rc, 0);
}

TEST_F(ResponseTest, OneLargeChunk) {
    std::string data = testutil::random_bytes(8u << 20, 7);
    char size[32];
    // The size line is written in hex: 8 MiB becomes 800000.
    snprintf(size, sizeof size, "%zx", data.size());
    Fetch f = fetch_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
                          data + "\r\n0\r\n\r\n");
    EXPECT_EQ(f.open_rc, 0);
    EXPECT_EQ(f.read_rc, 0);
    // At 64 KiB per read the single chunk spans at least 128 calls, so the reader has to remember
    // how much of it is left.
    EXPECT_TRUE(f.body == data);
}

TEST_F(ResponseTest, RedirectsRelativeAndBlankless) {
    Fetch f = fetch_reply("HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n");
    // A Location without scheme and host is not resolved against the current URL; it ends the open
    // with -17.
    EXPECT_EQ(f.code, -17);
    f = fetch_reply("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    // A redirect without any Location gives -12, the same code as too many redirects.
    EXPECT_EQ(f.code, -12);
    // Without a blank after the colon the value keeps its first character.
    f = fetch_reply("HTTP/1.1 302 Found\r\nLocation:http://h/x\r\nContent-Length: 4\r\n\r\nmove", DL_EX_NO_TRY_REDIRECT);
    // With DL_EX_NO_TRY_REDIRECT the 302 counts as a success: the caller gets its body and the
    // location, and the host "h" is not contacted.
    EXPECT_EQ(f.open_rc, 0);
    EXPECT_EQ(f.location, "http://h/x");
    EXPECT_EQ(f.body, "move");
}

TEST_F(ResponseTest, SeeOtherTurnsIntoGetAndOriginChangeDropsCredentials) {
    ScriptServer target([](int, int fd, ScriptServer &s) {
        s.take_request(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    int tport = target.port();
    // The index counts connections. The server closes after each reply, so each hop arrives as a
    // new connection with the next number.
    ScriptServer first([tport](int index, int fd, ScriptServer &s) {
        s.take_request(fd);
        if (index == 0)  // same origin, 307: method and credentials stay
            send_all(fd, "HTTP/1.1 307 Temporary\r\nLocation: http://127.0.0.1:" +
                             std::to_string(s.port()) + "/again\r\nContent-Length: 0\r\n\r\n");
        else  // 303 to another port: GET, no body, no credentials
            send_all(fd, "HTTP/1.1 303 See Other\r\nLocation: http://127.0.0.1:" + std::to_string(tport) +
                             "/t\r\nContent-Length: 0\r\n\r\n");
    });
    std::string u = first.url("/post");
    dl_url_info info{};
    info.url = &u[0];
    info.method = 1;
    info.user = const_cast<char *>("user");
    info.password = const_cast<char *>("secret");
    info.extra_body = const_cast<char *>("form=1");
    dl_http_ex_param p{&info, DL_EX_BASIC_AUTH};
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    dl_http_ctx *s = nullptr;
    ASSERT_EQ(dl_http_open_ex(&s, &p, loc, &res), 0) << res.code;
    dl_http_close(s);
    // A request is recorded before its reply is sent, so both are in the list by the time the open
    // has returned.
    auto a = first.requests();
    ASSERT_EQ(a.size(), 2u);
    // rfind() with position 0 can match at the start only, which makes this a "begins with" test.
    EXPECT_EQ(a[1].rfind("POST /again HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(a[1].find("Authorization: Basic"), std::string::npos);
    EXPECT_EQ(a[1].substr(a[1].size() - 6), "form=1");
    auto b = target.requests();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].rfind("GET /t HTTP/1.1\r\n", 0), 0u) << b[0];
    EXPECT_EQ(b[0].find("Authorization"), std::string::npos);
    // Without a body the length header has to go as well, or the server would wait for bytes that
    // do not come.
    EXPECT_EQ(b[0].find("Content-Length"), std::string::npos);
    EXPECT_EQ(b[0].find("form=1"), std::string::npos);
}

// Follows the caller's own header lines over three hops. The 302 to the same origin keeps them,
// the 303 removes those that describe the body, and the 301 to another port removes those that
// carry credentials.
TEST_F(ResponseTest, OriginChangeDropsCredentialLinesOfTheCallersHeaders) {
    ScriptServer target([](int, int fd, ScriptServer &s) {
        s.take_request(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    });
    int tport = target.port();
    ScriptServer first([tport](int index, int fd, ScriptServer &s) {
        s.take_request(fd);
        if (index == 0)  // same origin: every line of the caller stays
            send_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(s.port()) +
                             "/again\r\nContent-Length: 0\r\n\r\n");
        else if (index == 1)  // 303 to the same origin: a GET without the body's lines
            send_all(fd, "HTTP/1.1 303 See Other\r\nLocation: http://127.0.0.1:" + std::to_string(s.port()) +
                             "/get\r\nContent-Length: 0\r\n\r\n");
        else
            send_all(fd, "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:" + std::to_string(tport) +
                             "/t\r\nContent-Length: 0\r\n\r\n");
    });
    std::string u = first.url("/post");
    dl_url_info info{};
    info.url = &u[0];
    info.method = 1;
    // The lower-case name shows that the credential lines are recognised in any case. X-Keep is
    // the control: it has to survive all the hops.
    info.extra_headers = const_cast<char *>("X-Keep: 1\r\nauthorization: Basic dTpw\r\nContent-Type: text/plain\r\n"
                                            "X-MS-WebTicket: ticket\r\n");
    info.extra_body = const_cast<char *>("form=1");
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    dl_http_ctx *s = nullptr;
    ASSERT_EQ(dl_http_open(&s, &info, loc, &res), 0) << res.code;
    dl_http_close(s);
    auto a = first.requests();
    ASSERT_EQ(a.size(), 3u);
    for (const char *line : {"X-Keep: 1\r\n", "authorization: Basic dTpw\r\n", "X-MS-WebTicket: ticket\r\n"}) {
        EXPECT_NE(a[1].find(line), std::string::npos) << line;
        EXPECT_NE(a[2].find(line), std::string::npos) << line;
    }
    EXPECT_NE(a[1].find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(a[2].rfind("GET /get HTTP/1.1\r\n", 0), 0u);
    // The credential lines are still there after the 303, since the origin is the same;
    // Content-Type goes because the GET has no body.
    EXPECT_EQ(a[2].find("Content-Type"), std::string::npos);
    EXPECT_EQ(a[2].find("form=1"), std::string::npos);
    auto b = target.requests();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].rfind("GET /t HTTP/1.1\r\n", 0), 0u) << b[0];
    EXPECT_NE(b[0].find("X-Keep: 1\r\n"), std::string::npos) << b[0];
    // Searching without the first letter covers both "Authorization" and "authorization".
    EXPECT_EQ(b[0].find("uthorization"), std::string::npos) << b[0];
    EXPECT_EQ(b[0].find("X-MS-WebTicket"), std::string::npos) << b[0];
    // The head still ends with an empty line after lines were cut out of it, and nothing follows.
    EXPECT_EQ(b[0].substr(b[0].size() - 4), "\r\n\r\n");
}

// With DL_EX_NO_TRY_AUTH the open returns 0 although the status is 401, so a caller using it has
// to look at the code as well.
TEST_F(ResponseTest, NoTryAuthHandsBackThe401) {
    Fetch f = fetch_reply("HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\ndenied", DL_EX_NO_TRY_AUTH);
    EXPECT_EQ(f.open_rc, 0);
    EXPECT_EQ(f.code, 401);
    EXPECT_EQ(f.body, "denied");
}

// A file is left behind only when the download is complete. A body cut short gives -8, with a
// length as well as with chunks, and 6 bytes against a maximum of 5 give -21.
TEST_F(ResponseTest, DownloadToFileRemovesIncompleteFiles) {
    testutil::TempDir t;
    struct Case {
        std::string reply;
        unsigned max;
        int rc;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 0, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 100, -1, -8},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 100, -1, -8},
        {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello!", 5, -1, -21},
    };
    for (const Case &c : cases) {
        g_durl.handle.max_filesize = c.max;
        std::unique_ptr<ScriptServer> srv(canned(c.reply));
        std::string u = srv->url("/f.bin");
        dl_url_info info{};
        info.url = &u[0];
        char loc[DL_LOCATION_SIZE];
        dl_result res;
        std::string path = t / "out.bin";
        EXPECT_EQ(dl_http_recv_to_file(&info, path.c_str(), loc, &res), c.rc) << c.reply;
        EXPECT_EQ(res.code, c.code) << c.reply;
        EXPECT_EQ(testutil::file_exists(path), c.rc == 0) << c.reply;
        if (c.code == -21) {
            EXPECT_STREQ(res.text, "exceed max size 5");
        }
        // The cases share one path, so the file of a successful case has to go before the next
        // case checks that none exists. If there is no file, the failing unlink() does no harm.
        unlink(path.c_str());
    }
    // A file that cannot be written (size limit of 2 bytes) fails the download.
    g_durl.handle.max_filesize = 1u << 20;
    std::unique_ptr<ScriptServer> srv(canned("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    std::string u = srv->url("/f.bin");
    dl_url_info info{};
    info.url = &u[0];
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    std::string path = t / "limited.bin";
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 2;
    // A write beyond the limit raises SIGXFSZ, which would end the process. With the signal
    // ignored, write() fails with an error the client can report.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    int rc = dl_http_recv_to_file(&info, path.c_str(), loc, &res);
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // output to a file themselves.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(testutil::file_exists(path));
}

TEST_F(ResponseTest, NotInitialised) {
    // No server is needed: the open is refused with -14 because of this flag, so the port in the
    // URL does not matter.
    g_durl.handle.initialized = 0;
    Fetch f = fetch("http://127.0.0.1:1/");
    EXPECT_EQ(f.code, -14);
    EXPECT_TRUE(logged("[HTTP]config doesn't init\n"));
}

}  // namespace

namespace {

// The open fails with 404 and hands no context to the caller, so the body text in the log has to
// be read and written by the open itself.
TEST_F(ResponseTest, DataTraceDumpsTheBodyOfAFailedOpen) {
    g_durl.handle.data_trace = 1;
    std::unique_ptr<ScriptServer> srv(canned("HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nno such thing"));
    // The caller's header and the request type both concern authorization, so the log is searched
    // for the scheme names of both.
    Fetch f = fetch(srv->url("/x"), DL_EX_BASIC_AUTH, "Authorization: Bearer tok\r\n");
    EXPECT_EQ(f.code, 404);
    for (const auto &l : log_lines()) {
        EXPECT_EQ(l.find("Bearer"), std::string::npos) << l;  // credentials are not traced
        EXPECT_EQ(l.find("Basic"), std::string::npos) << l;
    }
    // The header name stays visible and its value is replaced by asterisks.
    EXPECT_TRUE(logged("Authorization: ******"));
    EXPECT_TRUE(logged("[HTTP]HTTP request header:\n"));
    EXPECT_TRUE(logged("[HTTP]HTTP response header:\n"));
    EXPECT_TRUE(logged("[HTTP]no such thing\n"));
}

TEST_F(ResponseTest, ResolverFileChangesAreNoticedBeforeConnects) {
    testutil::TempDir t;
    std::string conf = t / "resolv.conf";
    testutil::write_file(conf, "nameserver 127.0.0.1\n");
    SET_TEXT(g_durl.handle.resolv_conf_path, conf);
    // A stored time of 0 differs from that of the file just written, so the first fetch takes the
    // file as changed.
    g_durl.handle.resolv_conf_mtime = 0;
    std::unique_ptr<ScriptServer> srv(canned("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    fetch(srv->url("/"));
    EXPECT_TRUE(logged("[DCMN]resolv modified, reinit\n"));
    // This also empties the captured log; otherwise the line from the first fetch would make the
    // check below fail.
    reset_handle();
    SET_TEXT(g_durl.handle.resolv_conf_path, conf);
    fetch(srv->url("/"));
    EXPECT_FALSE(logged("[DCMN]resolv modified, reinit\n"));  // unchanged file
    // The path names a file in this test's temporary directory, so it is not left behind in the
    // global handle.
    g_durl.handle.resolv_conf_path[0] = '\0';
}

}  // namespace
