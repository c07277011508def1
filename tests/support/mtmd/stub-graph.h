#pragma once
// Stub encoder graphs through the graph factory's test hook, for tests and benchmarks alike:
//
// - stub_graph: a builder whose graph is whatever a body function describes;
// - stub_builder_for(type, body): makes the factory build, for one projector type, a stub_graph
//   running body until it goes out of scope.
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"

#include "nabla.h"

#include <functional>
#include <memory>
#include <utility>

namespace tarn_test {

// A builder whose graph is described by a function of the builder.
class stub_graph : public mtmd_graph {
public:
    using body_fn = std::function<nabla_tensor *(mtmd_graph &)>;
    stub_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, body_fn body, bool any_batch = false) :
        mtmd_graph(ctx, img), body_(std::move(body)), any_batch_(any_batch) {}
    nabla_cgraph * build() override {
        nabla_tensor * out = body_ ? body_(*this) : nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
        nabla_graph_expand(gf, out);
        return gf;
    }
    bool supports_any_batch_size() const override { return any_batch_; }

private:
    body_fn body_;
    bool any_batch_;
};

// Registers, for one projector type, a stub builder running `body`; restores the type's class when
// it goes out of scope. `args`, when given, receives what the factory handed the builder.
class stub_builder_for {
public:
    // any_batch: the builder's answer to supports_any_batch_size.
    stub_builder_for(int32_t proj_type, stub_graph::body_fn body, mtmd_graph_args * args = nullptr,
                     bool any_batch = false) :
        type_(proj_type) {
        mtmd_graph_set_test_maker(proj_type, [body, args, any_batch](mtmd_subctx & ctx, const mtmd_image_f32 & img,
                                                                     const mtmd_graph_args & a) {
            if (args) {
                *args = a;
            }
            return std::unique_ptr<mtmd_graph>(new stub_graph(ctx, img, body, any_batch));
        });
    }
    ~stub_builder_for() { mtmd_graph_set_test_maker(type_, nullptr); }
    stub_builder_for(const stub_builder_for &) = delete;
    stub_builder_for & operator=(const stub_builder_for &) = delete;

private:
    int32_t type_;
};

}   // namespace tarn_test
