/* The download library's exported interface: the durl handle calls and the
 * library's log controls. */
#ifndef DURL_H
#define DURL_H

#include "durl_api.h"

#ifdef __cplusplus
extern "C" {
#endif

int dl_log_init(int flags);
int dl_set_log_module_level(int module, int level);

#ifdef __cplusplus
}
#endif

#endif
