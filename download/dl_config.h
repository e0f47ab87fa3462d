/* The library's global record and its one handle with every setting. Fields
 * below `lock` are read and written under it. */
#ifndef DL_CONFIG_H
#define DL_CONFIG_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "dl_api.h"
#include "durl_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DURL_TEXT_SHORT 128
#define DURL_TEXT_MAC 64
#define DURL_TEXT_LONG 512
#define DURL_PATH_TEXT 4097 /* resolver file paths: up to 4096 characters */
#define DURL_RINGTONES 10
#define DURL_RINGTONE_ENTRY 128

/* Defaults after durl_init. */
#define DURL_DEFAULT_USER_AGENT "Corvane"
#define DURL_DEFAULT_WEB_CAPATH "/tmp"
#define DURL_DEFAULT_MAX_FILESIZE 2097152u
#define DURL_MAX_FILESIZE_LIMIT 314572800u

struct durl_handle {
    int32_t initialized;
    pthread_mutex_t lock;
    int32_t challenge_limit;
    int32_t data_trace;
    char custom_method[DURL_TEXT_SHORT];
    int32_t ipv6_enable;
    int32_t net_preference;
    uint32_t connect_timeout;
    uint32_t operate_timeout;
    uint32_t low_speed_time;
    int32_t low_speed_limit;
    uint32_t max_filesize;
    char mac_addr[DURL_TEXT_MAC];
    int32_t use_own_resolver;
    char resolv_conf_path[DURL_PATH_TEXT];
    char hosts_path[DURL_PATH_TEXT];
    pthread_mutex_t resolv_conf_lock;
    pthread_mutex_t hosts_lock;
    time_t hosts_mtime;
    time_t resolv_conf_mtime;
    uint32_t ssl_version;
    int32_t ssl_trust;
    int32_t ssl_check_host;
    uint32_t ssl_sign_algorithm;
    int32_t use_default_cert;
    char ssl_trust_path[DURL_TEXT_SHORT];
    char ssl_user_path[DURL_TEXT_SHORT];
    char ssl_ca_file[DURL_TEXT_SHORT];
    char ssl_ca_usefile[DURL_TEXT_SHORT];
    char ssl_passwd[DURL_TEXT_LONG];
    char ssl_web_capath[DURL_TEXT_SHORT];
    char ssl_cipher[DURL_TEXT_LONG];
    char env_randomness[DURL_TEXT_LONG];
    char dump_text[DURL_TEXT_LONG];
    uint32_t max_redirects;
    int32_t reserved_32;
    char user_agent[DURL_TEXT_LONG];
    char addition_body[DURL_TEXT_LONG];
    int32_t stream_busy;
    dl_stream *stream;
    char ringtones[DURL_RINGTONES][DURL_RINGTONE_ENTRY];
};

typedef struct durl_global {
    int32_t initialized;
    int32_t log_module;
    durl_log_callback log_cb;
    durl_handle handle;
} durl_global;

extern durl_global g_durl;

/* Library log levels. */
#ifndef DL_LOG_ERR
#define DL_LOG_ERR 3
#define DL_LOG_WARN 4
#define DL_LOG_NOTICE 5
#define DL_LOG_INFO 6
#define DL_LOG_DEBUG 7
#endif

/* One library log line through the callback given to durl_init, with its
 * module id; nothing is written while the library is not initialised. */
void dl_log_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The handle's ipv6_enable option, read under the handle's lock. */
int dl_ipv6_enabled(void);

/* The handle's options mutex. */
void durl_lock(void);
void durl_unlock(void);

/* A setting of the handle, read under the options mutex; a text setting is
 * copied into out (size bytes) as dl_copy_text does. */
int dl_opt_int(const int32_t *field);
unsigned dl_opt_uint(const uint32_t *field);
void dl_opt_text(const char *field, char *out, size_t size);

/* Copies at most size - 1 characters of text into out, always terminated. */
void dl_copy_text(char *out, size_t size, const char *text);

/* 0 for the null or the global handle, -3 for a foreign one, -102 before
 * durl_init. */
int durl_check_global_type(const durl_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
