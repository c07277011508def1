// PEG arenas written as grammar text: rule choice (whole or lazy), the expression of each node
// kind, and the delimiter rules of Until and Ac nodes checked by what they accept.
#include "grammar-sampler-check.h"
#include "grammar/json-schema-to-grammar.h"
#include "nbnf-acceptor.h"
#include "grammar/peg-parser.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Every emitted text must also be taken by the model library, as a request's sampler will read it.
std::string grammar_of(const common_peg_arena & arena, bool lazy) {
    std::string text = common_build_grammar([&](const common_grammar_builder & b) { arena.build_grammar(b, lazy); });
    EXPECT_TRUE(tarn_test::grammar_sampler_takes(text)) << text;
    return text;
}

// The body of one rule of a grammar text.
std::string body_of(const std::string & text, const std::string & rule) {
    const std::string head = rule + " ::= ";
    // The leading line break keeps a name from matching the tail of a longer one, such as root
    // inside my-root. The first rule of the text has no line break before it and is tested
    // separately below.
    size_t at = text.rfind("\n" + head);
    // Not found has to stay npos: adding 1 to it would wrap to 0 and look like a match at the
    // start of the text. Otherwise the 1 steps over the line break.
    at = text.compare(0, head.size(), head) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
    if (at == std::string::npos) {
        return "(missing)";
    }
    const size_t start = at + head.size();
    return text.substr(start, text.find('\n', start) - start);
}

std::string root_of(const std::function<common_peg_parser(common_peg_parser_builder &)> & make) {
    return body_of(grammar_of(common_peg_build(make), false), "root");
}

// Part of all four texts compared in RuleChoice, even the one from an arena without a root.
const std::string SPACE_LINE = "space ::= | \" \" | \"\\n\"{1,2} [ \\t]{0,20}\n";

TEST(GrammarEmission, RuleChoice) {
    // lazy without trigger rules: an empty root, nothing of the arena
    const common_peg_arena plain =
        common_peg_build([](common_peg_parser_builder & b) { return b.rule("word", b.literal("w")); });
    EXPECT_EQ(grammar_of(plain, true), "root ::= \n" + SPACE_LINE);
    // Rules come out sorted by name, not in the order they were added: root, space, word.
    EXPECT_EQ(grammar_of(plain, false), "root ::= word\n" + SPACE_LINE + "word ::= \"w\"\n");

    // no root: no rules, no "root"
    common_peg_parser_builder nb;
    // common_peg_build takes the callback's return value as the root; using the builder directly
    // and adding just a rule leaves the root unset.
    nb.rule("word", nb.literal("w"));
    EXPECT_EQ(grammar_of(nb.build(), false), SPACE_LINE);

    // lazy: the trigger rules and what they reach; root chooses among them in byte order
    const common_peg_arena lazy = common_peg_build([](common_peg_parser_builder & b) {
        // inner is written because zcall refers to it. unused is left out although it is the
        // arena's root, since lazy mode starts from the trigger rules alone.
        const auto inner = b.rule("inner", b.literal("i"));
        const auto unused = b.rule("unused", b.literal("u"));
        b.trigger_rule("zcall", b.literal("<z>") + inner);
        b.trigger_rule("acall", b.literal("<a>"));
        return unused;
    });
    EXPECT_EQ(grammar_of(lazy, true), "acall ::= \"<a>\"\ninner ::= \"i\"\nroot ::= acall | zcall\n" + SPACE_LINE +
                                          "zcall ::= \"<z>\" inner\n");
}

TEST(GrammarEmission, NodeExpressions) {
    struct row {
        const char * label;
        std::function<common_peg_parser(common_peg_parser_builder &)> make;
        const char * root;
    };
    const std::vector<row> rows = {
        {"anchors and lookaheads vanish",
         [](common_peg_parser_builder & b) {
             return b.seq({b.start(), b.lookahead(b.literal("x")), b.literal("a"), b.negate(b.literal("y")), b.end()});
         },
         R"("a")"},
        {"optional sequence",
         [](common_peg_parser_builder & b) {
             // Parentheses are needed so that ? covers both literals; without them it would bind
             // to "b" alone.
             return b.optional(b.seq({b.literal("a"), b.literal("b")}));
         },
         R"(("a" "b")?)"},
        {"counts",
         [](common_peg_parser_builder & b) {
             // Equal bounds give {3}, a maximum of -1 means no upper limit and gives {2,}, and
             // exactly one needs no quantifier. Zero repeats are still written, as {0}.
             return b.seq({b.repeat(b.literal("a"), 3, 3), b.repeat(b.literal("b"), 2, -1),
                           b.repeat(b.literal("c"), 1, 1), b.repeat(b.literal("d"), 0, 0),
                           b.repeat(b.literal("e"), 2, 5), b.one_or_more(b.literal("f")),
                           b.zero_or_more(b.literal("g"))});
         },
         R"("a"{3} "b"{2,} "c" "d"{0} "e"{2,5} "f"+ "g"*)"},
        {"tagged choice in a sequence",
         [](common_peg_parser_builder & b) {
             // A tag leaves no trace in the grammar, but the choice under it still needs
             // parentheses: otherwise "c" would belong to the second alternative only.
             return b.seq({b.tag("t", b.choice({b.literal("a"), b.literal("b")})), b.literal("c")});
         },
         R"(("a" | "b") "c")"},
        {"empty first alternative dropped",
         [](common_peg_parser_builder & b) {
             return b.choice({b.eps(), b.literal("a")});
         },
         R"("a")"},
        {"empty last alternative kept",
         [](common_peg_parser_builder & b) {
             return b.choice({b.literal("a"), b.eps()});
         },
         R"("a" | )"},
        {"empty middle alternative",
         [](common_peg_parser_builder & b) {
             return b.choice({b.literal("a"), b.eps(), b.literal("b")});
         },
         R"("a" |  | "b")"},
        {"nested choice in parentheses",
         [](common_peg_parser_builder & b) {
             const auto inner = b.choice({b.literal("b"), b.literal("c")});
             return b.wrap(b.add(common_peg_choice_parser{{b.literal("a").id, b.atomic(inner).id}}));
         },
         R"("a" | ("b" | "c"))"},
        {"chars with stacked quantifier",
         [](common_peg_parser_builder & b) { return b.optional(b.chars("[a-z]", 1, 3)); }, "[a-z]{1,3}?"},
        {"any, space and grammar text",
         [](common_peg_parser_builder & b) {
             // The grammar text given to nbnf replaces its child, so "[xy]" appears and the
             // child's . does not.
             return b.seq({b.any(), b.space(), b.nbnf(b.any(), "[xy]")});
         },
         ". space [xy]"},
        {"single-quoted string body", [](common_peg_parser_builder & b) { return b.string_content('\''); },
         R"(( [^'\\] | "\\" ( ['\\/ bfnrt] | "u" [0-9a-fA-F]{4} ) )*)"},
        {"until without delimiters", [](common_peg_parser_builder & b) { return b.until(); }, ".*"},
        {"a choice of nothing matches nothing",
         [](common_peg_parser_builder & b) {
             // The class excludes the complete code point range, so nothing can match it. Writing
             // an empty expression instead would make the rule accept "<call></call>".
             return b.seq({b.literal("<call>"), b.choice(), b.literal("</call>")});
         },
         R"("<call>" ([^\x00-\U0010FFFF]) "</call>")"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(root_of(r.make), r.root);
    }
}

TEST(GrammarEmission, SchemaNodes) {
    const std::string object_schema =
        R"({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]})";
    const std::string text =
        grammar_of(common_peg_build([&](common_peg_parser_builder & b) {
                       // The rule is written from the schema and takes its name; had the
                       // json_value child been used, the quoted "12" below would be accepted.
                       return b.schema_from_json(b.json_value(), "args", common_json::parse(object_schema));
                   }),
                   false);
    EXPECT_EQ(body_of(text, "root"), "args");
    EXPECT_EQ(body_of(text, "args"), R"("{" space args-n-kv space "}")");
    const tarn_test::nbnf_acceptor g(text);
    EXPECT_TRUE(g.accepts(R"({"n": 12})"));
    EXPECT_FALSE(g.accepts(R"({"n": "12"})"));

    // raw and string-accepting: the child's expression stands for it
    EXPECT_EQ(root_of([](common_peg_parser_builder & b) {
                  return b.schema_from_json(b.until("<"), "s", common_json::parse(R"({"type": "string"})"), true);
              }).rfind("until-", 0),
              0u);
    // raw but not a string schema: converted all the same
    EXPECT_EQ(root_of([](common_peg_parser_builder & b) {
                  return b.schema_from_json(b.until("<"), "s", common_json::parse(R"({"type": "boolean"})"), true);
              }),
              "boolean");
}

TEST(GrammarEmission, DelimiterClassesEscaped) {
    const std::string text = grammar_of(common_peg_build([](common_peg_parser_builder & b) {
                                            return b.until_any(b.any(), {"\xF0\x9F\x98\x80-]\\^\xC3\xA9"});
                                        }),
                                        false);
    EXPECT_NE(text.find("[\\U0001F600]"), std::string::npos) << text;
    EXPECT_NE(text.find("[\\-]"), std::string::npos) << text;
    EXPECT_NE(text.find("[\\]]"), std::string::npos) << text;
    EXPECT_NE(text.find("[\\\\]"), std::string::npos) << text;
    EXPECT_NE(text.find("[\\x5E]"), std::string::npos) << text;
    EXPECT_NE(text.find("[\\xE9]"), std::string::npos) << text;
    const tarn_test::nbnf_acceptor g(text);
    EXPECT_TRUE(g.accepts("x\xF0\x9F\x98\x80-]\\^\xC3\xA9"));
    EXPECT_FALSE(g.accepts("x\xF0\x9F\x98\x80-]\\^"));

    // an empty delimiter: the base rule matches only the empty text
    const common_peg_arena empty = common_peg_build([](common_peg_parser_builder & b) { return b.until(""); });
    EXPECT_EQ(body_of(grammar_of(empty, false), "until-0"), "|");
}

bool contains_any(const std::string & s, const std::vector<std::string> & delims) {
    for (const auto & d : delims) {
        if (s.find(d) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether the earliest delimiter occurrence (by where it ends) ends exactly at the end of s.
bool ends_at_first_delimiter(const std::string & s, const std::vector<std::string> & delims) {
    // Goes by end position, so the match that ends first wins whatever the order of the
    // delimiters. With abc, bcd and c, the text bcd already meets c at position 2 of 3, so the
    // answer is false. Empty text never enters the loop and gives false.
    for (size_t end = 1; end <= s.size(); ++end) {
        for (const auto & d : delims) {
            if (d.size() <= end && s.compare(end - d.size(), d.size(), d) == 0) {
                return end == s.size();
            }
        }
    }
    return false;
}

TEST(GrammarEmission, UntilAndAcAcceptExactlyTheirLanguage) {
    // The sets cover what a matcher must fall back on: delimiters that overlap themselves (aa,
    // aba, abab), share a beginning (aa, ab) or contain one another (c in abc and bcd).
    const std::vector<std::vector<std::string>> sets = {
        {"ab"}, {"aa"}, {"</x>", "<y"}, {"aa", "ab"}, {"abc", "bcd", "c"}, {"aba"}, {"abab", "bb"},
    };
    auto & rng = tarn_test::rng(77);
    for (const auto & delims : sets) {
        SCOPED_TRACE(delims[0]);
        // z occurs in no delimiter and stands for ordinary text. Otherwise only delimiter
        // characters are drawn, each once in the alphabet, so that short random strings hit full
        // and partial delimiters often: for ab the alphabet is "zab".
        std::string alphabet = "z";
        for (const auto & d : delims) {
            for (char c : d) {
                if (alphabet.find(c) == std::string::npos) {
                    alphabet += c;
                }
            }
        }
        const tarn_test::nbnf_acceptor until(
            grammar_of(common_peg_build([&](common_peg_parser_builder & b) { return b.until(delims); }), false));
        const tarn_test::nbnf_acceptor ac(grammar_of(
            common_peg_build([&](common_peg_parser_builder & b) { return b.until_any(b.any(), delims); }), false));
        for (int i = 0; i < 2000; ++i) {
            std::string s;
            const int len = (int) (rng() % 9);
            for (int k = 0; k < len; ++k) {
                s += alphabet[rng() % alphabet.size()];
            }
            // Until takes the whole text just when no delimiter occurs in it, while the other
            // grammar wants the text to stop with the first delimiter. No text can therefore
            // satisfy both.
            ASSERT_EQ(until.accepts(s), !contains_any(s, delims)) << "[" << s << "]";
            ASSERT_EQ(ac.accepts(s), ends_at_first_delimiter(s, delims)) << "[" << s << "]";
        }
    }
}

TEST(GrammarEmission, ValueRulesOfTheBuilderBecomeGrammar) {
    const common_peg_arena arena = common_peg_build([](common_peg_parser_builder & b) { return b.json_value(); });
    const std::string text = grammar_of(arena, false);
    const tarn_test::nbnf_acceptor g(text);
    EXPECT_TRUE(g.accepts(R"({"a": [1, 2.5e3, "x\ny", true, null]})")) << text;
    EXPECT_FALSE(g.accepts(R"({"a": })")) << text;
}

TEST(GrammarEmission, MissingNodesRaise) {
    common_peg_arena arena;
    arena.root = 5;
    EXPECT_THROW(grammar_of(arena, false), std::out_of_range);
    common_peg_arena dangling;
    // Here the root index is valid, and the failure comes from the unresolved rule name. The
    // exception type tells the two apart: std::out_of_range is not a std::runtime_error.
    dangling.nodes.push_back(common_peg_ref_parser{"nowhere"});
    dangling.root = 0;
    EXPECT_THROW(grammar_of(dangling, false), std::runtime_error);
}

}   // namespace
