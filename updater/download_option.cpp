// Download options built from the settings, and the device accessors.
#include "download_option.h"

#include "atp_log.h"
#include "atp_tools.h"
#include "hwquery.h"
#include "upgrade_get_conf.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#ifdef FWCOURIER_INI
#define SSL_METHOD_ERR "Set ssl metohd err\n"
#else
#define SSL_METHOD_ERR "Set ssl method err\n"
#endif

namespace {
void warn_if(int rc, const char *msg) {
    if (rc != 0)
        ATP_LOG(4, "%s", msg);
}
}  // namespace

extern "C" int conf_get_ip_addr_mode(void) {
    switch (dq_get_network_proto(0)) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    default: return -1;
    }
}

extern "C" int conf_get_mac(char sep, char *out, int size, int upper) {
    char mac[32];
    memset(mac, 0, sizeof mac);
    if (!out || dq_get_MAC_string(0, mac, sizeof mac) != 0)
        return -1;
    mac[sizeof mac - 1] = '\0';
    size_t len = strlen(mac);
    for (size_t i = 0; i < len; i++)
        mac[i] = (char)(upper ? toupper((unsigned char)mac[i]) : tolower((unsigned char)mac[i]));
    if (sep) {
        if (len != 12 || size < 0 || (size_t)size < len + 6)
            return -1;
        snprintf(out, (size_t)size, "%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c%c", mac[0], mac[1], sep, mac[2],
                 mac[3], sep, mac[4], mac[5], sep, mac[6], mac[7], sep, mac[8], mac[9], sep, mac[10],
                 mac[11]);
        return 0;
    }
    if (size < 0 || (size_t)size < len + 1)
        return -1;
    memcpy(out, mac, len + 1);
    return 0;
}

extern "C" void download_set_ca_option(durl_handle *h) {
    warn_if(durl_set_option(h, DURL_OPT_SSL_TRUST_PATH, "/config/certs/"), "Set global trust path err\n");
    int type = conf_get_cert_type();
    const char *path = type == 1 ? "/config/certs/" : type == 2 ? "/config/certs/ca/" : "/config/certs/phoneca/";
    warn_if(durl_set_option(h, DURL_OPT_SSL_USER_PATH, path), "Set global trust use path err\n");
}

extern "C" void download_set_device_cert_option(durl_handle *h) {
    warn_if(durl_set_option(h, DURL_OPT_SSL_CA_FILE, "/config/certs/server/WebServer.pem"),
            "Set global server file err\n");
    warn_if(durl_set_option(h, DURL_OPT_USE_DEFAULT_CERT, conf_get_reserve_cert_config_enable()),
            "Set use default local cert err\n");
    const char *file = conf_get_dev_cert_type() == 1 ? "/config/certs/server/WebServer.pem"
                                                     : "/config/certs/phonedev/WebServer.pem";
    warn_if(durl_set_option(h, DURL_OPT_SSL_CA_USEFILE, file), "Set global server use file err\n");
}

extern "C" void download_set_cn_validation(durl_handle *h) {
    warn_if(durl_set_option(h, DURL_OPT_SSL_CHECK_HOST, conf_get_CN_type() == 1 ? 1 : 0),
            "Set ssl check host err!\n");
}

extern "C" void download_set_user_agent(durl_handle *h) {
    char tmpl[256], out[256];
    memset(tmpl, 0, sizeof tmpl);
    memset(out, 0, sizeof out);
    conf_get_user_agent(tmpl, sizeof tmpl);
    tmpl[sizeof tmpl - 1] = '\0';
    if (conf_get_user_agent_with_mac_enable()) {
        if (!strstr(tmpl, "$MAC_NO_COLON") && !strstr(tmpl, "$MAC"))
            strncat(tmpl, " $MAC", sizeof tmpl - 1 - strlen(tmpl));
    } else if (tmpl[0]) {
        char *copy = atp_str_dup(tmpl);
        if (copy) {
            if (strstr(copy, "$MAC_NO_COLON"))
                copy = atp_str_replace(copy, "$MAC_NO_COLON", "");
            else if (strstr(copy, "$MAC"))
                copy = atp_str_replace(copy, "$MAC", "");
            memset(tmpl, 0, sizeof tmpl);
            strncpy(tmpl, copy, sizeof tmpl - 1);
            atp_str_free(&copy);
        }
    }
    dq_replace_wildcards(tmpl, 0, out, sizeof out);
    out[sizeof out - 1] = '\0';
    if (!out[0])
        return;
    char *ua = atp_str_dup(out);
    if (!ua)
        return;
    warn_if(durl_set_option(h, DURL_OPT_USER_AGENT, ua), "Set user agnet err\n");
    atp_str_free(&ua);
}

extern "C" void download_set_timeout(durl_handle *h) {
    warn_if(durl_set_option(h, DURL_OPT_LOW_SPEED_TIME, 120), "Set low speed timeout err\n");
    warn_if(durl_set_option(h, DURL_OPT_CONNECT_TIMEOUT, 60), "Set connect time out err\n");
    warn_if(durl_set_option(h, DURL_OPT_OPERATE_TIMEOUT, 0), "Set operate time out err\n");
}

extern "C" void download_set_ssl_info(durl_handle *h) {
    char ciphers[1024];
    memset(ciphers, 0, sizeof ciphers);
    int trust = conf_get_ssl_trust();
    int version = conf_get_tls_version();
    conf_get_sslcipherlist(ciphers, sizeof ciphers);
    warn_if(durl_set_option(h, DURL_OPT_SSL_VERSION, version), SSL_METHOD_ERR);
    warn_if(durl_set_option(h, DURL_OPT_SSL_TRUST, trust), "Set ssl trust err\n");
    warn_if(durl_set_option(h, DURL_OPT_SSL_CIPHER, ciphers), "Set cipher list err\n");
}

extern "C" void download_set_network_info(durl_handle *h) {
    int mode = conf_get_ip_addr_mode();
    int pref = conf_get_network_preference();
    warn_if(durl_set_option(h, DURL_OPT_IPV6_ENABLE, mode != 0 ? 1 : 0), "Set IPv6 state err\n");
    warn_if(durl_set_option(h, DURL_OPT_NET_PREFERENCE, pref), "Set Net preferred err\n");
}
