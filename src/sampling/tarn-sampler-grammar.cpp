// The "grammar" sampler: masks the candidates that would leave an NBNF grammar and follows every
// accepted token through it, from the first step or after a trigger token or pattern.
#include "tarn-grammar.h"
#include "tarn-sampler.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Wraps a grammar object as a sampler and keeps the source text needed to build it again. Apply
// hands the candidates to the grammar and accept advances it with the chosen token. Without a
// grammar text the pointer stays null, and accept, apply and reset then do nothing. Two further
// entry points, one advancing by raw text and one filling a list of allowed tokens, work outside
// the interface table and compare its address before they cast the state.
struct grammar_state {
    const tarn_vocab * vocab;
    std::string grammar_str;   // kept so that reset can rebuild the grammar
    std::string grammar_root;
    // Owned here: freed by grammar_free and replaced by reset.
    tarn_grammar * grammar = nullptr;
};
}   // namespace

static grammar_state * grammar_of(const tarn_sampler * smpl) { return (grammar_state *) smpl->ctx; }

static const char * grammar_name(const tarn_sampler *) { return "grammar"; }

static void grammar_accept(tarn_sampler * smpl, tarn_token token) {
    grammar_state * st = grammar_of(smpl);
    if (st->grammar != nullptr) {
        tarn_grammar_accept(st->grammar, token);
    }
}

static void grammar_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    grammar_state * st = grammar_of(smpl);
    if (st->grammar != nullptr) {
        tarn_grammar_apply(st->grammar, cur_p);
    }
}

// Builds a new grammar from the saved text instead of rewinding the old one, with the same lazy
// flag and triggers.
static void grammar_reset(tarn_sampler * smpl) {
    grammar_state * st = grammar_of(smpl);
    if (st->grammar == nullptr) {
        return;
    }
    const tarn_grammar & g = *st->grammar;
    std::vector<const char *> patterns;
    for (const tarn_grammar_trigger_pattern & p : g.trigger_patterns) {
        // These pointers, like the trigger tokens passed below, refer to memory of the old
        // grammar.
        patterns.push_back(p.pattern.c_str());
    }
    tarn_grammar * fresh =
        tarn_grammar_init(g.vocab, st->grammar_str.c_str(), st->grammar_root.c_str(), g.lazy, patterns.data(),
                          patterns.size(), g.trigger_tokens.data(), g.trigger_tokens.size());
    // Freed only now because the new grammar was built from the old one's vocabulary, patterns and
    // tokens. If that build throws, the old grammar is still in place.
    tarn_grammar_free(st->grammar);
    st->grammar = fresh;
}

static tarn_sampler * grammar_clone(const tarn_sampler * smpl);

static void grammar_free(tarn_sampler * smpl) {
    grammar_state * st = grammar_of(smpl);
    if (st->grammar != nullptr) {
        // The state holds a raw pointer, so deleting the state alone would leak the grammar.
        tarn_grammar_free(st->grammar);
    }
    delete st;
}

static const tarn_sampler_i grammar_i = {
    /* .name                 = */ grammar_name,
    /* .accept               = */ grammar_accept,
    /* .apply                = */ grammar_apply,
    /* .reset                = */ grammar_reset,
    /* .clone                = */ grammar_clone,
    /* .free                 = */ grammar_free,
    /* .backend_init         = */ nullptr,
    /* .backend_accept       = */ nullptr,
    /* .backend_apply        = */ nullptr,
    /* .backend_set_input    = */ nullptr,
    /* .backend_clear_inputs = */ nullptr,
    /* .copy                 = */ nullptr,
};

static tarn_sampler * grammar_clone(const tarn_sampler * smpl) {
    const grammar_state * st = grammar_of(smpl);
    auto * out = new grammar_state{st->vocab, "", "", nullptr};
    if (st->grammar != nullptr) {
        // The clone needs its own text, or a later reset of it would have nothing to parse.
        out->grammar_str = st->grammar_str;
        out->grammar_root = st->grammar_root;
        out->grammar = tarn_grammar_clone(st->grammar);
    }
    return tarn_sampler_init(&grammar_i, out);
}

static tarn_sampler * tarn_sampler_init_grammar_impl(const tarn_vocab * vocab, const char * grammar_str,
                                                     const char * grammar_root, bool lazy,
                                                     const tarn_token * trigger_tokens, size_t num_trigger_tokens,
                                                     const char ** trigger_patterns, size_t num_trigger_patterns) {
    auto * st = new grammar_state{vocab, "", "", nullptr};
    // A null or empty text is not an error: it yields a sampler that restricts nothing, and the
    // root is then not looked at.
    if (grammar_str != nullptr && grammar_str[0] != 0) {
        NABLA_ASSERT(grammar_root != nullptr);
        try {
            st->grammar = tarn_grammar_init(vocab, grammar_str, grammar_root, lazy, trigger_patterns,
                                            num_trigger_patterns, trigger_tokens, num_trigger_tokens);
        } catch (...) {
            delete st;
            throw;
        }
        // A grammar that could not be built gives a null sampler, not one that silently lets every
        // token through.
        if (st->grammar == nullptr) {
            delete st;
            return nullptr;
        }
        // Copies, so the caller's two strings need not outlive this call.
        st->grammar_str = grammar_str;
        st->grammar_root = grammar_root;
    }
    return tarn_sampler_init(&grammar_i, st);
}

// Passes lazy as false and no triggers, so the grammar applies from the first token.
tarn_sampler * tarn_sampler_init_grammar(const tarn_vocab * vocab, const char * grammar_str,
                                         const char * grammar_root) {
    return tarn_sampler_init_grammar_impl(vocab, grammar_str, grammar_root, false, nullptr, 0, nullptr, 0);
}

tarn_sampler * tarn_sampler_init_grammar_lazy(const tarn_vocab * vocab, const char * grammar_str,
                                              const char * grammar_root, const char ** trigger_patterns,
                                              size_t num_trigger_patterns, const tarn_token * trigger_tokens,
                                              size_t num_trigger_tokens) {
    // The helper takes tokens before patterns, the reverse of this function's own order.
    return tarn_sampler_init_grammar_impl(vocab, grammar_str, grammar_root, true, trigger_tokens, num_trigger_tokens,
                                          trigger_patterns, num_trigger_patterns);
}

void tarn_sampler_grammar_accept_text(struct tarn_sampler * smpl, const char * text, size_t len) {
    // The table's address is what identifies the sampler's kind; the cast of its context is valid
    // only after this test.
    if (smpl == nullptr || smpl->iface != &grammar_i) {
        throw std::invalid_argument("grammar: accepting text needs a grammar sampler");
    }
    grammar_state * st = grammar_of(smpl);
    // Comes before the trigger check, so empty text is a no-op even while the grammar waits.
    if (st->grammar == nullptr || len == 0) {
        return;
    }
    if (st->grammar->awaiting_trigger) {
        throw std::logic_error("grammar: text accepted while the grammar awaits its trigger");
    }
    // The text has no token of its own, so the null id is passed with it. The explicit length
    // keeps zero bytes inside the text.
    tarn_grammar_accept_token(*st->grammar, TARN_TOKEN_NULL, std::string(text, len));
}

// Gives -1 both for another kind of sampler and for one without a grammar, where the text function
// throws for the former. The caller must check for it before using the result as a count.
int32_t tarn_sampler_grammar_fill_allowed(const tarn_sampler * smpl, const float * logits, int32_t n_vocab,
                                          tarn_token_candidate * out) {
    if (smpl == nullptr || smpl->iface != &grammar_i) {
        return -1;
    }
    const grammar_state * st = grammar_of(smpl);
    if (st->grammar == nullptr) {
        return -1;
    }
    return tarn_grammar_fill_allowed(st->grammar, logits, n_vocab, out);
}

// Compiles the pattern only to see whether that throws and discards the result. A null pattern is
// checked as an empty one, and err is left untouched on success.
bool tarn_grammar_trigger_pattern_check(const char * pattern, char * err, size_t err_size) {
    try {
        const std::string text = pattern != nullptr ? pattern : "";
        // Measured first, so an overlong pattern never reaches the compiler.
        if (text.size() > TARN_GRAMMAR_MAX_TRIGGER_PATTERN_LEN) {
            throw std::invalid_argument("grammar: trigger pattern longer than " +
                                        std::to_string(TARN_GRAMMAR_MAX_TRIGGER_PATTERN_LEN) + " bytes");
        }
        tarn_trigger_regex_compile(text);
        return true;
    } catch (const std::exception & e) {
        if (err != nullptr && err_size > 0) {
            // A message longer than the buffer is cut to fit and still ends in a zero byte.
            snprintf(err, err_size, "%s", e.what());
        }
        return false;
    }
}
