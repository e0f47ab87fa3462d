/* The HTTP/1.1 client: connection context, request building and sending,
 * response handling with redirects, body reading, and the open, upload and
 * download operations. */
#ifndef DL_HTTP_H
#define DL_HTTP_H

#include <stdint.h>
#include <stdio.h>

#include <openssl/ssl.h>

#include "dl_api.h"
#include "dl_url.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DL_HTTP_CTX_TYPE 10111

/* Bits of dl_http_ctx.flags. */
#define DL_HTTP_CHUNKED 1
#define DL_HTTP_HTTPS 2
#define DL_HTTP_VER11 4
#define DL_HTTP_LENGTH 8
#define DL_HTTP_CLOSE 16

/* Limits on what a server may send in its header block. */
#define DL_HTTP_MAX_LINE 8192
#define DL_HTTP_MAX_HEADERS 65536

/* State of a chunked body. Chunk data goes from the socket straight into the
 * reader's buffer; data[off .. off + len) holds bytes taken from the socket
 * but not yet delivered (none in the normal course). */
typedef struct dl_http_chunk_cache {
    char *data;
    uint32_t len;
    uint32_t cap;
    int32_t last_chunk;
    uint32_t off;
    uint64_t chunk_left; /* bytes of the current chunk still in the socket */
    int32_t need_crlf;   /* the line end after a chunk's data is still to be read */
} dl_http_chunk_cache;

typedef struct dl_http_ctx {
    int32_t type;
    int sock;
    SSL *ssl;
    SSL_CTX *ssl_ctx;
    uint32_t flags;
    uint32_t remaining;
    dl_http_chunk_cache *chunk_cache;
    char *headers;
    int32_t headers_len;
} dl_http_ctx;

typedef struct dl_http_header {
    const char *name;
    const char *value;
    int32_t own; /* 1 name owned, 2 value owned, 3 both */
} dl_http_header;

typedef struct dl_http_body {
    const char *text;
    const char *file_path;
    char *prefix;
    int32_t prefix_len;
    char *suffix;
    int32_t suffix_len;
    FILE *file;
    int32_t total_len;
} dl_http_body;

typedef struct dl_http_auth_info {
    const char *user;
    const char *password;
} dl_http_auth_info;

typedef struct dl_http_request {
    const char *method;
    char *first_line;
    dl_http_header *headers;
    int32_t header_count;
    int32_t header_cap;
    const char *extra_headers;
    dl_http_body *body;
    int32_t type;
    const dl_http_auth_info *auth_list;
    int32_t auth_count;
    uint32_t auth_index;
    char *own_extra_headers; /* a redirect's trimmed copy of extra_headers, or none */
} dl_http_request;

typedef struct dl_http_ex_param {
    dl_url_info *info;
    int32_t type;
} dl_http_ex_param;

/* Connection context. */
dl_http_ctx *dl_http_context_new(void);
void dl_http_close(dl_http_ctx *ctx);
void dl_http_close_internal(dl_http_ctx *ctx);
dl_parsed_url *dl_http_url_info_parse(dl_http_ctx *ctx, dl_url_info *info, dl_result *result);
int dl_http_connect(dl_http_ctx *ctx, const char *host, int port, int via_proxy);

/* Request. */
dl_http_request *dl_http_request_new(void);
void dl_http_request_free(dl_http_request *request);
void release_header(dl_http_header *entry);
int dl_http_request_set_header(dl_http_request *request, const char *name, const char *value, int own);
int dl_http_request_set_firstline(dl_http_request *request, const dl_parsed_url *url);
int dl_http_request_set_body(dl_http_ctx *ctx, dl_http_request *request);
int dl_http_make_request(dl_http_ctx *ctx, dl_http_request *request, dl_url_info *info,
                         const dl_parsed_url *url);
int dl_http_make_body(dl_http_ctx *ctx, dl_http_request *request, char *buffer, int size);
int dl_http_send_body(dl_http_ctx *ctx, dl_http_request *request);
int dl_http_request_send(dl_http_ctx *ctx, dl_http_request *request);
int dl_http_write_internel(dl_http_ctx *ctx, const char *data, int length);
int dl_config_data_trace_enable(void);
void dl_dump_http_data(const char *data, int length);
void dl_dump_http_header(const char *block);

/* Response. */
int dl_http_read_peek(dl_http_ctx *ctx, char *buffer, int length, int seconds);
int dl_http_read_internal(dl_http_ctx *ctx, char *buffer, int length);
int dl_http_read_line_new(dl_http_ctx *ctx, int start_size, char **block, int offset);
int dl_http_read_line(dl_http_ctx *ctx, int start_size, int max_size, char *buffer, int buffer_size);
const char *dl_find_header(const char *block, const char *name);
const char *dl_http_find_header_by_name(dl_http_ctx *ctx, const char *name);
int dl_http_response_handler(dl_http_ctx *ctx, dl_parsed_url **url, const dl_parsed_url *proxy_url,
                             dl_http_request *request, char *location);
int dl_http_read(dl_http_ctx *ctx, char *buffer, int length, dl_result *result);
void dl_http_flush_cache(dl_http_ctx *ctx);

/* Challenge answering (401). */
int dl_http_auth_info_is_empty(const dl_parsed_url *url, const dl_http_request *request);

/* Operations: 0, or -1 with the code in result. */
int dl_http_open(dl_http_ctx **stream, dl_url_info *info, char *location, dl_result *result);
int dl_http_open_ex(dl_http_ctx **stream, dl_http_ex_param *param, char *location, dl_result *result);
int dl_http_post_multi_auth(dl_http_ctx **stream, dl_url_info *info, const dl_http_auth_info *list,
                            int count, char *location, dl_result *result);
int dl_http_post_file_auth(dl_http_ctx **stream, dl_url_info *info, const char *file, char *location,
                           dl_result *result, int type);
int dl_http_post_file(dl_http_ctx **stream, dl_url_info *info, const char *file, char *location,
                      dl_result *result);
int dl_http_recv_to_file(dl_url_info *info, const char *path, char *location, dl_result *result);
int dl_http_recv_to_file_ex(dl_http_ex_param *param, const char *path, char *location, dl_result *result);

/* Entry points for the http and https rows of the protocol table. */
int dl_http_proto_open(void **ctx, const dl_open_args *args, char *location, dl_result *result);
int dl_http_proto_read(void *ctx, char *buf, int len, dl_result *result);
void dl_http_proto_close(void *ctx);
int dl_http_proto_send_file(const dl_send_args *args, char *location, dl_result *result);

#ifdef __cplusplus
}
#endif

#endif
