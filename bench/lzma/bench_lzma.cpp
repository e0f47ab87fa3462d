// Decodes one cypher1 stream with our codec and with `xz --format=lzma -dc`,
// each in a child process writing to /dev/null, and prints the time ratio
// and the peak memory of both.
//   bench_lzma WORKDIR [MiB]        the benchmark
//   bench_lzma --decode STREAM      (child) our decoder; prints its memory
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checksum.h"
#include "lzma_codec.h"

namespace is = imgsmith;

namespace {

// Creates a test stream once with our encoder, then runs our decoder and xz in turn for seven
// rounds and keeps the fastest run of each. The program starts itself again with --decode, so our
// decoder gets a process of its own as xz does. That child reports its size and memory figures on
// stderr, which run_child collects through a pipe and main parses. status_kib serves the child by
// reading one field of /proc/self/status, and gives -1 if the file cannot be opened or the field
// is missing.
long status_kib(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0)
            v = strtol(line + n, nullptr, 10);
    fclose(f);
    return v;
}

struct NullSink {
    int fd;
    uint64_t total;
};

// Hands the result of write back to the decoder unchanged, so a short count or -1 is not hidden.
int null_sink(void *user, const void *data, int count)
{
    auto *s = static_cast<NullSink *>(user);
    ssize_t put = write(s->fd, data, static_cast<size_t>(count));
    if (put > 0)
        s->total += static_cast<uint64_t>(put);
    return static_cast<int>(put);
}

int child_decode(const char *path)
{
    // Taken before decoding starts, so main can subtract what the bare program already occupies.
    long base = status_kib("VmRSS:");
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    NullSink s{open("/dev/null", O_WRONLY), 0};
    int res = is::lzma_decode_fd(fd, 0, static_cast<uint32_t>(st.st_size), null_sink, &s);
    // VmHWM is the peak, so buffers that the decoder has released by now still count.
    long hwm = status_kib("VmHWM:");
    if (res < 0)
        return 1;
    // Goes to stderr because run_child sends stdout to /dev/null. The order of the three numbers
    // must match the sscanf in main.
    fprintf(stderr, "%d %ld %ld\n", res, base, hwm);
    return 0;
}

// 1 MiB pieces, alternately text-like and random.
std::vector<uint8_t> make_data(size_t size)
{
    std::vector<uint8_t> out;
    out.reserve(size);
    std::mt19937 rng(1234);
    static const char *words[] = {"flash", "block", "image", "header", "kernel", "rootfs",
                                  "partition", "erase", "write", "boot", "env", "phone"};
    size_t piece = 0;
    while (out.size() < size) {
        // Words are cut off at this point, so pieces stay exactly 1 MiB: pieces 0, 2 and 4 are
        // text, 1, 3 and 5 random.
        size_t end = std::min(size, out.size() + (1u << 20));
        if (piece++ % 2 == 0) {
            while (out.size() < end) {
                std::string w = words[rng() % 12];
                w += (rng() % 8 == 0) ? "\n" : " ";
                if (rng() % 5 == 0)
                    w += std::to_string(rng() % 1000) + " ";
                for (char c : w)
                    if (out.size() < end)
                        out.push_back(static_cast<uint8_t>(c));
            }
        } else {
            while (out.size() < end)
                out.push_back(static_cast<uint8_t>(rng()));
        }
    }
    return out;
}

// With an item size of 1, fwrite returns a byte count, so a short write reaches the encoder as a
// smaller number.
int append_sink(void *user, const void *data, int count)
{
    FILE *f = static_cast<FILE *>(user);
    return static_cast<int>(fwrite(data, 1, static_cast<size_t>(count), f));
}

// err holds what the child wrote to stderr: the decoder's figures on success, a message on
// failure.
struct Run {
    double seconds = 0;
    double cpu = 0;
    long maxrss_kib = 0;
    int status = -1;
    std::string err;
};

Run run_child(const std::vector<std::string> &argv, const std::string &stdin_path)
{
    int errpipe[2];
    if (pipe(errpipe) != 0)
        return {};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Both decoders on the same single CPU: less noise from migration.
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            int last = -1;
            // Ends with the highest CPU the process may use: 3 if 0 to 3 are allowed. If the mask
            // cannot be read, the child runs unpinned.
            for (int c = 0; c < CPU_SETSIZE; c++)
                if (CPU_ISSET(c, &set))
                    last = c;
            if (last >= 0) {
                CPU_ZERO(&set);
                CPU_SET(last, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
        }
        // xz reads the stream from here; our decoder opens it by path and gets /dev/null instead.
        int in = open(stdin_path.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(errpipe[1], 2);
        close(errpipe[0]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Searches PATH, which the bare name xz needs; our own program is passed with its full
        // path.
        execvp(args[0], args.data());
        _exit(127);
    }
    // As long as the parent held this write end open, the loop below would never see the end of
    // the pipe.
    close(errpipe[1]);
    Run r;
    char buf[512];
    ssize_t n;
    // Reading comes before wait4: a child that filled the pipe would block, and the parent would
    // wait for it for ever.
    while ((n = read(errpipe[0], buf, sizeof buf)) > 0)
        r.err.append(buf, static_cast<size_t>(n));
    close(errpipe[0]);
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxrss_kib = ru.ru_maxrss;
    // User plus system time: 1.7 s and 0.6 s give 1 whole second and 1300000 microseconds, so 2.3
    // s.
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    // Has to come before the normal arguments, or "--decode" would be taken for WORKDIR.
    if (argc == 3 && strcmp(argv[1], "--decode") == 0)
        return child_decode(argv[2]);
    if (argc < 2) {
        fprintf(stderr, "usage: %s WORKDIR [MiB]\n", argv[0]);
        return 2;
    }
    const std::string work = argv[1];
    // The decoder returns the size as an int, so the value must stay below 2048. The default gives
    // 64 << 20 = 67108864 bytes.
    const size_t mib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 64;
    const size_t size = mib << 20;
    const std::string stream = work + "/stream-" + std::to_string(mib) + "m.lzma";

    struct stat st;
    if (stat(stream.c_str(), &st) != 0) {
        printf("making a %zu MiB stream with our encoder (once)...\n", mib);
        fflush(stdout);
        std::vector<uint8_t> data = make_data(size);
        const std::string plain = work + "/plain.tmp";
        FILE *p = fopen(plain.c_str(), "wb");
        if (!p || fwrite(data.data(), 1, data.size(), p) != data.size() || fclose(p) != 0) {
            fprintf(stderr, "cannot write %s\n", plain.c_str());
            return 1;
        }
        int fd = open(plain.c_str(), O_RDONLY);
        // The stream gets its final name after a complete encoding, so an interrupted run leaves
        // nothing that the stat above would accept.
        const std::string tmp = stream + ".tmp";
        FILE *out = fopen(tmp.c_str(), "wb");
        if (fd < 0 || !out ||
            is::lzma_encode_fd(fd, 0, static_cast<uint32_t>(size), append_sink, out) != 0 ||
            fclose(out) != 0) {
            fprintf(stderr, "encoding failed\n");
            return 1;
        }
        close(fd);
        unlink(plain.c_str());
        rename(tmp.c_str(), stream.c_str());
        stat(stream.c_str(), &st);
    }
    printf("stream: %zu MiB of data (half text, half random) in %lld bytes, dictionary 256 KiB\n",
           mib, static_cast<long long>(st.st_size));

    // readlink adds no terminating zero, hence the byte held back here and set below. The link
    // names the running program whatever argv[0] or the current directory is.
    char self[4096];
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    if (sl <= 0)
        return 1;
    self[sl] = 0;

    const int rounds = 7;
    Run ours_best, xz_best;
    long base = 0, hwm = 0;
    int ours_size = 0;
    for (int i = 0; i < rounds; i++) {
        Run o = run_child({self, "--decode", stream}, "/dev/null");
        if (o.status != 0) {
            fprintf(stderr, "our decoder failed (%d): %s\n", o.status, o.err.c_str());
            return 1;
        }
        // Overwritten in each round, so the memory figures come from the last round, not from the
        // fastest.
        sscanf(o.err.c_str(), "%d %ld %ld", &ours_size, &base, &hwm);
        // The whole Run is copied: the CPU time and peak printed belong to the run with the best
        // wall time and are not minima of their own.
        if (i == 0 || o.seconds < ours_best.seconds)
            ours_best = o;
        Run x = run_child({"xz", "--format=lzma", "-dc"}, stream);
        if (x.status != 0) {
            fprintf(stderr, "xz failed (%d): %s\n", x.status, x.err.c_str());
            return 1;
        }
        if (i == 0 || x.seconds < xz_best.seconds)
            xz_best = x;
    }
    if (static_cast<size_t>(ours_size) != size) {
        fprintf(stderr, "our decoder gave %d bytes, want %zu\n", ours_size, size);
        return 1;
    }
    // With a peak of 2100 KiB and 1600 KiB at the start, decoding took 500 KiB, within the goal of
    // 512.
    const long decode_kib = hwm - base;
    printf("ours: %.3f s wall, %.3f s CPU (best of %d), peak RSS %ld KiB, of which decoding %ld KiB\n",
           ours_best.seconds, ours_best.cpu, rounds, ours_best.maxrss_kib, decode_kib);
    printf("xz:   %.3f s wall, %.3f s CPU (best of %d), peak RSS %ld KiB\n", xz_best.seconds,
           xz_best.cpu, rounds, xz_best.maxrss_kib);
    printf("ratio (ours / xz): %.2f wall, %.2f CPU   goal: <= 1.00\n",
           ours_best.seconds / xz_best.seconds, ours_best.cpu / xz_best.cpu);
    printf("our decoding memory: %ld KiB   goal: <= %d KiB (dictionary + 256 KiB)\n", decode_kib,
           256 + 256);
    return 0;
}
