#pragma once
// A tiny "tarn" backbone for the speech pipelines, loaded from a file built from its description,
// and contexts on it with embeddings output on. Header-only: only programs given the model
// library's private headers use it.
#include "arch-fixtures/arch-fixture-base.h"

#include <string>
#include <utility>

namespace tarn_test {

class speech_backbone {
public:
    speech_backbone(const arch_desc & desc, const std::string & stem) {
        tarn_log_capture quiet;
        fixture_ = make_arch_fixture(desc);
        model_ = load_arch_fixture(fixture_, dir_, stem);
    }
    // A backbone of an architecture whose file the description cannot write.
    speech_backbone(arch_fixture fixture, const std::string & stem) : fixture_(std::move(fixture)) {
        tarn_log_capture quiet;
        model_ = load_arch_fixture(fixture_, dir_, stem);
    }

    tarn_model * get() const { return model_.get(); }

    // n_ctx positions, also the batch and micro-batch size.
    arch_context_ptr context(uint32_t n_ctx = 64, uint32_t n_seq_max = 1) const {
        tarn_log_capture quiet;
        arch_ctx_options o;
        o.n_ctx = n_ctx;
        o.embeddings = true;
        o.n_seq_max = n_seq_max;
        return make_arch_context(model_.get(), o);
    }

private:
    real_kv_cache_class kv_;
    model_dir dir_;
    arch_fixture fixture_;
    arch_model_ptr model_;
};

}   // namespace tarn_test
