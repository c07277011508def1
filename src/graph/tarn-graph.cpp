// Graph parameters, graph results, the input interface and the reuse decision.
#include "tarn-graph.h"

#include "nabla.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// An unset variable and one that does not start with a number both give 0, which leaves debugging
// off.
int32_t env_int(const char * name) {
    const char * v = getenv(name);
    return v != nullptr ? atoi(v) : 0;
}

}   // namespace

const char * tarn_fused_kind_name(int32_t kind) {
    static const char * names[TARN_FUSED_COUNT] = {
        "Flash Attention",           "Flash Attention over K/V rows", "fused DeepSeek V4 HC pre",
        "fused DeepSeek V4 HC comb", "fused DeepSeek V4 HC post",     "fused top-k mask",
    };
    // The names are indexed by kind, so their order must follow the kind values. Out-of-range
    // kinds give null.
    return kind >= 0 && kind < TARN_FUSED_COUNT ? names[kind] : nullptr;
}

llm_graph_input_i::llm_graph_input_i() : debug(env_int("TARN_GRAPH_INPUT_DEBUG")) {}

// ---- parameters ----

bool llm_graph_params::allow_reuse(const llm_graph_params & other) const {
    const tarn_ubatch & a = ubatch;
    const tarn_ubatch & b = other.ubatch;

    // Tensor shapes in a built graph follow these counts, so any difference calls for a new graph.
    if (a.equal_seqs() != b.equal_seqs() || a.n_tokens != b.n_tokens || a.n_seq_tokens != b.n_seq_tokens ||
        a.n_seqs != b.n_seqs || a.n_seqs_unq != b.n_seqs_unq) {
        return false;
    }
    if ((a.type != nullptr) != (b.type != nullptr)) {
        return false;
    }
    {
        // A graph built for tokens cannot take embeddings: a batch with only tokens against one
        // with only embeddings fails all three cases. The values may differ, since just the
        // presence of the arrays is compared.
        const bool both_tokens = a.token != nullptr && b.token != nullptr;
        const bool both_embd = a.embd != nullptr && b.embd != nullptr;
        const bool ok = (a.token == nullptr && b.token == nullptr) || (a.embd == nullptr && b.embd == nullptr) ||
                        (both_tokens && both_embd);
        if (!ok) {
            return false;
        }
    }
    if ((a.embd_state != nullptr) != (b.embd_state != nullptr) || (a.embd_row != nullptr) != (b.embd_row != nullptr)) {
        return false;
    }
    if (a.equal_seqs()) {
        if (!a.data) {
            return false;
        }
        // The unique sequence ids must match in order as well as in number.
        for (uint32_t s = 0; s < a.n_seqs_unq; s++) {
            if (a.seq_id_unq[s] != b.seq_id_unq[s]) {
                return false;
            }
        }
    }
    if (n_outputs != other.n_outputs) {
        return false;
    }
    if (samplers.size() != other.samplers.size()) {
        return false;
    }
    // Samplers are compared by pointer for each sequence. Together with the equal sizes above,
    // finding every key means both maps hold the same pairs.
    for (const auto & kv : samplers) {
        auto it = other.samplers.find(kv.first);
        if (it == other.samplers.end() || it->second != kv.second) {
            return false;
        }
    }
    if (!samplers.empty()) {
        if (!a.data || !b.data) {
            return false;
        }
        // build_sampling fixes which logits row each chain reads from the output flags and the
        // first sequence id of each token, so both have to match token by token.
        for (uint32_t i = 0; i < a.n_tokens; i++) {
            if (a.output[i] != b.output[i] || a.seq_id[i][0] != b.seq_id[i][0]) {
                return false;
            }
        }
    }
    const tarn_cparams & ca = cparams;
    const tarn_cparams & cb_ = other.cparams;
    if (ca.nextn_layer_offset != cb_.nextn_layer_offset || ca.embeddings != cb_.embeddings ||
        ca.embeddings_nextn != cb_.embeddings_nextn || ca.embeddings_nextn_masked != cb_.embeddings_nextn_masked ||
        ca.causal_attn != cb_.causal_attn) {
        return false;
    }
    // The graph is wired to the device tensors themselves, for instance as targets of the
    // captures, so another tensor needs another graph even if its shape is the same.
    return layer_inp_dev == other.layer_inp_dev && layer_inp_dev_other == other.layer_inp_dev_other &&
           h_nextn_dev == other.h_nextn_dev && h_nextn_dev_src == other.h_nextn_dev_src && model == other.model &&
           gtype == other.gtype && cvec == other.cvec && loras == other.loras && cross == other.cross;
}

// ---- result ----

llm_graph_result::llm_graph_result(int64_t max_nodes_) : max_nodes(max_nodes_) {
    // reset also creates the context and the empty graph, so a new result is ready for building.
    reset();
    debug = env_int("TARN_GRAPH_RESULT_DEBUG");
}

llm_graph_result::~llm_graph_result() {
    // inputs may refer to tensors of the context: drop them first
    inputs.clear();
    gf = nullptr;
    ctx_compute.reset();
}

// Returns the result to an empty state with a fresh context and graph. All tensor and input
// pointers taken from it earlier become invalid.
void llm_graph_result::reset() {
    t_tokens = nullptr;
    t_inp_embd = nullptr;
    t_logits = nullptr;
    t_embd = nullptr;
    t_embd_pooled = nullptr;
    t_h_nextn = nullptr;

    t_layer_inp.assign(TARN_GRAPH_MAX_LAYER_INP, nullptr);

    t_sampled.clear();
    t_sampled_probs.clear();
    t_sampled_logits.clear();
    t_candidates.clear();
    t_outputs_extra.clear();
    t_moe_ids.clear();

    params = llm_graph_params();

    inputs.clear();
    node_records.clear();
    derived.clear();

    // Room for the headers of max_nodes tensors and for the graph itself. Tensor data is not part
    // of it, as no_alloc below shows.
    const size_t size = (size_t) max_nodes * nabla_tensor_overhead() + nabla_graph_overhead_custom(max_nodes, false);
    // The old context lives in the old buffer: release it before the buffer can change.
    gf = nullptr;
    ctx_compute.reset();
    // A buffer of the right size is kept and used again for the new context.
    if (size != buf_compute_meta.size()) {
        std::vector<uint8_t> fresh(size);
        buf_compute_meta.swap(fresh);
    }

    nabla_init_params ip = {};
    ip.mem_size = buf_compute_meta.size();
    ip.mem_buffer = buf_compute_meta.data();
    ip.no_alloc = true;
    ctx_compute.reset(nabla_init(ip));
    if (!ctx_compute) {
        throw std::bad_alloc();
    }
    gf = nabla_new_graph_custom(ctx_compute.get(), max_nodes, false);
}

// Takes ownership and returns a plain pointer, so that a builder can go on using the input's
// tensors after handing it over.
llm_graph_input_i * llm_graph_result::add_input(llm_graph_input_ptr input) {
    inputs.push_back(std::move(input));
    return inputs.back().get();
}

void llm_graph_result::set_inputs(const tarn_ubatch * ubatch) {
    for (auto & input : inputs) {
        input->set_input(ubatch);
    }
}

void llm_graph_result::set_outputs(const llm_graph_params & p) {
    for (struct nabla_tensor * t : {t_logits, t_embd, t_embd_pooled, t_h_nextn}) {
        if (t != nullptr) {
            nabla_set_output(t);
        }
    }
    // With device capture, build_layer_inp_capture has already copied the layer inputs into a
    // device tensor, so they need not be outputs. Otherwise each captured layer must have a
    // tensor, and the exception for a missing one ends up in tarn_model_build_graph, which returns
    // null.
    if (!p.cparams.embd_layer_inp_dev) {
        const std::vector<bool> & capture = p.cparams.embd_layer_inp;
        for (size_t il = 0; il < capture.size(); il++) {
            if (!capture[il]) {
                continue;
            }
            if (il >= t_layer_inp.size() || t_layer_inp[il] == nullptr) {
                throw std::runtime_error("layer input tensor is null");
            }
            nabla_set_output(t_layer_inp[il]);
        }
    }
    for (struct nabla_tensor * t : t_outputs_extra) {
        if (t != nullptr) {
            nabla_set_output(t);
        }
    }
}

// Compares the parameters stored at build time with the new ones, then asks the inputs. A graph is
// reused only if both agree; a result without inputs depends on the parameters alone.
bool llm_graph_result::can_reuse(const llm_graph_params & p) {
    if (!params.allow_reuse(p)) {
        if (debug > 1) {
            TARN_LOG_DEBUG("%s: cannot reuse graph due to incompatible graph parameters\n", "can_reuse");
        }
        return false;
    }
    if (debug > 1) {
        TARN_LOG_DEBUG("%s: checking compatibility of %d inputs:\n", "can_reuse", (int) inputs.size());
    }
    bool res = true;
    for (auto & input : inputs) {
        // Every input is asked, even after one has refused, because the call comes before the
        // results are combined.
        const bool cur = input->can_reuse(p);
        if (debug > 1) {
            TARN_LOG_DEBUG("%s: can_reuse = %d\n", "placeholder", (int) cur);
        }
        res = res && cur;
    }
    if (debug > 0) {
        TARN_LOG_DEBUG("%s: can reuse graph = %d\n", "can_reuse", (int) res);
    }
    return res;
}

// ---- graph entry ----

bool tarn_model_builds_graphs(const tarn_model & model) {
    return dynamic_cast<const tarn_graph_direct_builder *>(&model) != nullptr;
}

struct nabla_cgraph * tarn_model_build_graph(const tarn_model & model, const llm_graph_params & params) {
    llm_graph_result * res = params.res;
    const auto * direct = dynamic_cast<const tarn_graph_direct_builder *>(&model);
    // The result to fill comes in through params.res, and the model must implement the direct
    // builder interface, which tarn_model_builds_graphs tests in advance.
    if (res == nullptr || direct == nullptr) {
        TARN_LOG_ERROR("%s: architecture '%s' cannot build graphs\n", __func__, tarn_arch_name(model.arch));
        return nullptr;
    }
    try {
        // The stored copy is what can_reuse later compares new parameters with.
        res->params = params;
        direct->build_graph_direct(params);
        // Outputs can be marked only after the build, which sets the tensor pointers that
        // set_outputs reads.
        res->set_outputs(params);
    } catch (const std::runtime_error & err) {
        // Runtime errors from the builder or from set_outputs become a log line and a null graph.
        // Other exceptions, such as std::bad_alloc, pass through to the caller.
        TARN_LOG_ERROR("%s: %s\n", __func__, err.what());
        return nullptr;
    }
    return res->get_gf();
}
