/*
 * Fixes the build number, commit, compiler and target at compile time and reports them as a short
 * string, on a stream or in the start-up log. The start-up block adds devices and thread counts,
 * with its lines gated by the log threshold. The model hub address is worked out separately, from
 * environment variables read on each call.
 */
#include "build-info.h"

#include "params/common-params.h"
#include "base/log.h"
#include "nabla-backend-reg.h"
#include "tarn.h"

#include <cstdlib>
#include <string>
#include <thread>

// The build may pass its number and commit; a plain build reports 0 and "unknown".
#ifndef TARN_BUILD_NUMBER
#define TARN_BUILD_NUMBER 0
#endif
#ifndef TARN_BUILD_COMMIT
#define TARN_BUILD_COMMIT "unknown"
#endif

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested before GCC.
#define TARN_BUILD_COMPILER_TEXT "clang " __clang_version__
#elif defined(__GNUC__)
#define TARN_BUILD_COMPILER_TEXT "GCC " __VERSION__
#else
#define TARN_BUILD_COMPILER_TEXT "unknown compiler"
#endif

#if defined(__x86_64__) && defined(__linux__)
#define TARN_BUILD_TARGET_TEXT "x86_64-linux-gnu"
#elif defined(__linux__)
#define TARN_BUILD_TARGET_TEXT "linux"
#else
#define TARN_BUILD_TARGET_TEXT "unknown target"
#endif

// The header's extern declarations give these constants external linkage; a namespace-scope const
// is otherwise local to its source file.
const int32_t common_build_number = TARN_BUILD_NUMBER;
const char * const common_build_commit = TARN_BUILD_COMMIT;
const char * const common_build_compiler = TARN_BUILD_COMPILER_TEXT;
const char * const common_build_target = TARN_BUILD_TARGET_TEXT;

const char * common_build_info_str() {
    // A plain build yields "b0-unknown".
    static const std::string text = "b" + std::to_string(common_build_number) + "-" + common_build_commit;
    return text.c_str();
}

std::string common_model_endpoint() {
    const char * model = std::getenv("MODEL_ENDPOINT");
    std::string value = model != nullptr ? model : "";
    // A variable that is set but empty counts as unset, so the search moves on to HF_ENDPOINT.
    if (value.empty()) {
        const char * hf = std::getenv("HF_ENDPOINT");
        value = hf != nullptr ? hf : "";
        if (value.empty()) {
            return "https://huggingface.co/";
        }
    }
    // The value cannot be empty here, which back() requires.
    if (value.back() != '/') {
        value += '/';
    }
    return value;
}

// Writes straight to the stream, so the log threshold has no influence on it.
void common_print_build_info(const char * version, FILE * stream) {
    std::fprintf(stream, "version: %s (build %d, commit %s)\n", version, common_build_number, common_build_commit);
    std::fprintf(stream, "built with %s for %s\n", common_build_compiler, common_build_target);
}

void common_params_print_info(const common_params & params, bool show_devices) {
    const char * name = __func__;
    // The build, device and system lines need a threshold of at least 4, the verbosity line only
    // 3.
    if (common_log_threshold() > 3) {
        CMN_INF("%s: build %d (%s) with %s for %s%s\n", name, common_build_number, common_build_commit,
                common_build_compiler, common_build_target, "");
    }
    if (common_log_threshold() > 2) {
        CMN_INF("%s: verbosity = %d (adjust with the `-lv N` CLI arg)\n", name, common_log_threshold());
    }
    if (show_devices && common_log_threshold() > 3) {
        CMN_INF("%s", "device_info:\n");
        for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
            nabla_backend_dev_t dev = nabla_backend_dev_get(i);
            size_t free = 0, total = 0;
            nabla_backend_dev_memory(dev, &free, &total);
            // Shifting by 20 turns bytes into whole MiB: 8589934592 becomes 8192.
            CMN_INF("  - %-8s: %s (%zu MiB, %zu MiB free)\n", nabla_backend_dev_name(dev),
                    nabla_backend_dev_description(dev), total >> 20, free >> 20);
        }
    }
    if (common_log_threshold() > 3) {
        std::string line = "system_info: n_threads = " + std::to_string(params.cpu_params.n_threads);
        // -1 marks a batch thread count that was not given, and is then left out of the line.
        if (params.cpu_params_batch.n_threads != -1) {
            line += " (n_threads_batch = " + std::to_string(params.cpu_params_batch.n_threads) + ")";
        }
        line += " / " + std::to_string(std::thread::hardware_concurrency()) + " | " + tarn_print_system_info();
        CMN_INF("%s\n", line.c_str());
    }
}
