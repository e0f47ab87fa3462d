// Small helpers for tests: a temporary directory removed afterwards, running a
// program and capturing what it prints, files, and loopback ports.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;      // exit code, or 128 + signal number
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs argv[0] with the arguments (no shell), with extra "NAME=value"
// environment entries, feeding stdin_data on standard input.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              const std::string &stdin_data = std::string(), int timeout_s = 120);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int free_port(bool udp = false);

// Pseudo-random bytes from a fixed seed (repeatable test data).
std::string random_bytes(size_t n, unsigned seed = 1);

// Full path of a program on PATH, or empty.
std::string which(const std::string &prog);

}  // namespace testutil
