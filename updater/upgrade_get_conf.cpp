// Settings of the store build: the configuration-store service.
#include "upgrade_get_conf.h"

#include "atp_log.h"
#include "atp_tools.h"
#include "setstore.h"

#include <stdio.h>
#include <string.h>

// Reads and writes the updater's settings through one store handle, which stays null until
// start-up fills it in. The named getters pass a fixed key and default to text or integer, which
// go through the generic accessors, so a lookup made that way also leaves a log line. Writes go
// through conf_set_cfg_str, and flushing them is a separate call. check_rom_trans_ver reads a
// factory setting instead and matches a firmware version against it.
void *g_hub_handle = nullptr;

namespace {
const char kPasswordKey[] = "auto_provision.server.password";
}

extern "C" int conf_get_cfg_str(const char *key, const char *def, char *out, int size) {
    sst_get_string(g_hub_handle, key, out, size, def);
    // The password's value is replaced by asterisks before it reaches the log. Another secret key
    // would need the same branch here and in conf_set_cfg_str.
    if (key && strcmp(key, kPasswordKey) == 0)
        ATP_LOG(6, "get str %s = %s\n", key, "******");
    else
        ATP_LOG(6, "get str %s = %s\n", key ? key : "", out && size > 0 ? out : "");
    return 0;
}

extern "C" int conf_get_cfg_int(const char *key, int def, int *out) {
    // Without an out pointer the store is not asked and the result is 0, not def. Otherwise the
    // return value is the setting itself, not a status.
    if (!out)
        return 0;
    sst_get_int(g_hub_handle, key, out, def);
    ATP_LOG(6, "get int %s = %d\n", key ? key : "", *out);
    return *out;
}

extern "C" int conf_get_factory_cfg_str(const char *key, const char *def, char *out, int size) {
    sst_get_factory_string(g_hub_handle, key, out, size, def);
    ATP_LOG(6, "get factory str %s = %s\n", key ? key : "", out && size > 0 ? out : "");
    return 0;
}

extern "C" int conf_set_cfg_str(const char *key, int flags, const char *value) {
    if (key && strcmp(key, kPasswordKey) == 0) {
        ATP_LOG(6, "set str %s = %s\n", key, "******");
    } else {
        char shown[1024];
        // Only the log gets the masked copy; the store below receives value unchanged.
        atp_mask_url(value, shown, sizeof shown);
        ATP_LOG(6, "set str %s = %s\n", key ? key : "", shown);
    }
    return sst_identity_set_string(g_hub_handle, flags, key, value);
}

extern "C" int conf_set_rom_url(const char *url) { return conf_set_cfg_str("firmware.url", 0, url); }

extern "C" int conf_flush_to_file(void) { return sst_flush_to_file(g_hub_handle); }

namespace {
int text(const char *key, const char *def, char *out, int size) {
    conf_get_cfg_str(key, def, out, size);
    return 0;
}
int integer(const char *key, int def) {
    int v = 0;
    conf_get_cfg_int(key, def, &v);
    return v;
}
}  // namespace

extern "C" int conf_get_autop_username(char *out, int size) {
    return text("auto_provision.server.username", "", out, size);
}
extern "C" int conf_get_autop_password(char *out, int size) {
    return text(kPasswordKey, "", out, size);
}
extern "C" int conf_get_sslcipherlist(char *out, int size) {
    return text("security.tls_cipher_list", "", out, size);
}
extern "C" int conf_get_user_agent(char *out, int size) {
    return text("network.http.user_agent", "Corvane voip phone", out, size);
}
extern "C" int conf_get_network_preference(void) { return integer("network.preference", 0); }
extern "C" int conf_get_tls_version(void) { return integer("security.default_ssl_method", 0); }
extern "C" int conf_get_ssl_trust(void) { return integer("security.trust_certificates", 1); }
extern "C" int conf_get_user_agent_with_mac_enable(void) {
    return integer("auto_provision.user_agent_mac.enable", 1);
}
// The server name is checked unless a setting turns the check off.
extern "C" int conf_get_CN_type(void) { return integer("security.cn_validation", 1); }
extern "C" int conf_get_dev_cert_type(void) { return integer("security.dev_cert", 0); }
extern "C" int conf_get_reserve_cert_config_enable(void) {
    return integer("phone_setting.reserve_certs_config.enable", 0);
}
extern "C" int conf_get_cert_type(void) { return integer("security.ca_cert", 2); }

extern "C" int check_rom_trans_ver(const char *version) {
    char list[1024];
    memset(list, 0, sizeof list);
    conf_get_factory_cfg_str("phone_setting.oem_firmware_update.custom", "", list, sizeof list);
    // An empty list permits no transit version at all.
    if (!list[0])
        return 0;
    // The zeros remain for numbers that sscanf does not reach, so a null version or one with fewer
    // than three numbers is looked up as "[0]".
    int v[4] = {0, 0, 0, 0};
    if (version)
        sscanf(version, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
    char want[24];
    memset(want, 0, sizeof want);
    snprintf(want, sizeof want, "[%d]", v[2]);
    if (strstr(list, want)) {
        ATP_LOG(6, "trans match swver %s\n", want);
        return 1;
    }
    return 0;
}
