// The K-shift: after positions of a sequence are shifted or divided, the update re-ropes every
// stored key so that it equals the key a fresh decode at the new position stores (F16 keys, and
// q4_0 keys kept rotated); a K-shift that cannot be computed keeps the shifts pending, and the
// decode that needed it refuses its batch.
#include "nabf-writer.h"
#include "context/tarn-context.h"
#include "memory/tarn-kv-cache.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

#if defined(TARN_SANITIZE_ADDRESS)
// One case needs an allocation far beyond any memory to fail as it does without the sanitizer.
extern "C" const char * __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Token ids, positions and the cache rows each token's keys go to.
struct key_inputs : llm_graph_input_i {
    struct nabla_tensor * tokens = nullptr;
    struct nabla_tensor * pos = nullptr;
    struct nabla_tensor * k_idxs = nullptr;
    const tarn_kv_cache_context * mctx = nullptr;

    void set_input(const tarn_ubatch * ubatch) override {
        nabla_backend_tensor_set(tokens, ubatch->token, 0, nabla_nbytes(tokens));
        nabla_backend_tensor_set(pos, ubatch->pos, 0, nabla_nbytes(pos));
        if (k_idxs != nullptr) {
            mctx->set_input_k_idxs(k_idxs, ubatch);
        }
    }
};

// A model whose graph only stores keys: layer il's key of a token is its embedding row times
// il + 1, roped at the token's position (and rotated when the cache keeps rotated keys).
struct key_writer_model : tarn_model_base, tarn_graph_direct_builder {
    explicit key_writer_model(const tarn_model_params & params) : tarn_model_base(params) {}

    void load_arch_hparams(tarn_model_loader & ml) override { (void) ml; }
    void load_arch_tensors(tarn_model_loader & ml) override {
        const struct nabla_tensor * meta = ml.get_tensor_meta("token_embd.weight");
        tok_embd = tarn_model_create_tensor(this, {arch, LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1},
                                            {(int64_t) hparams.n_embd, meta->ne[1]}, 0);
    }

    void build_graph_direct(const llm_graph_params & params) const override {
        llm_graph_result * res = params.res;
        struct nabla_context * ctx0 = res->get_ctx();
        const tarn_ubatch & ub = params.ubatch;
        const int64_t n = ub.n_tokens;
        auto inp = std::make_unique<key_inputs>();
        inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n);
        nabla_set_input(inp->tokens);
        inp->pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n);
        nabla_set_input(inp->pos);
        struct nabla_tensor * x = nabla_get_rows(ctx0, tok_embd, inp->tokens);
        const auto * kv = dynamic_cast<const tarn_kv_cache_context *>(params.mctx);
        if (kv == nullptr) {
            nabla_graph_expand(res->get_gf(), x);
            res->add_input(std::move(inp));
            return;
        }
        inp->mctx = kv;
        inp->k_idxs = kv->build_input_k_idxs(ctx0, ub);
        const std::vector<struct nabla_tensor *> rot = kv->get_k_rot();
        for (uint32_t il = 0; il < hparams.n_layer(); il++) {
            struct nabla_tensor * k = nabla_scale(ctx0, x, (float) (il + 1));
            k = nabla_reshape_3d(ctx0, k, hparams.n_embd_head_k(il), hparams.n_head_kv(il), n);
            const tarn_rope_params rp = layer_attn_params(params.cparams, il);
            k = nabla_rope_ext(ctx0, k, inp->pos, rp.factors, rp.n_dims, rp.mode, rp.n_ctx_orig, rp.freq_base,
                               rp.freq_scale, rp.ext_factor, rp.attn_factor, rp.beta_fast, rp.beta_slow);
            if (rot[il] != nullptr) {
                k = build_block_transform(ctx0, k, rot[il]);
            }
            nabla_graph_expand(res->get_gf(), kv->cpy_k(ctx0, k, inp->k_idxs, (int32_t) il));
        }
        res->add_input(std::move(inp));
    }

    static tarn_model_ptr make(const tarn_model_params & params) {
        return tarn_model_ptr(new key_writer_model(params));
    }
};

struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
struct context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
struct batch_deleter {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

constexpr uint32_t N_EMBD = 128;   // two heads of 64: the q4_0 cache keeps its keys rotated
constexpr uint32_t N_VOCAB = 40;

std::unique_ptr<tarn_model, model_deleter> load_key_model(uint32_t rope_type_override = 0xffffffffu) {
    nabf_writer w;
    const std::string a = "tarn";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", N_EMBD);
    w.add_u32(a + ".block_count", 2);
    w.add_u32(a + ".attention.head_count", 2);
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("w" + std::to_string(i));
    }
    w.add_str("tokenizer.nabla.model", "test");
    w.add_arr("tokenizer.nabla.tokens", tokens);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v((size_t) N_EMBD * N_VOCAB);
    for (float & x : v) {
        x = dist(rng);
    }
    w.add_tensor_from_f32("token_embd.weight", NABLA_TYPE_F32, {(int64_t) N_EMBD, (int64_t) N_VOCAB}, v);
    model_dir dir;
    const std::string path = dir.write(w, "keys.nabf");
    tarn_log_capture quiet;
    std::unique_ptr<tarn_model, model_deleter> m(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    if (m && rope_type_override != 0xffffffffu) {
        m->hparams.rope_type = (int32_t) rope_type_override;
    }
    return m;
}

// A context over the key model with a KV cache of 64 cells and the given key type.
class key_context {
public:
    key_context(tarn_model * model, nabla_type type_k, bool * abort_flag = nullptr) {
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.type_k = type_k;
        if (abort_flag != nullptr) {
            p.abort_callback = [](void * data) { return *(const bool *) data; };
            p.abort_callback_data = abort_flag;
        }
        tarn_log_capture quiet;
        ctx_.reset(tarn_init_from_model(model, p));
        if (!ctx_) {
            return;
        }
        kv_ = new tarn_kv_cache(*ctx_->model, false, ctx_->model->hparams, type_k, NABLA_TYPE_F16, false, false, true,
                                64, 1, 0, TARN_SWA_TYPE_NONE, nullptr, {}, {}, {}, "", false);
        ctx_->memory.reset(kv_);
        ctx_->sched_need_reserve = true;
        batch_.reset(tarn_batch_ext_init(ctx_.get()));
    }

    tarn_context * ctx() { return ctx_.get(); }
    tarn_kv_cache & kv() { return *kv_; }

    int32_t decode(const std::vector<tarn_token> & toks, const std::vector<tarn_pos> & pos) {
        tarn_batch_ext_clear(batch_.get());
        for (size_t i = 0; i < toks.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(batch_.get(), 0, toks[i]);
            EXPECT_EQ(idx, (int32_t) i);
            EXPECT_TRUE(tarn_batch_ext_set_pos_multi(batch_.get(), idx, &pos[i]));
        }
        return tarn_process(ctx_.get(), 1, batch_.get());
    }

    // The stored keys of layer il, cells [c0, c0 + n), as floats.
    std::vector<std::vector<float>> k_rows(int32_t il, uint32_t c0, uint32_t n) const {
        const struct nabla_tensor * t = kv_->get_k_tensor(il);
        const int64_t w = t->ne[0];
        std::vector<std::vector<float>> out;
        std::vector<uint8_t> raw(nabla_row_size(t->type, w));
        for (uint32_t c = c0; c < c0 + n; c++) {
            nabla_backend_tensor_get(const_cast<struct nabla_tensor *>(t), raw.data(), (size_t) c * t->nb[1],
                                     raw.size());
            std::vector<float> row((size_t) w);
            if (t->type == NABLA_TYPE_F32) {
                memcpy(row.data(), raw.data(), raw.size());
            } else {
                nabla_get_type_traits(t->type)->to_float(raw.data(), row.data(), w);
            }
            out.push_back(std::move(row));
        }
        return out;
    }

private:
    std::unique_ptr<tarn_context, context_deleter> ctx_;
    std::unique_ptr<tarn_batch_ext, batch_deleter> batch_;
    tarn_kv_cache * kv_ = nullptr;
};

struct row_diff {
    double max_abs = 0.0;
    double rms_ratio = 0.0;   // rms of the difference over the rms of the reference
};

row_diff compare(const std::vector<std::vector<float>> & got, const std::vector<std::vector<float>> & ref) {
    row_diff d;
    double se = 0.0;
    double sr = 0.0;
    for (size_t r = 0; r < ref.size(); r++) {
        for (size_t i = 0; i < ref[r].size(); i++) {
            const double e = (double) got[r][i] - ref[r][i];
            d.max_abs = std::max(d.max_abs, std::fabs(e));
            se += e * e;
            sr += (double) ref[r][i] * ref[r][i];
        }
    }
    d.rms_ratio = sr > 0.0 ? std::sqrt(se / sr) : 0.0;
    return d;
}

std::vector<tarn_token> tokens_of(int n) {
    std::vector<tarn_token> t;
    for (int i = 0; i < n; i++) {
        t.push_back((tarn_token) ((i * 7 + 3) % N_VOCAB));
    }
    return t;
}

std::vector<tarn_pos> range_pos(tarn_pos p0, int n) {
    std::vector<tarn_pos> p;
    for (int i = 0; i < n; i++) {
        p.push_back(p0 + i);
    }
    return p;
}

class KvShift : public ::testing::Test {
protected:
    stand_in_classes classes_{{LLM_ARCH_TARN}, &key_writer_model::make};
};

}   // namespace

// Every stored key after the update equals the key of a fresh decode at the new position.
TEST_F(KvShift, KeysEqualFreshDecodeAtNewPositions) {
    struct shift_case {
        const char * name;
        nabla_type type_k;
        uint32_t rope_type;
        bool divide;   // seq_div by 3, else drop the first 6 positions and seq_add -6
        double tol_max;
        double tol_rms;
    };
    const std::vector<shift_case> cases = {
        {"f16, seq_add", NABLA_TYPE_F16, TARN_ROPE_TYPE_NORM, false, 1e-2, 2e-3},
        {"f16, seq_div", NABLA_TYPE_F16, TARN_ROPE_TYPE_NORM, true, 1e-2, 2e-3},
        {"f16 neox, seq_add", NABLA_TYPE_F16, TARN_ROPE_TYPE_NEOX, false, 1e-2, 2e-3},
        // the shifted keys went through q4_0 twice, the fresh ones once
        {"q4_0 rotated, seq_add", NABLA_TYPE_Q4_0, TARN_ROPE_TYPE_NORM, false, 1.0, 0.2},
        {"q4_0 rotated neox, seq_div", NABLA_TYPE_Q4_0, TARN_ROPE_TYPE_NEOX, true, 1.0, 0.2},
    };
    const int N = 24;
    const int K = 6;
    for (const shift_case & c : cases) {
        SCOPED_TRACE(c.name);
        auto model = load_key_model(c.rope_type);
        ASSERT_TRUE(model);
        key_context kc(model.get(), c.type_k);
        ASSERT_NE(kc.ctx(), nullptr);
        if (c.type_k == NABLA_TYPE_Q4_0) {
            ASSERT_EQ(kc.kv().get_n_rot_k(), 64u);
        }
        const std::vector<tarn_token> toks = tokens_of(N);
        ASSERT_EQ(kc.decode(toks, range_pos(0, N)), 0);

        // the tokens whose keys stay, their cells and the positions they move to
        std::vector<tarn_token> kept;
        std::vector<tarn_pos> new_pos;
        uint32_t c0 = 0;
        if (c.divide) {
            kc.kv().seq_div(0, 0, -1, 3);
            kept = toks;
            for (int i = 0; i < N; i++) {
                new_pos.push_back(i / 3);
            }
        } else {
            EXPECT_TRUE(kc.kv().seq_rm(0, 0, K));
            kc.kv().seq_add(0, K, -1, -K);
            kept.assign(toks.begin() + K, toks.end());
            new_pos = range_pos(0, N - K);
            c0 = K;
        }
        const uint32_t n = (uint32_t) kept.size();
        std::vector<std::vector<float>> old_rows[2] = {kc.k_rows(0, c0, n), kc.k_rows(1, c0, n)};

        tarn_memory_context_ptr mctx = kc.kv().init_update(kc.ctx(), false);
        ASSERT_EQ(mctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
        EXPECT_TRUE(mctx->apply());
        EXPECT_FALSE(kc.kv().get_has_shift());
        EXPECT_EQ(kc.kv().init_update(kc.ctx(), false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);

        key_context fresh(model.get(), c.type_k);
        ASSERT_EQ(fresh.decode(kept, new_pos), 0);
        for (int32_t il = 0; il < 2; il++) {
            SCOPED_TRACE("layer " + std::to_string(il));
            const auto ref = fresh.k_rows(il, 0, n);
            const row_diff d = compare(kc.k_rows(il, c0, n), ref);
            EXPECT_LE(d.max_abs, c.tol_max);
            EXPECT_LE(d.rms_ratio, c.tol_rms);
            // the keys did move: at their old positions they were far from the reference
            EXPECT_GT(compare(old_rows[il], ref).rms_ratio, 0.5);
        }
    }
}

// A K-shift whose graph cannot be allocated must not let a batch attend to keys at their old
// positions: the update context reports the failure, decode refuses the batch with -3 before
// placing it, and the shifts stay pending. The cache here is a measuring one (no key memory)
// whose keys are far too wide for the graph's float copy to be allocated.
TEST_F(KvShift, FailedShiftRefusesTheBatchAndStaysPending) {
    auto model = load_key_model();
    ASSERT_TRUE(model);
    key_context kc(model.get(), NABLA_TYPE_F16);
    ASSERT_NE(kc.ctx(), nullptr);
    tarn_context * ctx = kc.ctx();

    tarn_hparams hp = model->hparams;
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        hp.n_head_arr[il] = 1u << 21;
        hp.n_head_kv_arr[il] = 1u << 21;
    }
    const uint32_t kv_size = 1u << 19;   // keys of 2^27 values per cell: 2^48 bytes as floats
    auto * kv = new tarn_kv_cache(*ctx->model, true, hp, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_0, false, false, true, kv_size,
                                  1, 0, TARN_SWA_TYPE_NONE, nullptr, {}, {}, {}, "", false);
    ctx->memory.reset(kv);
    ctx->sched_need_reserve = false;   // the key graph does not fit this cache; only the K-shift runs
    std::unique_ptr<tarn_batch_ext, batch_deleter> batch(tarn_batch_ext_init(ctx));

    slot_info si;
    si.strm = {0};
    si.idxs = {{0, 1, 2, 3, 4, 5}};
    auto d = std::make_shared<tarn_ubatch::data_t>();
    {
        // six tokens of sequence 0 at positions 0 .. 5
        tarn_batch_allocr balloc(1, false);
        tarn_batch_ext b = *batch;
        for (int i = 0; i < 6; i++) {
            tarn_batch_ext_add_token(&b, 0, (tarn_token) i);
            const tarn_pos p = i;
            tarn_batch_ext_set_pos_multi(&b, i, &p);
        }
        tarn_log_capture quiet;
        ASSERT_TRUE(balloc.init(b, model->vocab, false));
        balloc.split_reset();
        kv->apply_ubatch(si, balloc.split_in_order(6));
    }
    EXPECT_TRUE(kv->seq_rm(0, 0, 2));
    kv->seq_add(0, 2, -1, -2);
    ASSERT_TRUE(kv->get_has_shift());

    tarn_batch_ext_add_token(batch.get(), 0, 7);
    const tarn_pos p = 4;
    tarn_batch_ext_set_pos_multi(batch.get(), 0, &p);
    for (int attempt = 0; attempt < 2; attempt++) {
        tarn_log_capture log;
        EXPECT_EQ(tarn_process(ctx, 1, batch.get()), -3);
        EXPECT_TRUE(log.contains("update: failed to allocate compute graph for K-shift\n"));
        EXPECT_TRUE(log.contains("memory_update: failed to apply memory update\n"));
        EXPECT_TRUE(kv->get_has_shift());
        EXPECT_EQ(kv->seq_pos_max(0), 3);
        EXPECT_EQ(kv->get_cells(0).get_used(), 4u);
        EXPECT_EQ(kv->get_cells(0).get_shift(2), -2);
    }
}

// An abort requested while the K-shift runs does not stop it halfway (that would leave some
// layers turned while the shifts stay pending); the batch's own computation is aborted.
TEST_F(KvShift, AbortLeavesTheShiftWhole) {
    auto model = load_key_model();
    ASSERT_TRUE(model);
    bool abort_flag = false;
    key_context kc(model.get(), NABLA_TYPE_F16, &abort_flag);
    ASSERT_NE(kc.ctx(), nullptr);
    const int N = 20;
    const int K = 5;
    const std::vector<tarn_token> toks = tokens_of(N + 1);
    ASSERT_EQ(kc.decode(std::vector<tarn_token>(toks.begin(), toks.begin() + N), range_pos(0, N)), 0);
    EXPECT_TRUE(kc.kv().seq_rm(0, 0, K));
    kc.kv().seq_add(0, K, -1, -K);

    abort_flag = true;
    {
        tarn_log_capture quiet;
        EXPECT_EQ(kc.decode({toks[N]}, {N - K}), 2);
    }
    abort_flag = false;
    EXPECT_FALSE(kc.kv().get_has_shift());
    EXPECT_EQ(kc.kv().seq_pos_max(0), N - K - 1);

    key_context fresh(model.get(), NABLA_TYPE_F16);
    ASSERT_EQ(fresh.decode(std::vector<tarn_token>(toks.begin() + K, toks.begin() + N), range_pos(0, N - K)), 0);
    for (int32_t il = 0; il < 2; il++) {
        EXPECT_LE(compare(kc.k_rows(il, K, N - K), fresh.k_rows(il, 0, N - K)).max_abs, 1e-2);
    }
}

// A model without rope has nothing to re-rope: the update consumes the shifts without a graph
// and counts as done, so decoding goes on.
TEST_F(KvShift, RopelessModelResetsShiftsWithoutAGraph) {
    auto model = load_key_model();
    ASSERT_TRUE(model);
    key_context kc(model.get(), NABLA_TYPE_F16);
    ASSERT_NE(kc.ctx(), nullptr);
    ASSERT_EQ(kc.decode(tokens_of(8), range_pos(0, 8)), 0);
    const auto before = kc.k_rows(1, 0, 8);
    model->hparams.rope_layers.fill(0);
    kc.kv().seq_add(0, 0, -1, 3);
    tarn_memory_context_ptr mctx = kc.kv().init_update(kc.ctx(), false);
    ASSERT_EQ(mctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(mctx->apply());
    EXPECT_FALSE(kc.kv().get_has_shift());
    EXPECT_EQ(kc.kv().seq_pos_max(0), 10);
    EXPECT_EQ(compare(kc.k_rows(1, 0, 8), before).max_abs, 0.0);
    model->hparams.rope_layers.fill(1);
}
