/*
 * Runs a state machine over accepted tokens and masks candidates only while a section is being
 * forced shut. Accepting a token steps the start matcher outside a section and the end matcher
 * inside one; the apply step reads the resulting state without changing it. Each choice must
 * therefore be accepted before the next apply, or the same forced token is demanded again. Clones
 * share the immutable sequence sets but carry their own matcher states, counters and forced
 * position.
 */
#include "reasoning-budget.h"

#include "base/common-tokens.h"
#include "base/log.h"
#include "grammar/trie.h"

#include <cmath>
#include <memory>

namespace {

// Every state-machine message names the accept step, whichever helper writes it.
#define BUDGET_TRC(msg) LOG_TRC("cmn  %12.*s: %s", 12, "common_reasoning_budget_accept", msg)

// Kept sequences with their matcher; shared between clones, which only differ in matcher states.
struct budget_sequences {
    // Declared before the matcher because members are initialised in declaration order and the
    // matcher is built from this vector.
    std::vector<std::vector<tarn_token>> seqs;
    common_trie_automaton matcher;

    explicit budget_sequences(std::vector<std::vector<tarn_token>> kept) :
        seqs(std::move(kept)), matcher(common_trie_from_sequences(seqs)) {}

    size_t step(size_t state, tarn_token token) const { return matcher.step(state, (uint32_t) token); }
    // Index in seqs of a sequence that is complete at this state; callers read a negative value as
    // no match.
    int32_t output(size_t state) const { return matcher.output[state]; }
};

// Keeps the first of equal sequences, so indexes count kept entries only: {[5,6], [], [5,6], [7]}
// becomes {[5,6], [7]}, and completing [7] reports index 1.
std::shared_ptr<const budget_sequences> make_sequences(const std::vector<std::vector<tarn_token>> & input) {
    std::vector<std::vector<tarn_token>> kept;
    for (const auto & seq : input) {
        if (seq.empty()) {
            continue;
        }
        bool seen = false;
        for (const auto & k : kept) {
            if (k == seq) {
                seen = true;
                break;
            }
        }
        if (!seen) {
            kept.push_back(seq);
        }
    }
    return std::make_shared<const budget_sequences>(std::move(kept));
}

struct budget_ctx {
    const tarn_vocab * vocab = nullptr;
    std::shared_ptr<const budget_sequences> start;
    std::shared_ptr<const budget_sequences> end;
    std::vector<tarn_token> forced;
    int32_t budget = 0;
    int32_t remaining = 0;
    reasoning_budget_state state = REASONING_BUDGET_IDLE;
    // Matcher positions carried from one accepted token to the next; 0 is the root, where nothing
    // has been matched yet.
    size_t start_state = 0;
    size_t end_state = 0;
    // Index in forced of the token that the next apply lets through.
    size_t force_pos = 0;
    // Index into end->seqs, or -1 when no end sequence closed the section.
    int32_t matched_end = -1;
};

const char * budget_name(const tarn_sampler * /*smpl*/) { return "reasoning-budget"; }

bool ends_on_complete_char(const budget_ctx & c, tarn_token token) {
    if (c.vocab == nullptr) {
        return true;
    }
    return utf8_tail_complete(common_token_to_text(c.vocab, token, false));
}

// Leaves end_state to the callers: those leaving a running section clear it, while begin_section
// is entered with it already 0.
void start_forcing(budget_ctx & c) {
    c.state = REASONING_BUDGET_FORCING;
    c.force_pos = 0;
}

// A start sequence was completed: a new section with the full budget.
void begin_section(budget_ctx & c) {
    // Back to the root, so that after this section a start tag has to be matched from its first
    // token.
    c.start_state = 0;
    c.state = REASONING_BUDGET_COUNTING;
    // The tag's own tokens are not charged. With a budget of 3, the next tokens take remaining to
    // 2, 1 and 0, and the third ends the counting.
    c.remaining = c.budget;
    if (c.remaining <= 0) {
        start_forcing(c);
        BUDGET_TRC("budget=0, forcing immediately\n");
    }
}

void common_reasoning_budget_accept(tarn_sampler * smpl, tarn_token token) {
    budget_ctx & c = *(budget_ctx *) smpl->ctx;
    switch (c.state) {
        case REASONING_BUDGET_IDLE:
        case REASONING_BUDGET_DONE: {
            c.start_state = c.start->step(c.start_state, token);
            if (c.start->output(c.start_state) < 0) {
                return;
            }
            const bool again = c.state == REASONING_BUDGET_DONE;
            if (again) {
                // A forced sequence that ran out without completing an end sequence leaves the end
                // matcher where it stopped, so it is cleared before the new section.
                c.end_state = 0;
                c.matched_end = -1;
                LOG_TRC("cmn  %12.*s: re-activated on new start tag, budget=%d tokens\n", 12, __func__, c.budget);
            } else {
                LOG_TRC("cmn  %12.*s: activated, budget=%d tokens\n", 12, __func__, c.budget);
            }
            begin_section(c);
            return;
        }
        case REASONING_BUDGET_COUNTING:
        case REASONING_BUDGET_WAITING_UTF8: {
            // The end tag is tested before the budget is charged, so a tag completed by the last
            // budgeted token still closes the section naturally. It is also watched while waiting
            // for a character to finish.
            c.end_state = c.end->step(c.end_state, token);
            const int32_t match = c.end->output(c.end_state);
            if (match >= 0) {
                c.end_state = 0;
                c.state = REASONING_BUDGET_DONE;
                c.matched_end = match;
                BUDGET_TRC("deactivated (natural end)\n");
                return;
            }
            const bool complete = ends_on_complete_char(c, token);
            if (c.state == REASONING_BUDGET_WAITING_UTF8) {
                if (complete) {
                    start_forcing(c);
                    c.end_state = 0;
                    BUDGET_TRC("UTF-8 complete, now forcing end sequence\n");
                }
                return;
            }
            c.remaining--;
            if (c.remaining > 0) {
                return;
            }
            // Drops a partly matched end tag, so that its tokens cannot combine with the forced
            // ones into a match.
            c.end_state = 0;
            if (complete) {
                start_forcing(c);
                BUDGET_TRC("budget exhausted, forcing end sequence\n");
            } else {
                c.state = REASONING_BUDGET_WAITING_UTF8;
                BUDGET_TRC("budget exhausted, waiting for UTF-8 completion\n");
            }
            return;
        }
        case REASONING_BUDGET_FORCING: {
            c.end_state = c.end->step(c.end_state, token);
            // Advances on whatever token was accepted, without comparing it with the forced one.
            c.force_pos++;
            const int32_t match = c.end->output(c.end_state);
            // A completed end sequence closes the section even if forced tokens remain. Otherwise
            // the section closes when they run out, with no matched end to report.
            if (match >= 0) {
                c.end_state = 0;
                c.state = REASONING_BUDGET_DONE;
                c.matched_end = match;
            } else if (c.force_pos < c.forced.size()) {
                return;
            } else {
                c.state = REASONING_BUDGET_DONE;
                c.matched_end = -1;
            }
            BUDGET_TRC("forced sequence complete, done\n");
            return;
        }
    }
}

void budget_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    const budget_ctx & c = *(const budget_ctx *) smpl->ctx;
    // With an empty forced list nothing is masked, and the next accepted token closes the section.
    if (c.state != REASONING_BUDGET_FORCING || c.force_pos >= c.forced.size()) {
        return;
    }
    const tarn_token want = c.forced[c.force_pos];
    // Only lowers logits and adds no candidate: if the wanted token is absent from the array,
    // every entry ends at -INFINITY.
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].id != want) {
            cur_p->data[i].logit = -INFINITY;
        }
    }
}

// Returns to IDLE whatever state the sampler was created in.
void budget_reset(tarn_sampler * smpl) {
    budget_ctx & c = *(budget_ctx *) smpl->ctx;
    c.state = REASONING_BUDGET_IDLE;
    c.remaining = c.budget;
    c.start_state = 0;
    c.end_state = 0;
    c.force_pos = 0;
    c.matched_end = -1;
}

// Declared ahead because the table needs this function's address and the function needs the
// table's.
tarn_sampler * budget_clone(const tarn_sampler * smpl);

void budget_free(tarn_sampler * smpl) { delete (budget_ctx *) smpl->ctx; }

const tarn_sampler_i budget_iface = {
    /* .name                 = */ budget_name,
    /* .accept               = */ common_reasoning_budget_accept,
    /* .apply                = */ budget_apply,
    /* .reset                = */ budget_reset,
    /* .clone                = */ budget_clone,
    /* .free                 = */ budget_free,
    /* .backend_init         = */ nullptr,
    /* .backend_accept       = */ nullptr,
    /* .backend_apply        = */ nullptr,
    /* .backend_set_input    = */ nullptr,
    /* .backend_clear_inputs = */ nullptr,
    /* .copy                 = */ nullptr,
};

// The copied context shares both sequence sets by reference count and borrows the same vocabulary.
tarn_sampler * budget_clone(const tarn_sampler * smpl) {
    return tarn_sampler_init(&budget_iface, new budget_ctx(*(const budget_ctx *) smpl->ctx));
}

// The interface table's address serves as the type tag, so a sampler of another kind gives null
// instead of a miscast context.
const budget_ctx * ctx_of(const tarn_sampler * smpl) {
    return smpl != nullptr && smpl->iface == &budget_iface ? (const budget_ctx *) smpl->ctx : nullptr;
}

}   // namespace

tarn_sampler * common_reasoning_budget_init(const tarn_vocab * vocab,
                                            const std::vector<std::vector<tarn_token>> & start_sequences,
                                            const std::vector<std::vector<tarn_token>> & end_sequences,
                                            const std::vector<tarn_token> & forced_tokens, int32_t budget,
                                            reasoning_budget_state initial_state) {
    auto * c = new budget_ctx();
    c->vocab = vocab;
    c->start = make_sequences(start_sequences);
    c->end = make_sequences(end_sequences);
    c->forced = forced_tokens;
    c->budget = budget;
    c->remaining = budget;
    // force_pos is still 0 here, so forcing begins with the first forced token.
    c->state = initial_state == REASONING_BUDGET_COUNTING && budget <= 0 ? REASONING_BUDGET_FORCING : initial_state;
    return tarn_sampler_init(&budget_iface, c);
}

bool common_reasoning_budget_force(tarn_sampler * smpl) {
    if (ctx_of(smpl) == nullptr) {
        return false;
    }
    budget_ctx & c = *(budget_ctx *) smpl->ctx;
    // A section already waiting for a character to finish is refused too; it will reach FORCING by
    // itself.
    if (c.state != REASONING_BUDGET_COUNTING) {
        return false;
    }
    start_forcing(c);
    c.end_state = 0;
    CMN_TRC("%s", "forced into forcing state (manual transition)\n");
    return true;
}

reasoning_budget_state common_reasoning_budget_state(const tarn_sampler * smpl) {
    const budget_ctx * c = ctx_of(smpl);
    return c != nullptr ? c->state : REASONING_BUDGET_IDLE;
}

const std::vector<tarn_token> * common_reasoning_budget_matched_end(const tarn_sampler * smpl) {
    const budget_ctx * c = ctx_of(smpl);
    if (c == nullptr || c->matched_end < 0) {
        return nullptr;
    }
    return &c->end->seqs[(size_t) c->matched_end];
}

// Walks back over at most 4 bytes to the last byte that is not a continuation; j is then the
// number of bytes from it to the end. E2 82 stops at j = 2 where E2 needs 3, so it is unfinished;
// E2 82 AC stops at j = 3 and is complete.
bool utf8_tail_complete(const std::string & text) {
    if (text.empty()) {
        return true;
    }
    const size_t n = text.size() < 4 ? text.size() : 4;
    for (size_t j = 1; j <= n; ++j) {
        const unsigned char b = (unsigned char) text[text.size() - j];
        if (b >= 0x80 && b <= 0xBF) {
            continue;
        }
        if (b < 0x80) {
            return true;
        }
        if (b <= 0xDF) {
            return j >= 2;
        }
        if (b <= 0xEF) {
            return j >= 3;
        }
        return j >= 4;
    }
    return false;
}
