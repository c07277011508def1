// Server log lines: "srv  " and the calling function's name in 12 columns (see common/base/log.h).
#pragma once

#include "base/log.h"

#define SRV_ERR(fmt, ...) LOG_TAGGED(LOG_ERR, "srv  ", fmt, ##__VA_ARGS__)
#define SRV_WRN(fmt, ...) LOG_TAGGED(LOG_WRN, "srv  ", fmt, ##__VA_ARGS__)
#define SRV_INF(fmt, ...) LOG_TAGGED(LOG_INF, "srv  ", fmt, ##__VA_ARGS__)
#define SRV_TRC(fmt, ...) LOG_TAGGED(LOG_TRC, "srv  ", fmt, ##__VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_TAGGED(LOG_DBG, "srv  ", fmt, ##__VA_ARGS__)

// Same lines under an explicit function name, for lambdas whose own name is "operator()".
#define SRV_LOG_AS(LOGGER, name, fmt, ...) LOGGER("srv  %12.*s: " fmt, 12, name, ##__VA_ARGS__)
