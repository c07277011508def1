// CPU placement of a thread pool: the thread count, the CPU mask and the scheduling settings,
// the parsing of masks and ranges given as text, their completion after option parsing, the
// default thread count, and the learning-rate decay of the training settings.
#pragma once

#include <cstdint>

#define COMMON_CPU_MAX 512

struct common_cpu_params {
    int32_t n_threads = -1;              // -1: not given, completed after parsing
    bool cpumask[COMMON_CPU_MAX] = {};   // entry i: the pool may run on CPU i
    bool mask_valid = false;             // a mask or range option was given
    int32_t priority = 0;                // -1 low, 0 normal, 1 medium, 2 high, 3 realtime
    bool strict_cpu = false;             // pin each worker to one CPU of the mask
    uint32_t poll = 50;                  // polling level 0..100 while waiting for work
};

// Adds the CPUs of a hexadecimal mask ("0x" prefix optional, at most 128 digits, the last digit
// covering CPUs 0-3) to the mask; false after logging an invalid character.
bool parse_cpu_mask(const char * text, bool (&mask)[COMMON_CPU_MAX]);

// Adds the CPUs "[start]-[end]" (bounds default to 0 and 511) to the mask; false after logging a
// malformed or out-of-bounds range. A bound without a leading number throws std::invalid_argument.
bool parse_cpu_range(const char * text, bool (&mask)[COMMON_CPU_MAX]);

// A record without a thread count becomes a copy of its role model or, without one, gets the
// default thread count; then warns when the mask has fewer CPUs than threads.
void postprocess_cpu_params(common_cpu_params & params, const common_cpu_params * role_model);

// Physical processor cores; the hardware thread count (0 -> 4, halved above 4) when unknown.
int32_t common_cpu_physical_cores();
int32_t common_default_thread_count();

// Learning-rate decay: when 0 < lr_min < lr, completes decay_epochs (the epoch count unless it is
// strictly between 0 and it) and returns the per-epoch scale log2(lr / lr_min) / decay epochs;
// otherwise changes nothing and returns 0.
float common_lr_schedule_init(float lr, float lr_min, float & decay_epochs, int32_t epochs);
