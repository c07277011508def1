// Input batches: the extended batch callers fill, its validation into flat per-token arrays with
// per-sequence statistics, and the cutting into micro-batches.
#include "tarn-batch.h"

#include "base/tarn-impl.h"
#include "tarn-memory.h"
#include "loader/tarn-model.h"
#include "vocab/tarn-vocab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

// ---- extended batch ----

uint64_t tarn_state_embd_width(int32_t ctx_type, const struct tarn_model * model) {
    // The tests run in priority order: the context type is checked before the model kind, and the
    // model kind before the lilicorr setting. The first match decides the width, and 0 comes back
    // when none applies.
    const tarn_hparams & hp = model->hparams;
    if (ctx_type == TARN_CONTEXT_TYPE_MTP) {
        return hp.n_embd_out();
    }
    if (tarn_model_dflash_kind(model) == 4) {
        // The cast comes before the final result is formed, so the product is computed in 64 bits;
        // an n_embd of 4096 gives 12288.
        return 3 * (uint64_t) hp.n_embd;
    }
    if (hp.lilicorr.candidate_topk > 0) {
        return hp.n_embd_inp();
    }
    return 0;
}

// The caller gives up ownership here. Deleting a null pointer does nothing.
void tarn_batch_ext_free(struct tarn_batch_ext * batch) { delete batch; }

// Empties the contents but leaves the limits, such as capacity, n_vocab and n_state, as they are,
// so the batch can be refilled. Resetting n_embd_set matters: it lets the next first embedding
// choose between the two accepted sizes again.
void tarn_batch_ext_clear(struct tarn_batch_ext * batch) {
    batch->entries.clear();
    batch->embd_store.clear();
    batch->state_store.clear();
    batch->n_embd_set = 0;
}

namespace {

// The sign test has to come before the cast, which would turn a negative index into a huge one.
// Because of it, a negative result code from one of the add functions can be passed on to a setter
// and simply yields false.
bool valid_index(const tarn_batch_ext * batch, int32_t idx) { return idx >= 0 && (size_t) idx < batch->entries.size(); }

// Capacity first, then the sequence: only a new entry that passes both is appended. Returns the
// new index or the negative result.
int32_t append_entry(tarn_batch_ext * batch, tarn_seq_id seq_id) {
    // A full batch is reported as -1 even when the sequence is also out of range.
    if (batch->entries.size() >= batch->capacity) {
        return -1;
    }
    if (seq_id < 0 || (uint32_t) seq_id >= batch->n_seq_max) {
        return -3;
    }
    // Every entry gets its first sequence here. Later code relies on that: init and split_equal
    // both read element 0 of an entry's sequence list without checking that it exists.
    batch->entries.emplace_back();
    batch->entries.back().seq_ids.push_back(seq_id);
    return (int32_t) batch->entries.size() - 1;
}

// Stores one entry's vector in the shared embd_store. The size compared is rows times width, so
// several rows can together make up one entry's vector. It fails on null data, on a size that
// differs from the one in force, or on an entry that already has an embedding.
bool set_token_embd(tarn_batch_ext * batch, int32_t idx, const tarn_batch_ext_embd & embd) {
    if (embd.data == nullptr) {
        return false;
    }
    const uint64_t n = embd.rows * embd.width;
    // The first embedding fixes the size for the whole batch. With n_embd 1024 and n_embd_alt
    // 4096, a first vector of 4 rows x 1024 sets n_embd_set to 4096, and a later vector of 1024
    // values is refused. init needs this single size to lay the vectors out as equal rows.
    if (batch->n_embd_set == 0) {
        if (n != batch->n_embd && n != batch->n_embd_alt) {
            TARN_LOG_ERROR("%s: embedding size mismatch, got %zu rows x %zu = %zu, expected %zu or %zu\n", __func__,
                           (size_t) embd.rows, (size_t) embd.width, (size_t) n, (size_t) batch->n_embd,
                           (size_t) batch->n_embd_alt);
            return false;
        }
        batch->n_embd_set = n;
    } else if (n != batch->n_embd_set) {
        TARN_LOG_ERROR("%s: embedding size mismatch, got %zu rows x %zu = %zu, expected %zu\n", __func__,
                       (size_t) embd.rows, (size_t) embd.width, (size_t) n, (size_t) batch->n_embd_set);
        return false;
    }
    tarn_batch_ext_entry & e = batch->entries[idx];
    if (e.has_embd) {
        TARN_LOG_ERROR("%s: embedding for token %d is already set\n", __func__, idx);
        return false;
    }
    e.has_embd = true;
    // An offset is kept rather than a pointer, because the insert below may reallocate embd_store
    // and move the vectors stored earlier.
    e.embd_offset = (int64_t) batch->embd_store.size();
    batch->embd_store.insert(batch->embd_store.end(), embd.data, embd.data + n);
    return true;
}

// Works like set_token_embd with its own store, but there is one permitted size, n_state, and no
// alternative. When n_state is 0 the batch takes no state vectors and every call is refused.
bool set_token_state(tarn_batch_ext * batch, int32_t idx, const tarn_batch_ext_embd & state) {
    if (state.data == nullptr || batch->n_state == 0) {
        return false;
    }
    const uint64_t n = state.rows * state.width;
    if (n != batch->n_state) {
        TARN_LOG_ERROR("%s: state size mismatch, got %zu rows x %zu = %zu, expected %zu\n", __func__,
                       (size_t) state.rows, (size_t) state.width, (size_t) n, (size_t) batch->n_state);
        return false;
    }
    tarn_batch_ext_entry & e = batch->entries[idx];
    if (e.has_state) {
        TARN_LOG_ERROR("%s: state for token %d is already set\n", __func__, idx);
        return false;
    }
    e.has_state = true;
    // The start offset must be read before the insert, while the store's size still marks where
    // this vector will begin.
    e.state_offset = (int64_t) batch->state_store.size();
    batch->state_store.insert(batch->state_store.end(), state.data, state.data + n);
    return true;
}

// Records a row number in place of copied state data. An entry may have one or the other, so a
// second source is refused here. The caller has already excluded negative rows, which would read
// as unset, since presence is tested as state_row >= 0.
bool set_token_state_row(tarn_batch_ext * batch, int32_t idx, int32_t row) {
    tarn_batch_ext_entry & e = batch->entries[idx];
    if (e.has_state || e.state_row >= 0) {
        TARN_LOG_ERROR("%s: entry %d already has a state embedding or a state row\n", __func__, idx);
        return false;
    }
    e.state_row = row;
    return true;
}

// A row number stands in for both the token id and the embedding, so the entry must have neither.
// init checks the same rule again for each entry.
bool set_token_embd_row(tarn_batch_ext * batch, int32_t idx, int32_t row) {
    tarn_batch_ext_entry & e = batch->entries[idx];
    if (e.token != -1 || e.has_embd || e.embd_row >= 0) {
        TARN_LOG_ERROR("%s: entry %d already has a token id, an embedding or an embd row\n", __func__, idx);
        return false;
    }
    e.embd_row = row;
    return true;
}

}   // namespace

// Returns the new entry's index, or a negative code: -1 for a full batch, -3 for a sequence out of
// range, -2 for a token id outside 0 to n_vocab - 1.
int32_t tarn_batch_ext_add_token(struct tarn_batch_ext * batch, tarn_seq_id seq_id, tarn_token token) {
    const int32_t idx = append_entry(batch, seq_id);
    if (idx < 0) {
        return idx;
    }
    if (token < 0 || (uint32_t) token >= batch->n_vocab) {
        return -2;
    }
    batch->entries[idx].token = token;
    return idx;
}

// Uses the same codes as tarn_batch_ext_add_token, with -2 covering each reason set_token_embd has
// for refusing the vector.
int32_t tarn_batch_ext_add_embd(struct tarn_batch_ext * batch, tarn_seq_id seq_id, tarn_batch_ext_embd embd) {
    const int32_t idx = append_entry(batch, seq_id);
    if (idx < 0) {
        return idx;
    }
    return set_token_embd(batch, idx, embd) ? idx : -2;
}

int32_t tarn_batch_ext_add_embd_row(struct tarn_batch_ext * batch, tarn_seq_id seq_id, int32_t row) {
    const int32_t idx = append_entry(batch, seq_id);
    if (idx < 0) {
        return idx;
    }
    // Negative rows are turned away before they are stored, because embd_row >= 0 is how the rest
    // of the code recognises that a row was set.
    if (row < 0) {
        return -2;
    }
    return set_token_embd_row(batch, idx, row) ? idx : -2;
}

// Makes an existing entry belong to one more sequence. New ids go to the end, so the sequence
// given when the entry was added stays at position 0, which init uses as the one the others are
// coupled to. Adding an id that is already there changes nothing and still returns true.
bool tarn_batch_ext_add_seq(struct tarn_batch_ext * batch, int32_t idx, tarn_seq_id seq_id) {
    if (!valid_index(batch, idx) || seq_id < 0 || (uint32_t) seq_id >= batch->n_seq_max) {
        return false;
    }
    std::vector<tarn_seq_id> & ids = batch->entries[idx].seq_ids;
    if (std::find(ids.begin(), ids.end(), seq_id) == ids.end()) {
        ids.push_back(seq_id);
    }
    return true;
}

// Calling this on an entry that already has a token id gives it both inputs. init accepts such
// entries only when every entry in the batch has both.
bool tarn_batch_ext_set_embd(struct tarn_batch_ext * batch, int32_t idx, tarn_batch_ext_embd embd) {
    return valid_index(batch, idx) && set_token_embd(batch, idx, embd);
}

bool tarn_batch_ext_set_embd_state(struct tarn_batch_ext * batch, int32_t idx, tarn_batch_ext_embd state) {
    return valid_index(batch, idx) && set_token_state(batch, idx, state);
}

// The row test sits here because set_token_state_row stores the value as it is.
bool tarn_batch_ext_set_embd_state_row(struct tarn_batch_ext * batch, int32_t idx, int32_t row) {
    return valid_index(batch, idx) && row >= 0 && set_token_state_row(batch, idx, row);
}

// Call this once the entry's token is known, since that decides how much is read: one value for a
// token entry, otherwise up to n_pos_per_embd values, capped by the entry's own position storage.
// The caller's array must hold at least that many.
bool tarn_batch_ext_set_pos_multi(struct tarn_batch_ext * batch, int32_t idx, const tarn_pos * pos) {
    if (!valid_index(batch, idx) || pos == nullptr) {
        return false;
    }
    tarn_batch_ext_entry & e = batch->entries[idx];
    const uint64_t n = e.token != -1 ? 1 : std::min<uint64_t>(batch->n_pos_per_embd, e.pos.size());
    for (uint64_t m = 0; m < n; m++) {
        e.pos[m] = pos[m];
    }
    return true;
}

bool tarn_batch_ext_set_output(struct tarn_batch_ext * batch, int32_t idx, bool output) {
    if (!valid_index(batch, idx)) {
        return false;
    }
    batch->entries[idx].output = output;
    return true;
}

// Another name for tarn_batch_ext_set_output; both write the same flag.
bool tarn_batch_ext_set_logits(struct tarn_batch_ext * batch, int32_t idx, bool output) {
    return tarn_batch_ext_set_output(batch, idx, output);
}

// Any value is accepted, negative ones included. Zero is the neutral value: if no entry differs
// from it, init leaves out the whole array.
bool tarn_batch_ext_set_entry_flag(struct tarn_batch_ext * batch, int32_t idx, int32_t value) {
    if (!valid_index(batch, idx)) {
        return false;
    }
    batch->entries[idx].entry_flag = value;
    return true;
}

// Unlike entry_flag, negative values are refused. Zero is allowed and counts as having no group
// when init decides whether to build the array.
bool tarn_batch_ext_set_decision_group(struct tarn_batch_ext * batch, int32_t idx, int32_t value) {
    if (!valid_index(batch, idx) || value < 0) {
        return false;
    }
    batch->entries[idx].decision_group = value;
    return true;
}

// ---- batch allocator ----

tarn_batch_allocr::tarn_batch_allocr(uint32_t n_pos_per_embd, bool allow_mixed) :
    n_pos_per_embd(n_pos_per_embd), allow_mixed(allow_mixed) {
    // The debug level is read once per allocator, so changing the variable later has no effect on
    // an existing one. Text that is not a number gives 0 through atoi, which keeps the dumps off.
    const char * env = getenv("TARN_BATCH_DEBUG");
    debug = env != nullptr ? atoi(env) : 0;

    // These tables are indexed directly by sequence id and keep this size for the allocator's
    // lifetime; clear_batch resets their elements but never shrinks them.
    seq_pos.resize(TARN_MAX_SEQ);
    seq_cpl.resize(TARN_MAX_SEQ);
    seq_idx.assign(TARN_MAX_SEQ, -1);
}

// Drops the previous batch. The raw pointers are views into the b_ vectors, so they are nulled
// together with them. The split state (used, n_used, out_ids) is not touched here; split_reset
// does that.
void tarn_batch_allocr::clear_batch() {
    n_tokens = 0;
    token = nullptr;
    embd = nullptr;
    pos = nullptr;
    n_seq_id = nullptr;
    seq_id = nullptr;
    output = nullptr;

    b_token.clear();
    b_embd.clear();
    b_type.clear();
    b_embd_state.clear();
    b_embd_row.clear();
    b_embd_state_row.clear();
    seq_id_data.clear();
    b_pos.clear();
    b_n_seq_id.clear();
    b_seq_id.clear();
    seq_id_unq.clear();
    b_output.clear();
    entry_flag.clear();
    decision_group.clear();

    // Only the elements are emptied. Clearing the outer vector would break the direct indexing by
    // sequence id.
    for (auto & s : seq_pos) {
        s.clear();
    }
    for (auto & c : seq_cpl) {
        c.reset();
    }
    seq_set.clear();
    seq_set_map.clear();
    std::fill(seq_idx.begin(), seq_idx.end(), -1);

    has_cpl = false;
    n_outputs = 0;
}

// Checks the entries first, then flattens them, then gathers the per-sequence data that the
// position checks read. The split methods may be used only after a true result, because
// split_reset, which sizes the used flags, runs as the last step.
bool tarn_batch_allocr::init(const tarn_batch_ext & batch, const tarn_vocab & vocab_ref, bool output_all) {
    clear_batch();

    vocab = &vocab_ref;
    // If no embedding was set, n_embd_set is 0 and the default size is used.
    n_embd = (uint32_t) (batch.n_embd_set != 0 ? batch.n_embd_set : batch.n_embd);
    n_embd_state = (uint32_t) batch.n_state;
    n_seq_max = batch.n_seq_max;

    const int32_t n_tok = (int32_t) batch.entries.size();
    // An empty batch is a caller error and not a false result; entry 0 is read just below.
    NABLA_ASSERT(n_tok > 0);

    // The per-sequence tables hold TARN_MAX_SEQ elements and are indexed by ids below n_seq_max,
    // so this bound keeps the later indexing in range.
    if (n_seq_max > TARN_MAX_SEQ) {
        TARN_LOG_ERROR("%s: n_seq_max = %d > %d\n", __func__, (int) n_seq_max, TARN_MAX_SEQ);
        return false;
    }

    // Entry 0 sets the pattern for rows and state: the loop below requires every other entry to
    // match it, so each of these inputs is present for the whole batch or not at all.
    const tarn_batch_ext_entry & e0 = batch.entries[0];
    const bool with_embd_row = e0.embd_row >= 0;
    const bool with_state = e0.has_state;
    const bool with_state_row = e0.state_row >= 0;
    if (with_state && with_state_row) {
        TARN_LOG_ERROR("%s: the entries have a state embedding and a state row\n", __func__);
        return false;
    }

    int32_t n_token_only = 0;
    int32_t n_embd_only = 0;
    int32_t n_both = 0;
    for (int32_t i = 0; i < n_tok; i++) {
        const tarn_batch_ext_entry & e = batch.entries[i];
        if ((e.embd_row >= 0) != with_embd_row) {
            TARN_LOG_ERROR("%s: all entries in the batch must have the same embd row presence\n", __func__);
            return false;
        }
        if (e.embd_row >= 0) {
            if (e.token != -1 || e.has_embd) {
                TARN_LOG_ERROR("%s: entry %d has an embd row and a token id or embedding\n", __func__, i);
                return false;
            }
        } else if (e.token == -1 && !e.has_embd) {
            TARN_LOG_ERROR("%s: entry %d has neither a token id nor an embedding\n", __func__, i);
            return false;
        }
        if (e.has_state != with_state) {
            TARN_LOG_ERROR("%s: all entries in the batch must have the same state embedding presence\n", __func__);
            return false;
        }
        if ((e.state_row >= 0) != with_state_row) {
            TARN_LOG_ERROR("%s: all entries in the batch must have the same state row presence\n", __func__);
            return false;
        }
        // Sorts entries by kind. An entry with an embd row has neither a token id nor a vector and
        // so raises none of the three counters, which leaves has_tokens and has_embd both false
        // for a batch of rows.
        if (e.token != -1 && !e.has_embd) {
            n_token_only++;
        } else if (e.token == -1 && e.has_embd) {
            n_embd_only++;
        } else if (e.token != -1 && e.has_embd) {
            n_both++;
        }
    }

    // The counters allow just two outcomes here: no entry has both inputs, or all do. Three
    // entries with both out of five is refused.
    if (n_both > 0 && n_both != n_tok) {
        TARN_LOG_ERROR("%s: entries with both a token id and an embedding cannot be mixed with other entries\n",
                       __func__);
        return false;
    }

    const bool mixed = n_token_only > 0 && n_embd_only > 0;
    if (mixed && !allow_mixed) {
        TARN_LOG_ERROR("%s: this model or context does not support batches mixing token and embedding entries\n",
                       __func__);
        return false;
    }
    const bool has_tokens = mixed || n_token_only > 0 || n_both > 0;
    const bool has_embd = n_embd_only > 0 || n_both > 0;

    // b_type exists only for mixed batches, with 1 for an embedding entry and 0 for a token entry.
    // ubatch_add takes an empty b_type to mean that all entries are of one kind.
    if (mixed) {
        b_type.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) {
            b_type[i] = batch.entries[i].has_embd ? 1 : 0;
        }
    }

    if (has_tokens) {
        b_token.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) {
            const tarn_batch_ext_entry & e = batch.entries[i];
            if (mixed && e.has_embd) {
                // An embedding entry in a mixed batch has token -1, which would fail the range
                // check below. It gets a placeholder id instead, and b_type tells readers to
                // ignore it.
                b_token[i] = 0;
                continue;
            }
            if (e.token < 0 || (uint32_t) e.token >= batch.n_vocab) {
                TARN_LOG_ERROR("%s: invalid token[%d] = %d\n", __func__, i, e.token);
                return false;
            }
            b_token[i] = e.token;
        }
    }

    // Each entry's vector is read at its own offset, so entries whose embeddings were set out of
    // order still get their own rows.
    if (has_embd) {
        // The zero fill gives the token entries of a mixed batch a defined row, so row i belongs
        // to entry i for every entry.
        b_embd.assign((size_t) n_tok * n_embd, 0.0f);
        for (int32_t i = 0; i < n_tok; i++) {
            const tarn_batch_ext_entry & e = batch.entries[i];
            if (e.has_embd) {
                memcpy(b_embd.data() + (size_t) i * n_embd, batch.embd_store.data() + e.embd_offset,
                       (size_t) n_embd * sizeof(float));
            }
        }
    }
    if (with_state) {
        // No zero fill is needed: the presence check above ensures that every entry has a state
        // vector to copy.
        b_embd_state.resize((size_t) n_tok * n_embd_state);
        for (int32_t i = 0; i < n_tok; i++) {
            memcpy(b_embd_state.data() + (size_t) i * n_embd_state,
                   batch.state_store.data() + batch.entries[i].state_offset, (size_t) n_embd_state * sizeof(float));
        }
    }
    if (with_embd_row) {
        b_embd_row.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) {
            b_embd_row[i] = batch.entries[i].embd_row;
        }
    }
    if (with_state_row) {
        b_embd_state_row.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) {
            b_embd_state_row[i] = batch.entries[i].state_row;
        }
    }

    // Positions are stored one dimension after another, not one entry after another. With 4
    // entries, dimension 2 of entry 1 is at 2 * 4 + 1 = 9. Dimension 0 therefore fills the first
    // n_tok slots, which is why later code can read b_pos[i] directly.
    b_pos.resize((size_t) n_tok * n_pos_per_embd);
    for (int32_t i = 0; i < n_tok; i++) {
        const tarn_batch_ext_entry & e = batch.entries[i];
        for (uint32_t m = 0; m < n_pos_per_embd; m++) {
            tarn_pos p = 0;
            if (e.token == -1) {
                p = m < e.pos.size() ? e.pos[m] : 0;
            } else if (m < 3) {
                p = e.pos[0];
            }
            b_pos[(size_t) m * n_tok + i] = p;
        }
    }

    b_n_seq_id.resize(n_tok);
    // Offsets are collected first and turned into pointers only once seq_id_data is complete,
    // since each push_back may move its storage.
    std::vector<size_t> seq_offsets(n_tok);
    for (int32_t i = 0; i < n_tok; i++) {
        const std::vector<tarn_seq_id> & ids = batch.entries[i].seq_ids;
        b_n_seq_id[i] = (int32_t) ids.size();
        seq_offsets[i] = seq_id_data.size();
        for (size_t k = 0; k < ids.size(); k++) {
            // This check also protects the bookkeeping below, which uses the ids as table indexes.
            if (ids[k] < 0 || (uint32_t) ids[k] >= n_seq_max) {
                TARN_LOG_ERROR("%s: invalid seq_id[%d][%d] = %d >= %d\n", __func__, i, (int) k, ids[k],
                               (int) n_seq_max);
                return false;
            }
            seq_id_data.push_back(ids[k]);
        }
    }
    b_seq_id.resize(n_tok + 1);
    for (int32_t i = 0; i < n_tok; i++) {
        b_seq_id[i] = seq_id_data.data() + seq_offsets[i];
    }
    // One extra null slot ends the pointer list.
    b_seq_id[n_tok] = nullptr;

    b_output.resize(n_tok);
    bool all_outputs = true;
    for (int32_t i = 0; i < n_tok; i++) {
        b_output[i] = batch.entries[i].output ? 1 : 0;
        all_outputs = all_outputs && batch.entries[i].output;
    }
    // When every entry must produce output, the caller's flags are overridden with a warning and
    // the batch is still accepted. n_outputs is counted further down so that it includes this
    // change.
    if (output_all && !all_outputs) {
        TARN_LOG_WARN("%s: embeddings required but some input tokens were not marked as outputs -> overriding\n",
                      __func__);
        std::fill(b_output.begin(), b_output.end(), 1);
    }

    // The two optional arrays are built only when some entry has a nonzero value. An empty array
    // thus means zero for all entries, and micro-batches then get a null pointer.
    bool any_flag = false;
    bool any_group = false;
    for (const tarn_batch_ext_entry & e : batch.entries) {
        any_flag = any_flag || e.entry_flag != 0;
        any_group = any_group || e.decision_group != 0;
    }
    if (any_flag) {
        entry_flag.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) {
            entry_flag[i] = batch.entries[i].entry_flag;
        }
    }
    if (any_group) {
        decision_group.resize(n_tok);
        for (int32_t i = 0; i < n_tok; i++) {
            decision_group[i] = batch.entries[i].decision_group;
        }
    }

    n_tokens = n_tok;
    // These views stay usable until the next clear_batch, which init and ubatch_for_reserve both
    // call. A null token or embd means the batch has no input of that kind.
    token = has_tokens ? b_token.data() : nullptr;
    embd = has_embd ? b_embd.data() : nullptr;
    pos = b_pos.data();
    n_seq_id = b_n_seq_id.data();
    seq_id = b_seq_id.data();
    output = b_output.data();
    n_outputs = 0;
    for (int32_t i = 0; i < n_tok; i++) {
        n_outputs += b_output[i] != 0 ? 1 : 0;
    }

    // per-sequence bookkeeping
    std::vector<int32_t> first_entry(TARN_MAX_SEQ, -1);
    seq_set.resize(n_tok);
    tarn_seq_set present;
    for (int32_t i = 0; i < n_tok; i++) {
        tarn_seq_set cur;
        for (int32_t k = 0; k < b_n_seq_id[i]; k++) {
            const tarn_seq_id s = b_seq_id[i][k];
            // Only dimension 0 is recorded, so the minimum, maximum and continuity checks look at
            // the first position alone.
            seq_pos[s].insert(b_pos[i]);
            if (k > 0) {
                // Coupling is stored in one direction, from each further sequence to the entry's
                // first. Ids 0 and 1 on one entry set bit 0 in seq_cpl[1] and leave seq_cpl[0]
                // alone. That is enough, because the comparison with memory gives the same answer
                // either way round.
                seq_cpl[s].set(b_seq_id[i][0]);
                has_cpl = true;
            }
            if (first_entry[s] < 0) {
                first_entry[s] = i;
            }
            cur.set(s);
        }
        seq_set[i] = cur;
        // Groups entry indexes by their exact sequence set, in batch order. split_equal walks
        // these lists, so entries with the same set are handed out in the order they came.
        seq_set_map[cur].push_back(i);
        present |= cur;
    }
    // Walking the ids upwards makes seq_id_unq sorted, with seq_idx as its inverse. Sequences 2
    // and 5 give seq_id_unq = [2, 5], seq_idx[2] = 0 and seq_idx[5] = 1; absent sequences keep -1.
    for (int32_t s = 0; s < TARN_MAX_SEQ; s++) {
        if (present.test(s)) {
            seq_idx[s] = (int32_t) seq_id_unq.size();
            seq_id_unq.push_back(s);
        }
    }

    if (debug > 0) {
        TARN_LOG_DEBUG("%s: input batch info:\n", __func__);

        // A temporary view that borrows the allocator's own arrays just for printing. It owns
        // nothing, and it describes the batch as n_tok sequences of one token each.
        tarn_ubatch whole;
        whole.n_tokens = (uint32_t) n_tok;
        whole.n_seq_tokens = 1;
        whole.n_seqs = (uint32_t) n_tok;
        whole.n_seqs_unq = (uint32_t) seq_id_unq.size();
        whole.n_pos = n_pos_per_embd;
        whole.token = const_cast<tarn_token *>(token);
        whole.embd = const_cast<float *>(embd);
        whole.embd_state = b_embd_state.empty() ? nullptr : b_embd_state.data();
        whole.embd_row = b_embd_row.empty() ? nullptr : b_embd_row.data();
        whole.pos = b_pos.data();
        whole.n_seq_id = b_n_seq_id.data();
        whole.seq_id = b_seq_id.data();
        whole.seq_id_unq = seq_id_unq.data();
        whole.seq_idx = seq_idx.data();
        whole.output = b_output.data();
        whole.type = b_type.empty() ? nullptr : b_type.data();
        whole.entry_flag = entry_flag.empty() ? nullptr : entry_flag.data();
        whole.decision_group = decision_group.empty() ? nullptr : decision_group.data();
        ubatch_print(whole, debug);

        TARN_LOG_DEBUG("%s:   seq       = [\n", __func__);
        for (int32_t s = 0; s < TARN_MAX_SEQ; s++) {
            if (seq_pos[s].empty()) {
                continue;
            }
            std::string cpl;
            for (int32_t t = 0; t < TARN_MAX_SEQ; t++) {
                if (seq_cpl[s].test(t)) {
                    cpl += std::to_string(t) + " ";
                }
            }
            if (cpl.empty()) {
                cpl = "-";
            }
            TARN_LOG_DEBUG("%s:  %4d: pos = [%4d, %4d], cpl = %s\n", __func__, s, seq_pos_min(s), seq_pos_max(s),
                           cpl.c_str());
        }
        TARN_LOG_DEBUG("%s:   ]\n", __func__);
    }

    // Without a memory there is no stored history to continue from, so a batch may start at any
    // position.
    if (batch.memory != nullptr) {
        for (int32_t s = 0; s < TARN_MAX_SEQ; s++) {
            if (seq_pos[s].empty()) {
                continue;
            }
            const tarn_pos x = batch.memory->seq_pos_max(s);
            // A negative maximum means the memory holds nothing for this sequence, so there is
            // nothing to line up with.
            if (x < 0) {
                continue;
            }
            const tarn_pos y = seq_pos_min(s);
            if (n_pos_per_embd > 1) {
                // With several position dimensions the first input decides how strict the check
                // is. A batch without token ids, whether vectors or embd rows, starts as an
                // embedding and may reuse the last stored position; a token must go beyond it.
                // With X = 9, an embedding may start at 9 but a token needs at least 10. Entries
                // with both inputs follow the token rule.
                bool embd_start = !has_tokens;
                if (mixed) {
                    embd_start = b_type[first_entry[s]] != 0;
                }
                if (!embd_start && !(x < y)) {
                    TARN_LOG_ERROR(
                        "%s: the tokens of sequence %d in the input batch have inconsistent sequence "
                        "positions:\n - the last position stored in the memory module of the context (i.e. "
                        "the KV cache) for sequence %d is X = %d\n - the tokens for sequence %d in the input "
                        "batch have a starting position of Y = %d\n for M-RoPE, it is required that the "
                        "position satisfies: X < Y\n",
                        __func__, s, s, x, s, y);
                    return false;
                }
                if (embd_start && !(x <= y)) {
                    TARN_LOG_ERROR(
                        "%s: the tokens of sequence %d in the input batch have inconsistent sequence "
                        "positions:\n - the last position stored in the memory module of the context (i.e. "
                        "the KV cache) for sequence %d is X = %d\n - the tokens for sequence %d in the input "
                        "batch have a starting position of Y = %d\n for M-RoPE, it is required that the "
                        "position satisfies: X <= Y\n",
                        __func__, s, s, x, s, y);
                    return false;
                }
            } else if (y != x + 1) {
                TARN_LOG_ERROR("%s: the tokens of sequence %d in the input batch have inconsistent sequence "
                               "positions:\n - the last position stored in the memory module of the context (i.e. the "
                               "KV cache) for sequence %d is X = %d\n - the tokens for sequence %d in the input batch "
                               "have a starting position of Y = %d\n it is required that the sequence positions remain "
                               "consecutive: Y = X + 1\n",
                               __func__, s, s, x, s, y);
                return false;
            }
        }
    }

    if (n_pos_per_embd == 1) {
        for (int32_t s = 0; s < TARN_MAX_SEQ; s++) {
            if (seq_pos[s].empty()) {
                continue;
            }
            // Fewer recorded positions than the span covers means there is a hole. Positions 5, 6
            // and 8 give 3 against 8 - 5 + 1 = 4 and are refused. The span is computed in 64 bits
            // so that the subtraction cannot overflow.
            if ((int64_t) seq_pos[s].size() < (int64_t) seq_pos_max(s) - seq_pos_min(s) + 1) {
                TARN_LOG_ERROR("%s: sequence %d positions are not continuous\n", __func__, s);
                return false;
            }
        }
    }

    // only entries of several sequences couple them: without any, the pair table is all clear
    if (batch.memory != nullptr && has_cpl) {
        for (int32_t s = 0; s < TARN_MAX_SEQ; s++) {
            for (int32_t t = 0; t < TARN_MAX_SEQ; t++) {
                if (!seq_cpl[s].test(t)) {
                    continue;
                }
                // An entry shared by two sequences extends both, so their stored ranges must begin
                // and end at the same positions.
                if (batch.memory->seq_pos_min(s) != batch.memory->seq_pos_min(t) ||
                    batch.memory->seq_pos_max(s) != batch.memory->seq_pos_max(t)) {
                    TARN_LOG_ERROR("%s: sequence %d is coupled to %d in the input batch, but have divereged\n",
                                   __func__, s, t);
                    return false;
                }
            }
        }
    }

    {
        // The earlier checks ignore order: 3, 5, 4 has no hole but still runs backwards, and is
        // caught here. Repeated positions pass, so 3, 3, 4 is accepted by this loop. Each sequence
        // is followed separately, so their entries may be interleaved.
        std::vector<tarn_pos> last(TARN_MAX_SEQ, 0);
        std::vector<bool> seen(TARN_MAX_SEQ, false);
        for (int32_t i = 0; i < n_tok; i++) {
            for (int32_t k = 0; k < b_n_seq_id[i]; k++) {
                const tarn_seq_id s = b_seq_id[i][k];
                if (seen[s] && b_pos[i] < last[s]) {
                    TARN_LOG_ERROR("%s: sequence %d positions are decreasing (not allowed)\n", __func__, s);
                    return false;
                }
                seen[s] = true;
                last[s] = b_pos[i];
            }
        }
    }

    split_reset();
    return true;
}

// Reads the first element of the ordered positions; -1 means the sequence is not in the batch.
tarn_pos tarn_batch_allocr::seq_pos_min(tarn_seq_id s) const { return seq_pos[s].empty() ? -1 : *seq_pos[s].begin(); }

tarn_pos tarn_batch_allocr::seq_pos_max(tarn_seq_id s) const { return seq_pos[s].empty() ? -1 : *seq_pos[s].rbegin(); }

// ---- splitting ----

void tarn_batch_allocr::split_reset() {
    // Starts handing out the loaded batch from the beginning. It changes only the split state, so
    // the same batch can be cut again, perhaps with another method, without a new init.
    out_ids.clear();
    n_used = 0;
    used.assign(n_tokens, false);
}

// Takes the next unused entries in batch order, whatever their sequences. Each entry is passed on
// as a sequence of its own, so n_seq_tokens is 1. A default micro-batch signals that every entry
// has been used.
tarn_ubatch tarn_batch_allocr::split_in_order(uint32_t n_ubatch) {
    int32_t i = 0;
    while (i < n_tokens && used[i]) {
        i++;
    }
    if (i == n_tokens) {
        return {};
    }
    std::vector<int32_t> idxs;
    for (; i < n_tokens && idxs.size() < n_ubatch; i++) {
        if (used[i]) {
            continue;
        }
        used[i] = true;
        n_used++;
        idxs.push_back(i);
    }
    return ubatch_add(idxs, (uint32_t) idxs.size(), false);
}

namespace {

// a is a subset of b.
bool seq_set_contained(const tarn_seq_set & a, const tarn_seq_set & b) { return (a & ~b).none(); }

}   // namespace

// Builds a micro-batch from the first unused entry and later ones whose sequence set is contained
// in the set taken last. For sets {0,1}, {0}, {1}, {0} it takes entries 0, 1 and 3, and the next
// call begins at entry 2. The result is passed on as one sequence set.
tarn_ubatch tarn_batch_allocr::split_by_seq_set(uint32_t n_ubatch) {
    int32_t i = 0;
    while (i < n_tokens && used[i]) {
        i++;
    }
    if (i == n_tokens) {
        return {};
    }
    std::vector<int32_t> idxs;
    tarn_seq_set cur = seq_set[i];
    used[i] = true;
    n_used++;
    idxs.push_back(i);
    int32_t last = i;
    while (idxs.size() < n_ubatch) {
        int32_t j = last + 1;
        while (j < n_tokens && (used[j] || !seq_set_contained(seq_set[j], cur))) {
            j++;
        }
        if (j == n_tokens) {
            break;
        }
        used[j] = true;
        n_used++;
        idxs.push_back(j);
        // The reference set can only narrow. Once an entry of {0} has been taken, a later {0,1} no
        // longer fits and waits for another call.
        cur = seq_set[j];
        last = j;
    }
    return ubatch_add(idxs, 1, true);
}

// Picks disjoint sequence sets, then takes the same number of entries from each and joins them set
// by set. The entries of one set are therefore contiguous, and the total divides evenly by the
// number of sets, as ubatch_add expects for n_seq_tokens.
tarn_ubatch tarn_batch_allocr::split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail,
                                           const std::vector<uint32_t> * seq_stream) {
    // Without coupling every entry has exactly one sequence, so comparing first ids is enough to
    // check that the chosen sets are consecutive.
    if (sequential && has_cpl) {
        TARN_LOG_ERROR("%s: sequential split is not supported when there are coupled sequences in the input batch "
                       "(you may need to use the -kvu flag)\n",
                       __func__);
        return {};
    }

    // collect disjoint sequence sets
    std::vector<tarn_seq_set> sets;
    tarn_seq_set taken;
    tarn_seq_id last_first = -1;
    for (int32_t i = 0; i < n_tokens && sets.size() < n_ubatch; i++) {
        if (used[i]) {
            continue;
        }
        // This skips both a set that was already chosen and one that merely overlaps. After {0,1}
        // has been taken, an entry of {1} waits for a later call.
        if ((taken & seq_set[i]).any()) {
            continue;
        }
        const tarn_seq_id first = b_seq_id[i][0];
        // the first set starts anywhere; last_first names a sequence only after it
        if (sequential && !sets.empty()) {
            // Without seq_stream the ids must rise by one: from entries of sequences 2, 0, 3 it
            // picks 2 and 3 and leaves 0. With seq_stream the ids need only increase while their
            // stream numbers rise by one, so sequences 0 and 4 on streams 0 and 1 can go together.
            const bool follows =
                seq_stream == nullptr
                    ? first == last_first + 1
                    : first > last_first && (*seq_stream)[(size_t) first] == (*seq_stream)[(size_t) last_first] + 1;
            if (!follows) {
                continue;
            }
        }
        sets.push_back(seq_set[i]);
        taken |= seq_set[i];
        last_first = first;
    }
    if (sets.empty()) {
        return {};
    }

    // Progress through one sequence set: list points into seq_set_map, which stays unchanged
    // during a split, cur is the next position in that list, and idxs holds the batch entries
    // taken so far.
    struct run {
        const std::vector<int32_t> * list;
        size_t cur;
        std::vector<int32_t> idxs;
    };
    std::vector<run> runs;
    for (const tarn_seq_set & s : sets) {
        const std::vector<int32_t> & list = seq_set_map.at(s);
        size_t cur = 0;
        // Earlier splits used the front of the list, so the run resumes after it. An unused entry
        // is sure to be found, because each set was chosen from one.
        while (cur < list.size() && used[list[cur]]) {
            cur++;
        }
        runs.push_back({&list, cur, {}});
    }

    uint32_t per_set = 0;
    while (true) {
        bool exhausted = false;
        // The rounds stop as soon as any set runs out, before a partial round is taken, so that
        // all runs keep the same length.
        for (const run & r : runs) {
            exhausted = exhausted || r.cur >= r.list->size();
        }
        if (exhausted) {
            break;
        }
        for (run & r : runs) {
            const int32_t idx = (*r.list)[r.cur++];
            used[idx] = true;
            n_used++;
            r.idxs.push_back(idx);
        }
        per_set++;
        // Stops if another full round would not fit. With 3 sets and n_ubatch 8, two rounds give 6
        // entries and a third would need 9. The first round always fits because no more than
        // n_ubatch sets were collected.
        if ((per_set + 1) * runs.size() > n_ubatch) {
            break;
        }
    }

    // Avoids leaving a set with a last piece shorter than n_keep_tail. Only the first run with
    // such a remainder is handled, since both ways of dealing with it also drop the runs after it.
    if (n_keep_tail != 0) {
        // Ensures that the first run still has entries left after some of them are given back.
        NABLA_ASSERT(n_ubatch > n_keep_tail);
        // Marks a dropped run's entries as unused so that a later split picks them up again.
        auto release = [this](run & r) {
            for (int32_t idx : r.idxs) {
                used[idx] = false;
                n_used--;
            }
            r.idxs.clear();
        };
        for (size_t k = 0; k < runs.size(); k++) {
            run & r = runs[k];
            const size_t remainder = r.list->size() - r.cur;
            if (remainder == 0 || remainder >= n_keep_tail) {
                continue;
            }
            if (k == 0) {
                // The whole rest does not fit, so entries are given back from the end until the
                // remainder reaches n_keep_tail. With 10 entries, n_ubatch 8 and n_keep_tail 4, 8
                // were taken and 2 remain; two go back, leaving 6 here and 4 for later.
                if (r.idxs.size() + remainder > n_ubatch) {
                    size_t rem = remainder;
                    while (rem < n_keep_tail) {
                        const int32_t idx = r.idxs.back();
                        r.idxs.pop_back();
                        used[idx] = false;
                        n_used--;
                        r.cur--;
                        rem++;
                    }
                } else {
                    // The rest fits, so the first run is finished now. If it took 3 of 5 entries
                    // and n_ubatch is 8, it takes the other 2. It is then longer than the other
                    // runs, which is why they are released below.
                    while (r.cur < r.list->size()) {
                        const int32_t idx = (*r.list)[r.cur++];
                        used[idx] = true;
                        n_used++;
                        r.idxs.push_back(idx);
                    }
                }
                for (size_t j = 1; j < runs.size(); j++) {
                    release(runs[j]);
                }
                runs.resize(1);
            } else {
                // The runs before k passed the check and keep their equal lengths; run k and those
                // after it wait for a later call.
                for (size_t j = k; j < runs.size(); j++) {
                    release(runs[j]);
                }
                runs.resize(k);
            }
            break;
        }
    }

    std::vector<int32_t> idxs;
    for (const run & r : runs) {
        idxs.insert(idxs.end(), r.idxs.begin(), r.idxs.end());
    }
    return ubatch_add(idxs, (uint32_t) runs.size(), true);
}

// Copies the chosen entries into buffers owned by the new micro-batch and points its fields at
// them. It also appends output entries to out_ids, so the order of the split calls sets the order
// recorded there.
tarn_ubatch tarn_batch_allocr::ubatch_add(const std::vector<int32_t> & idxs, uint32_t n_seqs, bool equal_seqs) {
    const uint32_t n = (uint32_t) idxs.size();

    bool any_embd_entry = false;
    bool any_token_entry = false;
    if (!b_type.empty()) {
        for (int32_t idx : idxs) {
            (b_type[idx] != 0 ? any_embd_entry : any_token_entry) = true;
        }
    }
    // The kind is worked out again for each micro-batch: a mixed batch can yield one with only
    // tokens or only embeddings. Such a piece gets no type array and a null pointer for the input
    // it lacks.
    const bool mixed = !b_type.empty() && any_embd_entry && any_token_entry;
    const bool with_tokens = token != nullptr && (b_type.empty() || any_token_entry);
    const bool with_embd = embd != nullptr && (b_type.empty() || any_embd_entry);

    auto data = std::make_shared<tarn_ubatch::data_t>();
    data->token.assign(n, 0);
    if (with_embd) {
        data->embd.resize((size_t) n * n_embd);
    }
    if (!b_embd_state.empty()) {
        data->embd_state.resize((size_t) n * n_embd_state);
    }
    if (!b_embd_row.empty()) {
        data->embd_row.resize(n);
    }
    if (!b_embd_state_row.empty()) {
        data->embd_state_row.resize(n);
    }
    data->pos.resize((size_t) n * n_pos_per_embd);
    data->n_seq_id.resize(n);
    data->seq_id.resize(n);
    data->output.resize(n);
    data->seq_idx.assign(TARN_MAX_SEQ, -1);
    if (mixed) {
        data->type.resize(n);
    }
    if (!entry_flag.empty()) {
        data->entry_flag.resize(n);
    }
    if (!decision_group.empty()) {
        data->decision_group.resize(n);
    }
    // Keeps the link from each micro-batch row back to its entry in the full batch.
    data->batch_idxs = idxs;

    tarn_seq_set seen;
    std::vector<size_t> offsets(n);
    for (uint32_t i = 0; i < n; i++) {
        const int32_t b = idxs[i];
        if (!b_token.empty()) {
            data->token[i] = b_token[b];
        }
        if (with_embd) {
            memcpy(data->embd.data() + (size_t) i * n_embd, b_embd.data() + (size_t) b * n_embd,
                   (size_t) n_embd * sizeof(float));
        }
        if (!b_embd_state.empty()) {
            memcpy(data->embd_state.data() + (size_t) i * n_embd_state, b_embd_state.data() + (size_t) b * n_embd_state,
                   (size_t) n_embd_state * sizeof(float));
        }
        if (mixed) {
            data->type[i] = b_type[b];
        }
        if (!b_embd_row.empty()) {
            data->embd_row[i] = b_embd_row[b];
        }
        if (!b_embd_state_row.empty()) {
            data->embd_state_row[i] = b_embd_state_row[b];
        }
        for (uint32_t m = 0; m < n_pos_per_embd; m++) {
            // The distance between dimensions changes from the batch size to the micro-batch size.
            // With 10 entries in the batch and 4 here, dimension 1 of entry 7 moves from 1 * 10 +
            // 7 = 17 to 1 * 4 + 2 = 6 when it becomes row 2.
            data->pos[(size_t) m * n + i] = b_pos[(size_t) m * n_tokens + b];
        }
        data->n_seq_id[i] = b_n_seq_id[b];
        data->output[i] = b_output[b];
        if (!entry_flag.empty()) {
            data->entry_flag[i] = entry_flag[b];
        }
        if (!decision_group.empty()) {
            data->decision_group[i] = decision_group[b];
        }
        // As in init, only the offset is noted while the id list can still grow; the pointers are
        // set in the loop below.
        offsets[i] = data->seq_id_data.size();
        for (int32_t k = 0; k < b_n_seq_id[b]; k++) {
            data->seq_id_data.push_back(b_seq_id[b][k]);
            seen.set(b_seq_id[b][k]);
        }
        if (b_output[b] != 0) {
            // Stores the index within the full batch, not the row within this micro-batch.
            out_ids.push_back(b);
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        data->seq_id[i] = data->seq_id_data.data() + offsets[i];
    }
    // Numbers only the sequences present in this micro-batch, so seq_idx here can differ from the
    // allocator's own table for the whole batch.
    for (uint32_t s = 0; s < n_seq_max && s < TARN_MAX_SEQ; s++) {
        if (seen.test(s)) {
            data->seq_idx[s] = (int32_t) data->seq_id_unq.size();
            data->seq_id_unq.push_back((tarn_seq_id) s);
        }
    }

    tarn_ubatch ub;
    ub.b_equal_seqs = equal_seqs ? 1 : 0;
    ub.n_tokens = n;
    // The test avoids a division by zero when no entries were selected, as happens if
    // split_in_order is called with n_ubatch 0.
    ub.n_seq_tokens = n_seqs > 0 ? n / n_seqs : 0;
    ub.n_seqs = n_seqs;
    ub.n_seqs_unq = (uint32_t) data->seq_id_unq.size();
    ub.n_pos = n_pos_per_embd;
    ub.token = with_tokens ? data->token.data() : nullptr;
    ub.embd = with_embd ? data->embd.data() : nullptr;
    ub.embd_state = data->embd_state.empty() ? nullptr : data->embd_state.data();
    ub.embd_row = data->embd_row.empty() ? nullptr : data->embd_row.data();
    ub.pos = data->pos.data();
    ub.n_seq_id = data->n_seq_id.data();
    ub.seq_id = data->seq_id.data();
    ub.seq_id_unq = data->seq_id_unq.data();
    ub.seq_idx = data->seq_idx.data();
    ub.output = data->output.data();
    ub.type = mixed ? data->type.data() : nullptr;
    ub.entry_flag = data->entry_flag.empty() ? nullptr : data->entry_flag.data();
    ub.decision_group = data->decision_group.empty() ? nullptr : data->decision_group.data();
    // Has to come after the pointer assignments, which still read through data. Moving the shared
    // pointer leaves the buffers in place, and copies of the micro-batch share them.
    ub.data = std::move(data);

    if (debug > 0) {
        TARN_LOG_DEBUG("%s: added ubatch to split:\n", __func__);
        ubatch_print(ub, debug);
    }
    return ub;
}

// Builds a zero-filled token micro-batch of the requested shape, with no input entries behind it.
// Any batch loaded before is discarded, so init must run again before the next split.
tarn_ubatch tarn_batch_allocr::ubatch_for_reserve(uint32_t n_seq_tokens, uint32_t n_seqs) {
    clear_batch();
    split_reset();

    const uint32_t n = n_seq_tokens * n_seqs;
    auto data = std::make_shared<tarn_ubatch::data_t>();
    data->token.assign(n, 0);
    data->pos.assign((size_t) n * n_pos_per_embd, 0);
    // No row belongs to a sequence here: the counts are 0 and the id pointers null, so a reader
    // must go by n_seq_id before following seq_id.
    data->n_seq_id.assign(n, 0);
    data->seq_id.assign(n, nullptr);
    data->output.assign(n, 0);
    data->seq_idx.assign(TARN_MAX_SEQ, -1);
    for (uint32_t s = 0; s < n_seqs; s++) {
        data->seq_id_unq.push_back((tarn_seq_id) s);
        // seq_idx has a fixed size, so ids beyond it appear only in seq_id_unq.
        if (s < TARN_MAX_SEQ) {
            data->seq_idx[s] = (int32_t) s;
        }
    }

    tarn_ubatch ub;
    ub.b_equal_seqs = 1;
    ub.n_tokens = n;
    ub.n_seq_tokens = n_seq_tokens;
    ub.n_seqs = n_seqs;
    ub.n_seqs_unq = n_seqs;
    ub.n_pos = n_pos_per_embd;
    ub.token = data->token.data();
    ub.pos = data->pos.data();
    ub.n_seq_id = data->n_seq_id.data();
    ub.seq_id = data->seq_id.data();
    ub.seq_id_unq = data->seq_id_unq.data();
    ub.seq_idx = data->seq_idx.data();
    ub.output = data->output.data();
    ub.data = std::move(data);
    return ub;
}

// Takes both the whole-batch view made by init and finished micro-batches. The n_outputs it prints
// is the allocator's count for the full batch, whichever of the two is passed.
void tarn_batch_allocr::ubatch_print(const tarn_ubatch & ubatch, int level) const {
    if (level <= 0) {
        return;
    }
    const tarn_ubatch & u = ubatch;
    TARN_LOG_DEBUG("%s:   equal_seqs   = %d\n", __func__, (int) u.b_equal_seqs);
    TARN_LOG_DEBUG("%s:   n_tokens     = %d\n", __func__, (int) u.n_tokens);
    TARN_LOG_DEBUG("%s:   n_seq_tokens = %d\n", __func__, (int) u.n_seq_tokens);
    TARN_LOG_DEBUG("%s:   n_seqs       = %d\n", __func__, (int) u.n_seqs);
    TARN_LOG_DEBUG("%s:   n_seqs_unq   = %d\n", __func__, (int) u.n_seqs_unq);

    TARN_LOG_DEBUG("%s:   token      = %p\n", __func__, (void *) u.token);
    TARN_LOG_DEBUG("%s:   embd       = %p\n", __func__, (void *) u.embd);
    TARN_LOG_DEBUG("%s:   embd_state = %p\n", __func__, (void *) u.embd_state);
    TARN_LOG_DEBUG("%s:   embd_row   = %p\n", __func__, (void *) u.embd_row);
    TARN_LOG_DEBUG("%s:   pos        = %p\n", __func__, (void *) u.pos);
    TARN_LOG_DEBUG("%s:   n_seq_id   = %p\n", __func__, (void *) u.n_seq_id);
    TARN_LOG_DEBUG("%s:   seq_id     = %p\n", __func__, (void *) u.seq_id);

    std::string unq = "[ ";
    for (uint32_t s = 0; s < u.n_seqs_unq; s++) {
        unq += std::to_string(u.seq_id_unq[s]) + " ";
    }
    unq += "]";
    TARN_LOG_DEBUG("%s:   seq_id_unq = %s\n", __func__, unq.c_str());

    std::string idx = "[";
    for (int32_t s = 0; s < TARN_MAX_SEQ; s++) {
        const int32_t v = u.seq_idx != nullptr ? u.seq_idx[s] : -1;
        // One character per possible sequence: a dot if it is absent, otherwise the last digit of
        // its index, so index 12 shows as 2.
        idx += v == -1 ? '.' : (char) ('0' + v % 10);
    }
    idx += "]";
    TARN_LOG_DEBUG("%s:   seq_idx    = %s\n", __func__, idx.c_str());

    TARN_LOG_DEBUG("%s:   output     = %p\n", __func__, (void *) u.output);
    TARN_LOG_DEBUG("%s:   type       = %p\n", __func__, (void *) u.type);
    TARN_LOG_DEBUG("%s:   n_outputs  = %d\n", __func__, (int) n_outputs);

    TARN_LOG_DEBUG("%s:   token     = [\n", __func__);
    int32_t seq_id_max = -1;
    // The highest id present sets the width of the mask printed for each entry.
    for (uint32_t s = 0; s < u.n_seqs_unq; s++) {
        seq_id_max = std::max(seq_id_max, (int32_t) u.seq_id_unq[s]);
    }
    for (uint32_t i = 0; i < u.n_tokens; i++) {
        std::string mask((size_t) (seq_id_max + 1), '.');
        for (int32_t k = 0; k < u.n_seq_id[i]; k++) {
            const tarn_seq_id s = u.seq_id[i][k];
            if (s >= 0 && s <= seq_id_max) {
                // Each sequence is drawn in its own column, so an entry in sequences 0 and 2
                // prints as 0.2 when 2 is the highest id.
                mask[s] = (char) ('0' + s % 10);
            }
        }
        // Entries without a usable token id must take this branch, because the other one reads
        // u.token and looks up its text in the vocabulary. In a mixed micro-batch, type decides
        // row by row.
        const bool as_embd = u.token == nullptr || (u.type != nullptr && u.type[i] != 0);
        if (as_embd) {
            TARN_LOG_DEBUG("%s:  %4d: [embd], pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n", __func__,
                           (int) i, u.pos[i], u.n_seq_id[i], mask.c_str(), u.output[i]);
        } else {
            TARN_LOG_DEBUG("%s:  %4d: id = %6d (%16s), pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n",
                           __func__, (int) i, u.token[i], tarn_vocab_get_token_text_ref(vocab, u.token[i]).c_str(),
                           u.pos[i], u.n_seq_id[i], mask.c_str(), u.output[i]);
        }
    }
    TARN_LOG_DEBUG("%s:   ]\n", __func__);
}
