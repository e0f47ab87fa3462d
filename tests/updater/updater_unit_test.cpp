// The updater's own code in process: text tools, settings accessors and the
// download options they give, the transit-version rule, the open callback's
// errno mapping and the staging job's retry loop. The download library and
// the platform stand-ins are the real ones, over an emulated phone.
#include "atp_log.h"
#include "atp_tools.h"
#include "dl_config.h"
#include "download_option.h"
#include "log_sink.h"
#include "updater_fixture.h"
#include "plat_mtd_emul.h"
#include "rom_builder.h"
#include "setstore.h"
#include "tiny_http.h"
#include "test_util.h"
#include "upgrade.h"
#include "upgrade_get_conf.h"
#include "upgrade_rom.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

using testutil::read_file;
using testutil::write_file;

namespace {

// --- text tools

TEST(TextTools, TrimSets) {
    struct { const char *in; int rc; const char *out; } cases[] = {
        {"  \t\r\nabc \t\n\v\f\r", 0, "abc"},
        {"abc", 0, "abc"},
        {"\v\fabc", 0, "\v\fabc"},  // leading vertical tab and form feed stay
        {" a b ", 0, "a b"},
        {" \t ", 0, ""},
        {"", -1, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(atp_tool_str_erase_head_and_tail_blank(buf), c.rc) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
    EXPECT_EQ(atp_tool_str_erase_head_and_tail_blank(nullptr), -1);
    EXPECT_EQ(atp_str_is_empty(nullptr), 1);
    EXPECT_EQ(atp_str_is_empty(""), 1);
    EXPECT_EQ(atp_str_is_empty(" "), 0);
}

TEST(TextTools, CutQuirks) {
    struct { const char *text, *delim; int count; const char *s0, *s1; } cases[] = {
        {"key=value", "=", 2, "key", "value"},
        {"key=a=b", "=", 2, "key", "a=b"},
        {"key=", "=", 1, "key", ""},
        {"=word", "=", 2, "word", "word"},
        {"novalue", "=", 1, "novalue", ""},
        {"", "=", 0, "", ""},
        {"===", "=", 1, "==", ""},       // no token; the text after the first "=" lands in slot 0
        {"a::b:c", "::", 2, "a", "b:c"},  // the token scan treats "::" as a set
        {"a:b::c", "::", 2, "a", "c"},
    };
    for (const auto &c : cases) {
        char slots[2][ATP_SLOT_SIZE];
        memset(slots, 0, sizeof slots);
        EXPECT_EQ(atp_str_cut(c.text, slots, c.delim), c.count) << c.text;
        EXPECT_STREQ(slots[0], c.s0) << c.text;
        EXPECT_STREQ(slots[1], c.s1) << c.text;
    }
    char slots[2][ATP_SLOT_SIZE];
    EXPECT_EQ(atp_str_cut(nullptr, slots, "="), -1);
    EXPECT_EQ(atp_str_cut("a=b", slots, nullptr), -1);
    EXPECT_EQ(atp_str_cut("a=b", slots, ""), -1);
    EXPECT_EQ(atp_str_cut("a=b", nullptr, "="), -1);
}

TEST(TextTools, CutBoundsOverLongTexts) {
    std::string key(3000, 'k'), value(3000, 'v');
    std::string line = key + "=" + value;
    char slots[2][ATP_SLOT_SIZE];
    memset(slots, 0x55, sizeof slots);
    EXPECT_EQ(atp_str_cut(line.c_str(), slots, "="), 2);
    EXPECT_EQ(strlen(slots[0]), 1023u);
    EXPECT_EQ(strlen(slots[1]), 1023u);
}

class CfgFile : public ::testing::Test {
protected:
    void SetUp() override { setenv("PHONE_ROOT", root.path().c_str(), 1); }
    void TearDown() override { unsetenv("PHONE_ROOT"); }
    std::string get(const std::string &text, const char *key, int size = 64, const char *def = "D",
                    int *rc = nullptr) {
        write_file(root / "f.cfg", text);
        std::vector<char> out((size_t)(size > 0 ? size : 1), 'x');
        int r = atp_read_cfg_from_file("/f.cfg", key, out.data(), size, def);
        if (rc)
            *rc = r;
        return size > 0 ? std::string(out.data()) : std::string();
    }
    testutil::TempDir root;
};

TEST_F(CfgFile, KeyValueReader) {
    struct { const char *text, *key; int rc; const char *out; } cases[] = {
        {"  key  =  value  \n", "key", 0, "value"},
        {"k=a=b=c\n", "k", 0, "a=b=c"},
        {"k=first\nk=second\n", "k", 0, "first"},
        {"Key=x\n", "key", -1, "D"},
        {"=word\n", "word", 0, "word"},
        {"#k=v\n", "#k", 0, "v"},
        {"k=\nk=later\n", "k", 0, "later"},
        {"k=   \n", "k", -1, "D"},
        {"x=1\r\nk=crlf\r\n", "k", 0, "crlf"},
        {"no equals\n", "no equals", -1, "D"},
        {"static.firmware.url=\nfirmware.url=http://h/f\n", "static.firmware.url", -1, "D"},
    };
    for (const auto &c : cases) {
        int rc = 99;
        EXPECT_EQ(get(c.text, c.key, 64, "D", &rc), c.out) << c.text;
        EXPECT_EQ(rc, c.rc) << c.text;
    }
}

TEST_F(CfgFile, LongLinesAndSmallBuffers) {
    int rc;
    EXPECT_EQ(get("k=0123456789\n", "k", 5, "D", &rc), "0123");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get("x=1\n", "k", 3, "default", &rc), "de");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(get("k=v\n", "k", 0, "D", &rc), "");  // no room: nothing written
    // a line longer than 1023 characters arrives in pieces
    std::string text = std::string(1023, 'a') + "k=v\n";
    EXPECT_EQ(get(text, "k", 64, "D", &rc), "v");
    char out[8] = "keep";
    EXPECT_EQ(atp_read_cfg_from_file("/missing.cfg", "k", out, sizeof out, nullptr), -1);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(atp_read_cfg_from_file("/missing.cfg", "k", nullptr, 8, "D"), -1);
}

TEST(TextTools, Replace) {
    struct { const char *s, *a, *b, *out; } cases[] = {
        {"x $MAC y $MAC", "$MAC", "", "x  y "},
        {"x $MAC y", "$MAC", "00:11", "x 00:11 y"},
        {"abc", "zz", "q", "abc"},
        {"aaa", "a", "bb", "bbbbbb"},
        {"ab", "ab", nullptr, ""},
    };
    for (const auto &c : cases) {
        char *s = atp_str_dup(c.s);
        s = atp_str_replace(s, c.a, c.b);
        EXPECT_STREQ(s ? s : "", c.out) << c.s;
        atp_str_free(&s);
        EXPECT_EQ(s, nullptr);
    }
    // a result beyond the buffer of length + 1 + 16 x new is cut, never overrun
    std::string many(100, 'a');
    char *s = atp_str_dup(many.c_str());
    s = atp_str_replace(s, "a", "bb");
    EXPECT_EQ(strlen(s), 100u + 32u);
    atp_str_free(&s);
    EXPECT_EQ(atp_str_dup(""), nullptr);
    EXPECT_EQ(atp_str_dup(nullptr), nullptr);
    EXPECT_EQ(atp_str_free(nullptr), -1);
    EXPECT_EQ(atp_str_replace(nullptr, "a", "b"), nullptr);
}

TEST(TextTools, MasksUrlPasswords) {
    struct { const char *in, *out; } cases[] = {
        {"http://user:secret@host/f.rom", "http://user:******@host/f.rom"},
        {"ftp://u:p@w@host:21/a@b", "ftp://u:******@host:21/a@b"},
        {"http://user@host/f", "http://user@host/f"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"tftp://host/f", "tftp://host/f"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[128];
        atp_mask_url(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(StartUp, PatchRule) {
    struct { const char *in, *out; } cases[] = {
        {"http://h/fw/patch-2.rom", "http://h/fw/-2.rom"},
        {"http://h/fw/fw_patch.rom", "http://h/fw/tch.rom"},  // five characters, whatever they are
        {"http://h/patch/fw.rom", "http://h/patch/fw.rom"},
        {"patch.rom", "patch.rom"},
        {"http://h/fw.rom", "http://h/fw.rom"},
        {"http://h/xpatch", "http://h/h"},
    };
    for (const auto &c : cases) {
        char out[1024];
        up_patch_url(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    std::string longurl = "http://h/" + std::string(2000, 'p') + "patch";
    char out[1024];
    up_patch_url(longurl.c_str(), out, sizeof out);
    EXPECT_EQ(strlen(out), 1023u);
}

// --- settings, options and the staging job over an emulated phone

TEST_F(Updater, DefaultsGiveTheseOptions) {
    settings("");
    all_options();
    const durl_handle &h = g_durl.handle;
    EXPECT_STREQ(h.ssl_trust_path, "/config/certs/");
    EXPECT_STREQ(h.ssl_user_path, "/config/certs/ca/");
    EXPECT_STREQ(h.ssl_ca_file, "/config/certs/server/WebServer.pem");
    EXPECT_STREQ(h.ssl_ca_usefile, "/config/certs/phonedev/WebServer.pem");
    EXPECT_EQ(h.use_default_cert, 0);
    EXPECT_EQ(h.ssl_check_host, 1);  // the server name is checked by default
    EXPECT_STREQ(h.user_agent, "Corvane voip phone 00:15:65:00:00:01");
    EXPECT_EQ((int)h.low_speed_time, 120);
    EXPECT_EQ((int)h.connect_timeout, 60);
    EXPECT_EQ((int)h.operate_timeout, 0);
    EXPECT_EQ((int)h.ssl_version, 0);
    EXPECT_EQ(h.ssl_trust, 1);
    EXPECT_STREQ(h.ssl_cipher, "");
    EXPECT_EQ(h.ipv6_enable, 0);
    EXPECT_EQ(h.net_preference, 0);
    EXPECT_TRUE(sink->has("get int security.cn_validation = 1\n"));
}

TEST_F(Updater, SettingsGiveTheseOptions) {
    settings("security.ca_cert=1\nsecurity.dev_cert=1\nphone_setting.reserve_certs_config.enable=1\n"
             "security.cn_validation=0\nsecurity.default_ssl_method=5\nsecurity.trust_certificates=0\n"
             "security.tls_cipher_list=HIGH:!aNULL\nnetwork.preference=1\n");
    write_file(root / "phone/device", "network_mode=2\n");
    all_options();
    const durl_handle &h = g_durl.handle;
    EXPECT_STREQ(h.ssl_user_path, "/config/certs/");
    EXPECT_STREQ(h.ssl_ca_usefile, "/config/certs/server/WebServer.pem");
    EXPECT_EQ(h.use_default_cert, 1);
    EXPECT_EQ(h.ssl_check_host, 0);
    EXPECT_EQ((int)h.ssl_version, 5);
    EXPECT_EQ(h.ssl_trust, 0);
    EXPECT_STREQ(h.ssl_cipher, "HIGH:!aNULL");
    EXPECT_EQ(h.ipv6_enable, 1);
    EXPECT_EQ(h.net_preference, 1);
}

TEST_F(Updater, CertTypesAndNetworkModes) {
    struct { const char *ca; const char *path; } ca[] = {
        {"1", "/config/certs/"}, {"2", "/config/certs/ca/"}, {"3", "/config/certs/phoneca/"},
        {"0", "/config/certs/phoneca/"}};
    for (const auto &c : ca) {
        settings(std::string("security.ca_cert=") + c.ca + "\n");
        download_set_ca_option(handle);
        EXPECT_STREQ(g_durl.handle.ssl_user_path, c.path) << c.ca;
    }
    struct { const char *mode; int addr_mode, ipv6; } modes[] = {
        {"1", 0, 0}, {"2", 1, 1}, {"3", 2, 1}, {"9", -1, 1}, {"0", -1, 1}};
    for (const auto &m : modes) {
        write_file(root / "phone/device", std::string("network_mode=") + m.mode + "\n");
        EXPECT_EQ(conf_get_ip_addr_mode(), m.addr_mode) << m.mode;
        download_set_network_info(handle);
        EXPECT_EQ(g_durl.handle.ipv6_enable, m.ipv6) << m.mode;
    }
    struct { const char *cn; int check; } cns[] = {{"1", 1}, {"0", 0}, {"2", 0}};
    for (const auto &c : cns) {
        settings(std::string("security.cn_validation=") + c.cn + "\n");
        download_set_cn_validation(handle);
        EXPECT_EQ(g_durl.handle.ssl_check_host, c.check) << c.cn;
    }
}

TEST_F(Updater, UserAgentTemplate) {
    const std::string mac = "00:15:65:00:00:01";
    struct { std::string ua; const char *mac_flag; std::string want; } cases[] = {
        {"", "", "Corvane voip phone " + mac},
        {"Desk phone", "1", "Desk phone " + mac},
        {"Desk $MAC phone", "1", "Desk " + mac + " phone"},
        {"Desk $MAC_NO_COLON", "1", "Desk 001565000001"},
        {"Desk $MAC_NO_COLON", "0", "Desk "},
        {"A $MAC B $MAC", "0", "A  B "},
        {"A $MAC $MAC_NO_COLON", "0", "A " + mac + " "},
        {"Plain", "0", "Plain"},
        {std::string(300, 'u'), "1", std::string(255, 'u')},
    };
    for (const auto &c : cases) {
        std::string s;
        if (!c.ua.empty())
            s += "network.http.user_agent=" + c.ua + "\n";
        if (*c.mac_flag)
            s += std::string("auto_provision.user_agent_mac.enable=") + c.mac_flag + "\n";
        settings(s);
        durl_cleanup();
        ASSERT_EQ(durl_init(ATP_MOD_DURL, download_log_cb), 0);
        download_set_user_agent(handle);
        EXPECT_EQ(std::string(g_durl.handle.user_agent), c.want) << c.ua;
    }
    // the device service failing leaves the library's default
    write_file(root / "faults", "dq_mac=1\n");
    settings("");
    durl_cleanup();
    ASSERT_EQ(durl_init(ATP_MOD_DURL, download_log_cb), 0);
    download_set_user_agent(handle);
    EXPECT_STREQ(g_durl.handle.user_agent, "Corvane");
}

TEST_F(Updater, MacAccessor) {
    write_file(root / "phone/device", "mac=A0b1C2d3E4f5\n");
    char out[32];
    EXPECT_EQ(conf_get_mac(':', out, sizeof out, 1), 0);
    EXPECT_STREQ(out, "A0:B1:C2:D3:E4:F5");
    EXPECT_EQ(conf_get_mac('-', out, 18, 0), 0);
    EXPECT_STREQ(out, "a0-b1-c2-d3-e4-f5");
    strcpy(out, "untouched");
    EXPECT_EQ(conf_get_mac('-', out, 17, 0), -1);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(conf_get_mac(0, out, 13, 0), 0);
    EXPECT_STREQ(out, "a0b1c2d3e4f5");
    EXPECT_EQ(conf_get_mac(0, out, 12, 0), -1);
}

TEST_F(Updater, PasswordNeverReachesTheLog) {
    settings("auto_provision.server.username=alice\nauto_provision.server.password=s3cret\n");
    char buf[512];
    conf_get_autop_username(buf, sizeof buf);
    EXPECT_STREQ(buf, "alice");
    conf_get_autop_password(buf, sizeof buf);
    EXPECT_STREQ(buf, "s3cret");
    conf_set_rom_url("http://bob:hunter2@h/f.rom");
    EXPECT_TRUE(sink->has("get str auto_provision.server.username = alice\n"));
    EXPECT_TRUE(sink->has("get str auto_provision.server.password = ******\n"));
    EXPECT_TRUE(sink->has("set str firmware.url = http://bob:******@h/f.rom\n"));
    EXPECT_FALSE(sink->has("s3cret"));
    EXPECT_FALSE(sink->has("hunter2"));
}

TEST_F(Updater, TransitVersionRule) {
    struct { const char *list, *version; int want; } cases[] = {
        {"[77]", "1.2.77.3", 1},
        {"[12][77][90]", "1.2.77.3", 1},
        {"[7]", "1.2.77.3", 0},
        {"77", "1.2.77.3", 0},
        {"", "1.2.77.3", 0},
        {"[0]", "garbage", 1},
        {"[3]", "1.2", 0},
    };
    for (const auto &c : cases) {
        settings("", std::string("phone_setting.oem_firmware_update.custom=") + c.list + "\n");
        EXPECT_EQ(check_rom_trans_ver(c.version), c.want) << c.list << " " << c.version;
    }
    EXPECT_TRUE(sink->has("trans match swver [77]\n"));
}


TEST_F(Updater, CreateRetriesThreeTimesThreeSecondsApart) {
    settings("");
    write_file(root / "faults", "stg_create_errno=110\n");
    EXPECT_EQ(up_rom_install("http://127.0.0.1:9/f.rom", handle), -1);
    std::string j = journal();
    size_t sleeps = 0;
    for (size_t at = 0; (at = j.find("sleep 3\n", at)) != std::string::npos; at++)
        sleeps++;
    EXPECT_EQ(sleeps, 3u) << j;
    EXPECT_EQ(sink->count("stg_create Err, ret=-1, errno=110.\n"), 3u);
    for (int left : {2, 1, 0})
        EXPECT_EQ(sink->count("Will retry to install times = [" + std::to_string(left) + "].\n"), 1u);
}

TEST_F(Updater, StaleErrnoNeverStopsTheRetries) {
    settings("");
    write_file(root / "faults", "stg_create_fail=1\n");  // fails without setting errno
    errno = ENOENT;
    EXPECT_EQ(up_rom_install("http://127.0.0.1:9/f.rom", handle), -1);
    EXPECT_EQ(sink->count("stg_create Err, ret=-1, errno=0.\n"), 3u);
}



}  // namespace
