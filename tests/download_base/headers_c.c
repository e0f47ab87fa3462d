/* The public headers of the download library compile as C. */
#include "base64.h"
#include "dl_log.h"
#include "dl_url.h"
#include "dl_util.h"
#include "log.h"

int download_base_headers_c(void);
int download_base_headers_c(void) {
    dl_url_parts p = {0, 0, 0, 0, 0, 0, 0};
    dl_url_info i = {0, 0, 0, 0, 0, 0, 0};
    (void)i;
    return p.scheme + DBG_LOG_FILE + DL_LOG_FLAG_STAMP;
}
