// Prefix tree over code points or token ids, and the failure-link automaton built from it.
#include "grammar/trie.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using M = common_trie_match;

TEST(Trie, InsertIdsFollowFirstInsertion) {
    common_trie t;
    // The root exists before the first insertion. At the end there are four nodes: the root, "a",
    // "ab" and "b". Inserting "a" last gives a new id but no new node, as its path was already
    // there.
    EXPECT_EQ(t.nodes.size(), 1u);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.insert("ab"), 0);
    EXPECT_EQ(t.insert("b"), 1);
    EXPECT_EQ(t.insert("ab"), 0);
    EXPECT_EQ(t.count, 2);
    EXPECT_EQ(t.insert("a"), 2);   // a prefix of an earlier pattern gets its own id
    EXPECT_EQ(t.nodes.size(), 4u);
}

TEST(Trie, InsertStopsAtFirstBadByte) {
    common_trie t;
    // 0xFF can't begin a UTF-8 character, so decoding ends there and the two z after it are never
    // reached. The pattern is shortened, not refused, and so the clean spelling below gets the
    // same id and the count stays 1.
    const int id = t.insert(std::string("a\xC3\xA9\xFFzz"));
    // only "a" and U+00E9 are inserted: the path root -> a -> U+00E9 ends in the pattern
    EXPECT_EQ(t.nodes.size(), 3u);
    EXPECT_EQ(t.insert(std::string("a\xC3\xA9")), id);
    EXPECT_EQ(t.count, 1);
}

TEST(Trie, EmptyPatternMarksRootOnly) {
    common_trie t;
    EXPECT_EQ(t.insert("x"), 0);
    EXPECT_EQ(t.insert(""), 1);
    EXPECT_EQ(t.insert(std::string("\x80"
                                   "abc")),
              1);   // starts with a bad byte: the empty pattern
    // The second empty pattern was given id 1 again, stored at the root. match_at() ignores it, or
    // "y" would be a complete match, whereas the automaton does report it as the output of its
    // start state.
    EXPECT_EQ(t.nodes[0].value, 1);
    EXPECT_EQ(t.match_at("y", 0), M::none);
    common_trie_automaton a(std::move(t));
    EXPECT_EQ(a.output[0], 1);
}

TEST(Trie, MatchAtTable) {
    // The rows below hold pointers to these tries, so they must stay alive as long as the table.
    const common_trie a_ab = common_trie_from_strings({"a", "ab"});
    const common_trie ab = common_trie_from_strings({"ab"});
    struct row {
        const common_trie * trie;
        std::string text;
        size_t pos;
        M expected;
    };
    const row rows[] = {
        {&a_ab, "abc", 0, M::complete},   // the shortest pattern wins
        {&ab, "a", 0, M::partial},
        {&ab, "ax", 0, M::none},
        {&ab, "ab", 2, M::none},
        {&ab, "ab", 9, M::none},
        {&ab, "xab", 1, M::complete},
        {&ab, std::string("a\xFF"), 0, M::partial},   // decoding stops inside a path
        {&ab, std::string("\xFF"), 0, M::none},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(r.trie->match_at(r.text, r.pos), r.expected) << r.text << " @" << r.pos;
    }
}

TEST(Trie, MatchAtMultiByteDelimiter) {
    const common_trie t = common_trie_from_strings({"\xE2\x86\x92x"});
    EXPECT_EQ(t.match_at("\xE2\x86\x92x", 0), M::complete);
    EXPECT_EQ(t.match_at("\xE2\x86\x92", 0), M::partial);
    EXPECT_EQ(t.match_at("\xE2\x86", 0), M::none);   // an incomplete character is no symbol at all
}

TEST(TrieAutomaton, HeShe) {
    // After "she" both patterns end at the same place. The state reports only one id, that of the
    // longer pattern: 1 for "she" and not 0 for "he".
    common_trie_automaton a(common_trie_from_strings({"he", "she"}));
    size_t state = 0;
    for (char c : std::string("she")) {
        state = a.step(state, (uint32_t) c);
    }
    EXPECT_EQ(a.output[state], 1);
}

TEST(TrieAutomaton, BuildTakesTrieNodes) {
    common_trie t = common_trie_from_strings({"ab", "b"});
    const size_t n = t.nodes.size();
    common_trie_automaton a(std::move(t));
    // The constructor takes the nodes over instead of copying them, so the trie handed in must not
    // be used for matching afterwards.
    EXPECT_TRUE(t.nodes.empty());
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.order.front(), 0u);
    EXPECT_EQ(a.order.size(), n);
    EXPECT_EQ(a.symbol_set, (std::set<uint32_t>{'a', 'b'}));
    // unknown symbols lead back to the start from any state
    for (size_t s = 0; s < a.size(); ++s) {
        EXPECT_EQ(a.step(s, 'z'), 0u);
    }
}

TEST(TrieAutomaton, TokenSequences) {
    // The token -1 is stored as the unsigned symbol 0xFFFFFFFF, so step() needs the same cast. In
    // the input 5 is unknown and stays at the start; then 7, -1, 9 completes both sequences at
    // once.
    common_trie_automaton a(common_trie_from_sequences({{7, -1, 9}, {-1, 9}}));
    EXPECT_TRUE(a.symbol_set.count(0xFFFFFFFFu));
    size_t state = 0;
    int last = -1;
    for (int32_t tok : {5, 7, -1, 9}) {
        state = a.step(state, (uint32_t) tok);
        last = a.output[state];
    }
    EXPECT_EQ(last, 0);   // the longer pattern ends here too
}

// ---- differential checks against brute force ----

std::string random_text(std::mt19937 & rng, size_t max_len) {
    std::uniform_int_distribution<size_t> len(0, max_len);
    // Only three letters are used, so that short patterns and texts overlap often. With a whole
    // alphabet, shared prefixes and suffixes would be rare.
    std::uniform_int_distribution<int> letter(0, 2);
    std::string s(len(rng), 'a');
    for (auto & c : s) {
        c = (char) ('a' + letter(rng));
    }
    return s;
}

std::vector<std::string> random_patterns(std::mt19937 & rng) {
    std::vector<std::string> pats;
    std::uniform_int_distribution<int> count(1, 6);
    std::uniform_int_distribution<int> kind(0, 9);
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
        // One draw in ten gives the empty pattern, two a duplicate and two a prefix; the rest are
        // random. While the list is empty there is nothing to copy, so those draws fall through to
        // a random text.
        const int k = kind(rng);
        if (k == 0) {
            pats.push_back("");   // the empty pattern
        } else if (k <= 2 && !pats.empty()) {
            pats.push_back(pats[rng() % pats.size()]);   // a duplicate
        } else if (k <= 4 && !pats.empty()) {
            // p refers into the vector that is about to grow. substr() makes its own string before
            // push_back() can move the elements, so p is not read after that. Half of "abc" is
            // "a", and half of "a" is the empty pattern.
            const std::string & p = pats[rng() % pats.size()];
            pats.push_back(p.substr(0, p.size() / 2));   // a prefix of another
        } else {
            pats.push_back(random_text(rng, 4));
        }
    }
    return pats;
}

bool starts_with(const std::string & s, const std::string & prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string & s, const std::string & suffix) {
    // The length check must come first: for a longer suffix the unsigned subtraction would wrap
    // round and compare() would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

M brute_match(const std::vector<std::string> & pats, const std::string & text, size_t pos) {
    if (pos >= text.size()) {
        return M::none;
    }
    const std::string rest = text.substr(pos);
    // Complete matches need a pass of their own before partial ones. With the patterns "abc" and
    // "a" and the text "ab", a single pass would stop at "abc" and answer partial, although "a" is
    // already complete.
    for (const auto & p : pats) {
        if (!p.empty() && starts_with(rest, p)) {
            return M::complete;
        }
    }
    for (const auto & p : pats) {
        if (starts_with(p, rest)) {
            return M::partial;
        }
    }
    return M::none;
}

TEST(TrieDifferential, MatchAt) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 400; ++round) {
        const auto pats = random_patterns(rng);
        const common_trie t = common_trie_from_strings(pats);
        for (int k = 0; k < 10; ++k) {
            const std::string text = random_text(rng, 8);
            // The positions go up to one past the end of the text, where the answer must be none
            // and no byte may be read.
            for (size_t pos = 0; pos <= text.size() + 1; ++pos) {
                ASSERT_EQ(t.match_at(text, pos), brute_match(pats, text, pos))
                    << "round " << round << " text " << text << " pos " << pos;
            }
        }
    }
}

TEST(TrieDifferential, AutomatonStepAndOutput) {
    std::mt19937 rng(99);
    for (int round = 0; round < 400; ++round) {
        const auto pats = random_patterns(rng);
        std::map<std::string, int> ids;
        for (const auto & p : pats) {
            // emplace() leaves an existing entry alone, and the size is read before the insertion.
            // "b", "a", "b" thus gives b the id 0 and a the id 1, as insert() numbers them.
            ids.emplace(p, (int) ids.size());   // first insertion decides the id
        }
        common_trie_automaton a(common_trie_from_strings(pats));
        ASSERT_EQ(a.count, (int32_t) ids.size());

        // symbol path of every state
        std::vector<std::string> path(a.size());
        // This relies on order listing a parent before its children: path[n] must be finished when
        // the child's path is built from it. The root keeps the empty path.
        for (size_t n : a.order) {
            for (const auto & [sym, child] : a.nodes[n].children) {
                path[child] = path[n] + (char) sym;
            }
        }

        const std::string text = random_text(rng, 20);
        size_t state = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            state = a.step(state, (uint32_t) (unsigned char) text[i]);
            const std::string so_far = text.substr(0, i + 1);
            // the state stands for the longest suffix that is a prefix of some pattern
            std::string expected_path;
            // Suffixes are tried from the longest down, so the first hit is the answer. If none
            // fits, the expected path stays empty, which stands for the start state.
            for (size_t len = so_far.size(); len > 0; --len) {
                const std::string suffix = so_far.substr(so_far.size() - len);
                bool prefix_of_some = false;
                for (const auto & p : pats) {
                    prefix_of_some = prefix_of_some || starts_with(p, suffix);
                }
                if (prefix_of_some) {
                    expected_path = suffix;
                    break;
                }
            }
            ASSERT_EQ(path[state], expected_path) << "round " << round << " text " << text << " at " << i;
            // output: the longest pattern that ends here, the empty one included
            int expected_out = -1;
            size_t best = 0;
            for (const auto & [p, id] : ids) {
                // The empty pattern ends everywhere but has length 0, which is not greater than
                // the initial best. The test for a negative id lets it in, and any longer pattern
                // then replaces it. Ties can't occur, since two different patterns ending at the
                // same place differ in length.
                if (ends_with(so_far, p) && (expected_out < 0 || p.size() > best)) {
                    expected_out = id;
                    best = p.size();
                }
            }
            ASSERT_EQ(a.output[state], expected_out) << "round " << round << " text " << text << " at " << i;
        }
    }
}

}   // namespace
