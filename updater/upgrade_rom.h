/* Installing the firmware image at a URL over the staging service. */
#ifndef UPGRADE_ROM_H
#define UPGRADE_ROM_H

#include "durl_fwd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stream context handed to the staging service. */
typedef struct url_stream_ctx {
    durl_handle *handle;
    durl_url_param param;
} url_stream_ctx;

int url_stream_open(void *ctx);
int url_stream_read(void *ctx, char *buf, int len);
int url_stream_close(void *ctx);

/* Steps before the job: the context cleared and filled with the handle, the
 * URL and the download credentials from the settings (the user alone, or
 * the user and the password; never a password without a user). */
void up_fill_stream_ctx(url_stream_ctx *ctx, const char *url, durl_handle *handle);

/* 0 when the job ran to its end, -1 when it could not be created, -2 on an
 * access refusal, a missing file or a staging error that keeps the job. */
int up_rom_install(const char *url, durl_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
