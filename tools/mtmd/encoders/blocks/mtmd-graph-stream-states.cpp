/*
 * Carries named state tensors through one streaming graph build. Declaring makes an input per slot
 * and files it by name in a map, lookups during the build read that map, and new values gather in
 * a list that is named, flagged as output and expanded at the end. States must be declared before
 * they are looked up or replaced, and each put must come before expand.
 */
#include "mtmd-graph-stream-states.h"

#include <stdexcept>

void mtmd_declare_state_inputs(nabla_context * ctx0, const std::vector<mtmd_state_slot> & slots,
                               std::map<std::string, nabla_tensor *> & in) {
    for (const mtmd_state_slot & s : slots) {
        nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, s.ne0, s.ne1);
        nabla_set_name(t, ("state_in_" + s.name).c_str());
        nabla_set_input(t);
        in[s.name] = t;
    }
}

nabla_tensor * mtmd_state_input(const std::map<std::string, nabla_tensor *> & in, const std::string & name) {
    const auto it = in.find(name);
    if (it == in.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return it->second;
}

void mtmd_expand_state_outputs(nabla_cgraph * gf, const std::vector<std::pair<std::string, nabla_tensor *>> & out) {
    for (const auto & o : out) {
        nabla_set_name(o.second, ("state_out_" + o.first).c_str());
        nabla_set_output(o.second);
        nabla_graph_expand(gf, o.second);
    }
}

void mtmd_stream_states::declare(nabla_context * ctx0, const std::vector<mtmd_state_slot> & slots) {
    mtmd_declare_state_inputs(ctx0, slots, in_);
}

nabla_tensor * mtmd_stream_states::in(const std::string & name) const { return mtmd_state_input(in_, name); }

void mtmd_stream_states::replace_in(const std::string & name, nabla_tensor * t) {
    // Throws for an undeclared name, so the assignment at the end only overwrites an existing
    // entry.
    nabla_tensor * old = mtmd_state_input(in_, name);
    NABLA_ASSERT(t->type == old->type && nabla_are_same_shape(t, old) && nabla_is_contiguous(t));
    NABLA_ASSERT(t->view_src != nullptr && (t->view_src->flags & NABLA_TENSOR_FLAG_INPUT));
    nabla_set_name(t, old->name);
    in_[name] = t;
}

void mtmd_stream_states::put(const std::string & name, nabla_tensor * t) { out_.emplace_back(name, t); }

void mtmd_stream_states::expand(nabla_cgraph * gf) const { mtmd_expand_state_outputs(gf, out_); }

nabla_tensor * mtmd_last_frames(nabla_context * ctx0, nabla_tensor * x, int64_t n) {
    // With 10 frames and n = 3 the view starts 7 rows in; keeping nb[2] takes the last frames of
    // each dim 2 slice.
    NABLA_ASSERT(n >= 0 && n <= x->ne[1]);
    nabla_tensor * v =
        nabla_view_3d(ctx0, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (size_t) (x->ne[1] - n) * x->nb[1]);
    return nabla_cont(ctx0, v);
}
