/* The download library's exported interface: the durl handle calls and the
 * library's log controls. */
#ifndef DURL_H
#define DURL_H

#include "dl_log.h"
#include "durl_api.h"

#endif
