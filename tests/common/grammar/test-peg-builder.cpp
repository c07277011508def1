// PEG arena and builder: node construction, flattening, rules and references, character classes,
// build-time resolution and the debug dump.
#include "grammar/peg-parser.h"

#include "grammar/json-schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

// Builds small PEG parsers and inspects the finished arena, either through its typed nodes or
// through the dump text. Builder calls return handles that carry a node id, and the same ids index
// the nodes of the arena that build() returns, so handles made earlier serve to look nodes up
// afterwards. References by name are resolved in build(), which lets a rule be defined after its
// first use and makes an unknown name fail there. Looking up a node with a wrong id or type throws
// and so fails the test.
template <typename T> const T & node_as(const common_peg_arena & arena, const common_peg_parser & p) {
    return std::get<T>(arena.nodes.at(p.id));
}

// Takes a callable so that the throwing expression runs inside the try. That way errors from
// adding a node and errors from build() can be compared by their text in the same manner.
std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

TEST(PegBuilder, SequencesAndChoicesAreFlat) {
    common_peg_parser_builder b;
    const auto x = b.literal("x");
    const auto y = b.literal("y");
    const auto z = b.literal("z");
    // An empty braced list and no argument at all have to end in the same empty sequence.
    const auto empty_seq = b.seq({});
    const auto empty_seq2 = b.seq();
    const auto empty_choice = b.choice();
    const auto xy = x + y;
    const auto xyz = xy + z;
    // Splicing works on the right operand too, giving z, x, y. The handle xy was already used for
    // xyz, so combining it must leave its own node unchanged.
    const auto zxy = z + xy;
    const auto three = x | y | z;
    auto grown = b.choice();
    grown |= x;
    grown |= y;
    // A copy is needed because |= changes the handle on its left, and x has to remain the plain
    // literal for the checks below.
    auto x2 = x;
    const auto chained = b.choice() |= x2 |= y;   // right to left: (x | y) spliced into the empty choice
    auto seq_grown = b.seq();
    seq_grown += x;
    seq_grown += "lit";
    // The << operator puts a Space node between its operands, where + joins them directly.
    const auto spaced = x << y;
    // Strings on either side of a parser become literals of their own.
    const auto with_str = "a" + x + std::string("b");
    // Building from ids flattens as well: the id of xy is replaced by its two children.
    const auto by_ids = b.seq(std::vector<common_peg_parser_id>{xy.id, z.id});

    const auto arena = b.build();
    using seq_t = common_peg_sequence_parser;
    using choice_t = common_peg_choice_parser;
    using ids = std::vector<common_peg_parser_id>;
    EXPECT_TRUE(node_as<seq_t>(arena, empty_seq).children.empty());
    EXPECT_TRUE(node_as<seq_t>(arena, empty_seq2).children.empty());
    EXPECT_TRUE(node_as<choice_t>(arena, empty_choice).children.empty());
    // Comparing ids and not text shows that the literals are shared between the sequences and not
    // copied.
    EXPECT_EQ(node_as<seq_t>(arena, xyz).children, (ids{x.id, y.id, z.id}));
    EXPECT_EQ(node_as<seq_t>(arena, zxy).children, (ids{z.id, x.id, y.id}));
    EXPECT_EQ(node_as<choice_t>(arena, three).children, (ids{x.id, y.id, z.id}));
    EXPECT_EQ(node_as<choice_t>(arena, grown).children, (ids{x.id, y.id}));
    EXPECT_EQ(node_as<choice_t>(arena, chained).children.size(), 2u);
    EXPECT_EQ(arena.dump(chained.id), "Choice(Literal(x), Literal(y))");
    EXPECT_EQ(arena.dump(seq_grown.id), "Sequence(Literal(x), Literal(lit))");
    EXPECT_EQ(arena.dump(spaced.id), "Sequence(Literal(x), Space, Literal(y))");
    EXPECT_EQ(arena.dump(with_str.id), "Sequence(Literal(a), Literal(x), Literal(b))");
    EXPECT_EQ(node_as<seq_t>(arena, by_ids).children, (ids{x.id, y.id, z.id}));
}

TEST(PegBuilder, KindsAndFields) {
    common_peg_parser_builder b;
    const auto lit = b.literal("");
    // optional() has no kind of its own: it is a repetition with a maximum of 1.
    const auto kinds = std::vector<std::pair<common_peg_parser, int>>{
        {b.eps(), COMMON_PEG_NODE_EPSILON},
        {b.start(), COMMON_PEG_NODE_START},
        {b.end(), COMMON_PEG_NODE_END},
        {lit, COMMON_PEG_NODE_LITERAL},
        {b.optional(lit), COMMON_PEG_NODE_REPETITION},
        {b.lookahead(lit), COMMON_PEG_NODE_AND},
        {b.negate(lit), COMMON_PEG_NODE_NOT},
        {b.any(), COMMON_PEG_NODE_ANY},
        {b.space(), COMMON_PEG_NODE_SPACE},
        {b.chars("[a]", 1, 1), COMMON_PEG_NODE_CHARS},
        {b.string_content('\''), COMMON_PEG_NODE_STRING},
        {b.until(), COMMON_PEG_NODE_UNTIL},
        {b.schema(lit, "n", nullptr, nullptr), COMMON_PEG_NODE_SCHEMA},
        {b.ref("r"), COMMON_PEG_NODE_REF},
        {b.atomic(lit), COMMON_PEG_NODE_ATOMIC},
        {b.tag("t", lit), COMMON_PEG_NODE_TAG},
        {b.nbnf(lit, "g"), COMMON_PEG_NODE_NBNF},
        {b.until_any(lit, {"a"}), COMMON_PEG_NODE_AC},
    };
    const auto opt = b.optional(lit);
    const auto zom = b.zero_or_more(lit);
    const auto oom = b.one_or_more(lit);
    const auto rep = b.repeat(lit, 2, 5);
    const auto u1 = b.until("</x>");
    const auto u2 = b.until({"a", "b"});
    b.rule("r", lit);
    const auto arena = b.build();
    for (const auto & [p, kind] : kinds) {
        // The constants must match the positions of the alternatives in the node variant, so
        // inserting or reordering one without the other breaks this check.
        EXPECT_EQ((int) arena.nodes.at(p.id).index(), kind);
    }
    // The repetition forms share one node type and differ only in their counts, where a maximum of
    // -1 means unbounded.
    const auto rep_of = [&](const common_peg_parser & p) { return node_as<common_peg_repetition_parser>(arena, p); };
    EXPECT_EQ(rep_of(opt).max_count, 1);
    EXPECT_EQ(rep_of(zom).min_count, 0);
    EXPECT_EQ(rep_of(zom).max_count, -1);
    EXPECT_EQ(rep_of(oom).min_count, 1);
    EXPECT_EQ(rep_of(rep).min_count, 2);
    EXPECT_EQ(rep_of(rep).max_count, 5);
    // A single delimiter is stored as a list of one, so users of the node handle just one form.
    EXPECT_EQ(node_as<common_peg_until_parser>(arena, u1).delimiters, (std::vector<std::string>{"</x>"}));
    EXPECT_EQ(node_as<common_peg_until_parser>(arena, u2).delimiters, (std::vector<std::string>{"a", "b"}));
}

TEST(PegBuilder, JsonMemberAndMarker) {
    common_peg_parser_builder b;
    const auto m = b.json_member("name", b.literal("v"));
    const auto mk = b.marker();
    const auto arena = b.build();
    // The quotes belong to the literal for the name, and optional-looking gaps around the colon
    // are explicit Space nodes.
    EXPECT_EQ(arena.dump(m.id), "Sequence(Literal(\"name\"), Space, Literal(:), Space, Literal(v))");
    EXPECT_EQ(arena.dump(mk.id),
              "Choice(Sequence(Literal(<), Until(>), Literal(>)), Sequence(Literal([), Until(]), Literal(])))");
}

TEST(PegBuilder, CharClassTable) {
    struct row {
        std::string pattern;
        std::vector<std::pair<int, int>> ranges;
        bool negated;
    };
    const row rows[] = {
        {"[^a-z]", {{97, 122}}, true},
        {"[-a]", {{45, 45}, {97, 97}}, false},
        {"[a-]", {{97, 97}, {45, 45}}, false},
        {"[\\x41-\\x5A]", {{65, 90}}, false},
        {"[\\x41-\\x5a]", {{65, 90}}, false},
        {"[\\xZZ]", {{120, 120}, {90, 90}, {90, 90}}, false},
        {"", {}, false},
        {"[]", {}, false},
        {"[^]", {}, true},
        {"[\\n\\r\\t]", {{10, 10}, {13, 13}, {9, 9}}, false},
        {"[\\\\\\[\\]]", {{92, 92}, {91, 91}, {93, 93}}, false},
        {"[\\u00e9-\\U0001F600]", {{0xE9, 0x1F600}}, false},
        {"[\\u12]", {{117, 117}, {49, 49}, {50, 50}}, false},
        {"[\\q]", {{113, 113}}, false},
        {"[a\\]", {{97, 97}, {92, 92}}, false},
        {"[\xC3\xA9]", {{0xC3, 0xC3}, {0xA9, 0xA9}}, false},   // bytes of a multi-byte character are items
        {"0-9", {{48, 57}}, false},
    };
    for (const auto & r : rows) {
        common_peg_parser_builder b;
        const auto p = b.chars(r.pattern, 1, -1);
        const auto arena = b.build();
        const auto & c = node_as<common_peg_chars_parser>(arena, p);
        // The source text is kept unchanged next to the ranges parsed from it.
        EXPECT_EQ(c.pattern, r.pattern);
        EXPECT_EQ(c.negated, r.negated) << r.pattern;
        // Fatal, because the loop below indexes both lists by the expected size.
        ASSERT_EQ(c.ranges.size(), r.ranges.size()) << r.pattern;
        for (size_t i = 0; i < r.ranges.size(); ++i) {
            EXPECT_EQ(c.ranges[i].first, (uint32_t) r.ranges[i].first) << r.pattern << " #" << i;
            EXPECT_EQ(c.ranges[i].last, (uint32_t) r.ranges[i].second) << r.pattern << " #" << i;
        }
    }
}

TEST(PegBuilder, SanitizeRuleName) {
    // A run of characters other than letters, digits and hyphens becomes one hyphen, so "a $b"
    // gives "a-b" and the two bytes of an accented letter give a single one. An existing hyphen is
    // not part of such a run, hence "a--b" for "a-$b". Different names can meet: "json_value"
    // turns into "json-value", which is a valid name itself.
    const std::pair<std::string, std::string> rows[] = {
        {"my rule!", "my-rule-"},     {"a $b", "a-b"}, {"a-$b", "a--b"}, {"caf\xC3\xA9", "caf-"},
        {"json_value", "json-value"}, {"_", "-"},      {"", ""},         {"A-9", "A-9"},
        {"a  __ b", "a-b"},
    };
    for (const auto & [in, out] : rows) {
        EXPECT_EQ(sanitize_rule_name(in), out) << in;
    }
}

TEST(PegBuilder, RulesAreStoredUnderSanitizedNames) {
    common_peg_parser_builder b;
    const auto r = b.rule("my rule", b.literal("x"));
    // rule() returned a reference and ref() makes another. Both are replaced by the id of the rule
    // itself in build().
    const auto s = b.seq({r, b.ref("my-rule")});
    b.set_root(r);
    const auto arena = b.build();
    ASSERT_EQ(arena.rules.count("my-rule"), 1u);
    const auto rule_id = arena.rules.at("my-rule");
    // The reference node stays in the arena under its old id. Only the places that pointed to it,
    // here the sequence and the root, are redirected.
    EXPECT_EQ(node_as<common_peg_ref_parser>(arena, r).name, "my-rule");
    EXPECT_EQ(arena.root, rule_id);   // a root that is a Ref is replaced by the Rule
    EXPECT_EQ(node_as<common_peg_sequence_parser>(arena, s).children,
              (std::vector<common_peg_parser_id>{rule_id, rule_id}));
    EXPECT_FALSE(std::get<common_peg_rule_parser>(arena.nodes[rule_id]).trigger);

    common_peg_parser_builder b2;
    b2.rule("my rule", b2.literal("x"));
    b2.set_root(b2.ref("my rule"));   // references are not sanitized
    EXPECT_EQ(error_of([&] { b2.build(); }), "Rule not found: my rule");
}

TEST(PegBuilder, RedefinitionAndForwardReference) {
    common_peg_parser_builder b;
    const auto early = b.ref("r");   // before any definition
    b.rule("r", b.literal("first"));
    // The later definition replaces the first, and its trigger flag comes with it.
    const auto t = b.trigger_rule("r", b.literal("second"));
    b.set_root(b.seq({early, t}));
    const auto arena = b.build();
    const auto & seq = std::get<common_peg_sequence_parser>(arena.nodes[arena.root]);
    // Both children have to lead to the second body, including the reference made before either
    // definition existed.
    for (auto c : seq.children) {
        const auto & rule = std::get<common_peg_rule_parser>(arena.nodes[c]);
        EXPECT_EQ(arena.dump(rule.child), "Literal(second)");
        EXPECT_TRUE(rule.trigger);
    }
}

TEST(PegBuilder, LazyRules) {
    common_peg_parser_builder b;
    int calls = 0;
    std::function<common_peg_parser()> body;
    // The function is declared before it is assigned so that it can capture itself by reference
    // and pass itself to rule() from inside.
    body = [&]() {
        ++calls;
        // refers to itself while being built, both ways
        return b.choice({b.literal("x"), b.seq({b.literal("("), b.rule("nest", body), b.ref("nest"), b.literal(")")})});
    };
    const auto first = b.rule("nest", body);
    const auto second = b.rule("nest", body);
    // The name is registered before the body has run. The nested call and the second outer call
    // therefore only make references, and without that the body would call itself without end.
    EXPECT_EQ(calls, 1);
    EXPECT_NE(first.id, second.id);   // a new reference each time
    b.set_root(first);
    const auto arena = b.build();
    const auto id = arena.rules.at("nest");
    const auto & rule = std::get<common_peg_rule_parser>(arena.nodes[id]);
    // rfind with position 0 is a test for a prefix, so a result of 0 means that the dump starts
    // with this text.
    EXPECT_EQ(arena.dump(rule.child).rfind("Choice(Literal(x), Sequence(Literal((), ", 0), 0u);
    // The second alternative is the parenthesised sequence. Its child 0 is the opening literal,
    // and 1 and 2 are the two ways of referring back.
    const auto & inner = std::get<common_peg_sequence_parser>(
        arena.nodes[std::get<common_peg_choice_parser>(arena.nodes[rule.child]).children[1]]);
    EXPECT_EQ(inner.children[1], id);   // resolved to the final Rule, not the placeholder
    EXPECT_EQ(inner.children[2], id);
    EXPECT_EQ(arena.dump(arena.root),
              "Rule(nest, Choice(Literal(x), Sequence(Literal((), [cycle], [cycle], Literal()))))");
}

TEST(PegBuilder, Errors) {
    common_peg_parser_builder b;
    const auto before = b.literal("x");
    EXPECT_EQ(error_of([&] { b.until_any(before, {}); }), "ac parser requires at least one delimiter");
    EXPECT_EQ(error_of([&] { b.until_any(before, std::vector<std::string>{}); }),
              "ac parser requires at least one delimiter");
    // Ids are handed out one after the other, so the next id shows whether a failed call left a
    // node behind.
    EXPECT_EQ(b.literal("y").id, before.id + 1);   // nothing was added by the failed calls
    // Ids given directly are looked up at once, so an unknown one fails here and not in build().
    EXPECT_THROW(b.seq(std::vector<common_peg_parser_id>{999}), std::out_of_range);
    EXPECT_THROW(b.choice(std::vector<common_peg_parser_id>{999}), std::out_of_range);
    // The reader's message passes through the builder unchanged.
    EXPECT_EQ(error_of([&] { b.schema_from_json(before, "s", common_json::parse(R"({"type": 1})")); }),
              "JSON schema error at #: type must be a string or an array of strings");
    EXPECT_THROW(common_peg_build(nullptr), std::bad_function_call);

    // Adding a reference to an unknown rule is accepted, since the rule might still follow. The
    // error comes when build() resolves the child of the root.
    common_peg_parser_builder dangling;
    dangling.set_root(dangling.seq({dangling.literal("a"), dangling.ref("nowhere")}));
    EXPECT_EQ(error_of([&] { dangling.build(); }), "Rule not found: nowhere");
}

TEST(PegBuilder, BuildFunction) {
    // The parser returned by the function becomes the root of the arena.
    const auto arena = common_peg_build([](common_peg_parser_builder & b) { return b.literal("a") + b.end(); });
    EXPECT_EQ(arena.dump(arena.root), "Sequence(Literal(a), End)");
}

TEST(PegArena, DumpForms) {
    common_peg_parser_builder b;
    const auto x = b.literal("x");
    // The first row uses x twice without any recursion, and the second use is still printed as
    // [cycle]: the mark means that the node was already printed. A schema node shows the kind of
    // its schema, or null if it has none.
    std::vector<std::pair<common_peg_parser, std::string>> rows = {
        {b.seq({x, x}), "Sequence(Literal(x), [cycle])"},
        {b.zero_or_more(b.any()), "Repetition(Any, 0, unbounded)"},
        {b.repeat(b.space(), 1, 3), "Repetition(Space, 1, 3)"},
        {b.lookahead(b.eps()), "And(Epsilon)"},
        {b.negate(b.start()), "Not(Start)"},
        {b.chars("[a-z]", 0, -1), "CharRepeat([a-z], 0, unbounded)"},
        {b.chars("[0-9]", 1, 2), "CharRepeat([0-9], 1, 2)"},
        {b.string_content('\''), "String(')"},
        {b.until({"</a>", "b"}), "Until(</a> | b)"},
        {b.until(), "Until()"},
        {b.schema(b.end(), "s", nullptr, nullptr), "Schema(End, null)"},
        {b.schema_from_json(b.eps(), "s", common_json::parse(R"({"properties": {}})")), "Schema(Epsilon, object)"},
        {b.ref("later"), "Ref(later)"},
        {b.atomic(b.eps()), "Atomic(Epsilon)"},
        {b.tag("t", b.eps()), "Tag(t, Epsilon)"},
        {b.nbnf(b.eps(), "[a-z]+"), "Nbnf([a-z]+, Epsilon)"},
        {b.until_any(b.eps(), {"<", ">"}), "Ac(< | >, Epsilon)"},
    };
    // The reference to "later" has no rule, yet the build succeeds and the node is dumped as a
    // Ref. Neither the root nor another node points to it, unlike the dangling reference in the
    // error test.
    const auto arena = b.build();
    for (const auto & [p, text] : rows) {
        EXPECT_EQ(arena.dump(p.id), text);
    }
    // a rule used twice is expanded at its first use only
    common_peg_parser_builder b2;
    const auto r = b2.rule("word", b2.chars("[a-z]", 1, -1));
    b2.set_root(b2.seq({r, b2.literal(" "), r}));
    const auto a2 = b2.build();
    EXPECT_EQ(a2.dump(a2.root), "Sequence(Rule(word, CharRepeat([a-z], 1, unbounded)), Literal( ), [cycle])");
    // The dump checks its starting id and throws for one that is not in the arena.
    EXPECT_THROW(a2.dump(12345), std::out_of_range);
}

TEST(PegArena, SchemaNodeKeepsDocument) {
    common_peg_parser_builder b;
    const auto p = b.schema_from_json(b.eps(), "args", common_json::parse(R"({"type": "string"})"), false);
    const auto arena = b.build();
    const auto & s = node_as<common_peg_schema_parser>(arena, p);
    // Fatal, because the document is dereferenced on the next line. It can be null, as for nodes
    // made with schema() and null arguments.
    ASSERT_TRUE(s.document);
    // The schema pointer leads into the document held by the same node, so the node must keep that
    // document for as long as the pointer is used.
    EXPECT_EQ(s.schema, s.document->root.get());
    EXPECT_EQ(s.name, "args");
    EXPECT_FALSE(s.raw);
    EXPECT_EQ(s.schema->kind(), common_chat_schema_kind::SCHEMA_STRING);
}

}   // namespace
