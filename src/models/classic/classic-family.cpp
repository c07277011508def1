// The classic pre-norm decoder family: stablelm, starcoder, starcoder2, xverse, refact, plamo and
// pockettts. The decoder recipe builds five of the graphs (the layer-normed GELU members through
// tarn_classic_gelu_recipe, which codeshell and bloom in their own files use too); stablelm and plamo
// share a loop of their own.
#include "classic.h"
#include "models/tarn/tarn.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// stablelm and plamo keep a loop of their own: their feed-forward block may read the attention
// norm's output (plamo's always, beside the attention; a stablelm layer's when it has no norm of its
// own), and stablelm's optional Q/K layer norms take the plain names.
void build_shared_norm_graph(llm_graph_context & g, const tarn_model & model) {
    const tarn_hparams & hparams = g.hparams;
    // This flag selects the variant throughout: plamo uses RMS norms without biases, stablelm
    // layer norms with them.
    const bool plamo = model.arch == LLM_ARCH_PLAMO;
    const int32_t norm = plamo ? LLM_NORM_RMS : LLM_NORM_LAYER;
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // One head size serves Q, K and V below and also sets kq_scale, so differing key and value
    // sizes stop the build here.
    if (n_embd_head != (int64_t) hparams.n_embd_head_k(0)) {
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
    }
    // Tested for plamo alone; a stablelm model may have a rotary dimension that differs from its
    // head size.
    if (plamo && n_embd_head != (int64_t) hparams.n_rot(0)) {
        throw std::runtime_error("n_embd_head == n_rot");
    }
    tarn_require_memory(g);
    nabla_context * ctx0 = g.ctx0;

    struct nabla_tensor * inpL = g.build_inp_embd(model.tok_embd);
    struct nabla_tensor * inp_pos = g.build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = g.build_attn_inp_kv();
    struct nabla_tensor * out_ids = g.build_inp_out_ids();
    // The usual dot-product attention scale: a head size of 64 gives 1 / 8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: the feed-forward block may read the attention norm's output instead of its own norm.
    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        struct nabla_tensor * cur = g.build_norm(inpL, layer.attn_norm, plamo ? nullptr : layer.attn_norm_b, norm, il);
        g.cb(cur, "attn_norm", il);
        // Kept because cur is about to become the attention output, while the feed-forward block
        // may still need the normed input.
        struct nabla_tensor * attn_in = cur;

        llm_graph_qkv qkv;
        g.build_qkv_simple(qkv, layer, cur, n_embd_head, g.n_head, g.n_head_kv, il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        // Applied before the rotation, on heads already split out, which is why the weight has the
        // shape {head size, head count}. The tensor is optional at load, and a null pointer leaves
        // Q as projected. K is handled the same way with its own head count; V is neither normed
        // nor rotated.
        if (!plamo && layer.attn_q_norm != nullptr) {
            Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_LAYER, il);
            g.cb(Q, "Qcur", il);
        }
        if (!plamo && layer.attn_k_norm != nullptr) {
            K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_LAYER, il);
            g.cb(K, "Kcur", il);
        }
        Q = g.build_rope(Q, inp_pos, il);
        K = g.build_rope(K, inp_pos, il);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        g.cb(qkv.V, "Vcur", il);
        cur =
            g.build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);

        // In the last layer just the requested rows go on, which spares the feed-forward block and
        // the head the rest: 512 tokens with one requested output leave one row. This must follow
        // the attention, which needs the other tokens' keys and values. The three tensors have to
        // be cut together, because they are added or fed to the same block below and their row
        // counts must agree.
        if (il == (int) g.n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
            attn_in = nabla_get_rows(ctx0, attn_in, out_ids);
        }

        // Gated block: SiLU of the gate projection times the up projection, then ffn_down. It
        // captures the layer by reference and is called within the same iteration.
        auto ffn = [&](struct nabla_tensor * x) {
            return g.build_ffn(x, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                               nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        };

        struct nabla_tensor * out = nullptr;
        if (plamo) {
            struct nabla_tensor * ffn_out = ffn(attn_in);
            g.cb(ffn_out, "ffn_out", il);
            // Parallel form: inpL + attention + feed-forward, both branches having read the same
            // normed input.
            out = nabla_add(ctx0, nabla_add(ctx0, ffn_out, cur), inpL);
        } else {
            struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
            g.cb(ffn_inp, "ffn_inp", il);
            // Fallback for a layer without a feed-forward norm. The block then reads the attention
            // norm's output, so the sum becomes inpL + attention + ffn(attn_in), the same as
            // plamo's. With a norm, the block reads the attention result plus residual instead,
            // and the layer is sequential.
            struct nabla_tensor * x = attn_in;
            if (layer.ffn_norm != nullptr) {
                x = g.build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_LAYER, il);
                g.cb(x, "ffn_norm", il);
            }
            struct nabla_tensor * ffn_out = ffn(x);
            g.cb(ffn_out, "ffn_out", il);
            out = nabla_add(ctx0, ffn_out, ffn_inp);
        }
        // The control vector step comes last, so its result is what the next layer takes as input.
        out = g.build_cvec(out, il);
        g.cb(out, "l_out", il);
        inpL = out;
    }

    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, plamo ? nullptr : model.output_norm_b, norm, -1);
    g.cb(cur, "result_norm", -1);
    // Stored before the head is applied, so callers that want embeddings get the normed rows.
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

// The weights of a member from its column: norms (with biases when it has them), Q/K/V, output
// projection, feed-forward norm and block. refact uses the base decoder's set instead.
struct classic_columns {
    // Covers the attention norm and the feed-forward norm alike.
    bool norm_bias;
    bool out_bias;
    bool ffn_bias;
    bool gate;
    // Values from 0 up are passed on as tensor flags: 0 asks for the norm plainly,
    // TENSOR_NOT_REQUIRED lets a layer go without.
    int ffn_norm_flags;   // -1: none
    // Handed to create_tensor_qkv; starcoder's fused branch does not read it.
    int qkv_flags;
};

// Creates the per-layer weights in m->layers, which must already hold n_layer entries. Widths come
// from layer 0 and are used for each layer, so a model with varying layer sizes does not fit here.
// Members whose column turns a weight off never request it, and the graph has to match: a block
// built with a gate needs c.gate set.
void create_classic_family_tensors(tarn_model_base * m, const classic_columns & c) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_gqa = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (c.norm_bias) {
            layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        }
        if (m->arch == LLM_ARCH_STARCODER) {
            // The fused width is n_embd for Q plus one K/V width each for K and V. With n_embd =
            // 2048 and a single shared K/V head of 128 it is 2048 + 2 * 128 = 2304.
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, n_embd + 2 * n_gqa});
            layer.bqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "bias", il, {n_embd + 2 * n_gqa});
        } else {
            // The value width is passed for both K and V, which relies on equal key and value head
            // sizes.
            create_tensor_qkv(m, layer, il, n_embd, n_embd, n_gqa, n_gqa, c.qkv_flags);
        }
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        if (c.out_bias) {
            layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        }
        // One row of weights per head, Q and K counted apart because grouped attention can have
        // fewer K heads. Both are optional, and build_shared_norm_graph tests each pointer on its
        // own.
        if (m->arch == LLM_ARCH_STABLELM) {
            const int64_t hk = hp.n_embd_head_k(0);
            layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk, (int64_t) hp.n_head(0)},
                                                 m->TENSOR_NOT_REQUIRED);
            layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il,
                                                 {hk, (int64_t) hp.n_head_kv(0)}, m->TENSOR_NOT_REQUIRED);
        }
        // Weight and bias get the same flags, so an optional norm is optional as a whole. Passing
        // -1 on as a flag would be meaningless, hence the test.
        if (c.ffn_norm_flags >= 0) {
            layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, c.ffn_norm_flags);
            if (c.norm_bias) {
                layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd}, c.ffn_norm_flags);
            }
        }
        if (c.gate) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        }
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        if (c.ffn_bias) {
            layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
            layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff});
        }
    }
}

// The model-level weights: embeddings, output norm (with its bias when the norms have one) and the
// head in one of three forms.
enum class head_form {
    // A separate output matrix, requested without the optional flag.
    required,
    // The choice is left to tarn_create_tied_output.
    tied_when_absent,
    // The token embedding matrix serves as the head, and no output tensor is looked for.
    tied
};

// Sets the weights outside the layers. The head has the same {n_embd, n_vocab} shape as the token
// embedding, which is what makes sharing one matrix possible.
void create_classic_family_head(tarn_model_base * m, bool norm_bias, head_form head) {
    const int64_t n_embd = m->hparams.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    if (norm_bias) {
        m->output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    }
    switch (head) {
        case head_form::required:
            m->output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
            break;
        case head_form::tied_when_absent: tarn_create_tied_output(m, n_embd, n_vocab); break;
        case head_form::tied:
            // Requests the embedding tensor a second time; the flag marks it as a repeated use of
            // a tensor already created above.
            m->output =
                tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, m->TENSOR_DUPLICATED);
            break;
    }
}

}   // namespace

// ---- hyper-parameters ----

void tarn_model_stablelm::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // The label depends on depth alone, so 32 layers reads as 3B whatever the width.
    type = tarn_size_label(hparams.n_layer(), {{24, "1B"}, {32, "3B"}, {40, "12B"}});
}

void tarn_model_starcoder::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // Size does not follow depth here: 40 layers is 15B while 42 is 7B, so the pairs cannot be
    // read as thresholds.
    type = tarn_size_label(hparams.n_layer(), {{24, "1B"}, {36, "3B"}, {42, "7B"}, {40, "15B"}});
}

void tarn_model_starcoder2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_size_label(hparams.n_layer(), {{30, "3B"}, {32, "7B"}, {40, "15B"}, {52, "20B"}, {88, "34B"}});
}

void tarn_model_xverse::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {40, "13B"}, {80, "65B"}});
}

void tarn_model_refact::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // In the standard ALiBi scheme this sets the slope range: with 8 heads the slopes run 1/2, 1/4
    // and so on down to 1/256, the last being 2 to the power -8.
    hparams.f_max_alibi_bias = 8.0f;
    // the mask carries the distances the ALiBi slopes scale
    hparams.use_alibi = true;
    type = tarn_size_label(hparams.n_layer(), {{32, "1B"}});
}

void tarn_model_plamo::load_arch_hparams(tarn_model_loader & ml) {
    // The RMS epsilon, because build_shared_norm_graph runs plamo with LLM_NORM_RMS; stablelm, in
    // the same loop, loads the layer-norm one.
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{40, "13B"}});
}

void tarn_model_pockettts::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_size_label(hparams.n_layer(), {{6, "109M"}, {24, "335M"}});
}

// ---- weights ----

void tarn_model_stablelm::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_classic_family_head(this, true, head_form::required);
    // The feed-forward norm is optional per layer, and the graph falls back to the attention
    // norm's output where it is null. The gate is needed because the shared loop's block is a
    // gated one.
    create_classic_family_tensors(this, {true, false, false, true, TENSOR_NOT_REQUIRED, 0});
}

void tarn_model_starcoder::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_classic_family_head(this, true, head_form::tied_when_absent);
    // One learned row per training position, so positions must stay below n_ctx_train: with 8192
    // rows the last usable position is 8191.
    pos_embd = tarn_arch_tensor(this, LLM_TENSOR_POSITION_EMBD, "weight", -1,
                                {(int64_t) hparams.n_embd, (int64_t) hparams.n_ctx_train});
    // Biases throughout and no gate, to suit the ungated GELU block of tarn_classic_gelu_recipe.
    create_classic_family_tensors(this, {true, true, true, false, 0, 0});
}

void tarn_model_starcoder2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_classic_family_head(this, true, head_form::tied_when_absent);
    // The same column as starcoder, but the architecture test inside sends Q, K and V through
    // create_tensor_qkv, and no position table is created.
    create_classic_family_tensors(this, {true, true, true, false, 0, 0});
}

// Works on the model it is given instead of this, so the weight set is not bound to an xverse
// object.
void tarn_model_xverse::create_xverse_tensors(tarn_model_base * model) {
    create_classic_family_head(model, false, head_form::required);
    create_classic_family_tensors(model, {false, false, false, true, 0, 0});
}

void tarn_model_xverse::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_xverse_tensors(this);
}

void tarn_model_refact::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // This loader is responsible for the head as well as the layers, as nothing else is created
    // here.
    tarn_model_tarn::create_tarn_tensors(this);
}

void tarn_model_plamo::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_classic_family_head(this, false, head_form::required);
    // The -1 means no feed-forward norm is requested: plamo's block reads the attention norm's
    // output, so one would go unused.
    create_classic_family_tensors(this, {false, false, false, true, -1, 0});
}

void tarn_model_pockettts::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_classic_family_head(this, true, head_form::tied);
    // With the Q/K/V tensors optional, missing ones do not stop the load by themselves, which is
    // why the loop below checks them.
    create_classic_family_tensors(this, {true, false, false, false, 0, TENSOR_NOT_REQUIRED});
    // Its separate projections are optional in the file, but the graph has no path without them.
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        const tarn_layer & layer = layers[il];
        // Either one fused tensor or the full set of three will do. A layer with wq and wk but no
        // wv throws here, at load, with its index in the message, before a graph is built on a
        // null projection.
        if (layer.wqkv == nullptr && (layer.wq == nullptr || layer.wk == nullptr || layer.wv == nullptr)) {
            throw std::runtime_error("pockettts: layer " + std::to_string(il) + " has no Q, K and V projections");
        }
    }
}

// ---- graphs ----

tarn_decoder_recipe tarn_classic_gelu_recipe(const llm_graph_context & g) {
    // Starts from the recipe's defaults and changes what these models need; callers may adjust the
    // returned copy further before running tarn_decoder.
    tarn_decoder_recipe r;
    r.norm = LLM_NORM_LAYER;
    r.norm_bias = true;
    r.attn_out_bias = true;
    // Holds the graph context by reference, so the recipe must not outlive g. The layer is looked
    // up on each call, by the index the decoder passes in.
    r.ffn = [&g](struct nabla_tensor * x, int il) {
        const tarn_layer & layer = g.model->layers[il];
        // No gate tensor, hence the sequential form: up, GELU, down. For pockettts, which creates
        // no feed-forward biases, the bias arguments have nothing to add.
        x = g.build_ffn(x, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                        layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        g.cb(x, "ffn_out", il);
        return x;
    };
    return r;
}

// Defines build_graph for one class. Inside the member's scope, graph means that class's own
// nested type, so the same text builds a different graph for each; a class listed below must
// declare both.
#define TARN_CLASSIC_FAMILY_GRAPH(cls)                                                           \
    std::unique_ptr<llm_graph_context> cls::build_graph(const llm_graph_params & params) const { \
        return std::make_unique<graph>(params);                                                  \
    }

TARN_CLASSIC_FAMILY_GRAPH(tarn_model_stablelm)
TARN_CLASSIC_FAMILY_GRAPH(tarn_model_starcoder)
TARN_CLASSIC_FAMILY_GRAPH(tarn_model_starcoder2)
TARN_CLASSIC_FAMILY_GRAPH(tarn_model_xverse)
TARN_CLASSIC_FAMILY_GRAPH(tarn_model_refact)
TARN_CLASSIC_FAMILY_GRAPH(tarn_model_plamo)
TARN_CLASSIC_FAMILY_GRAPH(tarn_model_pockettts)

tarn_model_stablelm::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The base constructor has run by now, so the model pointer can be used; the whole graph is
    // built before the constructor returns.
    build_shared_norm_graph(*this, *model);
}

tarn_model_plamo::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    build_shared_norm_graph(*this, *model);
}

tarn_model_starcoder::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The cast is unchecked: it holds because this graph is made by starcoder's own build_graph.
    // It gives access to pos_embd.
    const auto * self = static_cast<const tarn_model_starcoder *>(model);
    tarn_decoder_recipe r = tarn_classic_gelu_recipe(*this);
    // Nothing is rotated in this model, so the head size need not equal the rotary dimension.
    r.check_rot = false;
    r.rope = [](int) { return false; };   // learned positions instead
    // Looks up the learned row for each token's position and adds it to the token's embedding. The
    // returned sum is what the layers receive, so position enters once, ahead of the first layer.
    r.embd = [this, self](struct nabla_tensor * inp, struct nabla_tensor * pos) {
        pos = nabla_get_rows(ctx0, self->pos_embd, pos);
        cb(pos, "pos_embd", -1);
        inp = nabla_add(ctx0, inp, pos);
        cb(inp, "inpL", -1);
        return inp;
    };
    tarn_decoder(*this, r);
}

tarn_model_starcoder2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // Takes the GELU recipe unchanged and, unlike starcoder, adds no learned positions.
    tarn_decoder(*this, tarn_classic_gelu_recipe(*this));
}

tarn_model_pockettts::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // Relies on the check in load_arch_tensors that each layer has its Q, K and V projections.
    tarn_decoder(*this, tarn_classic_gelu_recipe(*this));
}

tarn_model_xverse::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // Sets no feed-forward lambda, so the decoder's default block applies, with the gate that
    // create_xverse_tensors loads.
    tarn_decoder_recipe r;
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

tarn_model_refact::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    // With no position input there is no rotation, so the rotary dimension does not matter. Token
    // distance reaches the attention through the bias switched on by use_alibi at load.
    r.check_rot = false;
    r.positions = false;   // ALiBi reads the mask
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

// A const object at namespace scope is local to its file by default in C++; extern gives these
// records external linkage, so code elsewhere can refer to them by name. Each pairs an
// architecture id with the function that makes its model.
extern const tarn_arch_record tarn_arch_record_stablelm = {{LLM_ARCH_STABLELM}, tarn_arch_make<tarn_model_stablelm>};
extern const tarn_arch_record tarn_arch_record_starcoder = {{LLM_ARCH_STARCODER}, tarn_arch_make<tarn_model_starcoder>};
extern const tarn_arch_record tarn_arch_record_starcoder2 = {{LLM_ARCH_STARCODER2},
                                                             tarn_arch_make<tarn_model_starcoder2>};
extern const tarn_arch_record tarn_arch_record_xverse = {{LLM_ARCH_XVERSE}, tarn_arch_make<tarn_model_xverse>};
extern const tarn_arch_record tarn_arch_record_refact = {{LLM_ARCH_REFACT}, tarn_arch_make<tarn_model_refact>};
extern const tarn_arch_record tarn_arch_record_plamo = {{LLM_ARCH_PLAMO}, tarn_arch_make<tarn_model_plamo>};
extern const tarn_arch_record tarn_arch_record_pockettts = {{LLM_ARCH_POCKETTTS}, tarn_arch_make<tarn_model_pockettts>};
