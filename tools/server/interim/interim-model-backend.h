// INTERIM: the model library's process-wide backend start and release, declared here until the
// model library provides them. The definitions are weak, so the real ones take over on landing.
#pragma once

#include "nabla-cpu.h"

void tarn_backend_init(void);
void tarn_backend_free(void);
void tarn_numa_init(enum nabla_numa_strategy numa);
