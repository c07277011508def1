// Masks from the stack tops' cached verdicts against masks without any cache: at every step of
// random walks through a table of grammars (a JSON schema's, an NBNF text with repetitions, token
// references and character classes, a chat format's tool-call grammar), every token of a
// 32,000-token vocabulary gets the same verdict from tarn_grammar_apply over the whole vocabulary,
// from tarn_grammar_apply on the token alone, and from the matcher's plain rejection of the
// token's piece decoded after the text so far. The vocabulary holds JSON pieces, pieces with quotes
// and braces inside, multi-byte characters and pieces that are only part of one, so walks pass
// through states whose verdicts depend on the stack below a top and states with a character pending.
#include "chat-family-templates.h"
#include "chat/chat-apply.h"
#include "chat/chat-templates.h"
#include "grammar/json-schema-to-grammar.h"
#include "sampler-test-util.h"
#include "sampling/tarn-grammar.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t N_VOCAB = 32000;

struct grammar_deleter {
    void operator()(tarn_grammar * g) const { tarn_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<tarn_grammar, grammar_deleter>;

// Specials first (an end-of-generation token and an empty piece), then every ASCII byte, pieces a
// JSON-trained tokenizer holds, lone bytes of multi-byte characters, then generated pieces.
const tarn_vocab & vocab() {
    static std::unique_ptr<tarn_vocab> v = [] {
        tarn_test::stand_in_vocab_spec spec;
        std::set<std::string> seen;
        const auto add = [&](const std::string & t) {
            if (seen.insert(t).second) {
                spec.texts.push_back(t);
            }
        };
        add("</s>");
        spec.eog = {0};
        spec.texts.push_back("");   // never allowed
        for (int c = 1; c < 128; c++) {
            add(std::string(1, (char) c));
        }
        for (const char * p : {"{\"",
                               "\":",
                               "\": \"",
                               "\",",
                               "\", \"",
                               "\"}",
                               "}]",
                               "}]}",
                               "\\n",
                               "\\\"",
                               "\\u00",
                               "true",
                               "false",
                               "null",
                               "name",
                               "city",
                               "days",
                               "items",
                               "<tool_call>",
                               "</tool_call>",
                               "\"arguments\"",
                               "\"name\"",
                               "get_weather",
                               "\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x98\x80",
                               "\xC3",
                               "\xA9",
                               "\xE2\x82",
                               "\xAC",
                               "\xF0\x9F",
                               "\x98\x80",
                               "a\xC3",
                               "\xC0\xAF"}) {
            add(p);
        }
        const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
        const std::string other = "ETAOINS0123456789{}[]\":,.-_ \\\n<>/|";
        const std::vector<std::string> wide = {"\xC3\xA9", "\xE2\x82\xAC", "\xC3\xBC", "\xF0\x9F\x98\x80"};
        std::mt19937 rng(1234);
        while (spec.texts.size() < N_VOCAB) {
            std::string piece;
            for (size_t len = 1 + rng() % 8; piece.size() < len;) {
                const uint32_t r = rng() % 100;
                if (r < 70) {
                    piece += letters[rng() % letters.size()];
                } else if (r < 96) {
                    piece += other[rng() % other.size()];
                } else {
                    piece += wide[rng() % wide.size()];
                }
            }
            add(piece);
        }
        return tarn_test::make_stand_in_vocab(spec);
    }();
    return *v;
}

const char * const SCHEMA = R"({"type": "object", "properties": {
    "city": {"type": "string", "maxLength": 16},
    "days": {"type": "integer", "minimum": 1, "maximum": 14},
    "unit": {"enum": ["celsius", "fahrenheit", "kelvin"]},
    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 3},
    "where": {"type": "object", "properties": {"lat": {"type": "number"}, "lon": {"type": "number"}}}},
    "required": ["city", "days"], "additionalProperties": false})";

// A token reference by id: 46 is "-" in the vocabulary above (byte c has id c + 1).
const char * const NBNF = R"(root ::= item ("," item){0,5} "."
item ::= word | num | tok | quoted
word ::= [a-z]{2,6} ([A-Z] [a-z]*)?
num  ::= "-"? [0-9]+ ("." [0-9]{1,3})?
tok  ::= <[46]> [^\x00-\x40]*
quoted ::= "\"" ( [^"\\] | "\\" ["\\n] )* "\"")";

std::string tool_call_grammar() {
    const auto & templates = chat_family_templates::family_templates();
    common_chat_templates_ptr tmpls;
    for (const auto & t : templates) {
        if (std::string(t.name) == "Hermes tool calls on ChatML") {
            tmpls = common_chat_templates_init(nullptr, t.source);
        }
    }
    if (!tmpls) {
        return "";
    }
    common_chat_inputs in;
    common_chat_message user;
    user.role = "user";
    user.content = "What is the weather in Paris?";
    in.messages = {user};
    in.tools = common_chat_tools_from_json(common_json::parse(
        R"([{"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
        "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}}])"));
    in.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    return common_chat_templates_apply(tmpls.get(), in).grammar;
}

// The verdict on each token without any table or cache: its piece decoded after the pending
// bytes, then the matcher's rejection over the grammar's stacks.
std::vector<bool> plain_verdicts(const tarn_grammar & g) {
    const tarn_vocab & v = vocab();
    std::vector<bool> out(N_VOCAB, false);
    std::vector<std::vector<uint32_t>> cps(N_VOCAB);
    std::vector<tarn_grammar_candidate> cands;
    const bool complete = tarn_grammar_is_complete(g);
    for (size_t id = 0; id < N_VOCAB; id++) {
        if (tarn_vocab_is_eog(&v, (tarn_token) id)) {
            out[id] = complete;
            continue;
        }
        const std::string & piece = tarn_vocab_get_token_text_ref(&v, (tarn_token) id);
        if (piece.empty()) {
            continue;
        }
        auto decoded = tarn_grammar_decode_utf8(piece, g.partial_utf8);
        cps[id] = std::move(decoded.first);
        cands.push_back({id, cps[id].data(), decoded.second, (tarn_token) id});
    }
    std::vector<bool> rejected(N_VOCAB, false);
    for (const tarn_grammar_candidate & c : tarn_grammar_reject_candidates(*g.rules, g.stacks, cands)) {
        rejected[c.index] = true;
    }
    for (const tarn_grammar_candidate & c : cands) {
        out[c.index] = !rejected[c.index];
    }
    return out;
}

std::vector<bool> whole_vocab_verdicts(const tarn_grammar & g) {
    tarn_test::cand_array all(std::vector<float>(N_VOCAB, 1.0f));
    tarn_grammar_apply(&g, all.get());
    const std::vector<float> logits = all.logits();
    std::vector<bool> out(N_VOCAB);
    for (size_t id = 0; id < N_VOCAB; id++) {
        out[id] = std::isfinite(logits[id]);
    }
    return out;
}

struct grammar_row {
    const char * name;
    std::string text;
};

TEST(GrammarMaskCache, CachedMasksEqualPlainRejection) {
    const std::vector<grammar_row> rows = {
        {"json schema", common_schema_to_grammar(common_json::parse(SCHEMA))},
        {"nbnf with repetitions and token references", NBNF},
        {"tool-call grammar", tool_call_grammar()},
    };
    size_t n_pending = 0;   // states with a character pending, whose masks take another path
    for (const grammar_row & row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.text.empty());
        grammar_ptr pristine(tarn_grammar_init(&vocab(), row.text.c_str(), "root", false, nullptr, 0, nullptr, 0));
        ASSERT_TRUE(pristine) << row.text;
        ASSERT_EQ(whole_vocab_verdicts(*pristine), plain_verdicts(*pristine));
        std::mt19937 rng(99);
        for (int walk = 0; walk < 6; walk++) {
            // clones share the verdicts their original has judged, and judge further tops into them
            grammar_ptr g(tarn_grammar_clone(pristine.get()));
            ASSERT_EQ(g->mask_cache, pristine->mask_cache);
            for (int step = 0; step < 40; step++) {
                SCOPED_TRACE("walk " + std::to_string(walk) + " step " + std::to_string(step));
                const std::vector<bool> plain = plain_verdicts(*g);
                const std::vector<bool> cached = whole_vocab_verdicts(*g);
                std::vector<tarn_token> allowed;
                size_t n_diff = 0;
                for (size_t id = 0; id < N_VOCAB; id++) {
                    if (plain[id] != cached[id] && n_diff++ < 5) {
                        ADD_FAILURE() << "token " << id << " '" << tarn_vocab_get_token_text_ref(&vocab(), id)
                                      << "': plain " << plain[id] << ", cached " << cached[id];
                    }
                    if (plain[id]) {
                        allowed.push_back((tarn_token) id);
                    }
                }
                ASSERT_EQ(n_diff, 0u);
                n_pending += g->partial_utf8.n_remain > 0 ? 1 : 0;
                // single tokens, allowed and not, as a chosen token is checked
                for (int k = 0; k < 24; k++) {
                    const tarn_token id = k % 2 == 0 && !allowed.empty() ? allowed[rng() % allowed.size()]
                                                                         : (tarn_token) (rng() % N_VOCAB);
                    tarn_test::cand_array one({1.0f}, {id});
                    tarn_grammar_apply(g.get(), one.get());
                    ASSERT_EQ(std::isfinite(one.logits()[0]), plain[(size_t) id]) << "token " << id;
                }
                if (allowed.empty() || (allowed.size() == 1 && allowed[0] == 0)) {
                    break;
                }
                // favour structure: a short allowed piece half of the time; now and then a piece that
                // ends inside a character, so that the next masks have it pending
                tarn_token next = allowed[rng() % allowed.size()];
                bool pending_next = false;
                if (rng() % 4 == 0) {
                    for (const tarn_token c : allowed) {
                        const std::string & piece = tarn_vocab_get_token_text_ref(&vocab(), c);
                        if (c != 0 && tarn_grammar_decode_utf8(piece, g->partial_utf8).second.n_remain > 0) {
                            next = c;
                            pending_next = true;
                            break;
                        }
                    }
                }
                if (!pending_next && rng() % 2 == 0) {
                    for (int t = 0; t < 8; t++) {
                        const tarn_token c = allowed[rng() % allowed.size()];
                        if (tarn_vocab_get_token_text_ref(&vocab(), c).size() <
                            tarn_vocab_get_token_text_ref(&vocab(), next).size()) {
                            next = c;
                        }
                    }
                }
                if (next == 0) {
                    break;   // end of generation
                }
                tarn_grammar_accept(g.get(), next);
            }
        }
    }
    EXPECT_GT(n_pending, 0u);
}

}   // namespace
