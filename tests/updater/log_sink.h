// A system-log socket for tests: a datagram socket bound at the emulated
// phone's /dev/log that collects the lines a program logs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace logtest {

class LogSink {
public:
    explicit LogSink(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        if (path.size() < sizeof a.sun_path) {
            memcpy(a.sun_path, path.c_str(), path.size());
            unlink(path.c_str());
            if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
        int big = 4 << 20;
        if (fd_ >= 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            // a datagram socket's queue is short: read it all the time, or
            // writers block
            reader_ = std::thread([this] { pump(); });
        }
    }
    ~LogSink() {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }

    // Every line received so far (after waiting wait_ms for more). A line is
    // queued on the socket once the logger's write returns, so taking what is
    // still queued under the lock yields every line logged before the call.
    std::vector<std::string> drain(int wait_ms = 0) {
        if (wait_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        std::lock_guard<std::mutex> g(mu_);
        while (take_one()) {
        }
        return lines_;
    }
    // Messages (the text after the level field) in arrival order.
    std::vector<std::string> messages(int wait_ms = 0) {
        std::vector<std::string> out;
        for (const auto &l : drain(wait_ms)) {
            size_t at = l.find("+");
            size_t close = at == std::string::npos ? at : l.find("> ", at);
            out.push_back(close == std::string::npos ? l : l.substr(close + 2));
        }
        return out;
    }
    size_t count(const std::string &msg, int wait_ms = 0) {
        size_t n = 0;
        for (const auto &m : messages(wait_ms))
            n += m == msg;
        return n;
    }
    bool has(const std::string &piece) {
        for (const auto &l : drain())
            if (l.find(piece) != std::string::npos)
                return true;
        return false;
    }
    void clear() {
        drain();
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

private:
    // Moves one queued datagram to lines_ (caller holds mu_); false when none.
    bool take_one() {
        if (fd_ < 0)
            return false;
        char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return false;
        if (n > 0)
            lines_.emplace_back(buf, (size_t)n);
        return true;
    }
    // Receiving and storing happen under one lock: drain() never sees a line
    // that has left the socket but is not yet stored.
    void pump() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            std::lock_guard<std::mutex> g(mu_);
            while (take_one()) {
            }
        }
    }
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> lines_;
};

}  // namespace logtest
