// Library utilities: files, texts, MD5 of a file, outside programs run
// without a shell, and the PEM/raw file writer.
#include "dl_util.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "plat_path.h"

// Offers small helpers for files and texts, and runs outside programs directly from an argument
// list. dl_get_str_cmd captures the first output line of one fixed program, while dl_new_system
// splits a command line into words and reports the wait status; both collect their child through
// wait_child. FdCloser and FileCloser close descriptors and streams on early returns, and a
// function that closes one itself first takes it out of the guard.
extern char **environ;

namespace {

constexpr int kMaxWords = 63;

// Waits for a child, repeating an interrupted wait; -1 on failure.
int wait_child(pid_t pid, int *status) {
    for (;;) {
        pid_t r = waitpid(pid, status, 0);
        if (r == pid)
            return 0;
        if (r < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// Failures of posix_spawn that mean no child could be made (rather than a
// program that could not be started).
bool spawn_failed_to_fork(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

// A negative fd means nothing to close. Code that closes early must store -1, or the destructor
// would close the number a second time, when it may already belong to another file.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            close(fd);
    }
};

struct FileCloser {
    FILE *f;
    ~FileCloser() {
        if (f)
            fclose(f);
    }
};

}  // namespace

extern "C" {

// Works in place and also removes white space inside the text: "a b\n" becomes "ab".
int dl_string_strip(char *text) {
    if (!text)
        return -1;
    char *w = text;
    for (char *r = text; *r; r++) {
        if (*r != ' ' && *r != '\t' && *r != '\r' && *r != '\n')
            *w++ = *r;
    }
    *w = '\0';
    return 0;
}

// Returns 0 once the program was started and waited for, whatever its exit status. A program that
// prints nothing leaves buf empty, so the caller must look at buf and not just at the result.
int dl_get_str_cmd(const char *first, const char *second, char *buf, int size) {
    if (!buf || size <= 0)
        return -1;
    buf[0] = '\0';
    char prog[4096];
    if (plat_path("/boot/bin/setkeeper", prog, sizeof prog) != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]popen error\n");
        return -1;
    }
    int pfd[2];
    // Close-on-exec keeps both pipe ends out of the started program. The copy made by dup2 on its
    // standard output does not carry the flag and stays open.
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]popen error\n");
        return -1;
    }
    FdCloser rd{pfd[0]};
    FdCloser wr{pfd[1]};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pfd[1], STDOUT_FILENO);
    // argv needs writable text, hence the copies. A null argument becomes an empty one, since a
    // null pointer would end the list early.
    std::string a1 = first ? first : "";
    std::string a2 = second ? second : "";
    char *argv[] = {prog, &a1[0], &a2[0], nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, prog, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]popen error\n");
        return -1;
    }
    // The parent's write end must go before reading starts; while it is open, read would never
    // report the end of the output.
    close(wr.fd);
    wr.fd = -1;
    // The first line, line end included when it fits.
    int n = 0;
    while (n < size - 1) {
        char c;
        ssize_t r = read(rd.fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    // Closing before the wait matters: a program with more output than one line then fails on its
    // write instead of blocking on a full pipe, which would make the wait endless.
    close(rd.fd);
    rd.fd = -1;
    int status;
    wait_child(pid, &status);
    return 0;
}

// For DL_FILE_PRIVATE_KEY data is an EVP_PKEY and length is not used; for the other kinds data is
// length bytes. A failure while writing returns -1 but leaves the file behind, possibly
// incomplete.
int dl_write_to_file(const char *path, int kind, const void *data, int length, const char *prefix) {
    if (!path || !*path)
        return -1;
    // The old file is removed first because open applies a mode only to a file it creates, and
    // O_EXCL below insists on a new one. A file that did not exist is no error.
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    // A private key is never readable by others, not even for a moment.
    mode_t mode = kind == DL_FILE_PRIVATE_KEY ? 0600 : 0666;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    // With BIO_CLOSE, BIO_free also closes fd. Only when no BIO could be made does fd have to be
    // closed by hand.
    BIO *bio = BIO_new_fd(fd, BIO_CLOSE);
    if (!bio) {
        close(fd);
        return -1;
    }
    int ok = 1;
    const char *bytes = static_cast<const char *>(data);
    if (length < 0)
        length = 0;
    switch (kind) {
    case DL_FILE_PRIVATE_KEY:
        ok = data && PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY *>(const_cast<void *>(data)), nullptr,
                                              nullptr, 0, nullptr, nullptr) == 1;
        break;
    // The data is the bare text between the PEM marker lines, which are added here, with the
    // optional prefix placed before them.
    case DL_FILE_CERT_BODY:
        if (prefix)
            ok &= BIO_puts(bio, prefix) >= 0;
        ok &= BIO_puts(bio, "-----BEGIN CERTIFICATE-----\n") >= 0;
        if (bytes && length > 0)
            ok &= BIO_write(bio, bytes, length) == length;
        ok &= BIO_puts(bio, "\n-----END CERTIFICATE-----\n") >= 0;
        break;
    case DL_FILE_PREFIX_RAW:
        if (prefix)
            ok &= BIO_puts(bio, prefix) >= 0;
        if (bytes && length > 0)
            ok &= BIO_write(bio, bytes, length) == length;
        break;
    default:
        if (bytes && length > 0)
            ok &= BIO_write(bio, bytes, length) == length;
        break;
    }
    (void)BIO_flush(bio);
    BIO_free(bio);
    return ok ? 0 : -1;
}

int dl_get_file_mtime(const char *path, time_t *mtime) {
    if (!path || !*path || !mtime)
        return -1;
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    *mtime = st.st_mtime;
    return 0;
}

int dl_path_is_directory(const char *path) {
    if (!path) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]NULL path!\n");
        return 0;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    return (st.st_mode & 0x4000) ? 1 : 0;
}

int dl_get_file_size(const char *path) {
    if (!path) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]NULL path!\n");
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    // The size is returned as int, so a file above 2147483647 bytes is reported as -1 instead of a
    // wrapped number.
    if (st.st_size > INT32_MAX)
        return -1;
    return (int)st.st_size;
}

// Accepts digits, "*" and "#", as in "*21#". An empty text returns 1.
int isfromdialpad(const char *text) {
    if (!text)
        return 0;
    for (; *text; text++) {
        if (!isdigit((unsigned char)*text) && *text != '*' && *text != '#')
            return 0;
    }
    return 1;
}

void str2lower(char *text, int count, char stop) {
    if (!text)
        return;
    for (int i = 0; i < count && text[i] && text[i] != stop; i++)
        text[i] = (char)tolower((unsigned char)text[i]);
}

// Copies from begin up to but not including end; equal pointers give an empty text. The caller
// frees the result.
char *strdupdelim(const char *begin, const char *end) {
    if (!begin || !end || end < begin)
        return nullptr;
    size_t n = (size_t)(end - begin);
    char *s = static_cast<char *>(malloc(n + 1));
    if (!s)
        return nullptr;
    memcpy(s, begin, n);
    s[n] = '\0';
    return s;
}

// The target is emptied on opening, so a failed copy leaves it shortened rather than with its old
// content.
int dl_copy_file(const char *src, const char *dst) {
    if (!src || !dst)
        return -1;
    dl_log_printf(DL_LOG_DEBUG, "[DCMN]dl_copy_file Source file:%s Target file:%s\n", src, dst);
    FileCloser in{fopen(src, "rbe")};
    if (!in.f) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Source file can't open! \n");
        return -1;
    }
    FileCloser out{fopen(dst, "wbe")};
    if (!out.f) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]Target file can't open! \n");
        return -1;
    }
    std::vector<char> piece(16384);
    for (;;) {
        size_t n = fread(piece.data(), 1, piece.size(), in.f);
        if (n > 0 && fwrite(piece.data(), 1, n, out.f) != n)
            return -1;
        // A short read means either end of file or an error, and only ferror tells them apart.
        if (n < piece.size()) {
            if (ferror(in.f))
                return -1;
            break;
        }
    }
    // The stream is taken out of the guard so that the result of fclose can be checked: buffered
    // data may be written only then, and a full disk would show up here.
    FILE *f = out.f;
    out.f = nullptr;
    return fclose(f) == 0 ? 0 : -1;
}

// out needs room for 33 characters: 32 lower-case hex digits and the terminator. After a failure
// it is an empty text.
int dl_get_file_md5(const char *path, char *out) {
    dl_log_printf(DL_LOG_DEBUG, "[DCMN]dl_get_file_md5 filename:%s\n", path ? path : "");
    if (!out) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]MD5 error\n");
        return -1;
    }
    out[0] = '\0';
    FileCloser in{path ? fopen(path, "rbe") : nullptr};
    if (!in.f) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]file can't be opened\n");
        return -1;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        dl_log_printf(DL_LOG_ERR, "[DCMN]MD5 error\n");
        return -1;
    }
    char piece[1024];
    size_t n;
    int ok = 1;
    while ((n = fread(piece, 1, sizeof piece, in.f)) > 0)
        ok &= EVP_DigestUpdate(ctx, piece, n) == 1;
    if (ferror(in.f))
        ok = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    ok &= EVP_DigestFinal_ex(ctx, md, &mdlen) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || mdlen != 16) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]MD5 error\n");
        return -1;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; i++) {
        // The high half of each byte comes first, so 0xa7 is written as "a7".
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    out[32] = '\0';
    return 0;
}

// Returns a wait status, not an exit code: 127 << 8 is 32512, from which WEXITSTATUS gives 127.
// Quotes and other shell signs have no meaning here. "ls -l /tmp; id" runs ls with two arguments
// and ignores the rest.
int dl_new_system(const char *cmd) {
    if (!cmd) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]cmd is NULL\n");
        return -1;
    }
    dl_log_printf(DL_LOG_INFO, "[DCMN]newSystem [%s] \n", cmd);
    // Words at white space; ";" ends the command; at most 63 words.
    std::string text(cmd);
    // The entries point into text, whose separators are overwritten with terminators, so text must
    // stay alive and unresized until the program has been started.
    std::vector<char *> argv;
    char *p = &text[0];
    while (*p && (int)argv.size() < kMaxWords) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            *p++ = '\0';
        if (!*p || *p == ';')
            break;
        argv.push_back(p);
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';')
            p++;
        // The end is noted before the separator is overwritten, because a ";" could not be
        // recognised afterwards.
        bool end = *p == ';' || *p == '\0';
        if (*p)
            *p++ = '\0';
        if (end)
            break;
    }
    if (argv.empty()) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]newSystem children exit 127\n");
        return 127 << 8;
    }
    argv.push_back(nullptr);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        if (spawn_failed_to_fork(err))
            return -1;
        // The program could not be started: the child ended with 127.
        dl_log_printf(DL_LOG_ERR, "[DCMN]newSystem children exit 127\n");
        return 127 << 8;
    }
    int status = 0;
    if (wait_child(pid, &status) != 0) {
        dl_log_printf(DL_LOG_INFO, "[DCMN]waitpid errno: %d\n", errno);
        return -1;
    }
    dl_log_printf(DL_LOG_INFO, "[DCMN]newSystem [%s] done\n", argv[0]);
    return status;
}

// Succeeds only if the directory can be opened, creating it first when needed.
int dl_check_directory(const char *path) {
    if (!path || !*path) {
        dl_log_printf(DL_LOG_ERR, "[DCMN]dl_cert_create_directory fail\n");
        return -1;
    }
    DIR *d = opendir(path);
    if (!d) {
        // mkdir -p: every missing parent, then the directory itself.
        std::string p(path);
        // Starting at 1 skips a leading "/", and i == p.size() covers the last part: "/a/b" makes
        // "/a" and then "/a/b". Parts that already exist are passed over.
        for (size_t i = 1; i <= p.size(); i++) {
            if (i == p.size() || p[i] == '/') {
                std::string part = p.substr(0, i);
                if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                    break;
            }
        }
        // This second attempt decides the outcome, so the loop above need not report its own
        // errors.
        d = opendir(path);
        if (!d) {
            dl_log_printf(DL_LOG_ERR, "[DCMN]dl_cert_create_directory fail\n");
            return -1;
        }
    }
    closedir(d);
    return 0;
}

}  // extern "C"
