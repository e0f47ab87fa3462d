// fwcourier's second run end to end on a large image from nginx on loopback,
// against what a user would do instead: curl -s -o FILE URL, then
// imgsmith -e FILE. Prints the ratio of wall times (ours / curl + imgsmith)
// and the peak resident memory of each, for two image sizes.
#include "log_sink.h"
#include "plat_mtd_emul.h"
#include "rom_builder.h"
#include "test_peers.h"
#include "test_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct measured {
    double seconds = 0;
    long peak_kib = 0;  // largest resident set of the process tree's members
    int status = -1;
};

// Runs the program from a meter process of its own, so the peak resident
// size is that of this run's process tree only (the program and whatever it
// started and waited for, such as the image tool).
measured run_timed(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    measured m;
    int fds[2];
    if (pipe(fds) != 0)
        return m;
    auto t0 = std::chrono::steady_clock::now();
    pid_t meter = fork();
    if (meter == 0) {
        close(fds[0]);
        pid_t pid = fork();
        if (pid == 0) {
            for (const auto &e : env)
                putenv(const_cast<char *>(e.c_str()));
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> av;
            for (const auto &a : argv)
                av.push_back(const_cast<char *>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        struct rusage ru;
        getrusage(RUSAGE_CHILDREN, &ru);
        long out[2] = {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), ru.ru_maxrss};
        ssize_t w = write(fds[1], out, sizeof out);
        _exit(w == (ssize_t)sizeof out ? 0 : 1);
    }
    close(fds[1]);
    long in[2] = {-1, 0};
    ssize_t r = read(fds[0], in, sizeof in);
    close(fds[0]);
    int st;
    waitpid(meter, &st, 0);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r == (ssize_t)sizeof in) {
        m.status = (int)in[0];
        m.peak_kib = in[1];
    }
    return m;
}

// Fresh emulated phone with the partitions the image needs.
void make_phone(const std::string &root, uint32_t part_size) {
    for (const char *d : {"/tmp", "/dev", "/proc", "/phone", "/config", "/config/setstore"})
        mkdir((root + d).c_str(), 0755);
    testutil::write_file(root + "/phone/version", "FIRMWARE_VERSION=28.83.0.20\n");
    testutil::write_file(root + "/config/setstore/settings.cfg", "");
    setenv("PHONE_ROOT", root.c_str(), 1);
    plat_mtd_geometry env{3, 64 * 1024, 64 * 1024, 1, 0, nullptr};
    plat_mtd_emul_create("/dev/mtd3", &env, 1);
    plat_mtd_geometry fw{3, part_size, 64 * 1024, 1, 0, nullptr};
    plat_mtd_emul_create("/dev/mtd5", &fw, 2);
    unsetenv("PHONE_ROOT");
}

measured time_fwcourier(const std::string &url, uint32_t part, const char *installer) {
    testutil::TempDir root;
    make_phone(root.path(), part);
    logtest::LogSink syslog(root / "dev/log");  // the phone's system log, read as syslogd would
    testutil::write_file(root / "tmp/xxx.cfg", "firmware.url=" + url + "\n");
    std::string copy = root / "tmp/fwcourier";
    testutil::write_file(copy, testutil::read_file(FWCOURIER_BIN));
    chmod(copy.c_str(), 0700);
    return run_timed({copy}, {"PHONE_ROOT=" + root.path(), std::string("STG_IMGSMITH=") + installer});
}

struct pair_measured {
    measured curl, tool;
    double seconds() const { return curl.seconds + tool.seconds; }
};

pair_measured time_curl_then_imgsmith(const std::string &url, uint32_t part) {
    testutil::TempDir root;
    make_phone(root.path(), part);
    std::string file = root / "tmp/fw.rom";
    pair_measured m;
    m.curl = run_timed({testutil::which("curl"), "-s", "-o", file, url}, {});
    m.tool = run_timed({IMGSMITH_BIN, "-e", file}, {"PHONE_ROOT=" + root.path()});
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<uint32_t> sizes_mib = {64, 256};
    if (argc > 1)
        sizes_mib = {(uint32_t)atoi(argv[1])};
    testutil::TempDir webdir;
    mkdir((webdir / "www").c_str(), 0755);
    mkdir((webdir / "nginx").c_str(), 0755);
    peers::Nginx web;
    peers::NginxOptions opt;
    opt.root = webdir / "www";
    if (!web.start(webdir / "nginx", opt)) {
        fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    printf("%-9s %10s %14s %7s %16s %14s %12s\n", "image", "ours s", "curl+imgsmith", "ratio",
           "ours, no install", "imgsmith -e", "curl");
    printf("%-9s %10s %14s %7s %16s %14s %12s\n", "", "(best of 3)", "s (best of 3)", "",
           "peak KiB", "peak KiB", "peak KiB");
    int rc = 0;
    for (uint32_t mib : sizes_mib) {
        uint32_t data = mib * 1024u * 1024u - 4096;
        romtest::block b;
        b.type = 6;
        b.id = 5;
        b.name = "rootfs";
        b.data = testutil::random_bytes(data, 11);
        std::string name = "/fw" + std::to_string(mib) + ".rom";
        {
            std::string image = romtest::image({b});
            std::string().swap(b.data);
            testutil::write_file(webdir / "www" + name, image);
        }  // freed: the measured processes are forked from this one
        uint32_t part = mib * 1024u * 1024u;
        double ours = 1e9, theirs = 1e9;
        long peak_tool = 0, peak_curl = 0;
        for (int round = 0; round < 3; round++) {  // alternate the order, keep the best
            measured o;
            pair_measured t;
            if (round % 2 == 0) {
                o = time_fwcourier(web.url(name), part, IMGSMITH_BIN);
                t = time_curl_then_imgsmith(web.url(name), part);
            } else {
                t = time_curl_then_imgsmith(web.url(name), part);
                o = time_fwcourier(web.url(name), part, IMGSMITH_BIN);
            }
            if (o.status != 222 || t.curl.status != 0 || t.tool.status != 0) {
                fprintf(stderr, "a run failed: fwcourier %d, curl %d, imgsmith %d\n", o.status,
                        t.curl.status, t.tool.status);
                rc = 1;
            }
            ours = o.seconds < ours ? o.seconds : ours;
            theirs = t.seconds() < theirs ? t.seconds() : theirs;
            peak_tool = t.tool.peak_kib > peak_tool ? t.tool.peak_kib : peak_tool;
            peak_curl = t.curl.peak_kib > peak_curl ? t.curl.peak_kib : peak_curl;
        }
        // the download path alone: the staging stand-in's installer replaced by true
        measured path = time_fwcourier(web.url(name), part, "/bin/true");
        unlink((webdir / "www" + name).c_str());
        printf("%5u MiB %10.2f %14.2f %7.2f %16ld %14ld %12ld\n", mib, ours, theirs, ours / theirs,
               path.peak_kib, peak_tool, peak_curl);
        fflush(stdout);
    }
    return rc;
}
