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

// Builds the inputs once in the work directory, then times the install tool against a shell
// command that writes the same payloads to plain files. make_phone lays out emulated partitions
// under a root directory, which the tool finds through PHONE_ROOT. timed runs one command and best
// repeats it; main does this for both sides on NAND and eMMC, and again on loop devices where they
// can be set up. Two installs with nothing to write supply the memory floor that the peaks are
// compared with. g_rss_file has to be set before the first timed call.
constexpr uint32_t MiB = 1024 * 1024;
constexpr uint32_t KERNEL_SIZE = 16 * MiB;
constexpr uint32_t IMAGE_SIZE = 64 * MiB;
// Enters just the printed memory goal, 256 + 1024 = 1280 KiB; it does not configure the encoder.
constexpr long DICT_KIB = 256;

struct Run {
    double seconds = 0;
    long maxrss_kib = 0;
    // Stays -1 until a run has ended, so an untouched Run counts as failed.
    int status = -1;
};

// The handover point between /usr/bin/time, which writes the peak here, and timed, which reads it
// back.
std::string g_rss_file;

// Runs argv (through the environment given) under /usr/bin/time, which
// reports the peak RSS of the program alone; wall time and peak RSS.
Run timed(const std::vector<std::string> &cmd, const std::vector<std::string> &env) {
    // %M is the maximum resident set in KiB, and -o keeps that number out of the command's own
    // stderr.
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", g_rss_file};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    std::vector<char *> av;
    for (auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // stdout alone is silenced; error messages of the command still reach the terminal.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // putenv keeps the pointer instead of copying, which is fine here because the strings live
        // until execv. The change stays in the child, so the next command starts with the parent's
        // environment.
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
    r.maxrss_kib = atol(testutil::read_file(g_rss_file).c_str());
    // Death by a signal becomes 128 plus its number, as in a shell: signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Output callback for the encoder; user points to the descriptor. The result of write goes back
// unchanged, so the encoder sees a short count or -1.
int collect_fd(void *user, const void *data, int count) {
    return (int)write(*static_cast<int *>(user), data, (size_t)count);
}

// Half compressible text, half random bytes, in 64 KiB stretches.
std::string kernel_bytes() {
    std::string s;
    s.reserve(KERNEL_SIZE);
    // A fixed seed yields the same bytes each time, so results from separate work directories stay
    // comparable.
    std::mt19937 rng(5);
    const char *words[] = {"firmware ", "kernel ", "phone ", "module ", "0x0000 ", "init ", "\n"};
    while (s.size() < KERNEL_SIZE) {
        // Even stretches are text, odd ones random: offset 0 is stretch 0, offset 65536 is stretch
        // 1. A last word may run up to 8 bytes over, but 128 text stretches add up to 1024 bytes
        // at most, far too little to upset the alternation.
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
    // The encoder is told to read exactly KERNEL_SIZE bytes, so the length has to be exact
    // whatever was appended last.
    s.resize(KERNEL_SIZE);
    return s;
}

// Inputs found in work are used again, so repeated runs measure the same bytes. After a change to
// the sizes or generators, delete the old files, or they will still be used.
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
    // The rfs fills what the kernel stream leaves of the 64 MiB after 384 fixed bytes. The stream
    // counts rounded up to a multiple of 16: 1000 bytes take (1000 + 15) / 16 * 16 = 1008.
    uint32_t rfs_size = IMAGE_SIZE - 128 - 2 * 128 - ((uint32_t)lz.size() + 15) / 16 * 16;
    rfs_size &= ~15u;
    std::string rfs = testutil::random_bytes(rfs_size, 9);
    // Clears bytes 2048 to 4095, 6144 to 8191 and so on; the condition keeps the last memset
    // inside the string.
    for (size_t i = 2048; i + 2048 <= rfs.size(); i += 4096)  // file-system-like: zero halves
        memset(&rfs[i], 0, 2048);
    testutil::write_file(work + "/rfs.bin", rfs);
    for (int emmc = 0; emmc < 2; emmc++) {
        imgtest::Block k, r;
        // Both blocks of an image share one type, 9 for eMMC and 4 for NAND. The ids 4 and 5 are
        // the partition numbers that make_phone and LoopPhone create.
        k.type = r.type = emmc ? 9 : 4;
        k.id = 4;
        r.id = 5;
        k.name = "kernel";
        r.name = "rfs";
        // Set on the kernel alone, whose payload is the compressed stream; the rfs payload goes in
        // as it is.
        k.cypher = 1;
        k.payload = lz;
        r.payload = rfs;
        testutil::write_file(work + (emmc ? "/img-emmc.rom" : "/img-nand.rom"), imgtest::rom_image(imgtest::Rom(), {k, r}));
    }
    return true;
}

// Starts from an emptied root. PHONE_ROOT is set in this process just while the devices are
// created; afterwards the tool gets it through timed, and the baseline runs without it. The chain
// of && stops at the first device that fails.
bool make_phone(const std::string &root) {
    testutil::run({"/bin/rm", "-rf", root});
    mkdir(root.c_str(), 0755);
    setenv("PHONE_ROOT", root.c_str(), 1);
    plat_mtd_geometry env{3, 128 * 1024, 64 * 1024, 1, 0, nullptr};
    // One MiB more than the kernel needs, which is eight times 128 KiB, so there is room to skip
    // the bad block. The eMMC counterpart below has exactly 16 MiB.
    plat_mtd_geometry k{4, 17 * MiB, 128 * 1024, 2048, 64, "3"};  // one bad erase block
    plat_mtd_geometry r{4, 56 * MiB, 128 * 1024, 2048, 64, nullptr};
    bool ok = plat_mtd_emul_create("/dev/mtd3", &env, 1) == 0 && plat_mtd_emul_create("/dev/mtd4", &k, 2) == 0 &&
              plat_mtd_emul_create("/dev/mtd5", &r, 3) == 0 &&
              plat_emmc_emul_create("/dev/block/mmcblk0p4", 16 * MiB, 512, 4) == 0 &&
              plat_emmc_emul_create("/dev/block/mmcblk0p5", 56 * MiB, 512, 5) == 0;
    unsetenv("PHONE_ROOT");
    return ok;
}

// Two loop devices over files in work, linked as eMMC partitions 4 and 5 of
// a phone root: the eMMC install through real block devices, without the
// emulation's bookkeeping. Detached again by the destructor.
struct LoopPhone {
    std::string losetup, root;
    std::vector<std::string> devs;
    // Returns false when not root, when losetup is absent and when a step fails; main treats these
    // alike and skips the loop test. Devices attached before a failure are already in devs, so
    // they still get detached.
    bool make(const std::string &work) {
        losetup = testutil::which("losetup");
        if (geteuid() != 0 || losetup.empty())
            return false;
        root = work + "/phone-loop";
        testutil::run({"/bin/rm", "-rf", root});
        mkdir(root.c_str(), 0755);
        mkdir((root + "/dev").c_str(), 0755);
        mkdir((root + "/dev/block").c_str(), 0755);
        plat_mtd_geometry env{3, 128 * 1024, 64 * 1024, 1, 0, nullptr};
        setenv("PHONE_ROOT", root.c_str(), 1);
        bool ok = plat_mtd_emul_create("/dev/mtd3", &env, 1) == 0;
        unsetenv("PHONE_ROOT");
        const uint32_t sizes[2] = {16 * MiB, 56 * MiB};
        for (int i = 0; ok && i < 2; i++) {
            std::string backing = work + "/loop" + std::to_string(i) + ".img";
            int fd = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            // ftruncate gives the file its full length without writing data, and the loop device
            // takes its size from that length.
            ok = fd >= 0 && ftruncate(fd, sizes[i]) == 0;
            if (fd >= 0)
                close(fd);
            auto r = testutil::run({losetup, "--find", "--show", backing});
            ok = ok && r.status == 0;
            if (!ok)
                break;
            // losetup --show prints the chosen device and a newline, so "/dev/loop0\n" becomes
            // "/dev/loop0". It is stored before the link is made, so a failing symlink does not
            // leave the device attached.
            devs.push_back(r.out.substr(0, r.out.find('\n')));
            ok = symlink(devs.back().c_str(), (root + "/dev/block/mmcblk0p" + std::to_string(4 + i)).c_str()) == 0;
        }
        return ok;
    }
    // Do not copy a LoopPhone: each copy would detach the same devices.
    ~LoopPhone() {
        for (auto &d : devs)
            testutil::run({losetup, "-d", d});
    }
};

// Keeps the shortest time and the largest peak, which may come from different runs. A non-zero
// status ends the series at once, so status 0 means that every run succeeded.
Run best(int times, const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    Run b;
    for (int i = 0; i < times; i++) {
        Run r = timed(argv, env);
        if (r.status != 0)
            return r;
        // The first run has to be taken unconditionally, because b.seconds starts at 0 and no run
        // could beat that.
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
    g_rss_file = work + "/maxrss";
    if (access("/usr/bin/time", X_OK) != 0) {
        fprintf(stderr, "needs /usr/bin/time (Debian package time)\n");
        return 1;
    }
    if (!make_inputs(work))
        return 1;
    std::string root = work + "/phone";
    if (!make_phone(root)) {
        fprintf(stderr, "cannot make the emulated phone under %s\n", root.c_str());
        return 1;
    }
    const std::string sh = "/bin/sh";
    // The paths stand in single quotes for the shell, so work must not contain one itself.
    const std::string base_cmd = "xz --format=lzma -dc '" + work + "/kernel.lzma' | dd of='" + work +
                                 "/out-kernel' bs=128k status=none && dd if='" + work + "/rfs.bin' of='" + work +
                                 "/out-rfs' bs=128k status=none";
    // The program's fixed footprint: the same command on images whose only
    // block has nothing to install, a small one and one as large as the
    // install image (the unscrambling step maps the whole image; on some
    // kernels that alone raises the peak).
    imgtest::Block none;
    none.name = "none";
    testutil::write_file(work + "/img-none.rom", imgtest::rom_image(imgtest::Rom(), {none}));
    none.payload.assign(IMAGE_SIZE - 2 * 128, '\1');
    testutil::write_file(work + "/img-none-large.rom", imgtest::rom_image(imgtest::Rom(), {none}));
    Run idle = timed({IMGSMITH_BIN, "-e", work + "/img-none.rom"}, {"PHONE_ROOT=" + root});
    Run idle_large = timed({IMGSMITH_BIN, "-e", work + "/img-none-large.rom"}, {"PHONE_ROOT=" + root});
    printf("empty install: peak memory %ld KiB (small image), %ld KiB (64 MiB image)\n", idle.maxrss_kib,
           idle_large.maxrss_kib);
    printf("install of a 64 MiB image (16 MiB cypher1 kernel, %.1f MiB plain rfs), best of 5\n",
           (double)testutil::read_file(work + "/rfs.bin").size() / MiB);
    int failed = 0;
    for (const char *kind : {"nand", "emmc"}) {
        // The baseline is measured afresh for each kind, so both sides of a ratio come from about
        // the same time.
        Run base = best(5, {sh, "-c", base_cmd}, {});
        Run ours = best(5, {IMGSMITH_BIN, "-e", work + "/img-" + kind + ".rom"}, {"PHONE_ROOT=" + root});
        if (base.status != 0 || ours.status != 0) {
            fprintf(stderr, "%s: a run failed (ours %d, baseline %d)\n", kind, ours.status, base.status);
            failed = 1;
            continue;
        }
        printf("%-5s ours %.3f s  xz+dd %.3f s  ratio %.2f (goal <= 1.2)  peak memory %ld KiB: %+ld KiB against "
               "the small empty install, %+ld KiB against the large one (goal < %ld KiB above: dictionary %ld KiB + 1 "
               "MiB)\n",
               kind, ours.seconds, base.seconds, ours.seconds / base.seconds, ours.maxrss_kib,
               ours.maxrss_kib - idle.maxrss_kib, ours.maxrss_kib - idle_large.maxrss_kib, DICT_KIB + 1024, DICT_KIB);
    }
    LoopPhone loop;
    // Installs the same eMMC image as above; just PHONE_ROOT differs. A skipped loop test leaves
    // the exit status alone.
    if (loop.make(work)) {
        Run base = best(5, {sh, "-c", base_cmd}, {});
        Run ours = best(5, {IMGSMITH_BIN, "-e", work + "/img-emmc.rom"}, {"PHONE_ROOT=" + loop.root});
        if (base.status != 0 || ours.status != 0) {
            fprintf(stderr, "loop: a run failed (ours %d, baseline %d)\n", ours.status, base.status);
            failed = 1;
        } else {
            printf("emmc on loop devices: ours %.3f s  xz+dd %.3f s  ratio %.2f  peak memory %ld KiB: %+ld KiB "
                   "against the small empty install, %+ld KiB against the large one\n",
                   ours.seconds, base.seconds, ours.seconds / base.seconds, ours.maxrss_kib,
                   ours.maxrss_kib - idle.maxrss_kib, ours.maxrss_kib - idle_large.maxrss_kib);
        }
    } else {
        printf("emmc on loop devices: skipped (needs root and losetup)\n");
    }
    printf("(the emulated partitions keep an operation log in memory, which the emulated figures include)\n");
    return failed;
}
