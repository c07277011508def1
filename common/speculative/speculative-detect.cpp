/*
 * Derives the speculative type of a draft model file from its NABF metadata alone, without loading
 * tensor data. The architecture name is tried first; for other architectures, a tensor in the last
 * block decides. An unreadable file, a missing or wrongly typed key, or no match gives an empty
 * list.
 */
#include "base/log.h"
#include "nabf.h"
#include "params/speculative-types.h"

#include <memory>

std::vector<common_speculative_type> common_speculative_types_from_nabf(const std::string & path) {
    nabf_init_params params = {};
    params.no_alloc = true;
    params.ctx = nullptr;   // metadata only
    std::unique_ptr<nabf_context, decltype(&nabf_free)> ctx(nabf_init_from_file(path.c_str(), params), nabf_free);
    if (!ctx) {
        return {};
    }
    const int64_t arch_id = nabf_find_key(ctx.get(), "general.architecture");
    if (arch_id < 0 || nabf_get_kv_type(ctx.get(), arch_id) != NABF_TYPE_STRING) {
        return {};
    }
    const std::string arch = nabf_get_val_str(ctx.get(), arch_id);
    if (arch == "dflash") {
        LOG_INF("auto-detected speculative type '%s' from the draft model metadata\n", "draft-dflash");
        return {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH};
    }
    const int64_t count_id = nabf_find_key(ctx.get(), (arch + ".block_count").c_str());
    if (count_id < 0 || nabf_get_kv_type(ctx.get(), count_id) != NABF_TYPE_UINT32) {
        return {};
    }
    const uint32_t n = nabf_get_val_u32(ctx.get(), count_id);
    if (n == 0) {
        return {};
    }
    // Blocks count from 0: a block_count of 33 looks for blk.32, and the zero check above keeps n
    // - 1 from wrapping.
    const std::string name = "blk." + std::to_string(n - 1) + ".nextn.eh_proj.weight";
    if (nabf_find_tensor(ctx.get(), name.c_str()) < 0) {
        return {};
    }
    return {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
}
