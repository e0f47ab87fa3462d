/* The protocol layer's shared records (results, streams, request texts), the
 * table of protocol entry points by scheme, and the stream dispatch. */
#ifndef DL_API_H
#define DL_API_H

#include <stdint.h>

#include "dl_url_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of the scheme table; also the protocol of a dl_stream. */
#ifndef DL_PROTL_HTTPS
#define DL_PROTL_HTTPS 0
#define DL_PROTL_HTTP 1
#define DL_PROTL_TFTP 2
#define DL_PROTL_FTP 3
#define DL_PROTL_NONE 4
#endif
#define DL_PROTL_COUNT 4

/* Protocol result codes (dl_result.code); HTTP statuses pass as they are. */
#define DL_ERR_GENERAL (-1)
#define DL_ERR_SOCKET (-2)
#define DL_ERR_CONNECT (-3)
#define DL_ERR_SEND (-4)
#define DL_ERR_RECV (-5)
#define DL_ERR_PARAM (-6)
#define DL_ERR_MEMORY (-7)
#define DL_ERR_READ (-8)
#define DL_ERR_URL (-9)
#define DL_ERR_PORT (-10)
#define DL_ERR_AUTH (-11)
#define DL_ERR_REDIRECT (-12)
#define DL_ERR_IPV6 (-13)
#define DL_ERR_NOT_INIT (-14)
#define DL_ERRFTP (-15)
#define DL_ERR_TFTP (-16)
#define DL_ERR_LOCATION (-17)
#define DL_ERR_FTP_USER (-18)
#define DL_ERR_FTP_PASS (-19)
#define DL_ERR_HOST (-20)
#define DL_ERR_MAX_SIZE (-21)
#define DL_ERR_CERT (-23)
#define DL_ERR_CERT_ALERT (-24)

/* HTTP request types. */
#define DL_EX_NONE 0
#define DL_EX_MULTI_AUTH 1
#define DL_EX_XSI_AUTH 2
#define DL_EX_NO_TRY_REDIRECT 3
#define DL_EX_BASIC_AUTH 4
#define DL_EX_NO_TRY_AUTH 5
#define DL_EX_ADDITION_BODY 6

#define DL_RESULT_TEXT 256
#define DL_LOCATION_SIZE 512

/* Result of a protocol operation: code and its text (at most 255 characters). */
typedef struct dl_result {
    int32_t code;
    char text[DL_RESULT_TEXT];
} dl_result;

/* An open stream: scheme row and the protocol's context. */
typedef struct dl_stream {
    int32_t protocol;
    void *ctx;
} dl_stream;

/* What a protocol open gets. */
typedef struct dl_open_args {
    dl_url_info *info;    /* method, rebuilt url, user, password, headers, body */
    const char *host;     /* from the URL parts */
    int32_t port;
    const char *path;
    int32_t type;         /* HTTP request type (DL_EX_*) */
    int32_t ex;           /* HTTP: 1 = open with the request type (dl_http_open_ex),
                             0 = plain open (dl_http_open) */
} dl_open_args;

/* What a protocol file upload gets. */
typedef struct dl_send_args {
    dl_url_info *info;        /* HTTP: method 1 POST or 2 PUT, url, credentials, headers */
    const char *host;
    int32_t port;
    const char *remote_path;  /* FTP/TFTP: remote path including the file name */
    const char *local_file;
    int32_t post_mode;        /* FTP: 1 "APPE", 2 "STOR" */
    int32_t limit_mode;       /* FTP: 1 "STOR" anyway, 2 stop */
    int32_t type;             /* HTTP request type, used when above 0 */
} dl_send_args;

/* Entry points of one protocol. A NULL open (or send_file) means the scheme
 * is not supported: such URLs are refused as bad URLs. */
typedef struct dl_protocol {
    const char *name;
    /* 0 with *ctx set, -1 with the code in result. */
    int (*open)(void **ctx, const dl_open_args *args, char *location, dl_result *result);
    /* bytes read, 0 at the end of the body, -1 on an error (code in result). */
    int (*read)(void *ctx, char *buf, int len, dl_result *result);
    void (*close)(void *ctx);
    /* 0, or a negative value with the code in result. */
    int (*send_file)(const dl_send_args *args, char *location, dl_result *result);
} dl_protocol;

/* The table by scheme row (DL_PROTL_HTTPS .. DL_PROTL_FTP). */
extern dl_protocol dl_protocols[DL_PROTL_COUNT];

/* The protocol reader's result; -1 on bad arguments or an unknown protocol. */
int dl_read(dl_stream *stream, char *buf, int len, dl_result *result);
/* Closes the context and frees the stream. */
void dl_close(dl_stream *stream);
/* Writes code's text, bounded by size (always zero-terminated when size > 0);
 * returns the text's length. */
int dl_get_error_string(int code, char *buf, int size);
/* Sets result's code and writes the code's text. */
void dl_result_set(dl_result *result, int code);

#ifdef __cplusplus
}
#endif

#endif
