#pragma once
// Tiny toy-architecture models for the server's request tests, with metadata added to the file
// (named chat templates, for example). Header-only: only programs given the model library's
// private headers use it.
#include "sampling-model.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

class server_tiny_model {
public:
    // extra: string metadata written next to the model's own, such as "tokenizer.chat_template.asr"
    explicit server_tiny_model(const sampling_model_spec & s,
                               const std::vector<std::pair<std::string, std::string>> & extra = {}) {
        tarn_log_capture quiet;
        nabf_writer w = sampling_model_writer(s);
        for (const auto & kv : extra) {
            w.add_str(kv.first, kv.second);
        }
        const std::string path = dir_.write(w, "server-tiny.nabf");
        tarn_model_params p = tarn_model_default_params();
        model_.reset(tarn_model_load_from_file(path.c_str(), p));
        path_ = path;
    }

    tarn_model * get() const { return model_.get(); }
    const tarn_vocab * vocab() const { return tarn_model_get_vocab(model_.get()); }
    const std::string & path() const { return path_; }

    toy_context_holder context(uint32_t n_ctx = 512) const {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = n_ctx;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_threads = 1;
        p.n_threads_batch = 1;
        toy_context_holder ctx(tarn_init_from_model(model_.get(), p));
        if (ctx) {
            ctx->memory = std::make_unique<toy_memory>();
            ctx->sched_need_reserve = true;
        }
        return ctx;
    }

private:
    toy_arch arch_;
    model_dir dir_;
    toy_model_holder model_;
    std::string path_;
};

}   // namespace tarn_test
