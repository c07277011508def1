/*
 * Maps decision-model names to numeric ids and reads the type out of model metadata, either from a
 * loaded model or straight from a file. Both readers fetch the architecture name first, because it
 * is the prefix of the type's key, and then look the value up in the shared name table. A missing
 * type key gives COMMON_DECISION_TYPE_NONE, a name outside the table COMMON_DECISION_TYPE_UNKNOWN.
 */
#include "decision-types.h"

#include "base/common.h"
#include "nabf.h"
#include "tarn.h"

const std::map<int32_t, std::string> & common_decision_type_names() {
    static const std::map<int32_t, std::string> names = {
        {1, "openjev"},
        {2, "lev"},
        {3, "kev"},
        {4, "nimble"},
        {5, "laya"},
        {6, "clef"},
        {7, "pplx-decider"},
        {8, "vllm-decision2"},
        {9, "vllm-d3"},
        {10, "lfm2-d1"},
        {11, "lfm2-d1-omni"},
        {12, "granite-switch"},
        {13, "h2o-lightning"},
        {14, "openbmb-minicpm-ocr-jev"},
        {15, "lfm3-d1"},
        {16, "lfm3-d1-omni"},
    };
    return names;
}

int32_t common_decision_type_from_name(const std::string & name) {
    for (const auto & row : common_decision_type_names()) {
        if (row.second == name) {
            return row.first;
        }
    }
    return COMMON_DECISION_TYPE_UNKNOWN;
}

int32_t common_decision_type_of_model(const struct tarn_model * model) {
    // A 64-byte buffer as the metadata reader fills it: longer values are cut, so an overlong
    // architecture name never matches its own decision key.
    char buf[64] = {0};
    if (model == nullptr) {
        return COMMON_DECISION_TYPE_NONE;   // no model, no metadata
    }
    if (tarn_model_meta_val_str(model, "general.architecture", buf, sizeof(buf)) < 0) {
        return COMMON_DECISION_TYPE_NONE;
    }
    // The key must be built before the next call, which reuses the buffer for the value.
    // Architecture "lfm2" reads "lfm2.decision.type".
    const std::string key = std::string(buf) + ".decision.type";
    if (tarn_model_meta_val_str(model, key.c_str(), buf, sizeof(buf)) < 0) {
        return COMMON_DECISION_TYPE_NONE;
    }
    return common_decision_type_from_name(buf);
}

common_decision_probe common_decision_probe_file(const std::string & path) {
    common_decision_probe result;
    // Asks for metadata only, with no tensor data and no tensor context. A file that cannot be
    // opened keeps the defaults of the result.
    nabf_init_params params = {/*no_alloc =*/true, /*ctx =*/nullptr};
    nabf_context * ctx = nabf_init_from_file(path.c_str(), params);
    if (ctx == nullptr) {
        return result;
    }
    const int64_t arch_id = nabf_find_key(ctx, "general.architecture");
    if (arch_id < 0 || nabf_get_kv_type(ctx, arch_id) != NABF_TYPE_STRING) {
        nabf_free(ctx);
        return result;
    }
    const std::string arch = nabf_get_val_str(ctx, arch_id);
    if (arch.empty()) {
        nabf_free(ctx);
        return result;
    }

    const int64_t type_id = nabf_find_key(ctx, (arch + ".decision.type").c_str());
    // A key that exists but holds no string matches neither branch and leaves the type unknown.
    if (type_id < 0) {
        result.decision_type = COMMON_DECISION_TYPE_NONE;
    } else if (nabf_get_kv_type(ctx, type_id) == NABF_TYPE_STRING) {
        result.decision_type = common_decision_type_from_name(nabf_get_val_str(ctx, type_id));
    }

    const int64_t ctx_id = nabf_find_key(ctx, (arch + ".context_length").c_str());
    // A length stored in another integer type is not read, and n_ctx_train stays 0.
    if (ctx_id >= 0 && nabf_get_kv_type(ctx, ctx_id) == NABF_TYPE_UINT32) {
        result.n_ctx_train = nabf_get_val_u32(ctx, ctx_id);
    }
    result.has_chat_template = nabf_find_key(ctx, "tokenizer.chat_template") >= 0;
    nabf_free(ctx);
    return result;
}
