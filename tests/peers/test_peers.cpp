/*
 * Builds test certificates with the openssl command line and runs nginx, openssl s_server and
 * lighttpd as child processes. Each server's start picks a free port, launches the program through
 * Process and polls until the port answers. Between picking the port and the server binding it
 * another program may take it, so a start makes up to three attempts, each with a new port. When
 * all three fail, the port is set to 0 and start returns false. The certificates must exist before
 * a TLS server starts, because its configuration or arguments name their files.
 */
#include "test_peers.h"

#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace peers {

namespace {

// A name without a slash is looked up first. If the lookup finds nothing, the bare name is passed
// on and the failure shows in the result. argv must hold at least the program name; it is taken by
// value because that entry may be rewritten.
testutil::RunResult run_prog(std::vector<std::string> argv) {
    if (argv[0].find('/') == std::string::npos) {
        std::string full = testutil::which(argv[0]);
        if (!full.empty())
            argv[0] = full;
    }
    return testutil::run(argv, {}, std::string(), 60);
}

bool run_ok(const std::vector<std::string> &argv) {
    testutil::RunResult r = run_prog(argv);
    if (r.status != 0) {
        std::fprintf(stderr, "peers: %s failed (%d): %s\n", argv[0].c_str(), r.status, r.err.c_str());
        return false;
    }
    return true;
}

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty, or the loop would keep finding
// matches.
void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". Results of mkdir are ignored, so
// directories that exist already do no harm, but a real failure shows only when something is later
// written there.
void mkdirs(const std::string &path) {
    std::string cur;
    // The index runs one past the last character so that the final component, which has no slash
    // after it, is created too.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty())
                mkdir(cur.c_str(), 0755);
        }
        if (i < path.size())
            cur += path[i];
    }
}

}  // namespace

// Reads just dir, ca_cert and ca_key from pki, which is why make_pki can call it on a half-filled
// Pki. The two output paths are set before openssl runs, so they are filled in even when the
// result is false. Using a name again in the same directory overwrites its files.
bool make_cert(const Pki &pki, const std::string &name, const std::string &cn,
               const std::string &san, std::string &cert, std::string &key, bool ec) {
    cert = pki.dir + "/" + name + ".crt";
    key = pki.dir + "/" + name + ".key";
    std::string csr = pki.dir + "/" + name + ".csr";
    std::string ext = pki.dir + "/" + name + ".ext";
    // The extensions go into a file for the signing step, because openssl x509 -req does not by
    // default copy them from the request.
    std::string e = "basicConstraints=CA:FALSE\n";
    if (!san.empty())
        e += "subjectAltName=" + san + "\n";
    testutil::write_file(ext, e);
    std::vector<std::string> req = {"openssl", "req", "-new", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn};
    if (ec) {
        req.insert(req.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    } else {
        req.insert(req.end(), {"-newkey", "rsa:2048"});
    }
    // Signing needs the request file, so it runs only if the first command succeeded.
    // -CAcreateserial creates the CA's serial number file when there is none.
    return run_ok(req) &&
           run_ok({"openssl", "x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", pki.ca_key,
                   "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext});
}

// The order matters: the CA paths are set and the CA is created first, then make_cert signs the
// server and client certificates with it. A false return can leave some of the files and fields in
// place.
bool make_pki(const std::string &dir, Pki &p, const PkiOptions &opt) {
    mkdirs(dir);
    p.dir = dir;
    p.ca_cert = dir + "/ca.crt";
    p.ca_key = dir + "/ca.key";
    p.ca_dir = dir + "/cadir";
    if (!run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p.ca_key, "-out",
                 p.ca_cert, "-days", std::to_string(opt.days), "-subj", "/CN=Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
        return false;
    if (!make_cert(p, "server", opt.server_cn, opt.server_san, p.server_cert, p.server_key) ||
        !make_cert(p, "client", opt.client_cn, "", p.client_cert, p.client_key))
        return false;
    p.client_pem = dir + "/client.pem";
    testutil::write_file(p.client_pem, testutil::read_file(p.client_cert) + testutil::read_file(p.client_key));
    // Hashed CA directory.
    testutil::RunResult h = run_prog({"openssl", "x509", "-hash", "-noout", "-in", p.ca_cert});
    if (h.status != 0)
        return false;
    // openssl prints the hash followed by a newline, which must not end up in the file name.
    std::string hash = h.out.substr(0, h.out.find('\n'));
    mkdirs(p.ca_dir);
    // OpenSSL looks up a CA in a directory by subject hash plus a counter from 0, so a hash of
    // 1a2b3c4d needs the file name 1a2b3c4d.0.
    testutil::write_file(p.ca_dir + "/" + hash + ".0", testutil::read_file(p.ca_cert));
    return true;
}

// True means that the fork worked, not that the program runs: a failed chdir or exec ends the
// child later with status 126 or 127, and callers notice because the port never answers. An
// earlier child is stopped first, so one object owns at most one process.
bool Process::start(const std::vector<std::string> &argv, const std::string &cwd, const std::string &log_path) {
    stop();
    // These pointers refer to the strings in argv, which outlive the fork. execvp needs the
    // closing null pointer.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // In a process group of its own the child does not get the terminal's Ctrl-C, so ending it
        // is left to stop().
        setpgid(0, 0);
        // Opened before the chdir below, so a relative log path is resolved against the caller's
        // directory. Appending keeps the output of earlier attempts.
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int nul = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (nul >= 0)
            dup2(nul, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers that the child copied from the test
        // process.
        _exit(127);
    }
    pid_ = pid;
    return true;
}

// Polls up to 300 times at 10 ms, about 3 s, before turning to SIGKILL. waitpid also reaps the
// child, so no zombie stays behind.
void Process::stop(int sig) {
    // Makes repeated calls harmless, and keeps -1 away from kill(), where it would mean every
    // process the caller may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    // This wait can block because SIGKILL cannot be caught or ignored.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool wait_port(int port, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // Each try takes a new socket, since one whose connect failed cannot be portably used
        // again.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
        // with no listener, a probe from the same ephemeral port connects to itself
        sockaddr_in self{};
        socklen_t sl = sizeof self;
        // Both port numbers are in network byte order, so they compare without conversion.
        if (ok && getsockname(s, (sockaddr *)&self, &sl) == 0 && self.sin_port == a.sin_port)
            ok = false;
        close(s);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---- nginx

namespace {

// nginx writes its pid file only once its listening sockets are bound: until
// then the port may still belong to someone else (it was free when chosen).
bool wait_pid_file(const Process &proc, const std::string &path, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Comparing with the child's own pid rules out a pid file left in the directory by an earlier
    // run. It works because nginx runs with "daemon off" and so keeps the pid it was forked with.
    const std::string want = std::to_string(proc.pid());
    while (std::chrono::steady_clock::now() < end) {
        std::string got = testutil::read_file(path);
        if (got.substr(0, got.find('\n')) == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// The configuration is written anew for each attempt because it contains the port. Directories are
// created up front, and a missing pki is refused before any of its fields is used.
bool Nginx::start(const std::string &dir, const NginxOptions &opt, const Pki *pki) {
    stop();
    dir_ = dir;
    https_ = opt.https;
    root_ = opt.root.empty() ? dir + "/html" : opt.root;
    mkdirs(root_);
    mkdirs(dir + "/logs");
    mkdirs(dir + "/tmp");
    if ((opt.https || opt.verify_client) && !pki)
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = testutil::free_port();
        std::string c;
        // With "daemon off" the forked process stays the master, so its pid is the one that stop()
        // must signal.
        c += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
        // Started as root, nginx would switch its worker to an unprivileged user, who may have no
        // access to the caller's directory.
        if (geteuid() == 0)
            c += "user root root;\n";
        c += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/logs/error.log info;\n";
        c += "events { worker_connections 256; }\n";
        c += "http {\n  access_log " + dir + "/logs/access.log;\n";
        // Without these paths nginx would use its built-in locations, which an ordinary user may
        // not be able to write.
        c += "  client_body_temp_path " + dir + "/tmp/body;\n  proxy_temp_path " + dir + "/tmp/proxy;\n";
        c += "  fastcgi_temp_path " + dir + "/tmp/fcgi;\n  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n";
        c += "  scgi_temp_path " + dir + "/tmp/scgi;\n";
        c += "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 30;\n";
        // nginx refuses a duplicate of this directive, so the default is left out when the caller
        // sets one. 0 turns the size check off.
        if (opt.http_extra.find("client_max_body_size") == std::string::npos)
            c += "  client_max_body_size 0;\n";
        c += opt.http_extra + "\n";
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + (opt.https ? " ssl" : "") + ";\n";
        c += "    server_name localhost;\n    root " + root_ + ";\n";
        if (opt.https) {
            c += "    ssl_certificate " + pki->server_cert + ";\n    ssl_certificate_key " + pki->server_key + ";\n";
            if (opt.verify_client)
                c += "    ssl_verify_client on;\n    ssl_client_certificate " + pki->ca_cert + ";\n";
        }
        if (opt.dav)
            c += "    dav_methods PUT DELETE MKCOL;\n    create_full_put_path on;\n    dav_access user:rw group:r all:r;\n";
        // Works on a copy so that the placeholder is still there for the next attempt and its new
        // port.
        std::string extra = opt.server_extra;
        replace_all(extra, "@PORT@", std::to_string(port_));
        c += extra + "\n  }\n}\n";
        std::string conf = dir + "/nginx.conf";
        testutil::write_file(conf, c);
        // -e covers messages that nginx writes before it has read error_log from the
        // configuration.
        if (!proc_.start({"nginx", "-p", dir + "/", "-c", conf, "-e", dir + "/logs/error.log"}, dir,
                         dir + "/logs/stdout.log"))
            return false;
        if (wait_pid_file(proc_, dir + "/nginx.pid", 3000) && wait_port(port_, 3000))
            return true;
        proc_.stop();
    }
    std::fprintf(stderr, "peers: nginx did not start: %s\n", testutil::read_file(error_log()).c_str());
    port_ = 0;
    return false;
}

void Nginx::stop() {
    // SIGQUIT: graceful stop of master and worker.
    proc_.stop(SIGQUIT);
}

// The path is appended as it is and must begin with a slash. With TLS, the numeric address passes
// curl's name check because the default server certificate lists IP:127.0.0.1.
std::string Nginx::url(const std::string &path) const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Nginx::error_log() const { return dir_ + "/logs/error.log"; }

// ---- openssl s_server

bool SServer::start(const std::string &root, const Pki &pki, const std::string &log_path,
                    const std::vector<std::string> &extra_args) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = testutil::free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept",
                                         "127.0.0.1:" + std::to_string(port_), "-cert", pki.server_cert,
                                         "-key", pki.server_key, "-WWW"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        // -WWW serves files relative to the working directory, so root is passed as the child's
        // cwd.
        if (!proc_.start(argv, root, log_path))
            return false;
        if (wait_port(port_, 3000))
            return true;
        proc_.stop();
    }
    port_ = 0;
    return false;
}

std::string SServer::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// ---- lighttpd + CGI

bool Lighttpd::start(const std::string &dir) {
    // Sets up the document root and the CGI script once, then writes a configuration for each port
    // tried.
    dir_ = dir;
    mkdirs(dir + "/www");
    mkdirs(dir + "/uploads");
    std::string cgi = dir + "/www/upload.cgi";
    // The script reads CONTENT_LENGTH bytes if that is given and otherwise reads to the end of
    // input. dir is pasted into quoted Python strings, so it must not contain quotes or
    // backslashes.
    testutil::write_file(cgi,
                         "#!/usr/bin/python3\n"
                         "import os, sys\n"
                         "n = int(os.environ.get('CONTENT_LENGTH') or 0)\n"
                         "data = sys.stdin.buffer.read(n) if n else sys.stdin.buffer.read()\n"
                         "open('" + dir + "/uploads/body', 'wb').write(data)\n"
                         "open('" + dir + "/uploads/type', 'w').write(os.environ.get('CONTENT_TYPE', ''))\n"
                         "sys.stdout.write('Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\nstored %d' % len(data))\n");
    // cgi.assign below maps .cgi to an empty interpreter, so lighttpd executes the file itself and
    // needs the execute bit.
    chmod(cgi.c_str(), 0755);
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = testutil::free_port();
        std::string c;
        c += "server.document-root = \"" + dir + "/www\"\n";
        c += "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) + "\n";
        c += "server.pid-file = \"" + dir + "/lighttpd.pid\"\n";
        c += "server.errorlog = \"" + dir + "/error.log\"\n";
        c += "server.upload-dirs = ( \"" + dir + "/uploads\" )\n";
        c += "server.modules = ( \"mod_cgi\" )\n";
        c += "cgi.assign = ( \".cgi\" => \"\" )\n";
        std::string conf = dir + "/lighttpd.conf";
        testutil::write_file(conf, c);
        // -D keeps lighttpd in the foreground, so the pid held by proc_ remains the server's.
        if (!proc_.start({"lighttpd", "-D", "-f", conf}, dir, dir + "/stdout.log"))
            return false;
        if (wait_port(port_, 3000))
            return true;
        proc_.stop();
    }
    std::fprintf(stderr, "peers: lighttpd did not start: %s\n", testutil::read_file(dir + "/error.log").c_str());
    port_ = 0;
    return false;
}

std::string Lighttpd::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The script writes both files before it replies, so they can be read once the request has
// finished. Each request overwrites the one before.
std::string Lighttpd::upload_body() const { return testutil::read_file(dir_ + "/uploads/body"); }
std::string Lighttpd::upload_type() const { return testutil::read_file(dir_ + "/uploads/type"); }

}  // namespace peers
