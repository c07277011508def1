// The graph builders of the generation models.
#pragma once

#include "mtmd-graph.h"

#include <vector>

struct mtmd_model;

// The soprano vocoder: backbone hidden states stretched four times in time, ConvNeXt-like blocks
// and a head giving a complex spectrogram, "out_audio" (2 x bins x (4T - 3)), from "inp_feats"
// (C_in x T).
class mtmd_graph_soprano : public mtmd_graph {
public:
    mtmd_graph_soprano(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t n_frames) :
        mtmd_graph(subctx, img), n_frames(n_frames) {}
    nabla_cgraph * build() override;

    const int32_t n_frames;
};

// The samples of soprano's spectrogram ("out_audio" values): an inverse STFT with the generator's
// hop, trimmed to hop x (frames - 1) samples.
void mtmd_soprano_istft(const mtmd_model & model, const std::vector<float> & spectrum, std::vector<float> & out);
