// Batch validation by the batch allocator: entry kinds, tokens and sequence ids, positions
// against a memory module, continuity, order, coupling, the output override, and the flat arrays.
#include "memory/tarn-batch.h"

#include "fake-memory.h"
#include "tarn-log-capture.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// Floats per embedding in the batches built here. The expected arrays further down are written out
// for a size of 4 and must be changed along with it.
const uint64_t N_EMBD = 4;

// Short form of one batch entry. The kind follows from the combination: a token alone, a token
// with embd set, token -1 for an embedding, a row, or bare for nothing at all. The tests fill it
// by position, so {1, 0, {0}, false, true} means out = false and embd = true; a field added in the
// middle would silently shift those values.
struct ent {
    tarn_token tok;   // -1: an embedding entry (unless row is set)
    tarn_pos pos;
    std::vector<tarn_seq_id> seqs;
    bool out = false;
    bool embd = false;   // also carries an embedding
    int32_t row = -1;    // embedding row
    bool bare = false;   // neither token, embedding nor row
};

// Writes the batch fields directly instead of using the add functions. Those would already turn
// away token 10 or a sequence id at the limit, and such entries have to reach the allocator here.
tarn_batch_ext make_batch(const std::vector<ent> & entries, uint32_t n_seq_max, uint64_t n_pos) {
    tarn_batch_ext b;
    b.capacity = 64;
    b.n_embd = N_EMBD;
    b.n_embd_alt = N_EMBD;
    b.n_seq_max = n_seq_max;
    b.n_vocab = 10;
    b.n_pos_per_embd = n_pos;
    for (const ent & e : entries) {
        tarn_batch_ext_entry x;
        x.token = e.tok;
        x.embd_row = e.row;
        // An entry gets a vector if asked for, or if it has no token, no row and is not bare. So
        // {-1, 1, {0}} gets one, while the same entry with row 3 does not.
        if (e.embd || (e.tok == -1 && e.row < 0 && !e.bare)) {
            x.has_embd = true;
            // Taken before the values are appended, so it points at the first of the four floats.
            x.embd_offset = (int64_t) b.embd_store.size();
            for (uint64_t k = 0; k < N_EMBD; k++) {
                // The entry is pushed after this loop, so the size is its own index. Entry 1 gets
                // 10, 11, 12, 13, and a vector that lands in the wrong row can be recognised by
                // its tens digit.
                b.embd_store.push_back((float) (b.entries.size() * 10 + k));
            }
            b.n_embd_set = N_EMBD;
        }
        x.seq_ids = e.seqs;
        x.output = e.out;
        // The four components differ by steps of 100, so position 5 becomes 5, 105, 205, 305 and
        // swapped components would be visible.
        x.pos = {e.pos, e.pos + 100, e.pos + 200, e.pos + 300};
        b.entries.push_back(x);
    }
    return b;
}

// One row of the table below, filled by position like ent, so the field order is part of the
// table's format. A case may expect success together with a line; that line is then a warning.
struct validate_case {
    const char * name;
    std::vector<ent> entries;
    std::map<tarn_seq_id, std::pair<tarn_pos, tarn_pos>> memory;   // empty: no memory module
    // Decides whether the batch points at the fake memory at all. With true and an empty map, the
    // module is present but holds no positions, which is what the first case tests.
    bool with_memory = true;
    uint32_t n_pos = 1;
    bool allow_mixed = false;
    uint32_t n_seq_max = 4;
    bool output_all = false;
    bool ok = true;
    std::string line;   // exact error (or warning) line; empty: no error or warning
};

// Builds the whole expected message: X is the last position in memory, Y the first one in the
// batch. The rule text has to bring its own line break at the end, as none is added here.
std::string x_y_message(int s, int x, int y, const char * rule) {
    return "init: the tokens of sequence " + std::to_string(s) +
           " in the input batch have inconsistent sequence positions:\n - the last position stored in the memory "
           "module of the context (i.e. the KV cache) for sequence " +
           std::to_string(s) + " is X = " + std::to_string(x) + "\n - the tokens for sequence " + std::to_string(s) +
           " in the input batch have a starting position of Y = " + std::to_string(y) + "\n " + rule;
}

}   // namespace

TEST(BatchValidate, Table) {
    // Applies with one position per entry. With positions 0 to 8 in memory, a batch starting at 9
    // passes, and one starting at 10 fails with X = 8 and Y = 10.
    const std::string consecutive = "it is required that the sequence positions remain consecutive: Y = X + 1\n";
    // Applies when a sequence starts with a token and there are several position components. Gaps
    // are allowed, so after X = 8 a token at 10 passes, but one at 8 fails.
    const std::string mrope_lt = "for M-RoPE, it is required that the position satisfies: X < Y\n";
    // A sequence that starts with an embedding may reuse the last stored position: after X = 8, 8
    // passes and 7 fails. The mixed case shows that the choice is made per sequence: sequence 0
    // starts with an image at 8 and passes, sequence 1 starts with a token at 8 and is the one
    // reported.
    const std::string mrope_le = "for M-RoPE, it is required that the position satisfies: X <= Y\n";

    // Cases are built to break a single rule, so the expected line is unambiguous. Positions 5, 3,
    // 4 leave no gap between 3 and 5, so the order is the reason for the refusal and not
    // continuity. In the last case position 5 follows 4 in both sequences, but memory holds 0 to 4
    // for one and 1 to 4 for the other, so the coupled sequences no longer match.
    const std::vector<validate_case> cases = {
        {"one token, memory holds nothing", {{1, 0, {0}}}, {}, true, 1, false, 4, false, true, ""},
        {"continues after the memory", {{1, 9, {0}}, {2, 10, {0}}}, {{0, {0, 8}}}, true, 1, false, 4, false, true, ""},
        {"gap after the memory",
         {{1, 10, {0}}},
         {{0, {0, 8}}},
         true,
         1,
         false,
         4,
         false,
         false,
         x_y_message(0, 8, 10, consecutive.c_str())},
        {"other sequence unaffected", {{1, 10, {1}}}, {{0, {0, 8}}}, true, 1, false, 4, false, true, ""},
        {"M-RoPE text after the memory", {{1, 10, {0}}}, {{0, {0, 8}}}, true, 4, false, 4, false, true, ""},
        {"M-RoPE text at the memory's last position",
         {{1, 8, {0}}},
         {{0, {0, 8}}},
         true,
         4,
         false,
         4,
         false,
         false,
         x_y_message(0, 8, 8, mrope_lt.c_str())},
        {"M-RoPE image at the memory's last position",
         {{-1, 8, {0}}},
         {{0, {0, 8}}},
         true,
         4,
         false,
         4,
         false,
         true,
         ""},
        {"M-RoPE image before the memory's last position",
         {{-1, 7, {0}}},
         {{0, {0, 8}}},
         true,
         4,
         false,
         4,
         false,
         false,
         x_y_message(0, 8, 7, mrope_le.c_str())},
        {"M-RoPE mixed: the first entry decides",
         {{-1, 8, {0}}, {3, 9, {0}}, {4, 8, {1}}},
         {{0, {0, 8}}, {1, {0, 8}}},
         true,
         4,
         true,
         4,
         false,
         false,
         x_y_message(1, 8, 8, mrope_lt.c_str())},
        {"positions 3 and 5",
         {{1, 3, {0}}, {2, 5, {0}}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: sequence 0 positions are not continuous\n"},
        {"positions 5, 3, 4",
         {{1, 5, {0}}, {2, 3, {0}}, {3, 4, {0}}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: sequence 0 positions are decreasing (not allowed)\n"},
        {"M-RoPE skips continuity", {{1, 3, {0}}, {2, 5, {0}}}, {}, false, 4, false, 4, false, true, ""},
        {"mixed without allow_mixed",
         {{1, 0, {0}}, {-1, 1, {0}}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: this model or context does not support batches mixing token and embedding entries\n"},
        {"mixed with allow_mixed", {{1, 0, {0}}, {-1, 1, {0}}}, {}, false, 1, true, 4, false, true, ""},
        {"token+embedding next to a token",
         {{1, 0, {0}, false, true}, {2, 1, {0}}},
         {},
         false,
         1,
         true,
         4,
         false,
         false,
         "init: entries with both a token id and an embedding cannot be mixed with other entries\n"},
        {"all token+embedding",
         {{1, 0, {0}, false, true}, {2, 1, {0}, false, true}},
         {},
         false,
         1,
         false,
         4,
         false,
         true,
         ""},
        {"n_seq_max 257", {{1, 0, {0}}}, {}, false, 1, false, 257, false, false, "init: n_seq_max = 257 > 256\n"},
        {"n_seq_max 256", {{1, 0, {255}}}, {}, false, 1, false, 256, false, true, ""},
        {"token outside the vocabulary",
         {{1, 0, {0}}, {10, 1, {0}}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: invalid token[1] = 10\n"},
        {"sequence id outside the limit",
         {{1, 0, {0, 4}}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: invalid seq_id[0][1] = 4 >= 4\n"},
        {"entry with nothing",
         {{1, 0, {0}}, {-1, 1, {0}, false, false, -1, true}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: entry 1 has neither a token id nor an embedding\n"},
        {"row presence differs",
         {{-1, 0, {0}, false, false, 3}, {1, 1, {0}}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: all entries in the batch must have the same embd row presence\n"},
        {"row with a token",
         {{-1, 0, {0}, false, false, 3}, {1, 1, {0}, false, false, 4}},
         {},
         false,
         1,
         false,
         4,
         false,
         false,
         "init: entry 1 has an embd row and a token id or embedding\n"},
        {"output_all overrides",
         {{1, 0, {0}, true}, {2, 1, {0}}},
         {},
         false,
         1,
         false,
         4,
         true,
         true,
         "init: embeddings required but some input tokens were not marked as outputs -> overriding\n"},
        {"coupled 2-then-0 in step", {{1, 5, {2, 0}}}, {{0, {0, 4}}, {2, {0, 4}}}, true, 1, false, 4, false, true, ""},
        {"coupled sequences diverged",
         {{1, 5, {2, 0}}},
         {{0, {0, 4}}, {2, {1, 4}}},
         true,
         1,
         false,
         4,
         false,
         false,
         "init: sequence 0 is coupled to 2 in the input batch, but have divereged\n"},
    };

    tarn_vocab vocab;
    for (const validate_case & c : cases) {
        SCOPED_TRACE(c.name);
        tarn_batch_ext b = make_batch(c.entries, c.n_seq_max, c.n_pos);
        // A fresh memory per case keeps positions from leaking into the next one. It must stay
        // alive through init, since the batch holds just a pointer to it.
        fake_memory mem;
        for (const auto & r : c.memory) {
            // The pair is the lowest and the highest position held, so {0, {0, 8}} gives sequence
            // 0 the positions 0 to 8.
            mem.hold(r.first, r.second.first, r.second.second);
        }
        b.memory = c.with_memory ? &mem : nullptr;

        tarn_batch_allocr balloc(c.n_pos, c.allow_mixed);
        tarn_log_capture log;
        const bool ok = balloc.init(b, vocab, c.output_all);
        EXPECT_EQ(ok, c.ok);

        // Errors and warnings go into one list, so a case also fails when an unexpected line of
        // the other level appears.
        std::vector<std::string> reported = log.at_level(NABLA_LOG_LEVEL_ERROR);
        for (const std::string & w : log.warnings()) {
            reported.push_back(w);
        }
        if (c.line.empty()) {
            // The text after << is evaluated only when the check fails, and then the list has at
            // least one element, so front() is not called on an empty vector.
            EXPECT_TRUE(reported.empty()) << reported.front();
        } else {
            EXPECT_EQ(reported, std::vector<std::string>{c.line});
        }
        if (ok) {
            EXPECT_EQ(balloc.get_n_tokens(), (uint32_t) b.entries.size());
            EXPECT_EQ(balloc.get_n_used(), 0u);
            if (c.output_all) {
                // The override case marks one of its two entries as output, so equal counts prove
                // that the other one was switched on.
                EXPECT_EQ(balloc.get_n_outputs(), balloc.get_n_tokens());
            }
        }
    }
}

TEST(BatchValidate, EmptyBatchIsFatal) {
    tarn_batch_ext b = make_batch({}, 4, 1);
    tarn_vocab vocab;
    tarn_batch_allocr balloc(1, false);
    // An empty batch ends the process instead of returning false, so init runs in a death test,
    // and the pattern is looked for in what the dying process prints to stderr.
    EXPECT_DEATH(balloc.init(b, vocab, false), "n_tok > 0");
}

TEST(BatchValidate, StateEmbeddingAndRowTogether) {
    tarn_batch_ext b = make_batch({{1, 0, {0}}, {2, 1, {0}}}, 4, 1);
    b.n_state = 2;
    // Two states of two floats in one store. Entry 1 later takes the second pair, starting at
    // offset 2.
    b.state_store = {1, 2, 3, 4};
    // Entry 0 now has both a state and a state row, the combination that the batch setters accept
    // if the row is set first.
    b.entries[0].has_state = true;
    b.entries[0].state_row = 1;
    tarn_vocab vocab;
    tarn_batch_allocr balloc(1, false);
    tarn_log_capture log;
    EXPECT_FALSE(balloc.init(b, vocab, false));
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{"init: the entries have a state embedding and a state row\n"});

    // Without the row, entry 0 is fine by itself. What fails now is the batch as a whole, because
    // entry 1 has no state.
    b.entries[0].state_row = -1;
    log.clear();
    EXPECT_FALSE(balloc.init(b, vocab, false));
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{"init: all entries in the batch must have the same state embedding presence\n"});

    b.entries[1].has_state = true;
    b.entries[1].state_offset = 2;
    log.clear();
    // The same allocator has refused the batch twice by now, so this also shows that a failed init
    // does not spoil the next one.
    EXPECT_TRUE(balloc.init(b, vocab, false));
}

TEST(BatchValidate, FlatArraysOfAMixedMultiAxisBatch) {
    // token, image, token; sequences {0}, {1}, {0}
    tarn_batch_ext b = make_batch({{3, 0, {0}, true}, {-1, 7, {1}}, {4, 1, {0}}}, 4, 4);
    // Replaces the generated 7, 107, 207, 307 with small values that are easy to follow in the
    // flat array.
    b.entries[1].pos = {7, 8, 9, 10};
    b.entries[2].entry_flag = 5;
    tarn_vocab vocab;
    // Mixing has to be allowed here, or init would refuse tokens next to an image.
    tarn_batch_allocr balloc(4, true);
    ASSERT_TRUE(balloc.init(b, vocab, false));

    ASSERT_EQ(balloc.n_tokens, 3);
    ASSERT_NE(balloc.token, nullptr);
    // The image has no token, and its slot holds 0 instead of the -1 it has in the entry.
    EXPECT_EQ((std::vector<tarn_token>(balloc.token, balloc.token + 3)), (std::vector<tarn_token>{3, 0, 4}));
    ASSERT_NE(balloc.embd, nullptr);
    // the image's vector in row 1, zeros for the tokens
    const std::vector<float> embd(balloc.embd, balloc.embd + 3 * N_EMBD);
    EXPECT_EQ(embd, (std::vector<float>{0, 0, 0, 0, 10, 11, 12, 13, 0, 0, 0, 0}));
    // component-major: tokens repeat their position in three components and 0 in the fourth
    const std::vector<tarn_pos> pos(balloc.pos, balloc.pos + 12);
    // A value sits at component x 3 + entry: the image's second component, 8, is at index 1 x 3 +
    // 1 = 4.
    EXPECT_EQ(pos, (std::vector<tarn_pos>{0, 7, 1, 0, 8, 1, 0, 9, 1, 0, 10, 0}));
    EXPECT_EQ(balloc.output[0], 1);
    EXPECT_EQ(balloc.output[1], 0);
    EXPECT_EQ(balloc.get_n_outputs(), 1u);
    EXPECT_EQ(balloc.seq_pos_min(0), 0);
    // Sequence 0 owns the first and third entries, at positions 0 and 1; the image at 7 belongs to
    // sequence 1 and does not count here.
    EXPECT_EQ(balloc.seq_pos_max(0), 1);
    EXPECT_EQ(balloc.seq_pos_min(1), 7);
    // No entry uses sequence 2, and -1 stands for that.
    EXPECT_EQ(balloc.seq_pos_max(2), -1);
    // The array has one slot more than there are entries, and a null pointer marks its end.
    EXPECT_EQ(balloc.seq_id[3], nullptr);
    EXPECT_EQ(balloc.seq_id[1][0], 1);
}

TEST(BatchValidate, UnmixedEmbeddingsKeepTheirOwnVectors) {
    // embeddings set in reverse entry order still reach their own entries
    tarn_batch_ext b = make_batch({{-1, 0, {0}}, {-1, 1, {0}}}, 4, 1);
    // Entry 0 now points at the second vector in the store and entry 1 at the first. Copying the
    // store straight through would give 0 to 3 first, whereas following the offsets gives 10 to
    // 13.
    std::swap(b.entries[0].embd_offset, b.entries[1].embd_offset);
    tarn_vocab vocab;
    tarn_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(b, vocab, false));
    // With no token in the whole batch the array is absent, not filled with zeros, so readers must
    // test the pointer.
    EXPECT_EQ(balloc.token, nullptr);
    const std::vector<float> embd(balloc.embd, balloc.embd + 2 * N_EMBD);
    EXPECT_EQ(embd, (std::vector<float>{10, 11, 12, 13, 0, 1, 2, 3}));
}
