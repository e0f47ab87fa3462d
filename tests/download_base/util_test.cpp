// File, text and process utilities of the library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "dl_util.h"
#include "test_util.h"

using testutil::TempDir;

TEST(DlUtilText, StringStrip) {
    char s[] = " a\tb\r\nc  d ";
    EXPECT_EQ(dl_string_strip(s), 0);
    EXPECT_STREQ(s, "abcd");
    char e[] = " \t\r\n";
    EXPECT_EQ(dl_string_strip(e), 0);
    EXPECT_STREQ(e, "");
    EXPECT_EQ(dl_string_strip(nullptr), -1);
}

TEST(DlUtilText, Dialpad) {
    const struct {
        const char *t;
        int r;
    } rows[] = {{"*123#", 1}, {"12a", 0}, {"", 1}, {"0123456789*#", 1}, {"1 2", 0}, {nullptr, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(isfromdialpad(r.t), r.r) << (r.t ? r.t : "(null)");
}

TEST(DlUtilText, Str2LowerAndStrdupdelim) {
    char a[] = "ABC:DEF";
    str2lower(a, 100, ':');
    EXPECT_STREQ(a, "abc:DEF");
    char b[] = "ABCDEF";
    str2lower(b, 2, '\0');
    EXPECT_STREQ(b, "abCDEF");
    str2lower(nullptr, 3, 0);
    const char *t = "hello world";
    char *d = strdupdelim(t, t + 5);
    EXPECT_STREQ(d, "hello");
    free(d);
    d = strdupdelim(t, t);
    EXPECT_STREQ(d, "");
    free(d);
    EXPECT_EQ(strdupdelim(t + 3, t), nullptr);
}

TEST(DlUtilFiles, StatHelpers) {
    TempDir dir;
    std::string f = dir / "f";
    testutil::write_file(f, "12345");
    EXPECT_EQ(dl_get_file_size(f.c_str()), 5);
    EXPECT_EQ(dl_get_file_size((dir / "missing").c_str()), -1);
    EXPECT_EQ(dl_get_file_size(nullptr), -1);
    // A size that does not fit 32 bits is a failure, not a wrapped number.
    std::string sparse = dir / "sparse";
    testutil::write_file(sparse, "");
    if (truncate(sparse.c_str(), 5LL << 30) == 0) {
        EXPECT_EQ(dl_get_file_size(sparse.c_str()), -1);
    }
    EXPECT_EQ(dl_path_is_directory(f.c_str()), 0);
    EXPECT_EQ(dl_path_is_directory(dir.path().c_str()), 1);
    EXPECT_EQ(dl_path_is_directory((dir / "missing").c_str()), 0);
    EXPECT_EQ(dl_path_is_directory(nullptr), 0);
    time_t t = 0;
    EXPECT_EQ(dl_get_file_mtime(f.c_str(), &t), 0);
    struct stat st;
    stat(f.c_str(), &st);
    EXPECT_EQ(t, st.st_mtime);
    EXPECT_EQ(dl_get_file_mtime("", &t), -1);
    EXPECT_EQ(dl_get_file_mtime(nullptr, &t), -1);
    EXPECT_EQ(dl_get_file_mtime(f.c_str(), nullptr), -1);
    EXPECT_EQ(dl_get_file_mtime((dir / "missing").c_str(), &t), -1);
}

TEST(DlUtilFiles, CopyFile) {
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst";
    std::string data = testutil::random_bytes(16384 * 2 + 7);
    testutil::write_file(src, data);
    testutil::write_file(dst, std::string(100000, 'z'));  // truncated
    EXPECT_EQ(dl_copy_file(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(testutil::read_file(dst), data);
    testutil::write_file(src, "");
    EXPECT_EQ(dl_copy_file(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(testutil::read_file(dst), "");
    EXPECT_EQ(dl_copy_file((dir / "missing").c_str(), dst.c_str()), -1);
    EXPECT_EQ(dl_copy_file(src.c_str(), (dir / "no/such/dir").c_str()), -1);
    EXPECT_EQ(dl_copy_file(nullptr, dst.c_str()), -1);
    EXPECT_EQ(dl_copy_file(src.c_str(), nullptr), -1);
    // A failed write ends the copy with -1.
    testutil::write_file(src, "x");
    EXPECT_EQ(dl_copy_file(src.c_str(), "/dev/full"), -1);
}

TEST(DlUtilFiles, FileMd5) {
    TempDir dir;
    const struct {
        std::string data;
        const char *md5;
    } rows[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                 "57edf4a22be3c955ac49da2e2107b67a"}};
    for (const auto &r : rows) {
        std::string f = dir / "m";
        testutil::write_file(f, r.data);
        char out[33];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(dl_get_file_md5(f.c_str(), out), 0);
        EXPECT_STREQ(out, r.md5);
    }
    // More than one 1024-byte piece.
    std::string big = testutil::random_bytes(5000);
    testutil::write_file(dir / "big", big);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(big.data(), big.size(), md, &n, EVP_md5(), nullptr);
    char want[33];
    for (unsigned i = 0; i < 16; i++)
        snprintf(want + 2 * i, 3, "%02x", md[i]);
    char out[33];
    EXPECT_EQ(dl_get_file_md5((dir / "big").c_str(), out), 0);
    EXPECT_STREQ(out, want);
    EXPECT_EQ(dl_get_file_md5((dir / "missing").c_str(), out), -1);
    EXPECT_EQ(dl_get_file_md5(nullptr, out), -1);
    EXPECT_EQ(dl_get_file_md5((dir / "big").c_str(), nullptr), -1);
}

TEST(DlUtilFiles, CheckDirectory) {
    TempDir dir;
    std::string nested = dir / "a/b/c";
    EXPECT_EQ(dl_check_directory(nested.c_str()), 0);
    EXPECT_EQ(dl_path_is_directory(nested.c_str()), 1);
    EXPECT_EQ(dl_check_directory(nested.c_str()), 0);
    EXPECT_EQ(dl_check_directory((dir / "a/b/c/").c_str()), 0);
    testutil::write_file(dir / "file", "x");
    EXPECT_EQ(dl_check_directory((dir / "file/sub").c_str()), -1);
    EXPECT_EQ(dl_check_directory(nullptr), -1);
    // The name is one path, never a command line.
    std::string odd = dir / "x;touch pwned";
    EXPECT_EQ(dl_check_directory(odd.c_str()), 0);
    EXPECT_EQ(dl_path_is_directory(odd.c_str()), 1);
    EXPECT_FALSE(testutil::file_exists(dir / "pwned"));
    EXPECT_FALSE(testutil::file_exists("pwned"));
}

TEST(DlUtilProcess, NewSystem) {
    TempDir dir;
    int st = dl_new_system("true");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    st = dl_new_system("false");
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // Nothing after ";" runs.
    std::string cmd = "touch " + (dir / "a") + " ; touch " + (dir / "b");
    st = dl_new_system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(testutil::file_exists(dir / "a"));
    EXPECT_FALSE(testutil::file_exists(dir / "b"));
    cmd = "touch " + (dir / "c") + ";touch " + (dir / "d");
    dl_new_system(cmd.c_str());
    EXPECT_TRUE(testutil::file_exists(dir / "c"));
    EXPECT_FALSE(testutil::file_exists(dir / "d"));
    // At most 63 words: touch and 62 names.
    cmd = "touch";
    for (int i = 1; i <= 70; i++)
        cmd += "\t " + (dir / ("f" + std::to_string(i)));
    st = dl_new_system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(testutil::file_exists(dir / "f62"));
    EXPECT_FALSE(testutil::file_exists(dir / "f63"));
    // No shell: its syntax stays plain words.
    cmd = "touch " + (dir / "x$(touch") + " " + (dir / "pwned)") + " " + (dir / "q|touch");
    dl_new_system(cmd.c_str());
    EXPECT_FALSE(testutil::file_exists(dir / "pwned"));
    EXPECT_TRUE(testutil::file_exists(dir / "pwned)"));
    // A program that does not exist ends with 127.
    st = dl_new_system("/nonexistent/program arg");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 127);
    st = dl_new_system("no-such-program-on-path-xyz");
    EXPECT_EQ(WEXITSTATUS(st), 127);
    EXPECT_EQ(dl_new_system(nullptr), -1);
    // The caller's text is left alone.
    const char fixed[] = "true a b";
    dl_new_system(fixed);
    EXPECT_STREQ(fixed, "true a b");
}

TEST(DlUtilProcess, GetStrCmd) {
    TempDir root;
    std::string bin = root / "boot/bin";
    EXPECT_EQ(dl_check_directory(bin.c_str()), 0);
    std::string prog = bin + "/setkeeper";
    testutil::write_file(prog, "#!/bin/sh\nprintf '%s|%s\\nsecond line\\n' \"$1\" \"$2\"\n");
    chmod(prog.c_str(), 0755);
    setenv("PHONE_ROOT", root.path().c_str(), 1);
    char buf[128];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(dl_get_str_cmd("get key", "a;b $(id)", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "get key|a;b $(id)\n");
    // Cut to size - 1 characters, always terminated.
    char small[5];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(dl_get_str_cmd("abcdef", "g", small, sizeof small), 0);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(dl_get_str_cmd("a", "b", buf, 0), -1);
    EXPECT_EQ(dl_get_str_cmd("a", "b", nullptr, 10), -1);
    unlink(prog.c_str());
    buf[0] = 'x';
    EXPECT_EQ(dl_get_str_cmd("a", "b", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    unsetenv("PHONE_ROOT");
}

TEST(DlUtilFiles, WriteToFile) {
    TempDir dir;
    std::string f = dir / "out.pem";
    const char body[] = "MIIBbody";
    EXPECT_EQ(dl_write_to_file(f.c_str(), DL_FILE_CERT_BODY, body, 8, "pre\n"), 0);
    EXPECT_EQ(testutil::read_file(f), "pre\n-----BEGIN CERTIFICATE-----\nMIIBbody\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(dl_write_to_file(f.c_str(), DL_FILE_CERT_BODY, body, 4, nullptr), 0);
    EXPECT_EQ(testutil::read_file(f), "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(dl_write_to_file(f.c_str(), DL_FILE_PREFIX_RAW, "raw", 3, "p:"), 0);
    EXPECT_EQ(testutil::read_file(f), "p:raw");
    EXPECT_EQ(dl_write_to_file(f.c_str(), 7, "raw", 3, "ignored"), 0);
    EXPECT_EQ(testutil::read_file(f), "raw");
    EXPECT_EQ(dl_write_to_file((dir / "no/dir/x").c_str(), 7, "raw", 3, nullptr), -1);
    EXPECT_EQ(dl_write_to_file(nullptr, 7, "raw", 3, nullptr), -1);
}

TEST(DlUtilFiles, PrivateKeyFileIsOwnerOnlyFromTheStart) {
    TempDir dir;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    std::string f = dir / "key.pem";
    testutil::write_file(f, "old");
    chmod(f.c_str(), 0644);
    // Even with an empty umask the key file is never readable by others.
    mode_t old = umask(0);
    EXPECT_EQ(dl_write_to_file(f.c_str(), DL_FILE_PRIVATE_KEY, key, 0, nullptr), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testutil::read_file(f).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    // A link at the path is replaced, not followed.
    std::string victim = dir / "victim";
    testutil::write_file(victim, "keep");
    std::string link = dir / "link.pem";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(dl_write_to_file(link.c_str(), DL_FILE_PRIVATE_KEY, key, 0, nullptr), 0);
    EXPECT_EQ(testutil::read_file(victim), "keep");
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
    EXPECT_EQ(dl_write_to_file(f.c_str(), DL_FILE_PRIVATE_KEY, nullptr, 0, nullptr), -1);
    EVP_PKEY_free(key);
}
