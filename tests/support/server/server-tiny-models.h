#pragma once
// Tiny toy-architecture models for the server's request tests, with metadata added to the file
// (named chat templates, for example). Header-only: only programs given the model library's
// private headers use it.
#include "params/common-params.h"
#include "sampling-model.h"

#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// Settings for loading the model file at `path` into a serving context: one thread, no fitting,
// warm-up or prompt caching, batches of 32.
inline common_params serving_params(const std::string & path, int32_t n_ctx, int32_t n_parallel) {
    common_params p;
    p.model.path = path;
    p.fit = false;
    p.n_ctx = n_ctx;
    p.n_batch = 32;
    p.n_ubatch = 32;
    p.n_parallel = n_parallel;
    p.cpu_params.n_threads = 1;
    p.cpu_params_batch.n_threads = 1;
    p.warmup = false;
    p.cache_idle_slots = false;
    p.cache_ram = 0;
    return p;
}

// Eight plain tokens "a".."h" whose greedy continuation of token t is 3t + 1 (mod 8): 0 1 4 5 0 1 ...
inline sampling_model_spec chain_model_spec() {
    sampling_model_spec s;
    for (const char * t : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        s.add(t);
    }
    s.logit = [](int32_t v, int32_t t) { return v == (3 * t + 1) % 8 ? 4.0f : 0.0f; };
    return s;
}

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

    common_params serving_params(int32_t n_ctx, int32_t n_parallel) const {
        return tarn_test::serving_params(path_, n_ctx, n_parallel);
    }

    // n_batch also sets n_ubatch; n_seq_max: the sequences (slots) the context serves
    toy_context_holder context(uint32_t n_ctx = 512, uint32_t n_batch = 64, uint32_t n_seq_max = 1) const {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = n_ctx;
        p.n_batch = n_batch;
        p.n_ubatch = n_batch;
        p.n_seq_max = n_seq_max;
        p.n_outputs_max = n_batch > n_seq_max ? n_batch : n_seq_max;   // every sequence may ask for an output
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
