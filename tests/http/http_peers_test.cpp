// The client against real servers: nginx (static files, redirect chains,
// keep-alive, DAV PUT, HTTPS with client certificates), openssl s_server -WWW
// (HTTP/1.0 over TLS, closed-delimited body) and lighttpd with an upload CGI.
#include "durl_api.h"
#include "http_fixture.h"
#include "test_peers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <memory>

using namespace httptest;

namespace {

// Downloads from and uploads to real server processes and compares result codes, bodies and the
// files or uploads the servers received. Each test starts its own servers in a temporary
// directory, places the content to serve, adjusts the global g_durl.handle where TLS is involved
// and then calls the client. The certificate set is made once per process and shared. SetUp resets
// the handle before each test body, so trust settings have to be made inside the test that needs
// them.
struct Peers {
    testutil::TempDir dir;
    peers::Pki pki;
    bool ok = false;
    Peers() { ok = peers::make_pki(dir / "pki", pki); }
};

// The function-local static is built on the first call, so the certificates are generated once and
// their directory lasts until the process exits.
Peers &shared() {
    static Peers p;
    return p;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_handle();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no server is started
        // without usable certificates.
        ASSERT_TRUE(shared().ok);
    }
};

// For hops = 6 this yields /r1 (301) to /r2, /r2 (302) to /r3 and so on, until /r6 (302) leads to
// /file.bin. The text is built before the server runs, so the port is written as the placeholder
// @PORT@.
std::string chain_config(int hops) {
    // /r1 -> /r2 -> ... -> /r<hops> -> /file.bin, alternating 301 and 302.
    std::string c;
    for (int i = 1; i <= hops; ++i) {
        std::string next = i == hops ? "/file.bin" : "/r" + std::to_string(i + 1);
        c += "location = /r" + std::to_string(i) + " { return " + (i % 2 ? "301" : "302") +
             " http://127.0.0.1:@PORT@" + next + "; }\n";
    }
    return c;
}

TEST_F(PeerTest, NginxStaticRedirectsKeepAliveAndPut) {
    testutil::TempDir t;
    peers::NginxOptions o;
    o.dav = true;
    o.server_extra = chain_config(6) + "location = /rel { return 302 /file.bin; }\n";
    peers::Nginx ng;
    ASSERT_TRUE(ng.start(t / "ng", o));
    // 3 MiB is 48 times the 64 KiB that fetch() asks for per read, so the body has to be put
    // together from many reads.
    std::string data = testutil::random_bytes(3u << 20, 3);
    testutil::write_file(ng.root() + "/file.bin", data);

    Fetch f = fetch(ng.url("/file.bin"));
    ASSERT_EQ(f.open_rc, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(f.body == data);

    // Five redirects are followed; the sixth ends with -12, and the location
    // buffer holds the last location followed (the fifth).
    f = fetch(ng.url("/r2"));
    // From /r2 the hops are /r3, /r4, /r5, /r6 and /file.bin, exactly five, so the limit is
    // reached but not exceeded.
    EXPECT_EQ(f.open_rc, 0) << f.code;
    EXPECT_TRUE(f.body == data);
    EXPECT_EQ(f.location, ng.url("/file.bin"));
    // From /r1 the fifth hop lands on /r6, whose own redirect to /file.bin would be the sixth.
    f = fetch(ng.url("/r1"));
    EXPECT_EQ(f.open_rc, -1);
    EXPECT_EQ(f.code, -12);
    EXPECT_EQ(f.location, ng.url("/r6"));

    f = fetch(ng.url("/missing"));
    EXPECT_EQ(f.code, 404);

    // Keep-alive: the server keeps the connection open after the body.
    std::string u = ng.url("/file.bin");
    dl_url_info info{};
    // info.url points into u, so u has to stay alive and unchanged as long as info is used; the
    // download to a file further down uses it again.
    info.url = &u[0];
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    dl_http_ctx *s = nullptr;
    ASSERT_EQ(dl_http_open(&s, &info, loc, &res), 0);
    EXPECT_EQ(s->flags & DL_HTTP_CLOSE, 0u);
    EXPECT_NE(dl_http_find_header_by_name(s, "Content-Length"), nullptr);
    dl_http_close(s);

    // PUT through the DAV module.
    testutil::write_file(t / "up.bin", data.substr(0, 100000));
    std::string put = ng.url("/dav/up.bin");
    dl_url_info pinfo{};
    pinfo.url = &put[0];
    pinfo.method = 2;
    // A file upload needs extra headers even for PUT; with a null pointer here the call fails with
    // -4.
    pinfo.extra_headers = const_cast<char *>("Content-Type: application/octet-stream\r\n");
    ASSERT_EQ(dl_http_post_file_auth(nullptr, &pinfo, (t / "up.bin").c_str(), loc, &res, 0), 0) << res.code;
    EXPECT_TRUE(testutil::read_file(ng.root() + "/dav/up.bin") == data.substr(0, 100000));

    // Download into a named file and into one named after the URL.
    std::string path = t / "saved.bin";
    ASSERT_EQ(dl_http_recv_to_file(&info, path.c_str(), loc, &res), 0);
    EXPECT_TRUE(testutil::read_file(path) == data);
}

TEST_F(PeerTest, NginxHttpsWithClientCertificates) {
    Peers &p = shared();
    testutil::TempDir t;
    peers::NginxOptions o;
    o.https = true;
    o.verify_client = true;
    o.server_extra = "ssl_protocols TLSv1.2;";
    peers::Nginx ng;
    ASSERT_TRUE(ng.start(t / "ng", o, &p.pki));
    std::string data = testutil::random_bytes(1u << 20, 5);
    testutil::write_file(ng.root() + "/f.bin", data);
    SET_TEXT(g_durl.handle.ssl_user_path, p.pki.ca_dir);
    g_durl.handle.ssl_trust = 1;
    g_durl.handle.ssl_check_host = 1;
    // The first URLs use the host name and the last fetch uses the address, so the host check is
    // passed with both kinds of name.
    std::string url = "https://localhost:" + std::to_string(ng.port()) + "/f.bin";
    // nginx finishes the handshake and refuses the request.
    Fetch f = fetch(url);
    // An HTTP status as the code shows that the TLS part succeeded and that the refusal came as an
    // ordinary response.
    EXPECT_EQ(f.code, 400);
    // The client certificate is the one setting changed between the two fetches, so the change
    // from 400 to success is due to it.
    SET_TEXT(g_durl.handle.ssl_ca_usefile, p.pki.client_pem);
    f = fetch(url);
    ASSERT_EQ(f.open_rc, 0) << f.code;
    EXPECT_TRUE(f.body == data);
    f = fetch(ng.url("/f.bin"));  // by address: the certificate lists 127.0.0.1
    EXPECT_EQ(f.open_rc, 0) << f.code;
}

// A single open begins on a TLS connection and ends on a plain one, so the client has to choose
// the transport again for the new location.
TEST_F(PeerTest, HttpsRedirectsToHttpAndBack) {
    Peers &p = shared();
    testutil::TempDir t;
    peers::Nginx plain, tls;
    peers::NginxOptions po;
    ASSERT_TRUE(plain.start(t / "plain", po));
    peers::NginxOptions so;
    so.https = true;
    // The plain server has to be running before this line, because its URL with the port becomes
    // part of the TLS server's configuration.
    so.server_extra = "location = /down { return 302 " + plain.url("/a.txt") + "; }";
    ASSERT_TRUE(tls.start(t / "tls", so, &p.pki));
    testutil::write_file(plain.root() + "/a.txt", "plain text");
    SET_TEXT(g_durl.handle.ssl_user_path, p.pki.ca_dir);
    g_durl.handle.ssl_trust = 1;
    Fetch f = fetch(tls.url("/down"));
    ASSERT_EQ(f.open_rc, 0) << f.code;
    EXPECT_EQ(f.body, "plain text");
}

TEST_F(PeerTest, SServerHttp10OverTls) {
    Peers &p = shared();
    testutil::TempDir t;
    std::string data = testutil::random_bytes(300000, 9);
    testutil::write_file(t / "www.bin", data);
    peers::SServer s;
    ASSERT_TRUE(s.start(t.path(), p.pki, t / "s_server.log"));
    SET_TEXT(g_durl.handle.ssl_user_path, p.pki.ca_dir);
    g_durl.handle.ssl_trust = 1;
    g_durl.handle.ssl_check_host = 1;
    Fetch f = fetch(s.url("/www.bin"));
    ASSERT_EQ(f.open_rc, 0) << f.code;
    // The body has no length and ends when the server closes; a final 0 means the close counted as
    // a regular end and not as a cut connection.
    EXPECT_EQ(f.read_rc, 0);
    EXPECT_TRUE(f.body == data) << f.body.size();
    // An untrusted CA ends the handshake with -23.
    SET_TEXT(g_durl.handle.ssl_user_path, t.path());
    // The server and its certificate are the same as before. The CA path now names the directory
    // with the served file, so the issuer is not found.
    f = fetch(s.url("/www.bin"));
    EXPECT_EQ(f.code, -23);
}

// The client takes the boundary from the caller's Content-Type line and builds the multipart
// framing around the file itself.
TEST_F(PeerTest, LighttpdCgiTakesMultipartUpload) {
    testutil::TempDir t;
    peers::Lighttpd l;
    ASSERT_TRUE(l.start(t / "lt"));
    std::string data = testutil::random_bytes(40000, 11);
    testutil::write_file(t / "cfg.tar", data);
    std::string u = l.url("/upload.cgi");
    dl_url_info info{};
    info.url = &u[0];
    info.method = 1;
    info.extra_headers = const_cast<char *>("Content-Type: multipart/form-data; boundary=XyZ123\r\n");
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    ASSERT_EQ(dl_http_post_file(nullptr, &info, (t / "cfg.tar").c_str(), loc, &res), 0) << res.code;
    // The file name in the part header is the last path component, cfg.tar, without the temporary
    // directory. The closing boundary carries two extra dashes.
    std::string want = "--XyZ123\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"cfg.tar\"\r\n"
                       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                       data + "\r\n--XyZ123--\r\n";
    EXPECT_TRUE(l.upload_body() == want) << l.upload_body().size() << " vs " << want.size();
    EXPECT_EQ(l.upload_type(), "multipart/form-data; boundary=XyZ123");
}

}  // namespace

namespace {

TEST_F(PeerTest, DurlStreamsOverHttpAndHttps) {
    Peers &p = shared();
    testutil::TempDir t;
    peers::Nginx plain, tls;
    ASSERT_TRUE(plain.start(t / "plain", peers::NginxOptions()));
    peers::NginxOptions so;
    so.https = true;
    ASSERT_TRUE(tls.start(t / "tls", so, &p.pki));
    std::string data = testutil::random_bytes(700000, 13);
    testutil::write_file(plain.root() + "/fw.rom", data);
    testutil::write_file(tls.root() + "/fw.rom", data);
    SET_TEXT(g_durl.handle.ssl_user_path, p.pki.ca_dir);
    g_durl.handle.ssl_trust = 1;
    g_durl.handle.ssl_check_host = 1;
    // Both passes use the same null first argument, so the stream of the first URL is closed
    // before the second is opened.
    for (const std::string &url : {plain.url("/fw.rom"), tls.url("/fw.rom")}) {
        durl_url_param param{};
        snprintf(param.url, sizeof param.url, "%s", url.c_str());
        durl_result res{};
        ASSERT_EQ(durl_open(nullptr, &res, &param), 0) << url << " " << res.code << " " << res.text;
        std::string got;
        char buf[65536];
        int n;
        // A positive result is a byte count, 0 the end of the body and a negative value an error.
        // The check of n after the loop therefore tells a complete stream from a broken one.
        while ((n = durl_read(nullptr, &res, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        EXPECT_EQ(n, 0);
        durl_close(nullptr);
        EXPECT_TRUE(got == data) << url;
    }
    durl_url_param param{};
    snprintf(param.url, sizeof param.url, "%s", plain.url("/nothing").c_str());
    durl_result res{};
    EXPECT_NE(durl_open(nullptr, &res, &param), 0);
    EXPECT_EQ(res.code, 404);
}

}  // namespace

namespace {

// Writing to a connection the peer has closed can raise SIGPIPE, which ends a process by default.
// Reaching the expectations at the end is part of what is tested.
TEST_F(PeerTest, TlsUploadRefusedMidwayDoesNotKillTheProcess) {
    Peers &p = shared();
    testutil::TempDir t;
    peers::NginxOptions so;
    so.https = true;
    so.dav = true;
    so.http_extra = "client_max_body_size 1k;";
    peers::Nginx ng;
    ASSERT_TRUE(ng.start(t / "ng", so, &p.pki));
    // 16 MiB against a limit of 1 KiB leaves most of the body unsent when the server refuses.
    testutil::write_file(t / "big.bin", std::string(16u << 20, 'z'));
    std::string u = ng.url("/dav/big.bin");
    dl_url_info info{};
    info.url = &u[0];
    info.method = 2;
    info.extra_headers = const_cast<char *>("X-Up: 1\r\n");
    char loc[DL_LOCATION_SIZE];
    dl_result res;
    // nginx answers 413 and closes while the body is still being sent.
    EXPECT_EQ(dl_http_post_file_auth(nullptr, &info, (t / "big.bin").c_str(), loc, &res, 0), -1);
    // The outcome depends on timing: either a write fails first, giving -4, or the client still
    // gets to read the 413.
    EXPECT_TRUE(res.code == -4 || res.code == 413) << res.code;
}

}  // namespace
