// Shared pieces of the durl tests: a log callback that keeps every line, and
// a scripted protocol put into the scheme table in place of the real one.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dl_api.h"
#include "dl_config.h"
#include "dl_log.h"
#include "durl_api.h"
#include "durl_common.h"

namespace durltest {

// One formatted log call, with module and level kept as passed so a test can match on them
// separately from the text.
struct LogLine {
    int module;
    int level;
    std::string text;
};

// The static local is created on first use, and because the function is inline every source file
// including this header shares the same mutex.
inline std::mutex &log_mutex() {
    static std::mutex m;
    return m;
}

inline std::vector<LogLine> &log_lines() {
    static std::vector<LogLine> lines;
    return lines;
}

inline void capture_log(int module, int level, const char *fmt, ...) {
    // Formatting happens in this local buffer before the lock is taken. Text beyond 8191
    // characters is cut, so an exact match on a longer line would fail.
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(log_mutex());
    log_lines().push_back({module, level, buf});
}

// Swapping under the lock empties the shared list, so a second call returns only lines logged
// since the first.
inline std::vector<LogLine> take_log() {
    std::lock_guard<std::mutex> g(log_mutex());
    std::vector<LogLine> out;
    out.swap(log_lines());
    return out;
}

// Text must match whole, and text and level must match on the same line. Any negative level
// accepts all levels.
inline bool logged(const std::vector<LogLine> &lines, const std::string &text, int level = -1) {
    for (const auto &l : lines)
        if (l.text == text && (level < 0 || l.level == level))
            return true;
    return false;
}

inline bool any_contains(const std::vector<LogLine> &lines, const std::string &needle) {
    for (const auto &l : lines)
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

// What the scripted protocol saw at its last open or upload.
struct Seen {
    // The three counters add up until the script is replaced, while the other fields are
    // overwritten. An upload leaves body, host, port, path and ex as an earlier open set them.
    int opens = 0;
    int closes = 0;
    int sends = 0;
    int method = -1;
    std::string url, user, password, headers, body, host, path, local_file, remote_path;
    int port = -1;
    int type = -1;
    int ex = -1;
};

// The scripted protocol: serves `body` in pieces of at most `chunk` bytes;
// an open fails with `open_code` when it is not 0.
struct Script {
    std::string body;
    // With 0 here every read returns 0 bytes, the same as at the end of the body.
    size_t chunk = 100000;
    int open_code = 0;
    int open_ret_status = 0;   // status left in the result of a successful open
    // When empty, the caller's location buffer is left untouched; otherwise it is filled even if
    // the open then fails.
    std::string location;
    // Negative turns this off. With a 10-byte body, chunk 4 and a value of 6, reads return 4, then
    // 2, then -1.
    int fail_read_at = -1;     // byte offset at which a read fails with -8
    int send_code = 0;
    Seen seen;
};

inline Script &script() {
    static Script s;
    return s;
}

inline std::mutex &script_mutex() {
    static std::mutex m;
    return m;
}

struct FakeStream {
    size_t pos = 0;
};

// Maps null to a visible marker, so a test can tell a missing string from an empty one, and
// std::string is never built from null.
inline std::string str(const char *p) { return p ? p : "<none>"; }

inline int fake_open(void **ctx, const dl_open_args *a, char *location, dl_result *res) {
    std::lock_guard<std::mutex> g(script_mutex());
    Script &s = script();
    s.seen.opens++;
    s.seen.method = a->info->method;
    s.seen.url = str(a->info->url);
    s.seen.user = str(a->info->user);
    s.seen.password = str(a->info->password);
    s.seen.headers = str(a->info->extra_headers);
    s.seen.body = str(a->info->extra_body);
    s.seen.host = str(a->host);
    s.seen.port = a->port;
    s.seen.path = str(a->path);
    s.seen.type = a->type;
    s.seen.ex = a->ex;
    memset(res, 0, sizeof *res);
    if (!s.location.empty())
        snprintf(location, DL_LOCATION_SIZE, "%s", s.location.c_str());
    if (s.open_code != 0) {
        // No stream is allocated on this path, so the context is set to null and there is nothing
        // to free.
        dl_result_set(res, s.open_code);
        *ctx = nullptr;
        return -1;
    }
    res->code = s.open_ret_status;
    *ctx = new FakeStream;
    return 0;
}

inline int fake_read(void *ctx, char *buf, int len, dl_result *res) {
    std::lock_guard<std::mutex> g(script_mutex());
    Script &s = script();
    auto *st = static_cast<FakeStream *>(ctx);
    if (s.fail_read_at >= 0 && st->pos >= static_cast<size_t>(s.fail_read_at)) {
        dl_result_set(res, DL_ERR_READ);
        return -1;
    }
    // Gives 0 once the body is used up. The body must not be shortened while a stream is open,
    // because this unsigned subtraction would wrap.
    size_t n = s.body.size() - st->pos;
    if (n > static_cast<size_t>(len))
        n = static_cast<size_t>(len);
    if (n > s.chunk)
        n = s.chunk;
    // Shortens the piece to stop exactly at the failure offset, so the bytes before it are
    // delivered and the next read fails.
    if (s.fail_read_at >= 0 && st->pos + n > static_cast<size_t>(s.fail_read_at))
        n = static_cast<size_t>(s.fail_read_at) - st->pos;
    memcpy(buf, s.body.data() + st->pos, n);
    st->pos += n;
    return static_cast<int>(n);
}

inline void fake_close(void *ctx) {
    {
        std::lock_guard<std::mutex> g(script_mutex());
        script().seen.closes++;
    }
    delete static_cast<FakeStream *>(ctx);
}

// Records the paths without opening the local file; the unnamed location buffer is not written.
inline int fake_send(const dl_send_args *a, char *, dl_result *res) {
    std::lock_guard<std::mutex> g(script_mutex());
    Script &s = script();
    s.seen.sends++;
    s.seen.method = a->info->method;
    s.seen.url = str(a->info->url);
    s.seen.user = str(a->info->user);
    s.seen.password = str(a->info->password);
    s.seen.headers = str(a->info->extra_headers);
    s.seen.local_file = str(a->local_file);
    s.seen.remote_path = str(a->remote_path);
    s.seen.type = a->type;
    memset(res, 0, sizeof *res);
    if (s.send_code) {
        dl_result_set(res, s.send_code);
        return -1;
    }
    return 0;
}

// Initialises the library with the capturing callback and puts the scripted
// protocol into the http and https rows; undoes both afterwards.
class DurlTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_[0] = dl_protocols[DL_PROTL_HTTPS];
        saved_[1] = dl_protocols[DL_PROTL_HTTP];
        dl_protocol fake = {"fake", fake_open, fake_read, fake_close, fake_send};
        dl_protocols[DL_PROTL_HTTPS] = fake;
        dl_protocols[DL_PROTL_HTTP] = fake;
        // Clears the script and counters left by the previous test, since both live in a static.
        script() = Script();
        // A failure here leaves SetUp at once, but googletest still runs TearDown, so the saved
        // rows are put back.
        ASSERT_EQ(durl_init(4, capture_log), 0);
        take_log();
    }
    void TearDown() override {
        durl_close(nullptr);
        durl_cleanup();
        // Restored only after the close and cleanup calls, so the scripted functions stay in the
        // table while the library shuts down.
        dl_protocols[DL_PROTL_HTTPS] = saved_[0];
        dl_protocols[DL_PROTL_HTTP] = saved_[1];
        take_log();
    }

    static durl_url_param param(const std::string &url) {
        durl_url_param p;
        memset(&p, 0, sizeof p);
        snprintf(p.url, sizeof p.url, "%s", url.c_str());
        return p;
    }

    static durl_result result() {
        durl_result r;
        memset(&r, 0, sizeof r);
        return r;
    }

    // Returns a reference into the library's global state, so assigning through it changes what
    // the library itself uses.
    static durl_handle &handle() { return g_durl.handle; }

private:
    // Slot 0 holds the https row and slot 1 the http row; SetUp and TearDown must agree on this.
    dl_protocol saved_[2];
};

}  // namespace durltest
