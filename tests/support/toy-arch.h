#pragma once
// A toy architecture for tests of the inference context: a model class that tests register
// themselves, whose graph is built straight into the graph result (token ids or embedding rows,
// the rows of the outputs, one projection to the vocabulary), its seeded model file, a scalar
// reference of its logits, and a memory module that records its calls and can refuse placement or
// hand out its micro-batches in another order. Header-only: only programs linked with the model
// library use it.
#include "fake-memory.h"
#include "nabf-writer.h"
#include "tarn-context.h"
#include "tarn-graph.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "tarn-model.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// The architecture the toy class is registered for.
constexpr tarn_arch TOY_ARCH = LLM_ARCH_GPT2;
constexpr const char * TOY_ARCH_NAME = "gpt2";

// Counts every input fill of every toy graph (one per computed micro-batch).
inline std::atomic<int> & toy_set_input_count() {
    static std::atomic<int> n{0};
    return n;
}

// Token ids of the micro-batch.
struct toy_input_tokens : llm_graph_input_i {
    struct nabla_tensor * tokens = nullptr;
    void set_input(const tarn_ubatch * ubatch) override {
        toy_set_input_count()++;
        nabla_backend_tensor_set(tokens, ubatch->token, 0, nabla_nbytes(tokens));
    }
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
        return p.ubatch.embd != nullptr && embd->ne[1] == (int64_t) p.ubatch.n_tokens;
    }
};

// Rows of the micro-batch that produce outputs.
struct toy_input_out_ids : llm_graph_input_i {
    struct nabla_tensor * out_ids = nullptr;
    void set_input(const tarn_ubatch * ubatch) override {
        std::vector<int32_t> ids;
        const bool all = out_ids->ne[0] == (int64_t) ubatch->n_tokens;
        for (uint32_t i = 0; i < ubatch->n_tokens; i++) {
            if (all || ubatch->output[i] != 0) {
                ids.push_back((int32_t) i);
            }
        }
        if ((int64_t) ids.size() != out_ids->ne[0]) {
            throw std::runtime_error("toy graph: output count changed");
        }
        nabla_backend_tensor_set(out_ids, ids.data(), 0, nabla_nbytes(out_ids));
    }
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
            res->add_input(std::move(inp));
        } else {
            auto inp = std::make_unique<toy_input_embd>();
            inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, hparams.n_embd, n_tokens);
            nabla_set_input(inp->embd);
            x = nabla_scale(ctx0, inp->embd, 1.0f);
            res->add_input(std::move(inp));
        }
        params.cb(ub, x, "inp_embd", -1);
        res->t_inp_embd = x;
        res->t_layer_inp[0] = x;
        res->t_h_nextn = x;
        nabla_graph_expand(res->get_gf(), x);
        if (params.n_outputs > 0) {
            auto inp = std::make_unique<toy_input_out_ids>();
            inp->out_ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, params.n_outputs);
            nabla_set_input(inp->out_ids);
            struct nabla_tensor * xo = nabla_get_rows(ctx0, x, inp->out_ids);
            res->add_input(std::move(inp));
            params.cb(ub, xo, "result_embd", -1);
            struct nabla_tensor * logits = nabla_mul_mat(ctx0, output, xo);
            params.cb(ub, logits, "result_output", -1);
            res->t_embd = xo;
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
    w.add_u32(a + ".block_count", 1);
    w.add_u32(a + ".attention.head_count", 2);
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < s.n_vocab; i++) {
        tokens.push_back("w" + std::to_string(i));
    }
    w.add_str("tokenizer.nabla.model", "test");
    w.add_arr("tokenizer.nabla.tokens", tokens);
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto add = [&](const char * name, nabla_type type) {
        std::vector<float> v((size_t) s.n_embd * s.n_vocab);
        for (float & x : v) {
            x = dist(rng);
        }
        w.add_tensor_from_f32(name, type, {(int64_t) s.n_embd, (int64_t) s.n_vocab}, v);
    };
    add("token_embd.weight", s.embd_type);
    add("output.weight", s.output_type);
    return w;
}

struct toy_model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using toy_model_holder = std::unique_ptr<tarn_model, toy_model_deleter>;

struct toy_context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using toy_context_holder = std::unique_ptr<tarn_context, toy_context_deleter>;

// Registers the toy class for its lifetime and loads toy models.
class toy_arch {
public:
    toy_arch() : classes_({TOY_ARCH}, &toy_arch_model::make) {}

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
        m.read_rows_f32(m.tok_embd, 0, n_vocab_, embd_.data());
        m.read_rows_f32(m.output, 0, n_vocab_, out_.data());
    }

    std::vector<float> embedding(tarn_token t) const {
        return std::vector<float>(embd_.begin() + (size_t) t * n_embd_, embd_.begin() + (size_t) (t + 1) * n_embd_);
    }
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
        tarn_memory_context_ptr base = fake_memory::init_batch(balloc, n_ubatch, embd_all);
        if (refuse_placement) {
            return std::make_unique<fake_memory_context>(TARN_MEMORY_STATUS_FAILED_PREPARE);
        }
        if (order.empty() || base->get_status() != TARN_MEMORY_STATUS_SUCCESS) {
            return base;
        }
        std::vector<tarn_ubatch> split;
        do {
            split.push_back(base->get_ubatch());
        } while (base->next());
        std::vector<tarn_ubatch> ordered;
        std::vector<int32_t> & out_ids = balloc.get_out_ids();
        out_ids.clear();
        for (size_t k : order) {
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
