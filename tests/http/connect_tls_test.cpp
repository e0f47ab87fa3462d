// Connect, waits and the TLS client: real nginx and s_server instances on
// loopback with a PKI made for the run.
#include "dl_connect.h"
#include "http_fixture.h"
#include "test_peers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

using namespace httptest;

namespace {

// Built once and read by both fixtures. dir comes first because the constructor writes both key
// sets below it, and members are destroyed in reverse order. ok stays false unless both sets were
// made; the second is not tried when the first fails.
struct SharedPki {
    testutil::TempDir dir;
    peers::Pki pki;
    peers::Pki other;  // a second CA that signed nothing we meet
    bool ok = false;
    SharedPki() {
        ok = peers::make_pki(dir / "pki", pki) && peers::make_pki(dir / "other", other);
    }
};

// The function-local static is built on the first call and lives until the process ends, so the
// certificates are generated once for the whole run. A failed build is not retried; callers have
// to look at ok.
SharedPki &shared() {
    static SharedPki s;
    return s;
}

// Gives nullptr both for a file that cannot be opened and for one without a PEM certificate. The
// caller owns the result and releases it with X509_free.
X509 *load_cert(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

// Resetting before each test matters because the settings and the captured log are process-wide; a
// cipher or version set by one test would otherwise reach the next.
class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override { reset_handle(); }
};

TEST_F(ConnectTest, ConnectsRefusesAndResolves) {
    // The empty handler makes the server accept and close at once, which is enough here: only the
    // TCP connect is under test.
    ScriptServer srv([](int, int, ScriptServer &) {});
    int s = dl_connect("127.0.0.1", srv.port(), 0, 2);
    ASSERT_GT(s, 0);
    close(s);
    s = dl_connect("localhost", srv.port(), 0, 0);  // blocking connect without time-out
    ASSERT_GT(s, 0);
    close(s);
    // Nothing listens on this port, so loopback answers with a refusal at once and the 2 second
    // limit is not what ends the call. The results keep the two failures apart: -3 for a refused
    // connect, -20 for a host that gives no address.
    int dead = testutil::free_port();
    EXPECT_EQ(dl_connect("127.0.0.1", dead, 0, 2), -3);
    EXPECT_TRUE(logged("[DCMN]Connect Failed! ret"));
    EXPECT_EQ(dl_connect("", 80, 0, 1), -20);
    // The address is passed as raw bytes in network order, so this entry point needs no name
    // lookup.
    unsigned char a[4] = {127, 0, 0, 1};
    EXPECT_EQ(dl_connect_to_ip(AF_INET, a, dead, 1), -3);
    // the timed connect leaves the refusal in errno, not the EINPROGRESS of its start
    errno = 0;
    EXPECT_EQ(dl_connect_to_ip(AF_INET, a, dead, 1), -3);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// An fd_set holds descriptors below FD_SETSIZE, 1024 on Linux, so a wait built on select() would
// write outside the set for descriptor 1100. The test places a socket there on purpose.
TEST_F(ConnectTest, WaitWorksForDescriptorsAbove1024) {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // The soft limit can be raised without privileges up to the hard limit. 1200 leaves room for
    // descriptor 1100; if the hard limit is lower, the test is skipped.
    if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
        rl.rlim_cur = 1200;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // dup2 makes 1100 a second name for sv[0], so the byte written to sv[1] below becomes readable
    // on it. Before that write, a zero time-out has to return 0 at once.
    int high = dup2(sv[0], 1100);
    ASSERT_EQ(high, 1100);
    EXPECT_EQ(dl_select(high, DL_WAIT_READ, 0), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_GT(dl_select(high, DL_WAIT_READ, 1), 0);
    EXPECT_GT(dl_select(high, DL_WAIT_WRITE, 1), 0);
    close(high);
    close(sv[0]);
    close(sv[1]);
}

// Two sources with different rules. Without user data the 20-character handle password is cut to 7
// characters plus a terminator in the 8-byte buffer. With user data "xyz" and size 2, both bytes
// are text and the result is 2, hence the comparison by length instead of as a C string.
TEST_F(ConnectTest, PasswordCallbackCutsToBuffer) {
    SET_TEXT(g_durl.handle.ssl_passwd, "abcdefghijklmnopqrst");
    char buf[8];
    EXPECT_EQ(dl_password_cb(buf, 8, 0, nullptr), 7);
    EXPECT_STREQ(buf, "abcdefg");
    char ud[] = "xyz";
    char b2[8] = {0};
    EXPECT_EQ(dl_password_cb(b2, 2, 0, ud), 2);
    EXPECT_EQ(std::string(b2, 2), "xy");
}

TEST_F(ConnectTest, CipherListsAndMethods) {
    EXPECT_EQ(dl_https_check_cipher_str("DEFAULT"), 0);
    EXPECT_EQ(dl_https_check_cipher_str("NO-SUCH-CIPHER"), -1);
    EXPECT_EQ(dl_https_check_cipher_str(nullptr), -1);
    // A version without a usable method makes even the valid list "DEFAULT" fail, so the earlier
    // success depends on the version 3 that reset_handle sets.
    g_durl.handle.ssl_version = 6;
    EXPECT_EQ(dl_https_check_cipher_str("DEFAULT"), -1);
    EXPECT_TRUE(logged("[DCMN]wrong method\n"));
    // min is the lowest protocol version for a method number. -1 marks a refused method, while 0
    // is a valid answer: OpenSSL reads a minimum of 0 as the lowest version it supports.
    struct {
        int method;
        int min;
    } table[] = {{0, TLS1_VERSION}, {1, -1}, {2, -1}, {3, 0}, {4, TLS1_1_VERSION}, {5, TLS1_2_VERSION}, {6, -1}, {-1, -1}};
    for (auto &t : table)
        EXPECT_EQ(dl_ssl_method_min_version(t.method), t.min) << t.method;
}

// Each row makes a certificate from cn and san and checks host against it; want is 0 for a match
// and -1 for none. An empty san stands for a certificate without alternative names, the one case
// where cn decides. A wildcard covers exactly one label: *.example.com takes a.example.com but
// neither example.com nor a.b.example.com.
TEST_F(ConnectTest, HostCheckTable) {
    SharedPki &sp = shared();
    ASSERT_TRUE(sp.ok);
    struct Case {
        const char *cn;
        const char *san;
        const char *host;
        int want;
    } cases[] = {
        {"localhost", "DNS:localhost,IP:127.0.0.1", "localhost", 0},
        {"localhost", "DNS:localhost,IP:127.0.0.1", "LOCALHOST", 0},
        {"localhost", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", 0},
        {"localhost", "DNS:localhost,IP:127.0.0.1", "127.0.0.2", -1},
        {"localhost", "DNS:localhost,IP:::1", "[::1]", 0},
        {"localhost", "DNS:localhost,IP:::1", "::1", 0},
        {"x", "DNS:*.example.com", "a.example.com", 0},
        {"x", "DNS:*.example.com", "example.com", -1},
        {"x", "DNS:*.example.com", "a.b.example.com", -1},
        {"x", "DNS:a*.example.com", "ab.example.com", -1},   // no partial wildcards
        {"host.example", "DNS:other.example", "host.example", -1},  // no CN fallback beside SANs
        {"host.example", "", "host.example", 0},              // CN when there are no SANs
        {"*.example.net", "", "w.example.net", 0},
        {"127.0.0.1", "", "127.0.0.1", 0},
        {"other", "DNS:localhost", "127.0.0.1", -1},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string cert, key;
        // The running number gives each case its own file name: hc0, hc1 and so on.
        ASSERT_TRUE(peers::make_cert(sp.pki, "hc" + std::to_string(i++), c.cn, c.san, cert, key, true));
        X509 *x = load_cert(cert);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(dl_cert_check_host(x, c.host), c.want) << c.san << " / " << c.host;
        X509_free(x);
    }
}

// TLS handshakes against nginx.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_handle();
        ASSERT_TRUE(shared().ok);
    }
    int handshake(int port, const std::string &host, int method, int verify, int check_host,
                  const std::string &cadir, const std::string &client = std::string()) {
        int s = dl_connect("127.0.0.1", port, 0, 5);
        if (s <= 0)
            return s;
        SSL *ssl = nullptr;
        SSL_CTX *ctx = nullptr;
        // An empty client path becomes a null pointer, meaning that no client certificate was
        // asked for; a path to a missing file is a different case and is tested separately.
        int r = dl_do_SSL_connect(s, client.empty() ? nullptr : client.c_str(), cadir.c_str(), method, verify,
                                  check_host, host.c_str(), &ssl, &ctx);
        // ssl and ctx are released here only after success. The socket was opened by this function
        // and is closed on both outcomes, after the TLS shutdown that still needs it.
        if (r == 0) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        }
        close(s);
        return r;
    }
};

TEST_F(TlsTest, VerificationHostAndMethods) {
    SharedPki &sp = shared();
    testutil::TempDir t;
    peers::NginxOptions o;
    o.https = true;
    peers::Nginx ng;
    ASSERT_TRUE(ng.start(t / "ng", o, &sp.pki));
    // bad holds a CA that did not sign the server certificate, so with verification on the chain
    // cannot be built and the result is -23, distinct from the -3 of a host mismatch.
    const std::string ca = sp.pki.ca_dir, bad = sp.other.ca_dir;
    EXPECT_EQ(handshake(ng.port(), "localhost", 3, 1, 1, ca), 0);
    EXPECT_EQ(handshake(ng.port(), "127.0.0.1", 3, 1, 1, ca), 0);
    EXPECT_EQ(handshake(ng.port(), "localhost", 3, 1, 1, bad), -23);
    EXPECT_EQ(handshake(ng.port(), "localhost", 3, 0, 1, bad), 0);  // no verification asked
    EXPECT_EQ(handshake(ng.port(), "wrong.example", 3, 1, 1, ca), -3);
    EXPECT_TRUE(logged("[DCMN]Common name and subject alt name doesn't match host name\n"));
    EXPECT_EQ(handshake(ng.port(), "wrong.example", 3, 1, 0, ca), 0);
    EXPECT_EQ(handshake(ng.port(), "wrong.example", 3, 0, 1, ca), 0);  // host check needs verify
    for (int m : {0, 3, 4, 5})
        EXPECT_EQ(handshake(ng.port(), "localhost", m, 1, 1, ca), 0) << m;
    // These are method numbers that dl_ssl_method_min_version answers with -1; the open fails
    // although the server and the CA are fine.
    for (int m : {1, 2, 6})
        EXPECT_EQ(handshake(ng.port(), "localhost", m, 1, 1, ca), -3) << m;
    // Cipher settings: empty -> DEFAULT, unusable -> the fixed fallback list.
    SET_TEXT(g_durl.handle.ssl_cipher, "");
    EXPECT_EQ(handshake(ng.port(), "localhost", 3, 1, 1, ca), 0);
    SET_TEXT(g_durl.handle.ssl_cipher, "NO-SUCH-CIPHER");
    EXPECT_EQ(handshake(ng.port(), "localhost", 3, 1, 1, ca), 0);
    SET_TEXT(g_durl.handle.ssl_cipher, "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_EQ(handshake(ng.port(), "localhost", 3, 1, 1, ca), 0);
    // A client certificate path that does not exist: no certificate is sent.
    EXPECT_EQ(handshake(ng.port(), "localhost", 3, 1, 1, ca, t / "missing.pem"), 0);
    EXPECT_TRUE(logged("[DCMN]Https ca serverfile file no exist\n"));
}

TEST_F(TlsTest, ClientCertificateRequired) {
    // s_server -Verify ends a handshake without an acceptable client
    // certificate with an alert (TLS 1.2: handshake_failure, unknown_ca).
    SharedPki &sp = shared();
    testutil::TempDir t;
    peers::SServer s;
    // TLS 1.2 is forced because there the server judges the client certificate before it sends its
    // Finished message, so the refusal arrives while the client is still in the handshake and
    // shows up as -24.
    ASSERT_TRUE(s.start(t.path(), sp.pki, t / "s.log", {"-Verify", "1", "-verify_return_error", "-CAfile", sp.pki.ca_cert, "-tls1_2"}));
    const std::string ca = sp.pki.ca_dir;
    EXPECT_EQ(handshake(s.port(), "localhost", 3, 1, 1, ca), -24);
    EXPECT_EQ(handshake(s.port(), "localhost", 3, 1, 1, ca, sp.pki.client_pem), 0);
    std::string cert, key;
    ASSERT_TRUE(peers::make_cert(sp.other, "stranger", "stranger", "", cert, key, true));
    // Certificate and key go into one file because the client takes a single path for both. The
    // server accepts only sp.pki's CA, so this pair, valid in itself, is refused like a missing
    // one.
    testutil::write_file(t / "stranger.pem", testutil::read_file(cert) + testutil::read_file(key));
    EXPECT_EQ(handshake(s.port(), "localhost", 3, 1, 1, ca, t / "stranger.pem"), -24);
    // A file that exists but holds no certificate is an error.
    testutil::write_file(t / "junk.pem", "junk");
    EXPECT_EQ(handshake(s.port(), "localhost", 3, 1, 1, ca, t / "junk.pem"), -3);
}

// In TLS 1.3 the client completes its side before the server has judged the certificate, so the
// alert comes after a handshake that looked successful. The open must still report it, with -24,
// instead of leaving it to the first body read.
TEST_F(TlsTest, Tls13RefusalOfTheClientCertificateEndsTheOpen) {
    SharedPki &sp = shared();
    testutil::TempDir t;
    testutil::write_file(t / "f.txt", "secret");
    peers::SServer s;
    ASSERT_TRUE(s.start(t.path(), sp.pki, t / "s.log", {"-Verify", "1", "-verify_return_error", "-CAfile", sp.pki.ca_cert, "-tls1_3"}));
    SET_TEXT(g_durl.handle.ssl_user_path, sp.pki.ca_dir);
    g_durl.handle.ssl_trust = 1;
    g_durl.handle.ssl_check_host = 1;
    Fetch f = fetch(s.url("/f.txt"));
    EXPECT_EQ(f.open_rc, -1);
    EXPECT_EQ(f.code, -24);
    // Only the client certificate changes between the two fetches; the trust settings from above
    // stay in force.
    SET_TEXT(g_durl.handle.ssl_ca_usefile, sp.pki.client_pem);
    f = fetch(s.url("/f.txt"));
    EXPECT_EQ(f.open_rc, 0) << f.code;
    EXPECT_NE(f.body.find("secret"), std::string::npos);
}

// Phone paths of the client certificate and the CA directory are looked up
// under the emulated phone, also when deciding whether a file exists.
TEST_F(TlsTest, PhoneDefaultsForTheClientCertificateAndTheCaDirectory) {
    SharedPki &sp = shared();
    testutil::TempDir t;
    testutil::write_file(t / "f.txt", "secret");
    const std::string root = t / "phone";
    std::filesystem::create_directories(root + "/config/certs/phonedev");
    std::filesystem::copy(sp.pki.ca_dir, root + "/config/certs/phoneca", std::filesystem::copy_options::recursive);
    testutil::write_file(root + "/config/certs/mine.pem", testutil::read_file(sp.pki.client_pem));
    testutil::write_file(root + "/config/certs/phonedev/WebServer.pem", testutil::read_file(sp.pki.client_pem));
    peers::SServer s;
    ASSERT_TRUE(s.start(t.path(), sp.pki, t / "s.log", {"-Verify", "1", "-verify_return_error", "-CAfile", sp.pki.ca_cert, "-tls1_3"}));
    const char *old_root = getenv("PHONE_ROOT");
    // setenv may invalidate the pointer from getenv, so the text is copied first. Afterwards
    // old_root only tells whether the variable was set at all.
    std::string saved = old_root ? old_root : "";
    setenv("PHONE_ROOT", root.c_str(), 1);
    struct Case {
        const char *usefile;
        int use_default;
        int code;
        const char *message;  // logged, or nullptr for none of the two
    } cases[] = {
        {"/config/certs/mine.pem", 1, 0, nullptr},
        {"/config/certs/missing.pem", 1, 0, "[DCMN]Cert not exist use default!\n"},
        {"/config/certs/missing.pem", 0, -24, "[DCMN]Cert not exist, will no send client cert!\n"},
    };
    // The reset empties the log, so each case sees its own messages, and clears ssl_user_path, so
    // the CA directory falls back to phoneca each time. The loop uses EXPECT only: an ASSERT would
    // return early and leave PHONE_ROOT changed for later tests.
    for (const Case &c : cases) {
        reset_handle();
        g_durl.handle.ssl_trust = 1;
        g_durl.handle.ssl_check_host = 1;
        g_durl.handle.use_default_cert = c.use_default;
        SET_TEXT(g_durl.handle.ssl_ca_usefile, c.usefile);
        Fetch f = fetch(s.url("/f.txt"));
        EXPECT_EQ(f.code, c.code) << c.usefile << " " << c.use_default;
        if (c.code == 0) {
            EXPECT_NE(f.body.find("secret"), std::string::npos);
        }
        EXPECT_TRUE(logged("[DCMN]Trust cert not exist use default!\n"));
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        } else {
            // The fragment is the common start of both client certificate messages, so one check
            // rules out either. The trust message begins differently and does not match.
            EXPECT_FALSE(logged("[DCMN]Cert not exist"));
        }
    }
    if (old_root)
        setenv("PHONE_ROOT", saved.c_str(), 1);
    else
        unsetenv("PHONE_ROOT");
}

TEST_F(ConnectTest, Ipv6LoopbackAndTheIpv6Switch) {
    // Port 0 lets the kernel choose, and getsockname reads the choice back. Nothing calls accept:
    // the kernel completes connections into the listen backlog, which is enough for a connect to
    // succeed.
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, (sockaddr *)&a, &len) != 0) {
        if (l >= 0)
            close(l);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    int port = ntohs(a.sin6_port);
    int s = dl_connect("::1", port, 1, 2);
    EXPECT_GT(s, 0);
    if (s > 0)
        close(s);
    g_durl.handle.net_preference = 1;
    s = dl_connect("::1", port, 1, 2);  // IPv4 lookup fails, the IPv6 list is used
    EXPECT_GT(s, 0);
    if (s > 0)
        close(s);
    EXPECT_EQ(dl_connect("::1", port, 0, 2), -20);  // IPv6 off: no address
    close(l);
}

TEST_F(TlsTest, SilentServerTimesOutTheHandshake) {
    // The handler has to outlast the client's 1 second limit. A TLS hello does not form a complete
    // HTTP request, so read_request waits up to 2500 ms for more; returning at once would close
    // the socket and test a disconnect instead of a time-out.
    ScriptServer srv([](int, int fd, ScriptServer &) { read_request(fd, 2500); });
    g_durl.handle.connect_timeout = 1;
    EXPECT_EQ(handshake(srv.port(), "localhost", 3, 1, 1, shared().pki.ca_dir), -3);
    EXPECT_TRUE(logged("[DCMN]SSL_connect select(read) error"));
}

}  // namespace
