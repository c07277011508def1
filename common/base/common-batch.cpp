// Token batches, context pairs and prompt checkpoints.
#include "common-batch.h"

#include "nabla.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace {

// Collects tokens and embeddings as plain entries, then copies a chosen range of them into the one
// context batch that each common_batch owns. Entries are added first, optionally given embeddings,
// states or target rows by the index that adding returned, and can be checked before the range is
// built. The building step aborts on most failures, so bad input is best caught by the check. The
// rest of the code applies sequence edits to a target context and an optional draft context alike,
// and saves and restores sequence state for prompt checkpoints, with an allocator suited to large
// state buffers.
bool has_view(const tarn_embd_view & v) { return v.data != nullptr; }

// Gives how many position values an embedding entry takes from the caller's array: 4 for rope
// types 8 and 40, otherwise 1. Callers of add_embd and add_embd_at must supply at least that many.
int32_t pos_per_embd(const struct tarn_context * ctx) {
    const int32_t rope = tarn_model_rope_type(tarn_get_model(ctx));
    // the two multi-section rope kinds carry four position components
    return rope == 8 || rope == 40 ? 4 : 1;
}

}   // namespace

common_batch::common_batch(struct tarn_context * ctx) :
    batch(tarn_batch_ext_init(ctx)), n_pos_per_embd(pos_per_embd(ctx)) {}

// The context batch is owned here, so pointers returned by get_sub_batch become invalid with this
// object.
common_batch::~common_batch() {
    if (batch != nullptr) {
        tarn_batch_ext_free(batch);
    }
}

// Returns the entry's index, which attach_a, attach_b and set_target accept until clear() is
// called. Only the first position component is written, whatever the rope type.
int32_t common_batch::add_token(tarn_token token, tarn_pos pos, tarn_seq_id seq_id, bool logits) {
    common_batch_entry e;
    e.token = token;
    e.pos[0] = pos;
    e.seq_id = seq_id;
    e.logits = logits;
    entries.push_back(std::move(e));
    return (int32_t) entries.size() - 1;
}

int32_t common_batch::add_embd(tarn_embd_view embd, const tarn_pos * pos, tarn_seq_id seq_id, bool logits) {
    common_batch_entry e;
    // Token -1 marks an entry as an embedding; check lets it pass and get_sub_batch branches on
    // it.
    e.token = -1;
    // A null pos skips the loop, so the entry keeps the positions it was constructed with.
    for (int32_t m = 0; m < n_pos_per_embd && pos != nullptr; m++) {
        e.pos[m] = pos[m];
    }
    e.seq_id = seq_id;
    e.logits = logits;
    e.embd = embd;
    entries.push_back(std::move(e));
    return (int32_t) entries.size() - 1;
}

// Like add_embd, but the entry names a row number instead of carrying a view. The row must not be
// negative, because get_sub_batch takes a negative row to mean that the view should be used.
int32_t common_batch::add_embd_at(int32_t row, const tarn_pos * pos, tarn_seq_id seq_id, bool logits) {
    common_batch_entry e;
    e.token = -1;
    for (int32_t m = 0; m < n_pos_per_embd && pos != nullptr; m++) {
        e.pos[m] = pos[m];
    }
    e.seq_id = seq_id;
    e.logits = logits;
    e.embd_row = row;
    entries.push_back(std::move(e));
    return (int32_t) entries.size() - 1;
}

void common_batch::clear() { entries.clear(); }

bool common_batch::attach_a(int32_t idx, tarn_embd_view view) {
    // Refuses a bad index or an entry that already has an embedding view, so an earlier attachment
    // is never overwritten. The index test comes first because the last condition reads the entry.
    if (idx < 0 || (size_t) idx >= entries.size() || has_view(entries[idx].embd)) {
        return false;
    }
    entries[idx].embd = view;
    return true;
}

bool common_batch::attach_b(int32_t idx, tarn_embd_view view) {
    if (idx < 0 || (size_t) idx >= entries.size() || has_view(entries[idx].state)) {
        return false;
    }
    entries[idx].state = view;
    return true;
}

// Names the entry's state by row. It is refused if the entry already has a state view or a row, so
// the first choice stands.
bool common_batch::set_target(int32_t idx, int32_t row) {
    if (idx < 0 || (size_t) idx >= entries.size() || row < 0 || has_view(entries[idx].state) ||
        entries[idx].state_row >= 0) {
        return false;
    }
    entries[idx].state_row = row;
    return true;
}

// Gives the entries without a state view one shared block of zeros. The entries keep a pointer
// into buffer, so the caller must keep it alive and must not resize it while they are in use. As
// each entry then has a view, later attach_b and set_target calls return false.
void common_batch::fill_missing_state(const struct tarn_model * model, std::vector<float> & buffer) {
    const uint64_t width = tarn_model_n_embd_out(model);
    buffer.assign(width, 0.0f);
    for (common_batch_entry & e : entries) {
        if (!has_view(e.state)) {
            e.state = {buffer.data(), 1, width};
        }
    }
}

// Stops at the first bad entry and describes it in error, which may be null. With a vocabulary of
// 32000, tokens from -1 to 31999 pass. Both the main sequence id and the extra ones must lie below
// the context's sequence limit.
bool common_batch::check(const struct tarn_context * ctx, std::string * error) const {
    const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx)));
    const int64_t n_seq_max = tarn_n_seq_max(ctx);
    auto fail = [&](const std::string & what) {
        if (error != nullptr) {
            *error = what;
        }
        return false;
    };
    for (size_t i = 0; i < entries.size(); i++) {
        const common_batch_entry & e = entries[i];
        if (e.token < -1 || e.token >= n_vocab) {
            return fail("entry " + std::to_string(i) + ": token " + std::to_string(e.token) +
                        " is outside the vocabulary (" + std::to_string(n_vocab) + " tokens)");
        }
        std::vector<tarn_seq_id> seqs = e.seq_extra;
        seqs.push_back(e.seq_id);
        for (tarn_seq_id s : seqs) {
            if (s < 0 || s >= n_seq_max) {
                return fail("entry " + std::to_string(i) + ": sequence id " + std::to_string(s) + " is outside [0, " +
                            std::to_string(n_seq_max) + ")");
            }
        }
    }
    return true;
}

// Builds entries off to off + n - 1 into the owned context batch. The batch is cleared on each
// call, so the caller must finish with one range before asking for the next, and must not free the
// result.
struct tarn_batch_ext * common_batch::get_sub_batch(int32_t off, int32_t n) {
    if (batch == nullptr) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed",
                    "batch != nullptr && \"common_batch was not initialized with a context\"");
    }
    // The sum is formed in size_t, so two large int32_t values cannot overflow and slip past the
    // bound.
    if (!(off >= 0 && n >= 0 && (size_t) off + (size_t) n <= size())) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", "off >= 0 && n >= 0 && off + n <= size()");
    }
    const char * fn = "get_sub_batch";
    tarn_batch_ext_clear(batch);
    for (int32_t i = off; i < off + n; i++) {
        const common_batch_entry & e = entries[(size_t) i];
        int32_t idx = 0;
        if (e.token == -1) {
            if (e.embd_row < 0) {
                idx = tarn_batch_ext_add_embd(batch, e.seq_id, e.embd);
                if (idx < 0) {
                    nabla_abort(__FILE__, __LINE__, "%s: failed to add embedding at index %d (error %d, n = %d)\n", fn,
                                i, idx, n);
                }
            } else {
                idx = tarn_batch_ext_add_embd_row(batch, e.seq_id, e.embd_row);
                if (idx < 0) {
                    nabla_abort(__FILE__, __LINE__, "%s: failed to add embd row %d at index %d (error %d, n = %d)\n",
                                fn, e.embd_row, i, idx, n);
                }
            }
            tarn_batch_ext_set_pos_multi(batch, idx, e.pos);
        } else {
            idx = tarn_batch_ext_add_token(batch, e.seq_id, e.token);
            if (idx < 0) {
                nabla_abort(__FILE__, __LINE__, "%s: failed to add token %d at index %d (error %d, n = %d)\n", fn,
                            e.token, i, idx, n);
            }
            tarn_batch_ext_set_pos_multi(batch, idx, e.pos);
            // A token entry may carry an embedding too, given through attach_a; it is set on the
            // same slot in addition to the token.
            if (has_view(e.embd) && !tarn_batch_ext_set_embd(batch, idx, e.embd)) {
                nabla_abort(__FILE__, __LINE__, "%s: failed to set the embedding of token %d at index %d\n", fn,
                            e.token, i);
            }
        }
        // Slots must be numbered from 0 in entry order, so that results can be matched back: with
        // off = 4 and n = 3, entries 4, 5 and 6 must land in slots 0, 1 and 2.
        if (idx != i - off) {
            nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", "idx == i - off");
        }
        for (tarn_seq_id s : e.seq_extra) {
            if (!tarn_batch_ext_add_seq(batch, idx, s)) {
                nabla_abort(__FILE__, __LINE__, "%s: failed to add seq %d to the entry at index %d\n", fn, s, i);
            }
        }
        if (e.logits) {
            tarn_batch_ext_set_logits(batch, idx, true);
        }
        if (has_view(e.state)) {
            // the context batch logs its own refusal
            tarn_batch_ext_set_embd_state(batch, idx, e.state);
        }
        if (e.state_row >= 0 && !tarn_batch_ext_set_embd_state_row(batch, idx, e.state_row)) {
            nabla_abort(__FILE__, __LINE__, "%s: failed to set the state row of the entry at index %d\n", fn, i);
        }
        if (e.type != 0) {
            tarn_batch_ext_set_entry_flag(batch, idx, e.type);
        }
        if (e.decision_group != 0 && !tarn_batch_ext_set_decision_group(batch, idx, e.decision_group)) {
            nabla_abort(__FILE__, __LINE__, "%s: failed to set the decision group of the entry at index %d\n", fn, i);
        }
    }
    return batch;
}

// Continues sequence 0 after its highest stored position: if that is 9, three tokens get positions
// 10, 11 and 12. Only the last token asks for logits. An empty token list gives an empty batch.
std::unique_ptr<common_batch> common_batch_from_tokens(struct tarn_context * ctx,
                                                       const std::vector<tarn_token> & tokens) {
    auto b = std::make_unique<common_batch>(ctx);
    const tarn_pos p = tarn_memory_seq_pos_max(tarn_get_memory(ctx), 0);
    for (size_t i = 0; i < tokens.size(); i++) {
        b->add_token(tokens[i], p + 1 + (tarn_pos) i, 0, i + 1 == tokens.size());
    }
    return b;
}

// Turns a refused removal into an abort, so callers never go on with a sequence that still holds
// the range.
void common_context_seq_rm(struct tarn_context * ctx, tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) {
    if (!tarn_memory_seq_rm(tarn_get_memory(ctx), seq_id, p0, p1)) {
        nabla_abort(__FILE__, __LINE__, "failed to remove sequence %d with p0=%d, p1=%d\n", seq_id, p0, p1);
    }
}

// The target context is required, the draft one optional. Both get the same range so that their
// memories keep describing the same text; the copy and shift methods below follow the same
// pattern.
void common_context_pair::seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) const {
    common_context_seq_rm(ctx_tgt, seq_id, p0, p1);
    if (ctx_dft != nullptr) {
        common_context_seq_rm(ctx_dft, seq_id, p0, p1);
    }
}

void common_context_pair::seq_cp(tarn_seq_id src, tarn_seq_id dst, tarn_pos p0, tarn_pos p1) const {
    tarn_memory_seq_cp(tarn_get_memory(ctx_tgt), src, dst, p0, p1);
    if (ctx_dft != nullptr) {
        tarn_memory_seq_cp(tarn_get_memory(ctx_dft), src, dst, p0, p1);
    }
}

void common_context_pair::seq_add(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos delta) const {
    tarn_memory_seq_add(tarn_get_memory(ctx_tgt), seq_id, p0, p1, delta);
    if (ctx_dft != nullptr) {
        tarn_memory_seq_add(tarn_get_memory(ctx_dft), seq_id, p0, p1, delta);
    }
}

namespace {

constexpr size_t STATE_HUGE_PAGE = (size_t) 2 << 20;

}   // namespace

// Blocks under 2 MiB come from operator new, with 0 raised to 1 byte; larger ones are aligned to 2
// MiB so that huge pages can back them. Failure throws std::bad_alloc on either path.
void * common_state_alloc(size_t n) {
    if (n < STATE_HUGE_PAGE) {
        return ::operator new(n > 0 ? n : 1);
    }
    // Rounds up to whole 2 MiB units, so the size is a multiple of the alignment and the advice
    // covers full huge pages: a request of 5 MiB becomes 6 MiB.
    const size_t rounded = (n + STATE_HUGE_PAGE - 1) / STATE_HUGE_PAGE * STATE_HUGE_PAGE;
    void * p = std::aligned_alloc(STATE_HUGE_PAGE, rounded);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    // only advice: without transparent huge pages the block is served with small pages
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

// Pass the same n as at allocation: it alone decides which deallocator matches the block, and
// mixing the two is undefined behavior.
void common_state_free(void * p, size_t n) {
    if (n < STATE_HUGE_PAGE) {
        ::operator delete(p);
    } else {
        std::free(p);
    }
}

namespace {

// A null context leaves out as it was, so a missing draft context is no error. Otherwise out is
// resized to the reported size, and writing a different amount aborts, since a partial state could
// not be restored.
void save_state(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags, common_state_bytes & out) {
    if (ctx == nullptr) {
        return;
    }
    const size_t size = tarn_state_seq_get_size_ext(ctx, seq_id, flags);
    out.resize(size);
    const size_t written = tarn_state_seq_get_data_ext(ctx, out.data(), size, seq_id, flags);
    if (written != size) {
        nabla_abort(__FILE__, __LINE__, "checkpoint size mismatch: expected %zu, got %zu\n", size, written);
    }
}

// A null context or an empty buffer counts as success with nothing restored. True therefore does
// not prove that a state was loaded; false means that not all bytes were accepted.
bool load_state(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags, const common_state_bytes & in) {
    if (ctx == nullptr || in.empty()) {
        return true;
    }
    return tarn_state_seq_set_data_ext(ctx, in.data(), in.size(), seq_id, flags) == in.size();
}

}   // namespace

// Records the token count and position range only; the state itself is stored by save_tgt and
// save_dft.
void common_prompt_checkpoint::set_range(int64_t n, int32_t p_min, int32_t p_max) {
    n_tokens = n;
    pos_min = p_min;
    pos_max = p_max;
}

void common_prompt_checkpoint::save_tgt(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags) {
    save_state(ctx, seq_id, flags, data_tgt);
}

void common_prompt_checkpoint::save_dft(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags) {
    save_state(ctx, seq_id, flags, data_dft);
}

bool common_prompt_checkpoint::load_tgt(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags) const {
    return load_state(ctx, seq_id, flags, data_tgt);
}

bool common_prompt_checkpoint::load_dft(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags) const {
    return load_state(ctx, seq_id, flags, data_dft);
}

size_t common_prompt_checkpoint::size() const { return data_tgt.size() + data_dft.size() + data_spec.size(); }

// Resets the range along with all three buffers. Loading from a cleared checkpoint returns true
// and leaves the context untouched.
void common_prompt_checkpoint::clear() {
    n_tokens = 0;
    pos_min = 0;
    pos_max = 0;
    data_tgt.clear();
    data_dft.clear();
    data_spec.clear();
}

// Drops the draft and spec data but keeps the target state and range, so load_tgt still works
// while load_dft becomes a successful no-op.
void common_prompt_checkpoint::drop_dft() {
    data_dft.clear();
    data_spec.clear();
}
