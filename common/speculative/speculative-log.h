#pragma once
// Log lines of the drafters: each carries the "spec " tag after its level.
#include "base/log.h"

#define DRAFT_ERR(fmt, ...) LOG_TAGGED(LOG_ERR, "spec ", fmt, ##__VA_ARGS__)
#define DRAFT_WRN(fmt, ...) LOG_TAGGED(LOG_WRN, "spec ", fmt, ##__VA_ARGS__)
#define DRAFT_TRC(fmt, ...) LOG_TAGGED(LOG_TRC, "spec ", fmt, ##__VA_ARGS__)
#define DRAFT_DBG(fmt, ...) LOG_TAGGED(LOG_DBG, "spec ", fmt, ##__VA_ARGS__)
