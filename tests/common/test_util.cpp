/*
 * Runs child programs with their standard streams on pipes, and wraps temporary directories,
 * files, loopback ports and repeatable random data. The TempDir destructor cleans up through
 * run(), which takes a path and does not search PATH; which() finds such a path for a program
 * name. Failure shows as an exception from TempDir and write_file, as -1 from free_port and as an
 * empty string from which.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace testutil {

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/phonetest.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Any value keeps the directory, even an empty one, since just the variable's presence is
    // tested.
    if (getenv("KEEP_TEST_DIRS"))
        return;
    run({"/bin/rm", "-rf", "--one-file-system", path_});
}

// Does a single read; run() takes a string that did not grow as the end of that stream.
static void drain(int fd, std::string &into) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, (size_t)n);
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &stdin_data, int timeout_s) {
    RunResult r;
    int out[2], err[2], in[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. With a copy of its own
    // stdin's write end it would never see end of file. The dup2 copies do not carry the flag.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC))
        return r;
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        envs.emplace_back(*e);
    for (const auto &e : env) {
        // Inherited entries of the same name go first, so the child sees one value. Comparing with
        // the "=" included keeps PATH from matching PATHX.
        std::string key = e.substr(0, e.find('='));
        for (auto it = envs.begin(); it != envs.end();)
            it = it->compare(0, key.size() + 1, key + "=") == 0 ? envs.erase(it) : it + 1;
        envs.push_back(e);
    }
    std::vector<char *> av, ev;
    for (const auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const auto &e : envs)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never reach end of file.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    // A child that exits without reading its input then causes a failed write instead of killing
    // the test process. The setting is process-wide and stays after the return.
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    if (stdin_data.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()).count();
        if (ms <= 0) {
            // The killed child is still reaped below, giving status 128 + 9 = 137.
            kill(pid, SIGKILL);
            break;
        }
        // poll ignores entries with a negative descriptor.
        if (!out_open) p[0].fd = -1;
        if (!err_open) p[1].fd = -1;
        if (poll(p, 3, ms) < 0 && errno != EINTR)
            break;
        if (p[0].revents) {
            size_t before = r.out.size();
            drain(out[0], r.out);
            if (r.out.size() == before) out_open = false;
        }
        if (p[1].revents) {
            size_t before = r.err.size();
            drain(err[0], r.err);
            if (r.err.size() == before) err_open = false;
        }
        if (in[1] >= 0 && p[2].revents) {
            ssize_t w = write(in[1], stdin_data.data() + off, stdin_data.size() - off);
            if (w > 0) off += (size_t)w;
            if (w < 0 || off == stdin_data.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

int free_port(bool udp) {
    int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, which lets the kernel choose; getsockname then tells
    // which port it was.
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) || getsockname(s, (sockaddr *)&a, &len)) {
        if (s >= 0) close(s);
        return -1;
    }
    close(s);
    return ntohs(a.sin_port);
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(g() & 0xFF);
    return s;
}

std::string which(const std::string &prog) {
    const char *p = getenv("PATH");
    std::string path = p ? p : "/usr/bin:/bin:/usr/sbin:/sbin";
    path += ":/usr/sbin:/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string f = dir + "/" + prog;
        if (access(f.c_str(), X_OK) == 0)
            return f;
    }
    return std::string();
}

}  // namespace testutil
