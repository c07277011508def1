// CPU thread pools of an initialised context: conversion of the CPU parameters into the CPU
// backend's pool parameters, creation of the compute and batch pools through the backend's
// registry, and the process priority.
#pragma once

#include "params/cpu-params.h"
#include "nabla-cpu.h"
#include "nabla.h"

struct common_params;
struct tarn_context;

// Pool parameters of the record: its thread count, its mask when one was given, its priority,
// polling level and pinning; never paused.
struct nabla_threadpool_params common_cpu_params_to_threadpool_params(const common_cpu_params & params);

// The two pools of a context and the backend function that frees them.
struct common_threadpools {
    nabla_threadpool_t threadpool = nullptr;
    nabla_threadpool_t threadpool_batch = nullptr;
    nabla_threadpool_free_t threadpool_free = nullptr;
};

// Creates the compute pool and, when the batch parameters differ, the batch pool, and attaches
// them to the context. Failures are warnings and leave no pools. Both pools must be unset.
void common_threadpools_init(common_threadpools & pools, struct tarn_context * ctx, const common_params & params);

// Frees both pools (either may be null) when a free function was found.
void common_threadpools_free(common_threadpools & pools);

// Process priority: -1 low, 1 medium, 2 high, 3 realtime (first-in-first-out scheduling), any
// other non-zero value normal; 0 leaves it unchanged. False after a warning when refused.
bool set_process_priority(int32_t prio);
