/* The download options the updater sets from its settings. */
#ifndef DOWNLOAD_OPTION_H
#define DOWNLOAD_OPTION_H

#include "durl_fwd.h"

#ifdef __cplusplus
extern "C" {
#endif

void download_set_ca_option(durl_handle *h);
void download_set_device_cert_option(durl_handle *h);
void download_set_cn_validation(durl_handle *h);
void download_set_user_agent(durl_handle *h);
void download_set_timeout(durl_handle *h);
void download_set_ssl_info(durl_handle *h);
void download_set_network_info(durl_handle *h);

#ifdef __cplusplus
}
#endif

#endif
