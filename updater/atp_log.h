/* The updater's logger instance (module "ATP " for its own messages). */
#ifndef ATP_LOG_H
#define ATP_LOG_H

#include "log.h"

#define ATP_LOG(level, ...) app_atp_log(ATP_MOD_ATP, (level), __VA_ARGS__)

#endif
