/* The common stream layer behind the durl calls: URL cleaning and class,
 * request texts, the one open stream, whole downloads and uploads, and the
 * mapping of protocol results to durl codes. */
#ifndef DURL_COMMON_H
#define DURL_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "dl_api.h"
#include "durl_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dl_url_parts;

/* URL classes of durl_url_analysis. */
#define DURL_CLASS_BAD (-1)
#define DURL_CLASS_HTTP 0
#define DURL_CLASS_HTTPS 1
#define DURL_CLASS_FTP 2
#define DURL_CLASS_FTPS 3
#define DURL_CLASS_TFTP 4
#define DURL_CLASS_OTHER 5

#define DURL_URL_SIZE 1024

int dl_open_common(durl_handle *handle, const durl_url_param *param, durl_result *result);
int dl_read_common(void *unused, char *buf, int len);
int dl_close_common(void);
int dl_download_common(durl_handle *handle, const durl_url_param *param, durl_result *result,
                       const char *file);
int dl_upload_common(durl_handle *handle, const durl_url_param *param, const char *local_file,
                     const char *remote_name, durl_result *result);

/* Cleans input into out (blanks trimmed, CR/LF/TAB dropped, " " -> "%20",
 * "#" -> "%23"). Returns the output length, or -1 when it would not fit
 * size (out is then empty). */
int durl_url_encode(char *out, int size, const char *input);
/* Cleans the parameter's url into out and returns its class (-1 to 5). */
int durl_url_analysis(const durl_url_param *param, char *out, int size);
/* Fills info from the parameter, the URL's credentials and the URL parts.
 * 0; -1 when out of memory; -2 when the rebuilt URL is longer than 1023
 * characters. */
int durl_url_clone_to_dl(const durl_url_param *param, const char *url_user,
                         const char *url_password, const struct dl_url_parts *parts,
                         dl_url_info *info, int url_class);
int dl_http_auth_check(int auth_mode, int no_try_auth, int no_redirect);
/* 0 with a new heap header text in *out, -1 without a user or memory. */
int durl_make_auth_header(const char *user, const char *password, const char *headers, int type,
                          char **out);
int durl_errcode_change(int r, int code);
/* The part after the last "/", or NULL for a null path or one ending in "/". */
const char *durl_get_filename(const char *path, int len);
/* MD5 of text; writes min(size, 16) digest bytes and zeroes the rest of out. */
int durl_md5_encrypt(const char *text, unsigned char *out, int size);
int dl_url_info_free(dl_url_info *info);

#ifdef __cplusplus
}
#endif

#endif
