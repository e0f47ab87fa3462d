/* Firmware-staging service, as the updater uses it (a stand-in of ours). One
 * job pulls a ROM image through the caller's three stream callbacks, checks
 * it, stages it and installs it. */
#ifndef STAGEFW_H
#define STAGEFW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque, pointer-sized job handle. */
typedef void *stg_handle;

/* The stream callbacks; each gets user_ctx back. open and close: 0 or
 * negative. read: bytes read, 0 at the end of the stream, negative on error. */
typedef int (*stg_open_fn)(void *ctx);
typedef int (*stg_close_fn)(void *ctx);
typedef int (*stg_read_fn)(void *ctx, char *buf, int len);

/* The thirteen-word staging descriptor; every word is pointer-sized. */
typedef struct stg_desc {
    uintptr_t reserved0[4];   /* words 0-3: 0 */
    void *user_ctx;           /* word 4 */
    stg_open_fn open_cb;      /* word 5 */
    stg_close_fn close_cb;    /* word 6 */
    stg_read_fn read_cb;      /* word 7 */
    uintptr_t reserved8[2];   /* words 8, 9: 0 */
    intptr_t int_a;           /* word 10: 1 */
    intptr_t int_b;           /* word 11: 6 */
    uintptr_t reserved12;     /* word 12: 0 */
} stg_desc;

/* Creates a job and opens the stream (reading the image's header). 0 with
 * *handle written, or negative with errno as the failure left it (the value
 * the open callback set, when opening the stream failed). */
int stg_create(stg_handle *handle, stg_desc *desc);

/* Checks the staged image's header. 0 or more when acceptable; negative with
 * the reason in *err_no. */
int stg_check(stg_handle handle, int *err_no);

/* The staged image's version text, terminated within size bytes. */
int stg_get_romver(stg_handle handle, char *buf, int size);

/* Stops the other processes, sparing the count names of keep. */
int stg_kill(stg_handle handle, const char *const *keep, int count, int flag);

/* Pulls the rest of the image through the callbacks and checks it; negative
 * with the reason in *err_no. */
int stg_download(stg_handle handle, int *err_no);

/* Installs the staged image; negative on failure. */
int stg_install(stg_handle handle);

/* Ends the job (closing the stream when still open). */
int stg_destroy(stg_handle handle);

/* Reasons written to err_no by this stand-in (faults may inject others). */
enum {
    STG_ERR_HEADER = -10,  /* ROM header missing, wrong magic or CRC */
    STG_ERR_BLOCK = -11,   /* block header wrong */
    STG_ERR_DATA = -12,    /* block data check failed */
    STG_ERR_LENGTH = -13,  /* stream shorter or longer than the image */
    STG_ERR_STREAM = -14,  /* read callback failed */
    STG_ERR_STAGE = -15    /* staging file could not be written */
};

#ifdef __cplusplus
}
#endif

#endif
