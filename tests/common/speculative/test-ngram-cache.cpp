// N-gram count caches: counting, drafting with thresholds, merging and lookup-cache files.
#include "speculative/ngram-cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {

common_ngram_key key_of(std::vector<tarn_token> t) { return common_ngram_key(t.data(), (int) t.size()); }

// The process id keeps test processes running at the same time from writing to each other's files.
std::string temp_path(const char * stem) {
    return (std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(getpid()))).string();
}

// Replaces the file with the words in host byte order, less the last cut_bytes, so that a file can
// end inside a word. cut_bytes must not exceed the size of the words, as the unsigned subtraction
// would wrap.
void write_bytes(const std::string & path, const std::vector<int32_t> & words, size_t cut_bytes = 0) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(words.data()), (std::streamsize)(words.size() * 4 - cut_bytes));
}

// What drafting from these caches proposes after `tokens` (sizes 1 to 2 unless given).
std::vector<tarn_token> draft_from(const std::vector<tarn_token> & tokens, const common_ngram_cache & ctx,
                                   const common_ngram_cache & dyn, const common_ngram_cache & stat, int n_draft = 2,
                                   int size_min = 1, int size_max = 2) {
    // Drafting expects the draft to hold exactly the last known token and appends to it. That
    // token counts towards n_draft, so 2 allows one proposal, and it is stripped from the result.
    std::vector<tarn_token> draft = {tokens.back()};
    common_ngram_cache_draft(tokens, draft, n_draft, size_min, size_max, ctx, dyn, stat);
    return std::vector<tarn_token>(draft.begin() + 1, draft.end());
}

const common_ngram_cache empty;

}   // namespace

TEST(NgramCache, UpdateCountsTheTail) {
    common_ngram_cache cache;
    const std::vector<tarn_token> t = {10, 11, 12};
    // Sizes 1 to 4 are asked for, but an n-gram is counted only with a token after it. Three
    // tokens therefore give two 1-grams and one 2-gram, and nothing longer.
    common_ngram_cache_update(cache, 1, 4, t, 3, false);
    ASSERT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.at(key_of({10})), (common_ngram_token_counts{{11, 1}}));
    EXPECT_EQ(cache.at(key_of({11})), (common_ngram_token_counts{{12, 1}}));
    EXPECT_EQ(cache.at(key_of({10, 11})), (common_ngram_token_counts{{12, 1}}));

    // Updating does not detect tokens it has already counted: passing the same three as new again
    // raises each count to 2. Callers must pass only the number of tokens really added, and 0
    // leaves the cache as it was.
    common_ngram_cache_update(cache, 1, 4, t, 3, false);
    EXPECT_EQ(cache.at(key_of({10, 11})), (common_ngram_token_counts{{12, 2}}));
    const common_ngram_cache before = cache;
    common_ngram_cache_update(cache, 1, 4, t, 0, false);
    EXPECT_EQ(cache, before);
}

TEST(NgramCache, LaxThresholdRows) {
    const std::vector<tarn_token> tail = {1, 2, 3};
    // position 1 (2-gram) with {x: 1, y: 1}: sample size 2, 50 percent -> the first met is proposed
    common_ngram_cache ctx;
    ctx[key_of({2, 3})] = {{7, 1}, {8, 1}};
    // A tie goes to whichever token the map iterates first, so the expected one is read from the
    // map instead of being written down.
    const tarn_token first = ctx.at(key_of({2, 3})).begin()->first;
    EXPECT_EQ(draft_from(tail, ctx, empty, empty, 2), std::vector<tarn_token>{first});
    // position 0 (1-gram) with {x: 1}: sample size 1 is too small
    common_ngram_cache ctx1;
    ctx1[key_of({3})] = {{7, 1}};
    EXPECT_TRUE(draft_from(tail, ctx1, empty, empty, 2).empty());
}

TEST(NgramCache, StaticWeightsAndFallback) {
    const std::vector<tarn_token> tail = {1, 2, 3};
    // weight 100 (count 1 x static 1) beats 99: the winner's share is too small, nothing is drafted
    common_ngram_cache ctx;
    ctx[key_of({2, 3})] = {{7, 1}, {8, 99}};
    common_ngram_cache stat;
    stat[key_of({2, 3})] = {{7, 1}};
    // The share is taken from the plain counts: 7 has 1 of 100 samples. Its weighted share, 100 of
    // 199, would have passed the 50 percent that suffices in the test above.
    EXPECT_TRUE(draft_from(tail, ctx, empty, stat, 2).empty());
    common_ngram_cache stat_other;
    stat_other[key_of({2, 3})] = {{9, 1}};   // 7 not weighted: 8 wins by count
    EXPECT_EQ(draft_from(tail, ctx, empty, stat_other, 2), std::vector<tarn_token>{8});

    // 30,000 x 100 x 1,000 does not fit 32 bits: it must still beat 20,000
    common_ngram_cache big;
    // The product is 3,000,000,000, above the signed 32-bit maximum of 2,147,483,647; wrapped, it
    // would turn negative and 8 would win. The share of 7 is 30,000 of 50,000, or 60 percent, so
    // only the weighting decides this case.
    big[key_of({2, 3})] = {{7, 30000}, {8, 20000}};
    common_ngram_cache big_stat;
    big_stat[key_of({2, 3})] = {{7, 1000}};
    EXPECT_EQ(draft_from(tail, big, empty, big_stat, 2), std::vector<tarn_token>{7});

    // static cache alone
    common_ngram_cache s1;
    // Three of 4 samples is 75 percent. The next two caches mark the limits: 1 of 2 is still
    // proposed, while a single sample is too few even at 100 percent.
    s1[key_of({2, 3})] = {{7, 3}, {8, 1}};
    EXPECT_EQ(draft_from(tail, empty, empty, s1, 2), std::vector<tarn_token>{7});
    common_ngram_cache s2;
    s2[key_of({2, 3})] = {{7, 1}, {8, 1}};
    EXPECT_EQ(draft_from(tail, empty, empty, s2, 2), std::vector<tarn_token>{s2.at(key_of({2, 3})).begin()->first});
    common_ngram_cache s3;
    s3[key_of({2, 3})] = {{7, 1}};
    EXPECT_TRUE(draft_from(tail, empty, empty, s3, 2).empty());
}

TEST(NgramCache, DynamicUsesStrictTableAndDraftStopsEarly) {
    const std::vector<tarn_token> tail = {1, 2, 3};
    common_ngram_cache dyn;
    dyn[key_of({3})] = {{4, 3}};   // position 0 strict: needs 4 samples
    EXPECT_TRUE(draft_from(tail, empty, dyn, empty, 4).empty());
    // Four samples, all for token 4, meet the strict minimum that three missed.
    dyn[key_of({3})] = {{4, 4}};
    // 3 -> 4 is proposed, then nothing follows 4: one token although 3 were allowed
    EXPECT_EQ(draft_from(tail, empty, dyn, empty, 4), std::vector<tarn_token>{4});
}

TEST(NgramCache, SizesLongerThanTheSequenceAreSkipped) {
    const std::vector<tarn_token> two = {5, 6};
    common_ngram_cache ctx;
    // Only sizes 1 and 2 fit into two tokens, so 3 and 4 are passed over. The 2-gram 5, 6 is not
    // in the cache, which leaves the 1-gram 6 with its two samples for 9.
    ctx[key_of({6})] = {{9, 2}};
    EXPECT_EQ(draft_from(two, ctx, empty, empty, 2, 1, 4), std::vector<tarn_token>{9});
    // fewer than two tokens: nothing
    EXPECT_TRUE(draft_from({6}, ctx, empty, empty, 2, 1, 4).empty());
}

TEST(NgramCache, DraftNeedsOneGivenToken) {
    // The statement runs in a child process, so the abort does not end the test run. The pattern
    // is a regular expression matched against the child's error output, hence the escaped
    // parentheses.
    EXPECT_DEATH(
        {
            std::vector<tarn_token> draft;
            common_ngram_cache_draft({1, 2}, draft, 2, 1, 4, empty, empty, empty);
        },
        "draft.size\\(\\) == 1");
}

TEST(NgramCache, MergeRows) {
    common_ngram_cache a;
    a[key_of({1})] = {{2, 1}, {3, 2}};
    common_ngram_cache target;
    common_ngram_cache_merge(target, a);
    EXPECT_EQ(target, a);
    common_ngram_cache b;
    b[key_of({1})] = {{3, 5}, {4, 1}};
    b[key_of({9})] = {{9, 9}};
    // Counts of a token known on both sides are added, here 2 + 5 = 7 for token 3, while new
    // tokens and new keys are inserted.
    common_ngram_cache_merge(target, b);
    EXPECT_EQ(target.at(key_of({1})), (common_ngram_token_counts{{2, 1}, {3, 7}, {4, 1}}));
    EXPECT_EQ(target.at(key_of({9})), (common_ngram_token_counts{{9, 9}}));
}

TEST(NgramCache, SaveLoadRoundTripPrivateAndAtomic) {
    // The fixed seed makes the tokens the same in every run. With only 50 values among 5000
    // tokens, n-grams repeat, so the file holds keys with several followers and counts above 1.
    std::mt19937 rng(1234);
    std::vector<tarn_token> tokens(5000);
    for (auto & t : tokens) {
        t = (tarn_token) (rng() % 50);
    }
    common_ngram_cache cache;
    common_ngram_cache_update(cache, 1, 4, tokens, (int) tokens.size(), false);
    const std::string path = temp_path("lookup-cache");
    ASSERT_TRUE(common_ngram_cache_save(cache, path));
    EXPECT_EQ(common_ngram_cache_load(path), cache);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; the owner alone may read and write the cache.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // no temporary file left beside it
    size_t n_beside = 0;
    for (const auto & e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
        // rfind from position 0 is a prefix test, so a leftover named after the saved file plus a
        // suffix would be counted too. The expected 1 is the saved file itself.
        n_beside += e.path().filename().string().rfind(std::filesystem::path(path).filename().string(), 0) == 0;
    }
    EXPECT_EQ(n_beside, 1u);
    std::remove(path.c_str());

    // a directory that does not exist: reported, not silent
    EXPECT_FALSE(common_ngram_cache_save(cache, "/nonexistent-dir/lookup.bin"));
}

TEST(NgramCache, LoadRejectsMalformedFiles) {
    const std::string path = temp_path("lookup-bad");
    write_bytes(path, {});
    EXPECT_TRUE(common_ngram_cache_load(path).empty());
    // A record is a key of four words, the number of pairs, then token and count for each pair.
    // Here 32 bytes less 3 leave 29: one full record of 28 bytes and a single stray byte, which is
    // ignored.
    write_bytes(path, {1, -1, -1, -1, 1, 5, 2, 7}, 3);   // trailing fragment shorter than a key
    EXPECT_EQ(common_ngram_cache_load(path).size(), 1u);

    struct row {
        std::vector<int32_t> words;
        size_t cut;
        const char * condition;
    };
    // Each file breaks the record at a different field. The fourth announces two pairs but holds
    // only 5 with count 1, so reading the second token fails.
    const std::vector<row> rows = {
        {{1, -1, -1, -1}, 0, "hashmap_file.read(ntokensc, sizeof(int32_t))"},   // ends right after a key
        {{1, -1, -1, -1, 0}, 0, "ntokens > 0"},
        {{1, -1, -1, -1, 1, 5}, 0, "hashmap_file.read(countc, sizeof(int32_t))"},   // cut inside a pair
        {{1, -1, -1, -1, 2, 5, 1}, 0, "hashmap_file.read(tokenc, sizeof(tarn_token))"},
        {{1, -1, -1, -1, 1, 5, 0}, 0, "count > 0"},
    };
    for (const auto & r : rows) {
        write_bytes(path, r.words, r.cut);
        try {
            common_ngram_cache_load(path);
            ADD_FAILURE() << "accepted: " << r.condition;
        } catch (const std::runtime_error & e) {
            // The message has to contain the text of the failed check, so rewording a check in the
            // loader means changing its row here.
            EXPECT_NE(std::string(e.what()).find(r.condition), std::string::npos) << e.what();
        }
    }
    std::remove(path.c_str());

    try {
        // A missing file is reported with a different exception type from a malformed one, and the
        // message names the path.
        common_ngram_cache_load("/nonexistent/lookup.bin");
        ADD_FAILURE() << "missing file accepted";
    } catch (const std::ios_base::failure & e) {
        EXPECT_NE(std::string(e.what()).find("Unable to open file /nonexistent/lookup.bin"), std::string::npos);
    }
}
