// Legal schemas of the sizes requests bring: an enum of 10,000 strings, an object of 1,000 optional
// properties and arrays of up to 5,000 items under maxItems, through the converter and the model
// library's grammar, with whole replies forced token by token over a small vocabulary. Each token
// of a valid reply must be allowed by the mask when it comes and the reply must end complete; an
// invalid reply must meet a masked token or end incomplete. The parse stacks stay few all along.
#include "grammar/json-schema-to-grammar.h"
#include "sampling/tarn-grammar.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

struct grammar_deleter {
    void operator()(tarn_grammar * g) const { tarn_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<tarn_grammar, grammar_deleter>;

// Every printable ASCII character, some longer pieces a JSON reply is made of, and an end token.
struct reply_vocab {
    tarn_test::stand_in_vocab_spec spec;
    std::unique_ptr<tarn_vocab> vocab;
    tarn_token eog;

    reply_vocab() {
        for (char c = ' '; c < 0x7F; c++) {
            spec.texts.emplace_back(1, c);
        }
        for (const char * piece : {"\"p", "\":", ", ", "item", "-1", "00", "12", "\"item-"}) {
            spec.texts.push_back(piece);
        }
        eog = (tarn_token) spec.texts.size();
        spec.texts.push_back("</s>");
        spec.eog = {eog};
        vocab = tarn_test::make_stand_in_vocab(spec);
    }

    // The longest piece at each point: the tokens a greedy tokenizer gives.
    std::vector<tarn_token> tokens_of(const std::string & text) const {
        std::vector<tarn_token> out;
        for (size_t at = 0; at < text.size();) {
            tarn_token best = -1;
            for (tarn_token id = 0; id < eog; id++) {
                const std::string & t = spec.texts[(size_t) id];
                if (text.compare(at, t.size(), t) == 0 && (best < 0 || t.size() > spec.texts[(size_t) best].size())) {
                    best = id;
                }
            }
            EXPECT_GE(best, 0) << "no piece for " << text.substr(at, 8);
            if (best < 0) {
                return out;
            }
            out.push_back(best);
            at += spec.texts[(size_t) best].size();
        }
        return out;
    }
};

struct forced_reply {
    bool accepted = false;   // every token allowed when it came, and the end allowed after them
    size_t max_stacks = 0;
};

// Forces the reply token by token: masks the whole vocabulary, checks the token, accepts it.
forced_reply force(const reply_vocab & v, const std::string & grammar, const std::string & reply) {
    forced_reply out;
    grammar_ptr g(tarn_grammar_init(v.vocab.get(), grammar.c_str(), "root", false, nullptr, 0, nullptr, 0));
    if (!g) {
        ADD_FAILURE() << "the grammar is not taken";
        return out;
    }
    const auto allowed = [&](tarn_token id) {
        std::vector<tarn_token_candidate> all;
        for (tarn_token t = 0; t <= v.eog; t++) {
            all.push_back({t, 0.0f, 0.0f});
        }
        tarn_candidate_array arr = {all.data(), all.size(), -1, false};
        tarn_grammar_apply(g.get(), &arr);
        return std::isfinite(all[(size_t) id].logit);
    };
    out.max_stacks = g->stacks.size();
    for (const tarn_token t : v.tokens_of(reply)) {
        if (!allowed(t)) {
            return out;
        }
        tarn_grammar_accept(g.get(), t);
        out.max_stacks = std::max(out.max_stacks, g->stacks.size());
    }
    out.accepted = allowed(v.eog);
    return out;
}

std::string numbered(const std::string & prefix, int n) { return prefix + std::to_string(n); }

common_json enum_schema(int n) {
    common_json values = common_json::array();
    for (int i = 0; i < n; i++) {
        values.push_back(numbered("item-", i));
    }
    return common_json{{"enum", values}};
}

// Integer properties p0 .. p<n-1>, the first n_required of them required, other keys allowed when open.
common_json optional_object(int n, int n_required = 0, bool open = false) {
    common_json schema = common_json::parse(R"({"type": "object", "properties": {}, "required": []})");
    for (int i = 0; i < n; i++) {
        schema["properties"][numbered("p", i)] = common_json{{"type", "integer"}};
        if (i < n_required) {
            schema["required"].push_back(numbered("p", i));
        }
    }
    schema["additionalProperties"] = open;
    return schema;
}

// An object of the given properties (each with value i), in that order.
std::string object_reply(const std::vector<int> & keys) {
    std::string out = "{";
    for (const int k : keys) {
        out += (out.size() > 1 ? ", \"p" : "\"p") + std::to_string(k) + "\": " + std::to_string(k);
    }
    return out + "}";
}

common_json array_schema(int min_items, int max_items) {
    common_json schema = common_json{{"type", "array"}, {"items", {{"type", "integer"}}}, {"maxItems", max_items}};
    if (min_items > 0) {
        schema["minItems"] = min_items;
    }
    return schema;
}

std::string array_reply(int n) {
    std::string out = "[";
    for (int i = 0; i < n; i++) {
        out += (i ? "," : "") + std::to_string(i % 100);
    }
    return out + "]";
}

std::vector<int> range(int from, int to, int step = 1) {
    std::vector<int> out;
    for (int i = from; i < to; i += step) {
        out.push_back(i);
    }
    return out;
}

struct scale_row {
    const char * name;
    common_json schema;
    std::string reply;
    bool valid;
};

TEST(SchemaGrammarScale, LargeSchemasFollowTheirReplies) {
    const reply_vocab v;
    const common_json enum_10k = enum_schema(10000);
    const common_json object_1k = optional_object(1000);
    const common_json open_20 = optional_object(20, 0, true);
    const common_json required_3 = optional_object(20, 3);
    const common_json items_5k = array_schema(0, 5000);
    const common_json items_1k_to_5k = array_schema(1000, 5000);
    const std::vector<scale_row> rows = {
        {"enum of 10,000: a value", enum_10k, "\"item-7342\"", true},
        {"enum of 10,000: the first value", enum_10k, "\"item-0\"", true},
        {"enum of 10,000: the last value", enum_10k, "\"item-9999\"", true},
        {"enum of 10,000: past the last", enum_10k, "\"item-10000\"", false},
        {"enum of 10,000: a leading zero", enum_10k, "\"item-07\"", false},
        {"enum of 10,000: a prefix of values", enum_10k, "\"item-\"", false},
        {"1,000 optional properties: none", object_1k, "{}", true},
        {"1,000 optional properties: a few in order", object_1k, object_reply({3, 17, 500, 998, 999}), true},
        {"1,000 optional properties: the last alone", object_1k, object_reply({999}), true},
        {"1,000 optional properties: all", object_1k, object_reply(range(0, 1000)), true},
        {"1,000 optional properties: every seventh", object_1k, object_reply(range(5, 1000, 7)), true},
        {"1,000 optional properties: one twice", object_1k, object_reply({3, 3}), false},
        {"1,000 optional properties: out of order", object_1k, object_reply({17, 3}), false},
        {"1,000 optional properties: an unknown key", object_1k, object_reply({1000}), false},
        {"20 properties and other keys: another key first", open_20, object_reply({2, 7}).insert(1, R"("zz": 1, )"),
         false},
        {"20 properties and other keys: named, then others", open_20,
         object_reply({2, 7}).substr(0, object_reply({2, 7}).size() - 1) + R"(, "zz": [1], "p77": null})", true},
        {"20 properties and other keys: others only", open_20, R"({"zz": 1, "p1x": 2})", true},
        {"20 properties and other keys: a property as another key", open_20, R"({"zz": 1, "p3": 2})", false},
        {"3 required and 17 optional: the required ones", required_3, object_reply({0, 1, 2}), true},
        {"3 required and 17 optional: and some", required_3, object_reply({0, 1, 2, 9, 19}), true},
        {"3 required and 17 optional: one missing", required_3, object_reply({0, 2, 9}), false},
        {"maxItems 5,000: none", items_5k, "[]", true},
        {"maxItems 5,000: one", items_5k, array_reply(1), true},
        {"maxItems 5,000: 4,999", items_5k, array_reply(4999), true},
        {"maxItems 5,000: 5,000", items_5k, array_reply(5000), true},
        {"maxItems 5,000: 5,001", items_5k, array_reply(5001), false},
        {"1,000 to 5,000 items: 999", items_1k_to_5k, array_reply(999), false},
        {"1,000 to 5,000 items: 1,000", items_1k_to_5k, array_reply(1000), true},
        {"1,000 to 5,000 items: 5,000", items_1k_to_5k, array_reply(5000), true},
        {"1,000 to 5,000 items: 5,001", items_1k_to_5k, array_reply(5001), false},
    };
    for (const scale_row & r : rows) {
        SCOPED_TRACE(r.name);
        std::string grammar;
        ASSERT_NO_THROW(grammar = common_schema_to_grammar(r.schema));
        const forced_reply f = force(v, grammar, r.reply);
        EXPECT_EQ(f.accepted, r.valid);
        // a handful of stacks per step, not one per value, key or item
        EXPECT_LE(f.max_stacks, 64u);
    }
}

}   // namespace
