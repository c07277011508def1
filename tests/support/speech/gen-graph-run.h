#pragma once
// Generation graphs computed on the CPU for comparing with float64 references: over a hand-made
// generation model (gen-graph-model.h), a run that builds the model's graph through the factory
// for one request, fills named inputs, computes and reads named outputs.
#include "gen-graph-model.h"
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

// n inputs or weights offset + scale * u, u uniform in [-1, 1] from a Mersenne Twister seeded with seed.
inline std::vector<float> seeded_uniform(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = offset + scale * d(rng);
    }
    return v;
}

class gen_graph_run {
public:
    explicit gen_graph_run(mtmd_model & model, const mtmd_subctx_params & params = mtmd_subctx_params()) {
        backends_ = std::make_unique<mtmd_backends>(nullptr, 2, (size_t) model.max_graph_nodes);
        subctx_ = std::make_unique<mtmd_subctx>(model, *backends_, params);
    }
    ~gen_graph_run() {
        if (galloc_ != nullptr) {
            nabla_gallocr_free(galloc_);
        }
    }
    gen_graph_run(const gen_graph_run &) = delete;
    gen_graph_run & operator=(const gen_graph_run &) = delete;

    // The graph the factory builds for the request, with the named F32 (and I32) inputs filled;
    // the named outputs as floats (an output the graph lacks fails the test and is left out);
    // int_outputs, when given, gets its named I32 outputs.
    std::map<std::string, std::vector<float>> run(const mtmd_encode_params & params,
                                                  const std::map<std::string, std::vector<float>> & inputs,
                                                  const std::vector<std::string> & outputs,
                                                  const std::map<std::string, std::vector<int32_t>> & ids = {},
                                                  std::map<std::string, std::vector<int32_t>> * int_outputs = nullptr) {
        mtmd_image_f32_batch batch;
        batch.entries.push_back(image_);
        std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(*subctx_, batch, &params);
        nabla_cgraph * gf = builder->build();
        if (galloc_ != nullptr) {
            nabla_gallocr_free(galloc_);
        }
        nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
        galloc_ = nabla_gallocr_new_n(&buft, 1);
        std::map<std::string, std::vector<float>> out;
        if (!nabla_gallocr_alloc_graph(galloc_, gf)) {
            ADD_FAILURE() << "the graph could not be allocated";
            return out;
        }
        for (const auto & in : inputs) {
            nabla_tensor * t = nabla_graph_get_tensor(gf, in.first.c_str());
            if (t == nullptr || t->type != NABLA_TYPE_F32 || nabla_nelements(t) != (int64_t) in.second.size()) {
                ADD_FAILURE() << "input " << in.first << " is missing or of another size";
                return out;
            }
            nabla_backend_tensor_set(t, in.second.data(), 0, in.second.size() * sizeof(float));
        }
        for (const auto & in : ids) {
            nabla_tensor * t = nabla_graph_get_tensor(gf, in.first.c_str());
            if (t == nullptr || t->type != NABLA_TYPE_I32 || nabla_nelements(t) != (int64_t) in.second.size()) {
                ADD_FAILURE() << "input " << in.first << " is missing or of another size";
                return out;
            }
            nabla_backend_tensor_set(t, in.second.data(), 0, in.second.size() * sizeof(int32_t));
        }
        nabla_backend_graph_compute_async(backends_->backend_cpu, gf);
        nabla_backend_synchronize(backends_->backend_cpu);
        for (const std::string & name : outputs) {
            const nabla_tensor * t = nabla_graph_get_tensor(gf, name.c_str());
            if (t == nullptr || t->type != NABLA_TYPE_F32 || !nabla_is_contiguous(t)) {
                ADD_FAILURE() << "output " << name << " is missing or not a contiguous f32 tensor";
                continue;
            }
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            out[name] = v;
            ne_[name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
        }
        if (int_outputs != nullptr) {
            for (auto & kv : *int_outputs) {
                const nabla_tensor * t = nabla_graph_get_tensor(gf, kv.first.c_str());
                if (t == nullptr || t->type != NABLA_TYPE_I32 || !nabla_is_contiguous(t)) {
                    ADD_FAILURE() << "output " << kv.first << " is missing or not a contiguous i32 tensor";
                    continue;
                }
                kv.second.resize((size_t) nabla_nelements(t));
                nabla_backend_tensor_get(t, kv.second.data(), 0, kv.second.size() * sizeof(int32_t));
                ne_[kv.first] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
            }
        }
        return out;
    }

    // The builders' image from now on: nx x ny (time x bins for audio), no pixels; empty at first.
    void set_image(int nx, int ny) {
        image_.size_x = nx;
        image_.size_y = ny;
    }

    // The sub-context the graphs are built in.
    mtmd_subctx & subctx() { return *subctx_; }

    // The shape of a named output of the last run.
    std::vector<int64_t> ne(const std::string & name) const { return ne_.at(name); }

private:
    std::unique_ptr<mtmd_backends> backends_;
    std::unique_ptr<mtmd_subctx> subctx_;
    nabla_gallocr_t galloc_ = nullptr;
    std::map<std::string, std::vector<int64_t>> ne_;
    mtmd_image_f32 image_;
};

}   // namespace tarn_test
