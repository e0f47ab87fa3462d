// 256 MiB from a private nginx on loopback: durl_open/durl_read (64 KiB
// reads) against `curl -s -o /dev/null`, over HTTP and HTTPS. Each side runs
// as its own process; the best of five wall times and the peak resident
// memory (wait4) are compared.
//   bench_http <work dir>
// The durl side is bench_http_get, a program of its own that links only the
// download library.
#include "test_peers.h"
#include "test_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Prepares a work directory with a test PKI, a 256 MiB file and two nginx servers, then measures
// both clients against each server. run_once times one child process and takes its peak memory,
// best_of folds repeated runs into one figure, and main prints a table row per protocol. The
// payload stays on disk between invocations and is written again when it is absent or has another
// size. A failed client run makes the exit status 1, failed preparation makes it 2.
const size_t kSize = 256u << 20;

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// wait4 returns the exit status together with the usage of this one child, so earlier runs do not
// colour the figures. The time covers fork, exec and teardown as well as the transfer.
Run run_once(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        // _exit skips the stdio buffers copied from the parent, which exit would print a second
        // time. Status 127 makes the run count as failed.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    clock_gettime(CLOCK_MONOTONIC, &b);
    Run r;
    // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2 + (-0.8) = 1.2 s.
    r.seconds = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    r.peak_kib = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Time keeps the minimum and memory the maximum, so the two may stem from different runs. The
// first failed run is returned at once, with ok false.
Run best_of(const std::vector<std::string> &argv, int n) {
    Run best;
    for (int i = 0; i < n; ++i) {
        Run r = run_once(argv);
        if (!r.ok)
            return r;
        if (!best.ok || r.seconds < best.seconds)
            best.seconds = r.seconds;
        if (r.peak_kib > best.peak_kib)
            best.peak_kib = r.peak_kib;
        best.ok = true;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <work dir>\n", argv[0]);
        return 2;
    }
    std::string work = argv[1];
    std::string self = BENCH_HTTP_GET;
    std::string curl = testutil::which("curl");
    if (curl.empty()) {
        fprintf(stderr, "curl not found\n");
        return 2;
    }
    peers::Pki pki;
    if (!peers::make_pki(work + "/pki", pki))
        return 2;
    std::string root = work + "/html";
    mkdir(root.c_str(), 0755);
    std::string file = root + "/big.bin";
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || (size_t)st.st_size != kSize) {
        FILE *f = fopen(file.c_str(), "wb");
        std::string piece = testutil::random_bytes(1u << 20, 17);
        for (size_t i = 0; f && i < kSize / piece.size(); ++i) {
            // Gives each 1 MiB piece its own first byte: i runs from 0 to 255.
            piece[0] = (char)i;
            fwrite(piece.data(), 1, piece.size(), f);
        }
        if (!f || fclose(f) != 0) {
            fprintf(stderr, "cannot write %s\n", file.c_str());
            return 2;
        }
    }
    peers::NginxOptions ho;
    ho.root = root;
    peers::Nginx http;
    peers::NginxOptions so = ho;
    so.https = true;
    peers::Nginx https;
    if (!http.start(work + "/nginx-http", ho) || !https.start(work + "/nginx-https", so, &pki))
        return 2;
    printf("256 MiB from nginx on loopback, best of 5\n");
    printf("%-6s %10s %10s %8s %12s %12s\n", "", "ours s", "curl s", "ratio", "ours peak", "curl peak");
    int rc = 0;
    for (int tls = 0; tls < 2; ++tls) {
        std::string url = (tls ? https.url("/big.bin") : http.url("/big.bin"));
        url.replace(url.find("127.0.0.1"), 9, "localhost");
        Run ours = best_of({self, url, pki.ca_dir, std::to_string(kSize)}, 5);
        Run theirs = best_of({curl, "-s", "-o", "/dev/null", "--cacert", pki.ca_cert, url}, 5);
        if (!ours.ok || !theirs.ok) {
            fprintf(stderr, "%s run failed (ours %d, curl %d)\n", tls ? "https" : "http", ours.ok, theirs.ok);
            rc = 1;
            continue;
        }
        printf("%-6s %10.3f %10.3f %8.2f %9ld KiB %9ld KiB\n", tls ? "https" : "http", ours.seconds,
               theirs.seconds, ours.seconds / theirs.seconds, ours.peak_kib, theirs.peak_kib);
    }
    return rc;
}
