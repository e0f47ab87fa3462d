/* The request texts handed to the protocol clients (heap texts or NULL). */
#ifndef DL_URL_INFO_H
#define DL_URL_INFO_H

#include <stdint.h>

typedef struct dl_url_info {
    int32_t method;
    char *url;
    char *user;
    char *password;
    char *proxy;
    char *extra_headers;
    char *extra_body;
} dl_url_info;

#endif
