// Batch preparation of the DSV4 cache: micro-batches, coupled raw writes of shared tokens, the
// n-gram history check, and the batch, full and update contexts with the views lent to the
// graph builders.
#include "tarn-kv-cache-dsv4.h"

#include "nabla-backend.h"
#include "base/tarn-impl.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

// True as soon as one token belongs to more than one sequence. The helpers below use this to tell
// a coupled micro-batch, whose raw cells are written once per sequence, from a plain one that
// passes through unchanged.
bool has_shared_tokens(const tarn_ubatch & ub) {
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        if (ub.n_seq_id[i] > 1) {
            return true;
        }
    }
    return false;
}

// Token id of the cell of sequence s at position p, -1 when there is none: a gap in the cached
// history must read as missing, never as an older token.
tarn_token cell_token_at(const tarn_kv_cache * kv, tarn_seq_id s, tarn_pos p) {
    if (kv == nullptr) {
        return -1;
    }
    // The cells come from the stream that holds s, and the scan is linear over that stream, so a
    // lookup costs up to cells.size() steps. The first non-empty cell that has both the sequence
    // and the position wins.
    const tarn_kv_cells & cells = kv->get_cells(s);
    for (uint32_t i = 0; i < cells.size(); i++) {
        if (!cells.is_empty(i) && cells.seq_has(i, s) && cells.pos_get(i) == p) {
            return cells.ext[i].tok;
        }
    }
    return -1;
}

}   // namespace

// ---- helpers ----

tarn_ubatch dsv4_raw_write_ubatch(const tarn_ubatch & ub) {
    // Expands a coupled micro-batch into one row per (sequence, token) pair, grouped by sequence,
    // so that each stream gets its own copy of the shared tokens. With tokens a b c shared by
    // sequences 0 and 1, the result holds six rows: a b c for sequence 0, then a b c for sequence
    // 1. Without shared tokens the input is returned as it is.
    if (!has_shared_tokens(ub)) {
        return ub;
    }
    if (ub.is_mixed()) {
        throw std::runtime_error("mixed token/embd ubatch is not supported here");
    }
    // The expansion copies token ids and positions but no embedding rows, so embedding input is
    // rejected instead of being dropped.
    if (ub.embd != nullptr) {
        throw std::runtime_error("DSV4 coupled embedding ubatches are not supported");
    }
    auto d = std::make_shared<tarn_ubatch::data_t>();
    const uint32_t n_pos = std::max<uint32_t>(ub.n_pos, 1);
    std::vector<std::vector<uint32_t>> per_seq(ub.n_seqs_unq);
    for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
        for (uint32_t i = 0; i < ub.n_tokens; i++) {
            for (int32_t j = 0; j < ub.n_seq_id[i]; j++) {
                if (ub.seq_id[i][j] == ub.seq_id_unq[k]) {
                    per_seq[k].push_back(i);
                    // Stopping at the first match counts a token once for this sequence, even if
                    // its id list names the sequence twice.
                    break;
                }
            }
        }
        // The result is declared with equal sequences and a single n_seq_tokens, and cpy_k() later
        // stores blocks of one fixed length per stream. Sequences of unequal length would break
        // both.
        if (per_seq[k].size() != per_seq[0].size()) {
            throw std::runtime_error("DSV4 coupled raw writes require equal sequence lengths");
        }
    }
    uint32_t n = 0;
    for (const auto & v : per_seq) {
        n += (uint32_t) v.size();
    }
    d->token.reserve(n);
    // Positions are stored dimension by dimension, with a stride equal to the token count. The
    // array is therefore sized by the expanded count n, not by ub.n_tokens.
    d->pos.assign((size_t) n * n_pos, 0);
    d->n_seq_id.assign(n, 1);
    // No output is requested from the expanded rows. They describe cell writes, while the graph
    // itself runs on the original micro-batch.
    d->output.assign(n, 0);
    d->seq_id_data.reserve(n);
    d->seq_idx.assign(TARN_MAX_SEQ, -1);
    uint32_t o = 0;
    for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
        for (uint32_t i : per_seq[k]) {
            d->token.push_back(ub.token != nullptr ? ub.token[i] : -1);
            for (uint32_t m = 0; m < n_pos; m++) {
                // Source and destination strides differ. With 3 shared tokens, 2 sequences and
                // n_pos 2, the second dimension of token 1 for the second sequence moves from
                // index 1 * 3 + 1 = 4 to 1 * 6 + 4 = 10.
                d->pos[(size_t) m * n + o] = ub.pos[(size_t) m * ub.n_tokens + i];
            }
            d->seq_id_data.push_back(ub.seq_id_unq[k]);
            o++;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        // These pointers are taken after seq_id_data is completely filled, since a later
        // reallocation of that vector would leave them dangling.
        d->seq_id.push_back(d->seq_id_data.data() + i);
    }
    d->seq_id_unq.assign(ub.seq_id_unq, ub.seq_id_unq + ub.n_seqs_unq);
    for (uint32_t k = 0; k < ub.n_seqs_unq; k++) {
        const tarn_seq_id s = ub.seq_id_unq[k];
        // seq_idx has TARN_MAX_SEQ entries, so ids outside that range get no index entry.
        // Sequences that do not occur in the micro-batch keep -1.
        if (s >= 0 && s < TARN_MAX_SEQ) {
            d->seq_idx[s] = (int32_t) k;
        }
    }
    tarn_ubatch r;
    r.b_equal_seqs = 1;
    r.n_tokens = n;
    r.n_seq_tokens = ub.n_seqs_unq > 0 ? (uint32_t) per_seq[0].size() : 0;
    r.n_seqs = ub.n_seqs_unq;
    r.n_seqs_unq = ub.n_seqs_unq;
    r.n_pos = ub.n_pos;
    r.token = ub.token != nullptr ? d->token.data() : nullptr;
    r.pos = d->pos.data();
    r.n_seq_id = d->n_seq_id.data();
    r.seq_id = d->seq_id.data();
    r.seq_id_unq = d->seq_id_unq.data();
    r.seq_idx = d->seq_idx.data();
    r.output = d->output.data();
    // The raw pointers set above point into the vectors of d, so the micro-batch shares ownership
    // of d to keep them valid.
    r.data = d;
    return r;
}

// Picks the slots that attention reads from. A coupled micro-batch writes several streams but
// computes its tokens once, so it reads a single stream, that of the first sequence of its first
// token. Otherwise reads and writes use the same slots.
slot_info dsv4_coupled_read_sinfo(const tarn_ubatch & ub, const slot_info & write) {
    if (!has_shared_tokens(ub)) {
        return write;
    }
    const tarn_seq_id s0 = ub.seq_id[0][0];
    for (size_t k = 0; k < write.strm.size(); k++) {
        // Streams are matched by sequence id, so a coupled write needs stream numbers equal to
        // sequence ids.
        if (write.strm[k] == (int32_t) s0) {
            slot_info r;
            r.s0 = r.s1 = (uint32_t) s0;
            r.strm = {write.strm[k]};
            r.idxs = {write.idxs[k]};
            return r;
        }
    }
    throw std::runtime_error("DSV4 raw write stream not found for coupled read");
}

// Builds the stream selection for a compressed cache. Each selected stream gets the single
// placeholder index 0, because the views read the whole cache and take their write indices from
// the graph inputs.
slot_info dsv4_comp_sinfo(const tarn_ubatch & ub, uint32_t n_stream) {
    slot_info r;
    if (n_stream < 2) {
        // One stream has no room to keep several sequences apart, so this case is refused. A
        // single sequence is served by stream 0 whatever its id.
        if (ub.n_seqs_unq > 1) {
            throw std::runtime_error("DSV4 single compressed stream cannot serve multiple sequences");
        }
        r.strm = {0};
        r.idxs = {{0}};
        return r;
    }
    std::vector<tarn_seq_id> ids(ub.seq_id_unq, ub.seq_id_unq + ub.n_seqs_unq);
    // Shared tokens are computed once, so the first unique sequence stands for the group, in line
    // with the single read stream of the raw cache.
    if (has_shared_tokens(ub) && !ids.empty()) {
        ids.resize(1);
    }
    for (tarn_seq_id s : ids) {
        if (s < 0 || (uint32_t) s >= n_stream) {
            throw std::runtime_error("DSV4 sequence id out of stream range");
        }
    }
    if (!ids.empty()) {
        const auto mm = std::minmax_element(ids.begin(), ids.end());
        // The slots are described by the range s0 to s1, so the ids must fill it without holes, in
        // whatever order. Ids 2, 1, 3 give 3 - 1 + 1 = 3 and pass, while 0 and 2 give 3 for two
        // ids and throw.
        if ((size_t) (*mm.second - *mm.first + 1) != ids.size()) {
            throw std::runtime_error("DSV4 compressed streams are not contiguous in ubatch");
        }
        r.s0 = (uint32_t) *mm.first;
        r.s1 = (uint32_t) *mm.second;
    }
    for (tarn_seq_id s : ids) {
        r.strm.push_back((int32_t) s);
        r.idxs.push_back({0});
    }
    return r;
}

// Checks that a token shared by several sequences sees the same n preceding tokens in each of
// them. Such a token is computed once, with the history of its first sequence, so differing
// histories cannot both be honoured. A zero n, a batch without token ids and a batch without
// shared tokens pass at once.
bool dsv41_shared_history_ok(const tarn_batch_allocr & b, const tarn_kv_cache * raw, uint32_t n) {
    if (n == 0 || b.token == nullptr || b.n_seq_id == nullptr) {
        return true;
    }
    bool shared = false;
    for (int32_t i = 0; i < b.n_tokens; i++) {
        shared = shared || b.n_seq_id[i] > 1;
    }
    if (!shared) {
        return true;
    }
    std::map<tarn_seq_id, std::map<tarn_pos, tarn_token>> seen;
    for (int32_t i = 0; i < b.n_tokens; i++) {
        for (int32_t k = 0; k < b.n_seq_id[i]; k++) {
            // A shared token is recorded under each of its sequences, so that later tokens of the
            // same batch can find it whichever sequence they look through.
            seen[b.seq_id[i][k]][b.pos[i]] = b.token[i];
        }
    }
    auto history = [&](tarn_seq_id q, tarn_pos p) -> tarn_token {
        auto it = seen.find(q);
        if (it != seen.end()) {
            auto jt = it->second.upper_bound(p);
            if (jt != it->second.begin()) {
                return std::prev(jt)->second;
            }
        }
        return cell_token_at(raw, q, p);
    };
    for (int32_t i = 0; i < b.n_tokens; i++) {
        if (b.n_seq_id[i] < 2) {
            continue;
        }
        // Positions below zero are not compared. With n = 3, a token at position 2 is checked at
        // positions 1 and 0, and one at position 0 has nothing to check.
        for (uint32_t j = 1; j <= n && b.pos[i] - (tarn_pos) j >= 0; j++) {
            const tarn_pos p = b.pos[i] - (tarn_pos) j;
            const tarn_seq_id s0 = b.seq_id[i][0];
            const tarn_token t0 = history(s0, p);
            // Comparing each further sequence with the first is enough, as equality with s0 makes
            // them equal to one another.
            for (int32_t k = 1; k < b.n_seq_id[i]; k++) {
                const tarn_token tk = history(b.seq_id[i][k], p);
                if (tk != t0) {
                    TARN_LOG_ERROR("%s: token %d at pos %d is shared by seq %d and seq %d, whose Engram n-gram "
                                   "histories differ at pos %d (%d vs %d); decode such tokens per sequence\n",
                                   "dsv41_shared_history_ok", i, b.pos[i], s0, b.seq_id[i][k], p, t0, tk);
                    return false;
                }
            }
        }
    }
    return true;
}

// ---- module entry points ----

tarn_memory_context_ptr tarn_kv_cache_dsv4::init_batch(tarn_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) {
    (void) embd_all;
    // Failure is reported through a context that carries the FAILED_PREPARE status and has no
    // cache or raw context, so callers must look at the status before using it.
    auto failed = [] { return std::make_unique<tarn_kv_cache_dsv4_context>(TARN_MEMORY_STATUS_FAILED_PREPARE); };
    tarn_kv_cache * kv_base = kv_raw->get_base();
    tarn_kv_cache * kv_swa = kv_raw->get_swa();
    // The history check runs before the batch is split, so a refused batch leaves the allocator's
    // split state untouched.
    if (n_ngram_hist > 0 && !dsv41_shared_history_ok(balloc, kv_swa, n_ngram_hist)) {
        return failed();
    }

    balloc.split_reset();
    bool shared = false;
    for (int32_t i = 0; i < balloc.n_tokens; i++) {
        shared = shared || balloc.n_seq_id[i] > 1;
    }
    // Sequential splitting is asked for when the base cache has several streams, or fewer streams
    // than the compressed state. Contiguous sequence ids are what dsv4_comp_sinfo() requires
    // later.
    const bool sequential = kv_base->get_n_stream() > 1 || kv_base->get_n_stream() < comp_csa->n_stream;
    // With rollback enabled, the tail to keep together is one token longer than the rollback
    // depth: n_rs_seq = 2 gives 3. Zero turns the feature off.
    const uint32_t n_keep_tail = n_rs_seq > 0 ? n_rs_seq + 1 : 0;
    std::vector<tarn_ubatch> ubatches;
    while (true) {
        // Batches with shared tokens are split by sequence set, so that the coupled sequences of a
        // micro-batch are handled as one group.
        tarn_ubatch ub =
            shared ? balloc.split_by_seq_set(n_ubatch) : balloc.split_equal(n_ubatch, sequential, n_keep_tail);
        if (ub.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ub));
    }
    // Tokens left over after splitting mean the batch cannot be processed as a whole, and an empty
    // split leaves nothing to run. Both count as a failed preparation.
    if (balloc.get_n_used() < balloc.get_n_tokens() || ubatches.empty()) {
        return failed();
    }

    std::vector<tarn_ubatch> ubatches_raw;
    for (const auto & ub : ubatches) {
        ubatches_raw.push_back(dsv4_raw_write_ubatch(ub));
    }
    // Slots are sought for the expanded micro-batches, because a shared token takes one cell in
    // each of its streams. Both raw caches must find room before a context is built.
    std::vector<slot_info> sinfos_base = kv_base->prepare(ubatches_raw);
    if (sinfos_base.empty()) {
        return failed();
    }
    std::vector<slot_info> sinfos_swa = kv_swa->prepare(ubatches_raw);
    if (sinfos_swa.empty()) {
        return failed();
    }
    std::vector<slot_info> sinfos_read;
    for (size_t k = 0; k < ubatches.size(); k++) {
        // The three lists stay parallel: entry k of the read slots, write slots and micro-batches
        // describes the same step.
        sinfos_read.push_back(dsv4_coupled_read_sinfo(ubatches[k], sinfos_swa[k]));
    }
    return std::make_unique<tarn_kv_cache_dsv4_context>(this, std::move(ubatches), std::move(ubatches_raw),
                                                        std::move(sinfos_base), std::move(sinfos_swa),
                                                        std::move(sinfos_read));
}

tarn_memory_context_ptr tarn_kv_cache_dsv4::init_full() { return std::make_unique<tarn_kv_cache_dsv4_context>(this); }

tarn_memory_context_ptr tarn_kv_cache_dsv4::init_update(tarn_context * lctx, bool optimize) {
    return std::make_unique<tarn_kv_cache_dsv4_context>(this, lctx, optimize);
}

// ---- raw context ----

tarn_kv_cache_dsv4_raw_context::tarn_kv_cache_dsv4_raw_context(
    tarn_kv_cache * kv_swa, std::vector<slot_info> sinfos_write, std::vector<slot_info> sinfos_read,
    std::vector<tarn_ubatch> ubatches, std::vector<tarn_ubatch> ubatches_raw, tarn_memory_context_ptr ctx_base,
    tarn_memory_context_ptr ctx_swa, tarn_memory_status status) :
    kv_swa(kv_swa),
    sinfos_write(std::move(sinfos_write)), sinfos_read(std::move(sinfos_read)), ubatches(std::move(ubatches)),
    ubatches_raw(std::move(ubatches_raw)), ctx_base(std::move(ctx_base)), ctx_swa(std::move(ctx_swa)),
    n_kv(kv_swa != nullptr ? kv_swa->get_size() : 0), status(status) {}

// Advances to the next micro-batch; i_cur is the common index into the slot and micro-batch lists,
// so it must move in step with the base context and with the owning DSV4 context.
bool tarn_kv_cache_dsv4_raw_context::next() {
    if (ubatches.empty()) {
        return true;
    }
    if (ctx_base) {
        ctx_base->next();
    }
    i_cur++;
    return i_cur < ubatches.size();
}

bool tarn_kv_cache_dsv4_raw_context::apply() {
    bool r = true;
    if (ctx_base) {
        // apply() stands to the left of && so that it runs even if an earlier part has failed. The
        // same form is used in the DSV4 context.
        r = ctx_base->apply() && r;
    }
    if (ctx_swa) {
        r = ctx_swa->apply() && r;
    }
    if (!ubatches_raw.empty()) {
        // In batch mode there is no ctx_swa, so the cells are recorded here directly. This comes
        // before n_kv is asked for, and n_kv is taken from the read slots because get_k() reads
        // through those.
        kv_swa->apply_ubatch(sinfos_write[i_cur], ubatches_raw[i_cur]);
        n_kv = kv_swa->get_n_kv(sinfos_read[i_cur]);
    }
    return r;
}

uint32_t tarn_kv_cache_dsv4_raw_context::get_n_tokens() const {
    // Counts the expanded rows, which is the length the index tensor needs: 3 tokens shared by two
    // sequences give 6. Contexts without micro-batches report 0.
    return ubatches_raw.empty() ? 0 : ubatches_raw[i_cur].n_tokens;
}

struct nabla_tensor * tarn_kv_cache_dsv4_raw_context::get_k(struct nabla_context * ctx, int32_t il) const {
    return kv_swa->get_k(ctx, il, n_kv, sinfos_read[i_cur]);
}

struct nabla_tensor * tarn_kv_cache_dsv4_raw_context::cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur,
                                                            struct nabla_tensor * k_idxs, int32_t il) const {
    const slot_info & sinfo = sinfos_write[i_cur];
    // One index per key means nothing was fanned out, and a single store covers the micro-batch.
    if (k_idxs->ne[0] == k_cur->ne[2]) {
        return kv_swa->cpy_k(ctx, k_cur, k_idxs, il);
    }
    // Coupled write: the same keys stored once per sequence, chained so every store is in the graph.
    NABLA_ASSERT(sinfo.n_stream() > 1);
    NABLA_ASSERT(k_cur->ne[2] == (int64_t) sinfo.size());
    const int64_t per = (int64_t) sinfo.size();
    const int64_t n_fanout = (int64_t) sinfo.n_stream() * per;
    NABLA_ASSERT(k_idxs->ne[0] == n_fanout);
    struct nabla_tensor * result = nullptr;
    for (size_t i = 0; i < sinfo.n_stream(); i++) {
        // The indices are grouped by stream, so stream i takes the i-th block. With 3 tokens and 2
        // streams there are 6 indices of 8 bytes, and the second view starts at byte 24.
        struct nabla_tensor * idx = nabla_view_1d(ctx, k_idxs, per, (size_t) i * per * nabla_element_size(k_idxs));
        struct nabla_tensor * h = kv_swa->cpy_k(ctx, k_cur, idx, il);
        // Adding h - h leaves finite values unchanged but makes the result depend on this store.
        // Without that link the graph would reach the first store and miss the others.
        result = result == nullptr ? h : nabla_add(ctx, result, nabla_sub(ctx, h, h));
    }
    return result;
}

struct nabla_tensor * tarn_kv_cache_dsv4_raw_context::build_input_k_idxs(struct nabla_context * ctx,
                                                                         const tarn_ubatch & ubatch) const {
    // A full context has no expanded micro-batches, so the length falls back to the token count of
    // the micro-batch passed in.
    const int64_t n = ubatches_raw.empty() ? ubatch.n_tokens : ubatches_raw[i_cur].n_tokens;
    struct nabla_tensor * t = nabla_new_tensor_1d(ctx, NABLA_TYPE_I64, n);
    nabla_set_input(t);
    return t;
}

void tarn_kv_cache_dsv4_raw_context::set_input_k_idxs(struct nabla_tensor * dst) const {
    // Uses the expanded micro-batch with the write slots, so the index count matches the tensor
    // made by build_input_k_idxs().
    kv_swa->set_input_k_idxs(dst, &ubatches_raw[i_cur], sinfos_write[i_cur]);
}

std::vector<struct nabla_tensor *> tarn_kv_cache_dsv4_raw_context::get_rot_k() const { return kv_swa->get_k_rot(); }

void tarn_kv_cache_dsv4_raw_context::get_ngram_history(const tarn_ubatch & u, uint32_t n,
                                                       std::vector<int32_t> & out) const {
    // Row i holds the n tokens before token i, oldest first. For n = 3 and position 10 the entries
    // stand for positions 7, 8 and 9. Entries that cannot be found stay -1.
    out.assign((size_t) u.n_tokens * n, -1);
    if (n == 0) {
        return;
    }
    NABLA_ASSERT(kv_swa != nullptr);
    // Without plain token ids, positions are not taken to rise by one per token. Predecessors are
    // then found by their order within the sequence instead of by subtraction.
    const bool grouped = u.token == nullptr || u.is_mixed();
    std::map<tarn_seq_id, std::vector<uint32_t>> groups;
    std::vector<int64_t> rank(u.n_tokens, 0);
    if (grouped) {
        for (uint32_t i = 0; i < u.n_tokens; i++) {
            auto & g = groups[u.seq_id[i][0]];
            rank[i] = (int64_t) g.size();
            g.push_back(i);
        }
    }
    for (uint32_t i = 0; i < u.n_tokens; i++) {
        // The first sequence stands for a shared token. dsv41_shared_history_ok() is what makes
        // this choice valid for the others.
        const tarn_seq_id s = u.seq_id[i][0];
        for (uint32_t k = 0; k < n; k++) {
            const int64_t d = (int64_t) (n - k);
            tarn_pos p;
            if (grouped) {
                const auto & g = groups[s];
                const int64_t r = rank[i] - d;
                // Inside the micro-batch the predecessor's own position is used; before its start,
                // positions are counted back from the first token. With positions 5, 6, 9, the
                // token at 9 looks back to 6 and 5, and the token at 5 looks back to 4.
                p = r >= 0 ? u.pos[g[r]] : u.pos[g[0]] + (tarn_pos) r;
            } else {
                p = u.pos[i] - (tarn_pos) d;
            }
            if (p >= 0) {
                // Tokens are read from the cells, including those of the current micro-batch, so
                // apply() has to record them before this is called.
                out[(size_t) i * n + k] = cell_token_at(kv_swa, s, p);
            }
        }
    }
}

// ---- views ----

struct nabla_tensor * dsv4_comp_view::get_k(struct nabla_context * ctx, int32_t il) const {
    // n_kv is the full cache size here, set when the view is built, so the key window does not
    // grow from one micro-batch to the next. The plan's mask hides the rows that are not yet
    // visible.
    return kv->get_k(ctx, il, n_kv, sinfos[i_cur]);
}

struct nabla_tensor * dsv4_comp_view::cpy_k(struct nabla_context * ctx, struct nabla_tensor * k_cur,
                                            struct nabla_tensor * k_idxs, int32_t il) const {
    return kv->cpy_k(ctx, k_cur, k_idxs, il);
}

// ---- DSV4 context ----

tarn_kv_cache_dsv4_context::tarn_kv_cache_dsv4_context(tarn_memory_status status) : status(status) {}

// Builds the context for a prepared batch. The compression plans of all micro-batches are made up
// front, in order, and next() then walks through plans, views and raw slots together.
tarn_kv_cache_dsv4_context::tarn_kv_cache_dsv4_context(tarn_kv_cache_dsv4 * kv, std::vector<tarn_ubatch> ubs,
                                                       std::vector<tarn_ubatch> ubs_raw,
                                                       std::vector<slot_info> sinfos_base,
                                                       std::vector<slot_info> sinfos_swa,
                                                       std::vector<slot_info> sinfos_read) :
    ubatches(std::move(ubs)),
    comp_csa(kv->comp_csa.get()), comp_hca(kv->comp_hca.get()), comp_lid(kv->comp_lid.get()),
    status(TARN_MEMORY_STATUS_SUCCESS), kv(kv) {
    // Ties each compressed state to its cache and to the members that receive its plans and view,
    // so the same two loops serve the three kinds.
    struct member {
        tarn_dsv4_comp_state * st;
        tarn_kv_cache * cache;
        bool pad_each;
        std::vector<dsv4_comp_plan> * plans;
        std::unique_ptr<dsv4_comp_view> * view;
    };
    const member members[] = {
        {comp_csa, kv->kv_csa.get(), true, &plans_csa, &view_csa},
        {comp_hca, kv->kv_hca.get(), false, &plans_hca, &view_hca},
        {comp_lid, kv->kv_lid.get(), true, &plans_lid, &view_lid},
    };
    for (const auto & m : members) {
        *m.plans = dsv4_build_comp_plans(ubatches, m.st->ratio, m.st->n_state_rows == 2 * m.st->ratio, m.pad_each,
                                         m.st->n_state_rows, m.cache->get_size(), m.st->n_stream, kv->n_rs_seq,
                                         kv->rs_pending);
    }
    // The raw context gets the original and the expanded micro-batches. The base cache is driven
    // by its own context over the expanded ones, while the other raw cache has no context and is
    // updated in the raw context's apply().
    ctx_raw = std::make_unique<tarn_kv_cache_dsv4_raw_context>(
        kv->kv_raw->get_swa(), std::move(sinfos_swa), std::move(sinfos_read), ubatches, ubs_raw,
        std::make_unique<tarn_kv_cache_context>(kv->kv_raw->get_base(), std::move(sinfos_base), ubs_raw), nullptr,
        TARN_MEMORY_STATUS_SUCCESS);
    for (const auto & m : members) {
        auto v = std::make_unique<dsv4_comp_view>();
        v->kv = m.cache;
        for (const auto & ub : ubatches) {
            v->sinfos.push_back(dsv4_comp_sinfo(ub, m.cache->get_n_stream()));
        }
        v->ubatches = ubatches;
        v->n_kv = m.cache->get_size();
        *m.view = std::move(v);
    }
    status = ctx_raw->get_status();
}

// Builds the context that covers the caches in full, with no micro-batches. Each slot list has one
// entry spanning the streams of its cache, so the accessors work with i_cur at 0.
tarn_kv_cache_dsv4_context::tarn_kv_cache_dsv4_context(tarn_kv_cache_dsv4 * kv) :
    comp_csa(kv->comp_csa.get()), comp_hca(kv->comp_hca.get()), comp_lid(kv->comp_lid.get()), is_full(true), kv(kv) {
    tarn_kv_cache * kv_swa = kv->kv_raw->get_swa();
    slot_info full;
    full.s0 = 0;
    full.s1 = kv_swa->get_n_stream() - 1;
    for (uint32_t s = 0; s < kv_swa->get_n_stream(); s++) {
        full.strm.push_back((int32_t) s);
        full.idxs.push_back({0});
    }
    ctx_raw = std::make_unique<tarn_kv_cache_dsv4_raw_context>(
        kv_swa, std::vector<slot_info>{full}, std::vector<slot_info>{full}, std::vector<tarn_ubatch>(),
        std::vector<tarn_ubatch>(), nullptr, nullptr, TARN_MEMORY_STATUS_SUCCESS);
    ctx_csa = kv->kv_csa->init_full();
    ctx_hca = kv->kv_hca->init_full();
    ctx_lid = kv->kv_lid->init_full();
    for (auto * pv : {&view_csa, &view_hca, &view_lid}) {
        // The cache is chosen by which view member the loop pointer refers to, so a new kind needs
        // an entry both in the loop list and in this expression.
        tarn_kv_cache * c = pv == &view_csa ? kv->kv_csa.get() : pv == &view_hca ? kv->kv_hca.get() : kv->kv_lid.get();
        auto v = std::make_unique<dsv4_comp_view>();
        v->kv = c;
        slot_info si;
        si.s0 = 0;
        si.s1 = c->get_n_stream() - 1;
        for (uint32_t s = 0; s < c->get_n_stream(); s++) {
            si.strm.push_back((int32_t) s);
            si.idxs.push_back({0});
        }
        v->sinfos = {si};
        v->n_kv = c->get_size();
        *pv = std::move(v);
    }
    status = tarn_memory_status_combine(
        ctx_raw->get_status(),
        tarn_memory_status_combine(ctx_csa->get_status(),
                                   tarn_memory_status_combine(ctx_hca->get_status(), ctx_lid->get_status())));
}

// Builds the context for pending cache updates. The nested contexts carry the work of the
// individual caches, and the stream copies queued in the compressed states are taken over here and
// carried out in apply().
tarn_kv_cache_dsv4_context::tarn_kv_cache_dsv4_context(tarn_kv_cache_dsv4 * kv, tarn_context * lctx, bool optimize) :
    comp_csa(kv->comp_csa.get()), comp_hca(kv->comp_hca.get()), comp_lid(kv->comp_lid.get()), kv(kv) {
    tarn_memory_context_ptr c_base = kv->kv_raw->get_base()->init_update(lctx, optimize);
    tarn_memory_context_ptr c_swa = kv->kv_raw->get_swa()->init_update(lctx, optimize);
    const tarn_memory_status raw_status = tarn_memory_status_combine(c_base->get_status(), c_swa->get_status());
    ctx_raw = std::make_unique<tarn_kv_cache_dsv4_raw_context>(
        kv->kv_raw->get_swa(), std::vector<slot_info>(), std::vector<slot_info>(), std::vector<tarn_ubatch>(),
        std::vector<tarn_ubatch>(), std::move(c_base), std::move(c_swa), raw_status);
    ctx_csa = kv->kv_csa->init_update(lctx, optimize);
    ctx_hca = kv->kv_hca->init_update(lctx, optimize);
    ctx_lid = kv->kv_lid->init_update(lctx, optimize);
    bool any_copy = false;
    for (auto p : {std::make_pair(comp_csa, &copies_csa), std::make_pair(comp_hca, &copies_hca),
                   std::make_pair(comp_lid, &copies_lid)}) {
        p.second->first = std::move(p.first->copy_src);
        p.second->second = std::move(p.first->copy_dst);
        // A moved-from vector has no guaranteed content, so the queues are cleared explicitly.
        // Otherwise a later update could pick up the same copies again.
        p.first->copy_src.clear();
        p.first->copy_dst.clear();
        any_copy = any_copy || !p.second->first.empty();
    }
    status = tarn_memory_status_combine(
        tarn_memory_status_combine(
            raw_status,
            tarn_memory_status_combine(ctx_csa->get_status(),
                                       tarn_memory_status_combine(ctx_hca->get_status(), ctx_lid->get_status()))),
        any_copy ? TARN_MEMORY_STATUS_SUCCESS : TARN_MEMORY_STATUS_NO_UPDATE);
}

tarn_kv_cache_dsv4_context::~tarn_kv_cache_dsv4_context() = default;

bool tarn_kv_cache_dsv4_context::next() {
    // The micro-batch just computed commits its rollback budget; a batch that is prepared but
    // never computed leaves pending rollbacks for the next one.
    if (kv != nullptr && i_cur < ubatches.size()) {
        // This must come before i_cur moves on, or the budget would be charged for the wrong
        // micro-batch.
        kv->commit_rollback_budget(ubatches[i_cur]);
    }
    ctx_raw->next();
    for (auto * v : {view_csa.get(), view_hca.get(), view_lid.get()}) {
        // Views are missing in an update context, hence the null test.
        if (v != nullptr) {
            v->i_cur++;
        }
    }
    i_cur++;
    return i_cur < ubatches.size();
}

bool tarn_kv_cache_dsv4_context::apply() {
    bool r = ctx_raw->apply();
    // The three nested contexts are created together, in the full and update constructors, so
    // testing one covers them all. A batch context has none.
    if (ctx_csa) {
        r = ctx_csa->apply() && r;
        r = ctx_hca->apply() && r;
        r = ctx_lid->apply() && r;
    }
    // Copies run after the nested updates and need no micro-batch. In a full context the lists are
    // empty, so the loop does nothing there.
    if (ubatches.empty()) {
        for (auto p : {std::make_pair(comp_csa, &copies_csa), std::make_pair(comp_hca, &copies_hca),
                       std::make_pair(comp_lid, &copies_lid)}) {
            for (size_t k = 0; k < p.second->first.size(); k++) {
                p.first->copy_live((uint32_t) p.second->first[k], (uint32_t) p.second->second[k]);
            }
        }
    }
    kv->refresh_mirrors();
    return r;
}

const dsv4_comp_plan & tarn_kv_cache_dsv4_context::plan_for(const std::vector<dsv4_comp_plan> & plans,
                                                            dsv4_comp_plan & scratch, const tarn_dsv4_comp_state * st,
                                                            const dsv4_comp_view * view,
                                                            const tarn_ubatch & ubatch) const {
    // A full context has no prepared plans, so a plan for the given micro-batch is built into
    // scratch on each call. The reference returned stays meaningful until the next call with the
    // same scratch.
    if (is_full) {
        scratch = dsv4_reserve_plan(ubatch, st->ratio, st->n_state_rows == 2 * st->ratio, st->n_state_rows, view->n_kv,
                                    st->n_stream, st->rs_seq);
        return scratch;
    }
    if (plans.empty()) {
        return plan_empty;
    }
    return plans[i_cur];
}

const dsv4_comp_plan & tarn_kv_cache_dsv4_context::get_csa_plan(const tarn_ubatch & ubatch) const {
    // Each kind has its own scratch plan, so a caller can hold the three references at the same
    // time.
    return plan_for(plans_csa, plan_csa, comp_csa, view_csa.get(), ubatch);
}

const dsv4_comp_plan & tarn_kv_cache_dsv4_context::get_hca_plan(const tarn_ubatch & ubatch) const {
    return plan_for(plans_hca, plan_hca, comp_hca, view_hca.get(), ubatch);
}

const dsv4_comp_plan & tarn_kv_cache_dsv4_context::get_lid_plan(const tarn_ubatch & ubatch) const {
    return plan_for(plans_lid, plan_lid, comp_lid, view_lid.get(), ubatch);
}
