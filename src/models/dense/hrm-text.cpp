// "hrm_text": two small transformer stacks (low level L, high level H) run in nested cycles over
// two hidden states. Every run of a stack has cache layers of its own (the file's block count is
// the number of cache slots), while the weights of each stack are stored once and shared by all
// of its runs.
#include "dense.h"

#include <cmath>
#include <stdexcept>

void tarn_model_hrm_text::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key(LLM_KV_HRM_LAYERS_PER_STACK, hp.hrm_layers_per_stack);
    ml.get_key(LLM_KV_HRM_H_CYCLES, hp.hrm_h_cycles);
    ml.get_key(LLM_KV_HRM_L_CYCLES, hp.hrm_l_cycles);
    // refused at load rather than aborting the process
    if (hp.hrm_layers_per_stack == 0) {
        throw std::runtime_error("NABLA_ASSERT(hparams.n_hrm_layers_per_stack > 0) failed");
    }
    if (hp.hrm_h_cycles == 0) {
        throw std::runtime_error("NABLA_ASSERT(hparams.n_hrm_h_cycles > 0) failed");
    }
    if (hp.hrm_l_cycles == 0) {
        throw std::runtime_error("NABLA_ASSERT(hparams.n_hrm_l_cycles > 0) failed");
    }
    const uint64_t m = hp.hrm_layers_per_stack, H = hp.hrm_h_cycles, L = hp.hrm_l_cycles;
    const uint64_t slots = m * (L + 1) * H;
    const uint32_t n_block = hp.n_layer();
    if (!(m < n_block && H <= 256 && L < 512 && slots == n_block)) {
        throw std::runtime_error(tarn_format(
            "hrm: cache-slot count %llu (layers_per_stack %u, h_cycles %u, l_cycles %u) does not match block_count %u",
            (unsigned long long) slots, hp.hrm_layers_per_stack, hp.hrm_h_cycles, hp.hrm_l_cycles, n_block));
    }
    type = tarn_model_type_code(hp.n_embd == 1536 ? "1B" : "?B");
}

void tarn_model_hrm_text::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * mb = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hp.n_head(0);
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_ff = hp.n_ff(0);
    const int m = (int) hp.hrm_layers_per_stack;
    const int H = (int) hp.hrm_h_cycles;
    const int L = (int) hp.hrm_l_cycles;

    tok_embd = tarn_arch_tensor(mb, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tarn_create_tied_output(mb, n_embd, n_vocab);
    // a repeating tensor without a number in its name: the block number only places it
    z_l_init = tarn_arch_tensor(mb, LLM_TENSOR_HRM_Z_L_INIT, nullptr, 0, {n_embd});

    // the file's blocks 0..m-1 are the L stack, m..2m-1 the H stack (no norm weights: every norm
    // of this architecture is a plain RMS normalisation)
    auto create_block = [&](tarn_layer & layer, int b) {
        create_tensor_qkv(mb, layer, b, n_embd, n_head * n_embd_head_k, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wqkv_gate = tarn_arch_tensor(mb, LLM_TENSOR_ATTN_GATE, "weight", b, {n_embd, n_head * n_embd_head_k});
        layer.wo = tarn_arch_tensor(mb, LLM_TENSOR_ATTN_OUTPUT, "weight", b, {n_head * n_embd_head_k, n_embd});
        layer.ffn_gate = tarn_arch_tensor(mb, LLM_TENSOR_FFN_GATE, "weight", b, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(mb, LLM_TENSOR_FFN_DOWN, "weight", b, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(mb, LLM_TENSOR_FFN_UP, "weight", b, {n_embd, n_ff});
    };
    for (int t = 0; t < H; t++) {
        for (int k = 0; k <= L; k++) {
            const size_t s = (size_t) m * (size_t) (t * (L + 1) + k);
            for (int i = 0; i < m; i++) {
                if (t == 0 && k == 0) {
                    create_block(layers[s + i], i);
                } else if (t == 0 && k == L) {
                    create_block(layers[s + i], m + i);
                } else {
                    // later runs share the weights of the first run of their stack
                    layers[s + i] = layers[(k < L ? 0 : (size_t) m * (size_t) L) + i];
                }
            }
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_hrm_text::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

struct nabla_tensor * tarn_model_hrm_text::graph::build_hrm_stack(llm_graph_input_attn_kv * inp_attn,
                                                                  struct nabla_tensor * inp_pos,
                                                                  struct nabla_tensor * x, int base) {
    const int m = (int) hparams.hrm_layers_per_stack;
    const int64_t n_embd_head = hparams.n_embd_head_k(0);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    for (int i = 0; i < m; i++) {
        const int c = base + i;
        const tarn_layer & layer = model->layers[c];
        struct nabla_tensor * h = build_norm(x, nullptr, nullptr, LLM_NORM_RMS, c);
        cb(h, "attn_norm", c);
        struct nabla_tensor * g = build_lora_mm(layer.wqkv_gate, h);
        cb(g, "attn_gate_proj", c);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, h, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), c);
        // the rope parameters are those of the position inside the stack, not of the cache slot
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, i);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, i);
        cb(Q, "Qcur", c);
        cb(K, "Kcur", c);
        struct nabla_tensor * a =
            build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, c);
        cb(a, "attn_pregate", c);
        struct nabla_tensor * s = nabla_sigmoid(ctx0, g);
        cb(s, "attn_gate_sigmoid", c);
        a = nabla_mul(ctx0, a, s);
        cb(a, "attn_gated", c);
        struct nabla_tensor * o = build_lora_mm(layer.wo, a, layer.wo_s);
        cb(o, "attn_out", c);
        struct nabla_tensor * x1 = nabla_add(ctx0, o, x);
        cb(x1, "attn_add", c);
        struct nabla_tensor * h2 = build_norm(x1, nullptr, nullptr, LLM_NORM_RMS, c);
        cb(h2, "ffn_norm", c);
        struct nabla_tensor * f = build_ffn(h2, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr,
                                            layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, c);
        cb(f, "ffn_out", c);
        struct nabla_tensor * x2 = nabla_add(ctx0, f, x1);
        cb(x2, "ffn_add", c);
        x = build_cvec(x2, c);
        cb(x, "l_out", c);
    }
    x = build_norm(x, nullptr, nullptr, LLM_NORM_RMS, base);
    cb(x, "stack_norm", base);
    return x;
}

tarn_model_hrm_text::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_hrm_text *>(model);
    const int m = (int) hparams.hrm_layers_per_stack;
    const int H = (int) hparams.hrm_h_cycles;
    const int L = (int) hparams.hrm_l_cycles;

    struct nabla_tensor * x = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // zL starts as the learned initial state; the first addition broadcasts it over the tokens
    struct nabla_tensor * zH = x;
    struct nabla_tensor * zL = self->z_l_init;
    for (int t = 0; t < H; t++) {
        for (int j = 0; j < L; j++) {
            zL = build_hrm_stack(inp_attn, inp_pos, nabla_add(ctx0, zH, zL), m * (t * (L + 1) + j));
        }
        zH = build_hrm_stack(inp_attn, inp_pos, nabla_add(ctx0, zH, zL), m * (t * (L + 1) + L));
    }
    if (inp_out_ids != nullptr) {
        zH = nabla_get_rows(ctx0, zH, inp_out_ids);
    }
    // the last stack run ended with its stack norm
    cb(zH, "result_norm", -1);
    res->t_embd = zH;
    struct nabla_tensor * logits = build_lora_mm(model->output, zH, model->output_s);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

extern const tarn_arch_record tarn_arch_record_hrm_text = {{LLM_ARCH_HRM_TEXT}, tarn_arch_make<tarn_model_hrm_text>};
