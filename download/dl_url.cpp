#include "dl_url.h"

extern "C" {
const dl_scheme supported_schemes[] = {
    {"https", "https://", 443}, {"http", "http://", 80}, {"tftp", "tftp://", 69}, {"ftp", "ftp://", 21},
    {nullptr, nullptr, -1}};
const dl_scheme dl_http_supported_schemes[] = {{"http", "http://", 80}, {"https", "https://", 443}, {nullptr, nullptr, -1}};
int dl_url_parse_to_com(const char *, dl_url_parts *) { return -1; }
void dl_url_parts_free(dl_url_parts *) {}
dl_parsed_url *dl_url_parse(const char *, const char *, const char *, int *err) { if (err) *err = -9; return nullptr; }
void dl_url_free(dl_parsed_url *) {}
int dl_url_fill(const dl_url_request *, dl_url_info *, const dl_url_parts *) { return -1; }
int scheme_default_port(int) { return -1; }
void url_remove_special_char(char *, size_t, const char *) {}
char *dl_skip_white_space(const char *t) { return const_cast<char *>(t); }
void dl_url_mask_password(const char *, char *out, size_t size) { if (out && size) out[0] = 0; }
}
