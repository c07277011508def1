/*
 * Pairs tiny generated models with independent calculations of what they should output. A shape
 * struct goes to a writer function, the arch object's load() writes the file and loads it through
 * the library, and the registered model class then builds the graph for each context. The
 * reference classes read the weights back from the loaded model, so a test can compare library
 * logits with theirs. An arch object must exist before load() is called, because it registers the
 * class that the loader has to find. The fill and graph counters are shared by the whole program
 * and are not reset here, so tests should compare values taken before and after.
 */
#pragma once
// A toy architecture for tests of the inference context: a model class that tests register
// themselves, whose graph is built straight into the graph result (token ids or embedding rows,
// the rows of the outputs, one projection to the vocabulary), its seeded model file, a scalar
// reference of its logits, and a memory module that records its calls and can refuse placement or
// hand out its micro-batches in another order; and a two-layer decoder built from the graph
// builders over a real KV cache, with its scalar reference. Header-only: only programs linked
// with the model library use it.
#include "fake-memory.h"
#include "nabf-writer.h"
#include "context/tarn-context.h"
#include "graph/tarn-graph-context.h"
#include "graph/tarn-graph.h"
#include "memory/tarn-memory-modules.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// The architecture the toy class is registered for.
constexpr tarn_arch TOY_ARCH = LLM_ARCH_GPT2;
// Written as general.architecture and as the prefix of the hyperparameter keys, so it must name
// the same architecture as TOY_ARCH, for which the class is registered.
constexpr const char * TOY_ARCH_NAME = "gpt2";

// Counts every input fill of every toy graph (one per computed micro-batch).
inline std::atomic<int> & toy_set_input_count() {
    // A static inside an inline function is one object for the whole program, even when several
    // source files include this header.
    static std::atomic<int> n{0};
    return n;
}

// Token ids of the micro-batch.
struct toy_input_tokens : llm_graph_input_i {
    struct nabla_tensor * tokens = nullptr;
    void set_input(const tarn_ubatch * ubatch) override {
        // Only the token and embedding inputs count. A micro-batch has exactly one of them, while
        // toy_input_out_ids stays out of the count, so a batch with outputs is not counted twice.
        toy_set_input_count()++;
        // The byte count comes from the tensor, not from the micro-batch, so ubatch->token must
        // hold at least ne[0] ids. can_reuse() keeps this true for a reused graph by asking for an
        // equal token count.
        nabla_backend_tensor_set(tokens, ubatch->token, 0, nabla_nbytes(tokens));
    }
    // An embedding micro-batch has a null token pointer and is turned down here, since this graph
    // looks its rows up by id.
    bool can_reuse(const llm_graph_params & p) override {
        return p.ubatch.token != nullptr && tokens->ne[0] == (int64_t) p.ubatch.n_tokens;
    }
};

// Embedding rows of the micro-batch.
struct toy_input_embd : llm_graph_input_i {
    struct nabla_tensor * embd = nullptr;
    void set_input(const tarn_ubatch * ubatch) override {
        toy_set_input_count()++;
        nabla_backend_tensor_set(embd, ubatch->embd, 0, nabla_nbytes(embd));
    }
    bool can_reuse(const llm_graph_params & p) override {
        // Rows are counted in ne[1]; ne[0] is the embedding width, which the model fixes.
        return p.ubatch.embd != nullptr && embd->ne[1] == (int64_t) p.ubatch.n_tokens;
    }
};

// Rows of the micro-batch that produce outputs.
struct toy_input_out_ids : llm_graph_input_i {
    struct nabla_tensor * out_ids = nullptr;
    void set_input(const tarn_ubatch * ubatch) override {
        std::vector<int32_t> ids;
        // With one slot per token each row is an output and the flags are not read. Otherwise the
        // flags choose: 4 tokens with flags 0, 1, 0, 1 and 2 slots give the ids 1 and 3.
        const bool all = out_ids->ne[0] == (int64_t) ubatch->n_tokens;
        for (uint32_t i = 0; i < ubatch->n_tokens; i++) {
            if (all || ubatch->output[i] != 0) {
                ids.push_back((int32_t) i);
            }
        }
        // Must come before the copy, which reads as many bytes as the tensor holds: with too few
        // ids it would run past the end of the vector, with too many it would drop outputs.
        if ((int64_t) ids.size() != out_ids->ne[0]) {
            throw std::runtime_error("toy graph: output count changed");
        }
        nabla_backend_tensor_set(out_ids, ids.data(), 0, nabla_nbytes(out_ids));
    }
    // Only the number of outputs has to match. Which rows they are may change between
    // micro-batches, because set_input() works out the ids again.
    bool can_reuse(const llm_graph_params & p) override { return out_ids->ne[0] == (int64_t) p.n_outputs; }
};

// token_embd {n_embd, n_vocab} and output {n_embd, n_vocab}. Graph: x = rows of the tokens (or the
// given embeddings); embeddings = x at the outputs; logits = output . x at the outputs. x also
// stands for the next-n states and the input of layer 0.
struct toy_arch_model : tarn_model_base, tarn_graph_direct_builder {
    explicit toy_arch_model(const tarn_model_params & params) : tarn_model_base(params) {}

    void load_arch_hparams(tarn_model_loader & ml) override { (void) ml; }
    void load_arch_tensors(tarn_model_loader & ml) override {
        const int64_t n_embd = hparams.n_embd;
        const struct nabla_tensor * meta = ml.get_tensor_meta("token_embd.weight");
        // The vocabulary size is taken from the shape of the stored embedding tensor, which is how
        // toy_shape::n_vocab reaches the model. Without metadata the size falls back to 1.
        const int64_t n_vocab = meta != nullptr ? meta->ne[1] : 1;
        tok_embd =
            tarn_model_create_tensor(this, {arch, LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1}, {n_embd, n_vocab}, 0);
        output = tarn_model_create_tensor(this, {arch, LLM_TENSOR_OUTPUT, "weight", -1, -1}, {n_embd, n_vocab}, 0);
    }

    void build_graph_direct(const llm_graph_params & params) const override {
        llm_graph_result * res = params.res;
        struct nabla_context * ctx0 = res->get_ctx();
        const tarn_ubatch & ub = params.ubatch;
        const int64_t n_tokens = ub.n_tokens;
        // The branch below picks one kind of input for the whole micro-batch, so rows of differing
        // kinds cannot be expressed.
        if (ub.type != nullptr) {
            throw std::runtime_error("toy graph: mixed micro-batches are not supported");
        }
        struct nabla_tensor * x = nullptr;
        if (ub.token != nullptr) {
            auto inp = std::make_unique<toy_input_tokens>();
            inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
            nabla_set_input(inp->tokens);
            res->t_tokens = inp->tokens;
            x = nabla_get_rows(ctx0, tok_embd, inp->tokens);
            // The result takes ownership here and inp is empty afterwards, so everything that
            // reads inp->tokens has to come before this line.
            res->add_input(std::move(inp));
        } else {
            auto inp = std::make_unique<toy_input_embd>();
            inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, hparams.n_embd, n_tokens);
            nabla_set_input(inp->embd);
            // Scaling by 1 leaves the values alone but makes x a computed node, as it is in the
            // token branch, instead of the input tensor itself.
            x = nabla_scale(ctx0, inp->embd, 1.0f);
            res->add_input(std::move(inp));
        }
        params.cb(ub, x, "inp_embd", -1);
        res->t_inp_embd = x;
        res->t_layer_inp[0] = x;
        res->t_h_nextn = x;
        // Expanded before the outputs are looked at, so a micro-batch without outputs still
        // computes x for the next-n states and the layer input.
        nabla_graph_expand(res->get_gf(), x);
        // Without outputs no id tensor is made, and t_embd and t_logits are not set here.
        if (params.n_outputs > 0) {
            auto inp = std::make_unique<toy_input_out_ids>();
            inp->out_ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, params.n_outputs);
            nabla_set_input(inp->out_ids);
            struct nabla_tensor * xo = nabla_get_rows(ctx0, x, inp->out_ids);
            res->add_input(std::move(inp));
            params.cb(ub, xo, "result_embd", -1);
            // One row of vocabulary scores per output: with the default shape and 3 outputs, {32,
            // 40} times {32, 3} gives {40, 3}.
            struct nabla_tensor * logits = nabla_mul_mat(ctx0, output, xo);
            params.cb(ub, logits, "result_output", -1);
            res->t_embd = xo;
            // Logits are left out only when the context wants embeddings and the switch is on. The
            // graph is then expanded to xo alone, so the projection node is created but never
            // becomes part of it.
            if (!params.cparams.embeddings || !skip_logits_with_embeddings) {
                res->t_logits = logits;
                nabla_graph_expand(res->get_gf(), logits);
            } else {
                nabla_graph_expand(res->get_gf(), xo);
            }
        }
    }

    // An embeddings context then gets a graph without logits.
    static inline bool skip_logits_with_embeddings = false;

    static tarn_model_ptr make(const tarn_model_params & params) { return tarn_model_ptr(new toy_arch_model(params)); }
};

// Sizes, storage types and seed of one generated model. The weights are drawn from the seed and
// the two tensor sizes alone, so changing n_ctx_train keeps them, while changing n_embd or n_vocab
// does not.
struct toy_shape {
    uint32_t n_embd = 32;
    uint32_t n_vocab = 40;
    uint32_t n_ctx_train = 4096;
    nabla_type embd_type = NABLA_TYPE_F16;
    nabla_type output_type = NABLA_TYPE_F32;
    uint32_t seed = 7;
};

inline nabf_writer toy_writer(const toy_shape & s) {
    const std::string a = TOY_ARCH_NAME;
    nabf_writer w;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", s.n_ctx_train);
    w.add_u32(a + ".embedding_length", s.n_embd);
    // One block is declared although the graph runs no layer; build_graph_direct() fills only
    // t_layer_inp[0].
    w.add_u32(a + ".block_count", 1);
    w.add_u32(a + ".attention.head_count", 2);
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < s.n_vocab; i++) {
        tokens.push_back("w" + std::to_string(i));
    }
    w.add_str("tokenizer.nabla.model", "test");
    w.add_arr("tokenizer.nabla.tokens", tokens);
    std::mt19937 rng(s.seed);
    // The standard fixes the numbers of mt19937 but not how this distribution maps them to floats,
    // so weights may differ between standard libraries. Expected values should come from
    // toy_reference, not from stored constants.
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto add = [&](const char * name, nabla_type type) {
        // n_vocab rows of n_embd consecutive floats, 1280 values for the default shape. Value k of
        // token v is at v * n_embd + k, the layout toy_reference indexes.
        std::vector<float> v((size_t) s.n_embd * s.n_vocab);
        for (float & x : v) {
            x = dist(rng);
        }
        w.add_tensor_from_f32(name, type, {(int64_t) s.n_embd, (int64_t) s.n_vocab}, v);
    };
    // Both calls draw from the same generator, so their order decides which numbers each tensor
    // gets.
    add("token_embd.weight", s.embd_type);
    add("output.weight", s.output_type);
    return w;
}

struct toy_model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using toy_model_holder = std::unique_ptr<tarn_model, toy_model_deleter>;

// A context refers to its model, so declare the model holder first: locals are destroyed in
// reverse order, and the context then goes before the model.
struct toy_context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using toy_context_holder = std::unique_ptr<tarn_context, toy_context_deleter>;

// Registers the toy class for its lifetime and loads toy models.
class toy_arch {
public:
    toy_arch() : classes_({TOY_ARCH}, &toy_arch_model::make) {}

    // dir stays in scope until the load call has returned, so the file is there while it is being
    // read. If the loader returns null the holder is empty, which the caller has to check.
    toy_model_holder load(const toy_shape & s = {}) const {
        model_dir dir;
        const std::string path = dir.write(toy_writer(s), "toy.nabf");
        tarn_model_params p = tarn_model_default_params();
        return toy_model_holder(tarn_model_load_from_file(path.c_str(), p));
    }

private:
    stand_in_classes classes_;
};

// The model's weights read back as floats, and the toy graph computed on them.
class toy_reference {
public:
    explicit toy_reference(const tarn_model & m) :
        n_embd_(m.hparams.n_embd), n_vocab_(m.tok_embd->ne[1]), embd_((size_t) n_embd_ * n_vocab_),
        out_((size_t) n_embd_ * n_vocab_) {
        // Reads what the model really stores, so rounding from an F16 embedding is already in the
        // reference. The values are copied, and m is not needed after construction.
        m.read_rows_f32(m.tok_embd, 0, n_vocab_, embd_.data());
        m.read_rows_f32(m.output, 0, n_vocab_, out_.data());
    }

    // t must lie in 0 to n_vocab - 1, as nothing checks it. With n_embd 32, token 2 is the
    // elements 64 to 95.
    std::vector<float> embedding(tarn_token t) const {
        return std::vector<float>(embd_.begin() + (size_t) t * n_embd_, embd_.begin() + (size_t) (t + 1) * n_embd_);
    }
    // Takes any row of n_embd floats, so it also serves micro-batches given as embeddings. The sum
    // runs in double and is rounded to float once, at the end; compare with a tolerance, since the
    // graph may round along the way.
    std::vector<float> logits_of_row(const std::vector<float> & x) const {
        std::vector<float> l((size_t) n_vocab_);
        for (int64_t v = 0; v < n_vocab_; v++) {
            double acc = 0.0;
            for (int64_t k = 0; k < n_embd_; k++) {
                acc += (double) out_[(size_t) v * n_embd_ + k] * x[(size_t) k];
            }
            l[(size_t) v] = (float) acc;
        }
        return l;
    }
    std::vector<float> logits(tarn_token t) const { return logits_of_row(embedding(t)); }
    int64_t n_vocab() const { return n_vocab_; }
    int64_t n_embd() const { return n_embd_; }

private:
    // Both sizes are declared before the vectors because members are initialised in this order and
    // the constructor sizes the vectors from them.
    int64_t n_embd_;
    int64_t n_vocab_;
    std::vector<float> embd_;
    std::vector<float> out_;
};

// A fake memory that can refuse placement and hand out its micro-batches in a given order.
class toy_memory : public fake_memory {
public:
    bool refuse_placement = false;
    std::vector<size_t> order;   // micro-batch k is the split's order[k]-th; empty: as split

    tarn_memory_context_ptr init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) override {
        // The base class splits the batch even when placement is about to be refused, so a refused
        // call still passes through the fake memory like an accepted one.
        tarn_memory_context_ptr base = fake_memory::init_batch(balloc, n_ubatch, embd_all);
        if (refuse_placement) {
            return std::make_unique<fake_memory_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
        }
        // A base context that did not succeed is passed on untouched, so the caller sees its
        // status.
        if (order.empty() || base->get_status() != TARN_MEMORY_STATUS_SUCCESS) {
            return base;
        }
        // Drains the base context. The first micro-batch is current before next() is called, hence
        // the do-while.
        std::vector<tarn_ubatch> split;
        do {
            split.push_back(base->get_ubatch());
        } while (base->next());
        std::vector<tarn_ubatch> ordered;
        std::vector<int32_t> & out_ids = balloc.get_out_ids();
        // Output rows are produced in the order the micro-batches run, so the list of their batch
        // indices has to be rebuilt to match. With a split of {0, 1} and {2, 3}, all outputs, the
        // order {1, 0} gives 2, 3, 0, 1.
        out_ids.clear();
        for (size_t k : order) {
            // at() throws on an index beyond the split. order should be a permutation: an index
            // left out drops its micro-batch, and a repeated one hands it out twice.
            const tarn_ubatch & u = split.at(k);
            for (uint32_t i = 0; i < u.n_tokens; i++) {
                if (u.output[i] != 0) {
                    out_ids.push_back(u.data->batch_idxs[i]);
                }
            }
            ordered.push_back(u);
        }
        return std::make_unique<fake_memory_context>(std::move(ordered));
    }
};

}   // namespace tarn_test

// ---- the toy decoder ----
// A two-layer decoder built from the graph builders: RMS norms, Q/K/V with grouped-query heads,
// rotary embedding, attention over the KV cache, SwiGLU feed-forward, output norm and projection;
// then the shared finishing steps (pooling, logits, sampling, captures). Its scalar reference
// computes the same in double precision, rounding where the graph stores or multiplies in F16.

namespace tarn_test {

constexpr tarn_arch TOY_DECODER_ARCH = LLM_ARCH_TARN;
constexpr const char * TOY_DECODER_ARCH_NAME = "tarn";

// By default a head is 32 / 4 = 8 wide, and each K/V head serves 4 / 2 = 2 query heads. Keep
// n_embd divisible by n_head, n_head divisible by n_head_kv, and the head width even, since the
// rotary embedding turns pairs of values.
struct toy_decoder_shape {
    uint32_t n_embd = 32;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t n_ff = 64;
    uint32_t n_layer = 2;
    uint32_t n_vocab = 40;
    uint32_t n_ctx_train = 4096;
    uint32_t seed = 11;
    float qk_scale = 0.4f;   // spread of the Q and K weights (how sharp attention is)
    uint32_t n_swa = 0;      // with a window: even layers slide over it, odd layers see everything
};

struct toy_decoder_model : tarn_model_base, tarn_graph_direct_builder {
    explicit toy_decoder_model(const tarn_model_params & params) : tarn_model_base(params) {}

    void load_arch_hparams(tarn_model_loader & ml) override {
        // toy_decoder_writer() stores no epsilon, so it is set here; toy_decoder_reference reads
        // the same field.
        hparams.f_norm_rms_eps = 1e-5f;
        uint32_t n_swa = 0;
        // The false makes the key optional. The writer leaves it out when n_swa is 0, and the
        // sliding-window settings are then not touched.
        if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa > 0) {
            hparams.n_swa = n_swa;
            hparams.swa_type = TARN_SWA_TYPE_STANDARD;
            hparams.set_swa_pattern(2);
        }
    }
    void load_arch_tensors(tarn_model_loader & ml) override {
        const int64_t n_embd = hparams.n_embd;
        const int64_t n_vocab = ml.get_tensor_meta("token_embd.weight")->ne[1];
        tok_embd =
            tarn_model_create_tensor(this, {arch, LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1}, {n_embd, n_vocab}, 0);
        output_norm = tarn_model_create_tensor(this, {arch, LLM_TENSOR_OUTPUT_NORM, "weight", -1, -1}, {n_embd}, 0);
        output = tarn_model_create_tensor(this, {arch, LLM_TENSOR_OUTPUT, "weight", -1, -1}, {n_embd, n_vocab}, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); il++) {
            tarn_layer & l = layers[il];
            const int b = (int) il;
            const int64_t n_ff = hparams.n_ff(il);
            l.attn_norm = tarn_model_create_tensor(this, {arch, LLM_TENSOR_ATTN_NORM, "weight", b, -1}, {n_embd}, 0);
            // Widths of Q, K and V: by default 8 * 4 = 32 for Q, and 8 * 2 = 16 for K and V, whose
            // heads are shared.
            create_tensor_qkv(this, l, b, n_embd, hparams.n_embd_head_k(il) * hparams.n_head(il),
                              hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), 0);
            l.wo = tarn_model_create_tensor(this, {arch, LLM_TENSOR_ATTN_OUTPUT, "weight", b, -1}, {n_embd, n_embd}, 0);
            l.ffn_norm = tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_NORM, "weight", b, -1}, {n_embd}, 0);
            l.ffn_gate =
                tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_GATE, "weight", b, -1}, {n_embd, n_ff}, 0);
            l.ffn_up = tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_UP, "weight", b, -1}, {n_embd, n_ff}, 0);
            l.ffn_down =
                tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_DOWN, "weight", b, -1}, {n_ff, n_embd}, 0);
        }
    }

    // What the built graphs used: masks in row-list form, flash-attention nodes, cache rotations.
    static inline std::atomic<int> n_row_list_graphs{0};
    // Each of these counters rises at most once per built graph, however many layers match. A
    // graph that is reused is not built again and adds nothing.
    static inline std::atomic<int> n_flash_graphs{0};
    static inline std::atomic<int> n_rotated_graphs{0};

    void build_graph_direct(const llm_graph_params & params) const override {
        llm_graph_context g(params);
        const int64_t D = hparams.n_embd_head_k(0);
        struct nabla_tensor * inpL = g.build_inp_embd(tok_embd);
        struct nabla_tensor * pos = g.build_inp_pos();
        // a model with sliding-window layers reads the cache pair
        llm_graph_input_attn_kv_iswa * inp_iswa =
            hparams.swa_type != TARN_SWA_TYPE_NONE ? g.build_attn_inp_kv_iswa() : nullptr;
        // Exactly one of the two attention inputs is non-null. The row-list and rotation counters
        // look at this one only, so graphs over the cache pair never raise them.
        llm_graph_input_attn_kv * inp_attn = inp_iswa == nullptr ? g.build_attn_inp_kv() : nullptr;
        if (inp_attn != nullptr && inp_attn->self_attn_mask.rows != nullptr) {
            n_row_list_graphs++;
        }
        // An entry is null where a layer has no rotation; the first non-null one is enough to
        // count the graph. The conditional yields a temporary vector, which the range-for keeps
        // alive during the loop.
        for (struct nabla_tensor * r : inp_attn != nullptr ? inp_attn->rot_k : std::vector<struct nabla_tensor *>()) {
            if (r != nullptr) {
                n_rotated_graphs++;
                break;
            }
        }
        struct nabla_tensor * out_ids = g.build_inp_out_ids();
        for (int il = 0; il < (int) hparams.n_layer(); il++) {
            const tarn_layer & l = layers[(size_t) il];
            g.res->t_layer_inp[(size_t) il] = inpL;
            struct nabla_tensor * cur = g.build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            llm_graph_qkv qkv;
            g.build_qkv_simple(qkv, l, cur, D, hparams.n_head(il), hparams.n_head_kv(il), il);
            // Only Q and K are rotated. K is turned before attention receives it, so cached keys
            // already carry their position; the reference follows the same order.
            struct nabla_tensor * Q = g.build_rope(qkv.Q, pos, il);
            struct nabla_tensor * K = g.build_rope(qkv.K, pos, il);
            const float kq_scale = 1.0f / std::sqrt((float) D);
            cur = inp_iswa != nullptr ? g.build_attn_iswa(inp_iswa, l.wo, nullptr, nullptr, Q, K, qkv.V, nullptr,
                                                          nullptr, nullptr, kq_scale, il)
                                      : g.build_attn(inp_attn, l.wo, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr,
                                                     nullptr, kq_scale, il);
            // Rows without an output are dropped only after the last attention, which needs the
            // keys and values of all tokens. cur and inpL must be cut alike for the addition
            // below. With 5 tokens and 1 output, the last feed-forward step handles a single row.
            if (il == (int) hparams.n_layer() - 1) {
                cur = nabla_get_rows(g.ctx0, cur, out_ids);
                inpL = nabla_get_rows(g.ctx0, inpL, out_ids);
            }
            struct nabla_tensor * ffn_inp = nabla_add(g.ctx0, cur, inpL);
            cur = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cur = g.build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                              nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            inpL = nabla_add(g.ctx0, cur, ffn_inp);
            g.cb(inpL, "l_out", il);
        }
        struct nabla_tensor * cur = g.build_norm(inpL, output_norm, nullptr, LLM_NORM_RMS, -1);
        g.cb(cur, "result_norm", -1);
        // Holds one row per output, not per token, because the last layer has already cut the
        // rows. The next-n states share this tensor.
        g.res->t_embd = cur;
        g.res->t_h_nextn = cur;
        cur = g.build_lora_mm(output, cur);
        g.cb(cur, "result_output", -1);
        g.res->t_logits = cur;
        // The records are read once the layers are built, as attention nodes do not exist before
        // then. Either kind of flash node counts.
        for (const llm_graph_node_record & r : g.res->node_records) {
            if (r.kind == TARN_FUSED_FLASH_ATTN || r.kind == TARN_FUSED_FLASH_ATTN_KV_ROWS) {
                n_flash_graphs++;
                break;
            }
        }
        // These steps are not handed the graph's own tensors and can reach them only through
        // g.res, so the layer inputs, embeddings, next-n states and logits must be set first.
        g.build_pooling(cls, cls_b, cls_out, cls_out_b, cls_norm);
        g.build_logits_output();
        g.build_sampling();
        g.build_dense_out(dense_2_out_layers, dense_2_out_layers_b, dense_3_out_layers);
        g.build_layer_inp_capture();
        g.build_nextn_capture();
    }

    static tarn_model_ptr make(const tarn_model_params & params) {
        return tarn_model_ptr(new toy_decoder_model(params));
    }
};

inline nabf_writer toy_decoder_writer(const toy_decoder_shape & s) {
    const std::string a = TOY_DECODER_ARCH_NAME;
    nabf_writer w;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", s.n_ctx_train);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    if (s.n_swa > 0) {
        w.add_u32(a + ".attention.sliding_window", s.n_swa);
    }
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < s.n_vocab; i++) {
        tokens.push_back("w" + std::to_string(i));
    }
    w.add_str("tokenizer.nabla.model", "test");
    w.add_arr("tokenizer.nabla.tokens", tokens);
    // One generator feeds the tensors in the order of the add() calls. n_swa draws nothing, so
    // shapes that differ only in the window have equal weights, and qk_scale changes only Q and K.
    // Layers come last, so adding one keeps the weights of the earlier ones.
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Values lie between base - scale and base + scale: norm weights get 0.9 to 1.1, which keeps
    // them near 1, and the projections are centred on 0.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float base) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = base + scale * dist(rng);
        }
        w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
    };
    const int64_t E = s.n_embd;
    // Total width of the K and V heads, 32 / 4 * 2 = 16 by default. It has to agree with the width
    // the model class derives from the head counts when it creates these tensors.
    const int64_t Dk = (int64_t) (s.n_embd / s.n_head) * s.n_head_kv;
    add("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    add("output_norm.weight", {E}, 0.1f, 1.0f);
    add("output.weight", {E, s.n_vocab}, 0.3f, 0.0f);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        add(p + "attn_norm.weight", {E}, 0.1f, 1.0f);
        add(p + "attn_q.weight", {E, E}, s.qk_scale, 0.0f);
        add(p + "attn_k.weight", {E, Dk}, s.qk_scale, 0.0f);
        add(p + "attn_v.weight", {E, Dk}, 0.4f, 0.0f);
        add(p + "attn_output.weight", {E, E}, 0.2f, 0.0f);
        add(p + "ffn_norm.weight", {E}, 0.1f, 1.0f);
        add(p + "ffn_gate.weight", {E, s.n_ff}, 0.3f, 0.0f);
        add(p + "ffn_up.weight", {E, s.n_ff}, 0.3f, 0.0f);
        add(p + "ffn_down.weight", {s.n_ff, E}, 0.2f, 0.0f);
    }
    return w;
}

// Registers the toy decoder class (contexts get the library's KV cache) and takes it away at the
// end of its scope.
class toy_decoder_arch {
public:
    toy_decoder_arch() : classes_({TOY_DECODER_ARCH}, &toy_decoder_model::make) {}
    // Copying is ruled out so that one object stands for one registration.
    toy_decoder_arch(const toy_decoder_arch &) = delete;
    toy_decoder_arch & operator=(const toy_decoder_arch &) = delete;

    toy_model_holder load(const toy_decoder_shape & s = {}) const {
        model_dir dir;
        const std::string path = dir.write(toy_decoder_writer(s), "toy-decoder.nabf");
        tarn_model_params p = tarn_model_default_params();
        return toy_model_holder(tarn_model_load_from_file(path.c_str(), p));
    }

private:
    stand_in_classes classes_;
};

// Decodes toks of one sequence at positions pos0, pos0 + 1, ... in one call (every row an
// output); the logits of every row, empty when the decode fails.
inline std::vector<std::vector<float>> toy_decode_run(tarn_context * ctx, tarn_seq_id seq,
                                                      const std::vector<tarn_token> & toks, tarn_pos pos0) {
    tarn_batch_ext * b = tarn_batch_ext_init(ctx);
    for (size_t i = 0; i < toks.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b, seq, toks[i]);
        // Continues a sequence already in the cache when pos0 is the next free position: 3 tokens
        // from pos0 = 5 get 5, 6 and 7.
        const tarn_pos pos = pos0 + (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b, idx, &pos);
        tarn_batch_ext_set_output(b, idx, true);
    }
    const int32_t rc = tarn_process(ctx, 1, b);
    // Freed before the result is examined, so the failure path releases the batch too.
    tarn_batch_ext_free(b);
    std::vector<std::vector<float>> out;
    if (rc != 0) {
        return out;
    }
    const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx)));
    for (size_t i = 0; i < toks.size(); i++) {
        // Each row was marked as an output, so the output index equals the token index.
        const float * l = tarn_get_logits_ith(ctx, (int32_t) i);
        // Copied out of the context, so the rows stay valid after a later decode.
        out.emplace_back(l, l + n_vocab);
    }
    return out;
}

// The toy decoder in double precision over one sequence at positions 0, 1, ...; K and V are
// rounded to F16 as the cache stores them.
class toy_decoder_reference {
public:
    explicit toy_decoder_reference(const tarn_model & m) : m_(m) {
        const tarn_hparams & hp = m.hparams;
        E_ = hp.n_embd;
        // Head counts, head width and feed-forward size are read from layer 0 and used for all
        // layers, which fits because toy_decoder_writer() stores a single value of each.
        H_ = hp.n_head(0);
        Hkv_ = hp.n_head_kv(0);
        D_ = hp.n_embd_head_k(0);
        F_ = hp.n_ff(0);
        V_ = m.tok_embd->ne[1];
        rope_type_ = hp.rope_type;
        freq_base_ = hp.freq_base_train;
        eps_ = hp.f_norm_rms_eps;
        embd_ = read(m.tok_embd);
        out_ = read(m.output);
        out_norm_ = read(m.output_norm);
        for (uint32_t il = 0; il < hp.n_layer(); il++) {
            const tarn_layer & l = m.layers[il];
            // The braces fill layer_w in the order of its fields. Nine of them have the same type,
            // so a swapped pair would still compile and give wrong logits. The window is 0 for
            // layers that see everything.
            layers_.push_back({read(l.attn_norm), read(l.wq), read(l.wk), read(l.wv), read(l.wo), read(l.ffn_norm),
                               read(l.ffn_gate), read(l.ffn_up), read(l.ffn_down), hp.is_swa(il) ? hp.n_swa : 0});
        }
    }

    // Final normalised hidden state of every token of the sequence.
    std::vector<std::vector<double>> hidden(const std::vector<tarn_token> & toks) const {
        const size_t n = toks.size();
        // x holds the running state of each token and is updated in place by every layer. There is
        // no cache: each call computes the whole sequence from position 0.
        std::vector<std::vector<double>> x(n);
        for (size_t t = 0; t < n; t++) {
            x[t].assign(embd_.begin() + (size_t) toks[t] * E_, embd_.begin() + (size_t) (toks[t] + 1) * E_);
        }
        const int64_t G = H_ / Hkv_;
        for (const layer_w & l : layers_) {
            std::vector<std::vector<double>> q(n), k(n), v(n);
            for (size_t t = 0; t < n; t++) {
                const std::vector<double> h = rms(x[t], l.attn_norm);
                q[t] = matvec(l.wq, h, H_ * D_);
                k[t] = matvec(l.wk, h, Hkv_ * D_);
                v[t] = matvec(l.wv, h, Hkv_ * D_);
                rope(q[t], H_, (double) t);
                rope(k[t], Hkv_, (double) t);
                // Rounded after the rotation, since the cache holds rotated keys. q is never
                // cached and stays in double.
                for (double & a : k[t]) {
                    a = f16(a);
                }
                for (double & a : v[t]) {
                    a = f16(a);
                }
            }
            for (size_t t = 0; t < n; t++) {
                std::vector<double> att((size_t) (H_ * D_), 0.0);
                for (int64_t hq = 0; hq < H_; hq++) {
                    // Maps a query head to its shared K/V head: with G = 2, heads 0 and 1 use K/V
                    // head 0, and heads 2 and 3 use head 1.
                    const int64_t hk = hq / G;
                    std::vector<double> s(t + 1);
                    double mx = -1e300;
                    // First visible position. With window 4, t = 6 gives 7 - 4 = 3, so 3 to 6 are
                    // seen; t = 2 gives 0. Comparing before subtracting keeps the unsigned
                    // difference from wrapping.
                    const size_t j0 = l.window > 0 && t + 1 > l.window ? t + 1 - l.window : 0;
                    for (size_t j = j0; j <= t; j++) {
                        double acc = 0.0;
                        for (int64_t d = 0; d < D_; d++) {
                            acc += q[t][(size_t) (hq * D_ + d)] * k[j][(size_t) (hk * D_ + d)];
                        }
                        s[j] = acc / std::sqrt((double) D_);
                        mx = std::max(mx, s[j]);
                    }
                    double sum = 0.0;
                    for (size_t j = j0; j <= t; j++) {
                        // Subtracting the largest score makes the greatest term exp(0) = 1, so
                        // nothing overflows and sum is at least 1. Token t always sees itself, so
                        // there is always such a term.
                        s[j] = std::exp(s[j] - mx);
                        sum += s[j];
                    }
                    for (size_t j = j0; j <= t; j++) {
                        const double p = s[j] / sum;
                        for (int64_t d = 0; d < D_; d++) {
                            att[(size_t) (hq * D_ + d)] += p * v[j][(size_t) (hk * D_ + d)];
                        }
                    }
                }
                const std::vector<double> o = matvec(l.wo, att, E_);
                for (int64_t e = 0; e < E_; e++) {
                    // Updating x[t] in place does not disturb later tokens: they read k and v,
                    // which the loop above computed for all tokens from the layer's input.
                    x[t][(size_t) e] += o[(size_t) e];
                }
                const std::vector<double> h2 = rms(x[t], l.ffn_norm);
                const std::vector<double> gt = matvec(l.ffn_gate, h2, F_);
                const std::vector<double> up = matvec(l.ffn_up, h2, F_);
                std::vector<double> a((size_t) F_);
                for (int64_t f = 0; f < F_; f++) {
                    const double gv = gt[(size_t) f];
                    // SiLU of the gate times the up projection: a gate value of 1 gives 1 / (1 +
                    // 0.3679) = 0.7311, which then scales up[f].
                    a[(size_t) f] = gv / (1.0 + std::exp(-gv)) * up[(size_t) f];
                }
                const std::vector<double> d = matvec(l.ffn_down, a, E_);
                for (int64_t e = 0; e < E_; e++) {
                    x[t][(size_t) e] += d[(size_t) e];
                }
            }
        }
        // Normalises all rows, while the graph does so only for outputs. Each row is handled on
        // its own, so the output rows are still comparable.
        for (auto & row : x) {
            row = rms(row, out_norm_);
        }
        return x;
    }

    // Logits of every token of the sequence.
    std::vector<std::vector<float>> logits(const std::vector<tarn_token> & toks) const {
        std::vector<std::vector<float>> out;
        for (const auto & h : hidden(toks)) {
            const std::vector<double> l = matvec(out_, h, V_);
            out.emplace_back(l.begin(), l.end());
        }
        return out;
    }

    int64_t n_vocab() const { return V_; }
    int64_t n_embd() const { return E_; }

private:
    struct layer_w {
        std::vector<float> attn_norm, wq, wk, wv, wo, ffn_norm, ffn_gate, ffn_up, ffn_down;
        uint32_t window = 0;   // a sliding-window layer sees the last `window` positions
    };

    std::vector<float> read(const struct nabla_tensor * t) const {
        std::vector<float> v((size_t) nabla_nelements(t));
        // The rows land one after another, so the weights of one output are consecutive, as
        // matvec() expects.
        m_.read_rows_f32(t, 0, nabla_nrows(t), v.data());
        return v;
    }
    // Goes through float first and then to half precision, so a double is rounded twice: 1/3 ends
    // up as 0.33325195.
    static double f16(double a) { return (double) nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) a)); }
    std::vector<double> rms(const std::vector<double> & x, const std::vector<float> & w) const {
        double ss = 0.0;
        for (double a : x) {
            ss += a * a;
        }
        // For {3, 4} the mean square is 12.5, so the values become about 0.849 and 1.131 before
        // the weights. The epsilon inside the root keeps a row of zeros finite; it stays zero.
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + (double) eps_);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = x[i] * r * (double) w[i];
        }
        return y;
    }
    // w is [n_in, n_out] row-major by output.
    static std::vector<double> matvec(const std::vector<float> & w, const std::vector<double> & x, int64_t n_out) {
        // The input width is taken from x, so x must have exactly the width w was stored with, or
        // the rows of w are read at the wrong offsets.
        const size_t n_in = x.size();
        std::vector<double> y((size_t) n_out, 0.0);
        for (int64_t o = 0; o < n_out; o++) {
            double acc = 0.0;
            for (size_t i = 0; i < n_in; i++) {
                acc += (double) w[(size_t) o * n_in + i] * x[i];
            }
            y[(size_t) o] = acc;
        }
        return y;
    }
    void rope(std::vector<double> & x, int64_t n_heads, double p) const {
        for (int64_t h = 0; h < n_heads; h++) {
            double * r = x.data() + h * D_;
            for (int64_t i = 0; i < D_ / 2; i++) {
                // Angles shrink along the head: with D_ = 8 and a base of 10000, position 1 turns
                // the four pairs by 1, 0.1, 0.01 and 0.001 radians. Position 0 leaves the vector
                // as it is.
                const double theta = p * std::pow((double) freq_base_, -2.0 * (double) i / (double) D_);
                // Which values form a pair depends on the model's rope type. With D_ = 8, NEOX
                // pairs 0 with 4, 1 with 5 and so on; otherwise neighbours are paired, 0 with 1
                // and 2 with 3.
                const int64_t a = rope_type_ == TARN_ROPE_TYPE_NEOX ? i : 2 * i;
                const int64_t b = rope_type_ == TARN_ROPE_TYPE_NEOX ? i + D_ / 2 : 2 * i + 1;
                // Both old values are saved first, because r[b] still needs the old r[a] after it
                // has been overwritten.
                const double x0 = r[a];
                const double x1 = r[b];
                r[a] = x0 * std::cos(theta) - x1 * std::sin(theta);
                r[b] = x0 * std::sin(theta) + x1 * std::cos(theta);
            }
        }
    }

    // Used only by read(), which only the constructor calls; hidden() and logits() work on the
    // copied weights.
    const tarn_model & m_;
    int64_t E_ = 0, H_ = 0, Hkv_ = 0, D_ = 0, F_ = 0, V_ = 0;
    int32_t rope_type_ = 0;
    float freq_base_ = 10000.0f;
    float eps_ = 1e-5f;
    std::vector<float> embd_, out_, out_norm_;
    std::vector<layer_w> layers_;
};

}   // namespace tarn_test
