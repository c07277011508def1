// Accepting generated tokens: what each token releases to the client, the stop conditions and
// their order, the token probabilities, and the timing lines.
#include "common-log-file.h"
#include "server-slot-kit.h"
#include "server-tiny-models.h"
#include "engine/slots/server-update-slots.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tarn_test;

namespace {

constexpr int32_t TOK = 0;   // an ordinary token
constexpr int32_t EOS = 1;   // the end-of-generation token

// A vocabulary of eight tokens whose ids follow the order of the list, so "</s>" is 1 and "b" is
// 2. The list, the control mark and EOS have to agree on that id.
sampling_model_spec vocab_spec() {
    sampling_model_spec s;
    for (const char * t : {"a", "</s>", "b", "c", "d", "e", "f", "g"}) {
        s.add(t);
    }
    s.tokens[1].second = SAMPLING_TOKEN_CONTROL;
    s.eos = EOS;
    // After token v the token two places further on, wrapping at 8, gets logit 4 and the others 0.
    // After token 0 the favourite is therefore token 2.
    s.logit = [](int32_t v, int32_t t) { return v == (t + 2) % 8 ? 4.0f : 0.0f; };
    return s;
}

// One call of process_token. The text is free and need not be the vocabulary's text for the token:
// most steps say TOK whatever their piece.
struct step {
    std::string piece;
    int32_t tok = TOK;
};

// One case of the table. The fields up to text are filled by position in make, so their order must
// not change without changing make; the later ones have defaults that a case overrides.
struct row {
    const char * name;
    std::vector<std::string> stop;
    std::vector<step> steps;
    std::vector<std::string> released;   // text each token releases
    bool go;                             // the last call's result
    int32_t stop_type;
    std::string word;
    std::string text;   // generated text at the end
    int32_t n_predict = -1;
    int32_t n_indent = 0;
    int32_t n_cached = 0;   // prompt tokens in the slot's context (n_ctx 4096, no shift)
    int64_t t_max_predict_ms = 0;
    int64_t t_gen_us = 0;   // generation time so far
    bool truncated = false;
    size_t n_streamed = 0;   // partial results sent (the task streams)
};

row make(const char * name, std::vector<std::string> stop, std::vector<step> steps, std::vector<std::string> released,
         bool go, int32_t type, std::string word, std::string text) {
    row r{name, std::move(stop), std::move(steps), std::move(released), go, type, std::move(word), std::move(text)};
    // Counts one partial result per step unless the case says otherwise. The size is read from r
    // because the steps parameter has been moved from.
    r.n_streamed = r.steps.size();
    return r;
}

}   // namespace

TEST(TokenAccept, ProcessTokenTable) {
    std::vector<row> rows;
    // "E", "EN" and "END" could each belong to the stop string, so nothing is released after the
    // "x" and the generated text is cut back to it.
    rows.push_back(make("stop string over three tokens", {"END"}, {{"x"}, {"E"}, {"N"}, {"D"}}, {"x", "", "", ""},
                        false, STOP_TYPE_WORD, "END", "x"));
    // In "xab" the word "ab" starts at 1 and "b" at 2. The earlier start decides, not the order of
    // the stop list.
    rows.push_back(make("earlier match wins", {"b", "ab"}, {{"x"}, {"a"}, {"b"}}, {"x", "", ""}, false, STOP_TYPE_WORD,
                        "ab", "x"));
    // The first piece ends in "wor", which may become "world", so the whole piece waits. The match
    // then releases what stands before it, "Hello ".
    rows.push_back(make("held text released by the stop", {"world"}, {{"Hello wor"}, {"ld"}}, {"", "Hello "}, false,
                        STOP_TYPE_WORD, "world", "Hello "));
    // The whole piece "xa" is held for its last letter, not just the "a". The "c" rules out "ab",
    // and all the held text goes out together.
    rows.push_back(make("held start that turns out different", {"ab"}, {{"xa"}, {"c"}}, {"", "xac"}, true,
                        STOP_TYPE_NONE, "", "xac"));
    // The "<" could begin "<e", but no token follows an end of generation, so there is nothing to
    // wait for.
    rows.push_back(make("end of generation is never held back", {"<e"}, {{"x"}, {"<", EOS}}, {"x", "<"}, false,
                        STOP_TYPE_EOS, "", "x<"));
    {
        row r = make("split three-byte character", {}, {{"\xE2\x82"}, {"\xAC"}}, {"\xE2\x82", "\xE2\x82\xAC"}, true,
                     STOP_TYPE_NONE, "", "\xE2\x82\xAC");
        r.released[0] = "\xE2\x82";   // untouched: nothing was released
        // The first two bytes are an incomplete character, so that step sends nothing. The second
        // step sends all three bytes at once.
        r.n_streamed = 1;
        rows.push_back(r);
    }
    {
        row r = make("budget", {}, {{"a"}, {"b"}, {"c"}}, {"a", "b", "c"}, false, STOP_TYPE_LIMIT, "", "abc");
        // The third token reaches the budget and is still released: the limit ends the generation
        // after the token, not before it.
        r.n_predict = 3;
        rows.push_back(r);
    }
    rows.push_back(make("no budget", {}, {{"a"}, {"b"}, {"c"}}, {"a", "b", "c"}, true, STOP_TYPE_NONE, "", "abc"));
    {
        row r = make("budget and end of generation: the last check wins", {}, {{"", EOS}}, {""}, false, STOP_TYPE_EOS,
                     "", "");
        // The single token uses up the budget of 1 and also ends the generation; the stop type
        // reported is the latter.
        r.n_predict = 1;
        rows.push_back(r);
    }
    {
        row r = make("context full", {}, {{"a"}}, {"a"}, false, STOP_TYPE_LIMIT, "", "a");
        // With 4095 of the 4096 places taken, this token is the last and the result is marked as
        // truncated. The next case has 4094 and goes on.
        r.n_cached = 4095;
        r.truncated = true;
        rows.push_back(r);
    }
    {
        row r = make("context not yet full", {}, {{"a"}}, {"a"}, true, STOP_TYPE_NONE, "", "a");
        r.n_cached = 4094;
        rows.push_back(r);
    }
    {
        row r = make("indentation", {}, {{"def f\n"}, {"    x"}, {"\n"}, {"y"}}, {"def f\n", "    x", "\n", "y"}, false,
                     STOP_TYPE_LIMIT, "", "def f\n    x\n");
        // The line after the second break starts with "y" and no spaces, less than the 4 required,
        // so the task stops and the line is cut from the generated text. The "y" is still in the
        // released text. The first line has no indentation either, but is not judged.
        r.n_indent = 4;
        rows.push_back(r);
    }
    {
        row r = make("indentation deep enough", {}, {{"def f\n"}, {"    x"}, {"\n"}, {"    y"}},
                     {"def f\n", "    x", "\n", "    y"}, true, STOP_TYPE_NONE, "", "def f\n    x\n    y");
        r.n_indent = 4;
        rows.push_back(r);
    }
    {
        row r = make("time limit only at a line break", {}, {{"a"}, {"b\n"}}, {"a", "b\n"}, false, STOP_TYPE_LIMIT, "",
                     "ab\n");
        r.t_max_predict_ms = 2;
        // 5000 us are 5 ms, past the limit of 2 ms already at "a". The stop comes only with "b\n",
        // which has a line break.
        r.t_gen_us = 5000;
        rows.push_back(r);
    }
    {
        row r = make("time limit not reached", {}, {{"a"}, {"b\n"}}, {"a", "b\n"}, true, STOP_TYPE_NONE, "", "ab\n");
        r.t_max_predict_ms = 10;
        r.t_gen_us = 5000;
        rows.push_back(r);
    }

    server_tiny_model tiny{vocab_spec()};
    for (const row & r : rows) {
        // A new kit for each row, so no slot state passes from one case to the next. The
        // vocabulary is shared and lives outside the loop.
        slot_kit k(1, 4096);
        size_t n_streamed = 0;
        k.ctx->vocab = tiny.vocab();
        k.ctx->slot_env.send_partial_token = [&](server_slot &, const token_output &) { n_streamed++; };
        server_slot & s = k.slot();
        // Comes before the settings below, which are written into the task that start gives the
        // slot.
        k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, 1);
        s.state = SLOT_STATE_GENERATING;
        s.task->params.stop = r.stop;
        s.task->params.stream = true;
        s.task->params.return_tokens = true;
        s.task->params.n_indent = r.n_indent;
        s.task->params.t_max_predict_ms = r.t_max_predict_ms;
        s.n_predict = r.n_predict;
        // Fills the slot's context with as many tokens as the case asks for; their values play no
        // part.
        s.prompt.tokens = server_tokens(std::vector<tarn_token>((size_t) r.n_cached, 0), false);
        s.t.t_start = 1;
        s.t.t_prompt_last = 1;
        // The prompt ended at 1, so the generation time is exactly t_gen_us.
        s.t.t_gen_last = 1 + r.t_gen_us;

        bool go = true;
        for (size_t i = 0; i < r.steps.size(); i++) {
            token_output out;
            out.tok = r.steps[i].tok;
            out.text = r.steps[i].piece;
            // The token is counted before the call, so the budget of 3 is met on the third token
            // and not a step later.
            s.t.predicted_n++;
            // Only the result of the last step is kept. The call also rewrites out.text in place,
            // leaving the text released to the client.
            go = process_token(*k.ctx, out, s);
            EXPECT_EQ(out.text, r.released[i]) << r.name << " step " << i;
            EXPECT_EQ(s.sampled, out.tok) << r.name;
        }
        EXPECT_EQ(go, r.go) << r.name;
        EXPECT_EQ(s.has_next_token, r.go) << r.name;
        EXPECT_EQ(s.stop_type, r.stop_type) << r.name;
        EXPECT_EQ(s.stopping_word, r.word) << r.name;
        EXPECT_EQ(s.generated.text, r.text) << r.name;
        EXPECT_EQ(s.truncated, r.truncated) << r.name;
        // A step whose text is held back still sends a partial result with empty text, so the
        // "END" case counts four. Only the split character sends fewer than its steps.
        EXPECT_EQ(n_streamed, r.n_streamed) << r.name;
        // The token ids grow with every step, even for half a character, while the probabilities
        // below are stored only for steps that send something.
        EXPECT_EQ(s.generated_token_ids.size(), r.steps.size()) << r.name;
        EXPECT_EQ(s.generated_token_probs.size(), r.n_streamed) << r.name;
        // The generated text can be cut after a piece was let out, so the count of sent text may
        // pass its length, but by no more than the last piece.
        EXPECT_LE(s.n_sent_text, s.generated.text.size() + r.steps.back().piece.size()) << r.name;
    }
}

TEST(TokenAccept, LinePositionDoesNotCarryOverToTheNextTask) {
    slot_kit k(1, 4096);
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, 1);
    s.state = SLOT_STATE_GENERATING;
    s.task->params.n_indent = 2;
    // what the previous task left: a line start deep into its text
    s.last_nl_pos = 3;
    // While this is false the old position must not be used: the first line break comes when the
    // text is two characters long, before position 3.
    s.has_new_line = false;
    const std::vector<std::string> pieces = {"a\n", "  b", "\n", "  c"};
    bool go = true;
    for (const std::string & p : pieces) {
        token_output out;
        out.tok = TOK;
        out.text = p;
        s.t.predicted_n++;
        go = process_token(*k.ctx, out, s);
        // Stops at the first piece that ends the task, since both indented lines have the required
        // two spaces and should pass.
        ASSERT_TRUE(go) << p << " " << s.generated.text;
    }
    // The text is "a\n  b\n  c": 2 + 3 + 1 characters up to and including the second break, so the
    // last line starts at 6.
    EXPECT_EQ(s.last_nl_pos, 6u);
}

// The same output is given twice. Without a started task the slot ignores it; after start it is
// stored.
TEST(TokenAccept, IdleSlotDropsOutputs) {
    slot_kit k(1);
    server_slot & s = k.slot();
    token_output out;
    out.tok = 3;
    add_token(s, out);
    EXPECT_TRUE(s.generated_token_probs.empty());
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, 1);
    add_token(s, out);
    ASSERT_EQ(s.generated_token_probs.size(), 1u);
    EXPECT_EQ(s.generated_token_probs[0].tok, 3);
}

TEST(TokenAccept, TokenProbabilitiesFromTheLogitsAndFromTheSampler) {
    server_tiny_model tiny{vocab_spec()};
    toy_context_holder tctx = tiny.context(64);
    // Decoding token 0 leaves one set of logits in the context, at index 0, which the calls below
    // refer to.
    ASSERT_EQ(sampling_decode(tctx.get(), {0}), 0);
    slot_kit k(1);
    k.ctx->ctx = tctx.get();
    k.ctx->vocab = tiny.vocab();
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, 1);
    s.task->params.sampling.n_probs = 3;
    // Temperature 0 concerns the sampler. The probabilities taken from the logits are still a
    // plain softmax, so the top one below is not 1.
    s.task->params.sampling.temp = 0.0f;

    // token 2 follows token 0 with logit 4, the other seven have 0
    const double e4 = std::exp(4.0);
    // e^4 is about 54.6, which gives 54.6 / 61.6, or about 0.886, for token 2 and 1 / 61.6, or
    // about 0.016, for each of the others.
    const double p_top = e4 / (e4 + 7.0), p_rest = 1.0 / (e4 + 7.0);
    // Token 2 leads the list; token 5 is one of seven equal ones and may fall outside the three
    // candidates, yet its own probability must be found. For the same reason only the probability
    // of the third candidate is checked, not its id.
    for (int32_t tok : {2, 5}) {
        token_output out;
        out.tok = tok;
        populate_token_probs(*k.ctx, s, out, false, false, 0);
        EXPECT_NEAR(out.prob, tok == 2 ? p_top : p_rest, 1e-5);
        ASSERT_EQ(out.candidates.size(), 3u);
        EXPECT_EQ(out.candidates[0].tok, 2);
        EXPECT_EQ(out.candidates[0].text, "b");
        EXPECT_NEAR(out.candidates[0].prob, p_top, 1e-5);
        EXPECT_NEAR(out.candidates[2].prob, p_rest, 1e-5);
    }

    // after sampling: the sampler's sorted candidates, stopping at a zero probability
    s.smpl.reset(common_sampler_init(tiny.get(), s.task->params.sampling));
    // Sampling has to come first, because the call with true below reads the candidates this step
    // leaves in the sampler.
    const tarn_token id = common_sampler_sample(s.smpl.get(), tctx.get(), 0, false);
    EXPECT_EQ(id, 2);
    token_output out;
    out.tok = id;
    populate_token_probs(*k.ctx, s, out, true, false, 0);
    ASSERT_FALSE(out.candidates.empty());
    // There may be fewer than three, as the list ends at the first zero probability.
    EXPECT_LE(out.candidates.size(), 3u);
    EXPECT_EQ(out.candidates[0].tok, 2);
    // Exact equality holds because the sampled token is itself the first candidate.
    EXPECT_EQ(out.prob, out.candidates[0].prob);
    for (size_t i = 0; i < out.candidates.size(); i++) {
        EXPECT_GT(out.candidates[i].prob, 0.0f);
        if (i > 0) {
            EXPECT_LE(out.candidates[i].prob, out.candidates[i - 1].prob);
        }
    }
}

TEST(TokenAccept, TimingLines) {
    slot_kit k(1);
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, 1);
    // Times are in microseconds: 3000 - 1000 is 2 ms for 4 tokens, so 0.50 ms per token and 2000
    // tokens per second.
    s.t.prompt_n = 4;
    s.t.t_start = 1000;
    s.t.t_prompt_last = 3000;   // 2 ms of prompt
    s.t.t_gen_last = 3000;
    s.t.predicted_n = 1;
    {
        common_log_file log(3);
        print_timings(*k.ctx, s);
        const std::string text = log.text();
        EXPECT_NE(text.find("prompt eval time =       2.00 ms /     4 tokens (    0.50 ms per token,  2000.00 tokens "
                            "per second)"),
                  std::string::npos)
            << text;
        // one token: no generation speed
        EXPECT_NE(text.find("       eval time =       0.00 ms /     1 tokens (    0.00 ms per token,     0.00 tokens "
                            "per second)"),
                  std::string::npos)
            << text;
        // The total adds both parts: 2 ms + 0 ms and 4 + 1 tokens.
        EXPECT_NE(text.find("      total time =       2.00 ms /     5 tokens"), std::string::npos) << text;
        // No drafted tokens have been counted yet, so the line is left out.
        EXPECT_EQ(text.find("draft acceptance"), std::string::npos);
    }
    s.t.draft_n = 8;
    s.t.draft_n_accepted = 6;
    // 6 of 8 drafted tokens accepted give 0.75. Over 2 checks that is 3 accepted per check, plus
    // one, hence a mean length of 4.00. The counts per position, 2 and 1, are divided by the same
    // 2 checks and give 1.000 and 0.500.
    s.t.n_spec_checks = 2;
    s.spec_accept_counts = {2, 1};
    {
        common_log_file log(4);
        print_timings(*k.ctx, s);
        const std::string text = log.text();
        EXPECT_NE(text.find("draft acceptance = 0.75000 (    6 accepted /     8 generated), mean len =  4.00"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("     acc per pos = (1.000, 0.500)"), std::string::npos) << text;
    }

    // the speed line: not before 100 tokens and 3 s, then every 3 s
    s.t_last_report = nabla_time_us();
    s.n_last_report = 0;
    s.t.predicted_n = 150;
    {
        common_log_file log(3);
        print_timings_tg(s);
        EXPECT_EQ(log.text().find("n_gen ="), std::string::npos);
        // Moves the last report back by 4 s instead of waiting, so the 3 s have passed and the 150
        // tokens are enough.
        s.t_last_report -= 4000000;
        print_timings_tg(s);
        EXPECT_NE(log.text().find("n_gen =    150, tg ="), std::string::npos) << log.text();
        EXPECT_EQ(s.n_last_report, 150);
        // Now the time has passed but the count is one below 100. The unchanged t_last_report
        // shows that a skipped line does not restart the interval.
        s.t.predicted_n = 99;
        s.t_last_report -= 4000000;
        const int64_t before = s.t_last_report;
        print_timings_tg(s);
        EXPECT_EQ(s.t_last_report, before);
    }
}

TEST(TokenAccept, BoundCallbacksReportTheEnd) {
    server_tiny_model tiny{vocab_spec()};
    slot_kit k(1);
    k.ctx->vocab = tiny.vocab();
    // Fills the callbacks in slot_env, so it must run before add_token is called through it; the
    // test then goes the same way as the slot code does.
    server_token_accept_bind(*k.ctx);
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {0}, 1);
    s.state = SLOT_STATE_GENERATING;
    s.t.t_start = 1;
    s.t.t_prompt_last = 2;
    s.t.predicted_n = 1;
    token_output out;
    out.tok = TOK;
    out.text = "a";
    EXPECT_TRUE(k.ctx->slot_env.add_token(s, out));
    // Opened only after the first token, so the timing lines found in it come from the call that
    // ends the generation.
    common_log_file log(3);
    out.tok = EOS;
    out.text = "";
    s.t.predicted_n = 2;
    // The end token makes the callback return false and also print the timings, without a separate
    // call from the test.
    EXPECT_FALSE(k.ctx->slot_env.add_token(s, out));
    EXPECT_NE(log.text().find("prompt eval time ="), std::string::npos);
    EXPECT_EQ(s.stop_type, STOP_TYPE_EOS);
}
