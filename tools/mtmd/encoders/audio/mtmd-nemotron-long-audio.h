// The long-audio driver of nemotron_transcribe: the recording normalised per mel bin, encoded in
// overlapping windows whose core rows make the output, with a speaker cache of scored older
// frames and a buffer of recent frames carried from window to window as the speaker context.
#pragma once

#include "encoders/blocks/mtmd-subcontext.h"

#include <cstdint>
#include <vector>

// The speaker context between windows.
struct nemotron_spk_state {
    // norm_stats and spk_prev in, spk_chunk and spk_preds out of each window's encode
    mtmd_subctx_enc_state enc;
    std::vector<float> cache_embs;    // rows of the speaker width
    std::vector<float> cache_preds;   // rows of one probability per speaker
    std::vector<float> fifo_embs;     // recent rows, no predictions of their own
};

// Encodes the one recording of params (a feature matrix of frames by mel bins) into params.out_embd,
// sized by the caller to the queries' row count. False when a window fails to encode.
bool nemotron_transcribe_encode_long(mtmd_subctx & ctx, const mtmd_model & model, const mtmd_encode_params * params);

// After a window: its core rows [core_begin, core_begin + n_core) of "spk_chunk" join the buffer,
// the buffer's oldest rows beyond its length move with their predictions from this window's
// "spk_preds" into the cache, and the cache is compressed.
void nemotron_spk_cache_update(nemotron_spk_state & st, const mtmd_model & model, int64_t core_begin, int64_t n_core);

// Keeps exactly NEMOTRON_SPK_CACHE_ROWS of the cache's rows (embeddings of sil_emb.size() values,
// predictions of n_spk) by their speakers' scores, silence rows with zero predictions where too
// few rows score.
void nemotron_spk_cache_compress(std::vector<float> & embs, std::vector<float> & preds, int64_t n_spk,
                                 const std::vector<float> & sil_emb);
