// Realtime conversation sessions on a loaded tiny "tarn" chat model served in this process by the
// real start-up, dispatcher and slot-update pass. The slot is driven through the task queue as a
// session drives it, and its replies are checked against a plain greedy decode (argmax of the
// logits) on a context of its own; whole sessions run over a real WebSocket on 127.0.0.1.
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "engine/server-context-meta.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/slots/server-slot-select.h"
#include "http/server-http.h"
#include "poll-until.h"
#include "server-in-process.h"
#include "server-program-model.h"
#include "realtime/server-realtime-slot.h"
#include "realtime/server-realtime.h"

#include "base/server-common.h"
#include "arch-fixtures/experts.h"
#include "chat-family-templates.h"
#include "fake-speech.h"
#include "json-schema-check.h"
#include "raw-http-client.h"
#include "realtime-ws-client.h"
#include "resampler-reference.h"
#include "server-metric-probe.h"
#include "server-test-client.h"
#include "server-tiny-models.h"
#include "tarn-log-capture.h"

#include "base/common-batch.h"
#include "base/common-tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// The program model served with its realtime sessions: loaded as start-up loads it, its main loop
// on a thread and its routes on a loopback listener. The model takes streamed audio in the
// capabilities the route reads, so a realtime connection becomes a conversation session.
class realtime_served {
public:
    // duplex: the model answers while it listens; setup: a test's own changes to the served context
    realtime_served(common_params p, const std::string & chat_template = "chatml", bool duplex = false,
                    std::function<void(server_context &)> setup = {}) :
        srv_(with_serving(std::move(p), chat_template), [this, duplex, setup](server_context & ctx) {
            // The hook is filled in only when it is empty, so a reset that start-up has already
            // put there stays in use.
            if (!ctx.slot_env.reset) {
                ctx.slot_env.reset = [](server_slot & s) { reset(s); };
            }
            // The flags are set before the install call and before the test's own setup, so both
            // see a model that takes streamed audio and text. realtime_speech carries the duplex
            // choice: it is what separates the turn-based tests from the full-duplex ones.
            ctx.caps.audio_stream = true;
            ctx.caps.text = true;
            ctx.caps.realtime_speech = duplex;
            server_realtime_install(ctx);
            // The test's changes come last, on a context that the install has already worked on.
            // pace_until_cancel_queued and slot_launches::recorder rely on this: each takes the
            // callback it finds, wraps it and puts the wrapper back, so the callback has to be
            // there by then.
            if (setup) {
                setup(ctx);
            }
            // Copied once during start-up, so that tests can size their texts by it later without
            // reading the slots while the main loop works on them. It is the context of the first
            // slot, not the total given in the parameters.
            n_ctx_slot_ = ctx.slots.front().n_ctx;
        }) {}
    // The server stops first, because its loop and routes read the hooks and services that the
    // next two lines replace. Both are process-wide: without putting the defaults back, a sample
    // rate set by one test would still be in force in the next one.
    ~realtime_served() {
        srv_.stop();
        server_control_hooks_current() = server_control_hooks_default();
        server_realtime_services_current() = server_realtime_services_default();
    }
    // The start-up callback writes through this object's address and the destructor resets
    // process-wide state, so a copy would have a second owner tear down what the first still uses.
    realtime_served(const realtime_served &) = delete;
    realtime_served & operator=(const realtime_served &) = delete;

    bool ok() const { return srv_.ok(); }
    server_context & ctx() { return srv_.ctx(); }
    int port() const { return srv_.port(); }
    int32_t n_ctx_slot() const { return n_ctx_slot_; }
    // A mutable reference to the metadata the routes answer from. Tests change it after start-up,
    // for example to give the model voices, and do so before they open the connection that reads
    // it.
    server_context_meta & meta() { return *srv_.routes().meta; }

    // Counts the tasks that wait because no slot was free. The list belongs to the server's loop,
    // so its mutex is held for the read; the number may be outdated once it is returned, which is
    // why tests poll it rather than read it once.
    size_t n_deferred() {
        std::lock_guard<std::mutex> lk(srv_.ctx().task_queue.mutex_tasks);
        return srv_.ctx().task_queue.queue_tasks_deferred.size();
    }

private:
    // Called from the initializer list, so the template and the thread count are already in the
    // parameters when the server is built from them. It works on its own copy and the caller's
    // parameters stay as they were.
    static common_params with_serving(common_params p, const std::string & chat_template) {
        p.chat_template = chat_template;
        p.threads_http = 4;
        return p;
    }

    int32_t n_ctx_slot_ = 0;   // set while the server starts: declared before it
    tarn_test::server_in_process srv_;
};

// One folder for the whole test program, made on the first call and kept until exit, so that model
// files written by one test can be loaded by later ones.
model_dir & dir() {
    static model_dir d;
    return d;
}

// The model is written once, on the first call, and the tests after that load the same file. The
// initializer calls dir(), so the folder exists before the path does and, as statics are destroyed
// in reverse order, also outlives it.
const std::string & model_path() {
    static const std::string path = write_server_program_model(dir(), "realtime-chat.nabf");
    return path;
}

// Temperature 0 with a single candidate makes the server pick the highest logit, which is the rule
// reference_greedy follows; without this the two could not be compared token by token. With
// ignore_eos a reply runs on until a limit or a cancel stops it, which the context limit and
// cancel tests need.
common_sampling_params greedy(bool ignore_eos = false) {
    common_sampling_params sp;
    sp.temp = 0.0f;
    sp.top_k = 1;
    sp.seed = 1;
    sp.ignore_eos = ignore_eos;
    return sp;
}

// The model's own greedy continuation of the input rows (width n_embd_inp each) followed by the
// tokens: argmax of the logits, up to n tokens or the first end-of-generation token, on a fresh
// context.
std::vector<tarn_token> reference_greedy(tarn_model * model, const std::vector<float> & rows,
                                         const std::vector<tarn_token> & prompt, int n) {
    tarn_log_capture quiet;
    tarn_context_params cp = tarn_context_default_params();
    // Rows, prompt and reply together have to fit in these 512 positions, and the prompt goes
    // through in one call, so it must also fit in a single batch. Callers keep their conversations
    // within that.
    cp.n_ctx = 512;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 1;
    tarn_context * lctx = tarn_init_from_model(model, cp);
    const tarn_vocab * vocab = tarn_model_get_vocab(model);
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
    std::vector<tarn_token> out;
    common_batch batch(lctx);
    const size_t width = tarn_model_n_embd_inp(model);
    // The rows lie one after another in a flat vector, so three rows of width w are 3 * w floats.
    // An empty vector gives 0 rows, the loop below is skipped and the prompt starts at position 0,
    // which is how the overload for plain text uses it.
    const size_t n_rows = rows.size() / width;
    bool ok = true;
    // Rows are decoded singly at positions 0, 1, 2 and so on, without asking for logits, since
    // nothing is sampled before the prompt ends. Once a call fails, the short-circuit in ok skips
    // the remaining decodes.
    for (size_t i = 0; i < n_rows; i++) {
        batch.clear();
        const tarn_pos p = (tarn_pos) i;
        batch.add_embd({rows.data() + i * width, 1, width}, &p, 0, false);
        ok = ok && tarn_process(lctx, 1, batch.get_sub_batch(0, 1)) == 0;
    }
    batch.clear();
    // The tokens continue where the rows stopped: after three rows the first token goes to
    // position 3. Logits are asked for on the last token alone, the one place the first reply
    // token is sampled from.
    for (size_t i = 0; i < prompt.size(); i++) {
        batch.add_token(prompt[i], (tarn_pos) (n_rows + i), 0, i + 1 == prompt.size());
    }
    tarn_pos pos = (tarn_pos) (n_rows + prompt.size());
    ok = ok && tarn_process(lctx, 1, batch.get_sub_batch(0, (int32_t) prompt.size())) == 0;
    while (ok && (int) out.size() < n) {
        // Index -1 takes the last row of logits: the prompt's final token on the first round, the
        // token just decoded on later ones.
        const float * logits = tarn_get_logits_ith(lctx, -1);
        // max_element returns the first of equal maxima, so a tie goes to the lowest token id. The
        // comparison with the server's reply holds as long as the server settles on the same
        // token.
        const tarn_token best = (tarn_token) (std::max_element(logits, logits + n_vocab) - logits);
        // The end token is not put into the result. A result shorter than n therefore means that
        // the model ended by itself, and callers use that to tell an early end from a reply cut by
        // its limit.
        if (tarn_vocab_is_eog(vocab, best)) {
            break;
        }
        out.push_back(best);
        batch.clear();
        batch.add_token(best, pos++, 0, true);
        ok = tarn_process(lctx, 1, batch.get_sub_batch(0, 1)) == 0;
    }
    tarn_free(lctx);
    // The context is freed before the check, and the check is the non-fatal kind because a fatal
    // one cannot be used in a function that returns a value. After a failed decode the caller
    // still gets the tokens collected so far, with the test marked as failed.
    EXPECT_TRUE(ok);
    return out;
}

// The case without audio: no rows come first, so the prompt starts at position 0.
std::vector<tarn_token> reference_greedy(tarn_model * model, const std::vector<tarn_token> & prompt, int n) {
    return reference_greedy(model, {}, prompt, n);
}

// A streaming encoder stand-in: every two samples appended become one input row (the pair's values
// spread over the row) once the stream is stepped; a chosen step fails.
struct scripted_encoder : server_audio_stream {
    size_t width;
    int fail_at_step;   // -1: never
    // Samples that have not been turned into rows yet. An odd sample at the end stays here until
    // the next append brings its partner.
    std::vector<float> pending;
    // The rows of the latest step only, one after another; embd() points into this vector, so the
    // pointer holds until the next step replaces it.
    std::vector<float> rows;
    int n_steps = 0;

    scripted_encoder(size_t width, int fail_at_step) : width(width), fail_at_step(fail_at_step) {}

    // Value k of a row is a * (k + 1) - b * (width - k) for the pair (a, b). With width 4 and the
    // pair (0.5, -0.25), the first value is 0.5 + 1.0 = 1.5 and the last is 2.0 + 0.25 = 2.25.
    // Both samples affect the whole row, so a lost, swapped or shifted sample changes the input.
    // It is static so that tests can compute the expected rows without an encoder; an unpaired
    // last sample gives no row.
    static std::vector<float> rows_of(const std::vector<float> & samples, size_t width) {
        std::vector<float> out;
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            for (size_t k = 0; k < width; k++) {
                out.push_back(samples[i] * (float) (k + 1) - samples[i + 1] * (float) (width - k));
            }
        }
        return out;
    }

    int32_t step(int32_t) override {
        // Steps are counted from 0, so fail_at_step 0 fails the first step, and -1 matches no
        // step. The negative return value is the failure; any other value is the number of rows
        // ready in embd().
        if (n_steps++ == fail_at_step) {
            return -2;
        }
        // Everything that forms a pair is encoded at once. With three samples waiting, one row
        // comes out, two samples are erased and the third stays; three more then make four, which
        // give two rows.
        rows = rows_of(pending, width);
        pending.erase(pending.begin(), pending.begin() + (std::ptrdiff_t)(rows.size() / width * 2));
        return (int32_t) (rows.size() / width);
    }
    int64_t n_consumed() const override { return 0; }
    bool is_finished() const override { return false; }
    const float * embd() const override { return rows.data(); }
    void add_samples(const std::vector<float> & samples) override {
        pending.insert(pending.end(), samples.begin(), samples.end());
    }
    // A flush adds no rows: a sample without a partner is lost with the stream.
    int32_t flush(bool) override { return 0; }
    int64_t n_final() const override { return n_consumed(); }
};

// Installs the stand-in as the slot's streaming encoder (none at all with `none`); the default comes
// back on destruction.
struct encoder_installed {
    // Replaces the factory for the whole process, not for one server. The lambda copies its
    // arguments, because it is called long after this constructor has returned, each time a slot
    // opens a stream. With `none` it returns an empty pointer, which the slot has to report as a
    // failure to open the stream.
    encoder_installed(size_t width, int fail_at_step, bool none = false) {
        server_realtime_slot_services_current().open_audio_stream = [=](mtmd_context *) {
            return none ? std::unique_ptr<server_audio_stream>()
                        : std::unique_ptr<server_audio_stream>(new scripted_encoder(width, fail_at_step));
        };
    }
    ~encoder_installed() { server_realtime_slot_services_current() = server_realtime_slot_services_default(); }
};

// ---- the slot through the task queue ----

struct reply {
    // Sampled tokens only: the -1 entries that mark a step without a token are left out, so the
    // list can be compared directly with reference_greedy.
    std::vector<tarn_token> tokens;
    std::string text;
    std::vector<float> samples;
    int n_results = 0;   // results with text or samples
    bool done = false;
    bool cancelled = false;
    // The count carried by the latest result. After the final one it covers the whole reply,
    // including steps that produced no token.
    int32_t n_decoded = 0;
    // Stays empty unless the session failed; done is then false, and the other fields hold what
    // had arrived before the failure.
    std::string error;
};

// What a reply request names beside its prompt.
struct reply_options {
    // The defaults ask for nothing special, so a test that leaves the options out sends a plain
    // reply request.
    int32_t output_modalities = 0;
    std::string language;
    std::string voice;
};

// A session task on a slot, fed the way a session feeds it.
class session_driver {
public:
    // Posts the session task and blocks until its first result, so started() tells whether the
    // session has a slot before anything is sent to it. The reader stays open for the driver's
    // whole life, because replies and errors of the session arrive on it rather than on the reader
    // of the control that caused them.
    explicit session_driver(server_context & ctx, const std::string & id = "sess_driver") :
        ctx_(ctx), id_(id), rd_(ctx.task_queue, ctx.result_queue) {
        server_task task(SERVER_TASK_TYPE_REALTIME_SESSION);
        task.id = server_queue_get_new_id(ctx.task_queue);
        task.params.sampling = greedy();
        task.params.stream = true;
        // The id that controls name as their target. It has to match task.params.control.target_id
        // in control(), or the control is answered with a failure, as the unknown-session test
        // shows.
        task.params.completion_id = id_;
        rd_.post_task(std::move(task));
        started_ = rd_.next(never) != nullptr;
    }
    // Ends the session's task. Tests loop over more cases than there are slots, so the driver of
    // one case has to give its slot back for a later case to start.
    ~session_driver() { rd_.stop(); }

    bool started() const { return started_; }

    bool control(server_control_kind kind, const std::string & text = "",
                 const common_sampling_params & sp = common_sampling_params(), int32_t max_tokens = -1,
                 std::vector<float> samples = {}, const reply_options & opt = reply_options()) {
        // Each control is a task of its own with its own reader, so waiting for its
        // acknowledgement takes nothing from the session's results. That is what lets a test call
        // control() from inside the on_text callback of read_reply().
        server_response_reader rd(ctx_.task_queue, ctx_.result_queue);
        server_task task(SERVER_TASK_TYPE_CONTROL);
        task.id = server_queue_get_new_id(ctx_.task_queue);
        task.params.control.action = kind;
        task.params.control.target_id = id_;
        task.params.control.text = text;
        task.params.control.samples = std::move(samples);
        // The request travels in general-purpose fields: value2 is the token limit, value the
        // output modalities, text2 the language and text3 the voice. A limit of -1, the default,
        // leaves the reply to end by other means.
        task.params.control.response_sampling = sp;
        task.params.control.value2 = max_tokens;
        task.params.control.value = opt.output_modalities;
        task.params.control.text2 = opt.language;
        task.params.control.text3 = opt.voice;
        rd.post_task(std::move(task));
        const server_task_result_ptr res = rd.next(never);
        rd.stop();
        // The cast gives null both when no result came and when the result is of another type, for
        // instance an error, so either counts as not acknowledged. True only says that the session
        // took the control; a failure while carrying it out comes later, through read_reply().
        const auto * ack = dynamic_cast<const server_task_result_control *>(res.get());
        return ack != nullptr && ack->success;
    }

    // Results until the reply's final one (or an error); on_text runs after each text result.
    reply read_reply(const std::function<void()> & on_text = nullptr) {
        // Collects until one of three ends: no result, an error result, or the result marked
        // response_done. The first two leave done false and set error, so callers print r.error
        // when their check on done fails.
        reply r;
        while (true) {
            server_task_result_ptr res = rd_.next(never);
            if (!res) {
                r.error = "no result";
                return r;
            }
            if (res->is_error()) {
                r.error = res->to_json().value("message", std::string("?"));
                return r;
            }
            auto * rt = dynamic_cast<server_task_result_realtime *>(res.get());
            if (rt == nullptr) {
                continue;
            }
            // Steps whose audio came without a sampled token carry -1 in this list; it is a marker
            // and not a token of the reply.
            for (const int32_t id : rt->text.tokens) {
                if (id != -1) {
                    r.tokens.push_back(id);
                }
            }
            r.text += rt->text.text;
            r.samples.insert(r.samples.end(), rt->samples.begin(), rt->samples.end());
            // Overwritten and not added up, since each result already carries the running total.
            r.n_decoded = rt->n_decoded;
            // The final result's text and samples have been merged above, but it neither counts in
            // n_results nor reaches on_text. A callback that waits for the n-th result therefore
            // counts only results before the end.
            if (rt->response_done) {
                r.done = true;
                r.cancelled = rt->cancelled;
                return r;
            }
            r.n_results++;
            if (on_text) {
                on_text();
            }
        }
    }

private:
    // The stop condition handed to the readers: it makes next() wait for a result however long the
    // server takes.
    static bool never() { return false; }

    server_context & ctx_;
    std::string id_;
    server_response_reader rd_;
    bool started_ = false;
};

// Tokenizes each piece by itself and joins the tokens, because the session receives the pieces one
// control at a time. Tokenizing the joined text could merge characters across a border, giving
// other tokens and another reply.
std::vector<tarn_token> tokens_of(server_context & ctx, const std::vector<std::string> & pieces) {
    std::vector<tarn_token> all;
    for (const std::string & p : pieces) {
        const std::vector<tarn_token> t = common_text_to_tokens(ctx.vocab, p, false, true);
        all.insert(all.end(), t.begin(), t.end());
    }
    return all;
}

class RealtimeSlot : public ::testing::Test {
protected:
    // Two slots share the 512 positions given here, so tests ask the server for a slot's own
    // context through n_ctx_slot() instead of assuming a number.
    static common_params params() { return serving_params(model_path(), 512, 2); }
};

// Conversation pieces and a reply prompt: the reply is what a greedy decode of all their tokens
// gives, cut by the reply's length limit.
TEST_F(RealtimeSlot, RepliesAsTheGreedyDecodeOfTheConversation) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    struct reply_case {
        std::vector<std::string> texts;
        std::string prompt;
        int32_t max_tokens;
    };
    // The cases differ in the number of pieces and in the limit, down to a reply of one token. The
    // limit is also the length given to the reference, so both sides are cut at the same place.
    const std::vector<reply_case> cases = {
        {{"the quick brown", " fox jumps"}, " over", 8},
        {{"hi", " you"}, "?", 3},
        {{"a"}, "b", 1},
    };
    for (const reply_case & c : cases) {
        session_driver s(srv.ctx());
        ASSERT_TRUE(s.started());
        for (const std::string & t : c.texts) {
            ASSERT_TRUE(s.control(CONTROL_TEXT, t));
        }
        ASSERT_TRUE(s.control(CONTROL_RESPONSE, c.prompt, greedy(), c.max_tokens));
        const reply r = s.read_reply();
        ASSERT_TRUE(r.done) << r.error;
        EXPECT_FALSE(r.cancelled);

        std::vector<std::string> all = c.texts;
        all.push_back(c.prompt);
        const std::vector<tarn_token> want = reference_greedy(srv.ctx().model, tokens_of(srv.ctx(), all), c.max_tokens);
        ASSERT_FALSE(want.empty()) << c.prompt;
        // every piece shapes the reply, so a reply that left the first one out would show
        const std::vector<std::string> rest(all.begin() + 1, all.end());
        ASSERT_NE(want, reference_greedy(srv.ctx().model, tokens_of(srv.ctx(), rest), c.max_tokens)) << c.prompt;
        EXPECT_EQ(r.tokens, want) << c.prompt;
        // Checked only for replies that ran into their limit. When the model ends a reply by
        // itself, the step that found the end token counts too, so the number of steps is then not
        // the number of tokens.
        if ((int32_t) want.size() == c.max_tokens) {
            EXPECT_EQ(r.n_decoded, c.max_tokens);   // one step per token, ended by the limit
        }
        std::string text;
        for (const tarn_token t : want) {
            text += common_token_to_text(srv.ctx().vocab, t, false);
        }
        EXPECT_EQ(r.text, text);
    }
}

TEST_F(RealtimeSlot, TheContextLimitEndsTheReplyWithAFinalResult) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    const int32_t n_ctx = srv.n_ctx_slot();
    session_driver s(srv.ctx());
    ASSERT_TRUE(s.started());
    // a conversation that leaves room for a few reply tokens only
    std::string text;
    // The text grows while one more "ab " still leaves it under n_ctx - 8 tokens. It is tokenized
    // anew each time because its length in tokens does not have to grow evenly with its length in
    // characters.
    while ((int32_t) common_text_to_tokens(srv.ctx().vocab, text + "ab ", false, true).size() < n_ctx - 8) {
        text += "ab ";
    }
    // Counted from the two pieces as they are sent, not from the joined text, since the exact
    // number enters the expected step count below.
    const int32_t n_prompt = (int32_t) tokens_of(srv.ctx(), {text, "x"}).size();
    ASSERT_LT(n_prompt, n_ctx - 1);
    ASSERT_TRUE(s.control(CONTROL_TEXT, text));
    ASSERT_TRUE(s.control(CONTROL_RESPONSE, "x", greedy(true)));
    const reply r = s.read_reply();
    ASSERT_TRUE(r.done) << r.error;
    // The reply may use all but one of the positions left. With a slot of 256 positions and a
    // prompt of 248 tokens that would be 256 - 1 - 248 = 7 steps. End tokens are ignored in this
    // request, so nothing else can stop it earlier.
    EXPECT_EQ(r.n_decoded, n_ctx - 1 - n_prompt);
    EXPECT_FALSE(r.cancelled);
}

// Holds each realtime step of the main loop up to 200 ms until the cancel the test sent is queued,
// so a tiny model cannot finish its reply before the cancel reaches the server, however loaded
// the machine is.
std::function<void(server_context &)> pace_until_cancel_queued(const std::atomic<bool> & cancel_sent) {
    // The flag is held by reference and read on the server's loop, so it has to be declared before
    // the server in the test and outlive it.
    return [&cancel_sent](server_context & ctx) {
        auto step = ctx.slot_realtime_step;
        // Shared, because the wrapper is kept in a std::function, which may be copied and calls
        // the lambda as const: the copies then agree on one flag. Once the cancel has been seen,
        // later steps run without waiting.
        auto queued = std::make_shared<bool>(false);
        ctx.slot_realtime_step = [step, queued, &cancel_sent](server_context & c, server_slot & s) {
            // The real step runs first and the wait follows, so the step's result is already on
            // its way to the test, which needs one to send the cancel.
            step(c, s);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (!*queued && std::chrono::steady_clock::now() < until) {
                // The queue is looked at only after the test has raised its flag; before that, a
                // queued task could be something other than the cancel. The lock is let go before
                // the sleep, as whoever posts the cancel needs the same mutex.
                if (cancel_sent) {
                    std::lock_guard<std::mutex> lk(c.task_queue.mutex_tasks);
                    *queued = !c.task_queue.queue_tasks.empty();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
    };
}

TEST_F(RealtimeSlot, ACancelEndsTheReplyAtTheNextStep) {
    // Declared before the server, whose step wrapper reads it until the server has stopped.
    std::atomic<bool> cancel_sent{false};
    realtime_served srv(params(), "chatml", false, pace_until_cancel_queued(cancel_sent));
    ASSERT_TRUE(srv.ok());
    session_driver s(srv.ctx());
    ASSERT_TRUE(s.started());
    EXPECT_TRUE(s.control(CONTROL_CANCEL));   // nothing runs: no effect
    ASSERT_TRUE(s.control(CONTROL_TEXT, "once upon a time"));
    // End tokens are ignored and no limit is given, so without the cancel this reply would run to
    // the end of the context.
    ASSERT_TRUE(s.control(CONTROL_RESPONSE, " there", greedy(true)));
    bool sent = false;
    int32_t n_at_cancel = 0;
    const reply r = s.read_reply([&] {
        // The callback runs after every result, but the cancel goes out once, with the first.
        // control() blocks until it is acknowledged; results that arrive meanwhile wait in the
        // session's reader and are read afterwards.
        if (!sent) {
            sent = true;
            cancel_sent = true;
            ASSERT_TRUE(s.control(CONTROL_CANCEL));
        }
    });
    n_at_cancel = r.n_results;
    ASSERT_TRUE(r.done) << r.error;
    EXPECT_TRUE(r.cancelled);
    // far before the context limit would have ended it
    EXPECT_LT(r.n_decoded, srv.n_ctx_slot() / 2);
    // The cancel is sent from the first result, so at least that one must have been counted.
    EXPECT_GE(n_at_cancel, 1);
    // the conversation goes on after a cancelled reply
    ASSERT_TRUE(s.control(CONTROL_RESPONSE, " and", greedy(), 2));
    const reply next = s.read_reply();
    EXPECT_TRUE(next.done) << next.error;
    EXPECT_FALSE(next.cancelled);
}

TEST_F(RealtimeSlot, AfterAResetTextGoesToPositionZero) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    session_driver s(srv.ctx());
    ASSERT_TRUE(s.started());
    // each conversation takes most of the context: the second fits only from position 0
    std::string text = "the quick brown fox";
    // Stops within a few tokens of n_ctx - 16, well over half of the context. Two such
    // conversations cannot both fit, so a reset that kept the old positions would end in the error
    // that the conversation does not fit.
    while ((int32_t) common_text_to_tokens(srv.ctx().vocab, text + " jumps", false, true).size() <
           srv.n_ctx_slot() - 16) {
        text += " jumps";
    }
    ASSERT_TRUE(s.control(CONTROL_TEXT, "forgotten " + text));
    // A short reply before the reset leaves sampled tokens in the conversation too, so the reset
    // has to clear these as well as the text.
    ASSERT_TRUE(s.control(CONTROL_RESPONSE, " and", greedy(), 2));
    ASSERT_TRUE(s.read_reply().done);
    ASSERT_TRUE(s.control(CONTROL_RESET));
    ASSERT_TRUE(s.control(CONTROL_TEXT, text));
    ASSERT_TRUE(s.control(CONTROL_RESPONSE, " over", greedy(), 6));
    const reply r = s.read_reply();
    ASSERT_TRUE(r.done) << r.error;
    // The reference knows only the second text. Anything remembered from the first, in the memory
    // or in the positions, could change the tokens.
    EXPECT_EQ(r.tokens, reference_greedy(srv.ctx().model, tokens_of(srv.ctx(), {text, " over"}), 6));
}

// Appended audio is encoded and decoded as it arrives, in front of the text that follows; a commit
// flushes the stream and drops it.
TEST_F(RealtimeSlot, AudioRowsAreDecodedInConversationOrder) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    // The encoder has to deliver rows as wide as the model's input, so the width is read from the
    // loaded model.
    const size_t width = tarn_model_n_embd_inp(srv.ctx().model);
    encoder_installed enc(width, -1);
    const std::vector<std::vector<float>> appends = {
        {0.5f, -0.25f, 0.125f},   // one row now, one sample waits for the next append
        {0.75f, 0.3f, -0.6f},     // two rows
    };
    session_driver s(srv.ctx());
    ASSERT_TRUE(s.started());
    std::vector<float> all;
    for (const std::vector<float> & a : appends) {
        // The appends go out separately so that a pair can span two of them: the third sample,
        // 0.125, forms a row with 0.75 from the next append.
        ASSERT_TRUE(s.control(CONTROL_AUDIO_APPEND, "", common_sampling_params(), -1, a));
        all.insert(all.end(), a.begin(), a.end());
    }
    ASSERT_TRUE(s.control(CONTROL_AUDIO_COMMIT));
    ASSERT_TRUE(s.control(CONTROL_AUDIO_COMMIT));   // no stream left: nothing to do
    ASSERT_TRUE(s.control(CONTROL_RESPONSE, "so", greedy(), 8));
    const reply r = s.read_reply();
    ASSERT_TRUE(r.done) << r.error;
    // Six samples over both appends make three rows. Computed on the joined samples, this is what
    // the slot must have decoded wherever the appends were split.
    const std::vector<float> rows = scripted_encoder::rows_of(all, width);
    ASSERT_EQ(rows.size(), 3 * width);
    const std::vector<tarn_token> text = tokens_of(srv.ctx(), {"so"});
    const std::vector<tarn_token> want = reference_greedy(srv.ctx().model, rows, text, 8);
    // the audio changes the reply, so a reply that left it out would show
    ASSERT_NE(want, reference_greedy(srv.ctx().model, text, 8));
    EXPECT_EQ(r.tokens, want);
}

// Failures of the slot's input end the session with an error result carrying their message.
TEST_F(RealtimeSlot, InputFailuresEndTheSession) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    const size_t width = tarn_model_n_embd_inp(srv.ctx().model);
    struct failure_case {
        bool no_encoder;
        int fail_at_step;
        server_control_kind kind;
        std::string text;
        std::string message;
    };
    std::string too_long;
    // Ends with at least as many tokens as the slot has positions, so the text alone cannot fit.
    while ((int32_t) common_text_to_tokens(srv.ctx().vocab, too_long, false, true).size() < srv.n_ctx_slot()) {
        too_long += "ab ";
    }
    // In order: no stream could be opened, the stream's first step fails, the text is too long,
    // and a reply is asked for with an empty prompt in an empty conversation, which leaves nothing
    // to sample from.
    const std::vector<failure_case> cases = {
        {true, -1, CONTROL_AUDIO_APPEND, "", "failed to initialize the audio stream"},
        {false, 0, CONTROL_AUDIO_APPEND, "", "audio stream error"},
        {false, -1, CONTROL_TEXT, too_long, "the conversation does not fit in the context"},
        {false, -1, CONTROL_RESPONSE, "", "failed to start the response"},
    };
    for (const failure_case & c : cases) {
        encoder_installed enc(width, c.fail_at_step, c.no_encoder);
        session_driver s(srv.ctx());
        ASSERT_TRUE(s.started());
        // The control itself is acknowledged even though its input fails: the acknowledgement
        // means delivery. The failure then arrives on the session's own reader, where read_reply()
        // turns it into r.error. The samples are passed in each case but matter only to the audio
        // ones.
        ASSERT_TRUE(s.control(c.kind, c.text, greedy(), -1, {0.1f, 0.2f}));
        const reply r = s.read_reply();
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.error, c.message);
        // the failed session's slot is free again: a new session starts and replies
        session_driver next(srv.ctx(), "sess_after");
        ASSERT_TRUE(next.started());
        ASSERT_TRUE(next.control(CONTROL_RESPONSE, "ok", greedy(), 1));
        EXPECT_TRUE(next.read_reply().done) << c.message;
    }
}

// ---- replies with a speech pipeline ----

// A reply with a speech pipeline: the pipeline decodes the prompt and the tokens it is handed, the
// language model samples from what it decoded, and every step's audio comes back with the text.
TEST_F(RealtimeSlot, SpeechRepliesCarryThePipelinesAudioAndTheGreedyTokens) {
    fake_speech_pipelines pipes;
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    const std::vector<std::string> texts = {"the quick brown", " fox jumps"};
    const std::string prompt = " over";
    const std::vector<tarn_token> ref =
        reference_greedy(srv.ctx().model, tokens_of(srv.ctx(), {texts[0], texts[1], prompt}), 4);
    ASSERT_EQ(ref.size(), 4u);
    // The token the last case forces. It must differ from the first greedy token, or that case
    // would pass without the pipeline's bias having any effect.
    const tarn_token forced = tokens_of(srv.ctx(), {" fox"}).back();
    ASSERT_NE(ref[0], forced);
    struct speech_case {
        int32_t cap_after;   // steps the pipeline opens without a sampled token
        int32_t end_after;   // 0: no end of speech
        int32_t max_tokens;
        bool force;   // the pipeline biases one token far above the rest
        int32_t n_steps;
        std::vector<tarn_token> tokens;
    };
    // Steps and tokens are counted apart. In the second case the first of four steps has no token,
    // so three tokens are left; in the third no limit is set and the pipeline ends speech at step
    // 3, after two tokens; in the last a bias of 1000 wins over all logits in each of three steps.
    const std::vector<speech_case> cases = {
        {0, 0, 4, false, 4, ref},
        {1, 0, 4, false, 4, {ref[0], ref[1], ref[2]}},
        {0, 3, 0, false, 3, {ref[0], ref[1]}},
        {0, 0, 3, true, 3, {forced, forced, forced}},
    };
    // The conversation's text and the reply's prompt are counted separately, because the pipeline
    // is given the prompt to decode itself and starts right behind the text.
    const int32_t n_texts = (int32_t) tokens_of(srv.ctx(), texts).size();
    const int32_t n_prompt = (int32_t) tokens_of(srv.ctx(), {prompt}).size();
    for (size_t ci = 0; ci < cases.size(); ci++) {
        const speech_case & c = cases[ci];
        pipes.cap_after = c.cap_after;
        pipes.end_after = c.end_after;
        pipes.codes.clear();
        if (c.force) {
            pipes.codes.push_back({forced, 1000.0f});
        }
        session_driver s(srv.ctx());
        ASSERT_TRUE(s.started());
        for (const std::string & t : texts) {
            ASSERT_TRUE(s.control(CONTROL_TEXT, t));
        }
        reply_options opt;
        opt.output_modalities = 3;
        opt.language = "fr";
        ASSERT_TRUE(s.control(CONTROL_RESPONSE, prompt, greedy(), c.max_tokens, {}, opt));
        const reply r = s.read_reply();
        ASSERT_TRUE(r.done) << r.error << " case " << ci;
        EXPECT_EQ(r.tokens, c.tokens) << "case " << ci;
        EXPECT_EQ(r.n_decoded, c.n_steps) << "case " << ci;
        // One frame of audio per step, including the steps without a token; audio lost in such a
        // step would show here but not in the token list.
        EXPECT_EQ(r.samples, fake_speech_pipelines::frames(c.n_steps)) << "case " << ci;

        const fake_speech_pipelines::seen_request req = pipes.requests().back();
        EXPECT_EQ(req.text, prompt);
        EXPECT_EQ(req.pos, n_texts) << "case " << ci;
        EXPECT_EQ(req.output_modalities, 3);
        EXPECT_EQ(req.language, "fr");
        EXPECT_EQ(req.voice, "");
        EXPECT_EQ(req.seed, 1u);
        EXPECT_TRUE(req.stream);
        EXPECT_FALSE(req.wav);
        EXPECT_TRUE(req.finished);
        // One entry per step, with -1 where no token was handed over, so the length is the number
        // of steps and not of tokens.
        ASSERT_EQ((int32_t) req.tokens.size(), c.n_steps);
        EXPECT_EQ(std::count(req.fed.begin(), req.fed.end(), true), c.n_steps);
        for (int32_t k = 0; k < c.cap_after; k++) {
            EXPECT_EQ(req.tokens[(size_t) k], -1);
        }
        // the next reply continues one past what the pipeline decoded
        const int32_t n_handed =
            (int32_t) std::count_if(req.tokens.begin(), req.tokens.end(), [](int32_t t) { return t != -1; });
        ASSERT_TRUE(s.control(CONTROL_RESPONSE, "!", greedy(), 1));
        ASSERT_TRUE(s.read_reply().done);
        // Text, prompt and handed tokens each take a position, while steps marked -1 take none.
        // Counting steps instead of tokens would leave a gap in the second case, whose first step
        // has no token.
        EXPECT_EQ(pipes.requests().back().pos, n_texts + n_prompt + n_handed) << "case " << ci;
    }
}

TEST_F(RealtimeSlot, AReplyTakesTheNamedBuiltInVoice) {
    fake_speech_pipelines pipes;
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    struct voice_case {
        std::vector<std::string> voices;
        std::string asked;
        std::string voice;   // speaker audio handed on
        std::string error;
    };
    // Names are matched without regard to case, and the voice handed on is the one in the list:
    // "BOB" selects Bob. No name means no voice. An unknown name is an error only where there is a
    // list to check it against.
    const std::vector<voice_case> cases = {
        {{"Alice", "Bob"}, "alice", "voice:Alice", ""},
        {{"Alice", "Bob"}, "BOB", "voice:Bob", ""},
        {{"Alice", "Bob"}, "", "", ""},
        {{"Alice"}, "carol", "", "unknown voice \"carol\""},
        {{}, "carol", "", ""},   // no built-in voices: the name means nothing
    };
    for (const voice_case & c : cases) {
        pipes.voices = c.voices;
        const size_t n_before = pipes.requests().size();
        session_driver s(srv.ctx());
        ASSERT_TRUE(s.started());
        reply_options opt;
        opt.voice = c.asked;
        ASSERT_TRUE(s.control(CONTROL_RESPONSE, "hi", greedy(), 1, {}, opt));
        const reply r = s.read_reply();
        EXPECT_EQ(r.error, c.error) << c.asked;
        if (c.error.empty()) {
            EXPECT_TRUE(r.done);
            ASSERT_EQ(pipes.requests().size(), n_before + 1);
            EXPECT_EQ(pipes.requests().back().voice, c.voice) << c.asked;
        } else {
            EXPECT_EQ(pipes.requests().size(), n_before);   // refused before the pipeline saw it
        }
    }
}

TEST_F(RealtimeSlot, SpeechPipelineFailuresEndTheSession) {
    fake_speech_pipelines pipes;
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    struct failure_case {
        fake_speech_pipelines::fail_point fail;
        int32_t fail_step;
        std::string message;
    };
    // What goes wrong while the reply is being set up and what goes wrong once it is generating
    // give two different messages. The limit of 4 tokens below leaves room for a second step,
    // which one of the cases needs in order to fail there.
    const std::vector<failure_case> cases = {
        {fake_speech_pipelines::FAIL_START, 1, "failed to start the response"},
        {fake_speech_pipelines::FAIL_PROMPT, 1, "failed to start the response"},
        {fake_speech_pipelines::FAIL_STEP, 2, "response generation failed"},
        {fake_speech_pipelines::FAIL_OUTPUT, 1, "response generation failed"},
    };
    for (const failure_case & c : cases) {
        pipes.fail = c.fail;
        pipes.fail_step = c.fail_step;
        session_driver s(srv.ctx());
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.control(CONTROL_RESPONSE, "hi", greedy(), 4));
        const reply r = s.read_reply();
        EXPECT_FALSE(r.done);
        EXPECT_EQ(r.error, c.message);
    }
}

// ---- the full-duplex slot ----

// A full-duplex encoder stand-in: each step yields the row of the next pair of samples (as the
// turn-based stand-in makes it), and records the token it is handed.
struct frame_encoder : server_audio_stream {
    size_t width;
    std::vector<float> pending;
    std::vector<float> row;
    // Owned by the test, not by the encoder. The slot destroys the encoder when a reply ends,
    // while the record has to stay readable after that.
    std::vector<int32_t> * tokens;

    frame_encoder(size_t width, std::vector<int32_t> * tokens) : width(width), tokens(tokens) {}

    int32_t step(int32_t last_token) override {
        tokens->push_back(last_token);
        if (pending.size() < 2) {
            return 0;
        }
        row = scripted_encoder::rows_of({pending[0], pending[1]}, width);
        pending.erase(pending.begin(), pending.begin() + 2);
        return 1;
    }
    int64_t n_consumed() const override { return 0; }
    bool is_finished() const override { return false; }
    const float * embd() const override { return row.data(); }
    void add_samples(const std::vector<float> & samples) override {
        pending.insert(pending.end(), samples.begin(), samples.end());
    }
    int32_t flush(bool) override { return 0; }
    int64_t n_final() const override { return n_consumed(); }
};

// The full-duplex model's own answer to the frames from a cleared sequence: frame i is the
// encoder's row plus the feedback row of the token before it (zeros first), decoded at position i,
// and the token is the argmax of its logits. Without feedback every frame is the encoder's row alone.
// With a window, a frame that would sit at or past it first drops the sixth of the window after the
// first three positions and moves the rest down (the memory calls spelled out here).
std::vector<tarn_token> reference_duplex(tarn_model * model, const std::vector<float> & samples,
                                         bool with_feedback = true, int32_t window = 0) {
    tarn_log_capture quiet;
    tarn_context_params cp = tarn_context_default_params();
    // Large enough for the longest caller, which decodes 601 frames.
    cp.n_ctx = 1024;
    cp.swa_full = true;   // a memory that can shift
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_seq_max = 1;
    tarn_context * lctx = tarn_init_from_model(model, cp);
    const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(model));
    const size_t width = tarn_model_n_embd_inp(model);
    common_batch batch(lctx);
    // Zeros before the first frame: no token has been sampled yet, so the first input is the
    // encoder's row alone. Without feedback it stays at zeros throughout.
    std::vector<float> feedback(width, 0.0f);
    std::vector<tarn_token> out;
    int32_t pos = 0;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        std::vector<float> x = scripted_encoder::rows_of({samples[i], samples[i + 1]}, width);
        for (size_t k = 0; k < width; k++) {
            x[k] += feedback[k];
        }
        // With a window of 600, d is 100. The frame that would go to position 600 first removes
        // positions 3 to 102, then moves 103 to 599 down to 3 to 499, and itself goes to 500. The
        // removal has to come first, or the moved entries would land on occupied positions.
        if (window > 0 && pos >= window) {
            const int32_t d = window / 6;
            tarn_memory_t mem = tarn_get_memory(lctx);
            EXPECT_TRUE(tarn_memory_can_shift(mem));
            tarn_memory_seq_rm(mem, 0, 3, 3 + d);
            tarn_memory_seq_add(mem, 0, 3 + d, -1, -d);
            pos -= d;
        }
        batch.clear();
        const tarn_pos p = pos++;
        // Logits are asked for on each row, as every frame samples a token.
        batch.add_embd({x.data(), 1, width}, &p, 0, true);
        EXPECT_EQ(tarn_process(lctx, 1, batch.get_sub_batch(0, 1)), 0);
        const float * logits = tarn_get_logits_ith(lctx, -1);
        const tarn_token best = (tarn_token) (std::max_element(logits, logits + n_vocab) - logits);
        out.push_back(best);
        if (with_feedback) {
            // The token just sampled shapes the next frame's input, which makes the frames depend
            // on each other in order. The resize keeps the row at exactly the width that the
            // addition at the top of the loop reads.
            feedback = fake_speech_pipelines::feedback_row(best, width);
            feedback.resize(width);
        }
    }
    tarn_free(lctx);
    return out;
}

// Audio opens one continuous reply, one frame per pass; only a cancel ends it, and the next audio
// starts again from a cleared sequence. Text, commits and reply requests mean nothing here.
TEST_F(RealtimeSlot, AFullDuplexReplyRunsFrameByFrameUntilCancelled) {
    fake_speech_pipelines pipes;
    pipes.prompt_passes = 1;
    pipes.decodes_tokens = false;
    realtime_served srv(params(), "chatml", true);
    ASSERT_TRUE(srv.ok());
    const size_t width = tarn_model_n_embd_inp(srv.ctx().model);
    // Filled by the encoder on the server's loop; the test clears it before it sends audio and
    // reads it after the reply's final result.
    std::vector<int32_t> stream_tokens;
    server_realtime_slot_services_current().open_audio_stream = [&](mtmd_context *) {
        return std::unique_ptr<server_audio_stream>(new frame_encoder(width, &stream_tokens));
    };
    session_driver s(srv.ctx());
    ASSERT_TRUE(s.started());
    // These four controls are acknowledged like any others and have no effect on a full-duplex
    // slot. The checks on the rounds below would show it if one had: the first reply starts at
    // position 0, with an empty text, as the pipeline's first request.
    EXPECT_TRUE(s.control(CONTROL_CANCEL));   // nothing runs: dropped
    EXPECT_TRUE(s.control(CONTROL_TEXT, "ignored"));
    EXPECT_TRUE(s.control(CONTROL_AUDIO_COMMIT));
    EXPECT_TRUE(s.control(CONTROL_RESPONSE, "ignored", greedy(), 2));

    struct round {
        std::vector<float> samples;
    };
    const std::vector<round> rounds = {
        {{0.5f, -0.25f, 0.125f, 0.75f, 0.3f, -0.6f, 0.2f, 0.45f}},   // four frames
        {{-0.4f, 0.9f}},                                             // a fresh reply of one frame
    };
    for (size_t ri = 0; ri < rounds.size(); ri++) {
        const std::vector<float> & samples = rounds[ri].samples;
        // Two samples make one frame, so eight samples give four frames.
        const int32_t n_frames = (int32_t) samples.size() / 2;
        stream_tokens.clear();
        ASSERT_TRUE(s.control(CONTROL_AUDIO_APPEND, "", common_sampling_params(), -1, samples));
        int n_seen = 0;
        const reply r = s.read_reply([&] {
            // The cancel goes out with the result of the last frame. The reply does not end when
            // the audio runs out: the encoder just yields no more rows, so without the cancel
            // read_reply() would wait on.
            if (++n_seen == n_frames) {
                ASSERT_TRUE(s.control(CONTROL_CANCEL));
            }
        });
        ASSERT_TRUE(r.done) << r.error;
        EXPECT_TRUE(r.cancelled);
        // Passes that found no samples send no result and count no step, so both numbers are
        // exactly the number of frames.
        EXPECT_EQ(r.n_results, n_frames);
        EXPECT_EQ(r.n_decoded, n_frames);
        const std::vector<tarn_token> want = reference_duplex(srv.ctx().model, samples);
        EXPECT_EQ(r.tokens, want) << "round " << ri;
        // The single-frame round is left out because its only frame has zeros for feedback, and
        // the two references would be equal.
        if (n_frames > 1) {
            // the pipeline's feedback shapes the later frames, so a slot that dropped it would show
            ASSERT_NE(want, reference_duplex(srv.ctx().model, samples, false));
        }
        EXPECT_EQ(r.samples, fake_speech_pipelines::frames(n_frames));
        // each frame's token is fed to the encoder's next step
        ASSERT_GE(stream_tokens.size(), (size_t) n_frames);
        // No token comes before the first frame, which the slot reports as -1. From then on step k
        // is handed the token of frame k - 1. More entries may follow from passes without samples,
        // hence the check on the minimum length only.
        EXPECT_EQ(stream_tokens[0], -1);
        for (int32_t k = 1; k < n_frames; k++) {
            EXPECT_EQ(stream_tokens[(size_t) k], want[(size_t) k - 1]);
        }
        const std::vector<fake_speech_pipelines::seen_request> reqs = pipes.requests();
        // One request to the pipeline and one reset per round, each starting at position 0: the
        // second reply does not continue the first. The reference for it is likewise computed on a
        // new context.
        ASSERT_EQ(reqs.size(), ri + 1);
        EXPECT_EQ(reqs.back().pos, 0);
        EXPECT_EQ(reqs.back().text, "");
        EXPECT_EQ(reqs.back().voice, "");
        EXPECT_EQ(reqs.back().tokens, std::vector<int32_t>(want.begin(), want.end()));
        EXPECT_EQ(pipes.n_resets, (int) ri + 1);
    }
    // The installed factory refers to this test's local variables, so the default goes back before
    // they are gone.
    server_realtime_slot_services_current() = server_realtime_slot_services_default();
}

// Failures of a full-duplex reply end the session with an error result carrying their message.
TEST_F(RealtimeSlot, FullDuplexFailuresEndTheSession) {
    realtime_served srv(params(), "chatml", true);
    ASSERT_TRUE(srv.ok());
    const size_t width = tarn_model_n_embd_inp(srv.ctx().model);
    enum encoder_kind {
        NO_ENCODER,
        FAILING_ENCODER,
        FRAME_ENCODER
    };
    struct failure_case {
        bool pipeline;
        encoder_kind encoder;
        fake_speech_pipelines::fail_point fail;
        std::string message;
    };
    // The first case has a working encoder but no speech pipeline, and a full-duplex reply cannot
    // start without one. The next two fail on the encoder's side, the rest in the pipeline while
    // it starts or while it generates.
    const std::vector<failure_case> cases = {
        {false, FRAME_ENCODER, fake_speech_pipelines::FAIL_NONE, "failed to start the response"},
        {true, NO_ENCODER, fake_speech_pipelines::FAIL_NONE, "failed to initialize the audio stream"},
        {true, FAILING_ENCODER, fake_speech_pipelines::FAIL_NONE, "audio stream error"},
        {true, FRAME_ENCODER, fake_speech_pipelines::FAIL_START, "failed to start the response"},
        {true, FRAME_ENCODER, fake_speech_pipelines::FAIL_PROMPT, "failed to start the response"},
        {true, FRAME_ENCODER, fake_speech_pipelines::FAIL_STEP, "response generation failed"},
        {true, FRAME_ENCODER, fake_speech_pipelines::FAIL_OUTPUT, "response generation failed"},
    };
    std::vector<int32_t> stream_tokens;
    for (const failure_case & c : cases) {
        std::unique_ptr<fake_speech_pipelines> pipes;
        if (c.pipeline) {
            pipes = std::make_unique<fake_speech_pipelines>();
            pipes->prompt_passes = 1;
            pipes->decodes_tokens = false;
            pipes->fail = c.fail;
        }
        server_realtime_slot_services_current().open_audio_stream = [&](mtmd_context *) {
            switch (c.encoder) {
                case NO_ENCODER: return std::unique_ptr<server_audio_stream>();
                case FAILING_ENCODER: return std::unique_ptr<server_audio_stream>(new scripted_encoder(width, 0));
                default: return std::unique_ptr<server_audio_stream>(new frame_encoder(width, &stream_tokens));
            }
        };
        session_driver s(srv.ctx());
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.control(CONTROL_AUDIO_APPEND, "", common_sampling_params(), -1, {0.1f, 0.2f, 0.3f, 0.4f}));
        const reply r = s.read_reply();
        EXPECT_FALSE(r.done) << c.message;
        EXPECT_EQ(r.error, c.message);
    }
    server_realtime_slot_services_current() = server_realtime_slot_services_default();
}

// A full-duplex model with an attention window of 600: a slot context below it fails on the first
// audio naming both numbers; otherwise the frame that reaches position 600 first drops positions
// 3 to 102 and decoding goes on at 500, as a decode that shifts its own memory the same way does.
TEST(RealtimeDuplexWindow, TheWindowBoundsTheMemoryOfAnEndlessReply) {
    // The window of 600 is chosen against the two contexts below: larger than 512 and smaller than
    // 1024. The training context is raised to 2048 so that it is not the limit that is met first.
    arch_desc desc = mimo2_desc(false);
    desc.n_swa = 600;
    desc.n_ctx_train = 2048;
    const std::string path = dir().write(mimo2_file(desc, 0).w, "duplex-window.nabf");
    fake_speech_pipelines pipes;
    pipes.prompt_passes = 1;
    pipes.decodes_tokens = false;
    std::vector<int32_t> stream_tokens;
    struct window_case {
        int32_t n_ctx;
        std::string error;
    };
    const std::vector<window_case> cases = {
        {512, "the context of a slot (512) must hold the attention window of the model (600), see -c and -np"},
        {1024, ""},
    };
    for (const window_case & wc : cases) {
        // A single slot gets the whole context, so the number in the first case's message is the
        // one given here.
        common_params params = serving_params(path, wc.n_ctx, 1);
        params.swa_full = true;   // a memory that can shift
        realtime_served srv(params, "chatml", true);
        ASSERT_TRUE(srv.ok());
        // Confirms that the window was written to the file and read back; without it the positions
        // checked at the end would be 600 and not 500.
        ASSERT_EQ(tarn_model_n_swa(srv.ctx().model), 600u);
        const size_t width = tarn_model_n_embd_inp(srv.ctx().model);
        server_realtime_slot_services_current().open_audio_stream = [&](mtmd_context *) {
            return std::unique_ptr<server_audio_stream>(new frame_encoder(width, &stream_tokens));
        };
        session_driver s(srv.ctx());
        ASSERT_TRUE(s.started());
        // Frames 1 to 600 fill positions 0 to 599, and frame 601 is the first to need the shift.
        // One frame fewer and the window would never be exceeded.
        const int32_t n_frames = 601;
        std::vector<float> samples;
        // A fixed curve of 1202 samples: the sine and the seven-step ramp keep neighbouring pairs
        // different, so that the frames, and with them the tokens, are not all alike.
        for (int32_t i = 0; i < 2 * n_frames; i++) {
            samples.push_back(0.5f * std::sin(0.37f * (float) i) + 0.1f * (float) (i % 7) - 0.3f);
        }
        ASSERT_TRUE(s.control(CONTROL_AUDIO_APPEND, "", common_sampling_params(), -1, samples));
        int n_seen = 0;
        const reply r = s.read_reply([&] {
            // In the case with the small context the reply fails before this count is reached, and
            // no cancel is sent.
            if (++n_seen == n_frames) {
                ASSERT_TRUE(s.control(CONTROL_CANCEL));
            }
        });
        if (!wc.error.empty()) {
            EXPECT_FALSE(r.done);
            EXPECT_EQ(r.error, wc.error);
            continue;
        }
        ASSERT_TRUE(r.done) << r.error;
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.n_decoded, n_frames);
        ASSERT_TRUE(tarn_memory_can_shift(tarn_get_memory(srv.ctx().ctx)));
        // The reference applies the same removal and shift, so equal tokens mean that the slot
        // dropped the same positions at the same frame and continued from the same place.
        const std::vector<tarn_token> want = reference_duplex(srv.ctx().model, samples, true, 600);
        EXPECT_EQ(r.tokens, want);
        // the last frame went to position 500 after the shift; the first three stayed
        tarn_memory_t mem = tarn_get_memory(srv.ctx().ctx);
        EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), 500);
        EXPECT_EQ(tarn_memory_seq_pos_min(mem, 0), 0);
    }
    server_realtime_slot_services_current() = server_realtime_slot_services_default();
}

TEST_F(RealtimeSlot, ControlForAnUnknownSessionIsNotAcknowledged) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    session_driver s(srv.ctx(), "sess_known");
    ASSERT_TRUE(s.started());
    // Posted by hand, because session_driver::control() aims at its own session and returns only a
    // bool, while this test also checks the message. The answer is still a control result with
    // success false, not an error result.
    server_response_reader rd(srv.ctx().task_queue, srv.ctx().result_queue);
    server_task task(SERVER_TASK_TYPE_CONTROL);
    task.id = server_queue_get_new_id(srv.ctx().task_queue);
    task.params.control.action = CONTROL_TEXT;
    task.params.control.target_id = "sess_unknown";
    rd.post_task(std::move(task));
    const server_task_result_ptr res = rd.next([] { return false; });
    const auto * ack = dynamic_cast<const server_task_result_control *>(res.get());
    ASSERT_NE(ack, nullptr);
    EXPECT_FALSE(ack->success);
    EXPECT_EQ(ack->message, "no active completion for this id");
}

// ---- whole sessions over a WebSocket ----

struct ws_client {
    // Declared before the stream, which is built on it and has to be destroyed first.
    net::io_context ioc;
    test_client::ws_stream ws{ioc};

    explicit ws_client(int port, const std::string & target = "/v1/realtime") {
        // Connecting and the WebSocket handshake both block, so a constructed client has been
        // accepted by the server. That does not mean it has a slot: a session still waiting for
        // one has sent no event yet.
        ws.next_layer().connect({net::ip::make_address("127.0.0.1"), (unsigned short) port});
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        // Events are JSON and go out as text frames.
        ws.text(true);
    }
    void send(const std::string & text) { ws.write(net::buffer(text)); }
    void send_event(const common_json & event) { send(event.dump()); }
    // Blocks until a whole message has arrived. This form of Beast's read throws when the
    // connection is closed or broken, so a test that expects the close uses read_or_closed()
    // instead.
    common_json read() {
        beast::flat_buffer buf;
        ws.read(buf);
        return common_json::parse(beast::buffers_to_string(buf.data()));
    }
    // False once the server has closed the connection.
    bool read_or_closed(common_json & ev) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        // Any read error counts as closed, whether the server sent a close frame or dropped the
        // connection.
        if (ec) {
            return false;
        }
        ev = common_json::parse(beast::buffers_to_string(buf.data()));
        return true;
    }
    // Runs the closing handshake and returns when the server has answered it.
    void close() { ws.close(beast::websocket::close_code::normal); }
};

// "event_" and 32 letters or digits, 38 characters in all. The cast matters: isalnum on a negative
// char is undefined.
bool is_event_id(const common_json & ev) {
    const std::string id = ev.value("event_id", std::string());
    if (id.size() != 6 + 32 || id.compare(0, 6, "event_") != 0) {
        return false;
    }
    return std::all_of(id.begin() + 6, id.end(), [](char c) { return std::isalnum((unsigned char) c) != 0; });
}

common_json user_text_item(const common_json & id, const std::string & text) {
    common_json item = {{"type", "message"},
                        {"role", "user"},
                        {"content", common_json::array({common_json{{"type", "input_text"}, {"text", text}}})}};
    // A null id leaves the member out altogether, while a number is sent as it is, so that a test
    // can see what the server makes of an id that is not a string.
    if (!id.is_null()) {
        item["id"] = id;
    }
    return common_json{{"type", "conversation.item.create"}, {"item", item}};
}

class RealtimeSession : public ::testing::Test {
protected:
    // One slot, so a second session waits for the first.
    static common_params params() { return serving_params(model_path(), 256, 1); }
};

TEST_F(RealtimeSession, AnEventSentAtOnceIsAnsweredAfterSessionCreatedWhichWaitsForASlot) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    auto first = std::make_unique<ws_client>(srv.port());
    first->send(R"({"type": "input_audio_buffer.clear"})");
    // The client sent its event before reading anything, yet the first message has to be
    // session.created: the event is kept until the session has its slot and is answered next.
    const common_json created = first->read();
    EXPECT_EQ(created.at("type"), "session.created");
    const std::string sid = created.at("session").at("id");
    // "sess_" and 32 characters.
    EXPECT_EQ(sid.size(), 5u + 32u);
    EXPECT_EQ(sid.compare(0, 5, "sess_"), 0);
    EXPECT_EQ(first->read().at("type"), "input_audio_buffer.cleared");

    // the only slot is taken: the second session's task waits, and so does its event
    ws_client second(srv.port());
    second.send(R"({"type": "input_audio_buffer.clear"})");
    // The first client may leave only after the second one's task is known to be waiting.
    // Otherwise the second could find the slot already free and the wait would go untested.
    ASSERT_TRUE(poll_until([&] { return srv.n_deferred() == 1; }, 5000));
    first->close();
    first.reset();
    // closing freed the slot
    const common_json created2 = second.read();
    EXPECT_EQ(created2.at("type"), "session.created");
    // A session of its own with its own id, even though it runs on the slot the first one left.
    EXPECT_NE(created2.at("session").at("id"), sid);
    EXPECT_EQ(second.read().at("type"), "input_audio_buffer.cleared");
}

TEST_F(RealtimeSession, BadEventsAreAnsweredWithErrorsAndTheSessionGoesOn) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    struct bad_case {
        std::string message;
        std::string error;
    };
    // Valid JSON that is no object, and a type that is missing or no string, are treated as an
    // unknown event with an empty name. In the case with two content parts the first is fine, but
    // the second refuses the whole item: one error comes back and no item events.
    const std::vector<bad_case> cases = {
        {"this is not json", "invalid JSON"},
        {"{}", "unknown event type: "},
        {"[]", "unknown event type: "},
        {"42", "unknown event type: "},
        {R"({"type": 7})", "unknown event type: "},
        {R"({"type": "no.such.event"})", "unknown event type: no.such.event"},
        {R"({"type": "conversation.item.create", "item": {"type": "message", "role": "assistant"}})",
         "conversation.item.create: only user messages and function call outputs are supported"},
        {R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user",
             "content": [{"type": "input_text", "text": "a"}, {"text": "b"}]}})",
         "conversation.item.create: unsupported content type: "},
        {R"({"type": "conversation.item.create", "item": {"type": "function_call_output", "output": "1"}})",
         "conversation.item.create: a function call output must follow the response that called it"},
    };
    std::set<std::string> ids;
    for (const bad_case & b : cases) {
        // One answer is read per message, so an extra or a missing event would shift all the cases
        // after it and show up there.
        c.send(b.message);
        const common_json ev = c.read();
        ASSERT_EQ(ev.at("type"), "error") << b.message;
        const common_json & err = ev.at("error");
        EXPECT_EQ(err.at("message"), b.error) << b.message;
        EXPECT_EQ(err.at("type"), "invalid_request_error");
        EXPECT_TRUE(err.at("code").is_null());
        EXPECT_TRUE(err.at("param").is_null());
        EXPECT_TRUE(is_event_id(ev)) << ev.dump();
        ids.insert(ev.at("event_id").get<std::string>());
    }
    EXPECT_EQ(ids.size(), cases.size());   // every event has its own id
    // a cancel without a running reply is answered by nothing
    c.send(R"({"type": "response.cancel"})");
    // Events are answered in order, so the clear works as a probe: when its answer is the next
    // message, the cancel before it sent nothing. Several tests below end in the same way.
    c.send(R"({"type": "input_audio_buffer.clear"})");
    EXPECT_EQ(c.read().at("type"), "input_audio_buffer.cleared");
}

TEST_F(RealtimeSession, UserTextItemsChainTheirIds) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    // a string id is kept; anything else is replaced by a generated one
    const std::vector<common_json> given = {common_json("my-item"), common_json(), common_json(12)};
    // Empty until the first item is done. It then holds the id that the next item has to name as
    // its predecessor, whether that id was given or generated.
    std::string previous;
    for (const common_json & id : given) {
        c.send_event(user_text_item(id, "hi"));
        std::string this_id;
        // Each item is announced twice, as added and as done, and both events carry the same
        // predecessor and the same id.
        for (const char * type : {"conversation.item.added", "conversation.item.done"}) {
            const common_json ev = c.read();
            ASSERT_EQ(ev.at("type"), type) << ev.dump();
            if (previous.empty()) {
                EXPECT_TRUE(ev.at("previous_item_id").is_null());
            } else {
                EXPECT_EQ(ev.at("previous_item_id"), previous);
            }
            const common_json & item = ev.at("item");
            EXPECT_EQ(item.at("object"), "realtime.item");
            EXPECT_EQ(item.at("role"), "user");
            EXPECT_EQ(item.at("content").at(0).at("text"), "hi");
            this_id = item.at("id").get<std::string>();
        }
        if (id.is_string()) {
            EXPECT_EQ(this_id, id.get<std::string>());
        } else {
            EXPECT_EQ(this_id.compare(0, 5, "item_"), 0);
            EXPECT_EQ(this_id.size(), 5u + 32u);
        }
        previous = this_id;
    }
}

// Appended audio becomes a committed user audio item in the chain; commits without new audio and
// undecodable audio are refused and the session goes on.
TEST_F(RealtimeSession, CommittedAudioBecomesAnItem) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    // Gives the tiny model an audio input of 16 kHz, the rate a session assumes for its input by
    // default, so no resampling takes place. The server's destructor puts the default service
    // back.
    server_realtime_services_current().audio_sample_rate = [](const server_context &) { return (int32_t) 16000; };
    encoder_installed enc(tarn_model_n_embd_inp(srv.ctx().model), -1);
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    // Reads exactly one event and compares its message and type. A failed ASSERT leaves only the
    // lambda, not the test.
    const auto expect_error = [&](const std::string & message, const std::string & type) {
        const common_json ev = c.read();
        ASSERT_EQ(ev.at("type"), "error") << ev.dump();
        EXPECT_EQ(ev.at("error").at("message"), message);
        EXPECT_EQ(ev.at("error").at("type"), type);
    };
    c.send(R"({"type": "input_audio_buffer.commit"})");
    expect_error("input_audio_buffer.commit: the buffer is empty", "input_audio_buffer_commit_empty");
    c.send(R"({"type": "input_audio_buffer.append", "audio": "not base64!"})");
    expect_error("invalid base64 audio", "invalid_request_error");

    c.send_event(common_json{{"type", "input_audio_buffer.append"}, {"audio", pcm16_base64({1000, -2000, 3000, 400})}});
    c.send(R"({"type": "input_audio_buffer.commit"})");
    const common_json committed = c.read();
    ASSERT_EQ(committed.at("type"), "input_audio_buffer.committed") << committed.dump();
    // The refused commit and the refused append before it left no item behind, so this one is the
    // first in the chain.
    EXPECT_TRUE(committed.at("previous_item_id").is_null());
    const std::string audio_id = committed.at("item_id");
    for (const char * type : {"conversation.item.added", "conversation.item.done"}) {
        const common_json ev = c.read();
        ASSERT_EQ(ev.at("type"), type);
        EXPECT_TRUE(ev.at("previous_item_id").is_null());
        EXPECT_EQ(ev.at("item").at("id"), audio_id);
        EXPECT_EQ(ev.at("item").at("content").at(0).at("type"), "input_audio");
    }
    c.send(R"({"type": "input_audio_buffer.commit"})");
    expect_error("input_audio_buffer.commit: the buffer is empty", "input_audio_buffer_commit_empty");
    c.send_event(user_text_item(common_json(), "and text"));
    // The next item names the audio item as its predecessor: audio and text share one chain.
    EXPECT_EQ(c.read().at("previous_item_id"), audio_id);
}

TEST_F(RealtimeSession, ASlotFailureSendsOneServerErrorAndCloses) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    std::string longer;
    // Goes past the slot's context by at least one token, so the slot fails while it decodes the
    // item, after the session has already accepted the event.
    while ((int32_t) common_text_to_tokens(srv.ctx().vocab, longer, false, true).size() <= srv.n_ctx_slot()) {
        longer += "ab ";
    }
    c.send_event(user_text_item(common_json(), longer));
    int n_errors = 0;
    common_json ev;
    // Reads until the server closes the connection. Events of the item itself may arrive before
    // the error, so other types are passed over and only the errors are counted.
    while (c.read_or_closed(ev)) {
        if (ev.at("type") == "error") {
            n_errors++;
            EXPECT_EQ(ev.at("error").at("type"), "server_error");
            EXPECT_EQ(ev.at("error").at("message"), "the conversation does not fit in the context");
        }
    }
    EXPECT_EQ(n_errors, 1);
    // the failed session's slot serves the next one
    ws_client next(srv.port());
    EXPECT_EQ(next.read().at("type"), "session.created");
}

TEST_F(RealtimeSession, ATemplateThatDoesNotFitRefusesTheSession) {
    // This template writes "</s>" after the last message only when no generation prompt follows. A
    // user turn thus ends in one way inside a conversation and in another right before a reply, so
    // there is no fixed text that closes a turn.
    const char * open_last = "{% for m in messages %}[{{ m.role }}]{{ m.content }}"
                             "{% if not loop.last or not add_generation_prompt %}</s>{% endif %}{% endfor %}"
                             "{% if add_generation_prompt %}[assistant]{% endif %}";
    realtime_served srv(params(), open_last);
    ASSERT_TRUE(srv.ok());
    ws_client c(srv.port());
    common_json ev;
    // The error comes in place of session.created, and the connection is closed after it.
    ASSERT_TRUE(c.read_or_closed(ev));
    EXPECT_EQ(ev.at("type"), "error");
    EXPECT_EQ(ev.at("error").at("type"), "server_error");
    EXPECT_EQ(ev.at("error").at("message"), "the chat template does not fit the realtime turn format");
    EXPECT_FALSE(c.read_or_closed(ev));
}

// ---- clients that leave while they wait for a slot ----

// The completion ids of the tasks that reached a slot, in launch order: the dispatcher is wrapped,
// and a task that a slot holds once it has been dispatched was launched there.
class slot_launches {
public:
    // Meant as the setup of realtime_served. The wrapper it installs keeps a pointer to this
    // object and is called on the server's loop, so the object has to be declared before the
    // server.
    std::function<void(server_context &)> recorder() {
        return [this](server_context & ctx) {
            server_context * c = &ctx;
            auto inner = ctx.task_queue.callback_new_task;
            ctx.task_queue.callback_new_task = [this, c, inner](server_task && t, bool yielding) {
                // The id is read before the task is moved into the dispatcher, because afterwards
                // only the slot's copy can be relied on.
                const int32_t id = t.id;
                const bool taken = inner(std::move(t), yielding);
                // A task that had to wait is in no slot at this point and is not recorded. It
                // passes through here again when a slot is free, and is recorded then, which makes
                // the list follow the order of launches and not of arrival.
                for (const server_slot & s : c->slots) {
                    if (s.task && s.task->id == id) {
                        // The list is written on the server's loop and read from the test's
                        // thread.
                        std::lock_guard<std::mutex> lk(m_);
                        ids_.push_back(s.task->params.completion_id);
                    }
                }
                return taken;
            };
        };
    }
    std::vector<std::string> ids() {
        std::lock_guard<std::mutex> lk(m_);
        return ids_;
    }
    // A session's client may hear of its start before the dispatch that launched it has returned.
    bool become(const std::vector<std::string> & want) {
        // Compares the whole list, order included, so a launch that should not have happened makes
        // it fail just like a missing one.
        return poll_until([&] { return ids() == want; }, 30000);
    }

private:
    std::mutex m_;
    std::vector<std::string> ids_;
};

// Reads the number from the server's metrics as a client would, and so needs the metrics to be
// switched on in the parameters.
bool deferred_becomes(int port, double n) { return metric_becomes(port, "requests_deferred", n, 30000); }

enum class leave_by {
    close_frame,   // the client waits for the server's answer to it
    reset,         // no close frame: the socket is reset
    shutdown,      // no close frame: the client ends its side of the connection
};

// A close frame's handshake runs in the background; the future is ready once the server answered.
std::future<void> leave(ws_client & c, leave_by how) {
    // The TCP socket beneath the WebSocket. Acting on it directly makes the client vanish without
    // the protocol's goodbye.
    auto & sock = c.ws.next_layer();
    if (how == leave_by::close_frame) {
        // close() blocks until the server answers, so several clients can leave at the same time
        // only if each waits on a thread of its own. The client is held by reference and has to
        // outlive the future.
        return std::async(std::launch::async, [&c] {
            beast::error_code ec;
            c.ws.close(beast::websocket::close_code::normal, ec);
        });
    }
    if (how == leave_by::reset) {
        // Lingering for zero seconds makes close() drop the connection with a reset instead of the
        // usual orderly end.
        sock.set_option(net::socket_base::linger(true, 0));
        sock.close();
    } else {
        // Ends only the sending direction: the server reads an end of stream, while its own
        // direction stays open.
        sock.shutdown(net::ip::tcp::socket::shutdown_send);
    }
    // An empty future, as there is no answer to wait for; callers check valid() before they wait
    // on it.
    return {};
}

class RealtimeQueue : public ::testing::Test {
protected:
    static constexpr int kSlots = 2;
    static common_params params() {
        common_params p = serving_params(model_path(), 512, kSlots);
        p.metrics = true;
        return p;
    }

    // Every slot held by a session of its own; their ids in launch order.
    static std::vector<std::string> hold_every_slot(int port, std::vector<std::unique_ptr<ws_client>> & holders) {
        // The sessions are opened one by one, each read up to session.created before the next
        // connects, so the ids come out in launch order. The clients go into the caller's vector
        // because a slot is held only as long as its connection lives.
        std::vector<std::string> ids;
        for (int i = 0; i < kSlots; i++) {
            holders.push_back(std::make_unique<ws_client>(port));
            const common_json created = holders.back()->read();
            EXPECT_EQ(created.at("type"), "session.created");
            ids.push_back(created.at("session").at("id"));
        }
        return ids;
    }
};

TEST_F(RealtimeQueue, SessionsWhoseClientsLeaveWhileQueuedNeverTakeASlot) {
    struct row {
        const char * name;
        leave_by how;
        const char * target;   // of the clients that leave
        server_task_type queued;
    };
    const char * transcribe = "/v1/realtime?intent=transcription";
    const row rows[] = {
        {"close frame", leave_by::close_frame, "/v1/realtime", SERVER_TASK_TYPE_REALTIME_SESSION},
        {"reset without a close frame", leave_by::reset, "/v1/realtime", SERVER_TASK_TYPE_REALTIME_SESSION},
        {"shutdown without a close frame", leave_by::shutdown, "/v1/realtime", SERVER_TASK_TYPE_REALTIME_SESSION},
        {"transcription sessions, close frame", leave_by::close_frame, transcribe,
         SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION},
        {"transcription sessions, reset", leave_by::reset, transcribe, SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION},
    };
    for (const row & r : rows) {
        // Declared before the server, whose dispatcher writes to it until the server has stopped.
        slot_launches launches;
        const auto record = launches.recorder();
        // the model also transcribes, for the sessions that ask to
        realtime_served srv(params(), "chatml", false, [&record](server_context & ctx) {
            ctx.asr_prompt_tokens = {1};
            record(ctx);
        });
        ASSERT_TRUE(srv.ok()) << r.name;
        srv.meta().has_audio_stream = true;
        server_realtime_services_current().audio_sample_rate = [](const server_context &) { return (int32_t) 16000; };
        std::vector<std::unique_ptr<ws_client>> holders;
        std::vector<std::string> launched = hold_every_slot(srv.port(), holders);
        ASSERT_TRUE(launches.become(launched)) << r.name << " " << common_json(launches.ids()).dump();

        // three clients queue, one of them with an event sent already, and a live one behind them
        std::vector<std::unique_ptr<ws_client>> leavers;
        for (int i = 0; i < 3; i++) {
            leavers.push_back(std::make_unique<ws_client>(srv.port(), r.target));
        }
        leavers[1]->send(R"({"type": "input_audio_buffer.clear"})");
        // Everyone who is to leave must be in the queue first. A client leaving before its task
        // was posted would not test the removal from the queue.
        ASSERT_TRUE(poll_until([&] { return srv.n_deferred() == 3; }, 30000)) << r.name;
        {
            // The inner block gives the lock back before the next client connects; the server
            // needs this mutex to queue that client's task.
            std::lock_guard<std::mutex> lk(srv.ctx().task_queue.mutex_tasks);
            for (const server_task & t : srv.ctx().task_queue.queue_tasks_deferred) {
                EXPECT_EQ(t.type, r.queued) << r.name;
            }
        }
        ws_client live(srv.port());
        // Waiting for the fourth entry fixes the order: the live client stands behind the three
        // that are about to leave, so a slot given by order alone would go to one of them first.
        ASSERT_TRUE(deferred_becomes(srv.port(), 4)) << r.name;

        std::vector<std::future<void>> closing;
        for (auto & c : leavers) {
            closing.push_back(leave(*c, r.how));
        }
        // only the live client still waits, and nothing was launched for the others
        ASSERT_TRUE(deferred_becomes(srv.port(), 1)) << r.name;
        EXPECT_EQ(launches.ids(), launched) << r.name;
        for (auto & f : closing) {
            // Only a close frame has an answer to wait for. It must come while the client is still
            // queued, as no slot has been freed yet.
            if (f.valid()) {
                EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << r.name;
            }
        }

        // a slot frees: the live client is next
        holders.front()->close();
        const common_json created = live.read();
        ASSERT_EQ(created.at("type"), "session.created") << r.name;
        launched.push_back(created.at("session").at("id"));
        // The list has grown by the live session's id and nothing else, so none of the leavers was
        // launched in the meantime.
        EXPECT_TRUE(launches.become(launched)) << r.name << " " << common_json(launches.ids()).dump();
        EXPECT_EQ(metric_value(srv.port(), "requests_deferred"), 0.0) << r.name;
        live.send(R"({"type": "input_audio_buffer.clear"})");
        EXPECT_EQ(live.read().at("type"), "input_audio_buffer.cleared") << r.name;
    }
}

// The "id" of the first event of a chat stream's answer, "" when there is none.
std::string stream_completion_id(const std::string & body) {
    // The first "data: " line holds the first chunk as JSON. The prefix is 6 characters long, so
    // the object starts at at + 6 and runs up to the line break.
    const size_t at = body.find("data: ");
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = body.find('\n', at);
    const common_json first = common_json::parse(body.substr(at + 6, end - at - 6));
    return first.value("id", std::string());
}

TEST_F(RealtimeQueue, AChatWhoseClientLeavesWhileQueuedNeverTakesASlot) {
    struct row {
        const char * name;
        bool stream;   // of the request whose client leaves
        bool reset;    // else the client closes its socket
    };
    const row rows[] = {
        {"streamed, the client closes", true, false},
        {"streamed, the client resets", true, true},
        {"whole answer, the client closes", false, false},
    };
    // the live client behind it asks for a stream
    const std::string body = R"({"messages": [{"role": "user", "content": "hello"}], "stream": true, "max_tokens": 3})";
    for (const row & r : rows) {
        // The request whose client leaves takes its stream flag from the row, because a whole
        // answer sends nothing while it waits and the server has to notice the lost client all the
        // same.
        const std::string leaver_body = common_json{
            {"messages", common_json::array({{{"role", "user"}, {"content", "hello"}}})},
            {"stream", r.stream},
            {"max_tokens", 3}}.dump();
        // Written by hand onto a plain socket, since the test has to drop the connection while the
        // request waits. Content-Length has to match the body exactly, or the server would go on
        // waiting for the rest and never queue the task.
        const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(leaver_body.size()) + "\r\n\r\n" + leaver_body;
        slot_launches launches;
        realtime_served srv(params(), "chatml", false, launches.recorder());
        ASSERT_TRUE(srv.ok()) << r.name;
        std::vector<std::unique_ptr<ws_client>> holders;
        std::vector<std::string> launched = hold_every_slot(srv.port(), holders);
        ASSERT_TRUE(launches.become(launched)) << r.name << " " << common_json(launches.ids()).dump();

        raw_http_conn leaver(srv.port());
        ASSERT_TRUE(leaver.send(request)) << r.name;
        ASSERT_TRUE(deferred_becomes(srv.port(), 1)) << r.name;
        // The call blocks until the answer is complete, so it runs on a thread of its own. It
        // starts only once the leaver is queued, which puts it second.
        std::future<test_client::reply> live = std::async(std::launch::async, [&] {
            return test_client::request(srv.port(), "POST", "/v1/chat/completions", body,
                                        {{"Content-Type", "application/json"}});
        });
        ASSERT_TRUE(deferred_becomes(srv.port(), 2)) << r.name;

        if (r.reset) {
            // Lingering for zero seconds turns the close below into a reset; the other rows end
            // the connection in the normal way.
            const linger lg{1, 0};
            ::setsockopt(leaver.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        leaver.close();
        ASSERT_TRUE(deferred_becomes(srv.port(), 1)) << r.name;
        EXPECT_EQ(launches.ids(), launched) << r.name;

        holders.front()->close();
        ASSERT_EQ(live.wait_for(std::chrono::seconds(60)), std::future_status::ready) << r.name;
        const test_client::reply answer = live.get();
        EXPECT_EQ(answer.status, 200) << r.name;
        EXPECT_NE(answer.body.find("data: [DONE]"), std::string::npos) << answer.body;
        // The id a chat stream carries in its chunks is the completion id its task was launched
        // under, so it can be compared with the recorded launches.
        launched.push_back(stream_completion_id(answer.body));
        EXPECT_TRUE(launches.become(launched)) << r.name << " " << common_json(launches.ids()).dump();
        EXPECT_EQ(metric_value(srv.port(), "requests_deferred"), 0.0) << r.name;
    }
}

// ---- session settings, responses and output events ----

// Events up to and including the first of the given type.
std::vector<common_json> read_until(ws_client & c, const std::string & type) {
    // The event waited for is the last element. If it never comes, read() waits, or throws once
    // the server closes. Error events are collected like any others, so callers check the types
    // they got.
    std::vector<common_json> out;
    while (true) {
        out.push_back(c.read());
        if (out.back().at("type") == type) {
            return out;
        }
    }
}

std::vector<std::string> types_of(const std::vector<common_json> & events) {
    std::vector<std::string> out;
    for (const common_json & ev : events) {
        out.push_back(ev.at("type").get<std::string>());
    }
    return out;
}

common_json session_update(const common_json & session) {
    return common_json{{"type", "session.update"}, {"session", session}};
}

common_json append_event(const std::vector<int16_t> & samples) {
    return common_json{{"type", "input_audio_buffer.append"}, {"audio", pcm16_base64(samples)}};
}

// A streaming encoder stand-in that records every sample it is given and never yields a row.
struct recording_encoder : server_audio_stream {
    // Shared with the factory and the test's recorder, because the encoder belongs to the slot and
    // may be gone when the test reads the samples.
    std::shared_ptr<std::vector<float>> seen;
    // Samples are added on the server's loop while the test polls the same vector.
    std::shared_ptr<std::mutex> m;
    recording_encoder(std::shared_ptr<std::vector<float>> seen, std::shared_ptr<std::mutex> m) :
        seen(std::move(seen)), m(std::move(m)) {}
    int32_t step(int32_t) override { return 0; }
    int64_t n_consumed() const override { return 0; }
    bool is_finished() const override { return false; }
    // No step reports a row, so there is nothing for this to point to.
    const float * embd() const override { return nullptr; }
    void add_samples(const std::vector<float> & samples) override {
        std::lock_guard<std::mutex> lk(*m);
        seen->insert(seen->end(), samples.begin(), samples.end());
    }
    int32_t flush(bool) override { return 0; }
    int64_t n_final() const override { return n_consumed(); }
};

struct recording_installed {
    std::shared_ptr<std::vector<float>> seen = std::make_shared<std::vector<float>>();
    std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
    recording_installed() {
        // Local copies let the lambda hold the shared pointers themselves and not this object's
        // address, so an encoder keeps its record alive by itself.
        auto s = seen;
        auto mm = m;
        server_realtime_slot_services_current().open_audio_stream = [s, mm](mtmd_context *) {
            return std::unique_ptr<server_audio_stream>(new recording_encoder(s, mm));
        };
    }
    ~recording_installed() { server_realtime_slot_services_current() = server_realtime_slot_services_default(); }
    std::vector<float> samples() {
        std::lock_guard<std::mutex> lk(*m);
        return *seen;
    }
};

class RealtimeSessionSettings : public ::testing::Test {
protected:
    static common_params params() {
        common_params p = serving_params(model_path(), 256, 1);
        p.sampling = greedy();
        return p;
    }
};

// One session walks the edge list of the settings in order; each update either answers
// "session.updated" showing the named member, or an error with its message.
TEST_F(RealtimeSessionSettings, UpdatesAreCheckedInOrderAndShownInTheSessionObject) {
    // installed before the server starts and removed after it stops: its loop reads the services
    recording_installed rec;
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    // Set before the client connects, since the session object is built from the model's
    // capabilities and names when the session is created.
    srv.ctx().caps.audio_out = true;   // the session object then shows its output audio
    srv.meta().voices = {"alice", "bob"};
    server_realtime_services_current().audio_sample_rate = [](const server_context &) { return (int32_t) 16000; };
    ws_client c(srv.port());
    const common_json created = c.read();
    ASSERT_EQ(created.at("type"), "session.created");
    const common_json & s0 = created.at("session");
    EXPECT_EQ(s0.at("object"), "realtime.session");
    EXPECT_TRUE(s0.at("output_modalities").is_null());
    EXPECT_EQ(s0.at("max_output_tokens"), "inf");
    EXPECT_EQ(s0.at("tools"), common_json::array());
    EXPECT_EQ(s0.at("tool_choice"), "auto");
    EXPECT_EQ(s0.at("audio").at("input").at("format").at("rate"), 16000);
    EXPECT_TRUE(s0.at("audio").at("input").at("turn_detection").is_null());
    EXPECT_EQ(s0.at("audio").at("output").at("format").at("rate"), 24000);
    {
        // The order of the members is checked as well as their names, as clients see them in this
        // order.
        std::vector<std::string> keys;
        for (const auto & kv : s0.items()) {
            keys.push_back(kv.key());
        }
        const std::vector<std::string> want = {
            "id",    "object",      "type", "model", "instructions", "output_modalities", "max_output_tokens",
            "tools", "tool_choice", "audio"};
        EXPECT_EQ(keys, want);
    }
    // When error is set, the session must not change and path and shown are not used. Otherwise
    // path picks the one member of the returned session object that is compared.
    struct update_case {
        common_json event;
        std::string error;   // empty: "session.updated"
        std::string path;    // JSON pointer into the session object
        common_json shown;
    };
    const common_json none;
    // The cases build on each other, so their order matters. A rate of "fast" is ignored and still
    // shows the 192000 set before it; setting the voice to "bob" still shows the language "fr" of
    // the update before. A limit of 5000000000 is cut to 2147483647, the largest 32-bit integer,
    // and a modality named twice is kept once.
    const std::vector<update_case> cases = {
        {common_json{{"type", "session.update"}}, "", "/instructions", ""},
        {session_update(common_json::object()), "", "/tool_choice", "auto"},
        {session_update(3), "session.update: session must be an object", "", none},
        {session_update({{"type", "bogus"}}), "session.update: unknown session type bogus", "", none},
        {session_update({{"type", 5}}), "", "/type", "realtime"},
        {session_update({{"instructions", "be brief"}}), "", "/instructions", "be brief"},
        {session_update({{"output_modalities", common_json::array({"audio", "audio"})}}), "", "/output_modalities",
         common_json::array({"audio"})},
        {session_update({{"output_modalities", common_json::array({"text", 1})}}),
         "session.update: output_modalities: unknown modality 1", "", none},
        {session_update({{"output_modalities", common_json::array({"video"})}}),
         "session.update: output_modalities: unknown modality \"video\"", "", none},
        {session_update({{"output_modalities", common_json::array()}}),
         "session.update: output_modalities must be a non-empty array", "", none},
        {session_update({{"output_modalities", common_json::array({"text", "audio"})}}), "", "/output_modalities",
         common_json::array({"text", "audio"})},
        {session_update({{"output_modalities", nullptr}}), "", "/output_modalities", none},
        {session_update({{"tools", 5}}), "session.update: tools: 'tools' must be an array of objects", "", none},
        {session_update({{"tool_choice", 5}}), "session.update: tool_choice must be \"auto\", \"none\" or \"required\"",
         "", none},
        {session_update({{"tool_choice", "sometimes"}}), "session.update: Invalid tool_choice: sometimes", "", none},
        {session_update({{"tool_choice", "required"}}), "", "/tool_choice", "required"},
        {session_update({{"max_output_tokens", 0}}), "session.update: max_output_tokens must be an integer or \"inf\"",
         "", none},
        {session_update({{"max_output_tokens", 1.5}}),
         "session.update: max_output_tokens must be an integer or \"inf\"", "", none},
        {session_update({{"max_output_tokens", -4}}), "session.update: max_output_tokens must be an integer or \"inf\"",
         "", none},
        {session_update({{"max_output_tokens", 5000000000LL}}), "", "/max_output_tokens", 2147483647},
        {session_update({{"max_output_tokens", "inf"}}), "", "/max_output_tokens", "inf"},
        {session_update({{"max_output_tokens", 7}}), "", "/max_output_tokens", 7},
        {session_update({{"audio", {{"input", {{"format", {{"rate", 7999}}}}}}}}),
         "session.update: the input audio rate must be between 8000 and 192000 Hz", "", none},
        {session_update({{"audio", {{"input", {{"format", {{"rate", 8000}}}}}}}}), "", "/audio/input/format/rate",
         8000},
        {session_update({{"audio", {{"input", {{"format", {{"rate", 192001}}}}}}}}),
         "session.update: the input audio rate must be between 8000 and 192000 Hz", "", none},
        {session_update({{"audio", {{"input", {{"format", {{"rate", 192000}}}}}}}}), "", "/audio/input/format/rate",
         192000},
        {session_update({{"audio", {{"input", {{"format", {{"rate", "fast"}}}}}}}}), "", "/audio/input/format/rate",
         192000},
        {session_update({{"audio", {{"output", {{"voice", {{"id", "x"}}}}}}}}),
         "session.update: unknown voice \"x\", see \"voices\" in GET /props", "", none},
        {session_update({{"audio", {{"output", {{"voice", {{"id", "alice"}}}}}}}}), "", "/audio/output/voice", "alice"},
        {session_update({{"audio", {{"output", {{"voice", 3}, {"language", "fr"}}}}}}), "", "/audio/output/voice",
         none},
        {session_update({{"audio", {{"output", {{"voice", "bob"}}}}}}), "", "/audio/output/language", "fr"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const update_case & u = cases[i];
        c.send_event(u.event);
        const common_json ev = c.read();
        if (!u.error.empty()) {
            ASSERT_EQ(ev.at("type"), "error") << i << " " << ev.dump();
            EXPECT_EQ(ev.at("error").at("message"), u.error) << i;
            EXPECT_EQ(ev.at("error").at("type"), "invalid_request_error") << i;
            continue;
        }
        ASSERT_EQ(ev.at("type"), "session.updated") << i << " " << ev.dump();
        EXPECT_EQ(ev.at("session").at("id"), s0.at("id"));
        EXPECT_EQ(ev.at("session").at(common_json::json_pointer(u.path)), u.shown) << i << " " << ev.dump();
    }

    // after the first audio the frozen settings refuse to change; the rest still does
    c.send_event(session_update({{"audio", {{"input", {{"format", {{"rate", 16000}}}}}}}}));
    // The input rate goes back to the model's 16000 while it can still be changed, so the audio
    // below needs no resampling.
    ASSERT_EQ(c.read().at("type"), "session.updated");
    c.send_event(append_event({100, 200}));
    // Appended audio is not answered, so the next event belongs to this update. It is applied in
    // part: the frozen instructions give an error and keep their old text, while tool_choice
    // changes and session.updated follows.
    c.send_event(session_update({{"instructions", "be long"}, {"tool_choice", "none"}}));
    common_json ev = c.read();
    ASSERT_EQ(ev.at("type"), "error") << ev.dump();
    EXPECT_EQ(ev.at("error").at("message"),
              "session.update: instructions cannot change after the first audio or message");
    ev = c.read();
    ASSERT_EQ(ev.at("type"), "session.updated") << ev.dump();
    EXPECT_EQ(ev.at("session").at("tool_choice"), "none");
    EXPECT_EQ(ev.at("session").at("instructions"), "be brief");
    struct frozen_case {
        common_json event;
        std::vector<std::string> errors;   // in order
        bool updated;                      // "session.updated" follows
    };
    const std::string max_error = "session.update: max_output_tokens must be an integer or \"inf\"";
    const std::string voice_error =
        "session.update: the output voice and language cannot change after the first audio or message";
    // One update can give several errors, and session.updated comes only if no check stopped it.
    // Naming the current voice and language again is no change, so the last case passes.
    const std::vector<frozen_case> frozen = {
        {session_update({{"type", "transcription"}}),
         {"session.update: the session type cannot change after the first audio or message"},
         false},
        // the tools refusal goes on to the later checks
        {session_update({{"tools", common_json::array()}, {"max_output_tokens", 0}}),
         {"session.update: tools cannot change after the first audio or message", max_error},
         false},
        {session_update({{"audio", {{"output", {{"voice", "alice"}}}}}}), {voice_error}, false},
        {session_update({{"audio", {{"output", {{"language", "de"}}}}}}), {voice_error}, false},
        // the current voice and language again, and the settings that stay changeable
        {session_update({{"audio", {{"output", {{"voice", "bob"}, {"language", "fr"}}}}},
                         {"output_modalities", common_json::array({"text"})},
                         {"max_output_tokens", 3}}),
         {},
         true},
    };
    for (size_t i = 0; i < frozen.size(); i++) {
        const frozen_case & f = frozen[i];
        c.send_event(f.event);
        for (const std::string & message : f.errors) {
            ev = c.read();
            ASSERT_EQ(ev.at("type"), "error") << i << " " << ev.dump();
            EXPECT_EQ(ev.at("error").at("message"), message) << i;
        }
        if (f.updated) {
            ev = c.read();
            ASSERT_EQ(ev.at("type"), "session.updated") << i << " " << ev.dump();
            EXPECT_EQ(ev.at("session").at("output_modalities"), common_json::array({"text"}));
            EXPECT_EQ(ev.at("session").at("max_output_tokens"), 3);
            EXPECT_EQ(ev.at("session").at("audio").at("output").at("voice"), "bob");
        }
    }
    c.send(R"({"type": "input_audio_buffer.clear"})");
    EXPECT_EQ(c.read().at("type"), "input_audio_buffer.cleared");   // nothing else was sent
}

// A full-duplex model keeps its sessions "realtime"; a transcription session's object has only
// its input audio.
TEST_F(RealtimeSessionSettings, TheTypeOfASessionAndItsObject) {
    {
        // The inner blocks stop one server before the next starts, because the hooks and services
        // a server uses are process-wide and are reset when it is destroyed.
        realtime_served srv(params(), "chatml", true);
        ASSERT_TRUE(srv.ok());
        ws_client c(srv.port());
        ASSERT_EQ(c.read().at("type"), "session.created");
        c.send_event(session_update({{"type", "realtime"}}));
        EXPECT_EQ(c.read().at("type"), "session.updated");
        c.send_event(session_update({{"type", "transcription"}}));
        const common_json ev = c.read();
        ASSERT_EQ(ev.at("type"), "error");
        EXPECT_EQ(ev.at("error").at("message"), "session.update: the model only holds \"realtime\" sessions");
    }
    {
        // without a voice list any voice name is taken
        realtime_served srv(params());
        ASSERT_TRUE(srv.ok());
        srv.ctx().caps.audio_out = true;
        ASSERT_TRUE(srv.meta().voices.empty());
        ws_client c(srv.port());
        ASSERT_EQ(c.read().at("type"), "session.created");
        struct voice_case {
            common_json voice;
            common_json shown;
        };
        // A voice is taken from a string or from an object with a string as its id. Any other form
        // is not an error and leaves the voice unset, shown as null.
        const std::vector<voice_case> voices = {
            {{{"id", "x"}}, "x"}, {3, nullptr}, {"any name", "any name"}, {{{"id", 4}}, nullptr}};
        for (const voice_case & v : voices) {
            c.send_event(session_update({{"audio", {{"output", {{"voice", v.voice}}}}}}));
            const common_json ev = c.read();
            ASSERT_EQ(ev.at("type"), "session.updated") << ev.dump();
            EXPECT_EQ(ev.at("session").at("audio").at("output").at("voice"), v.shown) << v.voice.dump();
        }
    }
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    ws_client c(srv.port());
    const common_json created = c.read();
    ASSERT_EQ(created.at("type"), "session.created");
    EXPECT_FALSE(created.at("session").at("audio").contains("output"));   // the model cannot speak
    // the alias takes the same settings and does not switch the type by itself
    c.send_event(common_json{{"type", "transcription_session.update"}, {"session", {{"instructions", "x"}}}});
    common_json ev = c.read();
    ASSERT_EQ(ev.at("type"), "session.updated");
    EXPECT_EQ(ev.at("session").at("type"), "realtime");
    EXPECT_EQ(ev.at("session").at("instructions"), "x");
    c.send_event(
        session_update({{"type", "transcription"},
                        {"audio", {{"input", {{"transcription", {{"language", "en"}, {"prompt", "names: Ann"}}}}}}}}));
    ev = c.read();
    ASSERT_EQ(ev.at("type"), "session.updated") << ev.dump();
    // Compared as dumped text, so the order of the members and the absence of any others are
    // checked too. The instructions set earlier do not show in this kind of session object.
    const common_json want = {
        {"id", created.at("session").at("id")},
        {"object", "realtime.transcription_session"},
        {"type", "transcription"},
        {"audio",
         {{"input",
           {{"format", {{"type", "audio/pcm"}, {"rate", 16000}}},
            {"turn_detection", nullptr},
            {"transcription", {{"model", srv.meta().model_name}, {"language", "en"}, {"prompt", "names: Ann"}}}}}}}};
    EXPECT_EQ(ev.at("session").dump(), want.dump());
}

// Appended audio reaches the slot's stream at once, decoded from either base64 alphabet and
// divided by 32768, and resampled to the model's rate.
TEST_F(RealtimeSessionSettings, AppendedAudioReachesTheStreamAsItArrives) {
    // installed before the server starts and removed after it stops: its loop reads the services
    recording_installed rec;
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    server_realtime_services_current().audio_sample_rate = [](const server_context &) { return (int32_t) 16000; };
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    // A case is either refused with an error or lists the samples that must reach the stream; an
    // empty list means that the event is accepted and adds nothing.
    struct audio_case {
        common_json event;
        bool bad;
        std::vector<int16_t> samples;   // what reaches the stream
    };
    const auto append = [](const std::string & b64) {
        return common_json{{"type", "input_audio_buffer.append"}, {"audio", b64}};
    };
    // Both alphabets are accepted, "+/" and "-_", but not mixed within one text. Missing padding
    // is accepted, while a space or a character after the padding is refused. An audio member that
    // is missing or no string counts as no audio. Bytes beyond the last whole 16-bit sample are
    // dropped.
    const std::vector<audio_case> cases = {
        {append("AAA="), false, {0}},
        {append("AAA"), false, {0}},
        {append("/38="), false, {32767}},
        {append("_38"), false, {32767}},
        {append("-_8="), false, {-5}},
        {append("gIA="), false, {-32640}},
        {append("AQID"), false, {513}},   // the third byte is dropped
        {append("+_8="), true, {}},
        {append("-/8="), true, {}},
        {append("AAA=A"), true, {}},
        {append("AA A"), true, {}},
        {append("AQ=="), false, {}},   // one byte, no sample
        {common_json{{"type", "input_audio_buffer.append"}}, false, {}},
        {common_json{{"type", "input_audio_buffer.append"}, {"audio", nullptr}}, false, {}},
        {common_json{{"type", "input_audio_buffer.append"}, {"audio", 7}}, false, {}},
    };
    // Grows over all cases, as one session feeds one recorder; each comparison covers everything
    // sent so far.
    std::vector<float> want;
    for (size_t i = 0; i < cases.size(); i++) {
        const audio_case & a = cases[i];
        c.send_event(a.event);
        // Good audio has no answer of its own, so the clear after each append gives the test
        // something to wait for. It also shows that samples already passed on are not taken back.
        c.send(R"({"type": "input_audio_buffer.clear"})");
        if (a.bad) {
            const common_json ev = c.read();
            ASSERT_EQ(ev.at("type"), "error") << i;
            EXPECT_EQ(ev.at("error").at("message"), "invalid base64 audio");
            EXPECT_EQ(ev.at("error").at("type"), "invalid_request_error");
        }
        ASSERT_EQ(c.read().at("type"), "input_audio_buffer.cleared") << i;
        for (const int16_t v : a.samples) {
            // Dividing by 32768 maps the 16-bit range to -1 up to just under 1: -32640 becomes
            // -0.99609375. The division is exact in a float, so the comparison below can ask for
            // equality.
            want.push_back((float) v / 32768.0f);
        }
        // The answer to the clear does not wait for the slot, so the samples may reach the encoder
        // a little later.
        ASSERT_TRUE(poll_until([&] { return rec.samples().size() >= want.size(); }, 5000)) << i;
        EXPECT_EQ(rec.samples(), want) << i;   // the clear discarded nothing
    }
    // 48 kHz input reaches the 16 kHz stream low-passed and at a third of the samples
    c.send_event(session_update({{"audio", {{"input", {{"format", {{"rate", 48000}}}}}}}}));
    ASSERT_EQ(c.read().at("type"), "session.updated");
    // A tenth of a second at 48 kHz. The values rise in steps of 37 between -10000 and 9999 and
    // jump back, which gives the low-pass filter sharp edges to work on. 4800 samples must become
    // 1600.
    std::vector<int16_t> in;
    std::vector<double> scaled;
    for (int i = 0; i < 4800; i++) {
        in.push_back((int16_t) ((i * 37) % 20000 - 10000));
        scaled.push_back((double) in.back() / 32768.0);
    }
    const size_t before = want.size();
    c.send_event(append_event(in));
    for (const double v : resampler_reference(scaled, 48000, 16000)) {
        want.push_back((float) v);
    }
    ASSERT_EQ(want.size() - before, in.size() / 3);
    ASSERT_TRUE(poll_until([&] { return rec.samples().size() >= want.size(); }, 5000));
    const std::vector<float> got = rec.samples();
    ASSERT_EQ(got.size(), want.size());
    // Only the new part is compared with a tolerance, because the reference filter is computed in
    // double precision; the samples before it were compared exactly above.
    for (size_t i = before; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 1e-6f) << i;
    }
}

class RealtimeResponses : public ::testing::Test {
protected:
    static common_params params(bool ignore_eos = false) {
        common_params p = serving_params(model_path(), 256, 1);
        // The sessions of these tests send no sampling settings, so the greedy ones go in as the
        // server's defaults and make the replies predictable.
        p.sampling = greedy(ignore_eos);
        return p;
    }
};

// The names in the order they stand in the object, so comparing with a list checks the order of
// the members too.
std::vector<std::string> keys_of(const common_json & obj) {
    std::vector<std::string> out;
    for (const auto & kv : obj.items()) {
        out.push_back(kv.key());
    }
    return out;
}

// Joins the pieces token by token. A character split over two tokens comes out whole, while one
// cut off at the end leaves incomplete bytes, which the caller has to deal with.
std::string text_of(server_context & ctx, const std::vector<tarn_token> & tokens) {
    std::string text;
    for (const tarn_token t : tokens) {
        text += common_token_to_text(ctx.vocab, t, false);
    }
    return text;
}

// A text reply: the golden sequence of events with its indexes, and a text that is the greedy
// decode of the conversation, equal in its deltas, its "done" event and the finished response.
TEST_F(RealtimeResponses, ATextReplyStreamsAsTheGoldenSequence) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    // The same analysis of the template a session uses. It gives the fixed texts around a turn, so
    // the reference can be built from the pieces in the way the session sends them: head, message,
    // then the end of the user's turn with the start of the assistant's.
    realtime_turn_format fmt;
    ASSERT_TRUE(server_realtime_analyze_turn_format(srv.ctx().chat_options, "", {}, fmt));
    const int32_t limit = 6;
    const std::vector<tarn_token> want = reference_greedy(
        srv.ctx().model, tokens_of(srv.ctx(), {fmt.head, "hi", fmt.user_close + fmt.assistant_open}), limit);
    ASSERT_FALSE(want.empty());
    // on the wire: a sequence cut by the length limit becomes U+FFFD, one split between tokens
    // arrives whole
    const std::string want_text =
        common_json::parse(json_dump_safe(common_json(text_of(srv.ctx(), want)))).get<std::string>();

    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    c.send_event(user_text_item("u1", "hi"));
    read_until(c, "conversation.item.done");
    c.send_event(common_json{{"type", "response.create"}, {"response", {{"max_output_tokens", limit}}}});
    const std::vector<common_json> evs = read_until(c, "response.done");
    // The expected list takes over as many deltas as arrived, since their number depends on how
    // the text was split. Their place is still fixed: after the three opening events and before
    // the four closing ones.
    std::vector<std::string> golden = {"response.created", "response.output_item.added", "response.content_part.added"};
    std::string joined;
    for (const common_json & ev : evs) {
        if (ev.at("type") == "response.output_text.delta") {
            joined += ev.at("delta").get<std::string>();
            golden.push_back("response.output_text.delta");
        }
    }
    for (const char * t :
         {"response.output_text.done", "response.content_part.done", "response.output_item.done", "response.done"}) {
        golden.push_back(t);
    }
    EXPECT_EQ(types_of(evs), golden);
    EXPECT_EQ(joined, want_text);

    const common_json & created = evs.front().at("response");
    EXPECT_EQ(created.dump(), (common_json{{"id", created.at("id")},
                                           {"object", "realtime.response"},
                                           {"status", "in_progress"},
                                           {"output_modalities", nullptr},
                                           {"output", common_json::array()}})
                                  .dump());
    const std::string rid = created.at("id");
    EXPECT_EQ(rid.compare(0, 5, "resp_"), 0);
    // By the sequence checked above, event 1 is the added item and event 2 its content part. The
    // item's id is then expected in each event that has a content index.
    const std::string item_id = evs[1].at("item").at("id");
    EXPECT_EQ(keys_of(evs[1]), (std::vector<std::string>{"type", "response_id", "output_index", "item", "event_id"}));
    EXPECT_EQ(evs[1].at("output_index"), 0);
    EXPECT_EQ(evs[1].at("item").at("role"), "assistant");
    EXPECT_EQ(evs[1].at("item").at("status"), "in_progress");
    EXPECT_EQ(evs[2].at("part"), (common_json{{"type", "output_text"}, {"text", ""}}));
    // The response.created and response.done events carry a whole response object instead of these
    // references, so they are left out.
    for (const common_json & ev : evs) {
        if (ev.at("type") == "response.created" || ev.at("type") == "response.done") {
            continue;
        }
        EXPECT_EQ(ev.at("response_id"), rid) << ev.dump();
        EXPECT_EQ(ev.at("output_index"), 0) << ev.dump();
        if (ev.contains("content_index")) {
            EXPECT_EQ(ev.at("item_id"), item_id);
            EXPECT_EQ(ev.at("content_index"), 0);
        }
    }
    // Counted from the end, because the number of deltas varies: the last four events are the
    // text, the part, the item and the response, each marked done.
    const common_json & text_done = evs[evs.size() - 4];
    EXPECT_EQ(keys_of(text_done), (std::vector<std::string>{"response_id", "item_id", "output_index", "content_index",
                                                            "type", "text", "event_id"}));
    EXPECT_EQ(text_done.at("text"), joined);
    const common_json & part_done = evs[evs.size() - 3];
    EXPECT_EQ(keys_of(part_done), (std::vector<std::string>{"response_id", "item_id", "output_index", "content_index",
                                                            "type", "part", "event_id"}));
    EXPECT_EQ(part_done.at("part").at("text"), joined);
    EXPECT_EQ(evs[evs.size() - 2].at("item").at("status"), "completed");
    const common_json & done = evs.back().at("response");
    EXPECT_EQ(keys_of(done), (std::vector<std::string>{"id", "object", "status", "output", "usage"}));
    EXPECT_EQ(done.at("status"), "completed");
    ASSERT_EQ(done.at("output").size(), 1u);
    EXPECT_EQ(done.at("output").at(0).at("content").at(0).at("text"), joined);
    EXPECT_EQ(done.at("output").at(0).at("status"), "completed");
    // Steps are counted, not tokens. A reply cut at 6 tokens took 6 steps, while one the model
    // ended after 4 tokens took 5, as the step that found the end counts as well.
    const int32_t steps = (int32_t) want.size() == limit ? limit : (int32_t) want.size() + 1;   // + the end step
    EXPECT_EQ(done.at("usage").at("output_tokens"), steps);

    // the reply joined the chain: the next item follows it
    c.send_event(user_text_item(common_json(), "more"));
    EXPECT_EQ(c.read().at("previous_item_id"), item_id);
}

// Requests that cannot be answered are refused in their order; a bad length still commits the
// pending audio first.
TEST_F(RealtimeResponses, RefusedRequestsAndTheirOrder) {
    // installed before the server starts and removed after it stops: its loop reads the services
    recording_installed rec;
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    server_realtime_services_current().audio_sample_rate = [](const server_context &) { return (int32_t) 16000; };
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    const auto expect_error = [&](const std::string & message, const std::string & type) {
        const common_json ev = c.read();
        ASSERT_EQ(ev.at("type"), "error") << ev.dump();
        EXPECT_EQ(ev.at("error").at("message"), message);
        EXPECT_EQ(ev.at("error").at("type"), type);
    };
    const std::string create = R"({"type": "response.create"})";
    c.send(create);
    expect_error("response.create: commit audio or create a message first", "conversation_empty");
    c.send_event(user_text_item(common_json(), "hi"));
    read_until(c, "conversation.item.done");
    struct refusal {
        common_json response;
        std::string message;
    };
    // None of these refusals closes the turn: the valid request after the loop is still answered
    // from the same user message.
    const std::vector<refusal> refusals = {
        {{{"output_modalities", common_json::array({"audio"})}}, "response.create: the model cannot generate audio"},
        {{{"output_modalities", common_json::array({"text", "audio"})}},
         "response.create: the model cannot generate audio"},
        {{{"output_modalities", common_json::array({"bogus"})}},
         "response.create: output_modalities: unknown modality \"bogus\""},
        {{{"tool_choice", 3}}, "response.create: tool_choice must be \"auto\", \"none\" or \"required\""},
        {{{"max_output_tokens", 0}}, "response.create: max_output_tokens must be an integer or \"inf\""},
        {{{"max_output_tokens", "lots"}}, "response.create: max_output_tokens must be an integer or \"inf\""},
    };
    for (const refusal & r : refusals) {
        c.send_event(common_json{{"type", "response.create"}, {"response", r.response}});
        expect_error(r.message, "invalid_request_error");
    }
    c.send_event(
        common_json{{"type", "response.create"},
                    {"response", {{"output_modalities", common_json::array({"text"})}, {"max_output_tokens", 2}}}});
    std::vector<common_json> evs = read_until(c, "response.done");
    EXPECT_EQ(evs.front().at("response").at("output_modalities"), common_json::array({"text"}));
    EXPECT_EQ(evs.back().at("response").at("status"), "completed");
    // The finished reply used up the turn. Without a new message or new audio there is nothing to
    // answer, so the same error as at the start comes back.
    c.send(create);
    expect_error("response.create: commit audio or create a message first", "conversation_empty");

    // pending audio is committed before the bad length is found, and the turn stays open
    c.send_event(append_event({1000, 2000}));
    c.send_event(common_json{{"type", "response.create"}, {"response", {{"max_output_tokens", 1.5}}}});
    evs.clear();
    // Exactly three events must come before the error, so they are read by count and not up to a
    // type.
    for (int i = 0; i < 3; i++) {
        evs.push_back(c.read());
    }
    EXPECT_EQ(types_of(evs), (std::vector<std::string>{"input_audio_buffer.committed", "conversation.item.added",
                                                       "conversation.item.done"}));
    expect_error("response.create: max_output_tokens must be an integer or \"inf\"", "invalid_request_error");
    // A commit of its own now finds nothing to commit, which shows that the refused request had
    // already taken the audio.
    c.send(R"({"type": "input_audio_buffer.commit"})");
    expect_error("input_audio_buffer.commit: the buffer is empty", "input_audio_buffer_commit_empty");
    // The audio committed by the refused request still waits for an answer, so this request is
    // accepted although nothing was sent in between.
    c.send_event(common_json{{"type", "response.create"}, {"response", {{"max_output_tokens", 1}}}});
    evs = read_until(c, "response.done");
    EXPECT_EQ(evs.front().at("type"), "response.created");
    EXPECT_EQ(evs.back().at("response").at("status"), "completed");
    EXPECT_EQ(evs.back().at("response").at("usage").at("output_tokens"), 1);
}

// A cancel ends the running reply with "cancelled" on the response and on every item.
TEST_F(RealtimeResponses, ACancelledReplyIsCancelledOnEveryItem) {
    std::atomic<bool> cancel_sent{false};
    // the reply runs to the context's end unless cancelled
    realtime_served srv(params(true), "chatml", false, pace_until_cancel_queued(cancel_sent));
    ASSERT_TRUE(srv.ok());
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    c.send_event(user_text_item(common_json(), "hi"));
    read_until(c, "conversation.item.done");
    c.send(R"({"type": "response.create"})");
    // Waits for the first text, so that the cancel meets a reply that is running and not one still
    // being prepared.
    std::vector<common_json> evs = read_until(c, "response.output_text.delta");
    c.send(R"({"type": "response.cancel"})");
    // Raised after the cancel has been sent. From now on each step of the server waits, for up to
    // 200 ms, until the cancel is in the queue, and the reply cannot run to its end first.
    cancel_sent = true;
    const std::vector<common_json> rest = read_until(c, "response.done");
    // The item's done event may only be in the second part, so the checks run over both.
    evs.insert(evs.end(), rest.begin(), rest.end());
    const common_json & done = evs.back().at("response");
    EXPECT_EQ(done.at("status"), "cancelled");
    ASSERT_EQ(done.at("output").size(), 1u);
    int n_item_done = 0;
    for (const common_json & ev : evs) {
        if (ev.at("type") == "response.output_item.done") {
            n_item_done++;
            EXPECT_EQ(ev.at("item").at("status"), "cancelled");
        }
    }
    EXPECT_EQ(n_item_done, 1);
    for (const auto & item : done.at("output")) {
        EXPECT_EQ(item.at("status"), "cancelled");
    }
    // stopped well before the context's end
    EXPECT_LT(done.at("usage").at("output_tokens").get<int32_t>(), srv.n_ctx_slot() / 2);
}

// Decodes standard base64 with "=" padding (the test's own reference).
std::string base64_reference_decode(const std::string & text) {
    // The position of a character in this string is its 6-bit value. The input may hold only these
    // characters and padding, because one that is not found has no value.
    const std::string set = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int n = 0;
    for (const char ch : text) {
        if (ch == '=') {
            break;
        }
        // Six bits come in per character and a byte goes out whenever eight are there. After two
        // characters 12 bits have arrived, one byte is out and 4 are left over; the third makes it
        // 10, so a second byte goes out. Bits already written move up and are masked away.
        bits = (bits << 6) | (uint32_t) set.find(ch);
        n += 6;
        if (n >= 8) {
            n -= 8;
            out.push_back((char) ((bits >> n) & 0xFF));
        }
    }
    return out;
}

// A spoken reply: the pipeline's samples come back as base64 PCM of the samples × 32767 (clamped,
// rounded), in an output_audio part at content index 0 when the audio comes first.
TEST_F(RealtimeResponses, ASpokenReplyStreamsThePipelinesSamples) {
    fake_speech_pipelines pipes;
    pipes.cap_after = 1;   // the first step has audio and no token
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    // Without this capability the server refuses any request for audio, as the test of refused
    // requests shows.
    srv.ctx().caps.audio_out = true;
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    c.send_event(session_update({{"output_modalities", common_json::array({"text", "audio"})}}));
    ASSERT_EQ(c.read().at("type"), "session.updated");
    c.send_event(user_text_item(common_json(), "hi"));
    read_until(c, "conversation.item.done");
    c.send_event(common_json{{"type", "response.create"}, {"response", {{"max_output_tokens", 4}}}});
    const std::vector<common_json> evs = read_until(c, "response.done");
    EXPECT_EQ(evs.front().at("response").at("output_modalities"), common_json::array({"text", "audio"}));
    std::string pcm;
    // Still -1 at the end if no text delta came, which fails the check for 1 below.
    int32_t text_index = -1;
    for (const common_json & ev : evs) {
        if (ev.at("type") == "response.output_audio.delta") {
            EXPECT_EQ(ev.at("content_index"), 0);
            // Each delta is a complete base64 text with its own padding, so each is decoded by
            // itself and the bytes are joined. Joining the texts first would stop the decoding at
            // the first padding.
            pcm += base64_reference_decode(ev.at("delta").get<std::string>());
        } else if (ev.at("type") == "response.output_text.delta") {
            text_index = ev.at("content_index").get<int32_t>();
        } else if (ev.at("type") == "response.content_part.added" && ev.at("part").at("type") == "output_audio") {
            EXPECT_EQ(ev.at("content_index"), 0);
            EXPECT_EQ(ev.at("part"), (common_json{{"type", "output_audio"}, {"transcript", ""}}));
        } else if (ev.at("type") == "response.output_audio.done") {
            EXPECT_EQ(keys_of(ev), (std::vector<std::string>{"response_id", "item_id", "output_index", "content_index",
                                                             "type", "event_id"}));
        }
    }
    // The first step had audio only, so the audio part was opened first and took index 0, and the
    // text got the next one.
    EXPECT_EQ(text_index, 1);
    // The usage counts steps, and each step yields one frame, the one without a token included;
    // the expected audio follows from that number.
    const int32_t n_steps = evs.back().at("response").at("usage").at("output_tokens");
    const std::vector<float> frames = fake_speech_pipelines::frames(n_steps);
    ASSERT_EQ(pcm.size(), frames.size() * 2);
    for (size_t i = 0; i < frames.size(); i++) {
        // Two bytes per sample, the low one first. The casts through uint8_t keep a negative char
        // from spreading its sign into the high byte.
        const int16_t got = (int16_t) ((uint16_t) (uint8_t) pcm[2 * i] | (uint16_t) ((uint8_t) pcm[2 * i + 1] << 8));
        const double v = std::max(-1.0, std::min(1.0, (double) frames[i]));
        // The scale is 32767 in this direction, unlike the 32768 used for input, so that 1.0 still
        // fits into 16 bits. A sample of 0.5 gives 16383.5 and is rounded away from zero to 16384.
        EXPECT_EQ(got, (int16_t) std::lround(v * 32767.0)) << i;
    }
    const common_json & content = evs.back().at("response").at("output").at(0).at("content");
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content.at(0).at("type"), "output_audio");
    EXPECT_EQ(content.at(0).at("transcript"), "");
    EXPECT_EQ(content.at(1).at("type"), "output_text");
}

// A transcription session: each commit is transcribed (deltas that join to ".completed") from a
// cleared conversation, so the same utterance twice gives the same transcript.
TEST_F(RealtimeResponses, ATranscriptionSessionTranscribesEachCommitFromTheStart) {
    realtime_served srv(params());
    ASSERT_TRUE(srv.ok());
    server_realtime_services_current().audio_sample_rate = [](const server_context &) { return (int32_t) 16000; };
    encoder_installed enc(tarn_model_n_embd_inp(srv.ctx().model), -1);
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    // The limit also applies to transcripts, so each round ends after at most five steps whatever
    // the tiny model produces.
    c.send_event(session_update({{"type", "transcription"}, {"max_output_tokens", 5}}));
    ASSERT_EQ(c.read().at("type"), "session.updated");
    c.send(R"({"type": "response.create"})");
    common_json ev = c.read();
    ASSERT_EQ(ev.at("type"), "error");
    EXPECT_EQ(ev.at("error").at("message"), "response.create: not supported in a transcription session");
    c.send_event(user_text_item(common_json(), "hi"));
    ev = c.read();
    EXPECT_EQ(ev.at("error").at("message"), "conversation.item.create: not supported in a transcription session");

    std::vector<std::string> transcripts;
    for (int round = 0; round < 2; round++) {
        c.send_event(append_event({1200, -3400, 5600, -7800, 9000, 1100}));
        c.send(R"({"type": "input_audio_buffer.commit"})");
        const std::vector<common_json> evs = read_until(c, "conversation.item.input_audio_transcription.completed");
        ASSERT_EQ(evs.at(0).at("type"), "input_audio_buffer.committed");
        const std::string item_id = evs.at(0).at("item_id");
        std::string joined;
        // The first three events are the commit and the item's added and done, the last one is the
        // completed transcript; all between them must be deltas.
        for (size_t i = 3; i + 1 < evs.size(); i++) {
            ASSERT_EQ(evs[i].at("type"), "conversation.item.input_audio_transcription.delta") << evs[i].dump();
            EXPECT_EQ(evs[i].at("item_id"), item_id);
            EXPECT_EQ(evs[i].at("content_index"), 0);
            joined += evs[i].at("delta").get<std::string>();
        }
        EXPECT_EQ(evs.back().at("item_id"), item_id);
        EXPECT_EQ(evs.back().at("content_index"), 0);
        EXPECT_EQ(evs.back().at("transcript"), joined);
        EXPECT_FALSE(joined.empty());
        transcripts.push_back(joined);
    }
    // The second round would start behind the audio and the transcript of the first if the
    // conversation were not cleared, and could then give another text.
    EXPECT_EQ(transcripts[0], transcripts[1]);
    // nothing of the response family was sent
    c.send(R"({"type": "input_audio_buffer.clear"})");
    EXPECT_EQ(c.read().at("type"), "input_audio_buffer.cleared");
}

// A full-duplex session: the first audio opens a reply of text and audio, later audio joins it,
// a cancel ends it and the next audio opens another; text, commits and reply requests are refused.
TEST_F(RealtimeResponses, AFullDuplexSessionAnswersWhileItListens) {
    fake_speech_pipelines pipes;
    pipes.prompt_passes = 1;
    pipes.decodes_tokens = false;
    realtime_served srv(params(), "chatml", true);
    ASSERT_TRUE(srv.ok());
    server_realtime_services_current().audio_sample_rate = [](const server_context &) { return (int32_t) 16000; };
    const size_t width = tarn_model_n_embd_inp(srv.ctx().model);
    std::vector<int32_t> stream_tokens;
    server_realtime_slot_services_current().open_audio_stream = [&](mtmd_context *) {
        return std::unique_ptr<server_audio_stream>(new frame_encoder(width, &stream_tokens));
    };
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {user_text_item(common_json(), "hi").dump(), "conversation.item.create: the model only takes audio"},
        {R"({"type": "input_audio_buffer.commit"})",
         "input_audio_buffer.commit: the model answers while it listens, there is no turn to commit"},
        {R"({"type": "response.create"})",
         "response.create: the model answers while it listens, its response opens with the first audio"},
    };
    // Each refusal is answered at once and no response is opened, so the first audio below still
    // gets the first response.created.
    for (const auto & r : refused) {
        c.send(r.first);
        const common_json ev = c.read();
        ASSERT_EQ(ev.at("type"), "error") << ev.dump();
        EXPECT_EQ(ev.at("error").at("message"), r.second);
        EXPECT_EQ(ev.at("error").at("type"), "invalid_request_error");
    }
    std::set<std::string> response_ids;
    for (int round = 0; round < 2; round++) {
        // Four samples make two frames, enough for the reply to open and run. No reply request is
        // sent; the audio itself opens the response.
        c.send_event(append_event({1000, 2000, 3000, 4000}));
        const common_json created = c.read();
        ASSERT_EQ(created.at("type"), "response.created") << created.dump();
        EXPECT_EQ(created.at("response").at("output_modalities"), common_json::array({"text", "audio"}));
        response_ids.insert(created.at("response").at("id").get<std::string>());
        c.send_event(append_event({-1000, 500}));   // joins the running reply
        // The cancel waits for the first audio of the reply, so it ends a reply that has produced
        // something.
        read_until(c, "response.output_audio.delta");
        c.send(R"({"type": "response.cancel"})");
        const std::vector<common_json> evs = read_until(c, "response.done");
        // A second response.created here would mean that the later audio had opened a reply of its
        // own instead of joining the running one.
        for (const common_json & ev : evs) {
            EXPECT_NE(ev.at("type"), "response.created");
        }
        EXPECT_EQ(evs.back().at("response").at("status"), "cancelled");
        for (const auto & item : evs.back().at("response").at("output")) {
            EXPECT_EQ(item.at("status"), "cancelled");
        }
    }
    EXPECT_EQ(response_ids.size(), 2u);
    server_realtime_slot_services_current() = server_realtime_slot_services_default();
}

// With tools and a template that calls them, a required call streams as a function_call item
// whose argument deltas join to the "done" arguments, which fit the tool's schema. The model's
// free choices are steered by biases: the call's opening tag first, the end once a call is whole;
// the grammar shapes everything between.
TEST_F(RealtimeResponses, AToolCallStreamsAsAFunctionCallItem) {
    const auto families = chat_family_templates::family_templates();
    // The template is picked by its place in the list, so its name is checked first; the special
    // tokens and their ids below belong to this family.
    ASSERT_NE(std::string(families[1].name).find("ChatML"), std::string::npos);
    model_dir d;
    server_program_spm_recipe recipe;
    // the call's opening tag with its line break is one token, so one bias opens the call
    recipe.special_tokens = {"<|im_start|>", "<|im_end|>", "<tool_call>\n"};
    recipe.chat_template = families[1].source;
    const std::string path = write_server_program_spm_model(d, recipe);
    // ids follow <unk>, <s>, </s> in the order of the special tokens
    const int32_t eos = 2;
    const int32_t im_end = 4;
    const int32_t call_open = 5;
    common_params p = serving_params(path, 1024, 1);
    p.sampling = greedy();
    // The end tokens have the larger bias, but the grammar of a required call does not allow an
    // end before the call is whole. At the start the opening tag therefore wins with its 50. Once
    // the call is complete the end is allowed, and its 100 beats the tag, so no second call
    // begins.
    p.sampling.logit_bias = {{eos, 100.0f}, {im_end, 100.0f}, {call_open, 50.0f}};
    realtime_served srv(p, families[1].source);
    ASSERT_TRUE(srv.ok());
    // If the tag were split into several tokens, the bias would act on the wrong one, so the id
    // and the single token are confirmed before anything is sent.
    ASSERT_EQ(common_text_to_tokens(srv.ctx().vocab, "<tool_call>\n", false, true), std::vector<tarn_token>{call_open});
    // The short string and the one-digit number keep the arguments small. The model's own choices
    // are arbitrary, and an open string might use up the 200 tokens before the call is closed.
    const common_json schema = {{"type", "object"},
                                {"properties",
                                 {{"city", {{"type", "string"}, {"maxLength", 10}}},
                                  {"days", {{"type", "integer"}, {"minimum", 1}, {"maximum", 9}}}}},
                                {"required", common_json::array({"city", "days"})}};
    const common_json tools = common_json::array(
        {{{"type", "function"}, {"name", "get_weather"}, {"description", "The weather"}, {"parameters", schema}}});
    ws_client c(srv.port());
    ASSERT_EQ(c.read().at("type"), "session.created");
    c.send_event(session_update({{"tools", tools}, {"tool_choice", "required"}}));
    const common_json updated = c.read();
    ASSERT_EQ(updated.at("type"), "session.updated") << updated.dump();
    EXPECT_EQ(updated.at("session").at("tools"), tools);
    c.send_event(user_text_item(common_json(), "Weather in Paris?"));
    read_until(c, "conversation.item.done");
    c.send_event(common_json{{"type", "response.create"}, {"response", {{"max_output_tokens", 200}}}});
    const std::vector<common_json> evs = read_until(c, "response.done");
    std::string joined;
    std::string call_item;
    int32_t call_index = -1;
    common_json args_done;
    for (const common_json & ev : evs) {
        const std::string type = ev.at("type");
        if (type == "response.output_item.added" && ev.at("item").at("type") == "function_call") {
            // A second call item would overwrite the id and the index the later events are
            // compared with.
            ASSERT_TRUE(call_item.empty()) << "one call";
            call_item = ev.at("item").at("id");
            call_index = ev.at("output_index");
            EXPECT_EQ(ev.at("item").at("name"), "get_weather");
            EXPECT_EQ(ev.at("item").at("arguments"), "");
        } else if (type == "response.function_call_arguments.delta") {
            EXPECT_EQ(ev.at("item_id"), call_item);
            EXPECT_EQ(ev.at("output_index"), call_index);
            joined += ev.at("delta").get<std::string>();
        } else if (type == "response.function_call_arguments.done") {
            args_done = ev;
        }
    }
    ASSERT_FALSE(call_item.empty()) << common_json(evs).dump().substr(0, 3000);
    ASSERT_TRUE(args_done.is_object());
    EXPECT_EQ(keys_of(args_done), (std::vector<std::string>{"type", "response_id", "item_id", "output_index", "call_id",
                                                            "name", "arguments", "event_id"}));
    EXPECT_EQ(args_done.at("arguments"), joined);
    EXPECT_EQ(args_done.at("name"), "get_weather");
    common_json value;
    // The arguments arrive as text in pieces that need not be valid JSON by themselves; only the
    // joined text is parsed and checked against the schema.
    ASSERT_NO_THROW(value = common_json::parse(joined)) << joined;
    EXPECT_EQ(tarn_test::json_schema_violation(schema, value), "") << joined;
    // The output index used in the events is also the item's place in the finished response, so
    // the call is looked up there and must hold the same arguments and the same call id.
    const auto & out = evs.back().at("response").at("output").at((size_t) call_index);
    EXPECT_EQ(out.at("arguments"), joined);
    EXPECT_EQ(out.at("status"), "completed");
    EXPECT_EQ(out.at("call_id"), args_done.at("call_id"));
    EXPECT_FALSE(args_done.at("call_id").get<std::string>().empty());
}

}   // namespace
