// The memory module a context gets for its model: a fixed decision over the architecture, the
// hyper-parameters, the context type and the context's resolved parameters, with the per-layer
// callbacks that tell the module which layers it serves.
#include "context/tarn-context.h"
#include "base/tarn-impl.h"
#include "memory/tarn-memory-modules.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>

// The table is filled once, on the first call, and C++ makes that initialization thread-safe. The
// reference returned is to the one mutable object, so an entry changed through it changes what
// tarn_model_create_memory builds from then on.
tarn_memory_constructors & tarn_memory_constructors_table() {
    static tarn_memory_constructors table = [] {
        tarn_memory_constructors t;
        tarn_memory_install_kv_caches(t);
        tarn_memory_install_recurrent(t);
        tarn_memory_install_dsa(t);
        tarn_memory_install_dsv4(t);
        return t;
    }();
    return table;
}

namespace {

const char * const TAG = "tarn_model_create_memory";

// A violated hyper-parameter precondition: the model gets no memory module; the text is the check.
void require(bool ok, const char * check) {
    if (!ok) {
        throw std::runtime_error(check);
    }
}

// Calls the class's constructor, or reports that the library holds no such class.
template <typename Ctor, typename... Args>
tarn_memory_i * construct(const Ctor & ctor, const char * cls, Args &&... args) {
    // A class missing from the table becomes a log line and a null result. Null is also the result
    // for architectures that keep no memory, so the return value alone does not tell the two cases
    // apart.
    if (!ctor) {
        TARN_LOG_WARN("%s: the library holds no %s class; the context runs without memory\n", TAG, cls);
        return nullptr;
    }
    return ctor(std::forward<Args>(args)...);
}

using filter_cb = tarn_memory_layer_filter_cb;
using reuse_cb = tarn_memory_layer_reuse_cb;
using share_cb = tarn_memory_layer_share_cb;

// The named callbacks; each reads the model through a pointer, so the model outlives the module.
struct layer_callbacks {
    // The struct is a local of tarn_model_create_memory, while the callbacks go to the module
    // built there. Methods that need the model therefore copy m and capture the copy; capturing
    // this would leave a dangling pointer once the function returns.
    const tarn_model * m;

    uint32_t n_layer() const { return m->hparams.n_layer(); }

    // The cast to unsigned turns a negative il into a huge number, so the one comparison rejects
    // it too. With n_layer() at 61, layer 60 passes and layer 61, the first next-n layer, does
    // not.
    filter_cb keep_base() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return (uint32_t) il < mm->hparams.n_layer(); };
    }
    filter_cb keep_nextn() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return (uint32_t) il >= mm->hparams.n_layer(); };
    }
    static filter_cb keep_none() {
        return [](int32_t) { return false; };
    }
    static filter_cb keep_all() {
        return [](int32_t) { return true; };
    }
    // Together with recr_base this splits the base layers: each layer below n_layer() passes
    // exactly one of the two. With four layers of which 0 to 2 are recurrent, recr_base accepts 0,
    // 1 and 2 and attn_base accepts 3.
    filter_cb attn_base() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return (uint32_t) il < mm->hparams.n_layer() && !mm->hparams.is_recr(il); };
    }
    filter_cb recr_base() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return (uint32_t) il < mm->hparams.n_layer() && mm->hparams.is_recr(il); };
    }
    // There is no n_layer() bound here, and a layer with a non-zero n_ff fails both this filter
    // and recr_no_ffn, so it gets neither kind of storage.
    filter_cb attn_no_ffn() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return !mm->hparams.is_recr(il) && mm->hparams.n_ff(il) == 0; };
    }
    filter_cb recr_no_ffn() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return mm->hparams.is_recr(il) && mm->hparams.n_ff(il) == 0; };
    }
    filter_cb idx_full() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return mm->hparams.is_indexer_full(il); };
    }
    filter_cb idx_base() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) { return (uint32_t) il < mm->hparams.n_layer() && mm->hparams.is_indexer_full(il); };
    }
    filter_cb idx_attn_base() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) {
            return (uint32_t) il < mm->hparams.n_layer() && !mm->hparams.is_recr(il) && mm->hparams.is_indexer_full(il);
        };
    }
    filter_cb idx_dsa() const {
        const tarn_model * mm = m;
        // The architecture is compared once, when the filter is made, and the answer is copied
        // into the callback. A glm-dsa base layer must also be is_indexer_full; for deepseek32,
        // the other user of this filter, every base layer passes.
        const bool glm_dsa = tarn_arch_named(m->arch, {"glm-dsa"});
        return [mm, glm_dsa](int32_t il) {
            return (uint32_t) il < mm->hparams.n_layer() && (!glm_dsa || mm->hparams.is_indexer_full(il));
        };
    }
    reuse_cb reuse_kv_source() const {
        const tarn_model * mm = m;
        return [mm](int32_t il) {
            const uint32_t src = mm->hparams.kv_source(il);
            // A layer that is its own source yields -1. With kv_source(20) equal to 18 the
            // callback returns 18; with kv_source(5) equal to 5 it returns -1.
            return src == (uint32_t) il ? -1 : (int32_t) src;
        };
    }
    // Each assistant layer reads the target's last sliding-window layer or its last full-attention
    // layer, by its own kind.
    share_cb share_assistant(const tarn_context * target) const {
        const tarn_model * mm = m;
        // The target is read when the callback runs, so it must be non-null and alive then. For a
        // target of 30 layers, a sliding-window layer maps to 28 and another layer to 29, which
        // presumes the target ends with a sliding-window layer followed by a full-attention one.
        return [mm, target](int32_t il) {
            const int32_t n_layer_target = (int32_t) target->model->hparams.n_layer();
            return n_layer_target - (mm->hparams.is_swa(il) ? 2 : 1);
        };
    }
};

}   // namespace

// The first matching rule returns, so the order of the blocks is part of the decision: named
// architectures come before the general recurrent, hybrid and attention rules. A broken
// hyper-parameter precondition throws instead of returning null.
tarn_memory_i * tarn_model_create_memory(const struct tarn_model * model, const tarn_memory_params & mparams,
                                         const tarn_cparams & cparams) {
    const tarn_model & m = *model;
    const tarn_hparams & hp = m.hparams;
    const tarn_arch arch = m.arch;
    const tarn_memory_constructors & ctors = tarn_memory_constructors_table();
    const layer_callbacks cb = {model};

    const bool mtp = mparams.ctx_type == TARN_CONTEXT_TYPE_MTP;
    const bool v_trans = !cparams.flash_attn;
    const bool offload = cparams.offload_kqv;
    const bool unified = cparams.kv_unified;
    const uint32_t kv_size = cparams.n_ctx_seq;
    const uint32_t n_seq_max = cparams.n_seq_max;
    // At least one recurrent state is kept even if n_seq_max is 0: 0 gives 1, and 4 gives 4.
    const uint32_t rs_size = std::max<uint32_t>(1, cparams.n_seq_max);
    const auto swa_type = (tarn_swa_type) hp.swa_type;
    const bool no_alloc = mparams.no_alloc;
    const nabla_type type_k = mparams.type_k;
    const nabla_type type_v = mparams.type_v;

    // The helpers capture by reference and are valid only during this call. A cache built by this
    // one gets a null cache pointer and an empty share callback, so nothing links it to another
    // cache.
    auto kv = [&](const filter_cb & filter, uint32_t n_swa, tarn_swa_type swa, const reuse_cb & reuse) {
        return construct(ctors.kv_cache, "tarn_kv_cache", m, no_alloc, hp, type_k, type_v, v_trans, offload, unified,
                         kv_size, n_seq_max, n_swa, swa, (tarn_kv_cache *) nullptr, filter, reuse, share_cb(), "",
                         false);
    };
    // Unlike kv, this passes no window size or type, but adds swa_full and n_ubatch. The source is
    // non-null only for gemma4-assistant.
    auto iswa = [&](tarn_kv_cache_iswa * source, const filter_cb & filter, const reuse_cb & reuse,
                    const share_cb & share) {
        return construct(ctors.kv_cache_iswa, "tarn_kv_cache_iswa", m, no_alloc, type_k, type_v, v_trans, offload,
                         mparams.swa_full, unified, kv_size, n_seq_max, cparams.n_ubatch, source, filter, reuse, share);
    };
    // The constructor is a parameter because tarn_kv_cache_dsa and tarn_kv_cache_msa are built
    // through the same signature.
    auto dsa = [&](const tarn_memory_constructors::dsa_constructor & ctor, const char * cls, const filter_cb & filter,
                   const filter_cb & filter_idx, const reuse_cb & reuse) {
        return construct(ctor, cls, m, no_alloc, type_k, type_v, v_trans, offload, unified, kv_size, n_seq_max,
                         hp.n_swa, swa_type, filter, filter_idx, reuse);
    };
    const char * const swa_check = "hparams.swa_type != TARN_SWA_TYPE_NONE";

    // 1. non-causal heads keep nothing between calls
    if (tarn_arch_named(arch, {"lfm2"}) && !hp.causal_attn && hp.n_decision_layer > 0) {
        return nullptr;
    }
    if (tarn_arch_named(arch, {"lfm3"}) && !hp.causal_attn) {
        return nullptr;
    }

    // 2. architectures decided by name
    if (tarn_arch_named(arch,
                        {"bert", "modern-bert", "nomic-bert", "nomic-bert-moe", "neo-bert", "jina-bert-v2",
                         "jina-bert-v3", "eurobert", "clef", "diffusion-gemma", "gemma-embedding", "gemma-embedding2",
                         "wavtokenizer-dec", "dream", "llada", "llada-moe", "rnd1", "kokoro", "tiny-voca"})) {
        return nullptr;
    }
    if (tarn_arch_named(arch, {"deepseek32", "glm-dsa"})) {
        // An MTP context holds just the next-n layers, in a plain cache. With n_layer_nextn at 0
        // there are none to hold, so such a context falls through to the cache below.
        if (mtp && hp.n_layer_nextn > 0) {
            return kv(cb.keep_nextn(), hp.n_swa, swa_type, reuse_cb());
        }
        return dsa(ctors.kv_cache_dsa, "tarn_kv_cache_dsa", hp.n_layer_nextn > 0 ? cb.keep_base() : filter_cb(),
                   cb.idx_dsa(), reuse_cb());
    }
    if (tarn_arch_named(arch, {"deepseek4", "deepseek41"})) {
        // This runs before the context type is looked at, so an MTP context without a window type
        // throws as well.
        require(hp.swa_type != TARN_SWA_TYPE_NONE, swa_check);
        if (mtp) {
            return iswa(nullptr, cb.keep_nextn(), reuse_cb(), share_cb());
        }
        return construct(ctors.kv_cache_dsv4, "tarn_kv_cache_dsv4", m, no_alloc, type_k, type_v, v_trans, offload,
                         mparams.swa_full, unified, kv_size, n_seq_max, cparams.n_ubatch, cparams.n_rs_seq, filter_cb(),
                         reuse_cb());
    }
    if (tarn_arch_named(arch, {"dots3note", "hy_v4_flash"})) {
        require(hp.swa_type != TARN_SWA_TYPE_NONE, swa_check);
        if (mtp && hp.n_layer_nextn > 0) {
            return kv(cb.keep_nextn(), hp.n_swa, swa_type, reuse_cb());
        }
        return construct(ctors.kv_cache_dsa_iswa, "tarn_kv_cache_dsa_iswa", m, no_alloc, type_k, type_v, v_trans,
                         offload, mparams.swa_full, unified, kv_size, n_seq_max, cparams.n_ubatch,
                         hp.n_layer_nextn > 0 ? cb.keep_base() : filter_cb(), cb.idx_base(), reuse_cb());
    }
    if (tarn_arch_named(arch, {"hy_v4"})) {
        // With indexer_top_k at 0 a plain cache is enough, and no index filter is needed.
        if (hp.indexer_top_k == 0) {
            return kv(filter_cb(), hp.n_swa, swa_type, reuse_cb());
        }
        return dsa(ctors.kv_cache_dsa, "tarn_kv_cache_dsa", filter_cb(), cb.idx_full(), reuse_cb());
    }
    if (tarn_arch_named(arch, {"mistral-large4"})) {
        return dsa(ctors.kv_cache_dsa, "tarn_kv_cache_dsa", filter_cb(), cb.idx_full(), cb.reuse_kv_source());
    }
    if (tarn_arch_named(arch, {"glm5-next"})) {
        filter_cb attn = cb.attn_base();
        filter_cb recr = cb.recr_base();
        filter_cb idx = cb.idx_attn_base();
        // For MTP the three filters are replaced together. The recurrent side gets keep_none, an
        // explicit refusal of each layer, rather than an empty callback. Without a next-n block
        // the other two would have no layer to accept, hence the throw.
        if (mtp) {
            if (hp.n_layer_nextn == 0) {
                throw std::runtime_error("GLM5-Next MTP requires the NextN block");
            }
            attn = cb.keep_nextn();
            idx = cb.keep_nextn();
            recr = layer_callbacks::keep_none();
        }
        // The types chosen by the caller apply to keys and values; the recurrent states are F32
        // whatever was asked for.
        return construct(ctors.memory_hybrid_idx, "tarn_memory_hybrid_idx", m, no_alloc, type_k, type_v, v_trans,
                         kv_size, hp.n_swa, swa_type, NABLA_TYPE_F32, NABLA_TYPE_F32, rs_size, n_seq_max,
                         cparams.n_rs_seq, offload, unified, attn, recr, idx);
    }
    if (tarn_arch_named(arch, {"minimax-m3"})) {
        return dsa(ctors.kv_cache_msa, "tarn_kv_cache_msa", filter_cb(), cb.idx_base(), reuse_cb());
    }
    // A dflash model with both counts at 0 does not match and is left to the general rules.
    if (tarn_arch_named(arch, {"dflash"}) && (hp.n_hc > 0 || hp.n_lora_kv > 0)) {
        require(hp.swa_type != TARN_SWA_TYPE_NONE, swa_check);
        return iswa(nullptr, filter_cb(), reuse_cb(), share_cb());
    }
    if (tarn_arch_named(arch, {"moshi"})) {
        // The window type is fixed here, whatever hp.swa_type holds; the window size still comes
        // from the model.
        return kv(filter_cb(), hp.n_swa, TARN_SWA_TYPE_STANDARD, reuse_cb());
    }

    // 3. the next-n layers of these hybrids are plain attention layers
    const bool mtp_as_attention =
        mtp && tarn_arch_named(arch, {"qwen3next", "qwen35", "qwen35moe", "bailingmoe3", "nemotron_h_moe"});

    // 4. recurrent
    if (tarn_arch_is_recurrent(arch)) {
        return construct(ctors.memory_recurrent, "tarn_memory_recurrent", m, no_alloc, NABLA_TYPE_F32, NABLA_TYPE_F32,
                         offload, rs_size, n_seq_max, cparams.n_rs_seq, filter_cb());
    }

    // 5. hybrid
    if (tarn_arch_is_hybrid(arch) && !mtp_as_attention) {
        // A filter that no branch below sets is passed on as an empty callback. Of the three
        // hybrid classes, only tarn_memory_hybrid_idx receives idx.
        filter_cb attn;
        filter_cb recr;
        filter_cb idx;
        if (tarn_arch_named(arch, {"kimi-k31"})) {
            attn = cb.attn_base();
            recr = cb.recr_base();
            idx = cb.idx_attn_base();
        } else if (tarn_arch_named(arch, {"qwen4exp"})) {
            // This architecture is not in the mtp_as_attention list, so its MTP contexts arrive
            // here and still get a hybrid module, with a recurrent side that accepts no layer.
            if (mtp) {
                attn = cb.keep_nextn();
                recr = layer_callbacks::keep_none();
                if (hp.indexer_head_size > 0) {
                    idx = cb.keep_nextn();
                }
            } else {
                attn = cb.attn_base();
                recr = cb.recr_base();
                if (hp.indexer_head_size > 0) {
                    idx = cb.attn_base();
                }
            }
        } else if (tarn_arch_named(arch, {"qwen3next", "qwen35", "qwen35moe", "clover_moe", "zonos3", "minimax-01"})) {
            attn = cb.attn_base();
            recr = cb.recr_base();
        } else if (tarn_arch_named(arch, {"nemotron_h", "nemotron_h_moe"})) {
            attn = cb.attn_no_ffn();
            recr = cb.recr_no_ffn();
        } else if (tarn_arch_named(arch, {"falcon-h1", "zaya1", "inkling", "inkling2", "inkling2_loop"})) {
            // Both filters accept each layer, so here a layer has an attention cache and a
            // recurrent state at once instead of one or the other.
            attn = layer_callbacks::keep_all();
            recr = layer_callbacks::keep_all();
        }
        if (hp.swa_type != TARN_SWA_TYPE_NONE) {
            return construct(ctors.memory_hybrid_iswa, "tarn_memory_hybrid_iswa", m, no_alloc, type_k, type_v, v_trans,
                             mparams.swa_full, kv_size, cparams.n_ubatch, NABLA_TYPE_F32, NABLA_TYPE_F32, rs_size,
                             n_seq_max, cparams.n_rs_seq, offload, unified, attn, recr);
        }
        if (tarn_arch_named(arch, {"qwen4exp", "kimi-k31"})) {
            return construct(ctors.memory_hybrid_idx, "tarn_memory_hybrid_idx", m, no_alloc, type_k, type_v, v_trans,
                             kv_size, hp.n_swa, swa_type, NABLA_TYPE_F32, NABLA_TYPE_F32, rs_size, n_seq_max,
                             cparams.n_rs_seq, offload, unified, attn, recr, idx);
        }
        return construct(ctors.memory_hybrid, "tarn_memory_hybrid", m, no_alloc, type_k, type_v, v_trans, kv_size,
                         hp.n_swa, swa_type, NABLA_TYPE_F32, NABLA_TYPE_F32, rs_size, n_seq_max, cparams.n_rs_seq,
                         offload, unified, attn, recr);
    }

    // 6. attention cache
    reuse_cb reuse;
    filter_cb filter;
    if (tarn_arch_named(arch, {"gemma3n", "gemma4"})) {
        reuse = cb.reuse_kv_source();
    }
    if (mtp_as_attention) {
        filter = cb.keep_nextn();
    }
    // This overrides the choice above when there are next-n layers and no_rope_layer is negative.
    // For an mtp_as_attention model the answer is the same, so that earlier line matters when this
    // condition fails.
    if (hp.n_layer_nextn > 0 && hp.n_layer() > 0 && hp.no_rope_layer < 0) {
        filter = mtp ? cb.keep_nextn() : cb.keep_base();
    }
    if (hp.swa_type != TARN_SWA_TYPE_NONE) {
        // The window type and the per-layer flags must agree. A type without a windowed layer
        // throws here, and windowed layers without a type throw before the plain cache is built.
        require(hp.is_swa_any(), "hparams.is_swa_any()");
        if (tarn_arch_named(arch, {"gemma4-assistant"})) {
            // The assistant's layers live in the storage of its target's sliding-window cache.
            tarn_kv_cache_iswa * source = nullptr;
            // The source is demanded only if the table holds the class. Otherwise the check is
            // skipped and iswa logs the missing class and returns null rather than throwing.
            if (ctors.kv_cache_iswa) {
                if (mparams.mem_shared != nullptr && cparams.ctx_other != nullptr && ctors.as_kv_cache_iswa) {
                    source = ctors.as_kv_cache_iswa(mparams.mem_shared);
                }
                require(source != nullptr, "the memory of ctx_other is a tarn_kv_cache_iswa");
            }
            return iswa(source, filter, reuse, cb.share_assistant(cparams.ctx_other));
        }
        return iswa(nullptr, filter, reuse, share_cb());
    }
    require(!hp.is_swa_any(), "!hparams.is_swa_any()");
    return kv(filter, hp.n_swa, swa_type, reuse_cb());
}
