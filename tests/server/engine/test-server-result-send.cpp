// Results built from a slot: embeddings (per token or pooled), rerank scores, decision scores
// from label logits and option rows, errors, final results with their probabilities, partial
// pieces and progress, speech audio and the slot's JSON view. Output rows come from a fake
// reader, so each case chooses exactly which rows exist.
#include "engine/tasks/server-dispatch.h"

#include "abort-capture.h"
#include "server-slot-kit.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Rows by output index and pooled rows by sequence; a missing key is a missing row.
struct fake_outputs {
    // Per-token embedding rows by output index; seq holds the pooled rows by sequence id, and
    // logits is again keyed by output index.
    std::map<int32_t, std::vector<float>> ith;
    std::map<int32_t, std::vector<float>> seq;
    std::map<int32_t, std::vector<float>> logits;
    int32_t pooling = 0;
    int32_t n_embd = 4;
    int32_t n_vocab = 8;
    // Copied by the member initialiser, which runs before the constructor body replaces the
    // functions, so this holds the reader that was in place before.
    server_output_reader saved = server_output_reader_current();

    fake_outputs() {
        // A reference to the shared current reader, so the functions set here are the ones the
        // code under test will call.
        server_output_reader & r = server_output_reader_current();
        // Returns a null pointer for a missing key. Otherwise the pointer refers to the map's own
        // vector and holds until a test erases or replaces that row.
        auto find = [](std::map<int32_t, std::vector<float>> & m, int32_t k) -> const float * {
            auto it = m.find(k);
            return it == m.end() ? nullptr : it->second.data();
        };
        // These functions keep a pointer to this object, so it must stay in place while they are
        // installed. The destructor puts the saved reader back.
        r.embeddings_ith = [this, find](tarn_context *, int32_t i) { return find(ith, i); };
        r.embeddings_seq = [this, find](tarn_context *, int32_t s) { return find(seq, s); };
        r.logits_ith = [this, find](tarn_context *, int32_t i) { return find(logits, i); };
        // Read at the time of the call, so a test can change pooling between two sends and get the
        // other path.
        r.pooling_type = [this](tarn_context *) { return pooling; };
        r.n_embd_out = [this](const tarn_model *) { return n_embd; };
        r.n_vocab = [this](const tarn_model *) { return n_vocab; };
    }
    ~fake_outputs() { server_output_reader_current() = saved; }
};

// A result queue reader for one task id.
struct sent {
    server_context & ctx;
    int32_t id;
    // Registers the id as one being waited for. The tests therefore create this object before they
    // send anything.
    sent(server_context & c, int32_t id) : ctx(c), id(id) { ctx.result_queue.add_waiting_task_id(id); }
    // The tests send from this same thread, so a result is already queued by now. The timeout only
    // keeps a failing test from waiting for ever.
    server_task_result_ptr next() { return ctx.result_queue.recv_with_timeout({id}, 1); }
    bool empty() {
        std::lock_guard<std::mutex> lk(ctx.result_queue.mutex_results);
        return ctx.result_queue.queue_results.empty();
    }
};

// Gives null when the result is of another type, which the tests check first. The result stays
// owned by r, so the pointer must be fetched again after res is assigned a new one.
template <typename T> T * as(const server_task_result_ptr & r) { return dynamic_cast<T *>(r.get()); }

// The slot's entries (prompt positions 0..n-1) in a batch, all with outputs; other slots' entries
// interleaved when asked.
server_batch view_of(int32_t slot_id, int n, bool others = false) {
    server_batch b;
    b.capacity = 64;
    for (int i = 0; i < n; i++) {
        if (others) {
            b.add_token(slot_id + 1, 1, i, true, true);
        }
        b.add_token(slot_id, 1, i, true, true);
    }
    return b;
}

}   // namespace

TEST(ResultSend, EmbeddingRowsPerTokenOrOnePooledUnitVector) {
    slot_kit k(2);
    fake_outputs out;
    server_slot & s = k.slot(1);
    k.start(s, SERVER_TASK_TYPE_EMBEDDING, {1, 2, 3, 4, 5}, 7);
    s.task->index = 3;
    const server_batch view = view_of(1, 5, true);   // slot 1 at odd indices
    // Each row carries its own index in the first value, so the output shows which row was read.
    // Slot 1 must get 1, 3, 5, 7 and 9, and none of the even rows, which belong to slot 2.
    for (int32_t i = 0; i < 10; i++) {
        out.ith[i] = {(float) i, 0.0f, 0.0f, 0.0f};
    }
    // The pooled row is stored under the slot's id. Its length is 5, so scaling it to a unit
    // vector gives 0.6 and 0.8.
    out.seq[1] = {3.0f, 4.0f, 0.0f, 0.0f};
    sent r(*k.ctx, 7);

    send_embedding(*k.ctx, s, view);
    auto res = r.next();
    auto * e = as<server_task_result_embd>(res);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 3u);
    EXPECT_EQ(e->n_tokens, 5);
    ASSERT_EQ(e->embedding.size(), 5u);
    for (size_t j = 0; j < 5; j++) {
        EXPECT_EQ(e->embedding[j][0], (float) (2 * j + 1)) << "row of the slot's own output " << j;
    }

    // The same batch now gives a single row for the whole sequence, and only this path is seen to
    // be normalised: the per-token rows above came back unscaled.
    out.pooling = 1;
    send_embedding(*k.ctx, s, view);
    res = r.next();
    e = as<server_task_result_embd>(res);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->embedding.size(), 1u);
    EXPECT_NEAR(e->embedding[0][0], 0.6f, 1e-6);
    EXPECT_NEAR(e->embedding[0][1], 0.8f, 1e-6);

    // a missing row is sent as zeros
    out.pooling = 0;
    // Output 3 is the slot's second token, so embedding[1] must turn into four zeros while the
    // count stays at five. The rows keep lining up with the tokens.
    out.ith.erase(3);
    send_embedding(*k.ctx, s, view);
    res = r.next();
    e = as<server_task_result_embd>(res);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->embedding.size(), 5u);
    EXPECT_EQ(e->embedding[1], std::vector<float>(4, 0.0f));
}

// The slot's outputs are visited in order and each one overwrites the score, whether it succeeds
// or fails. With rows 0 and 2 the result is 2; with row 1 alone, output 2 fails last and the
// unknown score is sent.
TEST(ResultSend, RerankScoreTakesTheLastAvailableRowOrTheUnknownScore) {
    struct row {
        bool seq_row;
        std::vector<int32_t> ith_rows;
        float want;
    };
    const std::vector<row> rows = {
        {false, {}, -1000000.0f},
        {true, {}, 9.0f},
        {false, {0, 2}, 2.0f},
        {false, {1}, -1000000.0f},   // the later output is missing: its failure overwrites
    };
    for (const auto & rw : rows) {
        slot_kit k(1);
        fake_outputs out;
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_RERANK, {1, 2, 3}, 4);
        if (rw.seq_row) {
            // No per-token row exists in this case, so the score has to come from the first value
            // of the sequence's row, 9.
            out.seq[0] = {9.0f, 0, 0, 0};
        }
        for (int32_t i : rw.ith_rows) {
            out.ith[i] = {(float) i, 0, 0, 0};
        }
        sent r(*k.ctx, 4);
        send_rerank(*k.ctx, s, view_of(0, 3));
        auto res = r.next();
        auto * rr = as<server_task_result_rerank>(res);
        ASSERT_NE(rr, nullptr);
        EXPECT_EQ(rr->score, rw.want);
        EXPECT_EQ(rr->n_tokens, 3);
    }
}

// Each row fills in a decision layout and the output rows it needs, then compares the scores or
// the error. A failure has to produce one error result and no scores at all, even when only one
// option is missing.
TEST(ResultSend, DecisionScores) {
    struct row {
        const char * name;
        std::function<void(decision_layout &, fake_outputs &)> set;
        // The batch index of the output that the label cases count from; the other cases leave it
        // at 0.
        int32_t i_out;
        std::vector<float> want;
        const char * error;   // non-null: an error result with this text instead
    };
    const std::vector<row> rows = {
        {"labels [a, b, c] with counts [2, 1]",
         [](decision_layout & d, fake_outputs & o) {
             d.labels = {1, 2, 3};
             // The first two labels belong to option one and the third to option two. An option
             // scores the largest of its logits: max(0.5, 0.7) = 0.7, then 0.2.
             d.label_sizes = {2, 1};
             o.logits[2] = {0, 0.5f, 0.7f, 0.2f, 0, 0, 0, 0};
         },
         2,
         {0.7f, 0.2f},
         nullptr},
        {"labels without counts, one output each at label_pos",
         [](decision_layout & d, fake_outputs & o) {
             d.labels = {4, 5};
             // The last prompt position, 3, maps to output i_out = 2, and position 2 lies one
             // before it, at output 1. Label 4 is read from the first of these and label 5 from
             // the second.
             d.label_pos = {2, 3};   // prompt of 4: outputs i_out - 1 and i_out
             o.logits[1] = {0, 0, 0, 0, 1.5f, 0, 0, 0};
             o.logits[2] = {0, 0, 0, 0, 0, -2.0f, 0, 0};
         },
         2,
         {1.5f, -2.0f},
         nullptr},
        {"missing logits", [](decision_layout & d, fake_outputs &) { d.labels = {1}; }, 0, {}, "failed to get logits"},
        {"anchor -1 and column 3 over three options",
         [](decision_layout & d, fake_outputs & o) {
             d.embd_pos = {1, 2, 3};
             d.column = 3;
             // Row 0 is filled as well, but no option points to it, so its value 10 must not show
             // up among the scores.
             for (int i = 0; i < 4; i++) {
                 o.ith[i] = {0, 0, 0, 10.0f + (float) i};
             }
         },
         0,
         {11.0f, 12.0f, 13.0f},
         nullptr},
        {"anchor scores the options' second halves",
         [](decision_layout & d, fake_outputs & o) {
             d.embd_pos = {2};
             // With an anchor, the first half of its row, (1, 2), is multiplied with the second
             // half of the option's row, (3, 4). That gives 3 + 8 = 11, divided by the square root
             // of the half width 2, about 7.78.
             d.anchor = 0;
             o.ith[0] = {1.0f, 2.0f, 0, 0};
             o.ith[2] = {0, 0, 3.0f, 4.0f};
         },
         0,
         {(1 * 3 + 2 * 4) / std::sqrt(2.0f)},
         nullptr},
        {"leading rows first",
         [](decision_layout & d, fake_outputs & o) {
             // No option positions are given, so the first two output rows are the options, each
             // scored by column 0.
             d.n_rows = 2;
             o.ith[0] = {5.0f, 0, 0, 0};
             o.ith[1] = {6.0f, 0, 0, 0};
         },
         0,
         {5.0f, 6.0f},
         nullptr},
        {"an option outside the rows",
         [](decision_layout & d, fake_outputs & o) {
             // The option points at position 1 but only row 0 exists, so the missing row must
             // become an error and not a zero score.
             d.embd_pos = {1};
             o.ith[0] = {0, 0, 0, 0};
         },
         0,
         {},
         "failed to get embeddings, the question and its options must fit in one batch"},
        {"class scores are the pooled outputs",
         [](decision_layout & d, fake_outputs & o) {
             // The whole pooled row is returned as it is, one score for each of its n_embd = 4
             // values, with no option positions needed.
             d.class_scores = true;
             o.seq[0] = {0.1f, 0.2f, 0.3f, 0.4f};
         },
         0,
         {0.1f, 0.2f, 0.3f, 0.4f},
         nullptr},
        {"class scores missing",
         [](decision_layout & d, fake_outputs &) { d.class_scores = true; },
         0,
         {},
         "failed to get the class scores"},
    };
    for (const auto & rw : rows) {
        slot_kit k(1);
        fake_outputs out;
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_DECISION, {1, 2, 3, 4}, 5);
        // Has to follow start(), which gives the slot the task whose layout is filled in here.
        rw.set(s.task->decision, out);
        sent r(*k.ctx, 5);
        send_decision(*k.ctx, s, view_of(0, 4), rw.i_out);
        auto res = r.next();
        ASSERT_NE(res, nullptr) << rw.name;
        if (rw.error != nullptr) {
            auto * err = as<server_task_result_error>(res);
            ASSERT_NE(err, nullptr) << rw.name;
            EXPECT_EQ(err->message, rw.error) << rw.name;
            // The error carries the sizes as well: the four prompt tokens given to start() and the
            // context size of the test slot.
            EXPECT_EQ(err->n_prompt_tokens, 4) << rw.name;
            EXPECT_EQ(err->n_ctx, 4096) << rw.name;
            EXPECT_TRUE(r.empty()) << rw.name << ": nothing else is posted";
            continue;
        }
        auto * d = as<server_task_result_decision>(res);
        ASSERT_NE(d, nullptr) << rw.name;
        ASSERT_EQ(d->scores.size(), rw.want.size()) << rw.name;
        for (size_t i = 0; i < rw.want.size(); i++) {
            EXPECT_NEAR(d->scores[i], rw.want[i], 1e-5) << rw.name << " score " << i;
        }
    }
}

// With a vocabulary of 8 the valid labels are 0 to 7, so 8 is the first one outside. It would read
// past the end of the logits row, and the check has to stop that.
TEST(ResultSend, DecisionLabelOutOfTheVocabularyAborts) {
    const auto r = run_expect_abort([] {
        slot_kit k(1);
        fake_outputs out;
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_DECISION, {1}, 5);
        s.task->decision.labels = {8};
        // The row is present, so the run gets past the missing logits error and reaches the check
        // on the label.
        out.logits[0] = std::vector<float>(8, 0.0f);
        send_decision(*k.ctx, s, view_of(0, 1), 0);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("decision.labels[j] >= 0 && decision.labels[j] < n_vocab"), std::string::npos) << r.err;
}

TEST(ResultSend, ErrorsCarryTheirSizesAndContextErrorsNeedThem) {
    slot_kit k(1);
    sent r(*k.ctx, 3);
    // Sizes of zero are accepted for an ordinary error; only the context size error requires both
    // to be above zero.
    send_error(*k.ctx, 3, "bad", ERROR_TYPE_INVALID_REQUEST, 0, 0);
    auto res = r.next();
    auto * e = as<server_task_result_error>(res);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "bad");
    EXPECT_EQ(e->error_type, ERROR_TYPE_INVALID_REQUEST);
    send_error(*k.ctx, 3, "long", ERROR_TYPE_EXCEED_CONTEXT_SIZE, 5000, 4096);
    res = r.next();
    e = as<server_task_result_error>(res);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->n_prompt_tokens, 5000);
    EXPECT_EQ(e->n_ctx, 4096);

    // Here n_ctx is 0, which breaks the rule for context errors, so the call must abort and not
    // send a result with a meaningless size.
    const auto ab = run_expect_abort([] {
        slot_kit kk(1);
        send_error(*kk.ctx, 1, "x", ERROR_TYPE_EXCEED_CONTEXT_SIZE, 10, 0);
    });
    EXPECT_TRUE(ab.aborted);
    EXPECT_NE(ab.err.find("n_ctx > 0 && n_prompt_tokens > 0"), std::string::npos) << ab.err;
}

namespace {

// A vocabulary of single letters. There is no piece for "ab" as a whole, so that stop word has to
// be split into two tokens.
sampling_model_spec letters_spec() {
    sampling_model_spec s;
    for (const char * t : {"<unk>", "a", "b", "c", "d"}) {
        s.add(t);
    }
    return s;
}

}   // namespace

TEST(ResultSend, FinalDropsTheStopWordsProbabilitiesWhenNotStreamed) {
    server_tiny_model tiny(letters_spec());
    ASSERT_NE(tiny.get(), nullptr);
    std::vector<tarn_token> stop_ids(8);
    ASSERT_EQ(tarn_tokenize(tiny.vocab(), "ab", 2, stop_ids.data(), 8, false, false), 2) << "the stop word is 2 tokens";

    struct row {
        bool stream;
        int32_t stop_type;
        size_t n_entries;
        size_t want;
    };
    // A result that is not streamed and ended on a stop word loses as many entries as the word has
    // tokens: 10 - 2 = 8. With a single entry the cut is limited to what exists, giving 0 and not
    // an unsigned wrap. Streamed results and an end by EOS keep all 10.
    const std::vector<row> rows = {
        {false, STOP_TYPE_WORD, 10, 8},
        {true, STOP_TYPE_WORD, 10, 10},
        {false, STOP_TYPE_EOS, 10, 10},
        {false, STOP_TYPE_WORD, 1, 0},
    };
    for (const auto & rw : rows) {
        slot_kit k(1);
        // The length of the stop word in tokens is worked out with this vocabulary, so it has to
        // be in place before send_final().
        k.ctx->vocab = tiny.vocab();
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_COMPLETION, {1, 2}, 9);
        s.task->params.stream = rw.stream;
        s.task->params.sampling.n_probs = 2;
        s.generated = common_token_text("xxab");
        s.generated_token_ids = {3, 3, 1, 2};
        s.stop_type = rw.stop_type;
        s.stopping_word = "ab";
        s.t.predicted_n = 4;
        for (size_t i = 0; i < rw.n_entries; i++) {
            token_output o;
            o.tok = (int32_t) i;
            s.generated_token_probs.push_back(o);
        }
        sent r(*k.ctx, 9);
        send_final(*k.ctx, s);
        auto res = r.next();
        auto * f = as<server_task_result_cmpl_final>(res);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->probs_output.size(), rw.want) << rw.stream << " " << rw.stop_type << " " << rw.n_entries;
        // Only the probabilities are cut: the text and the four token ids still include the stop
        // word. A streamed final result leaves both empty.
        EXPECT_EQ(f->content.text, rw.stream ? "" : "xxab");
        EXPECT_EQ(f->tokens.size(), rw.stream ? 0u : 4u);
        EXPECT_EQ(f->n_decoded, 4);
        EXPECT_EQ(f->n_prompt_tokens, 2);
        EXPECT_EQ(f->stop_type, rw.stop_type);
        EXPECT_EQ(f->id_slot, 0);
    }
}

// One result type serves three purposes, chosen by the last two arguments of send_partial(): a new
// piece of text, prompt progress, or an empty message marked no_output.
TEST(ResultSend, PartialsCarryTheNewestPieceProgressOrNothing) {
    slot_kit k(1);
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {1, 2, 3}, 6);
    s.task->params.sampling.n_probs = 1;
    s.generated = common_token_text("hello world");
    s.n_sent_text = 11;
    s.t.cache_n = 1;
    // Two of the prompt's three tokens are already in the slot. The progress message must
    // therefore report total 3, processed 2 and cache 1, the last taken from cache_n.
    s.prompt.tokens = server_tokens({1, 2}, false);
    token_output tkn;
    tkn.tok = 42;
    tkn.text = "world";
    tkn.prob = 0.5f;
    sent r(*k.ctx, 6);

    send_partial(*k.ctx, s, tkn, false, false);
    auto res = r.next();
    auto * p = as<server_task_result_cmpl_partial>(res);
    ASSERT_NE(p, nullptr);
    // The text is that of the token passed in, not the whole of what the slot has generated so
    // far.
    EXPECT_EQ(p->content.text, "world");
    EXPECT_EQ(p->tokens, std::vector<int32_t>{42});
    EXPECT_EQ(p->prob_output.prob, 0.5f);
    EXPECT_FALSE(p->is_progress);
    EXPECT_FALSE(p->no_output);

    // An empty token is passed, since a progress message takes its numbers from the slot.
    send_partial(*k.ctx, s, token_output(), true, false);
    res = r.next();
    p = as<server_task_result_cmpl_partial>(res);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->is_progress);
    EXPECT_EQ(p->progress.total, 3);
    EXPECT_EQ(p->progress.cache, 1);
    EXPECT_EQ(p->progress.processed, 2);

    send_partial(*k.ctx, s, token_output(), false, true);
    res = r.next();
    p = as<server_task_result_cmpl_partial>(res);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->no_output);
    EXPECT_TRUE(p->content.text.empty());
}

TEST(ResultSend, TtsAudioAndFinalFlag) {
    slot_kit k(1);
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_TTS, {1}, 2);
    const uint8_t audio[3] = {1, 2, 3};
    sent r(*k.ctx, 2);
    send_tts(*k.ctx, s, 24000, audio, 3, true);
    auto res = r.next();
    auto * t = as<server_task_result_tts>(res);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sample_rate, 24000);
    // The bytes are compared with an explicit length, as audio is raw data and may contain zero
    // bytes that would end a C string early.
    EXPECT_EQ(t->audio, std::string("\x01\x02\x03", 3));
    // The last argument of send_tts() comes back as is_stop(), which tells a reader whether to
    // expect more chunks.
    EXPECT_TRUE(t->is_stop());
    // The JSON gives the number of bytes and not the audio itself.
    EXPECT_EQ(t->to_json(), (common_json{{"sample_rate", 24000}, {"n_bytes", 3}, {"final", true}}));
}

TEST(ResultSend, SlotJsonMembersInOrder) {
    slot_kit k(1);
    server_slot & s = k.slot();
    std::vector<std::string> names;
    // The slot has not been given a task yet, so the members that depend on one, such as id_task
    // and next_token, must be absent.
    const common_json idle = slot_to_json(*k.ctx, s, false);
    for (const auto & it : idle.items()) {
        names.push_back(it.key());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"id", "n_ctx", "speculative", "is_processing", "prompt", "generated"}));

    k.start(s, SERVER_TASK_TYPE_COMPLETION, {1, 2}, 11);
    s.n_predict = 10;
    s.t.predicted_n = 3;
    // Passing true leaves out the prompt and the generated text, which appear in the idle view
    // above. Names are compared as a list, so a change in their order fails too.
    const common_json j = slot_to_json(*k.ctx, s, true);
    names.clear();
    for (const auto & it : j.items()) {
        names.push_back(it.key());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"id", "n_ctx", "speculative", "is_processing", "id_task", "n_prompt_tokens",
                                        "n_prompt_tokens_processed", "n_prompt_tokens_cache", "params", "next_token"}));
    // The limit of 10 less the 3 tokens already predicted.
    EXPECT_EQ(j["next_token"][0]["n_remain"], 7);
    EXPECT_EQ(j["next_token"][0]["n_decoded"], 3);
    EXPECT_EQ(j["is_processing"], true);

    // Without a limit n_remain stays at -1; subtracting the three predicted tokens would give -4.
    s.n_predict = -1;
    s.generated_text_last = "before";
    EXPECT_EQ(slot_to_json(*k.ctx, s, false)["next_token"][0]["n_remain"], -1);
    EXPECT_EQ(slot_to_json(*k.ctx, s, false)["generated"], "before");
}
