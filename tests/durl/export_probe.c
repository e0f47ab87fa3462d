/* A program linking the download library as fwcourier does; its dynamic
 * symbols are checked by the export test. */
#include "dl_log.h"
#include "durl_api.h"

int main(void) {
    durl_handle *h = 0;
    return durl_create(&h);
}
