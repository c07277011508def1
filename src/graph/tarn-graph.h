// Graph parameters, graph results and the graph-input interface: a built graph is kept with the
// objects that fill its inputs, and the next micro-batch runs on it when its parameters allow.
// Also the small graph routines several inputs and builders share.
#pragma once

#include "nabla-backend.h"
#include "nabla-sched.h"
#include "memory/tarn-batch.h"
#include "base/tarn-cparams.h"
#include "loader/tarn-model-loader.h"
#include "tarn.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

struct tarn_model;
struct tarn_memory_context_i;
struct tarn_sampler;
struct tarn_adapter_cvec;
struct tarn_adapter_loras;
struct tarn_moe_cache;
struct tarn_diffusion_state;
struct llm_graph_result;

// Graph types handed to graph building.
enum llm_graph_type : int32_t {
    LLM_GRAPH_TYPE_DEFAULT = 0,   // decoder graph of a normal context
    LLM_GRAPH_TYPE_ENCODER = 1,
    LLM_GRAPH_TYPE_MTP = 3,   // next-n layers of an MTP context
};

// Fused operations that builders register so the context can check their device placement.
enum tarn_fused_kind : int32_t {
    TARN_FUSED_FLASH_ATTN = 0,
    TARN_FUSED_FLASH_ATTN_KV_ROWS = 1,
    TARN_FUSED_DSV4_HC_PRE = 2,
    TARN_FUSED_DSV4_HC_COMB = 3,
    TARN_FUSED_DSV4_HC_POST = 4,
    TARN_FUSED_TOPK_MASK = 5,
    TARN_FUSED_COUNT = 6,
};

// "Flash Attention", ... by kind; null outside the table.
const char * tarn_fused_kind_name(int32_t kind);

// The encoder output a decoder's cross attention reads, with the sequences of every position.
struct tarn_cross {
    int64_t n_embd = 0;
    int64_t n_enc = 0;
    std::vector<float> v_embd;   // n_embd x n_enc
    std::vector<std::set<tarn_seq_id>> seq_ids_enc;
};

// Names a freshly built tensor (name, layer index or -1).
using llm_graph_cb =
    std::function<void(const tarn_ubatch & ubatch, struct nabla_tensor * cur, const char * name, int il)>;

struct llm_graph_params {
    const tarn_model * model = nullptr;
    tarn_cparams cparams;
    tarn_ubatch ubatch;   // shares its data block: the arrays live as long as this record
    int32_t gtype = LLM_GRAPH_TYPE_DEFAULT;

    nabla_backend_sched_t sched = nullptr;
    nabla_backend_t backend_cpu = nullptr;

    const tarn_adapter_cvec * cvec = nullptr;
    const tarn_adapter_loras * loras = nullptr;
    const tarn_memory_context_i * mctx = nullptr;
    const tarn_cross * cross = nullptr;
    tarn_moe_cache * moe_cache = nullptr;
    tarn_diffusion_state * diffusion = nullptr;   // the context's diffusion state, or null

    struct nabla_tensor * layer_inp_dev = nullptr;
    struct nabla_tensor * layer_inp_dev_other = nullptr;
    struct nabla_tensor * h_nextn_dev = nullptr;
    struct nabla_tensor * h_nextn_dev_src = nullptr;

    std::map<tarn_seq_id, tarn_sampler *> samplers;

    uint32_t n_outputs = 0;

    llm_graph_cb cb;

    llm_graph_result * res = nullptr;

    // Whether a graph built from this record can run the micro-batch of `other`, as far as the
    // records tell; the inputs have the last word (llm_graph_result::can_reuse).
    bool allow_reuse(const llm_graph_params & other) const;
};

// One object that fills some input tensors of a graph before each computation.
struct llm_graph_input_i {
    llm_graph_input_i();
    virtual ~llm_graph_input_i() = default;

    virtual void set_input(const tarn_ubatch * ubatch) = 0;

    // Whether the tensors as built also fit the micro-batch of params; an input that depends on the
    // memory context takes the new one here, so every input must be asked.
    virtual bool can_reuse(const llm_graph_params & params) {
        (void) params;
        return false;
    }

    int32_t debug = 0;   // TARN_GRAPH_INPUT_DEBUG
};

using llm_graph_input_ptr = std::unique_ptr<llm_graph_input_i>;

// A fused node with the layer it belongs to.
struct llm_graph_node_record {
    int32_t kind = 0;   // tarn_fused_kind
    struct nabla_tensor * node = nullptr;
    int32_t il = -1;
};

// A built graph with its inputs and outputs, or (after reset) nothing.
struct llm_graph_result {
    explicit llm_graph_result(int64_t max_nodes);
    virtual ~llm_graph_result();

    llm_graph_result(const llm_graph_result &) = delete;
    llm_graph_result & operator=(const llm_graph_result &) = delete;

    void reset();
    void set_max_nodes(int64_t n) { max_nodes = n; }

    llm_graph_input_i * add_input(llm_graph_input_ptr input);
    void add_node_record(const llm_graph_node_record & rec) { node_records.push_back(rec); }
    void add_fused_node(const llm_graph_node_record & rec) { add_node_record(rec); }

    void set_inputs(const tarn_ubatch * ubatch);
    // Marks the graph outputs; std::runtime_error "layer input tensor is null" when a captured layer
    // has no recorded input.
    void set_outputs(const llm_graph_params & params);

    bool can_reuse(const llm_graph_params & params);

    struct nabla_context * get_ctx() const {
        return ctx_compute.get();
    }
    struct nabla_cgraph * get_gf() const {
        return gf;
    }

    struct nabla_tensor * t_tokens = nullptr;
    struct nabla_tensor * t_inp_embd = nullptr;
    struct nabla_tensor * t_logits = nullptr;
    struct nabla_tensor * t_embd = nullptr;
    struct nabla_tensor * t_embd_pooled = nullptr;
    struct nabla_tensor * t_h_nextn = nullptr;

    std::vector<struct nabla_tensor *> t_layer_inp;   // 513 entries after a reset

    std::vector<struct nabla_tensor *> t_sampled;
    std::vector<struct nabla_tensor *> t_sampled_probs;
    std::vector<struct nabla_tensor *> t_sampled_logits;
    std::vector<struct nabla_tensor *> t_candidates;
    std::vector<struct nabla_tensor *> t_outputs_extra;
    std::vector<struct nabla_tensor *> t_moe_ids;

    std::vector<llm_graph_input_ptr> inputs;
    std::vector<llm_graph_node_record> node_records;
    std::map<std::pair<struct nabla_tensor *, struct nabla_tensor *>, struct nabla_tensor *> derived;

    tarn_nabla_context_ptr ctx_compute;
    std::vector<uint8_t> buf_compute_meta;

    struct nabla_cgraph * gf = nullptr;
    int64_t max_nodes = 0;

    llm_graph_params params;

    int32_t debug = 0;   // TARN_GRAPH_RESULT_DEBUG
};

using llm_graph_result_ptr = std::unique_ptr<llm_graph_result>;

// Entries in t_layer_inp after a reset.
constexpr size_t TARN_GRAPH_MAX_LAYER_INP = 513;

// ---- graph building ----

// A model class that builds its graph straight into the graph result (no builder object): it
// adds its inputs, nodes and result tensors to params.res and expands its graph.
struct tarn_graph_direct_builder {
    virtual ~tarn_graph_direct_builder() = default;
    virtual void build_graph_direct(const llm_graph_params & params) const = 0;
};

// Whether the model's class builds graphs at all.
bool tarn_model_builds_graphs(const tarn_model & model);

// The model's graph entry: builds the architecture's graph for params into params.res, stores the
// record there and marks the outputs. Null when the model cannot build graphs or building failed
// (std::runtime_error texts are logged).
struct nabla_cgraph * tarn_model_build_graph(const tarn_model & model, const llm_graph_params & params);

// ---- shared graph routines ----

// t with every run of B = T->ne[0] values multiplied by the square matrix T (shape of t kept).
struct nabla_tensor * build_block_transform(struct nabla_context * ctx, struct nabla_tensor * t,
                                            struct nabla_tensor * T);

// Bucket of the relative position x - y for T5-style attention biases.
int32_t tarn_relative_position_bucket(tarn_pos x, tarn_pos y, uint64_t n_buckets, bool bidirectional);

// dst[a] = row ids[a] of the host table as floats (n x ne0 values), on up to 8 threads.
void gather_rows_host(const struct nabla_tensor * tab, const int32_t * ids, int64_t n, float * dst);
inline void host_gather_rows(const struct nabla_tensor * tab, const int32_t * ids, int64_t n, float * dst) {
    gather_rows_host(tab, ids, n, dst);
}
// Threads gather_rows_host uses for n rows of width w.
int32_t gather_rows_host_threads(int64_t w, int64_t n);

// Whether gather_rows_host can read the tensor.
bool can_gather_rows_host(const struct nabla_tensor * t);

// Token entries of the micro-batch (all of them unless it mixes tokens and embeddings).
uint32_t n_token_entries(const tarn_ubatch & ubatch);
