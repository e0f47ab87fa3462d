// The durl handle interface: start and end, the handle rule, the option
// table, result recoding, results and the dump.
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include <string>

#include <gtest/gtest.h>

#include "durl_fixture.h"

using namespace durltest;

namespace {

void other_log(int, int, const char *, ...) {}

class DurlApi : public DurlTest {};

TEST(DurlInit, RefusedArgumentsLogNothingAndSecondInitKeepsTheFirst) {
    take_log();
    EXPECT_EQ(durl_init(0, capture_log), -102);
    EXPECT_EQ(durl_init(4, nullptr), -102);
    EXPECT_EQ(g_durl.initialized, 0);
    EXPECT_TRUE(take_log().empty());

    ASSERT_EQ(durl_init(4, capture_log), 0);
    auto lines = take_log();
    EXPECT_TRUE(logged(lines, "[DCMN]durl_ssl_init.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]create ssl lock\n", 6));
    for (const auto &l : lines)
        EXPECT_EQ(l.module, 4);
    EXPECT_EQ(durl_init(9, other_log), 0);
    EXPECT_EQ(g_durl.log_module, 4);
    EXPECT_EQ(g_durl.log_cb, capture_log);

    EXPECT_EQ(durl_cleanup(), 0);
    EXPECT_TRUE(logged(take_log(), "[DCMN]destroy ssl lock.\n", 6));
    EXPECT_EQ(durl_cleanup(), -102);
    EXPECT_TRUE(take_log().empty());
    // The library may be initialised again.
    ASSERT_EQ(durl_init(4, capture_log), 0);
    EXPECT_EQ(durl_cleanup(), 0);
    take_log();
}

TEST_F(DurlApi, DefaultsAfterInit) {
    const durl_handle &h = handle();
    EXPECT_EQ(h.initialized, 1);
    EXPECT_EQ(h.challenge_limit, 2);
    EXPECT_EQ(h.data_trace, 0);
    EXPECT_EQ(h.connect_timeout, 5u);
    EXPECT_EQ(h.operate_timeout, 0u);
    EXPECT_EQ(h.low_speed_time, 5u);
    EXPECT_EQ(h.low_speed_limit, 1);
    EXPECT_EQ(h.max_filesize, 2097152u);
    EXPECT_EQ(h.ssl_version, 3u);
    EXPECT_EQ(h.ssl_trust, 1);       // peer checks on by default
    EXPECT_EQ(h.ssl_check_host, 1);
    EXPECT_EQ(h.max_redirects, 5u);
    EXPECT_STREQ(h.user_agent, "Corvane");
    EXPECT_STREQ(h.ssl_web_capath, "/tmp");
    EXPECT_STREQ(h.ssl_cipher, "");
    EXPECT_STREQ(h.resolv_conf_path, "");
    EXPECT_EQ(h.use_own_resolver, 0);
    EXPECT_EQ(h.stream_busy, 0);
    EXPECT_EQ(h.stream, nullptr);
}

TEST_F(DurlApi, PeerChecksCanBeTurnedOff) {
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_TRUST, 0), 0);
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_CHECK_HOST, 0), 0);
    EXPECT_EQ(handle().ssl_trust, 0);
    EXPECT_EQ(handle().ssl_check_host, 0);
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_TRUST, 7), 0);
    EXPECT_EQ(handle().ssl_trust, 1);
}

struct NumberRow {
    int option;
    long long value;  // passed as int (or unsigned)
    long long stored;
    const char *line; // expected log line or nullptr
    int level;
};

long long stored_value(int option) {
    const durl_handle &h = g_durl.handle;
    switch (option) {
    case DURL_OPT_IPV6_ENABLE: return h.ipv6_enable;
    case DURL_OPT_NET_PREFERENCE: return h.net_preference;
    case DURL_OPT_CONNECT_TIMEOUT: return h.connect_timeout;
    case DURL_OPT_OPERATE_TIMEOUT: return h.operate_timeout;
    case DURL_OPT_LOW_SPEED_TIME: return h.low_speed_time;
    case DURL_OPT_LOW_SPEED_LIMIT: return h.low_speed_limit;
    case DURL_OPT_MAX_REDIRECTS: return h.max_redirects;
    case DURL_OPT_MAX_FILESIZE: return h.max_filesize;
    case DURL_OPT_SSL_VERSION: return h.ssl_version;
    case DURL_OPT_SSL_TRUST: return h.ssl_trust;
    case DURL_OPT_SSL_CHECK_HOST: return h.ssl_check_host;
    case DURL_OPT_SSL_SIGN_ALGORITHM: return h.ssl_sign_algorithm;
    case DURL_OPT_DATA_TRACE: return h.data_trace;
    case DURL_OPT_USE_DEFAULT_CERT: return h.use_default_cert;
    case DURL_OPT_RESERVED_32: return h.reserved_32;
    default: return -999;
    }
}

TEST_F(DurlApi, NumberOptionsKeepTheirRanges) {
    const char *kConn = "[DCMN]The connect time value err, set default 5sec.\n";
    const char *kOper = "[DCMN]The operate time value err, set default 0sec(never timeout).\n";
    const char *kLow = "[DCMN]The low speed time value err, set default never overtime.\n";
    const char *kLim = "[DCMN]The low speed limit value err, set default 100byte/s.\n";
    const char *kRed = "[DCMN]The redirect value err, set default 5 times.\n";
    const char *kVer = "[DCMN]The ssl version value err, set default.\n";
    const char *kSig = "[DCMN]The ssl signature algorithm err, set default.\n";
    const NumberRow rows[] = {
        {DURL_OPT_IPV6_ENABLE, 5, 1, nullptr, 0},
        {DURL_OPT_IPV6_ENABLE, 0, 0, nullptr, 0},
        {DURL_OPT_NET_PREFERENCE, -1, 1, nullptr, 0},
        {DURL_OPT_CONNECT_TIMEOUT, 0, 5, kConn, 4},
        {DURL_OPT_CONNECT_TIMEOUT, 1, 1, nullptr, 0},
        {DURL_OPT_CONNECT_TIMEOUT, 300, 300, nullptr, 0},
        {DURL_OPT_CONNECT_TIMEOUT, 301, 5, kConn, 4},
        {DURL_OPT_CONNECT_TIMEOUT, -1, 5, kConn, 4},
        {DURL_OPT_OPERATE_TIMEOUT, 0, 0, nullptr, 0},
        {DURL_OPT_OPERATE_TIMEOUT, 300, 300, nullptr, 0},
        {DURL_OPT_OPERATE_TIMEOUT, 301, 0, kOper, 4},
        {DURL_OPT_LOW_SPEED_TIME, 0, 5, kLow, 4},
        {DURL_OPT_LOW_SPEED_TIME, 3000, 3000, nullptr, 0},
        {DURL_OPT_LOW_SPEED_TIME, 3001, 5, kLow, 4},
        {DURL_OPT_LOW_SPEED_TIME, 120, 120, nullptr, 0},
        {DURL_OPT_LOW_SPEED_LIMIT, 0, 1, kLim, 4},
        {DURL_OPT_LOW_SPEED_LIMIT, -7, 1, kLim, 4},
        {DURL_OPT_LOW_SPEED_LIMIT, 1000000, 1000000, nullptr, 0},
        {DURL_OPT_MAX_REDIRECTS, 0, 0, nullptr, 0},
        {DURL_OPT_MAX_REDIRECTS, 20, 20, nullptr, 0},
        {DURL_OPT_MAX_REDIRECTS, 21, 5, kRed, 4},
        {DURL_OPT_MAX_FILESIZE, 1, 1, nullptr, 0},
        {DURL_OPT_MAX_FILESIZE, 314572800, 314572800, nullptr, 0},
        {DURL_OPT_MAX_FILESIZE, 0, 314572800, "[DCMN]The filesize value set to max.\n", 6},
        {DURL_OPT_MAX_FILESIZE, 314572801, 2097152, "[DCMN]The filesize value err, set default 2M.\n", 4},
        {DURL_OPT_SSL_VERSION, 0, 0, nullptr, 0},
        {DURL_OPT_SSL_VERSION, 6, 6, nullptr, 0},
        {DURL_OPT_SSL_VERSION, 7, 3, kVer, 4},
        {DURL_OPT_SSL_SIGN_ALGORITHM, 3, 3, nullptr, 0},
        {DURL_OPT_SSL_SIGN_ALGORITHM, 4, 0, kSig, 4},
        {DURL_OPT_DATA_TRACE, 2, 1, nullptr, 0},
        {DURL_OPT_USE_DEFAULT_CERT, 1, 1, nullptr, 0},
        {DURL_OPT_RESERVED_32, -42, -42, nullptr, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE("option " + std::to_string(r.option) + " value " + std::to_string(r.value));
        take_log();
        EXPECT_EQ(durl_set_option(nullptr, r.option, static_cast<int>(r.value)), 0);
        EXPECT_EQ(stored_value(r.option), r.stored);
        auto lines = take_log();
        if (r.line)
            EXPECT_TRUE(logged(lines, r.line, r.level));
        else
            EXPECT_FALSE(any_contains(lines, "value err"));
        EXPECT_TRUE(logged(lines, "[DCMN]set option to global, handle is empty.\n", 6));
    }
}

struct TextRow {
    int option;
    const char *label;
    char *(*field)();
    size_t width;
};

#define FIELD(name) [] { return g_durl.handle.name; }, sizeof g_durl.handle.name

TEST_F(DurlApi, TextOptionsTakeOneToWidthLessOneCharacters) {
    const TextRow rows[] = {
        {DURL_OPT_USER_AGENT, "USER_AGENT", FIELD(user_agent)},
        {DURL_OPT_MAC_ADDR, "MAC_ADDR", FIELD(mac_addr)},
        {DURL_OPT_SSL_CIPHER, "SSL_CIPHER", FIELD(ssl_cipher)},
        {DURL_OPT_SSL_TRUST_PATH, "SSL_TRUST_PATH", FIELD(ssl_trust_path)},
        {DURL_OPT_SSL_USER_PATH, "SSL_USER_PATH", FIELD(ssl_user_path)},
        {DURL_OPT_SSL_CA_FILE, "SSL_CA_FILE", FIELD(ssl_ca_file)},
        {DURL_OPT_SSL_CA_USEFILE, "SSL_CA_USEFILE", FIELD(ssl_ca_usefile)},
        {DURL_OPT_SSL_WEB_CAPATH, "SSL_WEB_CAPATH", FIELD(ssl_web_capath)},
        {DURL_OPT_ADDITION_BODY, "ADDITION_BODY", FIELD(addition_body)},
        {DURL_OPT_CUSTOM_METHOD, "CUSTOM_METHOD", FIELD(custom_method)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        std::string longest(r.width - 1, 'a');
        std::string too_long(r.width, 'b');
        take_log();
        EXPECT_EQ(durl_set_option(&handle(), r.option, longest.c_str()), 0);
        EXPECT_EQ(std::string(r.field()), longest);
        EXPECT_TRUE(logged(take_log(), std::string("[DCMN]SET ") + r.label + ": " + longest + "\n", 6));

        EXPECT_EQ(durl_set_option(&handle(), r.option, too_long.c_str()), 0);
        EXPECT_EQ(std::string(r.field()), longest);
        EXPECT_TRUE(logged(take_log(), std::string("[DCMN]set ") + r.label + " err," + too_long + ".\n", 3));

        EXPECT_EQ(durl_set_option(&handle(), r.option, ""), 0);
        EXPECT_EQ(std::string(r.field()), longest);
        EXPECT_TRUE(logged(take_log(), std::string("[DCMN]set ") + r.label + " err,.\n", 3));

        EXPECT_EQ(durl_set_option(&handle(), r.option, "x"), 0);
        EXPECT_EQ(std::string(r.field(), r.width), std::string("x") + std::string(r.width - 1, '\0'));
    }
}

TEST_F(DurlApi, SecretOptionsAreNeverLoggedAndWipedByCleanup) {
    const char *kPass = "KeyPassw0rd";
    const char *kRand = "DeviceRandomness42";
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_PASSWD, kPass), 0);
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_ENV_RANDOMNESS, kRand), 0);
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_PASSWD, std::string(600, 'S').c_str()), 0);
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_ENV_RANDOMNESS, ""), 0);
    auto lines = take_log();
    EXPECT_TRUE(logged(lines, "[DCMN]SET SSL_PASSWD: ******\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]SET ENV_RANDOMNESS: ******\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]set SSL_PASSWD err,******.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]set ENV_RANDOMNESS err,******.\n", 3));
    EXPECT_FALSE(any_contains(lines, kPass));
    EXPECT_FALSE(any_contains(lines, kRand));
    EXPECT_FALSE(any_contains(lines, "SSSS"));
    EXPECT_STREQ(handle().ssl_passwd, kPass);

    ASSERT_EQ(durl_cleanup(), 0);
    const durl_handle &h = handle();
    EXPECT_EQ(std::string(h.ssl_passwd, sizeof h.ssl_passwd), std::string(sizeof h.ssl_passwd, '\0'));
    EXPECT_EQ(std::string(h.env_randomness, sizeof h.env_randomness),
              std::string(sizeof h.env_randomness, '\0'));
    ASSERT_EQ(durl_init(4, capture_log), 0);
}

TEST_F(DurlApi, SiblingPathsAreFilledOnlyWhenEmpty) {
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_TRUST_PATH, "/config/certs/"), 0);
    EXPECT_STREQ(handle().ssl_trust_path, "/config/certs/");
    EXPECT_STREQ(handle().ssl_user_path, "/config/certs/");
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_TRUST_PATH, "/other/"), 0);
    EXPECT_STREQ(handle().ssl_user_path, "/config/certs/");
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_USER_PATH, "/user/"), 0);
    EXPECT_STREQ(handle().ssl_user_path, "/user/");

    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_CA_FILE, "/config/certs/server/WebServer.pem"), 0);
    EXPECT_STREQ(handle().ssl_ca_usefile, "/config/certs/server/WebServer.pem");
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_CA_FILE, "/b.pem"), 0);
    EXPECT_STREQ(handle().ssl_ca_usefile, "/config/certs/server/WebServer.pem");
    // A refused text leaves the field, and the sibling copies what stands.
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_SSL_CA_USEFILE, "/use.pem"), 0);
    EXPECT_STREQ(handle().ssl_ca_usefile, "/use.pem");
}

TEST_F(DurlApi, UnsupportedNumbersGive148) {
    const int numbers[] = {21, 23, 24, 25, 26, 27, 28, 34, 35, 100, -1, -100};
    for (int n : numbers) {
        SCOPED_TRACE(n);
        take_log();
        EXPECT_EQ(durl_set_option(nullptr, n, 1), -148);
        EXPECT_TRUE(logged(take_log(), "[DCMN]set option fails, option is no support.\n", 3));
    }
}

// Calls every entry point that applies the handle rule with harmless
// arguments; returns the results in a fixed order.
std::vector<int> call_all(durl_handle *h) {
    std::vector<int> out;
    out.push_back(durl_set_option(h, DURL_OPT_CONNECT_TIMEOUT, 10));
    out.push_back(durl_open(h, nullptr, nullptr));
    char buf[8];
    out.push_back(durl_read(h, nullptr, buf, sizeof buf));
    out.push_back(durl_close(h));
    out.push_back(durl_download_to_memory(h, nullptr, nullptr));
    out.push_back(durl_download_to_file(h, nullptr, nullptr, nullptr));
    out.push_back(durl_upload(h, nullptr, nullptr, nullptr, nullptr));
    out.push_back(durl_dump(h, nullptr, 0));
    out.push_back(durl_get_option(h, 0));
    return out;
}

TEST(DurlHandleRule, Matrix) {
    static char foreign_storage[64];
    durl_handle *foreign = reinterpret_cast<durl_handle *>(foreign_storage);
    durl_handle *global = nullptr;
    EXPECT_EQ(durl_create(&global), 0);  // also before init
    EXPECT_EQ(global, &g_durl.handle);
    const std::vector<int> refused(9, -102);
    take_log();

    // Before init: everything refused, nothing logged.
    EXPECT_EQ(call_all(nullptr), refused);
    EXPECT_EQ(call_all(global), refused);
    EXPECT_EQ(call_all(foreign), refused);
    EXPECT_TRUE(take_log().empty());

    ASSERT_EQ(durl_init(4, capture_log), 0);
    take_log();
    const std::vector<int> accepted = {0, -2, -1, 0, -2, -2, -2, 0, -102};
    EXPECT_EQ(call_all(nullptr), accepted);
    auto lines = take_log();
    EXPECT_TRUE(logged(lines, "[DCMN]set option to global, handle is empty.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]open use global, handle is empty.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]read use global, handle is empty.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]close use global, handle is empty.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]download memory use global, handle is empty.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]download file use global, handle is empty.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]download file fails, no file name.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]upload use global, handle is empty.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]dump the global info.\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]get option form global, handle is empty.\n", 6));

    EXPECT_EQ(call_all(global), accepted);
    lines = take_log();
    EXPECT_FALSE(logged(lines, "[DCMN]set option to global, handle is empty.\n"));
    EXPECT_TRUE(logged(lines, "[DCMN]close use global, handle is empty.\n", 6));
    EXPECT_FALSE(logged(lines, "[DCMN]open use global, handle is empty.\n"));

    EXPECT_EQ(call_all(foreign), refused);
    lines = take_log();
    EXPECT_TRUE(logged(lines, "[DCMN]set option fails, handle is empty.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]open fails, You must call the init function.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]read fails, You must call the init function.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]close fails, You must call the init function.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]download memory fails, You must call the init function.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]download file fails, You must call the init function.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]upload fails, You must call the init function.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]dump fails, You must call the init function.\n", 3));
    EXPECT_TRUE(logged(lines, "[DCMN]get option fails, handle is empty.\n", 3));
    EXPECT_EQ(g_durl.handle.connect_timeout, 10u);

    // After cleanup: refused again and silent.
    ASSERT_EQ(durl_cleanup(), 0);
    take_log();
    EXPECT_EQ(call_all(nullptr), refused);
    EXPECT_EQ(call_all(foreign), refused);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(DurlApi, DownloadArgumentChecksInOrder) {
    durl_result r = result();
    durl_url_param p = param("");
    take_log();
    EXPECT_EQ(durl_download_to_file(nullptr, nullptr, nullptr, ""), -2);
    EXPECT_TRUE(logged(take_log(), "[DCMN]download file fails, no file name.\n", 3));
    EXPECT_EQ(durl_download_to_file(nullptr, nullptr, &p, "/tmp/x"), -2);
    EXPECT_TRUE(logged(take_log(), "[DCMN]download file fails, no result or url param.\n", 3));
    EXPECT_EQ(durl_download_to_file(nullptr, &r, &p, "/tmp/x"), -2);
    EXPECT_TRUE(logged(take_log(), "[DCMN]download file fails, url address is empty.\n", 3));
    EXPECT_EQ(durl_download_to_memory(nullptr, &r, &p), -2);
}

#define OFF(f) offsetof(durl_handle, f)

TEST(DurlLayout, HandleFieldsInOrderWithTheirWidths) {
    const size_t order[] = {
        OFF(initialized), OFF(lock), OFF(challenge_limit), OFF(data_trace), OFF(custom_method),
        OFF(ipv6_enable), OFF(net_preference), OFF(connect_timeout), OFF(operate_timeout),
        OFF(low_speed_time), OFF(low_speed_limit), OFF(max_filesize), OFF(mac_addr), OFF(use_own_resolver),
        OFF(resolv_conf_path), OFF(hosts_path), OFF(resolv_conf_lock), OFF(hosts_lock), OFF(hosts_mtime),
        OFF(resolv_conf_mtime), OFF(ssl_version), OFF(ssl_trust), OFF(ssl_check_host),
        OFF(ssl_sign_algorithm), OFF(use_default_cert), OFF(ssl_trust_path), OFF(ssl_user_path),
        OFF(ssl_ca_file), OFF(ssl_ca_usefile), OFF(ssl_passwd), OFF(ssl_web_capath), OFF(ssl_cipher),
        OFF(env_randomness), OFF(dump_text), OFF(max_redirects), OFF(reserved_32), OFF(user_agent),
        OFF(addition_body), OFF(stream_busy), OFF(stream), OFF(ringtones)};
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
        EXPECT_LT(order[i - 1], order[i]) << i;
    const durl_handle &h = g_durl.handle;
    EXPECT_EQ(sizeof h.custom_method, 128u);
    EXPECT_EQ(sizeof h.mac_addr, 64u);
    EXPECT_GE(sizeof h.resolv_conf_path, 4097u);
    EXPECT_GE(sizeof h.hosts_path, 4097u);
    EXPECT_EQ(sizeof h.ssl_trust_path, 128u);
    EXPECT_EQ(sizeof h.ssl_user_path, 128u);
    EXPECT_EQ(sizeof h.ssl_ca_file, 128u);
    EXPECT_EQ(sizeof h.ssl_ca_usefile, 128u);
    EXPECT_EQ(sizeof h.ssl_passwd, 512u);
    EXPECT_EQ(sizeof h.ssl_web_capath, 128u);
    EXPECT_EQ(sizeof h.ssl_cipher, 512u);
    EXPECT_EQ(sizeof h.env_randomness, 512u);
    EXPECT_EQ(sizeof h.dump_text, 512u);
    EXPECT_EQ(sizeof h.user_agent, 512u);
    EXPECT_EQ(sizeof h.addition_body, 512u);
    EXPECT_EQ(sizeof h.ringtones, 10u * 128u);
    EXPECT_EQ(sizeof h.max_filesize, 4u);
    EXPECT_LT(offsetof(durl_global, initialized), offsetof(durl_global, log_module));
    EXPECT_LT(offsetof(durl_global, log_module), offsetof(durl_global, log_cb));
    EXPECT_LT(offsetof(durl_global, log_cb), offsetof(durl_global, handle));
    EXPECT_EQ(sizeof(dl_result), 4u + 256u);
    EXPECT_EQ(offsetof(dl_stream, protocol), 0u);
    EXPECT_LT(offsetof(dl_url_info, method), offsetof(dl_url_info, url));
    EXPECT_LT(offsetof(dl_url_info, password), offsetof(dl_url_info, proxy));
    EXPECT_LT(offsetof(dl_url_info, proxy), offsetof(dl_url_info, extra_headers));
    EXPECT_LT(offsetof(dl_url_info, extra_headers), offsetof(dl_url_info, extra_body));
}

#undef OFF

TEST(DurlRecode, Rows) {
    struct Row {
        int v, result, code;
    } rows[] = {{0, 0, 0},       {-20, -20, -20}, {-102, -102, -102}, {1, -101, -101}, {5, -105, -105},
                {99, -199, -199}, {100, 0, 100},   {200, 0, 200},       {299, 0, 299},   {300, -1, 300},
                {404, -1, 404},   {401, -1, 401}};
    for (const auto &r : rows) {
        int32_t code = 12345;
        EXPECT_EQ(durl_recode_change(r.v, &code), r.result) << r.v;
        EXPECT_EQ(code, r.code) << r.v;
    }
}

TEST_F(DurlApi, FreeResultReleasesTheBlockAndClears) {
    EXPECT_EQ(durl_free_result(nullptr), 0);
    durl_result r = result();
    r.code = 7;
    strcpy(r.text, "t");
    r.mem = static_cast<durl_mem_block *>(calloc(1, sizeof(durl_mem_block)));
    r.mem->data = static_cast<char *>(malloc(10));
    r.mem->reserved_buf = malloc(5);
    EXPECT_EQ(durl_free_result(&r), 0);
    durl_result zero = result();
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
}

TEST_F(DurlApi, DumpLogsWholeLinesAndEndsTheCopy) {
    strcpy(handle().dump_text, "first\nsecond\nlast");
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    take_log();
    EXPECT_EQ(durl_dump(nullptr, buf, sizeof buf), 0);
    auto lines = take_log();
    EXPECT_TRUE(logged(lines, "[DCMN]dump:first\n", 6));
    EXPECT_TRUE(logged(lines, "[DCMN]dump:second\n", 6));
    EXPECT_FALSE(any_contains(lines, "last"));
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("first\ns\0", 8));

    strcpy(handle().dump_text, "0ff\n");
    char big[600];
    memset(big, 'Z', sizeof big);
    EXPECT_EQ(durl_dump(&handle(), big, sizeof big), 0);
    EXPECT_FALSE(any_contains(take_log(), "dump:"));
    EXPECT_STREQ(big, "0ff\n");
    EXPECT_EQ(big[599], '\0');
}

TEST_F(DurlApi, SmallEntryPoints) {
    take_log();
    EXPECT_EQ(durl_perform(), 0);
    EXPECT_TRUE(logged(take_log(), "[DCMN]fixme, perform do nothing.\n", 3));
    durl_handle *h = nullptr;
    EXPECT_EQ(durl_create(&h), 0);
    EXPECT_TRUE(logged(take_log(), "[DCMN]copy global handle cache.\n", 6));
    EXPECT_EQ(durl_destroy(h), 0);
    EXPECT_TRUE(logged(take_log(), "[DCMN]delete handle: global donothing.\n", 6));
    durl_memory_dump(nullptr);
    durl_memory_free(nullptr);
    durl_memory_free(malloc(3));
    EXPECT_EQ(durl_close(h), 0);  // no stream open
}

TEST_F(DurlApi, InitAfterCleanupRestoresDefaults) {
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_USER_AGENT, "Other"), 0);
    EXPECT_EQ(durl_set_option(nullptr, DURL_OPT_CONNECT_TIMEOUT, 60), 0);
    ASSERT_EQ(durl_cleanup(), 0);
    ASSERT_EQ(durl_init(4, capture_log), 0);
    EXPECT_STREQ(handle().user_agent, "Corvane");
    EXPECT_EQ(handle().connect_timeout, 5u);
}

std::atomic<int> lines_under_lock{0};
std::atomic<int> lines_seen{0};

void lock_probe_log(int, int, const char *, ...) {
    ++lines_seen;
    if (pthread_mutex_trylock(&g_durl.handle.lock) == 0)
        pthread_mutex_unlock(&g_durl.handle.lock);
    else
        ++lines_under_lock;
}

TEST(DurlLocking, LogCallbackRunsWithoutTheOptionsMutex) {
    ASSERT_EQ(durl_init(4, lock_probe_log), 0);
    durl_set_option(nullptr, DURL_OPT_USER_AGENT, "A");
    durl_set_option(nullptr, DURL_OPT_USER_AGENT, "");
    durl_set_option(nullptr, DURL_OPT_CONNECT_TIMEOUT, 0);
    durl_set_option(nullptr, 77, 0);
    durl_dump(nullptr, nullptr, 0);
    durl_url_param p;
    memset(&p, 0, sizeof p);
    strcpy(p.url, "http://h/f");
    durl_result r;
    memset(&r, 0, sizeof r);
    durl_open(nullptr, &r, &p);
    durl_close(nullptr);
    EXPECT_GT(lines_seen.load(), 6);
    EXPECT_EQ(lines_under_lock.load(), 0);
    EXPECT_EQ(durl_cleanup(), 0);
}

}  // namespace
