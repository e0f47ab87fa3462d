// A scripted HTTP server on loopback for unit tests: every request gets the
// same canned response. Runs on its own thread; the port is chosen at run
// time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace httptest {

// Listens on loopback and answers one connection at a time on a background thread, sending a
// scripted response and closing the connection after each request. The constructor has the port
// ready before it returns, so url() can be used at once. requests_ both counts requests and
// selects the next response; received_ is shared with the test's thread and therefore guarded by
// mu_.
class TinyHttp {
public:
    explicit TinyHttp(std::string response) : TinyHttp(std::vector<std::string>{std::move(response)}) {}
    // Answers the n-th request with responses[n] (the last one from then on).
    explicit TinyHttp(std::vector<std::string> responses) : responses_(std::move(responses)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero here, so the kernel picks a free port and getsockname reads it
        // back.
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 8);
        // Started last, because serve() polls fd_ straight away and needs it listening.
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttp() {
        stop_ = true;
        // Joined before close, so that serve() cannot use a closed descriptor. An idle thread
        // notices stop_ within one 50 ms poll.
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int requests() const { return requests_; }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> g(mu_);
        return received_;
    }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string req;
            char buf[4096];
            // Reads up to the blank line that ends the headers. Two seconds of silence or a closed
            // peer ends the wait too, and what has arrived is still recorded and answered.
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0)
                    break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, (size_t)n);
            }
            // With two responses, requests 0, 1, 2 get entries 0, 1, 1. The list must hold at
            // least one entry.
            size_t i = (size_t)requests_ < responses_.size() ? (size_t)requests_ : responses_.size() - 1;
            {
                std::lock_guard<std::mutex> g(mu_);
                received_.push_back(req);
            }
            // Counted before the send, so a client that has its answer finds its request in
            // requests() and received().
            requests_++;
            const std::string &response = responses_[i];
            // MSG_NOSIGNAL keeps a client that hung up early from ending the test process with
            // SIGPIPE.
            send(c, response.data(), response.size(), MSG_NOSIGNAL);
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    std::vector<std::string> responses_;
    std::mutex mu_;
    std::vector<std::string> received_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace httptest
