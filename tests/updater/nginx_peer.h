// nginx on loopback for the updater's end-to-end tests and benchmark: one
// plain HTTP server and one HTTPS server (with a certificate of a test CA made
// with the openssl tool) serving the files of a directory. Ports are chosen
// at run time; the server is started and stopped by its owner.
#pragma once

#include "test_util.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace peertest {

// Runs one nginx child process out of a directory supplied by the caller: the constructor lays out
// www, tmp and pki below it, start() writes nginx.conf there and forks the server, and stop() or
// the destructor ends it. make_pki() has to succeed before start(true), because the TLS server
// block names the key and certificate it writes. Files put under www() are reached through url()
// and https_url(), which are useful only once start() has picked the ports.
class Nginx {
public:
    explicit Nginx(const std::string &dir) : dir_(dir) {
        // Each mkdir makes a single level and its result is ignored, so dir itself must exist,
        // while a subdirectory left by an earlier run does no harm.
        mkdir((dir_ + "/www").c_str(), 0755);
        mkdir((dir_ + "/tmp").c_str(), 0755);
        mkdir((dir_ + "/pki").c_str(), 0755);
    }
    ~Nginx() { stop(); }

    // A test CA and a server certificate for 127.0.0.1; false when openssl fails.
    bool make_pki() {
        std::string p = dir_ + "/pki/";
        // The && chain stops at the first failing step. The path stands in single quotes, so it
        // must not contain one itself. The address goes into subjectAltName through ext.cnf
        // because TLS clients match an IP address against that extension.
        std::string cmd =
            "cd '" + p + "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Phone Test CA' "
            "-keyout ca.key -out ca.crt >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
            "-out server.csr >/dev/null 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out server.crt >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }
    std::string ca_cert() const { return dir_ + "/pki/ca.crt"; }

    bool start(bool tls = false) {
        http_port_ = testutil::free_port();
        // Without daemon and master mode the forked child is the server itself, so pid_ is the
        // right process for stop() to signal and wait for. The temp paths keep nginx inside dir_.
        std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                           "pid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log;\n"
                           "events { worker_connections 64; }\nhttp {\n access_log off;\n"
                           " client_body_temp_path " + dir_ + "/tmp/body;\n"
                           " proxy_temp_path " + dir_ + "/tmp/proxy;\n"
                           " fastcgi_temp_path " + dir_ + "/tmp/fcgi;\n"
                           " uwsgi_temp_path " + dir_ + "/tmp/uwsgi;\n"
                           " scgi_temp_path " + dir_ + "/tmp/scgi;\n"
                           " sendfile on;\n"
                           " server { listen 127.0.0.1:" + std::to_string(http_port_) +
                           "; root " + dir_ + "/www; }\n";
        if (tls) {
            https_port_ = testutil::free_port();
            conf += " server { listen 127.0.0.1:" + std::to_string(https_port_) +
                    " ssl; root " + dir_ + "/www;\n  ssl_certificate " + dir_ +
                    "/pki/server.crt;\n  ssl_certificate_key " + dir_ + "/pki/server.key; }\n";
        }
        conf += "}\n";
        testutil::write_file(dir_ + "/nginx.conf", conf);
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(),
                  (char *)nullptr);
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
        // wait until it answers
        for (int i = 0; i < 200; i++) {
            if (testutil::file_exists(dir_ + "/nginx.pid"))
                return true;
            int st;
            // A server that died early is reaped here, and clearing pid_ keeps stop() from
            // signalling a number the system may reuse.
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After 200 rounds of 10 ms, about two seconds, pid_ stays set so that stop() can still
        // end the slow server.
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            // Waiting reaps the child, and the reset makes a second call, such as the
            // destructor's, do nothing.
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    std::string www() const { return dir_ + "/www"; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    std::string https_url(const std::string &path) const {
        return "https://127.0.0.1:" + std::to_string(https_port_) + path;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int http_port_ = 0, https_port_ = 0;
};

}  // namespace peertest
