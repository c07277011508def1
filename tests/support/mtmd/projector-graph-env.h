#pragma once
// Encoder graphs of tiny seeded projector models, computed on the CPU backend, for comparing with
// the double-precision references of projector-reference.h.
//
// - projector_weights: a projector file described by projector-fixtures.h (1-2 layers, widths
//   32-64, values seeded by the file), loaded on the CPU, with each tensor's values as written.
// - stub_builder_for(type, body): the test hook through which the factory makes, for one projector
//   type, a builder whose graph is whatever body describes (the builder is passed in).
// - projector_graph_env: a sub-context over the loaded model and CPU-only backends; run() builds
//   one graph through the factory, allocates it on the CPU, fills the named inputs and computes.
// - projector_encode_env: a sub-context over the loaded model that encodes through encode.
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "projector-fixtures.h"
#include "projector-reference.h"
#include "stub-graph.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarn_test {

class projector_weights {
public:
    explicit projector_weights(projector_file f) : file_(std::move(f)) {
        const std::string path = file_.write_temp("projector-weights");
        mtmd_model_load_params params;
        // the loader's report of every tensor would drown the tests' output
        nabla_log_callback prev_cb = nullptr;
        void * prev_ud = nullptr;
        mtmd_log_get(&prev_cb, &prev_ud);
        mtmd_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
        try {
            models_ = mtmd_model_load_all(path.c_str(), params, nabla_backend_cpu_buffer_type());
        } catch (...) {
            mtmd_log_set(prev_cb, prev_ud);
            std::remove(path.c_str());
            throw;
        }
        mtmd_log_set(prev_cb, prev_ud);
        std::remove(path.c_str());
    }

    mtmd_model & model() const {
        mtmd_model * m = models_.vision  ? models_.vision.get()
                         : models_.audio ? models_.audio.get()
                                         : models_.gen.get();
        if (m == nullptr) {
            throw std::invalid_argument("the projector file holds no model");
        }
        return *m;
    }

    // The values written for a tensor (f16 widened).
    proj_ref::vecd w(const std::string & name) const {
        const std::vector<uint8_t> & bytes = file_.tensor_bytes(name);
        const nabla_type type = find_type(name);
        proj_ref::vecd out;
        if (type == NABLA_TYPE_F16) {
            out.resize(bytes.size() / sizeof(nabla_fp16_t));
            for (size_t i = 0; i < out.size(); ++i) {
                nabla_fp16_t h;
                memcpy(&h, bytes.data() + i * sizeof(h), sizeof(h));
                out[i] = nabla_fp16_to_fp32(h);
            }
        } else {
            out.resize(bytes.size() / sizeof(float));
            for (size_t i = 0; i < out.size(); ++i) {
                float v;
                memcpy(&v, bytes.data() + i * sizeof(v), sizeof(v));
                out[i] = v;
            }
        }
        return out;
    }
    bool has(const std::string & name) const {
        for (const std::string & n : file_.tensor_names()) {
            if (n == name) {
                return true;
            }
        }
        return false;
    }

private:
    nabla_type find_type(const std::string & name) const {
        const nabla_tensor * t = nullptr;
        const auto it = model().named_tensors.find(name);
        if (it != model().named_tensors.end()) {
            t = it->second;
        }
        if (t == nullptr) {
            t = nabla_get_tensor(model().ctx_data.get(), name.c_str());
        }
        if (t == nullptr) {
            throw std::invalid_argument("no tensor " + name + " in the loaded model");
        }
        return t->type;
    }

    projector_file file_;
    mtmd_models models_;
};

class projector_graph_env {
public:
    // flash_attn: the sub-context's flash-attention setting (1 enabled, 0 disabled).
    projector_graph_env(mtmd_model & model, int flash_attn) {
        stub_ = std::make_unique<stub_builder_for>(model.proj_type, [this](mtmd_graph & g) { return body_(g); });
        backends_ = std::make_unique<mtmd_backends>(nullptr, 1, (size_t) model.max_graph_nodes);
        mtmd_subctx_params p;
        p.flash_attn_type = flash_attn;
        subctx_ = std::make_unique<mtmd_subctx>(model, *backends_, p);
        subctx_->flash_attn_type = flash_attn;
    }
    ~projector_graph_env() {
        if (galloc_ != nullptr) {
            nabla_gallocr_free(galloc_);
        }
    }
    projector_graph_env(const projector_graph_env &) = delete;
    projector_graph_env & operator=(const projector_graph_env &) = delete;

    mtmd_subctx & subctx() { return *subctx_; }

    // Builds body's graph for a batch of n images of nx x ny, fills the named inputs (f32 values;
    // f16 and i32 inputs converted) and computes; the graph's last node as floats.
    std::vector<float> run(const stub_graph::body_fn & body, const std::map<std::string, std::vector<float>> & inputs,
                           int nx = 1, int ny = 1, int n = 1) {
        mtmd_image_f32_batch batch;
        for (int i = 0; i < n; ++i) {
            mtmd_image_f32 img;
            img.size_x = nx;
            img.size_y = ny;
            batch.entries.push_back(img);
        }
        body_ = body;
        return compute(batch, inputs);
    }

    // Builds the projector type's own graph (its registered class, not a stub) for the batch, fills
    // the named inputs and computes; the graph's last node as floats.
    std::vector<float> run_model(const mtmd_image_f32_batch & batch,
                                 const std::map<std::string, std::vector<float>> & inputs) {
        const int32_t type = subctx_->model->proj_type;
        stub_.reset();
        std::vector<float> out = compute(batch, inputs);
        stub_ = std::make_unique<stub_builder_for>(type, [this](mtmd_graph & g) { return body_(g); });
        return out;
    }

    // The node names and the output shape of the last run.
    const std::vector<std::string> & node_names() const { return last_names_; }
    std::vector<int64_t> out_ne() const { return last_ne_; }

    static void write(nabla_tensor * t, const std::vector<float> & v) {
        if (t->type == NABLA_TYPE_F32) {
            nabla_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        } else if (t->type == NABLA_TYPE_F16) {
            std::vector<nabla_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                h[i] = nabla_fp32_to_fp16(v[i]);
            }
            nabla_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(nabla_fp16_t));
        } else if (t->type == NABLA_TYPE_I32) {
            std::vector<int32_t> iv(v.begin(), v.end());
            nabla_backend_tensor_set(t, iv.data(), 0, iv.size() * sizeof(int32_t));
        } else {
            ADD_FAILURE() << "inputs are f32, f16 or i32";
        }
    }
    static std::vector<float> read(const nabla_tensor * t) {
        std::vector<float> out((size_t) nabla_nelements(t));
        if (t->type != NABLA_TYPE_F32 || !nabla_is_contiguous(t)) {
            ADD_FAILURE() << "the output is not a contiguous f32 tensor";
            return {};
        }
        nabla_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return out;
    }

private:
    std::vector<float> compute(const mtmd_image_f32_batch & batch,
                               const std::map<std::string, std::vector<float>> & inputs) {
        std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(*subctx_, batch, nullptr);
        nabla_cgraph * gf = builder->build();
        builder.reset();
        if (galloc_ != nullptr) {
            nabla_gallocr_free(galloc_);
        }
        nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
        galloc_ = nabla_gallocr_new_n(&buft, 1);
        EXPECT_TRUE(nabla_gallocr_alloc_graph(galloc_, gf));
        for (const auto & in : inputs) {
            nabla_tensor * t = nabla_graph_get_tensor(gf, in.first.c_str());
            if (t == nullptr || nabla_nelements(t) != (int64_t) in.second.size()) {
                ADD_FAILURE() << "input " << in.first << " is missing or of another size";
                return {};
            }
            write(t, in.second);
        }
        nabla_backend_graph_compute_async(backends_->backend_cpu, gf);
        nabla_backend_synchronize(backends_->backend_cpu);
        nabla_tensor * out = nabla_graph_node(gf, -1);
        last_names_.clear();
        for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
            last_names_.push_back(nabla_get_name(nabla_graph_node(gf, i)));
        }
        last_ne_ = {out->ne[0], out->ne[1], out->ne[2], out->ne[3]};
        return read(out);
    }

    stub_graph::body_fn body_;
    std::unique_ptr<stub_builder_for> stub_;
    std::unique_ptr<mtmd_backends> backends_;
    std::unique_ptr<mtmd_subctx> subctx_;
    nabla_gallocr_t galloc_ = nullptr;
    std::vector<std::string> last_names_;
    std::vector<int64_t> last_ne_;
};

// A sub-context over a loaded model and CPU-only backends, for encoding through encode itself
// (which fills the type's own inputs).
struct projector_encode_env {
    projector_weights W;
    mtmd_backends backends;
    std::unique_ptr<mtmd_subctx> sc;

    explicit projector_encode_env(projector_file f, int n_threads = 4) :
        W(std::move(f)), backends(nullptr, n_threads, (size_t) W.model().max_graph_nodes) {
        mtmd_subctx_params p;
        p.flash_attn_type = 0;
        sc = std::make_unique<mtmd_subctx>(W.model(), backends, p);
    }

    // Encodes the batch into out, sized as the queries announce; false when encode refuses it.
    bool encode(mtmd_image_f32_batch & batch, std::vector<float> & out) {
        const int32_t n_tok = mtmd_model_n_output_tokens(W.model(), batch.entries[0]);
        out.assign((size_t) n_tok * (size_t) mtmd_model_n_mmproj_embd(W.model()), 0.0f);
        return sc->encode_simple(4, batch, out);
    }
};

}   // namespace tarn_test
