// Marked strings: part lists, their text operations and how input marks survive them.
#include "template-engine/string.h"

#include <gtest/gtest.h>

using namespace jinja;

// Builds a part list from flag and text pairs, where true marks input. Empty and neighbouring
// parts are kept as written, because the tests depend on exact boundaries.
static string_parts P(std::initializer_list<std::pair<bool, const char *>> list) {
    string_parts r;
    for (const auto & p : list) r.push_back(string_part{ p.first, p.second });
    return r;
}

// Shows each part in its own brackets, so boundaries, marks and empty parts are visible. An empty
// part prints as "T[]" or "I[]", while an empty list prints nothing.
static std::string show(const string_parts & parts) {
    std::string r;
    for (const auto & p : parts) r += std::string(p.is_input ? "I[" : "T[") + p.text + "]";
    return r;
}

// Every call starts from the same seed, so two results can be compared and differ only through the
// text fed in.
static uint64_t H(const string_parts & parts) {
    value_hasher h(42);
    string_parts_hash(parts, h);
    return h.finish();
}

// An empty string can be a list with no parts or a list with one empty part. Both must compare
// equal and hash alike, or they would act as different object keys.
TEST(JinjaString, EmptyListsAndEmptyParts) {
    const string_parts none;
    const string_parts one_empty = string_parts_from("", true);
    EXPECT_EQ(one_empty.size(), 1u);
    EXPECT_TRUE(string_parts_empty(none));
    EXPECT_TRUE(string_parts_empty(one_empty));
    EXPECT_TRUE(string_parts_equal(none, one_empty));
    EXPECT_EQ(H(none), H(one_empty));
    // With no parts there is nothing that is not input, so the answer is true.
    EXPECT_TRUE(string_parts_all_input(none));
    EXPECT_EQ(string_parts_text(one_empty), "");
}

// Equality and hashing see only the joined text. Part boundaries and marks are ignored, so "ab" +
// "c" equals a single "abc" even though the marks differ.
TEST(JinjaString, SplitTextIndexEqualityAndHash) {
    const string_parts s = P({ { true, "ab" }, { false, "c" } });
    EXPECT_EQ(string_parts_text(s), "abc");
    EXPECT_EQ(string_parts_length(s), 3u);
    // Index 2 skips the two characters of the first part and lands on 'c'. The flag in the pair
    // says whether the index was in range, not whether the character is input: 'c' is template
    // text here.
    EXPECT_EQ(string_parts_char_at(s, 2), std::make_pair('c', true));
    EXPECT_EQ(string_parts_char_at(s, 0), std::make_pair('a', true));
    EXPECT_FALSE(string_parts_char_at(s, 3).second);
    const string_parts whole = string_parts_from("abc", false);
    EXPECT_TRUE(string_parts_equal(s, whole));
    EXPECT_EQ(H(s), H(whole));
    // more awkward splits, with empty parts in between
    const string_parts odd = P({ { false, "" }, { false, "a" }, { true, "" }, { false, "bc" }, { true, "" } });
    EXPECT_TRUE(string_parts_equal(odd, s));
    EXPECT_EQ(H(odd), H(s));
    // Checked in both directions, since a comparison that stops when one side runs out could
    // accept a prefix.
    EXPECT_FALSE(string_parts_equal(s, string_parts_from("ab", false)));
    EXPECT_FALSE(string_parts_equal(string_parts_from("ab", false), s));
    EXPECT_FALSE(string_parts_equal(s, string_parts_from("abd", false)));
    // hashing mixes 8-byte words: texts longer than a word still hash alike across splits
    const string_parts long1 = P({ { true, "0123456789abc" }, { false, "defghijklmnopq" } });
    // Both lists join to the same 27 characters, one split at 13 and the other at 3 and 21, so
    // none of the splits fall on a word boundary.
    const string_parts long2 = P({ { false, "012" }, { false, "3456789abcdefghijk" }, { true, "lmnopq" } });
    EXPECT_EQ(H(long1), H(long2));
    EXPECT_NE(H(long1), H(string_parts_from("0123456789abcdefghijklmnopr", false)));
}

// Parts emptied by stripping are dropped from that side, and trimming continues into the next part
// until a kept character is found. An empty part between kept parts stays, as "T[a]I[]T[b]" shows.
TEST(JinjaString, StripTable) {
    struct row {
        string_parts               in;
        bool                       left, right;
        // No value means whitespace, while an empty string means an empty set of characters, which
        // strips nothing.
        std::optional<std::string> chars;
        std::string                want;
    };
    const std::vector<row> rows = {
        { P({ { false, "  " }, { true, "" }, { true, " a " } }), true, true, std::nullopt, "I[a]" },
        { P({ { false, "  " }, { true, "" }, { true, " a " } }), true, false, std::nullopt, "I[a ]" },
        { P({ { false, "  " }, { true, "" }, { true, " a " } }), false, true, std::nullopt, "T[  ]I[]I[ a]" },
        { P({ { false, "xxaxy" } }), true, true, std::string("xy"), "T[a]" },
        { P({ { false, "xxaxy" } }), true, true, std::string(""), "T[xxaxy]" },
        { P({ { false, "\t\n\v\f\r x" } }), true, true, std::nullopt, "T[x]" },
        { P({ { false, "a" }, { true, "" }, { false, "b" } }), true, true, std::nullopt, "T[a]I[]T[b]" },
        { P({ { false, "   " } }), true, true, std::nullopt, "" },
        { P({ { true, "" }, { false, "a" }, { true, "" } }), true, true, std::nullopt, "T[a]" },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(show(string_parts_strip(r.in, r.left, r.right, r.chars)), r.want) << show(r.in);
    }
}

// Only ASCII letters change case. The two bytes of \xC3\xA9 pass through untouched, so multi-byte
// text isn't damaged.
TEST(JinjaString, CaseMappings) {
    EXPECT_EQ(string_parts_text(string_parts_upper(string_parts_from("\xC3\xA9", false))), "\xC3\xA9");
    EXPECT_EQ(string_parts_text(string_parts_upper(string_parts_from("ab\xC3\xA9z", false))), "AB\xC3\xA9Z");
    EXPECT_EQ(show(string_parts_lower(P({ { true, "AbC" }, { false, "D1" } }))), "I[abc]T[d1]");
    // each part starts a new word
    EXPECT_EQ(show(string_parts_capitalize(P({ { false, "Hello " }, { true, "wORLD" } }))), "T[Hello ]I[World]");
    EXPECT_EQ(show(string_parts_title(P({ { false, "ab\tcD eF" }, { true, "gh" } }))), "T[Ab\tCd Ef]I[Gh]");
    EXPECT_EQ(string_parts_text(string_parts_capitalize(string_parts_from("", false))), "");
    // Only whitespace or a new part begins a word for title case: the 'r' after the hyphen stays
    // small, and in "3d" the digit takes the first place, so the 'd' does too.
    EXPECT_EQ(string_parts_text(string_parts_title(string_parts_from("x-ray 3d", false))), "X-ray 3d");
    // Text without letters passes both tests, because they look for a letter of the opposite case
    // and do not require one of their own.
    EXPECT_TRUE(string_parts_is_lower(string_parts_from("123", false)));
    EXPECT_TRUE(string_parts_is_upper(string_parts_from("123", false)));
    EXPECT_FALSE(string_parts_is_lower(P({ { false, "ab" }, { true, "C" } })));
    EXPECT_FALSE(string_parts_is_upper(P({ { false, "AB" }, { true, "c" } })));
    // transform keeps the part count and flags
    auto t = string_parts_transform(P({ { true, "a" }, { false, "" } }), [](const std::string & s) { return s + "!"; });
    // The function runs on empty parts too, which is how "" becomes "!".
    EXPECT_EQ(show(t), "I[a!]T[!]");
}

TEST(JinjaString, InputMarks) {
    string_parts list = P({ { false, "x" }, { false, "y" } });
    // Marks are inherited only when the source is input throughout. One template part is enough to
    // leave the list as it was, and the second call marks both parts.
    string_parts_inherit_input(list, P({ { true, "a" }, { false, "b" } }));
    EXPECT_EQ(show(list), "T[x]T[y]");
    string_parts_inherit_input(list, P({ { true, "a" }, { true, "b" } }));
    EXPECT_EQ(show(list), "I[x]I[y]");
    string_parts a = P({ { false, "t" } });
    string_parts_append(a, P({ { true, "i" }, { false, "u" } }));
    EXPECT_EQ(show(a), "T[t]I[i]T[u]");
    // Source and destination are the same list here, so a loop that reads the source while it
    // grows would never end or would read moved storage.
    string_parts_append(a, a); // appending a list to itself doubles it
    EXPECT_EQ(show(a), "T[t]I[i]T[u]T[t]I[i]T[u]");
    string_parts_mark_input(a);
    EXPECT_TRUE(string_parts_all_input(a));
}
