/* URL parsing: the API parser (four schemes, login and port) and the HTTP
 * parser (http and https), the scheme tables and the rebuild of a URL. */
#ifndef DL_URL_H
#define DL_URL_H

#include <stddef.h>
#include <stdint.h>

#include "dl_url_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of the API scheme table; DL_PROTL_NONE after an unknown scheme. */
#define DL_PROTL_HTTPS 0
#define DL_PROTL_HTTP 1
#define DL_PROTL_TFTP 2
#define DL_PROTL_FTP 3
#define DL_PROTL_NONE 4

/* Rows of the HTTP scheme table. */
#define DL_HTTP_SCHEME_HTTP 0
#define DL_HTTP_SCHEME_HTTPS 1

typedef struct dl_scheme {
    const char *name;
    const char *prefix;
    int default_port;
} dl_scheme;

/* API table: https, http, tftp, ftp, then {NULL, NULL, -1}. */
extern const dl_scheme supported_schemes[];
/* HTTP table: http, https, then {NULL, NULL, -1}. */
extern const dl_scheme dl_http_supported_schemes[];

/* The API parser's result. The texts are heap copies owned by the caller,
 * also after a refusal. ipv6_literal is 1 when the host was bracketed. */
typedef struct dl_url_parts {
    int32_t scheme;
    char *host;
    int32_t port;
    char *path;
    char *user;
    char *password;
    int32_t ipv6_literal;
} dl_url_parts;

/* The HTTP parser's result, released with dl_url_free. */
typedef struct dl_parsed_url {
    int32_t scheme;
    int32_t method;
    int32_t ipv6_literal;
    char *host;
    char *path;
    int32_t port;
    char *user;
    char *password;
} dl_parsed_url;

/* The direct interface's request record (texts owned by its caller). */
typedef struct dl_url_request {
    char *url;
    char *user;
    char *password;
    char *proxy;
} dl_url_request;

/* API parser: 0, or -1 when the URL is refused. Clears parts first. */
int dl_url_parse_to_com(const char *url, dl_url_parts *parts);
/* Releases the texts of parts and sets them to NULL (NULL record: nothing). */
void dl_url_parts_free(dl_url_parts *parts);

/* HTTP parser: a heap record, or NULL with *err (when given) -9 (bad URL),
 * -13 (IPv6 literal while IPv6 is off) or -7 (out of memory). */
dl_parsed_url *dl_url_parse(const char *url, const char *user, const char *password, int *err);
void dl_url_free(dl_parsed_url *u);

/* Rebuilds info->url from parts (heap, owned by the caller); user, password
 * and proxy are borrowed. 0, or -1 when out of memory. */
int dl_url_fill(const dl_url_request *request, dl_url_info *info, const dl_url_parts *parts);

/* Default port of a row of the HTTP table (-1 for another row). */
int scheme_default_port(int row);

/* Copies text into out without leading blanks, CR, LF, TAB and trailing
 * blanks; does nothing unless size exceeds the text's length. */
void url_remove_special_char(char *out, size_t size, const char *text);

/* First character that is not LF, blank, CR or TAB. */
char *dl_skip_white_space(const char *text);

/* Copies a URL or login text into out (always zero-terminated within size)
 * with the password of its login written as "******". */
void dl_url_mask_password(const char *text, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
