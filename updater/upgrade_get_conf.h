/* The updater's settings: named accessors (one backend per build), the
 * configuration-store accessors of the store build, the device accessors and
 * the transit-version rule. */
#ifndef UPGRADE_GET_CONF_H
#define UPGRADE_GET_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

/* Task-service handle written by hub_create at start-up (store build). */
extern void *g_hub_handle;

/* Configuration-store accessors (store build only). */
int conf_get_cfg_str(const char *key, const char *def, char *out, int size);
int conf_get_cfg_int(const char *key, int def, int *out);
int conf_get_factory_cfg_str(const char *key, const char *def, char *out, int size);
int conf_set_cfg_str(const char *key, int flags, const char *value);
int conf_set_rom_url(const char *url);
int conf_flush_to_file(void);

/* Named accessors: text ones fill out and return 0; integer ones return the
 * value. */
int conf_get_autop_username(char *out, int size);
int conf_get_autop_password(char *out, int size);
int conf_get_sslcipherlist(char *out, int size);
int conf_get_user_agent(char *out, int size);
int conf_get_network_preference(void);
int conf_get_tls_version(void);
int conf_get_ssl_trust(void);
int conf_get_user_agent_with_mac_enable(void);
int conf_get_CN_type(void);
int conf_get_dev_cert_type(void);
int conf_get_reserve_cert_config_enable(void);
int conf_get_cert_type(void);

/* Device accessors. */
int conf_get_ip_addr_mode(void);
int conf_get_mac(char sep, char *out, int size, int upper);

/* 1 when the staged version's third number is a permitted transit version. */
int check_rom_trans_ver(const char *version);

#ifdef __cplusplus
}
#endif

#endif
