// A system-log socket for tests: a datagram socket bound at the emulated
// phone's /dev/log that collects the lines a program logs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <string>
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
        if (fd_ >= 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~LogSink() {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }

    // Collects every datagram waiting now (or arriving within wait_ms).
    const std::vector<std::string> &drain(int wait_ms = 0) {
        char buf[2048];
        while (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                break;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0)
                break;
            lines_.emplace_back(buf, (size_t)n);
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
        lines_.clear();
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> lines_;
};

}  // namespace logtest
