// The peer starters themselves, checked with curl.
#include "test_peers.h"
#include "test_util.h"

#include <gtest/gtest.h>

using testutil::run;

namespace {

// The result is curl's standard output alone, so a failed transfer shows up as an empty or
// different body. The time limit keeps a server that never answers from hanging the test.
std::string curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {testutil::which("curl"), "-s", "-S", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).out;
}

TEST(Peers, NginxStaticRedirectPutAndTls) {
    testutil::TempDir t;
    peers::Pki pki;
    ASSERT_TRUE(peers::make_pki(t / "pki", pki));
    peers::NginxOptions o;
    o.dav = true;
    // The port is not known here; Nginx::start picks one and puts it in place of @PORT@.
    o.server_extra = "location = /old { return 301 http://127.0.0.1:@PORT@/a.txt; }";
    peers::Nginx n;
    ASSERT_TRUE(n.start(t / "ng", o));
    testutil::write_file(n.root() + "/a.txt", "hello");
    EXPECT_EQ(curl({n.url("/a.txt")}), "hello");
    EXPECT_EQ(curl({"-L", n.url("/old")}), "hello");
    // The directory up does not exist yet. Setting o.dav also turns on create_full_put_path, which
    // lets nginx create it for the upload.
    curl({"-T", t / "pki/ca.crt", n.url("/up/ca.crt")});
    EXPECT_EQ(testutil::read_file(n.root() + "/up/ca.crt"), testutil::read_file(pki.ca_cert));
    n.stop();

    peers::NginxOptions s;
    s.https = true;
    s.verify_client = true;
    peers::Nginx ns;
    ASSERT_TRUE(ns.start(t / "ngs", s, &pki));
    testutil::write_file(ns.root() + "/a.txt", "secret");
    EXPECT_EQ(curl({"--cacert", pki.ca_cert, "--cert", pki.client_cert, "--key", pki.client_key,
                    "https://localhost:" + std::to_string(ns.port()) + "/a.txt"}),
              "secret");
    // The address matches the IP entry in the server certificate, so what fails here is the absent
    // client certificate. nginx then answers with an error page, hence a test for inequality.
    EXPECT_NE(curl({"--cacert", pki.ca_cert, ns.url("/a.txt")}), "secret");
}

TEST(Peers, SServerAndLighttpdCgi) {
    testutil::TempDir t;
    peers::Pki pki;
    ASSERT_TRUE(peers::make_pki(t / "pki", pki));
    testutil::write_file(t / "f.txt", "www");
    peers::SServer s;
    ASSERT_TRUE(s.start(t.path(), pki, t / "s_server.log"));
    std::string out = curl({"--cacert", pki.ca_cert, s.url("/f.txt")});
    EXPECT_NE(out.find("www"), std::string::npos) << out;
    s.stop();

    peers::Lighttpd l;
    ASSERT_TRUE(l.start(t / "lt"));
    testutil::write_file(t / "up.bin", "payload");
    std::string reply = curl({"-F", "upload=@" + t / "up.bin", l.url("/upload.cgi")});
    // The script counts the raw multipart body, with boundaries and part headers, so the number is
    // larger than the 7 bytes of the uploaded file.
    EXPECT_EQ(reply, "stored " + std::to_string(l.upload_body().size()));
    EXPECT_NE(l.upload_body().find("payload"), std::string::npos);
    EXPECT_NE(l.upload_type().find("multipart/form-data"), std::string::npos);
}

}  // namespace
