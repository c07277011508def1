/*
 * Provides weak backend start and release that do nothing, and NUMA set-up unless the strategy is
 * disabled.
 */
#include "interim-model-backend.h"

__attribute__((weak)) void tarn_backend_init(void) {}

__attribute__((weak)) void tarn_backend_free(void) {}

__attribute__((weak)) void tarn_numa_init(enum nabla_numa_strategy numa) {
    if (numa != NABLA_NUMA_STRATEGY_DISABLED) {
        nabla_numa_init(numa);
    }
}
