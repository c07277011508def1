#include "sampling.h"

#include "candidate-row.h"
#include "base/common-tokens.h"
#include "base/common.h"
#include "base/log.h"
#include "nabla.h"
#include "reasoning-budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Owns the samplers while the wrapper is being built, so that a throw frees them.
struct sampler_parts {
    tarn_sampler * grmr = nullptr;
    tarn_sampler * rbudget = nullptr;
    tarn_sampler * chain = nullptr;

    sampler_parts() = default;
    sampler_parts(const sampler_parts &) = delete;
    sampler_parts & operator=(const sampler_parts &) = delete;
    ~sampler_parts() {
        tarn_sampler_free(grmr);
        tarn_sampler_free(rbudget);
        tarn_sampler_free(chain);
    }
};

bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// At most max_bytes of the text, cut back to a character boundary, for log lines that must not
// carry a whole user message.
std::string log_excerpt(const std::string & text, size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    size_t n = max_bytes;
    while (n > 0 && ((unsigned char) text[n] & 0xC0) == 0x80) {
        n--;
    }
    return text.substr(0, n) + "...";
}

// Pattern texts and tokens of the triggers, in trigger order.
void translate_triggers(const std::vector<common_grammar_trigger> & triggers, std::vector<std::string> & patterns,
                        std::vector<tarn_token> & tokens, std::vector<size_t> & pattern_origin) {
    for (size_t i = 0; i < triggers.size(); ++i) {
        const common_grammar_trigger & t = triggers[i];
        switch (t.type) {
            case COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN: tokens.push_back(t.token); break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_WORD:
                patterns.push_back(regex_escape_string(t.value));
                pattern_origin.push_back(i);
                break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN:
                patterns.push_back(t.value);
                pattern_origin.push_back(i);
                break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL: {
                std::string p = t.value;
                if (p.empty() || p.front() != '^') {
                    p.insert(0, "^");
                }
                if (p.size() < 2 || p.back() != '$') {
                    p += "$";
                }
                patterns.push_back(p);
                pattern_origin.push_back(i);
            } break;
            default: throw std::runtime_error("unknown grammar trigger type: " + std::to_string(t.type));
        }
    }
}

// The chain's members for the sampler order (mirostat off), ending with the selecting sampler.
void add_order_samplers(std::vector<tarn_sampler *> & out, const common_sampling_params & p, const tarn_vocab * vocab,
                        int32_t n_vocab) {
    bool adaptive = false;
    for (const common_sampler_type type : p.samplers) {
        switch (type) {
            case COMMON_SAMPLER_TYPE_DRY: {
                std::vector<const char *> breakers;
                breakers.reserve(p.dry_sequence_breakers.size());
                for (const std::string & b : p.dry_sequence_breakers) {
                    breakers.push_back(b.c_str());
                }
                out.push_back(tarn_sampler_init_dry(vocab, p.dry_multiplier, p.dry_base, p.dry_allowed_length,
                                                    p.dry_penalty_last_n, breakers.data(), breakers.size()));
            } break;
            case COMMON_SAMPLER_TYPE_TOP_K: out.push_back(tarn_sampler_init_top_k(p.top_k)); break;
            case COMMON_SAMPLER_TYPE_TOP_P: out.push_back(tarn_sampler_init_top_p(p.top_p, p.min_keep)); break;
            case COMMON_SAMPLER_TYPE_MIN_P: out.push_back(tarn_sampler_init_min_p(p.min_p, p.min_keep)); break;
            case COMMON_SAMPLER_TYPE_TYPICAL_P: out.push_back(tarn_sampler_init_typical(p.typ_p, p.min_keep)); break;
            case COMMON_SAMPLER_TYPE_TEMPERATURE:
                out.push_back(tarn_sampler_init_temp_ext(p.temp, p.dynatemp_range, p.dynatemp_exponent));
                break;
            case COMMON_SAMPLER_TYPE_XTC:
                out.push_back(tarn_sampler_init_xtc(p.xtc_probability, p.xtc_threshold, p.min_keep, p.seed));
                break;
            case COMMON_SAMPLER_TYPE_INFILL: out.push_back(tarn_sampler_init_infill(vocab)); break;
            case COMMON_SAMPLER_TYPE_PENALTIES:
                out.push_back(tarn_sampler_init_penalties(n_vocab, p.penalty_last_n, p.penalty_repeat, p.penalty_freq,
                                                          p.penalty_present));
                break;
            case COMMON_SAMPLER_TYPE_TOP_N_SIGMA: out.push_back(tarn_sampler_init_top_n_sigma(p.top_n_sigma)); break;
            case COMMON_SAMPLER_TYPE_ADAPTIVE_P: adaptive = true; break;
            default: NABLA_ABORT("unknown sampler type");
        }
    }
    if (adaptive) {
        out.push_back(tarn_sampler_init_adaptive_p(p.adaptive_target, p.adaptive_decay, p.seed));
        return;
    }
    const bool greedy_last =
        p.n_probs == 0 && !p.samplers.empty() &&
        ((p.samplers.back() == COMMON_SAMPLER_TYPE_TEMPERATURE && p.temp == 0.0f && p.dynatemp_range == 0.0f) ||
         (p.samplers.back() == COMMON_SAMPLER_TYPE_TOP_K && p.top_k == 1));
    out.push_back(greedy_last ? tarn_sampler_init_greedy() : tarn_sampler_init_dist(p.seed));
}

// The number of leading chain members an argmax must run when the chain is greedy in effect, or
// -1. Members that only remove candidates below the best one (top-k, top-p, min-p, top-n-sigma, a
// zero temperature, a disabled typical or XTC) cannot change the winner; members that change
// logits (penalties, DRY) may only come before all of them, else they act on a filtered set.
int32_t argmax_prefix_length(const common_sampling_params & p, bool has_bias) {
    if (p.mirostat != 0 || p.backend_sampling || p.n_probs != 0 || p.samplers.empty()) {
        return -1;
    }
    const bool greedy_last =
        (p.samplers.back() == COMMON_SAMPLER_TYPE_TEMPERATURE && p.temp == 0.0f && p.dynatemp_range == 0.0f) ||
        (p.samplers.back() == COMMON_SAMPLER_TYPE_TOP_K && p.top_k == 1);
    if (!greedy_last) {
        return -1;
    }
    int32_t n = has_bias ? 1 : 0;
    bool filtered = false;
    for (const common_sampler_type type : p.samplers) {
        switch (type) {
            case COMMON_SAMPLER_TYPE_PENALTIES:
            case COMMON_SAMPLER_TYPE_DRY:
                if (filtered) {
                    return -1;
                }
                n++;
                break;
            case COMMON_SAMPLER_TYPE_TOP_K:
            case COMMON_SAMPLER_TYPE_TOP_P:
            case COMMON_SAMPLER_TYPE_MIN_P:
            case COMMON_SAMPLER_TYPE_TOP_N_SIGMA: filtered = true; break;
            case COMMON_SAMPLER_TYPE_TEMPERATURE:
                if (p.temp > 0.0f || p.dynatemp_range != 0.0f) {
                    return -1;
                }
                filtered = true;
                break;
            case COMMON_SAMPLER_TYPE_TYPICAL_P:
                if (p.typ_p < 1.0f) {
                    return -1;
                }
                break;
            case COMMON_SAMPLER_TYPE_XTC:
                if (p.xtc_probability > 0.0f && p.xtc_threshold <= 0.5f) {
                    return -1;
                }
                break;
            default: return -1;   // infill, adaptive-p
        }
    }
    return n;
}

// The chain position of a top-k member that the shortcut of common_sampler_sample may stand in for,
// or -1: the chain's first member that is not disabled, keeping at most an eighth of the vocabulary
// (more would save little over the copy). Not for chains that the greedy shortcut serves, that
// report probabilities or that ran on the backend.
int32_t leading_top_k_member(tarn_sampler * chain, const common_sampling_params & p, int32_t n_vocab) {
    if (p.mirostat != 0 || p.backend_sampling || p.n_probs != 0 || p.top_k <= 0 ||
        (int64_t) p.top_k * 8 > (int64_t) n_vocab) {
        return -1;
    }
    const int32_t n = tarn_sampler_chain_n(chain);
    for (int32_t i = 0; i < n; ++i) {
        const char * name = tarn_sampler_get_name(tarn_sampler_chain_get(chain, i));
        if (name[0] != '?') {
            return std::strcmp(name, "top-k") == 0 ? i : -1;
        }
    }
    return -1;
}

bool grammar_active(const common_sampler * gsmpl) {
    if (gsmpl->grmr == nullptr) {
        return false;
    }
    if (gsmpl->rbudget == nullptr || !gsmpl->sampling_params.grammar_lazy) {
        return true;
    }
    const reasoning_budget_state st = common_reasoning_budget_state(gsmpl->rbudget);
    return st == REASONING_BUDGET_IDLE || st == REASONING_BUDGET_DONE;
}

const tarn_vocab * vocab_of(const tarn_context * ctx) { return tarn_model_get_vocab(tarn_get_model(ctx)); }

// Fills the candidates of output idx: the backend's reduced row when it made one, else the logits.
// True when the candidates are the whole logits row (no backend sampler reduced it).
bool load_candidates(common_sampler * gsmpl, tarn_context * ctx, int32_t idx) {
    const float * sampled_probs = tarn_get_sampled_probs_ith(ctx, idx);
    const float * sampled_logits = tarn_get_sampled_logits_ith(ctx, idx);
    const tarn_token * sampled_ids = tarn_get_sampled_candidates_ith(ctx, idx);
    std::vector<tarn_token_candidate> & cands = gsmpl->candidates;
    if (sampled_probs != nullptr) {
        const size_t n = tarn_get_sampled_probs_count_ith(ctx, idx);
        cands.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // a backend row with probabilities but no logits: the log-probabilities order the same way
            const float logit = sampled_logits != nullptr ? sampled_logits[i] : std::log(sampled_probs[i]);
            cands[i] = {sampled_ids[i], logit, sampled_probs[i]};
        }
    } else if (sampled_logits != nullptr) {
        const size_t n = tarn_get_sampled_logits_count_ith(ctx, idx);
        cands.resize(n);
        for (size_t i = 0; i < n; ++i) {
            cands[i] = {sampled_ids[i], sampled_logits[i], 0.0f};
        }
    } else {
        const float * logits = tarn_get_logits_ith(ctx, idx);
        NABLA_ASSERT(logits != nullptr);
        const int32_t n_vocab = tarn_vocab_n_tokens(vocab_of(ctx));
        cands.resize((size_t) n_vocab);
        common_candidates_fill_row(cands.data(), logits, n_vocab);
    }
    gsmpl->cur_p = {cands.data(), cands.size(), -1, false};
    return sampled_probs == nullptr && sampled_logits == nullptr;
}

// The chain over cur_p; a chain that is greedy in effect runs its logit-changing prefix and takes
// the highest logit without sorting or normalising anything (ties go to the lowest token id, where
// the whole chain's choice would depend on its sort).
void apply_chain(common_sampler * gsmpl, bool full_row) {
    if (gsmpl->n_argmax_prefix < 0 || !full_row || gsmpl->cur_p.size == 0) {
        tarn_sampler_apply(gsmpl->chain, &gsmpl->cur_p);
        return;
    }
    for (int32_t i = 0; i < gsmpl->n_argmax_prefix; ++i) {
        tarn_sampler_apply(tarn_sampler_chain_get(gsmpl->chain, i), &gsmpl->cur_p);
    }
    gsmpl->cur_p.selected = (int64_t) common_candidates_argmax(gsmpl->cur_p.data, gsmpl->cur_p.size);
}

// Whether the argmax prefix of the chain only adds the distinct in-vocabulary biases of `biases`:
// its other members are disabled (named "?" + their name).
bool prefix_only_biases(tarn_sampler * chain, int32_t n_prefix, bool has_bias, std::vector<tarn_logit_bias> & biases,
                        int32_t n_vocab) {
    for (int32_t i = 0; i < n_prefix; ++i) {
        const char * name = tarn_sampler_get_name(tarn_sampler_chain_get(chain, i));
        const bool bias_member = has_bias && i == 0 && std::strcmp(name, "logit-bias") == 0;
        if (!bias_member && name[0] != '?') {
            return false;
        }
    }
    biases.erase(std::remove_if(biases.begin(), biases.end(),
                                [&](const tarn_logit_bias & b) { return b.token < 0 || b.token >= n_vocab; }),
                 biases.end());
    // a token biased twice gets its entries added one by one: left to the chain
    std::vector<tarn_token> ids;
    ids.reserve(biases.size());
    for (const tarn_logit_bias & b : biases) {
        ids.push_back(b.token);
    }
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// The logits row of output idx, with the vocabulary size, when the candidates would be that
// whole row (no backend sampler reduced it); null otherwise.
const float * whole_logits_row(tarn_context * ctx, int32_t idx, int32_t & n_vocab) {
    if (tarn_get_sampled_probs_ith(ctx, idx) != nullptr || tarn_get_sampled_logits_ith(ctx, idx) != nullptr) {
        return nullptr;
    }
    n_vocab = tarn_vocab_n_tokens(vocab_of(ctx));
    return tarn_get_logits_ith(ctx, idx);
}

// The greedy choice straight from the logits row: its highest logit unless a biased token may beat
// it, then the best of it and the biased tokens, as the argmax over the biased row would choose
// (ties to the lowest id, a NaN never). False when the chain must decide: no full logits row, a
// row with nothing above -inf, or a biased token as the row's own winner.
bool argmax_on_logits(common_sampler * gsmpl, tarn_context * ctx, int32_t idx, tarn_token & out) {
    int32_t n_vocab = 0;
    const float * logits = whole_logits_row(ctx, idx, n_vocab);
    if (logits == nullptr || n_vocab <= 0) {
        return false;
    }
    const tarn_token w = (tarn_token) common_logits_argmax(logits, (size_t) n_vocab);
    float best_v = logits[w];
    if (!(best_v > -INFINITY)) {
        return false;
    }
    tarn_token best = w;
    for (const tarn_logit_bias & b : gsmpl->argmax_biases) {
        if (b.token == w) {
            return false;   // the row's own winner is biased: the best unbiased token is unknown
        }
        const float v = logits[b.token] + b.bias;
        if (std::isnan(v) && b.token == 0) {
            return false;   // the chain's walk stays on a NaN in the row's first place
        }
        if (v > best_v || (v == best_v && b.token < best)) {
            best_v = v;
            best = b.token;
        }
    }
    if (gsmpl->candidates.empty()) {
        gsmpl->candidates.resize(1);
    }
    gsmpl->candidates[0] = {best, best_v, 0.0f};
    gsmpl->cur_p = {gsmpl->candidates.data(), 1, 0, false};
    out = best;
    return true;
}

// The chain's leading top-k straight from the logits row: its k best, in the order its sort leaves
// them, as the chain's candidates; then the members after it. False when the chain must run on the
// whole row: no full logits row, or a NaN in it.
bool top_k_on_logits(common_sampler * gsmpl, tarn_context * ctx, int32_t idx) {
    int32_t n_vocab = 0;
    const float * logits = whole_logits_row(ctx, idx, n_vocab);
    if (logits == nullptr) {
        return false;
    }
    const int32_t k = gsmpl->sampling_params.top_k;
    if (gsmpl->candidates.size() < (size_t) k) {
        gsmpl->candidates.resize((size_t) k);
    }
    const int32_t n = common_candidates_top_k_row(logits, n_vocab, k, gsmpl->candidates.data(), gsmpl->top_k_scratch);
    if (n <= 0) {
        return false;
    }
    gsmpl->cur_p = {gsmpl->candidates.data(), (size_t) n, -1, true};
    const int32_t n_chain = tarn_sampler_chain_n(gsmpl->chain);
    for (int32_t i = gsmpl->top_k_member + 1; i < n_chain; ++i) {
        tarn_sampler_apply(tarn_sampler_chain_get(gsmpl->chain, i), &gsmpl->cur_p);
    }
    return true;
}

tarn_token selected_token(const common_sampler * gsmpl) {
    if (gsmpl->cur_p.selected < 0) {
        NABLA_ABORT("no selected token during sampling - check your sampling configuration");
    }
    return gsmpl->cur_p.data[gsmpl->cur_p.selected].id;
}

// The grammar sampler's masking and acceptance. What the matcher throws at run time (a bound
// reached, a token no parse stack takes) comes from the request's grammar, so it leaves as a
// common_grammar_error; internal faults (logic errors) pass unchanged.
template <typename F> auto as_grammar_error(F && call) -> decltype(call()) {
    try {
        return call();
    } catch (const common_grammar_error &) {
        throw;
    } catch (const std::runtime_error & e) {
        throw common_grammar_error(e.what());
    }
}

void grammar_apply(common_sampler * gsmpl, tarn_candidate_array * cur_p) {
    as_grammar_error([&] { tarn_sampler_apply(gsmpl->grmr, cur_p); });
}

void grammar_accept(common_sampler * gsmpl, tarn_token token) {
    as_grammar_error([&] { tarn_sampler_accept(gsmpl->grmr, token); });
}

// Masks a whole candidate array; a grammar that leaves nothing would make the chain pick a
// forbidden token (or none at all), so that ends here.
void grammar_mask(common_sampler * gsmpl, tarn_candidate_array * cur_p) {
    grammar_apply(gsmpl, cur_p);
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit != -INFINITY) {
            return;
        }
    }
    throw common_grammar_error("grammar: no token of the vocabulary can continue the reply here");
}

bool grammar_accepts(common_sampler * gsmpl, tarn_token id) {
    tarn_token_candidate single = {id, 1.0f, 0.0f};
    tarn_candidate_array single_arr = {&single, 1, -1, false};
    grammar_apply(gsmpl, &single_arr);
    return single_arr.data[0].logit != -INFINITY;
}

// The whole logits row's candidates that the grammar allows, as cur_p, in id order: the row with
// the grammar applied, less the candidates it forbids, which the chain would give probability 0.
// False, with nothing loaded, when the grammar cannot tell them from the row alone, or allows none
// (the masked row then says so as any other grammar failure does).
bool load_allowed_candidates(common_sampler * gsmpl, tarn_context * ctx, int32_t idx) {
    int32_t n_vocab = 0;
    const float * logits = whole_logits_row(ctx, idx, n_vocab);
    if (logits == nullptr || n_vocab <= 0) {
        return false;
    }
    if (gsmpl->candidates.size() < (size_t) n_vocab) {
        gsmpl->candidates.resize((size_t) n_vocab);
    }
    const int32_t n = as_grammar_error(
        [&] { return tarn_sampler_grammar_fill_allowed(gsmpl->grmr, logits, n_vocab, gsmpl->candidates.data()); });
    if (n <= 0) {
        return false;
    }
    gsmpl->cur_p = {gsmpl->candidates.data(), (size_t) n, -1, false};
    return true;
}

// The whole pass with the grammar before the chain, for a choice the grammar rejected. Most of the
// vocabulary is forbidden where the grammar expects structure, so the chain sees only what is allowed.
tarn_token sample_under_grammar(common_sampler * gsmpl, tarn_context * ctx, int32_t idx) {
    if (load_allowed_candidates(gsmpl, ctx, idx)) {
        tarn_sampler_apply(gsmpl->rbudget, &gsmpl->cur_p);
        apply_chain(gsmpl, true);
        return selected_token(gsmpl);
    }
    const bool full_row = load_candidates(gsmpl, ctx, idx);
    tarn_sampler_apply(gsmpl->rbudget, &gsmpl->cur_p);
    grammar_mask(gsmpl, &gsmpl->cur_p);
    apply_chain(gsmpl, full_row);
    return selected_token(gsmpl);
}

// Makes dst's view point into its own storage at the offset src's view has in src's storage.
void copy_view(const common_sampler & src, common_sampler & dst) {
    if (src.cur_p.data == nullptr) {
        dst.cur_p = {nullptr, 0, src.cur_p.selected, src.cur_p.sorted};
        return;
    }
    const ptrdiff_t offset = src.cur_p.data - src.candidates.data();
    dst.cur_p = {dst.candidates.data() + offset, src.cur_p.size, src.cur_p.selected, src.cur_p.sorted};
}

void sort_candidates(tarn_candidate_array & cur_p) {
    if (cur_p.sorted) {
        return;
    }
    const tarn_token sel = cur_p.selected >= 0 ? cur_p.data[cur_p.selected].id : -1;
    std::sort(cur_p.data, cur_p.data + cur_p.size,
              [](const tarn_token_candidate & a, const tarn_token_candidate & b) { return a.prob > b.prob; });
    cur_p.selected = -1;
    if (sel >= 0) {
        for (size_t i = 0; i < cur_p.size; ++i) {
            if (cur_p.data[i].id == sel) {
                cur_p.selected = (int64_t) i;
                break;
            }
        }
    }
    cur_p.sorted = true;
}

// Draft probability lookup in one draft list: by index in a dense table, else by search.
struct draft_probs {
    const std::vector<tarn_token_candidate> & list;
    bool dense;

    draft_probs(const std::vector<tarn_token_candidate> & l, int32_t n_vocab) : list(l), dense(false) {
        if ((int64_t) l.size() == (int64_t) n_vocab) {
            dense = true;
            for (size_t k = 0; k < l.size(); ++k) {
                if (l[k].id != (tarn_token) k) {
                    dense = false;
                    break;
                }
            }
        }
    }

    float q(tarn_token id) const {
        if (dense && id >= 0 && (size_t) id < list.size()) {
            return list[(size_t) id].prob;
        }
        for (const tarn_token_candidate & c : list) {
            if (c.id == id) {
                return c.prob;
            }
        }
        return 0.0f;
    }
};

float uniform_draw(std::mt19937 & rng) { return (float) (rng() >> 8) * (1.0f / 16777216.0f); }

}   // namespace

common_sampler * common_sampler_init(const tarn_model * model, common_sampling_params & params) {
    const tarn_vocab * vocab = tarn_model_get_vocab(model);
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
    const std::string & grammar = params.grammar.text;

    // 1. settings that would poison every logit
    const float rp = params.penalty_repeat;
    if (!std::isfinite(rp) || !(rp > 0.0f) || !std::isfinite(1.0f / rp)) {
        throw std::invalid_argument("penalty_repeat must be finite and greater than 0");
    }
    if (!std::isfinite(params.penalty_freq)) {
        throw std::invalid_argument("penalty_freq must be finite");
    }
    if (!std::isfinite(params.penalty_present)) {
        throw std::invalid_argument("penalty_present must be finite");
    }
    if (!grammar.empty()) {
        for (const common_logit_bias_entry & b : params.logit_bias) {
            if (b.bias == -INFINITY && tarn_vocab_is_eog(vocab, b.token)) {
                throw std::invalid_argument("EOG tokens cannot be banned when a grammar is set");
            }
        }
    }

    // 2.
    sampler_parts parts;
    parts.chain = tarn_sampler_chain_init({params.no_perf});

    // 3.
    if (grammar.compare(0, 11, "%llguidance") == 0) {
        throw std::runtime_error("failed to parse grammar: llguidance is not enabled");
    }

    // 4. triggers; patterns come from requests and are run on every accepted token, so they are
    // compiled here first and a broken one is reported by its position, not its text
    std::vector<std::string> trigger_patterns;
    std::vector<tarn_token> trigger_tokens;
    std::vector<size_t> pattern_origin;
    translate_triggers(params.grammar_triggers, trigger_patterns, trigger_tokens, pattern_origin);

    // 5.
    if (!grammar.empty()) {
        if (params.grammar_lazy) {
            for (size_t i = 0; i < trigger_patterns.size(); ++i) {
                char err[256] = {0};
                if (!tarn_grammar_trigger_pattern_check(trigger_patterns[i].c_str(), err, sizeof(err))) {
                    throw std::invalid_argument("grammar trigger " + std::to_string(pattern_origin[i]) +
                                                ": invalid pattern (" + err + ")");
                }
            }
            std::vector<const char *> pats;
            pats.reserve(trigger_patterns.size());
            for (const std::string & p : trigger_patterns) {
                pats.push_back(p.c_str());
            }
            parts.grmr = tarn_sampler_init_grammar_lazy(vocab, grammar.c_str(), "root", pats.data(), pats.size(),
                                                        trigger_tokens.data(), trigger_tokens.size());
        } else {
            parts.grmr = tarn_sampler_init_grammar(vocab, grammar.c_str(), "root");
        }
        if (parts.grmr == nullptr) {
            throw std::runtime_error("failed to parse grammar");
        }
    }

    // 6. the prefill: the tokens of the generation prompt the model continues after
    std::vector<tarn_token> prefill;
    if (!params.generation_prompt.empty()) {
        NABLA_ASSERT(vocab != nullptr);
        const std::vector<tarn_token> toks = common_text_to_tokens(vocab, params.generation_prompt, false, true);
        const bool prompt_starts_blank = is_space_char(params.generation_prompt[0]);
        for (size_t i = 0; i < toks.size(); ++i) {
            const std::string text = common_token_to_text(vocab, toks[i], true);
            if (i == 0 && !text.empty() && is_space_char(text[0]) && !prompt_starts_blank) {
                continue;
            }
            LOG_DBG("%s: prefill token: %d = %s\n", __func__, toks[i], text.c_str());
            prefill.push_back(toks[i]);
        }
    }

    // 7. a schema or tool-call grammar starts after the generation prompt. The grammar takes the
    // prompt's own text, not the prefill tokens' pieces: a tokenizer that writes a space before
    // the word after a special token (or drops into the first token a space the prompt lacks)
    // spells the same prompt differently, and the grammar's first literal is the prompt as written.
    const int32_t gtype = params.grammar.type;
    if (parts.grmr != nullptr && !params.grammar_lazy && !params.generation_prompt.empty() &&
        (gtype == COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT || gtype == COMMON_GRAMMAR_TYPE_TOOL_CALLS)) {
        try {
            tarn_sampler_grammar_accept_text(parts.grmr, params.generation_prompt.data(),
                                             params.generation_prompt.size());
            LOG_DBG("%s: grammar accepted the generation prompt (%zu bytes)\n", __func__,
                    params.generation_prompt.size());
        } catch (const std::exception & e) {
            // the prompt may hold the user's message: the error line gets sizes and a short excerpt
            const std::string msg = std::string(__func__) + ": error initializing grammar sampler: the grammar (" +
                                    std::to_string(grammar.size()) + " bytes) rejects the generation prompt (" +
                                    std::to_string(params.generation_prompt.size()) + " bytes): '" +
                                    log_excerpt(params.generation_prompt, 80) + "'\n";
            LOG_ERR("%s", msg.c_str());
            LOG_DBG("%s: error initializing grammar sampler for grammar:\n%s\n\nGeneration prompt:\n'%s'\n(%s)\n",
                    __func__, grammar.c_str(), params.generation_prompt.c_str(), e.what());
            throw std::runtime_error(msg);
        }
    }

    // 8. reasoning budget
    if (!params.reasoning_budget_start.empty() && !params.reasoning_budget_end.empty() &&
        (params.grammar_lazy || params.reasoning_budget_tokens >= 0 || params.reasoning_control)) {
        const int32_t budget = params.reasoning_budget_tokens < 0 ? INT32_MAX : params.reasoning_budget_tokens;
        parts.rbudget =
            common_reasoning_budget_init(vocab, {params.reasoning_budget_start}, params.reasoning_budget_end,
                                         params.reasoning_budget_forced, budget, REASONING_BUDGET_IDLE);
        for (const tarn_token t : prefill) {
            tarn_sampler_accept(parts.rbudget, t);
            LOG_DBG("%s: reasoning-budget accepted prefill token (%d)\n", __func__, t);
        }
    }

    // 9. chain members
    std::vector<tarn_sampler *> members;
    std::vector<tarn_logit_bias> biases;
    biases.reserve(params.logit_bias.size());
    for (const common_logit_bias_entry & b : params.logit_bias) {
        biases.push_back({b.token, b.bias});
    }
    int32_t n_suppressed = 0;
    const tarn_token * suppressed = tarn_vocab_get_suppress_tokens(vocab, &n_suppressed);
    for (int32_t i = 0; i < n_suppressed; ++i) {
        biases.push_back({suppressed[i], -INFINITY});
    }
    if (!biases.empty()) {
        members.push_back(tarn_sampler_init_logit_bias(n_vocab, (int32_t) biases.size(), biases.data()));
    }
    switch (params.mirostat) {
        case 0: add_order_samplers(members, params, vocab, n_vocab); break;
        case 1:
            members.push_back(tarn_sampler_init_temp(params.temp));
            members.push_back(
                tarn_sampler_init_mirostat(n_vocab, params.seed, params.mirostat_tau, params.mirostat_eta, 100));
            break;
        case 2:
            members.push_back(tarn_sampler_init_temp(params.temp));
            members.push_back(tarn_sampler_init_mirostat_v2(params.seed, params.mirostat_tau, params.mirostat_eta));
            break;
        default: NABLA_ABORT("unknown mirostat version");
    }

    // 10.
    for (tarn_sampler * s : members) {
        tarn_sampler_chain_add(parts.chain, s);
    }

    // 11. the grammar and the budget run on the host only
    if (parts.grmr != nullptr && params.backend_sampling) {
        LOG_WRN("%s: backend sampling is not compatible with grammar, disabling\n", __func__);
        params.backend_sampling = false;
    }
    if (parts.rbudget != nullptr && params.backend_sampling) {
        LOG_WRN("%s: backend sampling is not compatible with reasoning budget, disabling\n", __func__);
        params.backend_sampling = false;
    }

    // 12.
    auto * gsmpl = new common_sampler();
    gsmpl->sampling_params = params;
    gsmpl->grmr = parts.grmr;
    gsmpl->rbudget = parts.rbudget;
    gsmpl->chain = parts.chain;
    parts.grmr = parts.rbudget = parts.chain = nullptr;
    gsmpl->verify_rng.seed(tarn_sampler_get_seed(gsmpl->chain) ^ 0x9e3779b9u);
    gsmpl->n_argmax_prefix = argmax_prefix_length(params, !biases.empty());
    if (gsmpl->n_argmax_prefix >= 0) {
        gsmpl->argmax_on_logits =
            prefix_only_biases(gsmpl->chain, gsmpl->n_argmax_prefix, !biases.empty(), biases, n_vocab);
        if (gsmpl->argmax_on_logits) {
            gsmpl->argmax_biases = std::move(biases);
        }
    } else {
        gsmpl->top_k_member = leading_top_k_member(gsmpl->chain, params, n_vocab);
    }
    return gsmpl;
}

void common_sampler_free(common_sampler * gsmpl) {
    if (gsmpl == nullptr) {
        return;
    }
    tarn_sampler_free(gsmpl->grmr);
    tarn_sampler_free(gsmpl->rbudget);
    tarn_sampler_free(gsmpl->chain);
    delete gsmpl;
}

common_sampler * common_sampler_clone(const common_sampler * gsmpl) {
    sampler_parts parts;
    parts.grmr = tarn_sampler_clone(gsmpl->grmr);
    parts.rbudget = tarn_sampler_clone(gsmpl->rbudget);
    parts.chain = tarn_sampler_clone(gsmpl->chain);
    auto * out = new common_sampler();
    out->sampling_params = gsmpl->sampling_params;
    out->grmr = parts.grmr;
    out->rbudget = parts.rbudget;
    out->chain = parts.chain;
    parts.grmr = parts.rbudget = parts.chain = nullptr;
    out->candidates = gsmpl->candidates;
    copy_view(*gsmpl, *out);
    out->verify_rng = gsmpl->verify_rng;
    out->n_argmax_prefix = gsmpl->n_argmax_prefix;
    out->argmax_on_logits = gsmpl->argmax_on_logits;
    out->argmax_biases = gsmpl->argmax_biases;
    out->top_k_member = gsmpl->top_k_member;
    return out;
}

void common_sampler_copy_state(const common_sampler * src, common_sampler * dst) {
    if (src == nullptr || dst == nullptr || src == dst) {
        return;
    }
    NABLA_ASSERT((src->grmr == nullptr) == (dst->grmr == nullptr));
    NABLA_ASSERT((src->rbudget == nullptr) == (dst->rbudget == nullptr));
    tarn_sampler_copy(src->grmr, dst->grmr);
    tarn_sampler_copy(src->rbudget, dst->rbudget);
    tarn_sampler_copy(src->chain, dst->chain);
    dst->sampling_params = src->sampling_params;
    dst->candidates = src->candidates;
    copy_view(*src, *dst);
    dst->verify_rng = src->verify_rng;
}

void common_sampler_reset(common_sampler * gsmpl) {
    if (gsmpl != nullptr) {
        tarn_sampler_reset(gsmpl->chain);
    }
}

tarn_sampler * common_sampler_get_chain(common_sampler * gsmpl) { return gsmpl != nullptr ? gsmpl->chain : nullptr; }

std::string common_sampler_chain_str(const common_sampler * gsmpl) {
    std::string out = "logits ";
    const int n = tarn_sampler_chain_n(gsmpl->chain);
    for (int i = 0; i < n; ++i) {
        out += "-> ";
        out += tarn_sampler_get_name(tarn_sampler_chain_get(gsmpl->chain, i));
        out += " ";
    }
    return out;
}

bool common_sampler_force_budget(common_sampler * gsmpl) {
    return gsmpl != nullptr && common_reasoning_budget_force(gsmpl->rbudget);
}

tarn_token common_sampler_sample(common_sampler * gsmpl, tarn_context * ctx, int32_t idx, bool grammar_before_chain) {
    tarn_synchronize(ctx);
    if (gsmpl->argmax_on_logits && gsmpl->rbudget == nullptr && tarn_get_sampled_token_ith(ctx, idx) == -1) {
        const bool active = grammar_active(gsmpl);
        tarn_token id = -1;
        if (!(grammar_before_chain && active) && argmax_on_logits(gsmpl, ctx, idx, id)) {
            if (!active || grammar_accepts(gsmpl, id)) {
                return id;
            }
            return sample_under_grammar(gsmpl, ctx, idx);
        }
    }
    if (gsmpl->top_k_member >= 0 && gsmpl->rbudget == nullptr && tarn_get_sampled_token_ith(ctx, idx) == -1) {
        const bool active = grammar_active(gsmpl);
        if (!(grammar_before_chain && active) && top_k_on_logits(gsmpl, ctx, idx)) {
            const tarn_token id = selected_token(gsmpl);
            if (!active || grammar_accepts(gsmpl, id)) {
                return id;
            }
            return sample_under_grammar(gsmpl, ctx, idx);
        }
    }
    const bool full_row = load_candidates(gsmpl, ctx, idx);

    const tarn_token backend_token = tarn_get_sampled_token_ith(ctx, idx);
    if (backend_token != -1) {
        LOG_DBG("%s: Backend sampler selected token: '%d'. Will not run any CPU samplers\n", __func__, backend_token);
        if (gsmpl->grmr != nullptr) {
            NABLA_ABORT("using grammar in combination with backend sampling is not supported");
        }
        if (gsmpl->rbudget != nullptr) {
            NABLA_ABORT("using reasoning budget in combination with backend sampling is not supported");
        }
        for (size_t i = 0; i < gsmpl->cur_p.size; ++i) {
            if (gsmpl->cur_p.data[i].id == backend_token) {
                gsmpl->cur_p.selected = (int64_t) i;
                break;
            }
        }
        return backend_token;
    }

    const bool active = grammar_active(gsmpl);
    tarn_sampler_apply(gsmpl->rbudget, &gsmpl->cur_p);
    if (grammar_before_chain && active) {
        grammar_mask(gsmpl, &gsmpl->cur_p);
    }
    apply_chain(gsmpl, full_row);
    const tarn_token id = selected_token(gsmpl);
    if (grammar_before_chain || !active) {
        return id;
    }

    // the grammar checks the unconstrained choice alone; only a rejection pays for a full pass
    if (grammar_accepts(gsmpl, id)) {
        return id;
    }
    return sample_under_grammar(gsmpl, ctx, idx);
}

void common_sampler_accept(common_sampler * gsmpl, tarn_token token, bool feed_grammar) {
    if (gsmpl == nullptr) {
        return;
    }
    const bool feed = feed_grammar && grammar_active(gsmpl);
    if (gsmpl->rbudget != nullptr && feed_grammar) {
        tarn_sampler_accept(gsmpl->rbudget, token);
        if (common_reasoning_budget_state(gsmpl->rbudget) == REASONING_BUDGET_DONE && gsmpl->grmr != nullptr && !feed) {
            // a lazy grammar slept through the closing tag: it still has to see it
            const std::vector<tarn_token> * end = common_reasoning_budget_matched_end(gsmpl->rbudget);
            if (end != nullptr) {
                for (const tarn_token t : *end) {
                    grammar_accept(gsmpl, t);
                }
            }
        }
    }
    if (feed) {
        grammar_accept(gsmpl, token);
    }
    tarn_sampler_accept(gsmpl->chain, token);
}

tarn_candidate_array * common_sampler_get_candidates(common_sampler * gsmpl, bool sort_first) {
    if (sort_first) {
        sort_candidates(gsmpl->cur_p);
    }
    return &gsmpl->cur_p;
}

std::vector<tarn_token> common_sampler_sample_drafts(common_sampler * gsmpl, tarn_context * ctx,
                                                     const std::vector<int32_t> & idxs,
                                                     const std::vector<tarn_token> & draft, bool grammar_before_chain) {
    if (idxs.size() != draft.size() + 1) {
        NABLA_ABORT("idxs.size() must be draft.size() + 1");
    }
    const tarn_vocab * vocab = vocab_of(ctx);
    std::vector<tarn_token> result;
    result.reserve(idxs.size());
    size_t i = 0;
    for (; i < draft.size(); ++i) {
        const tarn_token id = common_sampler_sample(gsmpl, ctx, idxs[i], grammar_before_chain);
        common_sampler_accept(gsmpl, id, true);
        result.push_back(id);
        if (id != draft[i]) {
            return result;
        }
        if (tarn_vocab_is_eog(vocab, id) && i + 1 < draft.size()) {
            return result;
        }
    }
    const tarn_token id = common_sampler_sample(gsmpl, ctx, idxs[i], grammar_before_chain);
    common_sampler_accept(gsmpl, id, true);
    result.push_back(id);
    return result;
}

std::vector<tarn_token> common_sampler_sample_drafts_probs(
    common_sampler * gsmpl, tarn_context * ctx, const std::vector<int32_t> & idxs,
    const std::vector<tarn_token> & draft, const std::vector<std::vector<tarn_token_candidate>> & draft_q,
    bool grammar_before_chain) {
    if (idxs.size() != draft.size() + 1) {
        NABLA_ABORT("idxs.size() must be draft.size() + 1");
    }
    if (draft_q.size() != draft.size()) {
        NABLA_ABORT("draft_q must have one entry per draft token");
    }
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab_of(ctx));
    std::vector<tarn_token> result;
    result.reserve(idxs.size());
    std::vector<tarn_token_candidate> masked_copy;
    std::vector<char> masked;
    for (size_t i = 0; i < draft.size(); ++i) {
        const tarn_token s = common_sampler_sample(gsmpl, ctx, idxs[i], grammar_before_chain);
        tarn_candidate_array & cur_p = gsmpl->cur_p;
        sort_candidates(cur_p);

        // candidates the grammar forbids count as probability 0, the rest renormalised
        masked.assign(cur_p.size, 0);
        float scale = 1.0f;
        if (!grammar_before_chain && grammar_active(gsmpl)) {
            masked_copy.assign(cur_p.data, cur_p.data + cur_p.size);
            tarn_candidate_array arr = {masked_copy.data(), masked_copy.size(), -1, false};
            grammar_apply(gsmpl, &arr);
            double sum = 0.0;
            for (size_t k = 0; k < cur_p.size; ++k) {
                masked[k] = masked_copy[k].logit == -INFINITY;
                if (!masked[k]) {
                    sum += cur_p.data[k].prob;
                }
            }
            scale = sum > 0.0 ? (float) (1.0 / sum) : 1.0f;
        }
        const auto target_p = [&](size_t k) { return masked[k] ? 0.0f : scale * cur_p.data[k].prob; };

        const tarn_token x = draft[i];
        float p = 0.0f;
        for (size_t k = 0; k < cur_p.size; ++k) {
            if (cur_p.data[k].id == x) {
                p = target_p(k);
                break;
            }
        }
        const draft_probs q_list(draft_q[i], n_vocab);
        const float q = q_list.q(x);
        bool accept = false;
        if (q > 0.0f) {
            accept = p >= q || p / q > uniform_draw(gsmpl->verify_rng);
        }
        if (accept) {
            common_sampler_accept(gsmpl, x, true);
            result.push_back(x);
            continue;
        }

        // rejected: draw from the residual max(p - q, 0)
        std::vector<std::pair<size_t, float>> kept;
        double total = 0.0;
        for (size_t k = 0; k < cur_p.size; ++k) {
            const float r = target_p(k) - q_list.q(cur_p.data[k].id);
            if (r > 0.0f) {
                kept.emplace_back(k, r);
                total += r;
            }
        }
        tarn_token choice = s;
        if (total > 0.0) {
            float u = uniform_draw(gsmpl->verify_rng) * (float) total;
            choice = cur_p.data[kept.back().first].id;
            for (const auto & kr : kept) {
                u -= kr.second;
                if (u <= 0.0f) {
                    choice = cur_p.data[kr.first].id;
                    break;
                }
            }
        }
        common_sampler_accept(gsmpl, choice, true);
        result.push_back(choice);
        return result;
    }
    const tarn_token id = common_sampler_sample(gsmpl, ctx, idxs.back(), grammar_before_chain);
    common_sampler_accept(gsmpl, id, true);
    result.push_back(id);
    return result;
}

std::string common_sampling_params_print(const common_sampling_params & p) {
    char buf[1024];
    snprintf(buf, sizeof(buf),
             "\trepeat_last_n = %d, repeat_penalty = %.3f, frequency_penalty = %.3f, presence_penalty = %.3f\n"
             "\tdry_multiplier = %.3f, dry_base = %.3f, dry_allowed_length = %d, dry_penalty_last_n = %d\n"
             "\ttop_k = %d, top_p = %.3f, min_p = %.3f, xtc_probability = %.3f, xtc_threshold = %.3f, typical_p = "
             "%.3f, top_n_sigma = %.3f, temp = %.3f\n"
             "\tmirostat = %d, mirostat_lr = %.3f, mirostat_ent = %.3f, adaptive_target = %.3f, adaptive_decay = %.3f",
             p.penalty_last_n, p.penalty_repeat, p.penalty_freq, p.penalty_present, p.dry_multiplier, p.dry_base,
             p.dry_allowed_length, p.dry_penalty_last_n, p.top_k, p.top_p, p.min_p, p.xtc_probability, p.xtc_threshold,
             p.typ_p, p.top_n_sigma, p.temp, p.mirostat, p.mirostat_eta, p.mirostat_tau, p.adaptive_target,
             p.adaptive_decay);
    return buf;
}
