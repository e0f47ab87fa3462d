/* The download library's public interface, as the updater uses it. */
#ifndef DURL_FWD_H
#define DURL_FWD_H

#include "durl_api.h"

#endif
