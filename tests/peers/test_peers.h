// Real servers on loopback for tests: a throw-away PKI made with `openssl req`,
// and nginx, `openssl s_server -WWW` and lighttpd (with CGI) run as private
// instances (own config, prefix, pid and logs in a directory the caller owns)
// on ports chosen at run time. Every server is stopped through the pid it was
// started with; destructors stop what is still running.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace peers {

// A CA and two certificates signed by it, all PEM files under dir.
struct Pki {
    std::string dir;
    std::string ca_cert, ca_key;
    std::string ca_dir;        // directory holding ca_cert under its hashed name ("<hash>.0")
    std::string server_cert, server_key;
    std::string client_cert, client_key;
    std::string client_pem;    // client certificate and key in one file
};

struct PkiOptions {
    // subjectAltName of the server certificate; empty: none at all.
    std::string server_san = "DNS:localhost,IP:127.0.0.1";
    std::string server_cn = "localhost";
    std::string client_cn = "phone";
    int days = 30;
};

// Builds the files; false (with a message on stderr) when openssl fails.
bool make_pki(const std::string &dir, Pki &out, const PkiOptions &opt = PkiOptions());
// One more certificate for cn/san signed by the CA of pki (cert and key paths
// out); ec: a P-256 key (quick to make) instead of RSA 2048.
bool make_cert(const Pki &pki, const std::string &name, const std::string &cn,
               const std::string &san, std::string &cert, std::string &key, bool ec = false);

// A started program: stop() sends sig (SIGTERM; SIGKILL after 3 s) to that pid only.
class Process {
public:
    Process() = default;
    ~Process() { stop(); }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // argv[0] is looked up on PATH; stdout and stderr go to log_path.
    bool start(const std::vector<std::string> &argv, const std::string &cwd,
               const std::string &log_path);
    void stop(int sig = 15);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Waits until 127.0.0.1:port accepts a connection (at most timeout_ms).
bool wait_port(int port, int timeout_ms = 5000);

struct NginxOptions {
    std::string root;            // document root; empty: <dir>/html (created)
    bool https = false;          // TLS with pki.server_cert/key
    bool verify_client = false;  // ssl_verify_client on, against pki.ca_cert
    bool dav = false;            // PUT/DELETE/MKCOL allowed everywhere (dav_methods)
    std::string server_extra;    // extra directives inside server { }, e.g. locations;
                                 // "@PORT@" is replaced by the port
    std::string http_extra;      // extra directives inside http { }
};

class Nginx {
public:
    ~Nginx() { stop(); }
    // Starts nginx with its own prefix in dir (config, pid, logs, temp paths).
    bool start(const std::string &dir, const NginxOptions &opt, const Pki *pki = nullptr);
    void stop();
    int port() const { return port_; }
    const std::string &root() const { return root_; }
    // "http://127.0.0.1:<port>" + path (https:// when started with TLS).
    std::string url(const std::string &path = "/") const;
    std::string error_log() const;

private:
    Process proc_;
    std::string dir_, root_;
    int port_ = 0;
    bool https_ = false;
};

// openssl s_server -WWW: HTTP/1.0 over TLS, files relative to root, the body
// ends when the connection closes.
class SServer {
public:
    ~SServer() { stop(); }
    bool start(const std::string &root, const Pki &pki, const std::string &log_path,
               const std::vector<std::string> &extra_args = {});
    void stop() { proc_.stop(); }
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;

private:
    Process proc_;
    int port_ = 0;
};

// lighttpd with mod_cgi; "/upload.cgi" stores each request body (raw, as
// received) in <dir>/uploads/body and its CONTENT_TYPE in <dir>/uploads/type,
// then answers 200 "stored <n>".
class Lighttpd {
public:
    ~Lighttpd() { stop(); }
    bool start(const std::string &dir);
    void stop() { proc_.stop(); }
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    std::string upload_body() const;
    std::string upload_type() const;

private:
    Process proc_;
    std::string dir_;
    int port_ = 0;
};

}  // namespace peers
