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

/* 0 when the job ran to its end, -1 when it could not be created, -2 on an
 * access refusal, a missing file or a staging error that keeps the job. */
int up_rom_install(const char *url, durl_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
