// The updater's stream callbacks and staging job against HTTP servers on
// loopback: the open callback's errno mapping, the credentials of the
// request, and the results of the job's steps.
#include "rom_builder.h"
#include "tiny_http.h"
#include "updater_fixture.h"
#include "upgrade_rom.h"

#include <errno.h>

using testutil::read_file;
using testutil::write_file;

namespace {

// Runs url_stream_open on its own and up_rom_install as a whole against scripted servers, and
// judges them by return code, errno, log lines and the journal. The errno left by a failed open
// steers the job: a missing file ends it at once with -2, while an unclassified failure is retried
// and finally gives -1. Staging failures are injected through the faults file under the phone's
// root. The fixture's handle is reused across the passes of a loop, so each pass closes its stream
// or handle before the next.
TEST_F(Updater, OpenCallbackMapsRefusalsToErrno) {
    struct { std::string response; int want_errno; } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ENOENT},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", EACCES},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", 0},  // neither
    };
    for (const auto &c : cases) {
        httptest::TinyHttp server(c.response);
        url_stream_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.handle = handle;
        snprintf(ctx.param.url, sizeof ctx.param.url, "%s", server.url("/f.rom").c_str());
        // An arbitrary value that is neither ENOENT nor EACCES, so the 404 and 401 rows cannot
        // pass on a leftover errno.
        errno = 4242;
        EXPECT_LT(url_stream_open(&ctx), 0) << c.response;
        // Copied before the checks below, whose own library calls may overwrite errno.
        int e = errno;
        if (c.want_errno)
            EXPECT_EQ(e, c.want_errno) << c.response;
        else
            EXPECT_TRUE(e != ENOENT && e != EACCES) << c.response;
        url_stream_close(&ctx);
    }
    EXPECT_TRUE(sink->has("dl open failed,"));
}

// Without the log socket every log line leaves ENOENT behind: an open
// failure that is neither a refusal nor a missing file must still be retried.
TEST_F(Updater, OnlyRefusalsAndMissingFilesClaimTheirErrno) {
    settings("");
    sink.reset();  // no /dev/log
    httptest::TinyHttp server("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
    url_stream_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.handle = handle;
    snprintf(ctx.param.url, sizeof ctx.param.url, "%s", server.url("/f.rom").c_str());
    // Plants the two values that would be mistaken for an answer from the server, then 0; none of
    // them may lead to ENOENT or EACCES after the open.
    for (int stale : {ENOENT, EACCES, 0}) {
        errno = stale;
        EXPECT_LT(url_stream_open(&ctx), 0);
        int e = errno;
        EXPECT_TRUE(e != ENOENT && e != EACCES) << stale << " gave " << e;
        url_stream_close(&ctx);
    }
    // -1 means the retries ran out, unlike the -2 of a missing file; the journal must then show
    // three pauses.
    EXPECT_EQ(up_rom_install(server.url("/f.rom").c_str(), handle), -1);
    std::string j = journal();
    size_t sleeps = 0;
    // at++ steps past the start of the hit just counted, otherwise find would return the same one
    // for ever.
    for (size_t at = 0; (at = j.find("sleep 3\n", at)) != std::string::npos; at++)
        sleeps++;
    EXPECT_EQ(sleeps, 3u) << j;
}

// A challenge the library cannot satisfy (a further 401 after its answer)
// ends the open with -4: an access refusal.
TEST_F(Updater, RefusedCredentialsAreAnAccessRefusal) {
    // The single response is repeated for every request, so the attempt that carries the
    // credentials meets a 401 again.
    httptest::TinyHttp server(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"fw\"\r\nContent-Length: 0\r\n\r\n");
    url_stream_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.handle = handle;
    snprintf(ctx.param.url, sizeof ctx.param.url, "%s", server.url("/f.rom").c_str());
    strcpy(ctx.param.user, "alice");
    strcpy(ctx.param.password, "wrong");
    errno = 0;
    int rc = url_stream_open(&ctx);
    int e = errno;
    EXPECT_LT(rc, 0);
    EXPECT_EQ(e, EACCES);
    // The line carries the callback's own result followed by the library's -4. On failure the
    // request count shows whether the challenge was answered at all.
    EXPECT_TRUE(sink->has("dl open failed," + std::to_string(rc) + ",-4,")) << server.requests();
    url_stream_close(&ctx);
}

// The 404 reaches the job as errno 2, which is ENOENT. One request and no sleep in the journal
// show that no second attempt was made.
TEST_F(Updater, MissingFileStopsTheRetries) {
    settings("");
    httptest::TinyHttp server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(up_rom_install(server.url("/none.rom").c_str(), handle), -2);
    EXPECT_EQ(journal().find("sleep"), std::string::npos);
    EXPECT_EQ(sink->count("stg_create Err, ret=-1, errno=2.\n"), 1u);
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(Updater, CredentialsGoIntoTheRequest) {
    // user and password only together; a password alone is not used
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"fw\"\r\nContent-Length: 0\r\n\r\n";
    const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    // In the last row a password without a user must leave both fields empty, and the null
    // authorization means that no request may carry the header.
    struct { const char *user, *pass; const char *want_user, *want_pass, *authorization; } cases[] = {
        {"alice", "pw", "alice", "pw", "Authorization: Basic YWxpY2U6cHc="},  // alice:pw
        {"alice", "", "alice", "", "Authorization: Basic YWxpY2U6"},          // alice:
        {"", "pw", "", "", nullptr},
    };
    for (const auto &c : cases) {
        settings(std::string("auto_provision.server.username=") + c.user +
                 "\nauto_provision.server.password=" + c.pass + "\n");
        url_stream_ctx ctx;
        // Filled with a non-zero pattern so that the empty strings and method 0 expected below
        // must have been written by up_fill_stream_ctx.
        memset(&ctx, 0x55, sizeof ctx);
        up_fill_stream_ctx(&ctx, "http://h/f.rom", handle);
        EXPECT_STREQ(ctx.param.url, "http://h/f.rom");
        EXPECT_STREQ(ctx.param.user, c.want_user);
        EXPECT_STREQ(ctx.param.password, c.want_pass);
        EXPECT_EQ(ctx.param.method, 0);
        EXPECT_EQ(ctx.handle, handle);

        // The first request gets the 401; one that answers it gets the 404. The job is expected to
        // give -2 in every row, so the recorded requests have to show what was sent.
        httptest::TinyHttp server(std::vector<std::string>{challenge, missing});
        EXPECT_EQ(up_rom_install(server.url("/f.rom").c_str(), handle), -2) << c.user;
        auto got = server.received();
        ASSERT_FALSE(got.empty());
        if (!c.authorization) {
            for (const auto &r : got)
                EXPECT_EQ(r.find("Authorization:"), std::string::npos) << r;
        } else if (got.size() == 2) {  // the library answered the challenge
            // got[0] is the request that drew the challenge, so the credentials are looked for in
            // the one after it.
            EXPECT_NE(got[1].find(c.authorization), std::string::npos) << got[1];
        }
        durl_close(handle);
    }
}

// The body may contain NUL bytes, as ROM images do; std::string keeps them, and size() gives their
// true length.
std::string serve_image(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Updater, JobStepsAndTheirResults) {
    settings("", "phone_setting.oem_firmware_update.custom=[77]\n");
    // /bin/true succeeds without doing anything. The variable is unset after the loop because the
    // environment outlives this test.
    setenv("STG_IMGSMITH", "/bin/true", 1);
    romtest::block b;
    b.data = testutil::random_bytes(5000, 9);
    std::string image = romtest::image({b});
    // A result of 0 does not mean installed: with stg_download_err=-3 the job is destroyed and
    // still gives 0, while -17 gives -2 and leaves the job in place.
    struct { const char *faults; int want; bool destroyed, downloaded, installed; } cases[] = {
        {"", 0, true, true, true},
        {"uenv_put=1\n", 0, true, true, true},
        {"stg_check_err=-8\nstg_romver=1.2.77.1\nstg_download_err=-3\n", 0, true, false, false},
        {"stg_check_err=-8\nstg_romver=1.2.77.1\nstg_install=1\n", -2, false, true, false},
        {"stg_check_err=-8\nstg_romver=1.2.78.1\n", -2, false, false, false},
        {"stg_check_err=-5\n", 0, true, false, false},
        {"stg_download_err=-17\n", -2, false, false, false},
        {"stg_kill=1\n", 0, true, false, false},
    };
    for (const auto &c : cases) {
        write_file(root / "faults", c.faults);
        // Journal and sink start empty in each row, so a hit cannot stem from an earlier one.
        unlink((root / "journal").c_str());
        sink->clear();
        httptest::TinyHttp server(serve_image(image));
        EXPECT_EQ(up_rom_install(server.url("/f.rom").c_str(), handle), c.want) << c.faults;
        std::string j = journal();
        EXPECT_EQ(j.find("stg_destroy") != std::string::npos, c.destroyed) << c.faults << j;
        EXPECT_EQ(j.find("stg_download 5") != std::string::npos, c.downloaded) << c.faults << j;
        EXPECT_EQ(j.find("status=0") != std::string::npos, c.installed) << c.faults << j;
        // Expected in the uenv_put row alone, which still wants 0 and an installed image: this
        // failure is logged without failing the job.
        EXPECT_EQ(sink->has("Fail to set user env 'upgrade_mode'\n"),
                  std::string(c.faults) == "uenv_put=1\n") << c.faults;
        durl_close(handle);
    }
    unsetenv("STG_IMGSMITH");
    char url[256];
    sst_get_string(nullptr, "firmware.url", url, sizeof url, "");
    // Compares just the 17 characters up to the colon, since the port differs from run to run. The
    // URL must be both readable through the store and written to settings.cfg.
    EXPECT_EQ(std::string(url).substr(0, 17), "http://127.0.0.1:");
    EXPECT_NE(read_file(root / "config/setstore/settings.cfg").find("firmware.url=http://127.0.0.1:"),
              std::string::npos);
}


// Which staging errors keep the job: -6, -7, -8 and -16 to -19 give -2 and no
// stg_destroy; every other one ends the job and gives 0.
TEST_F(Updater, StagingErrorsThatKeepTheJob) {
    settings("");
    romtest::block b;
    b.data = testutil::random_bytes(3000, 4);
    std::string image = romtest::image({b});
    // Takes both sides of each boundary: -5 and -6, -8 and -9, -15 and -16, -19 and -20.
    for (int e : {-1, -5, -6, -7, -8, -9, -15, -16, -17, -18, -19, -20}) {
        bool kept = e == -6 || e == -7 || e == -8 || (e <= -16 && e >= -19);
        write_file(root / "faults", "stg_download_err=" + std::to_string(e) + "\n");
        unlink((root / "journal").c_str());
        sink->clear();
        httptest::TinyHttp server(serve_image(image));
        EXPECT_EQ(up_rom_install(server.url("/f.rom").c_str(), handle), kept ? -2 : 0) << e;
        // Compares two truths: for -7 stg_destroy is absent and kept is true, for -9 it is present
        // and kept is false.
        EXPECT_EQ(journal().find("stg_destroy") == std::string::npos, kept) << e;
        // Exactly one such line shows that the failed download step was not repeated within the
        // run.
        EXPECT_EQ(sink->count("stg_download Err(err_no = " + std::to_string(e) + ")\n"), 1u) << e;
        durl_close(handle);
    }
}

}  // namespace
