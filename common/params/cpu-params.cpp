/*
 * Turns CPU masks and ranges given as text into per-CPU flags, completes thread settings and
 * derives a learning-rate decay scale. Both parsers only switch entries on, so calls on the same
 * array add up, and a mask that fails halfway leaves the bits of its earlier digits set. The
 * completion step counts those flags after any copy from the role model, so its warning concerns
 * the final record.
 */
#include "cpu-params.h"

#include "base/common.h"
#include "base/log.h"
#include "base/system-info.h"

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

bool parse_cpu_mask(const char * text, bool (&mask)[COMMON_CPU_MAX]) {
    const size_t len = std::strlen(text);
    size_t start = 0;
    if (len >= 2 && text[0] == '0' && text[1] == 'x') {
        start = 2;
    }
    size_t n_digits = len - start;
    // 128 digits of 4 bits fill the 512 entries; digits after them are not read.
    if (n_digits > 128) {
        n_digits = 128;
    }
    const size_t end = start + n_digits;
    // The first digit covers the highest CPUs. For "0xF0", cpu starts at 2 * 4 - 1 = 7, so F sets
    // CPUs 7 to 4 and 0 adds none of 3 to 0.
    for (size_t i = start, cpu = n_digits * 4 - 1; i < end; i++, cpu -= 4) {
        const int v = hex_digit_value(text[i]);
        if (v < 0) {
            CMN_ERR("Invalid hex character '%c' at position %d\n", text[i], (int) i);
            return false;
        }
        // the highest bit of this digit is CPU `cpu`, its lowest bit CPU `cpu - 3`
        mask[cpu - 0] |= (v & 8) != 0;
        mask[cpu - 1] |= (v & 4) != 0;
        mask[cpu - 2] |= (v & 2) != 0;
        mask[cpu - 3] |= (v & 1) != 0;
    }
    return true;
}

bool parse_cpu_range(const char * text, bool (&mask)[COMMON_CPU_MAX]) {
    const std::string range = text;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) {
        CMN_ERR("%s", "Format of CPU range is invalid! Expected [<start>]-[<end>].\n");
        return false;
    }
    size_t start = 0;
    if (dash > 0) {
        start = std::stoull(range.substr(0, dash));
        if (start >= COMMON_CPU_MAX) {
            CMN_ERR("%s", "Start index out of bounds!\n");
            return false;
        }
    }
    size_t end = COMMON_CPU_MAX - 1;
    if (dash + 1 < range.size()) {
        end = std::stoull(range.substr(dash + 1));
        if (end >= COMMON_CPU_MAX) {
            CMN_ERR("%s", "End index out of bounds!\n");
            return false;
        }
    }
    // Both ends are included: "3-5" sets 3, 4 and 5, while "5-2" sets nothing and still returns
    // true.
    for (size_t i = start; i <= end && end >= start; i++) {
        mask[i] = true;
    }
    return true;
}

void postprocess_cpu_params(common_cpu_params & params, const common_cpu_params * role_model) {
    if (params.n_threads < 0) {
        if (role_model != nullptr) {
            // The whole record is replaced, including mask, priority and polling.
            params = *role_model;
        } else {
            params.n_threads = common_default_thread_count();
        }
    }
    int32_t n_set = 0;
    for (bool b : params.cpumask) {
        n_set += b ? 1 : 0;
    }
    if (n_set > 0 && n_set < params.n_threads) {
        CMN_WRN("Not enough set bits in CPU mask (%d) to satisfy requested thread count: %d\n", n_set,
                params.n_threads);
    }
}

int32_t common_cpu_physical_cores() {
    return common_cpu_physical_cores_from("/sys/devices/system/cpu", (int32_t) std::thread::hardware_concurrency());
}

int32_t common_default_thread_count() { return common_cpu_physical_cores(); }

float common_lr_schedule_init(float lr, float lr_min, float & decay_epochs, int32_t epochs) {
    if (!(lr_min > 0 && lr > lr_min)) {
        return 0.0f;
    }
    // From 0.08 to 0.01 is 3 halvings; over 6 decay epochs the scale is 0.5.
    const float halvings = std::log(lr / lr_min) / std::log(2.0f);
    float e = (float) epochs;
    if (decay_epochs > 0 && decay_epochs < e) {
        e = decay_epochs;
    } else {
        decay_epochs = e;
    }
    return halvings / e;
}
