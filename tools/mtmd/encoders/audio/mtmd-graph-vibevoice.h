// The streaming encoder of vibevoice_asr: two causal convolution rows (acoustic and semantic) over
// raw samples, each carrying the tail of every convolution's input from one chunk to the next as a
// named state, and the two connectors whose projections are summed.
#pragma once

#include "encoders/blocks/mtmd-graph.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// "pos" [1, 1], then for row 0 and row 1 one slot per convolution "e<r>_conv_<j>" of
// (kernel - stride) steps of its input channels and one per block "e<r>_dw_<k>" of
// (depthwise kernel - 1) steps of the block's channels.
std::vector<mtmd_state_slot> vibevoice_state_layout(const mtmd_hparams & hparams, const mtmd_model & model);

class mtmd_graph_vibevoice_asr : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;

    std::map<std::string, nabla_tensor *> state_in;
    std::vector<std::pair<std::string, nabla_tensor *>> state_out;

private:
    // x [T, C] preceded by the named state along time; the last state rows become the new state.
    nabla_tensor * causal_pad(const std::string & name, nabla_tensor * x);
    // x [T, 1] -> [C, frames]
    nabla_tensor * row_encoder(int row, nabla_tensor * x);
};
