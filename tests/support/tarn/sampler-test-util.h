#pragma once
// Helpers for the sampler tests: candidate arrays built from logits, and a sampling graph computed
// on the CPU backend for rows of logits (the way the inference context drives backend samplers).
#include "tarn.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace tarn_test {

// A candidate array over its own buffer: one candidate per logit, ids 0..n-1 unless given.
struct cand_array {
    std::vector<tarn_token_candidate> buf;
    tarn_candidate_array arr;

    explicit cand_array(const std::vector<float> & logits, const std::vector<tarn_token> & ids = {}) {
        buf.resize(logits.size());
        for (size_t i = 0; i < logits.size(); ++i) {
            buf[i] = {ids.empty() ? (tarn_token) i : ids[i], logits[i], 0.0f};
        }
        arr = {buf.data(), buf.size(), -1, false};
    }
    cand_array(const cand_array &) = delete;
    cand_array & operator=(const cand_array &) = delete;

    tarn_candidate_array * get() { return &arr; }
    std::vector<float> logits() const {
        std::vector<float> r;
        for (size_t i = 0; i < arr.size; ++i) {
            r.push_back(arr.data[i].logit);
        }
        return r;
    }
    std::vector<tarn_token> ids() const {
        std::vector<tarn_token> r;
        for (size_t i = 0; i < arr.size; ++i) {
            r.push_back(arr.data[i].id);
        }
        return r;
    }
    std::vector<float> probs() const {
        std::vector<float> r;
        for (size_t i = 0; i < arr.size; ++i) {
            r.push_back(arr.data[i].prob);
        }
        return r;
    }
};

// One sampling graph over rows of logits [n_vocab, n_rows], computed on the CPU backend. Each
// row gets its own record, transformed by the sampler's backend_apply; the four record tensors
// are graph outputs.
class sampling_graph {
public:
    sampling_graph(int64_t n_vocab, int64_t n_rows) : n_vocab_(n_vocab), n_rows_(n_rows) {
        backend_ = nabla_backend_cpu_init();
        nabla_backend_set_n_threads(backend_, 2);
        nabla_init_params params = {nabla_tensor_overhead() * 65536 + nabla_graph_overhead_custom(65536, false),
                                    nullptr, true};
        ctx_ = nabla_init(params);
        gf_ = nabla_new_graph_custom(ctx_, 65536, false);
        logits_ = nabla_new_tensor_2d(ctx_, NABLA_TYPE_F32, n_vocab, n_rows);
        nabla_set_input(logits_);
    }
    ~sampling_graph() {
        nabla_backend_buffer_free(buffer_);
        nabla_free(ctx_);
        nabla_backend_free(backend_);
    }
    sampling_graph(const sampling_graph &) = delete;
    sampling_graph & operator=(const sampling_graph &) = delete;

    nabla_backend_buffer_type_t buft() const { return nabla_backend_get_default_buffer_type(backend_); }

    // Adds the sampler's operations for every row (as the context does once per output row).
    void build(tarn_sampler * smpl) {
        if (smpl->iface->backend_clear_inputs != nullptr) {
            smpl->iface->backend_clear_inputs(smpl);
        }
        for (int64_t r = 0; r < n_rows_; ++r) {
            tarn_sampler_graph_data d = {};
            d.logits = nabla_view_1d(ctx_, logits_, n_vocab_, r * logits_->nb[1]);
            smpl->iface->backend_apply(smpl, ctx_, gf_, &d);
            for (nabla_tensor * t : {d.logits, d.probs, d.sampled, d.candidates}) {
                if (t != nullptr) {
                    nabla_set_output(t);
                    nabla_graph_expand(gf_, t);
                }
            }
            rows_.push_back(d);
        }
        buffer_ = nabla_backend_alloc_ctx_tensors(ctx_, backend_);
    }

    // Writes the logits, lets the sampler write its inputs (then before_compute may overwrite
    // them), computes.
    void compute(tarn_sampler * smpl, const std::vector<float> & logits,
                 const std::function<void()> & before_compute = {}) {
        nabla_backend_tensor_set(logits_, logits.data(), 0, logits.size() * sizeof(float));
        if (smpl->iface->backend_set_input != nullptr) {
            smpl->iface->backend_set_input(smpl);
        }
        if (before_compute) {
            before_compute();
        }
        nabla_backend_graph_compute_async(backend_, gf_);
        nabla_backend_synchronize(backend_);
    }

    const tarn_sampler_graph_data & row(int64_t r) const { return rows_[r]; }

    static std::vector<float> read_f32(const nabla_tensor * t) {
        std::vector<float> v(nabla_nelements(t));
        nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    static std::vector<int32_t> read_i32(const nabla_tensor * t) {
        std::vector<int32_t> v(nabla_nelements(t));
        nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
        return v;
    }

    nabla_tensor * find(const char * name) const { return nabla_get_tensor(ctx_, name); }

private:
    int64_t n_vocab_, n_rows_;
    nabla_backend_t backend_ = nullptr;
    nabla_context * ctx_ = nullptr;
    nabla_cgraph * gf_ = nullptr;
    nabla_tensor * logits_ = nullptr;
    nabla_backend_buffer_t buffer_ = nullptr;
    std::vector<tarn_sampler_graph_data> rows_;
};

}   // namespace tarn_test
