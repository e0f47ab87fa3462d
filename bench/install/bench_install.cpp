// Installs one 64 MiB image (cypher1 kernel block, plain rfs block) with
// `imgsmith -e` into emulated NAND and eMMC partitions and compares the time
// with the baseline a user would pick: `xz --format=lzma -dc` of the kernel
// stream and `dd` of the rfs bytes into files. Prints ratios and peak memory.
//   bench_install WORKDIR
#include <fcntl.h>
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

#include "image_writer.h"
#include "lzma_codec.h"
#include "plat_mtd_emul.h"
#include "test_util.h"

namespace {

constexpr uint32_t MiB = 1024 * 1024;
constexpr uint32_t KERNEL_SIZE = 16 * MiB;
constexpr uint32_t IMAGE_SIZE = 64 * MiB;
constexpr long DICT_KIB = 256;

struct Run {
    double seconds = 0;
    long maxrss_kib = 0;
    int status = -1;
};

// Runs argv (through the environment given) and waits; wall time and peak RSS.
Run timed(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    std::vector<char *> av;
    for (auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        for (auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxrss_kib = ru.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

int collect_fd(void *user, const void *data, int count) {
    return (int)write(*static_cast<int *>(user), data, (size_t)count);
}

// Half compressible text, half random bytes, in 64 KiB stretches.
std::string kernel_bytes() {
    std::string s;
    s.reserve(KERNEL_SIZE);
    std::mt19937 rng(5);
    const char *words[] = {"firmware ", "kernel ", "phone ", "module ", "0x0000 ", "init ", "\n"};
    while (s.size() < KERNEL_SIZE) {
        bool text = (s.size() / 65536) % 2 == 0;
        for (int i = 0; i < 65536 && s.size() < KERNEL_SIZE;) {
            if (text) {
                const char *w = words[rng() % 7];
                s += w;
                i += (int)strlen(w);
            } else {
                s += (char)rng();
                i++;
            }
        }
    }
    s.resize(KERNEL_SIZE);
    return s;
}

bool make_inputs(const std::string &work) {
    std::string stream = work + "/kernel.lzma";
    struct stat st;
    if (stat((work + "/img-nand.rom").c_str(), &st) == 0 && stat(stream.c_str(), &st) == 0 &&
        stat((work + "/rfs.bin").c_str(), &st) == 0)
        return true;
    printf("making the image (once)...\n");
    fflush(stdout);
    std::string kernel = kernel_bytes();
    testutil::write_file(work + "/kernel.bin", kernel);
    int in = open((work + "/kernel.bin").c_str(), O_RDONLY);
    int out = open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = imgsmith::lzma_encode_fd(in, 0, KERNEL_SIZE, collect_fd, &out);
    close(in);
    close(out);
    if (rc != 0) {
        fprintf(stderr, "encoding failed: %d\n", rc);
        return false;
    }
    std::string lz = testutil::read_file(stream);
    uint32_t rfs_size = IMAGE_SIZE - 128 - 2 * 128 - ((uint32_t)lz.size() + 15) / 16 * 16;
    rfs_size &= ~15u;
    std::string rfs = testutil::random_bytes(rfs_size, 9);
    for (size_t i = 0; i < rfs.size(); i += 4096)  // file-system-like: zero tails
        memset(&rfs[i + 2048], 0, 2048);
    testutil::write_file(work + "/rfs.bin", rfs);
    for (int emmc = 0; emmc < 2; emmc++) {
        imgtest::Block k, r;
        k.type = r.type = emmc ? 9 : 4;
        k.id = 4;
        r.id = 5;
        k.name = "kernel";
        r.name = "rfs";
        k.cypher = 1;
        k.payload = lz;
        r.payload = rfs;
        testutil::write_file(work + (emmc ? "/img-emmc.rom" : "/img-nand.rom"), imgtest::rom_image(imgtest::Rom(), {k, r}));
    }
    return true;
}

bool make_phone(const std::string &root) {
    testutil::run({"/bin/rm", "-rf", root});
    mkdir(root.c_str(), 0755);
    setenv("PHONE_ROOT", root.c_str(), 1);
    plat_mtd_geometry env{3, 128 * 1024, 64 * 1024, 1, 0, nullptr};
    plat_mtd_geometry k{4, 20 * MiB, 128 * 1024, 2048, 64, "3"};
    plat_mtd_geometry r{4, 52 * MiB, 128 * 1024, 2048, 64, nullptr};
    bool ok = plat_mtd_emul_create("/dev/mtd3", &env, 1) == 0 && plat_mtd_emul_create("/dev/mtd4", &k, 2) == 0 &&
              plat_mtd_emul_create("/dev/mtd5", &r, 3) == 0 &&
              plat_emmc_emul_create("/dev/block/mmcblk0p4", 20 * MiB, 512, 4) == 0 &&
              plat_emmc_emul_create("/dev/block/mmcblk0p5", 52 * MiB, 512, 5) == 0;
    unsetenv("PHONE_ROOT");
    return ok;
}

Run best(int times, const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    Run b;
    for (int i = 0; i < times; i++) {
        Run r = timed(argv, env);
        if (r.status != 0)
            return r;
        if (i == 0 || r.seconds < b.seconds)
            b.seconds = r.seconds;
        if (r.maxrss_kib > b.maxrss_kib)
            b.maxrss_kib = r.maxrss_kib;
        b.status = 0;
    }
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_install WORKDIR\n");
        return 64;
    }
    std::string work = argv[1];
    if (!make_inputs(work))
        return 1;
    std::string root = work + "/phone";
    if (!make_phone(root)) {
        fprintf(stderr, "cannot make the emulated phone under %s\n", root.c_str());
        return 1;
    }
    const std::string sh = "/bin/sh";
    const std::string base_cmd = "xz --format=lzma -dc '" + work + "/kernel.lzma' | dd of='" + work +
                                 "/out-kernel' bs=128k status=none && dd if='" + work + "/rfs.bin' of='" + work +
                                 "/out-rfs' bs=128k status=none";
    Run idle = timed({IMGSMITH_BIN, "--version"}, {});
    printf("install of a 64 MiB image (16 MiB cypher1 kernel, %.1f MiB plain rfs), best of 3\n",
           (double)testutil::read_file(work + "/rfs.bin").size() / MiB);
    int failed = 0;
    for (const char *kind : {"nand", "emmc"}) {
        Run base = best(3, {sh, "-c", base_cmd}, {});
        Run ours = best(3, {IMGSMITH_BIN, "-e", work + "/img-" + kind + ".rom"}, {"PHONE_ROOT=" + root});
        if (base.status != 0 || ours.status != 0) {
            fprintf(stderr, "%s: a run failed (ours %d, baseline %d)\n", kind, ours.status, base.status);
            failed = 1;
            continue;
        }
        printf("%-5s ours %.3f s  xz+dd %.3f s  ratio %.2f (goal <= 1.2)  peak memory %ld KiB, %ld KiB above the "
               "idle program (goal < %ld KiB: dictionary %ld KiB + 1 MiB)\n",
               kind, ours.seconds, base.seconds, ours.seconds / base.seconds, ours.maxrss_kib,
               ours.maxrss_kib - idle.maxrss_kib, DICT_KIB + 1024, DICT_KIB);
    }
    return failed;
}
