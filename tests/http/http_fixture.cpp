/*
 * Drives the HTTP client against small scripted servers on loopback and records what it logs.
 * reset_handle puts the global handle into a known state and installs capture as log callback, so
 * it has to run before a test changes settings or asks logged. A ScriptServer serves its
 * connections one after another on its own thread, while fetch runs open, read and close on the
 * caller's thread. The log and the recorded requests each have a mutex because both threads can
 * reach them.
 */
#include "http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace httptest {

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_log;

// Formats before taking the lock, so the mutex covers only the append. A line longer than 4095
// characters is cut.
void capture(int, int, const char *fmt, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(g_log_mu);
    g_log.push_back(line);
}

}  // namespace

// A value that does not fit is cut to size - 1 characters and still terminated.
void set_text(char *field, size_t size, const std::string &value) {
    durl_lock();
    snprintf(field, size, "%s", value.c_str());
    durl_unlock();
}

void reset_handle() {
    durl_handle &h = g_durl.handle;
    durl_lock();
    pthread_mutex_t lock = h.lock;
    (void)lock;
    h.initialized = 1;
    h.challenge_limit = 2;
    h.data_trace = 0;
    h.ipv6_enable = 0;
    h.net_preference = 0;
    h.connect_timeout = 5;
    h.max_filesize = 512u * 1024 * 1024;
    h.use_own_resolver = 0;
    h.resolv_conf_path[0] = h.hosts_path[0] = '\0';
    h.ssl_version = 3;
    h.ssl_trust = 0;
    h.ssl_check_host = 0;
    h.use_default_cert = 0;
    h.ssl_user_path[0] = h.ssl_ca_usefile[0] = h.ssl_cipher[0] = h.ssl_passwd[0] = '\0';
    h.max_redirects = 5;
    snprintf(h.user_agent, sizeof h.user_agent, "%s", "Corvane");
    h.addition_body[0] = '\0';
    durl_unlock();
    // The log function drops lines until both initialized and log_cb are set, so without these
    // nothing would reach capture.
    g_durl.initialized = 1;
    g_durl.log_module = 4;
    g_durl.log_cb = capture;
    std::lock_guard<std::mutex> l(g_log_mu);
    g_log.clear();
}

// Returns a copy, so callers can walk the lines without holding the mutex while other threads go
// on logging.
std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> l(g_log_mu);
    return g_log;
}

bool logged(const std::string &fragment) {
    for (const auto &l : log_lines())
        if (l.find(fragment) != std::string::npos)
            return true;
    return false;
}

bool send_all(int fd, const std::string &data) {
    size_t at = 0;
    while (at < data.size()) {
        // send may take only part of the data, so the loop continues from at. MSG_NOSIGNAL turns a
        // peer that has closed into an error return; otherwise SIGPIPE would end the test process.
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += (size_t)n;
    }
    return true;
}

// Reads until headers and body are complete. On time-out, close or error it returns what has
// arrived, possibly nothing, so callers cannot tell these apart. timeout_ms limits each wait, not
// the whole call.
std::string read_request(int fd, int timeout_ms) {
    std::string got;
    size_t need = std::string::npos;
    char buf[65536];
    for (;;) {
        if (need != std::string::npos && got.size() >= need)
            return got;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return got;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return got;
        got.append(buf, (size_t)n);
        size_t end = got.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            size_t cl = 0;
            std::string head = got.substr(0, end);
            for (const char *key : {"Content-Length: ", "content-length: "}) {
                size_t p2 = head.find(key);
                if (p2 != std::string::npos)
                    cl = std::stoul(head.substr(p2 + strlen(key)));
            }
            // With "POST / HTTP/1.1", one line "Content-Length: 3" and the body "abc", end is 34
            // and need is 34 + 4 + 3 = 41. Without a length header cl stays 0 and the request ends
            // at the blank line.
            need = end + 4 + cl;
        }
    }
}

// The socket listens before the constructor returns, so a client can connect even if the thread
// has not run yet. Port 0 in the bind makes the kernel pick a free one.
ScriptServer::ScriptServer(Handler h) : handler_(std::move(h)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, (sockaddr *)&a, sizeof a) == 0 && listen(listen_fd_, 16) == 0 &&
        getsockname(listen_fd_, (sockaddr *)&a, &len) == 0)
        port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

// The join comes before the close so that loop never polls a closed descriptor. It waits for a
// running handler, or up to about 50 ms for an idle poll.
ScriptServer::~ScriptServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

std::string ScriptServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The request is read outside the lock, so a slow client does not block requests(). It is stored
// before the handler replies.
std::string ScriptServer::take_request(int fd) {
    std::string r = read_request(fd);
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(r);
    return r;
}

std::vector<std::string> ScriptServer::requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

void ScriptServer::loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        int index = accepted_++;
        // The handler gets the zero-based connection number, so a script can answer each
        // connection differently. The descriptor belongs to this loop, which closes it afterwards.
        handler_(index, fd, *this);
        close(fd);
    }
}

// The caller owns the server and has to delete it, which also stops its thread. reply is captured
// by value because the handler outlives this call.
ScriptServer *canned(const std::string &reply) {
    return new ScriptServer([reply](int, int fd, ScriptServer &s) {
        s.take_request(fd);
        send_all(fd, reply);
    });
}

// A negative type selects the plain open, others the extended one. After a failed open there is no
// read or close; code is then the open's, and a failing read replaces it later.
Fetch fetch(const std::string &url, int type, const char *extra_headers, const char *extra_body, int method,
            int read_size) {
    Fetch f;
    // info.url is a non-const pointer, so it gets a private copy that outlives the open and the
    // reads.
    std::string u = url;
    dl_url_info info{};
    info.method = method;
    info.url = &u[0];
    info.extra_headers = const_cast<char *>(extra_headers);
    info.extra_body = const_cast<char *>(extra_body);
    char location[DL_LOCATION_SIZE] = "";
    dl_result res{};
    dl_http_ctx *s = nullptr;
    if (type >= 0) {
        dl_http_ex_param p{&info, type};
        f.open_rc = dl_http_open_ex(&s, &p, location, &res);
    } else {
        f.open_rc = dl_http_open(&s, &info, location, &res);
    }
    f.code = res.code;
    f.location = location;
    if (f.open_rc != 0)
        return f;
    std::unique_ptr<char[]> buf(new char[(size_t)read_size]);
    for (;;) {
        dl_result rr{};
        int n = dl_http_read(s, buf.get(), read_size, &rr);
        // Ends up as the result of the last read: 0 for a normal end, negative for an error. Body
        // data read before an error is kept.
        f.read_rc = n;
        if (n <= 0) {
            if (n < 0)
                f.code = rr.code;
            break;
        }
        f.body.append(buf.get(), (size_t)n);
    }
    dl_http_close(s);
    return f;
}

}  // namespace httptest
