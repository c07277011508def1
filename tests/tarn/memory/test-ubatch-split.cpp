// Cutting a validated batch into micro-batches: the three rules on worked examples, a property
// check over seeded random batches, placeholder micro-batches and the debug print.
#include "memory/tarn-batch.h"

#include "tarn-log-capture.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct tok {
    tarn_pos pos;
    std::vector<tarn_seq_id> seqs;
    bool out = false;
};

// Token ids are 100 plus the entry's index, so a test can tell from a token in a micro-batch which
// entry it came from: id 103 is entry 3. The embedding width of 4 matters just to the tests that
// turn entries into embeddings.
tarn_batch_ext make_batch(const std::vector<tok> & toks, uint32_t n_seq_max = 8) {
    tarn_batch_ext b;
    b.capacity = toks.size();
    b.n_embd = 4;
    b.n_embd_alt = 4;
    b.n_seq_max = n_seq_max;
    b.n_vocab = 1000;
    b.n_pos_per_embd = 1;
    for (size_t i = 0; i < toks.size(); i++) {
        tarn_batch_ext_entry e;
        e.token = (tarn_token) (100 + i);
        e.pos[0] = toks[i].pos;
        e.seq_ids = toks[i].seqs;
        e.output = toks[i].out;
        b.entries.push_back(e);
    }
    return b;
}

// Gives the batch entries a micro-batch took, in micro-batch order. A refused split comes back
// with null data, so that case turns into an empty list instead of a null dereference.
std::vector<int32_t> idxs_of(const tarn_ubatch & u) { return u.data ? u.data->batch_idxs : std::vector<int32_t>{}; }

// One sequence per token, one after another.
std::vector<tok> interleaved_two(int per_seq) {
    // With per_seq = 3, entries 0, 2, 4 belong to sequence 0 and entries 1, 3, 5 to sequence 1;
    // the expected index lists below rest on this layout.
    std::vector<tok> t;
    for (int i = 0; i < per_seq; i++) {
        t.push_back({i, {0}});
        t.push_back({i, {1}});
    }
    return t;
}

class Split : public ::testing::Test {
protected:
    tarn_vocab vocab;
};

}   // namespace

TEST_F(Split, InOrder) {
    tarn_batch_ext b = make_batch({{0, {0}}, {1, {0}}, {2, {0}}, {3, {0}}, {4, {0}}});
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    std::vector<std::vector<int32_t>> got;
    // An empty micro-batch marks the end of the batch, which is why n_tokens is the loop
    // condition. Five tokens cut by 2 give sizes 2, 2 and 1.
    for (tarn_ubatch u = a.split_in_order(2); u.n_tokens > 0; u = a.split_in_order(2)) {
        // The in-order rule counts each token as a run of its own, so n_seqs equals n_tokens even
        // though these tokens share sequence 0.
        EXPECT_EQ(u.n_seq_tokens, 1u);
        EXPECT_EQ(u.n_seqs, u.n_tokens);
        EXPECT_FALSE(u.equal_seqs());
        got.push_back(idxs_of(u));
    }
    EXPECT_EQ(got, (std::vector<std::vector<int32_t>>{{0, 1}, {2, 3}, {4}}));
    EXPECT_EQ(a.get_n_used(), 5u);
}

TEST_F(Split, EqualInterleavedSequences) {
    tarn_batch_ext b = make_batch(interleaved_two(3));
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));

    // Room for 4 shared by two sequence sets gives two tokens each. The rows are grouped by
    // sequence rather than by batch order, hence entries 0, 2 and then 1, 3.
    tarn_ubatch u = a.split_equal(4, false, 0);
    EXPECT_TRUE(u.equal_seqs());
    EXPECT_EQ(u.n_seqs, 2u);
    EXPECT_EQ(u.n_seq_tokens, 2u);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{0, 2, 1, 3}));   // sequence 0's pair first
    EXPECT_EQ(u.n_seqs_unq, 2u);
    EXPECT_EQ(u.seq_id_unq[1], 1);

    // One token per sequence remains, so the run length drops to 1 although the limit would allow
    // 2; after that the split has nothing left to hand out.
    u = a.split_equal(4, false, 0);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(u.n_seq_tokens, 1u);
    EXPECT_EQ(a.split_equal(4, false, 0).n_tokens, 0u);

    // with room for one token only one set is collected
    a.split_reset();
    // The reset made the used entries available again, so the split starts over at entry 0.
    u = a.split_equal(1, false, 0);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{0}));
    EXPECT_EQ(u.n_seqs, 1u);
}

TEST_F(Split, EqualSequentialSkipsAGap) {
    // Entries 0 and 2 are sequence 0, entries 1 and 3 sequence 2. The sequential form joins
    // consecutive sequence ids, and id 1 is absent, so the two sequences land in separate
    // micro-batches despite room for 8.
    tarn_batch_ext b = make_batch({{0, {0}}, {0, {2}}, {1, {0}}, {1, {2}}});
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    tarn_ubatch u = a.split_equal(8, true, 0);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{0, 2}));
    u = a.split_equal(8, true, 0);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{1, 3}));
}

// With a stream map, `sequential` asks for consecutive streams in ascending sequence order.
TEST_F(Split, EqualSequentialFollowsTheStreamMap) {
    struct map_case {
        const char * name;
        // Indexed by sequence id: in {0, 2, 1, 3}, sequence 2 is on stream 1.
        std::vector<uint32_t> seq_stream;
        std::vector<std::vector<int32_t>> want;   // each micro-batch's entries
    };
    const map_case cases[] = {
        {"sequences 0 and 2 on streams 0 and 1", {0, 2, 1, 3}, {{0, 1}}},
        {"sequences 0 and 2 on streams 0 and 2", {0, 1, 2, 3}, {{0}, {1}}},
        {"sequence 2 on the stream before 0's", {1, 2, 0, 3}, {{0}, {1}}},
    };
    for (const map_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Both tokens would fit one micro-batch of 8, so the map alone decides. Streams 0 then 1
        // are consecutive and join; 0 then 2 leaves a gap, and 1 then 0 runs downwards, so those
        // two cases split.
        tarn_batch_ext b = make_batch({{0, {0}}, {0, {2}}});
        tarn_batch_allocr a(1, false);
        ASSERT_TRUE(a.init(b, vocab, false));
        std::vector<std::vector<int32_t>> got;
        // The same map is passed on each call, as the split takes it as an argument rather than at
        // init.
        for (tarn_ubatch u = a.split_equal(8, true, 0, &c.seq_stream); u.n_tokens > 0;
             u = a.split_equal(8, true, 0, &c.seq_stream)) {
            got.push_back(idxs_of(u));
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Split, EqualSequentialRefusesCoupledSequences) {
    // Entry 0 lists sequences 0 and 1 together, which couples them; that alone is enough for the
    // sequential form to refuse the batch.
    tarn_batch_ext b = make_batch({{0, {0, 1}}, {1, {0}}});
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    // Capturing has to start before the split so that its error line is recorded. The comparison
    // below takes the full list, so a second error would fail the test too.
    tarn_log_capture log;
    tarn_ubatch u = a.split_equal(4, true, 0);
    EXPECT_EQ(u.n_tokens, 0u);
    EXPECT_EQ(u.data, nullptr);
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{"split_equal: sequential split is not supported when there are coupled "
                                       "sequences in the input batch (you may need to use the -kvu flag)\n"});
}

TEST_F(Split, EqualKeepsATail) {
    // One sequence of n tokens, and the sizes expected when it is cut to the end. For {7, 5, 3},
    // taking 5 would leave 2, one short of the tail of 3, so one is given back and the cut is 4
    // then 3.
    struct tail_case {
        int n;
        uint32_t n_ubatch, n_keep_tail;
        std::vector<uint32_t> sizes;
    };
    const std::vector<tail_case> cases = {
        {7, 5, 3, {4, 3}},   // 5 + 2 > 5: one token given back
        {6, 5, 3, {3, 3}},   // remainder 1 is short: two given back
        {6, 5, 0, {5, 1}},   // no tail kept
        {7, 5, 2, {5, 2}},   // remainder 2 is not short
        {6, 8, 3, {6}},      // whole sequence fits
        {9, 5, 3, {5, 4}},   // remainder 4 is long enough
    };
    for (const tail_case & c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " tokens, n_ubatch " + std::to_string(c.n_ubatch) + ", tail " +
                     std::to_string(c.n_keep_tail));
        std::vector<tok> t;
        for (int i = 0; i < c.n; i++) {
            t.push_back({i, {0}});
        }
        tarn_batch_ext b = make_batch(t);
        tarn_batch_allocr a(1, false);
        ASSERT_TRUE(a.init(b, vocab, false));
        std::vector<uint32_t> sizes;
        for (tarn_ubatch u = a.split_equal(c.n_ubatch, true, c.n_keep_tail); u.n_tokens > 0;
             u = a.split_equal(c.n_ubatch, true, c.n_keep_tail)) {
            sizes.push_back(u.n_tokens);
        }
        EXPECT_EQ(sizes, c.sizes);
        // Tokens given back to keep a tail must turn up in a later micro-batch, so the used count
        // still reaches n.
        EXPECT_EQ(a.get_n_used(), (uint32_t) c.n);
    }
}

TEST_F(Split, EqualDropsALaterShortSet) {
    // sequence 0 has 6 tokens, sequence 1 has 3: with room for 4, two each are taken, leaving
    // sequence 1 a remainder of 1 below the tail of 2, so only sequence 0 stays
    std::vector<tok> t;
    for (int i = 0; i < 6; i++) {
        t.push_back({i, {0}});
    }
    for (int i = 0; i < 3; i++) {
        t.push_back({i, {1}});
    }
    tarn_batch_ext b = make_batch(t);
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    tarn_ubatch u = a.split_equal(4, false, 2);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(u.n_seqs, 1u);
    // The two tokens gathered for sequence 1 were dropped from the micro-batch, so they must not
    // count as used; otherwise no later split could pick them up.
    EXPECT_EQ(a.get_n_used(), 2u);
}

TEST_F(Split, EqualTailMustBeBelowTheMicroBatch) {
    tarn_batch_ext b = make_batch({{0, {0}}, {1, {0}}});
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    // The limit has to be strictly above the tail, and 2 against 2 breaks that. The death test
    // runs the call in a child process and matches the assertion text on its stderr, so the abort
    // doesn't end this process.
    EXPECT_DEATH(a.split_equal(2, true, 2), "n_ubatch > n_keep_tail");
}

TEST_F(Split, BySequenceSet) {
    // The sequence sets are {0, 1}, {0}, {1}, {0}. Entry 0 starts the micro-batch and entry 1
    // narrows the set to sequence 0, so entry 2 no longer fits while entry 3 does. Without the
    // narrowing, entry 2 would have matched {0, 1}.
    tarn_batch_ext b = make_batch({{0, {0, 1}}, {1, {0}}, {1, {1}}, {2, {0}}});
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    tarn_ubatch u = a.split_by_seq_set(8);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(u.n_seqs, 1u);
    EXPECT_TRUE(u.equal_seqs());
    EXPECT_EQ(u.n_seqs_unq, 2u);   // the first token lists both
    u = a.split_by_seq_set(8);
    EXPECT_EQ(idxs_of(u), (std::vector<int32_t>{2}));
    EXPECT_EQ(a.split_by_seq_set(8).n_tokens, 0u);
}

TEST_F(Split, MicroBatchCopiesOutliveTheNextBatch) {
    tarn_batch_ext b = make_batch({{0, {3}, true}, {1, {3}}, {2, {3}, true}});
    // Just one entry gets a flag, which is enough for the micro-batch to carry an entry_flag
    // array; no entry sets a decision group, so that pointer is expected to stay null.
    b.entries[1].entry_flag = 9;
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    tarn_ubatch u = a.split_in_order(2);
    const tarn_ubatch copy = u;

    // Running init on another batch replaces the allocator's own contents. The checks that follow
    // read through the earlier copy, so its pointers must not lead into storage that init reuses.
    tarn_batch_ext other = make_batch({{0, {1}}});
    ASSERT_TRUE(a.init(other, vocab, false));
    EXPECT_EQ(copy.n_tokens, 2u);
    EXPECT_EQ(copy.token[0], 100);
    EXPECT_EQ(copy.token[1], 101);
    EXPECT_EQ(copy.pos[1], 1);
    EXPECT_EQ(copy.seq_id[1][0], 3);
    EXPECT_EQ(copy.output[0], 1);
    ASSERT_NE(copy.entry_flag, nullptr);
    EXPECT_EQ(copy.entry_flag[1], 9);
    EXPECT_EQ(copy.decision_group, nullptr);
    EXPECT_EQ(copy.embd, nullptr);
    // seq_idx maps a sequence id to its place among the micro-batch's distinct sequences, with -1
    // for those absent. Sequence 3 is the sole one here, so it gets place 0.
    EXPECT_EQ(copy.seq_idx[3], 0);
    EXPECT_EQ(copy.seq_idx[0], -1);
}

TEST_F(Split, ReservePlaceholder) {
    tarn_batch_allocr a(4, false);
    // Four tokens for each of two sequences make 8 tokens without any init. The allocator was
    // built with 4 positions per token, hence 8 * 4 = 32 position slots below.
    tarn_ubatch u = a.ubatch_for_reserve(4, 2);
    EXPECT_EQ(u.n_tokens, 8u);
    EXPECT_EQ(u.n_seq_tokens, 4u);
    EXPECT_EQ(u.n_seqs, 2u);
    EXPECT_EQ(u.n_seqs_unq, 2u);
    EXPECT_EQ(u.n_pos, 4u);
    EXPECT_TRUE(u.equal_seqs());
    EXPECT_EQ(u.seq_id_unq[0], 0);
    EXPECT_EQ(u.seq_id_unq[1], 1);
    EXPECT_EQ(u.seq_idx[0], 0);
    EXPECT_EQ(u.seq_idx[1], 1);
    EXPECT_EQ(u.seq_idx[2], -1);
    ASSERT_NE(u.token, nullptr);
    EXPECT_EQ(u.data->pos.size(), 32u);
    EXPECT_EQ(u.seq_id[7], nullptr);
    EXPECT_EQ(u.embd, nullptr);
    EXPECT_EQ(u.type, nullptr);
    EXPECT_EQ(a.get_n_tokens(), 0u);
}

TEST_F(Split, MixedMicroBatchesCarryTypesOnlyWhenMixed) {
    tarn_batch_ext b = make_batch({{0, {0}}, {1, {0}}, {2, {0}}});
    // Entry 1 becomes an embedding between two plain tokens, so different cuts give token-only,
    // mixed and embedding-only micro-batches from one batch.
    b.entries[1].token = -1;
    b.entries[1].has_embd = true;
    b.n_embd_set = 4;
    b.embd_store = {1, 2, 3, 4};
    tarn_batch_allocr a(1, true);
    ASSERT_TRUE(a.init(b, vocab, false));

    tarn_ubatch u = a.split_in_order(1);   // a token alone
    EXPECT_EQ(u.type, nullptr);
    EXPECT_NE(u.token, nullptr);
    EXPECT_EQ(u.embd, nullptr);
    u = a.split_in_order(2);   // the embedding and a token
    ASSERT_NE(u.type, nullptr);
    EXPECT_TRUE(u.is_mixed());
    EXPECT_EQ(u.type[0], 1);
    EXPECT_EQ(u.type[1], 0);
    ASSERT_NE(u.embd, nullptr);
    EXPECT_EQ(u.embd[0], 1.0f);
    // Rows are 4 floats wide, so index 4 opens the second row. That row belongs to the plain token
    // and is expected to read as zero.
    EXPECT_EQ(u.embd[4], 0.0f);

    a.split_reset();
    // The result is dropped on purpose: this call uses up entry 0, so the next one holds just the
    // embedding.
    a.split_in_order(1);
    u = a.split_in_order(1);   // the embedding alone
    EXPECT_EQ(u.token, nullptr);
    EXPECT_NE(u.embd, nullptr);
    EXPECT_EQ(u.type, nullptr);
}

// Every rule on random batches: each token lands in exactly one micro-batch, no micro-batch is
// too large, equal splits hold equal runs of one sequence set each, out_ids lists the outputs in
// micro-batch order, and no set of a micro-batch leaves a short tail behind.
TEST_F(Split, PropertiesOnRandomBatches) {
    // The fixed seed repeats the same batches from run to run with the same standard library;
    // std::shuffle may order a group differently under another one.
    std::mt19937 rng(20240611);
    int checked = 0;
    for (int iter = 0; iter < 400; iter++) {
        const int n_seq = 1 + (int) (rng() % 6);
        std::vector<tok> t;
        // The next free position of each sequence, which keeps positions consecutive within a
        // sequence however the tokens are interleaved.
        std::vector<tarn_pos> next(n_seq, 0);
        // a shared prefix of coupled entries, then the sequences interleaved at random
        if (n_seq >= 2 && rng() % 2 == 0) {
            std::vector<tarn_seq_id> group;
            for (int s = 0; s < n_seq; s++) {
                // The size test puts sequences 0 and 1 in the group without a draw, so the prefix
                // really is coupled; each later sequence joins with an even chance.
                if (group.size() < 2 || rng() % 2 == 0) {
                    group.push_back(s);
                }
            }
            // Shuffling means the first id an entry lists need not be the lowest, which gives the
            // seq_id check below something to catch if the order is changed.
            std::shuffle(group.begin(), group.end(), rng);
            const int n_prefix = 1 + (int) (rng() % 3);
            for (int i = 0; i < n_prefix; i++) {
                t.push_back({i, group, rng() % 3 == 0});
            }
            // Members of the group go on after the shared prefix, while sequences outside it still
            // start at position 0.
            for (tarn_seq_id s : group) {
                next[s] = n_prefix;
            }
        }
        const int n_rest = (int) (rng() % 24);
        for (int i = 0; i < n_rest; i++) {
            const tarn_seq_id s = (tarn_seq_id) (rng() % n_seq);
            t.push_back({next[s]++, {s}, rng() % 3 == 0});
        }
        // Without a prefix, n_rest may draw 0 and leave no tokens at all; there is nothing to
        // split then.
        if (t.empty()) {
            continue;
        }
        tarn_batch_ext b = make_batch(t);

        // Rule 0 cuts in order, 1 by sequence set, 2 equally, and 3 equally with the sequential
        // demand.
        for (int rule = 0; rule < 4; rule++) {
            const uint32_t n_ubatch = 1 + rng() % 9;
            // Capping the tail at n_ubatch - 1 respects the assertion that the limit exceeds the
            // tail. A limit of 1, for instance, forces the tail to 0.
            const uint32_t n_keep_tail = rule >= 2 ? std::min<uint32_t>(rng() % 4, n_ubatch - 1) : 0;
            const bool sequential = rule == 3;
            SCOPED_TRACE("iter " + std::to_string(iter) + " rule " + std::to_string(rule) + " n_ubatch " +
                         std::to_string(n_ubatch) + " tail " + std::to_string(n_keep_tail));

            tarn_batch_allocr a(1, false);
            ASSERT_TRUE(a.init(b, vocab, false));
            // Entries with several sequences occur solely in the prefix, so looking at the first
            // entry is enough.
            const bool coupled = t[0].seqs.size() > 1;
            auto next_ubatch = [&]() {
                switch (rule) {
                    case 0: return a.split_in_order(n_ubatch);
                    case 1: return a.split_by_seq_set(n_ubatch);
                    default: return a.split_equal(n_ubatch, sequential, n_keep_tail);
                }
            };

            tarn_log_capture log;
            std::vector<int> seen(t.size(), 0);
            std::vector<int32_t> outputs;
            int n_ubatches = 0;
            for (tarn_ubatch u = next_ubatch(); u.n_tokens > 0; u = next_ubatch()) {
                // Each non-empty micro-batch must use up at least one token, so more micro-batches
                // than tokens means a split that makes no progress. Stopping here prevents an
                // endless loop.
                ASSERT_LE(++n_ubatches, (int) t.size());
                ASSERT_LE(u.n_tokens, n_ubatch);
                ASSERT_EQ(u.n_seqs * u.n_seq_tokens, u.n_tokens);
                const std::vector<int32_t> & idxs = u.data->batch_idxs;
                for (uint32_t i = 0; i < u.n_tokens; i++) {
                    const int32_t bi = idxs[i];
                    // Counted before the tail check further down, so the tokens of the current
                    // micro-batch no longer count as left behind.
                    seen[bi]++;
                    ASSERT_EQ(u.token[i], 100 + bi);
                    ASSERT_EQ(u.pos[i], t[bi].pos);
                    ASSERT_EQ(u.seq_id[i][0], t[bi].seqs[0]);
                    if (u.output[i]) {
                        outputs.push_back(bi);
                    }
                }
                if (rule >= 2) {
                    ASSERT_TRUE(u.equal_seqs());
                    for (uint32_t k = 0; k < u.n_seqs; k++) {
                        for (uint32_t j = 0; j < u.n_seq_tokens; j++) {
                            // Run k starts at k * n_seq_tokens; each member is compared with the
                            // first one of its run.
                            ASSERT_EQ(t[idxs[k * u.n_seq_tokens + j]].seqs, t[idxs[k * u.n_seq_tokens]].seqs);
                        }
                    }
                    if (n_keep_tail > 0) {
                        for (uint32_t k = 0; k < u.n_seqs; k++) {
                            const auto & set = t[idxs[k * u.n_seq_tokens]].seqs;
                            // Counts the unused tokens that list exactly this set. A set that is
                            // finished may leave 0; otherwise at least n_keep_tail must remain, so
                            // that its next run isn't short.
                            int left = 0;
                            for (size_t bi = 0; bi < t.size(); bi++) {
                                left += (seen[bi] == 0 && t[bi].seqs == set) ? 1 : 0;
                            }
                            ASSERT_TRUE(left == 0 || left >= (int) n_keep_tail) << "left " << left;
                        }
                    }
                }
            }
            if (sequential && coupled) {
                // refused outright
                EXPECT_EQ(n_ubatches, 0);
                EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR).size(), 1u);
                // A refused batch hands out no tokens, so the coverage checks below would fail for
                // it and it isn't added to the count of checked cases.
                continue;
            }
            for (size_t bi = 0; bi < t.size(); bi++) {
                ASSERT_EQ(seen[bi], 1) << "token " << bi;
            }
            EXPECT_EQ(a.get_n_used(), a.get_n_tokens());
            EXPECT_EQ(a.get_out_ids(), outputs);
            checked++;
        }
    }
    // At most 400 * 4 = 1600 cases can be reached. The threshold catches a generator change that
    // would leave most of them empty or refused, with the test still passing.
    EXPECT_GT(checked, 1000);
}

TEST_F(Split, DebugPrint) {
    // The variable is set just around the constructor, and the print during init works after it is
    // unset, so the setting has to be read at construction. Unsetting it keeps the print out of
    // later tests.
    setenv("TARN_BATCH_DEBUG", "1", 1);
    tarn_batch_allocr a(1, false);
    unsetenv("TARN_BATCH_DEBUG");

    // embeddings only, so the print needs no token texts
    tarn_batch_ext b = make_batch({{0, {0, 2}}, {1, {2}, true}});
    for (auto & e : b.entries) {
        e.token = -1;
        e.has_embd = true;
    }
    b.n_embd_set = 4;
    b.embd_store.assign(4, 0.0f);
    b.entries[1].embd_offset = 0;

    tarn_log_capture log;
    ASSERT_TRUE(a.init(b, vocab, false));
    const std::vector<std::string> lines = log.at_level(NABLA_LOG_LEVEL_DEBUG);
    // Compares whole lines, padding and newline included, so a change in the print's format has to
    // be made here as well.
    auto has = [&](const std::string & l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("init: input batch info:\n"));
    EXPECT_TRUE(has("ubatch_print:   n_tokens     = 2\n"));
    EXPECT_TRUE(has("ubatch_print:   seq_id_unq = [ 0 2 ]\n"));
    // One character per sequence id: 0 maps to place 0, 1 is absent and shown as a dot, 2 maps to
    // place 1. The 3 characters plus 253 dots make 256 columns.
    EXPECT_TRUE(has("ubatch_print:   seq_idx    = [0.1" + std::string(253, '.') + "]\n"));
    EXPECT_TRUE(has("ubatch_print:     0: [embd], pos =    0, n_seq_id =  2, seq_id = [0.2], output = 0\n"));
    EXPECT_TRUE(has("ubatch_print:     1: [embd], pos =    1, n_seq_id =  1, seq_id = [..2], output = 1\n"));
    EXPECT_TRUE(has("init:     0: pos = [   0,    0], cpl = -\n"));
    // Sequence 2 spans positions 0 to 1 and is coupled to 0 through the first entry; the line for
    // sequence 0 above shows no coupling, so the link is printed on one side.
    EXPECT_TRUE(has("init:     2: pos = [   0,    1], cpl = 0 \n"));

    // Clearing the lines from init makes the first captured line the one the split itself prints.
    log.clear();
    a.split_in_order(1);
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_DEBUG).front(), "ubatch_add: added ubatch to split:\n");
}
