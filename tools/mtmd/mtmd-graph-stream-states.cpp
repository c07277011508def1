/*
 * Carries named state tensors through a graph: declare creates the inputs that in looks up, put
 * collects the updated values, and expand names them and makes them graph outputs.
 */
#include "mtmd-graph-stream-states.h"

#include <stdexcept>

void mtmd_stream_states::declare(nabla_context * ctx0, const std::vector<mtmd_state_slot> & slots) {
    for (const mtmd_state_slot & s : slots) {
        nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, s.ne0, s.ne1);
        nabla_set_name(t, ("state_in_" + s.name).c_str());
        nabla_set_input(t);
        in_[s.name] = t;
    }
}

nabla_tensor * mtmd_stream_states::in(const std::string & name) const {
    const auto it = in_.find(name);
    if (it == in_.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return it->second;
}

void mtmd_stream_states::put(const std::string & name, nabla_tensor * t) { out_.emplace_back(name, t); }

void mtmd_stream_states::expand(nabla_cgraph * gf) const {
    for (const auto & o : out_) {
        nabla_set_name(o.second, ("state_out_" + o.first).c_str());
        nabla_set_output(o.second);
        // Adds the tensor's computation to the graph even where no other node reads it.
        nabla_graph_expand(gf, o.second);
    }
}

nabla_tensor * mtmd_last_frames(nabla_context * ctx0, nabla_tensor * x, int64_t n) {
    NABLA_ASSERT(n >= 0 && n <= x->ne[1]);
    // With 10 frames and n = 4 the view starts 6 rows in; nabla_cont then copies it into
    // contiguous memory.
    nabla_tensor * v =
        nabla_view_3d(ctx0, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (size_t) (x->ne[1] - n) * x->nb[1]);
    return nabla_cont(ctx0, v);
}
