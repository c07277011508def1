// Small facts about the running process and machine: environment lookup, terminal test, the
// physical core count read from a CPU topology tree, and a scoped timer adding elapsed
// microseconds to a counter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The variable's value, or "" when it is not set.
std::string common_getenv(const char * name);

// Whether the stream's descriptor is a terminal.
bool common_is_tty(FILE * stream);

// Physical cores counted from a Linux CPU topology tree (normally "/sys/devices/system/cpu"):
// one per distinct (package, core) of the cpuN entries. When the tree gives nothing, the fallback
// from n_hw_threads: 0 -> 4, above 4 halved.
int32_t common_cpu_physical_cores_from(const std::string & cpu_dir, int32_t n_hw_threads);

// Adds the microseconds between construction and destruction to *acc; a disabled timer never
// touches the counter.
struct common_scoped_timer {
    int64_t t_start_us;
    int64_t * t_acc;

    common_scoped_timer(int64_t * acc, bool disabled);
    ~common_scoped_timer();
    common_scoped_timer(const common_scoped_timer &) = delete;
    common_scoped_timer & operator=(const common_scoped_timer &) = delete;
};
