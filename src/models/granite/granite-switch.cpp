// "graniteswitch": a dense Granite decoder whose every projection carries a bank of low-rank
// adapters inside the model file, one chosen per token in the graph. Special activate tokens
// switch the text that follows (and themselves) to their adapter; the choice is computed by an
// extra single-head attention layer over the KV cache (the router layer), so the adapter in force
// lasts across micro-batches and follows the cache's sequence operations with no host state.
#include "granite.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

// The router's per-token rows: the fed token (activate tokens replaced by their substitutes),
// the key (+gain for an activate token, -gain otherwise), the value (its adapter index or 0) and
// a query of 1.
struct llm_graph_input_switch : llm_graph_input_i {
    // The model pointer is borrowed, so the model must outlive the graph input that holds it.
    explicit llm_graph_input_switch(const tarn_model_granite_switch * m) : model(m) {}

    // Turns the micro-batch's token ids into the four router rows. With activate tokens {100,
    // 101}, substitutes {5, 6} and gain g, the input 7, 101, 8 gives tokens 7, 6, 8, keys -g, +g,
    // -g, values 0, 2, 0 and queries 1, 1, 1. It reads ubatch->token without a test; the graph
    // constructor has already refused a batch that has none.
    void set_input(const tarn_ubatch * ubatch) override {
        const uint32_t n = ubatch->n_tokens;
        std::vector<int32_t> tokens(n);
        std::vector<float> keys(n), values(n), queries(n, 1.0f);
        for (uint32_t i = 0; i < n; i++) {
            const int32_t t = ubatch->token[i];
            auto a = model->adapter_by_token.find(t);
            if (a != model->adapter_by_token.end()) {
                // The query is 1 and the router runs with scale 1, so the key itself is the
                // attention score. An activate token therefore outscores an ordinary one by twice
                // the gain before the softmax.
                keys[i] = model->router_gain;
                values[i] = (float) a->second;
            } else {
                keys[i] = -model->router_gain;
                values[i] = 0.0f;
            }
            // The lookup uses the original id, as the one above does; both maps are filled with
            // the same keys.
            auto s = model->substitute_by_token.find(t);
            tokens[i] = s != model->substitute_by_token.end() ? s->second : t;
        }
        // The copies assume tensors of n elements with four bytes each, which is how the graph
        // constructor creates them from n_tokens.
        nabla_backend_tensor_set(router_tokens, tokens.data(), 0, n * sizeof(int32_t));
        nabla_backend_tensor_set(router_keys, keys.data(), 0, n * sizeof(float));
        nabla_backend_tensor_set(router_values, values.data(), 0, n * sizeof(float));
        nabla_backend_tensor_set(router_queries, queries.data(), 0, n * sizeof(float));
    }

    // These four stay null until the graph constructor assigns them, which must happen before
    // set_input runs.
    struct nabla_tensor * router_tokens = nullptr;    // I32 [n_tokens]
    struct nabla_tensor * router_keys = nullptr;      // F32 [n_tokens]
    struct nabla_tensor * router_values = nullptr;    // F32 [n_tokens]
    struct nabla_tensor * router_queries = nullptr;   // F32 [n_tokens]
    const tarn_model_granite_switch * model;
};

}   // namespace

// Reads the shared scales, turns the adapter token lists into lookup maps, then appends the router
// layer to the layer arrays. The order matters: n_block is taken before n_layer_all grows, and the
// checks stand before the loops and array writes that rely on them.
void tarn_model_granite_switch::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    tarn_granite_read_scales(hp, ml);
    hp.rope_finetuned = true;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);
    hp.rope_layers.fill(hp.rope_finetuned ? 1 : 0);
    const uint32_t n_block = hp.n_layer();
    if (n_block == 40) {
        type = tarn_model_type_code(hp.n_embd == 4096 ? "8B" : "3B");
    } else {
        type = tarn_model_type_code(n_block == 64 ? "30B" : "?B");
    }
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    // Adapter count and rank must be in the file, while the gain may be left out and then keeps
    // its preset value.
    ml.get_key(LLM_KV_ADAPTERS_COUNT, n_adapters);
    ml.get_key(LLM_KV_ADAPTERS_LORA_RANK, lora_rank);
    ml.get_key(LLM_KV_ADAPTERS_ROUTER_GAIN, router_gain, false);
    // Count and rank both become tensor dimensions in load_arch_tensors, so they are bounded
    // first: 4096 passes, 4097 is refused.
    if (n_adapters > 4096) {
        throw std::runtime_error(tarn_format("graniteswitch: invalid adapter count %u", n_adapters));
    }
    if (lora_rank > 4096) {
        throw std::runtime_error(tarn_format("graniteswitch: invalid lora rank %u", lora_rank));
    }
    std::vector<int32_t> activate, substitute;
    ml.get_arr(LLM_KV_ADAPTERS_TOKEN_IDS_ACTIVATE, activate);
    ml.get_arr(LLM_KV_ADAPTERS_TOKEN_IDS_SUBSTITUTE, substitute);
    // The loop below indexes both arrays up to n_adapters, so a shorter one would be read past its
    // end.
    if (activate.size() != n_adapters || substitute.size() != n_adapters) {
        throw std::runtime_error(
            tarn_format("graniteswitch: adapter token id arrays (%zu activate, %zu substitute) do not match adapter "
                        "count %u",
                        activate.size(), substitute.size(), n_adapters));
    }
    // Clearing first keeps entries of an earlier load from surviving into this one.
    adapter_by_token.clear();
    substitute_by_token.clear();
    for (uint32_t i = 0; i < n_adapters; i++) {
        // Indices start at 1 because 0 stands for no adapter chosen, the value ordinary tokens
        // carry in the router. Activate ids {100, 101} map to 1 and 2. If an id occurs twice, the
        // later entry replaces the earlier one in both maps.
        adapter_by_token[activate[i]] = (int32_t) i + 1;
        substitute_by_token[activate[i]] = substitute[i];
    }
    // The router takes index n_block, one behind the last block, so a count equal to the limit
    // already leaves no room for it. The test must precede the array writes below.
    if (n_block >= TARN_MAX_LAYERS) {
        throw std::runtime_error(tarn_format("graniteswitch: block count %u exceeds TARN_MAX_LAYERS", n_block));
    }
    // the router layer sits behind the file's blocks: one head, no feed-forward block, no rope,
    // and (through no_rope_layer) a KV cache layer of its own
    const uint32_t R = n_block;
    // With 40 blocks in the file, R is 40 and the total becomes 41.
    hp.n_layer_all = n_block + 1;
    hp.n_layer_nextn = 1;
    hp.n_head_arr[R] = 1;
    hp.n_head_kv_arr[R] = 1;
    hp.n_ff_arr[R] = 0;
    // The graph constructor reads the router's index back from this field and refuses a negative
    // one.
    hp.no_rope_layer = (int32_t) R;
}

// Creates the base weights and, beside each projection, a bank of adapter factors. Head counts and
// widths are taken from layer 0 and applied to the whole stack.
void tarn_model_granite_switch::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_q = hp.n_head(0) * hp.n_embd_head_k(0);
    const int64_t n_kv = hp.n_embd_k_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    // Slot 0 belongs to tokens with no adapter chosen, so three adapters need four slots, numbered
    // 0 to 3.
    const int64_t A1 = (int64_t) n_adapters + 1;
    const int64_t r = lora_rank;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // A substitute id later serves as a row index into tok_embd, so one outside the vocabulary
    // must be stopped here.
    for (const auto & kv : substitute_by_token) {
        if (kv.second < 0 || kv.second >= n_vocab) {
            throw std::runtime_error(
                tarn_format("graniteswitch: substitute token id %d out of range [0, %d)", kv.second, (int) n_vocab));
        }
    }
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);

    // Sized before the loop takes references into it. The router layer gets no bank, as it has no
    // learned projections.
    adapters.assign(hp.n_layer(), {});
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // Query, key and value share one matrix, laid out in that order. With n_q 4096 and n_kv
        // 1024 it has 4096 + 2 * 1024 = 6144 output columns, and build_switch_attention relies on
        // this order when it slices them.
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, n_q + 2 * n_kv});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        adapter_bank & a = adapters[il];
        // Each pair factors a projection through the rank: a maps n_in to r, b maps r to n_out,
        // and the third dimension selects the adapter. For n_in 2560, rank 16 and four slots, a is
        // {2560, 16, 4}.
        auto pair = [&](adapter_pair & p, tarn_tensor_id id, int64_t n_in, int64_t n_out) {
            p.a = tarn_arch_tensor(m, id, "lora_a", il, {n_in, r, A1});
            p.b = tarn_arch_tensor(m, id, "lora_b", il, {r, n_out, A1});
        };
        // The adapters stay separate for query, key and value although the base matrix is fused,
        // so the graph must split the base result before adding them.
        pair(a.q, LLM_TENSOR_ATTN_Q, n_embd, n_q);
        pair(a.k, LLM_TENSOR_ATTN_K, n_embd, n_kv);
        pair(a.v, LLM_TENSOR_ATTN_V, n_embd, n_kv);
        pair(a.o, LLM_TENSOR_ATTN_OUTPUT, n_q, n_embd);
        pair(a.gate, LLM_TENSOR_FFN_GATE, n_embd, n_ff);
        pair(a.up, LLM_TENSOR_FFN_UP, n_embd, n_ff);
        pair(a.down, LLM_TENSOR_FFN_DOWN, n_ff, n_embd);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_granite_switch::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Computes b(a(x)) with each row of x using the adapter its id names. Reshaping x to {n_in, 1,
// n_rows} and ids to {1, n_rows} makes every row a batch of its own, so one multiplication can mix
// adapters. ids needs exactly one entry per row of x, within the bank's slots. No extra rank or
// alpha factor is applied to the product.
struct nabla_tensor * tarn_model_granite_switch::graph::build_adapter_delta(const adapter_pair & p,
                                                                            struct nabla_tensor * x,
                                                                            struct nabla_tensor * ids) const {
    const int64_t n_in = x->ne[0], n_rows = x->ne[1];
    struct nabla_tensor * x3 = nabla_reshape_3d(ctx0, x, n_in, 1, n_rows);
    struct nabla_tensor * ids2 = nabla_reshape_2d(ctx0, ids, 1, n_rows);
    struct nabla_tensor * y = nabla_mul_mat_id(ctx0, p.b, nabla_mul_mat_id(ctx0, p.a, x3, ids2), ids2);
    // Drops the middle dimension of 1, so the delta has the same shape as the base projection it
    // is added to.
    return nabla_reshape_2d(ctx0, y, p.b->ne[1], n_rows);
}

// Runs one decoder layer's attention with adapters on all four projections. x is the normed input;
// the returned rows are not yet scaled or added to the residual, which build_switch_ffn does.
struct nabla_tensor * tarn_model_granite_switch::graph::build_switch_attention(struct nabla_tensor * x,
                                                                               struct nabla_tensor * inp_pos,
                                                                               struct nabla_tensor * ids,
                                                                               llm_graph_input_attn_kv * inp_attn,
                                                                               int64_t n_embd_head, int il) const {
    const auto * self = static_cast<const tarn_model_granite_switch *>(model);
    const tarn_layer & layer = model->layers[il];
    const adapter_bank & a = self->adapters[il];
    const int64_t h = hparams.n_head(il), hk = hparams.n_head_kv(il), n = x->ne[1];
    struct nabla_tensor * qkv = nabla_mul_mat(ctx0, layer.wqkv, x);
    cb(qkv, "wqkv", il);
    const size_t es = nabla_element_size(qkv);
    // The views keep the stride of the full fused row, so nabla_cont packs them. With head size
    // 64, 40 query heads and 8 KV heads, the query is columns 0 to 2559, the key starts at 64 * 40
    // = 2560 and the value at 64 * 48 = 3072. Offsets are in bytes, hence the factor es.
    struct nabla_tensor * Q = nabla_cont(ctx0, nabla_view_2d(ctx0, qkv, n_embd_head * h, n, qkv->nb[1], 0));
    struct nabla_tensor * K =
        nabla_cont(ctx0, nabla_view_2d(ctx0, qkv, n_embd_head * hk, n, qkv->nb[1], es * n_embd_head * h));
    struct nabla_tensor * V =
        nabla_cont(ctx0, nabla_view_2d(ctx0, qkv, n_embd_head * hk, n, qkv->nb[1], es * n_embd_head * (h + hk)));
    // Deltas are added while the rows are still flat, since build_adapter_delta returns {n_out,
    // n}; the split into heads follows.
    Q = nabla_add(ctx0, Q, build_adapter_delta(a.q, x, ids));
    K = nabla_add(ctx0, K, build_adapter_delta(a.k, x, ids));
    V = nabla_add(ctx0, V, build_adapter_delta(a.v, x, ids));
    Q = nabla_reshape_3d(ctx0, Q, n_embd_head, h, n);
    K = nabla_reshape_3d(ctx0, K, n_embd_head, hk, n);
    V = nabla_reshape_3d(ctx0, V, n_embd_head, hk, n);
    // Rotation comes after the adapters so that it acts on the final query and key. The value is
    // left alone, as rope only affects how positions are matched.
    if (inp_pos != nullptr && hparams.has_rope((uint32_t) il)) {
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
    }
    cb(Q, "Qcur", il);
    cb(K, "Kcur", il);
    cb(V, "Vcur", il);
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);
    // The output weights are passed as null because the output adapter needs the joined heads as
    // its own input. The base projection and its delta are then applied by hand to the same o.
    struct nabla_tensor * o =
        build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
    cb(o, "attn_pre_o", il);
    struct nabla_tensor * out = nabla_add(ctx0, nabla_mul_mat(ctx0, layer.wo, o), build_adapter_delta(a.o, o, ids));
    cb(out, "attn_out", il);
    return out;
}

// Adds the attention branch to the residual, then runs the gated feed-forward block and adds that
// too. attn, residual and ids must have the same number of rows, which the last layer's row
// selection has to preserve.
struct nabla_tensor * tarn_model_granite_switch::graph::build_switch_ffn(struct nabla_tensor * attn,
                                                                         struct nabla_tensor * residual,
                                                                         struct nabla_tensor * ids, int il) const {
    const auto * self = static_cast<const tarn_model_granite_switch *>(model);
    const tarn_layer & layer = model->layers[il];
    const adapter_bank & a = self->adapters[il];
    // A zero scale means the branch is added as it is; the same test guards the feed-forward
    // branch further down.
    if (hparams.f_residual_scale != 0.0f) {
        attn = nabla_scale(ctx0, attn, hparams.f_residual_scale);
    }
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, attn, residual);
    cb(ffn_inp, "ffn_inp", il);
    struct nabla_tensor * c = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(c, "ffn_norm", il);
    // Gate and up projections get their deltas before the activation, so an adapter changes the
    // gating itself and not just the output.
    struct nabla_tensor * g =
        nabla_add(ctx0, nabla_mul_mat(ctx0, layer.ffn_gate, c), build_adapter_delta(a.gate, c, ids));
    struct nabla_tensor * u = nabla_add(ctx0, nabla_mul_mat(ctx0, layer.ffn_up, c), build_adapter_delta(a.up, c, ids));
    struct nabla_tensor * mid = nabla_mul(ctx0, nabla_silu(ctx0, g), u);
    // The down adapter reads mid, the input of its own base projection, rather than the normed c.
    struct nabla_tensor * d =
        nabla_add(ctx0, nabla_mul_mat(ctx0, layer.ffn_down, mid), build_adapter_delta(a.down, mid, ids));
    cb(d, "ffn_out", il);
    if (hparams.f_residual_scale != 0.0f) {
        d = nabla_scale(ctx0, d, hparams.f_residual_scale);
    }
    struct nabla_tensor * out = build_cvec(nabla_add(ctx0, d, ffn_inp), il);
    cb(out, "l_out", il);
    return out;
}

// Builds the graph in dependency order: input checks, router rows, router attention, adapter ids,
// then the decoder layers and the head. The router must come before the layers because each of
// them takes its adapter choice from ids.
tarn_model_granite_switch::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_granite_switch *>(model);
    // the adapters are chosen from token ids: other input is refused as a decode error
    if (ubatch.is_mixed()) {
        throw std::runtime_error("mixed token/embd ubatch is not supported here");
    }
    if (ubatch.token == nullptr) {
        throw std::runtime_error("granite-switch requires token input");
    }
    // One head size serves for keys, values, rope and the width of the router's rows, so the
    // checks below insist that these agree.
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    if (n_embd_head != (int64_t) hparams.n_embd_head_k(0)) {
        throw std::runtime_error("NABLA_ASSERT(n_embd_head == hparams.n_embd_head_k()) failed");
    }
    if (n_embd_head != (int64_t) hparams.n_rot(0)) {
        throw std::runtime_error("NABLA_ASSERT(n_embd_head == n_rot) failed");
    }
    tarn_require_memory(*this);

    // The result takes ownership of the input object by the move below. The raw pointer sw is
    // fetched before that, because inp is empty afterwards while its tensors are still needed.
    auto inp = std::make_unique<llm_graph_input_switch>(self);
    inp->router_tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    inp->router_keys = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_tokens);
    inp->router_values = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_tokens);
    inp->router_queries = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_tokens);
    for (struct nabla_tensor * t : {inp->router_tokens, inp->router_keys, inp->router_values, inp->router_queries}) {
        nabla_set_input(t);
    }
    llm_graph_input_switch * sw = inp.get();
    res->add_input(std::move(inp));

    // Looks up the rewritten tokens, so an activate token enters the decoder as its substitute's
    // embedding while the router still sees it as a switch.
    struct nabla_tensor * inpL = nabla_get_rows(ctx0, model->tok_embd, sw->router_tokens);
    if (hparams.f_embedding_scale != 0.0f) {
        inpL = nabla_scale(ctx0, inpL, hparams.f_embedding_scale);
    }
    cb(inpL, "inp_embd", -1);
    struct nabla_tensor * inp_pos = hparams.has_rope(0) ? build_inp_pos() : nullptr;
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();

    // the router: one head of width n_embd_head holding its one value in the first element
    const int32_t R = hparams.no_rope_layer;
    if (R < 0) {
        throw std::runtime_error("NABLA_ASSERT(R >= 0) failed");
    }
    // Turns n_tokens scalars into {n_embd_head, 1, n_tokens}, with zeros after the first element.
    // The dot product of a query and a key is then 1 times plus or minus the gain.
    auto router_row = [&](struct nabla_tensor * t) {
        return nabla_pad(ctx0, nabla_reshape_3d(ctx0, t, 1, 1, n_tokens), (int) n_embd_head - 1, 0, 0, 0);
    };
    // The scale is 1.0 rather than kq_scale, so the gain reaches the softmax unreduced. Take a
    // gain of 10 and one activate token of adapter 2 among 1000 visible tokens: its weight is
    // about 0.999998, and the blended value about 1.999996.
    struct nabla_tensor * rout =
        build_attn(inp_attn, nullptr, nullptr, nullptr, router_row(sw->router_queries), router_row(sw->router_keys),
                   router_row(sw->router_values), nullptr, nullptr, nullptr, 1.0f, R);
    cb(rout, "router_out", R);
    // The router's answer sits in the first element of each row, so a view one element wide picks
    // it out; the copy makes it contiguous for the reshape.
    struct nabla_tensor * ids = nabla_view_2d(ctx0, rout, 1, n_tokens, rout->nb[1], 0);
    ids = nabla_reshape_1d(ctx0, nabla_cont(ctx0, ids), n_tokens);
    // Attention returns a blend just short of a whole number, so 1.999996 must be rounded to 2,
    // where plain truncation would give 1. The clamp keeps the index within the bank's slots.
    ids = nabla_round(ctx0, nabla_clamp(ctx0, ids, 0.0f, (float) self->n_adapters));
    ids = nabla_cast(ctx0, ids, NABLA_TYPE_I32);
    cb(ids, "adapter_ids", -1);

    struct nabla_tensor * out_ids = build_inp_out_ids();
    // Its own loop: every projection adds the low-rank adapter its token's router choice picks.
    for (int il = 0; il < (int) n_layer; il++) {
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_norm(inpL, model->layers[il].attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        cur = build_switch_attention(cur, inp_pos, ids, inp_attn, n_embd_head, il);
        // The last attention ran on all tokens; from here only rows with a requested output go on.
        // ids must shrink along with cur and inpL, or the feed-forward adapters would get a
        // different row count. With five tokens, ids {0, 2, 2, 2, 2} and output row 4, one row
        // with id 2 remains.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
            // Row selection works on the second dimension, so the flat list is first shaped into
            // rows of one element and flattened again afterwards.
            ids = nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, ids, 1, ids->ne[0]), out_ids);
            ids = nabla_reshape_1d(ctx0, ids, ids->ne[1]);
        }
        inpL = build_switch_ffn(cur, inpL, ids, il);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // Stored before the head is applied, so embeddings are the normed hidden rows and not the
    // logits.
    res->t_embd = cur;
    struct nabla_tensor * logits = build_lora_mm(model->output, cur, model->output_s);
    logits = nabla_scale(ctx0, logits, 1.0f / hparams.f_logit_scale);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// Ties the architecture id to a factory for this model class; extern gives the const record
// external linkage.
extern const tarn_arch_record tarn_arch_record_granite_switch = {{LLM_ARCH_GRANITESWITCH},
                                                                 tarn_arch_make<tarn_model_granite_switch>};
