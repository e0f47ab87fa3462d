/* The durl handle interface: one library-wide handle, numbered options and
 * the transfer calls. Plain C; every text field is zero-terminated and holds
 * at most its width less one character. */
#ifndef DURL_API_H
#define DURL_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The one handle; its layout is internal (dl_config.h). A null handle
 * pointer means this handle everywhere. */
typedef struct durl_handle durl_handle;

/* Log callback given to durl_init: (module id, level, printf format, ...).
 * Levels: 3 error, 4 warning, 5 notice, 6 information, 7 debug. */
typedef void (*durl_log_callback)(int module, int level, const char *fmt, ...);

/* Option numbers of durl_set_option. */
typedef enum durl_option {
    DURL_OPT_USER_AGENT = 0,
    DURL_OPT_MAC_ADDR = 1,
    DURL_OPT_IPV6_ENABLE = 2,
    DURL_OPT_NET_PREFERENCE = 3,
    DURL_OPT_CONNECT_TIMEOUT = 4,
    DURL_OPT_OPERATE_TIMEOUT = 5,
    DURL_OPT_LOW_SPEED_TIME = 6,
    DURL_OPT_LOW_SPEED_LIMIT = 7,
    DURL_OPT_MAX_REDIRECTS = 8,
    DURL_OPT_MAX_FILESIZE = 9,
    DURL_OPT_SSL_CIPHER = 10,
    DURL_OPT_SSL_VERSION = 11,
    DURL_OPT_SSL_TRUST = 12,
    DURL_OPT_SSL_CHECK_HOST = 13,
    DURL_OPT_SSL_PASSWD = 14,
    DURL_OPT_SSL_TRUST_PATH = 15,
    DURL_OPT_SSL_USER_PATH = 16,
    DURL_OPT_SSL_CA_FILE = 17,
    DURL_OPT_SSL_CA_USEFILE = 18,
    DURL_OPT_SSL_WEB_CAPATH = 19,
    DURL_OPT_SSL_SIGN_ALGORITHM = 20,
    DURL_OPT_DATA_TRACE = 22,
    DURL_OPT_ENV_RANDOMNESS = 29,
    DURL_OPT_ADDITION_BODY = 30,
    DURL_OPT_USE_DEFAULT_CERT = 31,
    DURL_OPT_RESERVED_32 = 32,
    DURL_OPT_CUSTOM_METHOD = 33
} durl_option;

/* Durl result codes used by the handle calls. */
#define DURL_ERR_GENERAL (-1)
#define DURL_ERR_PARAM (-2)
#define DURL_ERR_NOT_INIT (-102)
#define DURL_ERR_BAD_URL (-103)
#define DURL_ERR_OPTION (-148)
#define DURL_ERR_MAX_SIZE (-163)

/* Data of durl_download_to_memory, owned through the result and released by
 * durl_free_result. data is followed by at least one zero byte. */
typedef struct durl_mem_block {
    int32_t reserved[3];
    void *reserved_buf; /* released by durl_free_result when set */
    char *data;
} durl_mem_block;

/* The caller's result record of a transfer call; clear it before the call. */
typedef struct durl_result {
    int32_t code;         /* 0, a negative durl code, or an HTTP status >= 100 */
    char text[512];       /* after durl_open: the protocol result's text */
    char new_url[1024];   /* location of the last redirect answer */
    durl_mem_block *mem;  /* durl_download_to_memory's data, else NULL */
} durl_result;

/* The caller's request record; clear it before filling it. */
typedef struct durl_url_param {
    char url[1024];
    char user[256];       /* a user inside the URL wins */
    char password[256];   /* a password inside the URL wins */
    int32_t method;       /* 0 GET, 1 POST, 2 PUT, 3 DELETE */
    int32_t auth_mode;    /* 0 normal, 1 preemptive Basic, 5 BroadWorksSIP, 6 addition body */
    int32_t ftp_post_mode;  /* 1 "APPE", else "STOR" */
    int32_t ftp_limit_mode; /* 1 "STOR" over the size limit anyway, else stop */
    int32_t no_multipart;   /* non-zero: POST upload as a plain body */
    uint32_t max_size;      /* per-call download cap; 0 = the max file size option */
    int32_t reserved1;
    int32_t no_try_auth;    /* with auth_mode 0: 1 = return a 401 instead of answering it */
    int32_t no_redirect;    /* with auth_mode 0: 1 = stop after the first response */
    int32_t reserved2[2];
    char *extra_headers;    /* raw header text added to HTTP requests, or NULL */
    char *extra_body;       /* request body sent from memory, or NULL */
} durl_url_param;

int durl_init(int module, durl_log_callback cb);
int durl_cleanup(void);
int durl_create(durl_handle **out);
int durl_destroy(durl_handle *handle);
/* value: an int for numeric options and switches, a const char * for texts. */
int durl_set_option(durl_handle *handle, int option, ...);
int durl_get_option(durl_handle *handle, int option, ...);
int durl_perform(void);

int durl_open(durl_handle *handle, durl_result *result, durl_url_param *param);
int durl_read(durl_handle *handle, durl_result *result, char *buf, int len);
int durl_close(durl_handle *handle);
int durl_download_to_memory(durl_handle *handle, durl_result *result, durl_url_param *param);
int durl_download_to_file(durl_handle *handle, durl_result *result, durl_url_param *param,
                          const char *file);
int durl_upload(durl_handle *handle, durl_result *result, durl_url_param *param,
                const char *local_file, const char *remote_name);
int durl_free_result(durl_result *result);

/* Maps a common-layer outcome v to the call's result and stores the code. */
int durl_recode_change(int v, int32_t *code);
/* Logs the diagnostic text and copies it into buf (zero-terminated within size). */
int durl_dump(durl_handle *handle, char *buf, int size);
void durl_memory_dump(void *p);
void durl_memory_free(void *p);

#ifdef __cplusplus
}
#endif

#endif
