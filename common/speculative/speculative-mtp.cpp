/*
 * Drafts tokens by running a model's next-n blocks in a draft context, pairing each token with the
 * target's hidden row of the position before it. process follows the target batch by batch and
 * keeps each sequence's newest row in h_last, draft starts from that row and feeds the draft
 * context's own rows back step by step, and accept moves h_last to the row of the last accepted
 * token. A round therefore runs draft, target decode, process, accept. The constructor picks the
 * path: a shared context (process decodes nothing), chained blocks, or a single block that reads
 * the target's rows from the device or the host.
 */
#include "speculative-mtp.h"

#include "base/log.h"
#include "speculative-log.h"
#include "nabla.h"
#include "sampling/sampling.h"
#include "speculative-draft.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// No macro switches this check off, so it aborts in every build type; the text tells which
// condition failed.
void check(bool cond, const char * text) {
    if (!cond) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", text);
    }
}

// An unknown type gives "?", so a null name does not reach the %s of the log line.
const char * type_name(int32_t t) {
    const char * n = nabla_type_name((enum nabla_type) t);
    return n != nullptr ? n : "?";
}

}   // namespace

// The order of the steps matters: shared decides chained, chained caps n_max, and the capped n_max
// sizes h_chain. The device rows come last because they are tried only when neither mode applies.
common_speculative_impl_draft_mtp::common_speculative_impl_draft_mtp(const common_speculative_params & config,
                                                                     int32_t n_seq) :
    common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_MTP, n_seq, config.draft.n_max),
    params(config.draft) {
    common_speculative_require_contexts(params, "MTP");
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    const tarn_model * model_tgt = tarn_get_model(params.ctx_tgt);
    n_embd = (int32_t) tarn_model_n_embd_out(model_dft);
    if (n_embd != (int32_t) tarn_model_n_embd_out(model_tgt)) {
        throw std::runtime_error("MTP input row width must match the target h_nextn width");
    }
    // A model that reports no next-n blocks still counts as one head and so takes the unchained
    // path.
    n_heads = std::max<int32_t>(1, (int32_t) tarn_model_n_layer_nextn(model_dft));

    DRAFT_TRC("adding speculative implementation 'draft-mtp'\n");
    DRAFT_TRC("- n_max=%d, n_min=%d, p_min=%.2f, n_embd=%d, backend_sampling=%d\n", params.n_max, params.n_min,
              params.p_min, n_embd, (int) params.backend_sampling);
    DRAFT_TRC("- gpu_layers=%d, cache_k=%s, cache_v=%s, ctx_tgt=%s, ctx_dft=%s, devices=[%s]\n", params.n_gpu_layers,
              type_name(params.cache_type_k), type_name(params.cache_type_v), "yes", "yes",
              common_speculative_devices_str(params.devices).c_str());

    batch.reset(new common_batch(params.ctx_dft));
    common_speculative_draft_samplers_init(smpls, smpls_backend, params.ctx_dft, n_seq, params.backend_sampling);

    shared = tarn_get_ctx_other(params.ctx_dft) == params.ctx_tgt;
    chained = n_heads >= 2 && !shared;
    tarn_set_embeddings_nextn(params.ctx_tgt, true, shared);
    tarn_set_embeddings_nextn(params.ctx_dft, true, true);
    if (chained) {
        // Draft step r runs block r, so a draft cannot be longer than the number of blocks: an
        // n_max of 8 with 3 blocks becomes 3.
        n_max = std::min(n_max, n_heads);
        params.n_max = n_max;
        h_chain.resize((size_t) n_seq);
        for (auto & c : h_chain) {
            // the rows are attached by address: the room is taken once so appends never move them
            c.reserve((size_t) (n_max + 1) * (size_t) n_embd);
        }
    }

    // The rows start as zeros; that is what the very first token a sequence processes is paired
    // with, as no position comes before it.
    h_last.assign((size_t) n_seq, std::vector<float>((size_t) n_embd, 0.0f));
    h_step.assign((size_t) n_seq, std::vector<float>((size_t) n_embd, 0.0f));
    out_idx.assign((size_t) n_seq, -1);
    span_first.assign((size_t) n_seq, -1);
    span_last.assign((size_t) n_seq, -1);
    h_span.assign((size_t) n_seq, {});
    span_n.assign((size_t) n_seq, 0);
    span_row0.assign((size_t) n_seq, -1);
    span_at.assign((size_t) n_seq, -1);
    n_batch_tgt = (int32_t) tarn_n_batch(params.ctx_tgt);

    // Device rows need both sides: the target has to keep the buffer and the draft has to accept
    // it as its source. If either call fails, both settings are undone and process works with host
    // rows instead.
    if (!shared && !chained) {
        rows_on_device = tarn_set_embeddings_nextn_dev(params.ctx_tgt, true) &&
                         tarn_set_nextn_source(params.ctx_dft, params.ctx_tgt);
        if (!rows_on_device) {
            tarn_set_nextn_source(params.ctx_dft, nullptr);
            tarn_set_embeddings_nextn_dev(params.ctx_tgt, false);
        }
    }
    DRAFT_TRC("- target h rows on the device: %s\n", rows_on_device ? "yes" : "no");
}

common_speculative_impl_draft_mtp::~common_speculative_impl_draft_mtp() { release(); }

// The draft's source is unset before the target's buffer is switched off, so the draft context
// does not keep pointing at it. Clearing the flag makes a repeated call skip this part.
void common_speculative_impl_draft_mtp::release() {
    if (rows_on_device) {
        tarn_set_nextn_source(params.ctx_dft, nullptr);
        tarn_set_embeddings_nextn_dev(params.ctx_tgt, false);
        rows_on_device = false;
    }
    common_speculative_draft_samplers_free(smpls, smpls_backend, params.ctx_dft);
}

// Resets the sampler and checks, without repairing anything, that process has followed the prompt:
// for 10 prompt tokens the draft memory has to reach position 9. In shared mode process decodes
// nothing itself, so the check is skipped.
void common_speculative_impl_draft_mtp::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    if (seq_id < 0 || seq_id >= n_seq) {
        return;
    }
    common_sampler_reset(smpls[(size_t) seq_id]);
    const int32_t N = (int32_t) prompt.size();
    if (N <= 0 || shared) {
        return;
    }
    const tarn_pos pos_max = tarn_memory_seq_pos_max(tarn_get_memory(params.ctx_dft), seq_id);
    if (pos_max < N - 1) {
        DRAFT_WRN("ctx_dft pos_max=%d < N-1=%d - process() hook may not have run on every prefill ubatch (need_embd / "
                  "output flag on every prompt position?). Drafts may degrade.\n",
                  (int) pos_max, N - 1);
    }
}

// Decodes the target's batch in the draft context with the rows shifted by one, then stores the
// rows accept may choose from. For one sequence with entries 0, 1 and 2 the pairs are (0, h_last),
// (1, row 0) and (2, row 1), and row 2 becomes the new h_last. It has to run after the target
// decoded the batch, since the rows are read from the target context. On false, h_last still holds
// its old row.
bool common_speculative_impl_draft_mtp::process(const common_batch & tgt) {
    const int32_t n = (int32_t) tgt.size();
    if (n == 0) {
        return true;
    }
    const common_batch_entry & e0 = tgt.entries[0];
    if (e0.token == -1 && e0.embd.data == nullptr) {
        return true;   // rows read from another context's features are not followed
    }
    common_speculative_batch_spans(tgt, n_seq, span_first, span_last);

    const float * rows = nullptr;
    if (!shared) {
        batch->clear();
        if (rows_on_device) {
            // The kept rows sit directly behind the batch's own rows in the device buffer, so a
            // larger batch would run into them.
            check(n <= n_batch_tgt,
                  "n_tokens <= n_batch_tgt && \"the target batch exceeds the h_nextn device buffer\"");
            // The kept row goes back into its device slot for the first entry of the span to read:
            // with n_batch_tgt = 512, sequence 2 uses row 514.
            for (int32_t s = 0; s < n_seq; s++) {
                if (span_first[(size_t) s] >= 0) {
                    tarn_set_h_nextn_rows(params.ctx_tgt, n_batch_tgt + s, 1, h_last[(size_t) s].data());
                }
            }
        } else {
            rows = tarn_get_embeddings_nextn(params.ctx_tgt);
            if (rows == nullptr) {
                DRAFT_ERR("the target context holds no next-n rows\n");
                return false;
            }
        }
        for (int32_t i = 0; i < n; i++) {
            const common_batch_entry & e = tgt.entries[(size_t) i];
            int32_t idx = 0;
            if (e.token != -1) {
                idx = batch->add_token(e.token, e.pos[0], e.seq_id, false);
            } else if (e.embd_row >= 0) {
                idx = batch->add_embd_at(e.embd_row, e.pos, e.seq_id, false);
            } else {
                idx = batch->add_embd(e.embd, e.pos, e.seq_id, false);
            }
            // each input pairs with the hidden row of the position before it
            const bool first = e.seq_id >= 0 && e.seq_id < n_seq && span_first[(size_t) e.seq_id] == i;
            if (!first && i == 0) {
                return false;   // a sequence outside the drafter's range has no row before it
            }
            // Entry i - 1 is taken as the preceding position, so the entries of one sequence have
            // to be consecutive in the batch.
            if (rows_on_device) {
                batch->set_target(idx, first ? n_batch_tgt + e.seq_id : i - 1);
            } else {
                // The view points straight into h_last or the target's rows. Both have to stay
                // unchanged until the decode below is done, which is why h_last is updated only
                // after it.
                const float * row = first ? h_last[(size_t) e.seq_id].data() : rows + (size_t) (i - 1) * n_embd;
                batch->attach_b(idx, tarn_embd_view{row, 1, (uint64_t) n_embd});
            }
        }
        tarn_memory_t mem = tarn_get_memory(params.ctx_dft);
        // Chained blocks each take the whole batch in turn, at the same positions of one memory.
        // The span's positions are therefore removed before each pass, which also clears entries a
        // draft left from there on.
        for (int32_t j = 0; j < (chained ? n_heads : 1); j++) {
            if (chained) {
                for (int32_t s = 0; s < n_seq; s++) {
                    if (span_first[(size_t) s] >= 0) {
                        tarn_memory_seq_rm(mem, s, tgt.entries[(size_t) span_first[(size_t) s]].pos[0], -1);
                    }
                }
                tarn_set_nextn_layer_offset(params.ctx_dft, j);
            }
            const int32_t rc = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
            if (rc != 0) {
                DRAFT_ERR("tarn_process(ctx_dft) head=%d failed rc=%d (pos=%d)\n", j, rc, (int) e0.pos[0]);
                // The block offset is state of the context, so it is put back to 0 on failure as
                // well; otherwise the next call would start at the wrong block.
                if (chained) {
                    tarn_set_nextn_layer_offset(params.ctx_dft, 0);
                }
                return false;
            }
        }
        if (chained) {
            tarn_set_nextn_layer_offset(params.ctx_dft, 0);
        }
    }

    for (int32_t s = 0; s < n_seq; s++) {
        const int32_t b = span_last[(size_t) s];
        if (b < 0) {
            continue;
        }
        const int32_t a = span_first[(size_t) s];
        // Without an output on the span's last entry there is no row to keep. A span_n of 0 makes
        // accept leave h_last alone.
        if (shared && !tgt.entries[(size_t) b].logits) {
            span_n[(size_t) s] = 0;
            continue;
        }
        int32_t c = a;
        int32_t count = b - a + 1;
        if (shared) {
            bool all = true;
            for (int32_t i = a; i <= b; i++) {
                all = all && tgt.entries[(size_t) i].logits;
            }
            if (!all) {
                c = b;   // only the last row exists
                count = 1;
            }
        }
        span_n[(size_t) s] = count;
        std::vector<float> & last = h_last[(size_t) s];
        if (rows_on_device) {
            // The span stays on the device and only its last row is copied to the host; span_at
            // records which row h_last now holds.
            span_row0[(size_t) s] = c;
            tarn_copy_h_nextn_rows(params.ctx_tgt, c + count - 1, 1, last.data());
            span_at[(size_t) s] = count - 1;
            continue;
        }
        std::vector<float> & span = h_span[(size_t) s];
        // A row the target does not return stays zero.
        span.assign((size_t) count * (size_t) n_embd, 0.0f);
        for (int32_t k = 0; k < count; k++) {
            const float * r = tarn_get_embeddings_nextn_ith(params.ctx_tgt, c + k);
            if (r != nullptr) {
                std::copy(r, r + n_embd, span.begin() + (size_t) k * n_embd);
            }
        }
        std::copy(span.end() - n_embd, span.end(), last.begin());
    }
    return true;
}

// Drafts for all requesting sequences together, one token per sequence and step, until each has
// stopped. h_last is only read here, because accept skips its copy when span_at says that h_last
// already holds the wanted row.
void common_speculative_impl_draft_mtp::draft(std::vector<common_speculative_request> & dparams) {
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    tarn_memory_t mem = tarn_get_memory(params.ctx_dft);

    batch->clear();
    std::vector<bool> active((size_t) n_seq, false);
    int32_t n_active = 0;
    for (int32_t s = 0; s < n_seq; s++) {
        common_speculative_request & dp = dparams.at((size_t) s);
        if (!dp.drafting) {
            continue;
        }
        active[(size_t) s] = true;
        n_active++;
        common_speculative_draft_request_begin(dp, smpls, smpl_params, model_dft, s, params.sampling);
        const int32_t idx = batch->add_token(dp.id_last, dp.n_past, s, true);
        batch->attach_b(idx, tarn_embd_view{h_last[(size_t) s].data(), 1, (uint64_t) n_embd});
        out_idx[(size_t) s] = idx;
        // The chain begins with h_last, so chain row i belongs to input i in every later step.
        if (chained) {
            h_chain[(size_t) s].assign(h_last[(size_t) s].begin(), h_last[(size_t) s].end());
        }
    }

    for (int32_t r = 0; n_active > 0 && batch->size() > 0; r++) {
        // chained steps rebuild the chain; shared steps all sit at n_past, where the previous
        // step's entry would break the run of positions
        if (chained || shared) {
            for (int32_t s = 0; s < n_seq; s++) {
                if (active[(size_t) s]) {
                    tarn_memory_seq_rm(mem, s, dparams[(size_t) s].n_past, -1);
                }
            }
        }
        if (chained) {
            tarn_set_nextn_layer_offset(params.ctx_dft, r);
        }
        const int32_t rc = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
        if (rc != 0) {
            DRAFT_ERR("tarn_process[%d] returned %d\n", r, rc);
            // Tokens from earlier steps are kept when a step fails. Leaving by break also lets the
            // block offset be reset below.
            break;
        }
        // From here the batch collects the inputs of the next step; a sequence that stops adds
        // none.
        batch->clear();
        for (int32_t s = 0; s < n_seq; s++) {
            if (!active[(size_t) s]) {
                continue;
            }
            common_speculative_request & dp = dparams[(size_t) s];
            const int32_t idx_out = out_idx[(size_t) s];
            const float * h = tarn_get_embeddings_nextn_ith(params.ctx_dft, idx_out);
            // The row h is read below only after a true return, so the call is told whether there
            // is one.
            if (!common_speculative_draft_take(smpls[(size_t) s], params.ctx_dft, idx_out, dp, params.p_min, s, r,
                                               h != nullptr)) {
                active[(size_t) s] = false;
                n_active--;
                continue;
            }
            const tarn_token tok = dp.result->back();
            const int32_t n_res = (int32_t) dp.result->size();
            // The drafter's own limit holds in any case, the request's limit only when it is
            // positive.
            if (n_res >= n_max || (dp.n_max > 0 && n_res >= dp.n_max)) {
                active[(size_t) s] = false;
                n_active--;
                continue;
            }
            if (chained) {
                std::vector<float> & chain = h_chain[(size_t) s];
                chain.insert(chain.end(), h, h + n_embd);
                // The entries from n_past on are removed before the next step, so the chain is fed
                // again from its start. With n_past = 20 and drafted tokens a and b, the batch is
                // id_last at 20 with h_last, a at 21 with the row of step 0, and b at 22 with the
                // row of step 1; only b asks for an output.
                for (int32_t i = 0; i <= n_res; i++) {
                    const tarn_token t = i == 0 ? dp.id_last : (*dp.result)[(size_t) (i - 1)];
                    const int32_t idx = batch->add_token(t, dp.n_past + i, s, i == n_res);
                    batch->attach_b(idx, tarn_embd_view{chain.data() + (size_t) i * n_embd, 1, (uint64_t) n_embd});
                    out_idx[(size_t) s] = idx;
                }
            } else {
                // The batch refers to this row by address until the next decode, so it needs
                // storage of its own; writing it to h_last would destroy the row accept relies on.
                std::vector<float> & next = h_step[(size_t) s];
                next.assign(h, h + n_embd);
                // With n_past = 20 the token drafted in step 0 goes to position 21 and that of
                // step 1 to 22; in shared mode each one sits at 20.
                const tarn_pos pos = shared ? dp.n_past : dp.n_past + r + 1;
                const int32_t idx = batch->add_token(tok, pos, s, true);
                batch->attach_b(idx, tarn_embd_view{next.data(), 1, (uint64_t) n_embd});
                out_idx[(size_t) s] = idx;
            }
        }
    }
    if (chained) {
        tarn_set_nextn_layer_offset(params.ctx_dft, 0);
    }

    common_speculative_draft_drop_short(dparams, params.n_min);
}

// Row 0 of a full span belongs to the token before the draft, so row k is the hidden row after k
// accepted tokens. With 5 rows and 2 accepted tokens, row 2 is kept and the next token is paired
// with it. The cap at c - 1 covers spans of which only the last row was kept. Which drafter
// supplied the tokens does not matter, because the row has to follow the target either way.
void common_speculative_impl_draft_mtp::accept(tarn_seq_id seq_id, uint16_t n_accepted, bool /*from_other*/) {
    if (seq_id < 0 || seq_id >= n_seq) {
        return;
    }
    const int32_t c = span_n[(size_t) seq_id];
    if (c <= 0) {
        return;
    }
    const int32_t k = std::min<int32_t>(c - 1, n_accepted);
    std::vector<float> & last = h_last[(size_t) seq_id];
    if (rows_on_device) {
        // process copied the last row; an earlier accept of the same span may have moved away from it
        if (k != span_at[(size_t) seq_id] &&
            tarn_copy_h_nextn_rows(params.ctx_tgt, span_row0[(size_t) seq_id] + k, 1, last.data())) {
            // The new place is recorded only after a successful copy, so span_at keeps describing
            // what h_last really holds.
            span_at[(size_t) seq_id] = k;
        }
        return;
    }
    const std::vector<float> & span = h_span[(size_t) seq_id];
    std::copy(span.begin() + (size_t) k * n_embd, span.begin() + (size_t) (k + 1) * n_embd, last.begin());
}

// The kept row is the whole saved state, as raw floats: a width of 1024 gives 4096 bytes, the
// exact size restore_state asks for.
bool common_speculative_impl_draft_mtp::save_state(tarn_seq_id seq_id, std::vector<uint8_t> & out) {
    if (seq_id < 0 || seq_id >= n_seq) {
        return false;
    }
    const std::vector<float> & h = h_last[(size_t) seq_id];
    out.resize(h.size() * sizeof(float));
    std::memcpy(out.data(), h.data(), out.size());
    return true;
}

// Data of another size, such as a state saved with another row width, is ignored and the current
// row stays.
void common_speculative_impl_draft_mtp::restore_state(tarn_seq_id seq_id, const std::vector<uint8_t> & data) {
    if (seq_id < 0 || seq_id >= n_seq || data.size() != (size_t) n_embd * sizeof(float)) {
        return;
    }
    std::memcpy(h_last[(size_t) seq_id].data(), data.data(), data.size());
}
