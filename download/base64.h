/* Base64 (RFC 4648): encoding with the standard alphabet, decoding with the
 * standard and the URL-safe alphabet. Outputs are heap texts the caller frees. */
#ifndef DL_BASE64_H
#define DL_BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes len bytes of data (len 0: strlen(data)). Returns the text's length
 * with *out a zero-terminated heap text; 0 for empty input (*out an empty heap
 * text) or when memory runs out (*out NULL). */
size_t dl_Curl_base64_encode(const char *data, size_t len, char **out);

/* Decodes a text. Returns the number of bytes with *out a heap buffer holding
 * them and a zero byte after; 0 with *out NULL when the text holds no whole
 * group or memory runs out. */
size_t dl_Curl_base64_decode(const char *src, unsigned char **out);

/* The same for the URL-safe alphabet; missing "=" are supplied. */
size_t dl_Curl_base64url_decode(const char *src, unsigned char **out);

/* Folds four characters of the alphabet into three bytes. */
void decodeQuantum(unsigned char *dest, const char *src, const char *alphabet);

#ifdef __cplusplus
}
#endif

#endif
