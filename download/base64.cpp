#include "base64.h"

extern "C" {
size_t dl_Curl_base64_encode(const char *, size_t, char **out) { if (out) *out = nullptr; return 0; }
size_t dl_Curl_base64_decode(const char *, unsigned char **out) { if (out) *out = nullptr; return 0; }
size_t dl_Curl_base64url_decode(const char *, unsigned char **out) { if (out) *out = nullptr; return 0; }
void decodeQuantum(unsigned char *, const char *, const char *) {}
}
