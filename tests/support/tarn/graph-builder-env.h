#pragma once
// A graph builder over the stand-in model without a memory: graph parameters for a micro-batch,
// a callback that names tensors and records "name-il", host weights, and a compute of the built
// graph on the CPU backend. Header-only: only programs linked with the model library use it.
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "graph/tarn-graph-context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tarn_test {

struct graph_builder_env {
    kv_test_model tm{2, 2, 4, 4};
    llm_graph_result res{8192};
    llm_graph_params params;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, struct nabla_tensor *>> named;
    host_tensors weights;
    nabla_gallocr_t galloc = nullptr;

    explicit graph_builder_env(int64_t n_embd = 8) {
        tm.hp().n_embd = (uint32_t) n_embd;
        tm.hp().f_norm_eps = 1e-5f;
        tm.hp().f_norm_rms_eps = 1e-5f;
        tm.hp().rope_layers.fill(1);
        params.model = &tm.model();
        params.ubatch = make_kv_ubatch(kv_run(0, 0, 1));
        params.n_outputs = 1;
        params.res = &res;
        params.cb = [this](const tarn_ubatch &, struct nabla_tensor * t, const char * name, int il) {
            names.push_back(std::string(name) + "-" + std::to_string(il));
            named.emplace_back(name, t);
            nabla_set_name(t, name);
        };
    }
    ~graph_builder_env() {
        if (galloc != nullptr) {
            nabla_gallocr_free(galloc);
        }
    }
    graph_builder_env(const graph_builder_env &) = delete;
    graph_builder_env & operator=(const graph_builder_env &) = delete;

    // The last tensor named so, or null.
    struct nabla_tensor * find(const std::string & name) const {
        for (auto it = named.rbegin(); it != named.rend(); ++it) {
            if (it->first == name) {
                return it->second;
            }
        }
        return nullptr;
    }
    int count(const std::string & name) const {
        return (int) std::count_if(named.begin(), named.end(), [&](const auto & e) { return e.first == name; });
    }

    // Allocates the graph's tensors on the CPU, runs fill (inputs of the test's own) and the
    // graph's inputs, and computes.
    void compute(const std::function<void()> & fill = [] {}) {
        nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
        galloc = nabla_gallocr_new_n(&buft, 1);
        ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc, res.get_gf()));
        fill();
        res.set_inputs(&params.ubatch);
        nabla_backend_t be = nabla_backend_cpu_init();
        nabla_backend_graph_compute_async(be, res.get_gf());
        nabla_backend_synchronize(be);
        nabla_backend_free(be);
    }
};

}   // namespace tarn_test
