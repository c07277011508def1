// The named states of a streaming encoder step: one "state_in_" input per layout slot, looked up
// by name while the graph is built, and the new values collected for the "state_out_" outputs.
#pragma once

#include "mtmd-subcontext.h"

#include "nabla.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

class mtmd_stream_states {
public:
    // One F32 input [ne0, ne1] named "state_in_" + name per slot, in layout order.
    void declare(nabla_context * ctx0, const std::vector<mtmd_state_slot> & slots);
    // The input of a state; a name the layout lacks throws std::out_of_range.
    nabla_tensor * in(const std::string & name) const;
    // Makes t, a contiguous view at the start of a larger input tensor, the input of a declared
    // state (named "state_in_" + name): the fed state lands where the graph reads it.
    void replace_in(const std::string & name, nabla_tensor * t);
    // Records the new value of a state, in the order the outputs are expanded.
    void put(const std::string & name, nabla_tensor * t);
    // Names every recorded state "state_out_" + name, marks it as output and expands it.
    void expand(nabla_cgraph * gf) const;

    const std::vector<std::pair<std::string, nabla_tensor *>> & outputs() const { return out_; }

private:
    std::map<std::string, nabla_tensor *> in_;
    std::vector<std::pair<std::string, nabla_tensor *>> out_;
};

// One F32 input [ne0, ne1] named "state_in_" + name per slot, flagged as input and stored in `in`
// under the slot name (replacing an earlier entry of that name), in layout order.
void mtmd_declare_state_inputs(nabla_context * ctx0, const std::vector<mtmd_state_slot> & slots,
                               std::map<std::string, nabla_tensor *> & in);
// The input of a state; a name `in` lacks throws std::out_of_range.
nabla_tensor * mtmd_state_input(const std::map<std::string, nabla_tensor *> & in, const std::string & name);
// Names every recorded state "state_out_" + name, in order, marks it as output and expands it.
void mtmd_expand_state_outputs(nabla_cgraph * gf, const std::vector<std::pair<std::string, nabla_tensor *>> & out);

// The last n frames of x along dim 1 ([ne0, n, ne2]), made contiguous.
nabla_tensor * mtmd_last_frames(nabla_context * ctx0, nabla_tensor * x, int64_t n);
