// The memories of models that mix attention and recurrent layers: a KV cache (or a sliding-window
// pair) for the attention layers beside a recurrent memory for the others, behind one memory
// interface; their memory contexts; and the graph inputs that fill both parts.
#pragma once

#include "graph/tarn-graph-inputs.h"
#include "tarn-kv-cache-iswa.h"
#include "tarn-kv-cache.h"
#include "tarn-memory-modules.h"
#include "tarn-memory-pair.h"
#include "tarn-memory-recurrent.h"

#include <memory>
#include <vector>

// ---- what both hybrids share ----

struct tarn_memory_hybrid_context;
struct tarn_memory_hybrid_iswa_context;

extern template struct tarn_memory_pair<tarn_kv_cache, tarn_memory_recurrent>;
extern template struct tarn_memory_pair<tarn_kv_cache_iswa, tarn_memory_recurrent>;

// An attention part of type `Attn` first, a recurrent part second: removal asks the recurrent part
// first (it may refuse), and a sequence's positions are those both parts hold. Full and update
// passes make a `Ctx` over the two parts' contexts.
template <typename Attn, typename Ctx> struct tarn_memory_hybrid_parts : tarn_memory_pair<Attn, tarn_memory_recurrent> {
    tarn_memory_context_ptr init_full() override;
    tarn_memory_context_ptr init_update(tarn_context * lctx, bool optimize) override;

    bool get_can_shift() const override;

    Attn * get_mem_attn() const { return this->first.get(); }
    tarn_memory_recurrent * get_mem_recr() const { return this->second.get(); }

protected:
    explicit tarn_memory_hybrid_parts(const tarn_hparams & hparams) :
        tarn_memory_pair<Attn, tarn_memory_recurrent>({tarn_pair_positions::common, tarn_pair_removal::second_first}),
        hparams(hparams) {}

    const tarn_hparams & hparams;
};

extern template struct tarn_memory_hybrid_parts<tarn_kv_cache, tarn_memory_hybrid_context>;
extern template struct tarn_memory_hybrid_parts<tarn_kv_cache_iswa, tarn_memory_hybrid_iswa_context>;

// ---- plain hybrid ----

struct tarn_memory_hybrid : tarn_memory_hybrid_parts<tarn_kv_cache, tarn_memory_hybrid_context> {
    // Empty filters: attention for the layers that are not recurrent, the recurrent memory for the others.
    tarn_memory_hybrid(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                       uint32_t kv_size, uint32_t n_swa, tarn_swa_type swa_type, nabla_type type_r, nabla_type type_s,
                       uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
                       const tarn_memory_layer_filter_cb & filter_attn,
                       const tarn_memory_layer_filter_cb & filter_recr);

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
};

// The attention part's context first, the recurrent part's second.
struct tarn_memory_hybrid_context : tarn_memory_pair_context, tarn_memory_context_recr_part {
    explicit tarn_memory_hybrid_context(tarn_memory_status status) : tarn_memory_pair_context(status) {}
    // Full or update: the two parts' contexts.
    tarn_memory_hybrid_context(tarn_memory_context_ptr attn_ctx, tarn_memory_context_ptr recr_ctx) :
        tarn_memory_pair_context(std::move(attn_ctx), std::move(recr_ctx)) {}
    // Batch.
    tarn_memory_hybrid_context(tarn_memory_hybrid * mem, std::vector<slot_info> sinfos,
                               std::vector<tarn_ubatch> ubatches);

    const tarn_kv_cache_context * get_attn() const { return first_as<tarn_kv_cache_context>(); }
    const tarn_memory_recurrent_context * get_recr() const override {
        return second_as<tarn_memory_recurrent_context>();
    }
};

// ---- hybrid with a sliding-window pair ----

struct tarn_memory_hybrid_iswa : tarn_memory_hybrid_parts<tarn_kv_cache_iswa, tarn_memory_hybrid_iswa_context> {
    tarn_memory_hybrid_iswa(const tarn_model & model, bool no_alloc, nabla_type type_k, nabla_type type_v, bool v_trans,
                            bool swa_full, uint32_t kv_size, uint32_t n_ubatch, nabla_type type_r, nabla_type type_s,
                            uint32_t rs_size, uint32_t n_seq_max, uint32_t n_rs_seq, bool offload, bool unified,
                            const tarn_memory_layer_filter_cb & filter_attn,
                            const tarn_memory_layer_filter_cb & filter_recr);

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override;
};

// The window pair's context first, the recurrent part's second.
struct tarn_memory_hybrid_iswa_context : tarn_memory_pair_context, tarn_memory_context_recr_part {
    explicit tarn_memory_hybrid_iswa_context(tarn_memory_status status) : tarn_memory_pair_context(status) {}
    tarn_memory_hybrid_iswa_context(tarn_memory_context_ptr attn_ctx, tarn_memory_context_ptr recr_ctx) :
        tarn_memory_pair_context(std::move(attn_ctx), std::move(recr_ctx)) {}
    tarn_memory_hybrid_iswa_context(tarn_memory_hybrid_iswa * mem, std::vector<slot_info> sinfos_base,
                                    std::vector<slot_info> sinfos_swa, std::vector<tarn_ubatch> ubatches);

    const tarn_kv_cache_iswa_context * get_attn() const { return first_as<tarn_kv_cache_iswa_context>(); }
    const tarn_memory_recurrent_context * get_recr() const override {
        return second_as<tarn_memory_recurrent_context>();
    }
};

// ---- graph inputs ----

// What every hybrid input holds: the attention part's input (of type `AttnInp`) and the recurrent
// input, both read through one hybrid context of type `Ctx`.
template <typename AttnInp, typename Ctx> class llm_graph_input_mem_hybrid_parts : public llm_graph_input_i {
public:
    llm_graph_input_mem_hybrid_parts(const tarn_cparams & cparams, std::unique_ptr<AttnInp> inp_attn,
                                     std::unique_ptr<llm_graph_input_rs> inp_rs, const Ctx * mctx) :
        inp_attn(std::move(inp_attn)),
        inp_rs(std::move(inp_rs)), cparams(cparams), mctx(mctx) {}

    AttnInp * get_attn() const { return inp_attn.get(); }
    llm_graph_input_rs * get_recr() const { return inp_rs.get(); }

    std::unique_ptr<AttnInp> inp_attn;
    std::unique_ptr<llm_graph_input_rs> inp_rs;
    const tarn_cparams cparams;
    const Ctx * mctx;

protected:
    // Takes the next graph's context for itself and both parts; false when it is of another kind.
    bool rebind(const llm_graph_params & params) {
        mctx = dynamic_cast<const Ctx *>(params.mctx);
        if (mctx == nullptr) {
            return false;
        }
        inp_attn->mctx = mctx->get_attn();
        inp_rs->mctx = mctx->get_recr();
        return true;
    }
};

class llm_graph_input_mem_hybrid
    : public llm_graph_input_mem_hybrid_parts<llm_graph_input_attn_kv, tarn_memory_hybrid_context> {
public:
    using llm_graph_input_mem_hybrid_parts::llm_graph_input_mem_hybrid_parts;

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
};

// The same over a key-only attention part (the values are a part of the stored keys).
class llm_graph_input_mem_hybrid_k
    : public llm_graph_input_mem_hybrid_parts<llm_graph_input_attn_k, tarn_memory_hybrid_context> {
public:
    using llm_graph_input_mem_hybrid_parts::llm_graph_input_mem_hybrid_parts;

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
};

class llm_graph_input_mem_hybrid_iswa
    : public llm_graph_input_mem_hybrid_parts<llm_graph_input_attn_kv_iswa, tarn_memory_hybrid_iswa_context> {
public:
    using llm_graph_input_mem_hybrid_parts::llm_graph_input_mem_hybrid_parts;

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;
};

// Fills the hybrid entries of the memory-module table.
void tarn_memory_install_hybrid(tarn_memory_constructors & t);

// The interleaved hybrid input with relative-position inputs for both caches; its masks are
// always dense, and the F32 copies of the masks are made once per graph.
class llm_graph_input_mem_hybrid_iswa_rel : public llm_graph_input_mem_hybrid_iswa {
public:
    using llm_graph_input_mem_hybrid_iswa::llm_graph_input_mem_hybrid_iswa;

    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * rel_pos = nullptr;       // I32 [n_kv of the base cache, n]
    struct nabla_tensor * rel_pos_swa = nullptr;   // I32 [n_kv of the window cache, n]
    int32_t n_kv_flash_base = 0;
    int32_t n_kv_flash_swa = 0;
    bool check_flash = false;
    uint32_t rel_max_dist = 0;
    uint32_t rel_max_dist_swa = 0;

    // F32 copies of the two masks, made on first use by the relative-position attention.
    struct nabla_tensor * mask_f32 = nullptr;
    struct nabla_tensor * mask_f32_swa = nullptr;
};
