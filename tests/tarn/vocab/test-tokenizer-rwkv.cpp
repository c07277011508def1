// RWKV sessions: the longest match in the byte trie, escaped token texts, equal texts, and bytes
// that start no token (with and without an unknown token).
#include "tarn-log-capture.h"
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Ids follow the order of `texts`, so a test can write its expected ids as indexes. The unknown id
// goes into the record before `build()`, and the tokenizer is made last because it is constructed
// from the finished vocabulary. `run` then opens a session per call on that pair.
std::unique_ptr<tarn_vocab> rwkv_with(const std::vector<std::string> & texts, tarn_token unk) {
    vocab_builder b(TARN_VOCAB_TYPE_RWKV);
    for (const std::string & t : texts) {
        b.add(t);
    }
    b.rec().special_unk_id = unk;
    auto v = b.build();
    v->pimpl->tokenizer.reset(new llm_tokenizer_rwkv(*v));
    return v;
}

std::vector<tarn_token> run(const tarn_vocab & v, const std::string & text) {
    // The cast is unchecked, so `v` has to come from `rwkv_with`.
    llm_tokenizer_rwkv_session session(v, static_cast<const llm_tokenizer_rwkv &>(*v.pimpl->tokenizer));
    std::vector<tarn_token> out;
    session.tokenize(text, out);
    return out;
}

struct rwkv_case {
    const char * name;
    std::vector<std::string> tokens;   // id = index; id 0 is the unknown token
    std::string text;
    std::vector<tarn_token> expected;
};

TEST(TokenizerRwkv, EdgeTable) {
    // For "abd" with a, abc, b and d, the walk reaches "ab", where no token ends, and falls back
    // to "a" (1), then goes on with "b" (3) and "d" (4). For "acab" with ab and c, the first "a"
    // ends no token, so that one byte becomes id 0 before "c" (2) and "ab" (1).
    const std::vector<rwkv_case> cases = {
        {"longest match", {"<unk>", "a", "ab", "abc", "d"}, "abcab", {3, 2}},
        {"match then next", {"<unk>", "a", "ab", "abc", "d"}, "abd", {2, 4}},
        {"byte starting no token", {"<unk>", "a", "ab", "abc"}, "abd", {2, 0}},
        {"no partial token kept", {"<unk>", "a", "abc", "b", "d"}, "abd", {1, 3, 4}},
        {"escaped line feed", {"<unk>", "\\n", "x\\ty"}, "\nx\ty\n", {1, 2, 1}},
        {"hex escape", {"<unk>", "\\x41"}, "A", {1}},
        {"equal texts: the higher id", {"<unk>", "A", "\\x41", "\\x41"}, "AA", {3, 3}},
        {"path without any token", {"<unk>", "ab", "c"}, "acab", {0, 2, 1}},
        {"empty text", {"<unk>", "a"}, "", {}},
    };
    for (const rwkv_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = rwkv_with(c.tokens, 0);
        EXPECT_EQ(run(*v, c.text), c.expected);
    }
}

TEST(TokenizerRwkv, WithoutUnknownTokenBytesAreLeftOutOnce) {
    const auto v = rwkv_with({"ab", "c"}, TARN_TOKEN_NULL);
    tarn_log_capture log;
    // Here "ab" is id 0 and "c" is id 1; "x" and the first "a" are dropped.
    EXPECT_EQ(run(*v, "xacab"), (std::vector<tarn_token>{1, 0}));
    EXPECT_EQ(run(*v, "zz"), (std::vector<tarn_token>{}));
    // Both calls drop bytes, each in its own session, so the memory of having warned must outlive
    // a session.
    EXPECT_EQ(log.warnings().size(), 1u);
}

}   // namespace
