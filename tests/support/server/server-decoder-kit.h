#pragma once
// A server context over the toy decoder, whose contexts hold a real KV cache: sequence states
// saved from a slot can be restored and go on exactly as the originals. Slots are bound to a main
// context and, when asked, a draft context of the same model. Header-only: only programs given
// the model library's private headers use it.
#include "engine/server-context.h"
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <memory>
#include <vector>

namespace tarn_test {

class server_decoder_kit {
public:
    // shape.n_swa > 0 gives sliding-window layers, whose memory has partial states
    explicit server_decoder_kit(int32_t n_slots = 2, bool with_draft = false, const toy_decoder_shape & shape = {}) {
        tarn_log_capture quiet;
        model_ = arch_.load(shape);
        tgt_ = context();
        if (with_draft) {
            dft_ = context();
        }
        srv = server_context_create();
        srv->ctx = tgt_.get();
        srv->ctx_dft = dft_.get();
        srv->slots.resize((size_t) n_slots);
        for (int32_t i = 0; i < n_slots; i++) {
            server_slot & s = srv->slots[(size_t) i];
            s.id = i;
            s.ctx_tgt = tgt_.get();
            s.ctx_dft = dft_.get();
            s.n_ctx = 256;
        }
    }

    // A context of the kit's model: unified KV cache of 256 cells, F16 rows, up to 4 sequences.
    toy_context_holder context() const {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 256;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_seq_max = 4;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        p.kv_unified = true;
        p.type_k = NABLA_TYPE_F16;
        p.type_v = NABLA_TYPE_F16;
        return toy_context_holder(tarn_init_from_model(model_.get(), p));
    }

    server_slot & slot(size_t i) { return srv->slots.at(i); }

    // Decodes toks after what the slot's prompt holds, in its main (and draft) context, and appends
    // them to the prompt; the last row's logits of the main context, empty on failure.
    static std::vector<float> feed(server_slot & s, const std::vector<tarn_token> & toks) {
        const tarn_pos pos0 = (tarn_pos) server_tokens_size(s.prompt.tokens);
        std::vector<std::vector<float>> rows = toy_decode_run(s.ctx_tgt, s.id, toks, pos0);
        if (s.ctx_dft != nullptr && toy_decode_run(s.ctx_dft, s.id, toks, pos0).empty()) {
            return {};
        }
        server_tokens_insert(s.prompt.tokens, toks);
        return rows.empty() ? std::vector<float>() : rows.back();
    }

    // The last row's logits of toks decoded from nothing in a context of its own.
    std::vector<float> fresh(const std::vector<tarn_token> & toks) const {
        toy_context_holder c = context();
        std::vector<std::vector<float>> rows = toy_decode_run(c.get(), 0, toks, 0);
        return rows.empty() ? std::vector<float>() : rows.back();
    }

    tarn_context * tgt() const { return tgt_.get(); }
    tarn_context * dft() const { return dft_.get(); }

    std::unique_ptr<server_context> srv;

private:
    toy_decoder_arch arch_;
    toy_model_holder model_;
    toy_context_holder tgt_;
    toy_context_holder dft_;
};

}   // namespace tarn_test
