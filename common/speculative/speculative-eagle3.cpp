/*
 * Drafts with a model that reads hidden rows of three target layers besides the tokens. process
 * joins the captured rows of a target batch, encodes them in the draft context, and decodes each
 * token at the position before its own, next to the encoded row of that position. The last row of
 * a batch has no following token yet, so it waits in h_last with its position in pos_last, and
 * draft starts from there, feeding the draft model's hidden rows back in. After the target has
 * judged a draft, accept moves the pair to the last accepted position within the latest processed
 * span.
 */
#include "speculative-eagle3.h"

#include "nabla.h"
#include "sampling/sampling.h"
#include "speculative-draft.h"
#include "speculative-log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The text is printed as given, so a caller has to spell out the condition it passes.
void check(bool cond, const char * text) {
    if (!cond) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", text);
    }
}

}   // namespace

common_speculative_impl_draft_eagle3::common_speculative_impl_draft_eagle3(const common_speculative_params & config,
                                                                           int32_t n_seq) :
    common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, n_seq, config.draft.n_max),
    params(config.draft) {
    DRAFT_TRC("adding speculative implementation 'draft-eagle3'\n");
    DRAFT_TRC("- n_max=%d, n_min=%d, p_min=%f, backend_sampling=%d\n", params.n_max, params.n_min, params.p_min,
              (int) params.backend_sampling);
    common_speculative_require_contexts(params, "EAGLE3");
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    const tarn_model * model_tgt = tarn_get_model(params.ctx_tgt);
    target_layers = tarn_model_dflash_target_layers(model_dft);
    // A model without a layer list counts as 0 layers and is refused by the next test.
    n_target_layers = target_layers != nullptr ? (int32_t) tarn_model_n_dflash_target_layers(model_dft) : 0;
    if (n_target_layers != 3) {
        throw std::runtime_error("draft model is not eagle3 (expected 3 extract layers, got " +
                                 std::to_string(n_target_layers) + ")");
    }
    n_embd_tgt = (int32_t) tarn_model_n_embd(model_tgt);
    n_embd_dft = (int32_t) tarn_model_n_embd(model_dft);
    n_embd_feat = 3 * n_embd_tgt;
    n_layer_tgt = (int32_t) tarn_model_n_layer(model_tgt);
    // refused before anything is captured or attached: a failed construction leaves the contexts as they were
    for (int32_t c = 0; c < n_target_layers; c++) {
        // An id equal to the layer count is valid: with 32 layers, 0 to 31 select a layer's input
        // and 32 selects the target's next-n rows.
        if (target_layers[c] > n_layer_tgt || target_layers[c] < 0) {
            char msg[128];
            snprintf(msg, sizeof(msg), "EAGLE3: target layer id %d exceeds target n_layer %d", target_layers[c],
                     n_layer_tgt);
            throw std::runtime_error(msg);
        }
    }

    batch.reset(new common_batch(params.ctx_dft));
    batch_enc.reset(new common_batch(params.ctx_dft));
    // Samplers are created after the last explicit throw, because the destructor that frees them
    // does not run for a failed construction.
    common_speculative_draft_samplers_init(smpls, smpls_backend, params.ctx_dft, n_seq, params.backend_sampling);

    for (int32_t c = 0; c < n_target_layers; c++) {
        // This choice must match the one in process, which aborts when the rows it asks for were
        // not captured.
        if (target_layers[c] < n_layer_tgt) {
            tarn_set_embeddings_layer_inp(params.ctx_tgt, target_layers[c], true);
        } else {
            tarn_set_embeddings_nextn(params.ctx_tgt, true, false);
        }
    }
    // The draft's own next-n rows serve twice: as the encoder's result in process and as the
    // hidden row for the following step in draft.
    tarn_set_embeddings_nextn(params.ctx_dft, true, true);

    h_last.assign((size_t) n_seq, std::vector<float>((size_t) n_embd_dft, 0.0f));
    h_span.assign((size_t) n_seq, std::vector<float>((size_t) n_embd_dft, 0.0f));
    // Position -1 means no row has been seen, so draft skips the sequence; a span length of 0
    // makes accept return at once.
    pos_last.assign((size_t) n_seq, -1);
    span_pos0.assign((size_t) n_seq, -1);
    span_n.assign((size_t) n_seq, 0);
}

common_speculative_impl_draft_eagle3::~common_speculative_impl_draft_eagle3() {
    // Attached chains are detached through the draft context, so that context must outlive this
    // object.
    common_speculative_draft_samplers_free(smpls, smpls_backend, params.ctx_dft);
}

// Gates save_state and restore_state together. Recurrent memory cannot simply be cut back to an
// earlier position, so such targets need a snapshot to return to.
bool common_speculative_impl_draft_eagle3::keeps_state() const {
    const tarn_model * model_tgt = tarn_get_model(params.ctx_tgt);
    return tarn_model_is_recurrent(model_tgt) || tarn_model_is_hybrid(model_tgt);
}

// Changes nothing and only warns when the draft memory lags behind the prompt. A prompt of 10
// tokens at positions 0 to 9 leaves position 9 waiting for its next token, so the highest one
// stored is 8, which is N - 2.
void common_speculative_impl_draft_eagle3::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    const int32_t N = (int32_t) prompt.size();
    if (N <= 0 || seq_id < 0 || seq_id >= n_seq) {
        return;
    }
    const tarn_pos pos_max = tarn_memory_seq_pos_max(tarn_get_memory(params.ctx_dft), seq_id);
    if (pos_max < N - 2) {
        DRAFT_WRN("ctx_dft pos_max=%d < N-2=%d \xe2\x80\x94 process() did not run on every prefill ubatch. Drafts may "
                  "degrade.\n",
                  (int) pos_max, N - 2);
    }
}

bool common_speculative_impl_draft_eagle3::process(const common_batch & tgt) {
    const int32_t n = (int32_t) tgt.size();
    if (n == 0) {
        return true;
    }
    const common_batch_entry & e0 = tgt.entries[0];
    // The first entry stands for the whole batch, so token and embedding entries must not be
    // mixed. Skipping is reported as success.
    if (e0.token == -1 || e0.embd.data != nullptr || e0.state.data != nullptr || e0.state_row >= 0) {
        return true;   // media input and supplied embeddings are not followed
    }
    std::vector<int32_t> first;
    std::vector<int32_t> last;
    common_speculative_batch_spans(tgt, n_seq, first, last);

    feat.resize((size_t) n * (size_t) n_embd_feat);
    for (int32_t c = 0; c < n_target_layers; c++) {
        const int32_t lid = target_layers[c];
        const float * rows = lid == n_layer_tgt ? tarn_get_embeddings_nextn(params.ctx_tgt)
                                                : tarn_get_embeddings_layer_inp(params.ctx_tgt, lid);
        if (rows == nullptr) {
            nabla_abort(__FILE__, __LINE__, "EAGLE3: target layer %d input not extracted.", lid);
        }
        for (int32_t e = 0; e < n; e++) {
            // Each entry holds its three layer rows side by side in list order. With n_embd_tgt 4,
            // layer 2 of entry 1 starts at float 1 * 12 + 2 * 4 = 20.
            std::memcpy(feat.data() + (size_t) e * n_embd_feat + (size_t) c * n_embd_tgt,
                        rows + (size_t) e * n_embd_tgt, (size_t) n_embd_tgt * sizeof(float));
        }
    }

    enc.resize((size_t) n * (size_t) n_embd_dft);
    // At least 1, or the loop below would not advance. With 1000 entries and a micro-batch of 512
    // the chunks are 512 and 488.
    const int32_t u = std::max<int32_t>(1, (int32_t) tarn_n_ubatch(params.ctx_dft));
    tarn_memory_t mem = tarn_get_memory(params.ctx_dft);
    for (int32_t off = 0; off < n; off += u) {
        const int32_t m = std::min(u, n - off);
        batch_enc->clear();
        // Encoder rows of all sequences run under sequence 0, numbered from the position after its
        // highest one in the draft memory.
        const tarn_pos pos = tarn_memory_seq_pos_max(mem, 0) + 1;
        for (int32_t i = 0; i < m; i++) {
            const tarn_pos p = pos + i;
            batch_enc->add_embd(
                tarn_embd_view{feat.data() + (size_t) (off + i) * n_embd_feat, 1, (uint64_t) n_embd_feat}, &p, 0, true);
        }
        const int32_t rc = tarn_process(params.ctx_dft, 0, batch_enc->get_sub_batch(0, m));
        if (rc != 0) {
            DRAFT_ERR("tarn_process(ctx_dft) failed rc=%d (n_tokens=%d, offset=%d)\n", rc, m, off);
            return false;
        }
        // Every entry of the chunk asked for an output, so m rows are read in order. They are
        // copied out before the next pass can replace them.
        const float * g = tarn_get_embeddings_nextn(params.ctx_dft);
        check(g != nullptr, "g_embd_chunk && \"EAGLE3 encoder produced no output.\"");
        std::memcpy(enc.data() + (size_t) off * n_embd_dft, g, (size_t) m * n_embd_dft * sizeof(float));
    }

    batch->clear();
    for (int32_t s = 0; s < n_seq; s++) {
        const int32_t a = first[(size_t) s];
        const int32_t b = last[(size_t) s];
        if (a < 0) {
            continue;
        }
        const int32_t t = pos_last[(size_t) s];
        // The preceding batch could not store position t because its next token was unknown; the
        // first token here supplies it. With t 9 this batch must start at 10. If a draft has
        // already filled t, the memory reaches it and nothing is added.
        if (t >= 0 && tgt.entries[(size_t) a].pos[0] == t + 1 && tarn_memory_seq_pos_max(mem, s) < t) {
            const int32_t idx = batch->add_token(tgt.entries[(size_t) a].token, t, s, false);
            batch->attach_b(idx, tarn_embd_view{h_last[(size_t) s].data(), 1, (uint64_t) n_embd_dft});
        }
        // Token k + 1 is stored at the position of entry k with encoded row k. Entries 3 to 5 thus
        // give two additions, and a single entry gives none. The sequence's entries must be
        // contiguous in the batch.
        for (int32_t k = a; k < b; k++) {
            const int32_t idx =
                batch->add_token(tgt.entries[(size_t) k + 1].token, tgt.entries[(size_t) k].pos[0], s, false);
            batch->attach_b(idx, tarn_embd_view{enc.data() + (size_t) k * n_embd_dft, 1, (uint64_t) n_embd_dft});
        }
        span_pos0[(size_t) s] = tgt.entries[(size_t) a].pos[0];
        pos_last[(size_t) s] = tgt.entries[(size_t) b].pos[0];
        span_n[(size_t) s] = b - a + 1;
        // All rows of the span are kept, because accept may have to go back to any of them; row i
        // belongs to position span_pos0 + i.
        h_span[(size_t) s].assign(enc.begin() + (size_t) a * n_embd_dft, enc.begin() + (size_t) (b + 1) * n_embd_dft);
        h_last[(size_t) s].assign(enc.begin() + (size_t) b * n_embd_dft, enc.begin() + (size_t) (b + 1) * n_embd_dft);
    }
    // Nothing is left to decode when each sequence brought one entry and had no position to fill.
    if (batch->size() > 0) {
        const int32_t rc = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
        if (rc != 0) {
            DRAFT_ERR("tarn_process(ctx_dft) failed rc=%d (n_tokens=%d, ubatch_pos[0]=%d)\n", rc, (int) batch->size(),
                      (int) e0.pos[0]);
            return false;
        }
    }
    return true;
}

void common_speculative_impl_draft_eagle3::draft(std::vector<common_speculative_request> & dparams) {
    tarn_memory_t mem = tarn_get_memory(params.ctx_dft);
    batch->clear();
    std::vector<bool> active((size_t) n_seq, false);
    std::vector<int32_t> out_idx((size_t) n_seq, -1);
    // the rows attached to the next step's entries: kept apart from the rows the step writes
    std::vector<std::vector<float>> h_next((size_t) n_seq);
    int32_t n_active = 0;
    for (int32_t s = 0; s < n_seq; s++) {
        common_speculative_request & dp = dparams.at((size_t) s);
        if (!dp.drafting || pos_last[(size_t) s] < 0) {
            continue;
        }
        active[(size_t) s] = true;
        n_active++;
        common_sampler_reset(smpls[(size_t) s]);
        // Clears what an earlier draft left from this position on. id_last is then stored at
        // pos_last, one before its own position, following the pairing used in process.
        tarn_memory_seq_rm(mem, s, pos_last[(size_t) s], -1);
        out_idx[(size_t) s] = batch->add_token(dp.id_last, pos_last[(size_t) s], s, true);
        batch->attach_b(out_idx[(size_t) s], tarn_embd_view{h_last[(size_t) s].data(), 1, (uint64_t) n_embd_dft});
    }
    // The early returns here and after a failed first decode leave the requests' results
    // untouched.
    if (batch->size() == 0) {
        return;
    }
    int32_t rc = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
    if (rc != 0) {
        DRAFT_ERR("tarn_process returned %d\n", rc);
        return;
    }
    for (int32_t r = 0; n_active > 0; r++) {
        batch->clear();
        for (int32_t s = 0; s < n_seq; s++) {
            if (!active[(size_t) s]) {
                continue;
            }
            common_speculative_request & dp = dparams[(size_t) s];
            const int32_t idx = out_idx[(size_t) s];
            // A missing row makes the take below fail through its usable argument, so h is not
            // null where it is copied further down.
            const float * h = tarn_get_embeddings_nextn_ith(params.ctx_dft, idx);
            // always greedy: candidates are not handed out
            std::vector<std::vector<tarn_token_candidate>> * probs = dp.probs;
            // A null probs puts the shared take function on its greedy path; the caller's pointer
            // is put back right after.
            dp.probs = nullptr;
            const bool took = common_speculative_draft_take(smpls[(size_t) s], params.ctx_dft, idx, dp, params.p_min, s,
                                                            r, h != nullptr);
            dp.probs = probs;
            if (!took || (int32_t) dp.result->size() >= params.n_max) {
                active[(size_t) s] = false;
                n_active--;
                continue;
            }
            h_next[(size_t) s].assign(h, h + n_embd_dft);
            // With pos_last 9, id_last was decoded at 9 and the token of step 0 goes to 10,
            // together with the hidden row it was predicted from.
            out_idx[(size_t) s] = batch->add_token(dp.result->back(), r + pos_last[(size_t) s] + 1, s, true);
            batch->attach_b(out_idx[(size_t) s], tarn_embd_view{h_next[(size_t) s].data(), 1, (uint64_t) n_embd_dft});
        }
        if (batch->size() == 0) {
            break;
        }
        rc = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
        if (rc != 0) {
            DRAFT_ERR("tarn_process[%d] returned %d\n", r, rc);
            // Tokens taken so far are kept and still pass through the n_min test.
            break;
        }
    }
    common_speculative_draft_drop_short(dparams, params.n_min);
}

void common_speculative_impl_draft_eagle3::accept(tarn_seq_id seq_id, uint16_t n_accepted, bool /*from_other*/) {
    if (seq_id < 0 || seq_id >= n_seq || span_n[(size_t) seq_id] <= 0) {
        return;
    }
    // Row 0 of the span belongs to the token the draft started from, so row n_accepted is that of
    // the last accepted one. With span_pos0 20, 5 rows and 2 accepted, pos_last becomes 22; a
    // count of 9 is held to row 4. The span must come from the batch that checked this draft.
    const int32_t k = std::min<int32_t>(span_n[(size_t) seq_id] - 1, n_accepted);
    pos_last[(size_t) seq_id] = span_pos0[(size_t) seq_id] + k;
    const std::vector<float> & span = h_span[(size_t) seq_id];
    std::copy(span.begin() + (size_t) k * n_embd_dft, span.begin() + (size_t) (k + 1) * n_embd_dft,
              h_last[(size_t) seq_id].begin());
}

// The snapshot is the position as 4 bytes, then n_embd_dft floats: 8196 bytes for a width of 2048.
// When false is returned, out is unchanged.
bool common_speculative_impl_draft_eagle3::save_state(tarn_seq_id seq_id, std::vector<uint8_t> & out) {
    if (!keeps_state() || seq_id < 0 || seq_id >= n_seq || pos_last[(size_t) seq_id] < 0) {
        return false;
    }
    const int32_t p = pos_last[(size_t) seq_id];
    out.resize(sizeof(int32_t) + (size_t) n_embd_dft * sizeof(float));
    std::memcpy(out.data(), &p, sizeof(int32_t));
    std::memcpy(out.data() + sizeof(int32_t), h_last[(size_t) seq_id].data(), (size_t) n_embd_dft * sizeof(float));
    return true;
}

// Data of another size is ignored without a message. The span is not part of the snapshot, so
// process must run again before accept can be used.
void common_speculative_impl_draft_eagle3::restore_state(tarn_seq_id seq_id, const std::vector<uint8_t> & data) {
    if (!keeps_state() || seq_id < 0 || seq_id >= n_seq ||
        data.size() != sizeof(int32_t) + (size_t) n_embd_dft * sizeof(float)) {
        return;
    }
    std::memcpy(&pos_last[(size_t) seq_id], data.data(), sizeof(int32_t));
    std::memcpy(h_last[(size_t) seq_id].data(), data.data() + sizeof(int32_t), (size_t) n_embd_dft * sizeof(float));
}
