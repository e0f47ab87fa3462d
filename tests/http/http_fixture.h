// Shared pieces of the HTTP client tests: handle settings, captured log
// lines, a scripted TCP server on loopback and small client helpers.
#pragma once

#include "dl_config.h"
#include "dl_http.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// Resets the handle to the defaults a started library has (5 s waits here).
void reset_handle();
void set_text(char *field, size_t size, const std::string &value);
#define SET_TEXT(field, value) httptest::set_text(field, sizeof(field), value)

// Log lines written since the last reset_handle().
std::vector<std::string> log_lines();
bool logged(const std::string &fragment);

// Reads one request (head, and the body by its Content-Length) from fd.
std::string read_request(int fd, int timeout_ms = 5000);
bool send_all(int fd, const std::string &data);

// Accepts connections one after another on 127.0.0.1 and hands each to the
// handler with its number (0, 1, ...); the connection is closed when the
// handler returns. requests() holds what read_request() returned for each.
class ScriptServer {
public:
    using Handler = std::function<void(int index, int fd, ScriptServer &self)>;
    explicit ScriptServer(Handler h);
    ~ScriptServer();
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    // Reads a request and records it.
    std::string take_request(int fd);
    std::vector<std::string> requests();
    int connections() const { return accepted_; }

private:
    void loop();
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A server that answers every connection with the same bytes.
ScriptServer *canned(const std::string &reply);

struct Fetch {
    int open_rc = 0;
    int code = 0;       // result code after the open (or the failing read)
    std::string body;
    int read_rc = 0;    // last dl_http_read result
    std::string location;
};

// Opens url (with the request type when type >= 0) and reads the whole body.
Fetch fetch(const std::string &url, int type = -1, const char *extra_headers = nullptr,
            const char *extra_body = nullptr, int method = 0, int read_size = 65536);

}  // namespace httptest
