// Choosing a slot (requested id, common prefix, least recently used, and whether the old prompt is
// cached first), prompts tokenized at dispatch, releasing and resetting slots, and the loop hooks.
#include "server-slot-kit.h"
#include "engine/slots/server-slot-select.h"
#include "server-tiny-models.h"
#include "speculative/speculative.h"
#include "loader/tarn-adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// One slot as selection sees it.
struct cand {
    // A busy slot is passed over by the similarity and least recently used searches, but a request
    // that names it by id still gets it back.
    bool busy = false;
    // The value -1 stands for a slot that was never used; it sorts ahead of every real timestamp
    // among slots with an equally empty prompt.
    int64_t t_last = -1;
    std::vector<tarn_token> prompt;
    bool other_lora = false;   // the cached state was computed with an adapter active
};

// Returns n consecutive ids, so a shared prefix can be read off the arguments: seq(1000, 300) is
// 1000 to 1299 and matches the first 300 entries of seq(1000, 1000).
std::vector<tarn_token> seq(tarn_token first, size_t n) {
    std::vector<tarn_token> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = first + (tarn_token) i;
    }
    return v;
}

// Builds a prompt that agrees with another one up to a known point: join(seq(1, 6), seq(90, 4))
// shares exactly six tokens with seq(1, 10). The first argument is taken by value because it is
// extended in place.
std::vector<tarn_token> join(std::vector<tarn_token> a, const std::vector<tarn_token> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Candidates over prompt records the fixture keeps alive.
struct candidates_of {
    // Only the address of this adapter matters. It makes a candidate's adapter list differ from
    // the empty list that the tests pass to select.
    tarn_adapter_lora adapter{nullptr};
    // The entries of list point into this vector, so it must not be resized once list is filled,
    // and the whole object has to outlive any use of list.
    std::vector<server_prompt> prompts;
    std::vector<slot_candidate> list;

    // Sizes prompts once, fills it, and only then takes addresses. Ids are the positions in cs,
    // which lets the tests use an expected id as an index.
    explicit candidates_of(const std::vector<cand> & cs) {
        prompts.resize(cs.size());
        for (size_t i = 0; i < cs.size(); i++) {
            prompts[i].tokens = server_tokens(cs[i].prompt, false);
            if (cs[i].other_lora) {
                common_lora_spec l;
                l.ptr = &adapter;
                l.scale = 1.0f;
                prompts[i].lora = {l};
            }
        }
        for (size_t i = 0; i < cs.size(); i++) {
            list.push_back({(int32_t) i, nullptr, cs[i].busy, cs[i].t_last, &prompts[i]});
        }
    }
};

// Builds a task with the fixed id 7, which the tokenizing test looks for in the reported error. An
// id_slot of -1 means that no particular slot is requested.
server_task make_task(server_task_type type, int32_t id_slot, const std::vector<tarn_token> & prompt) {
    server_task t(type);
    t.id = 7;
    t.id_slot = id_slot;
    t.tokens = server_tokens(prompt, false);
    return t;
}

}   // namespace

// Each row runs select once and checks both halves of the answer: the slot id, and whether the
// slot's present prompt should go to the prompt cache before it is overwritten.
TEST(SlotSelect, Table) {
    const auto p1000 = seq(1000, 1000);
    struct row {
        const char * name;
        std::vector<cand> slots;
        // At 0 the similarity search is off, so even a slot that holds the identical prompt loses
        // to one released earlier.
        float threshold;
        server_task_type type;
        int32_t id_slot;
        std::vector<tarn_token> prompt;
        // The value -1 means that no slot can take the task now. A requested busy slot is returned
        // by its id instead, so callers must still check whether it is processing.
        int32_t want_id;
        // The rows that fall back to the least recently used slot expect true for a completion
        // even when that slot is empty, so the flag does not promise that there is something to
        // save. Embedding and rerank tasks expect false throughout.
        bool want_update;
    };
    // Four slots make the wrap-around visible: requested id 5 becomes 5 % 4 = 1.
    const std::vector<cand> four_empty(4);
    // Two ratios decide most rows. With 300 shared tokens in a slot that holds 1000, f_keep is 0.3
    // and the prompt is saved first; with 600 shared it is 0.6 and the slot is simply reused. In
    // the tie row slots 1 and 2 both share six of ten tokens, and slot 1 wins by position although
    // slot 2 was used earlier. In the fallback row one shared token of ten gives 0.1, which does
    // not exceed 0.2, so the slot with time 3 beats the one with time 5.
    const std::vector<row> rows = {
        {"requested id wraps around", four_empty, 0.1f, SERVER_TASK_TYPE_COMPLETION, 5, seq(1, 10), 1, false},
        {"requested busy slot waits",
         {{}, {}, {true, 5, {1, 2}}, {}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         2,
         seq(1, 10),
         2,
         false},
        {"threshold 0: LRU, prompt cached first",
         {{false, 300, seq(1, 10)}, {false, 100, seq(50, 10)}},
         0.0f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         1,
         true},
        {"threshold 0: LRU, embedding not cached",
         {{false, 300, seq(1, 10)}, {false, 100, seq(50, 10)}},
         0.0f,
         SERVER_TASK_TYPE_EMBEDDING,
         -1,
         seq(1, 10),
         1,
         false},
        {"threshold 0: LRU, rerank not cached",
         {{false, 300, seq(1, 10)}, {false, 100, seq(50, 10)}},
         0.0f,
         SERVER_TASK_TYPE_RERANK,
         -1,
         seq(1, 10),
         1,
         false},
        {"similarity ties keep the first slot",
         {{false, 1, seq(500, 10)}, {false, 9, join(seq(1, 6), seq(90, 4))}, {false, 2, join(seq(1, 6), seq(70, 4))}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         1,
         false},
        {"the more similar slot wins over an older one",
         {{false, 1, join(seq(1, 3), seq(90, 7))}, {false, 9, join(seq(1, 8), seq(90, 2))}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         1,
         false},
        {"f_keep 0.3 saves the slot's prompt",
         {{false, 1, p1000}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         join(seq(1000, 300), seq(1, 100)),
         0,
         true},
        {"f_keep 0.6 keeps it",
         {{false, 1, p1000}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         join(seq(1000, 600), seq(1, 100)),
         0,
         false},
        {"f_keep 0.3 for an embedding task is not cached",
         {{false, 1, p1000}},
         0.1f,
         SERVER_TASK_TYPE_EMBEDDING,
         -1,
         join(seq(1000, 300), seq(1, 100)),
         0,
         false},
        {"similarity not above the threshold falls back to LRU",
         {{false, 5, join(seq(1, 1), seq(90, 9))}, {false, 3, seq(50, 10)}},
         0.2f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         1,
         true},
        {"by id without similarity: f_keep 0, cached",
         {{false, 1, seq(1, 10)}, {false, 2, seq(50, 10)}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         1,
         seq(1, 10),
         1,
         true},
        {"by id with similarity: only that slot is compared",
         {{false, 1, seq(1, 10)}, {false, 2, join(seq(1, 8), seq(90, 2))}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         1,
         seq(1, 10),
         1,
         false},
        {"busy slots are skipped",
         {{true, 1, seq(1, 10)}, {false, 2, seq(50, 10)}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         1,
         true},
        {"another adapter configuration is skipped",
         {{false, 1, seq(1, 10), true}, {false, 2, seq(1, 10)}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         1,
         false},
        {"LRU prefers a never-used slot",
         {{false, 1, seq(1, 4)}, {false, 2, seq(5, 4)}, {false, -1, {}}},
         0.0f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         2,
         true},
        {"LRU prefers an emptied slot over an older full one",
         {{false, 100, seq(1, 4)}, {false, 900, {}}},
         0.0f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         1,
         true},
        {"no idle slot",
         {{true, 1, seq(1, 4)}, {true, 2, seq(5, 4)}},
         0.1f,
         SERVER_TASK_TYPE_COMPLETION,
         -1,
         seq(1, 10),
         -1,
         false},
        {"no slots at all", {}, 0.1f, SERVER_TASK_TYPE_COMPLETION, 3, seq(1, 10), -1, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // Has to stay in scope until select returns, because the list it passes points at prompts
        // stored inside it.
        candidates_of c(r.slots);
        const server_task task = make_task(r.type, r.id_slot, r.prompt);
        // The empty last argument is the task's adapter list, so a candidate marked other_lora
        // does not match it.
        const slot_choice got = select(r.threshold, c.list, task, {});
        EXPECT_EQ(got.id, r.want_id);
        EXPECT_EQ(got.update_cache, r.want_update);
    }
}

// Checks the ordering behind the fallback on its own, through both the function that returns ids
// and the one that returns pointers.
TEST(SlotSelect, LruIdleSlots) {
    struct row {
        const char * name;
        std::vector<cand> slots;
        // An upper limit, not a demand: fewer ids come back when fewer slots are idle.
        size_t n;
        // With -1 nothing is excluded, since no candidate has that id.
        int32_t excluded;
        std::vector<int32_t> want;
    };
    // The first row shows both sort keys. Slots 4 and 2 are empty and come first, ordered by their
    // times -1 and 70; then come the filled slots 1 and 0 with times 10 and 50. Slot 3 is busy and
    // drops out, although its time 0 is older than both.
    const std::vector<row> rows = {
        {"empty first, then oldest release",
         {{false, 50, {1}}, {false, 10, {1}}, {false, 70, {}}, {true, 0, {1}}, {false, -1, {}}},
         10,
         -1,
         {4, 2, 1, 0}},
        {"equal keys keep slot order", {{false, 5, {1}}, {false, 5, {1}}, {false, 5, {1}}}, 10, -1, {0, 1, 2}},
        {"cut to n", {{false, 3, {1}}, {false, 2, {1}}, {false, 1, {1}}}, 2, -1, {2, 1}},
        {"excluded id left out", {{false, 3, {1}}, {false, 2, {1}}, {false, 1, {1}}}, 10, 2, {1, 0}},
        {"n = 0", {{false, 3, {1}}}, 0, -1, {}},
        {"all busy", {{true, 3, {1}}, {true, 1, {}}}, 4, -1, {}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        candidates_of c(r.slots);
        EXPECT_EQ(lru_idle_slot_ids(c.list, r.n, r.excluded), r.want);
        const auto ptrs = lru_idle_slots(c.list, r.n, r.excluded);
        // Must be an assertion that stops the test, because the loop below indexes want by the
        // size of ptrs.
        ASSERT_EQ(ptrs.size(), r.want.size());
        for (size_t i = 0; i < ptrs.size(); i++) {
            // The pointers refer to the caller's own list rather than to copies, so they are
            // usable only while that list is alive and unchanged.
            EXPECT_EQ(ptrs[i], &c.list[(size_t) r.want[i]]);
        }
    }
}

TEST(SlotSelect, OverTheContextsSlots) {
    // get_slot_views feeds select: a released slot holding the prompt is found again
    slot_kit k(3);
    // Slot 1 holds ids 1 to 10, which are the first ten of the task's twelve. Its whole prompt is
    // kept, so there is nothing to save first.
    k.cache(k.slot(1), seq(1, 10));
    k.slot(1).t_last_used = 50;
    // Slot 0 gets the older time on purpose: a fallback to the least recently used slot would pick
    // it, so getting slot 1 proves that the prefix decided.
    k.slot(0).t_last_used = 10;
    k.cache(k.slot(0), seq(200, 5));
    k.start(k.slot(2), SERVER_TASK_TYPE_COMPLETION, {1}, 3);
    const server_task task = make_task(SERVER_TASK_TYPE_COMPLETION, -1, join(seq(1, 10), seq(40, 2)));
    const slot_choice c = select(0.1f, get_slot_views(*k.ctx), task, {});
    EXPECT_EQ(c.id, 1);
    EXPECT_FALSE(c.update_cache);
}

namespace {

// Ids follow the order of the calls, so the three special tokens take 0 to 2 and the letters a, b
// and c become 3, 4 and 5. The expected token lists below depend on that order.
sampling_model_spec letters() {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    s.add("</s>", SAMPLING_TOKEN_CONTROL);
    s.add("a");
    s.add("b");
    s.add("c");
    s.eos = 2;
    return s;
}

}   // namespace

// The prompt text is JSON that is parsed only when the task is dispatched. A success fills the
// task's tokens and drops the raw input; a failure returns false and sends one error.
TEST(SlotSelect, TokenizeDeferredPrompt) {
    server_tiny_model m(letters());
    ASSERT_NE(m.get(), nullptr);
    struct row {
        const char * name;
        std::string text;
        bool ok;
        std::vector<tarn_token> want;
        // Only the start of the message is compared, which leaves the detail after it free to
        // vary.
        std::string error_prefix;
    };
    const std::vector<row> rows = {
        {"a string", "\"abc\"", true, {3, 4, 5}, ""},
        {"ids", "[5, 4, 3]", true, {5, 4, 3}, ""},
        {"several prompts: the first one", "[\"ab\", \"c\"]", true, {3, 4}, ""},
        {"malformed JSON", "\"abc", false, {}, "Failed to format input: "},
        {"no prompt", "[]", false, {}, "Failed to format input: "},
        {"a number", "12.5", false, {}, "Failed to format input: \"prompt\" elements must be"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // A new kit for each row, so the error count starts at zero.
        slot_kit k(1);
        k.ctx->vocab = m.vocab();
        server_task task = make_task(SERVER_TASK_TYPE_COMPLETION, -1, {});
        task.tokenize_on_dispatch = true;
        task.prompt_text = r.text;
        // Dummy file bytes that no text prompt needs. They are here so that the check for an empty
        // list after success has something to detect.
        task.files.push_back({1, 2, 3});
        EXPECT_EQ(tokenize_deferred_prompt(*k.ctx, task), r.ok);
        if (r.ok) {
            EXPECT_TRUE(k.errors.empty());
            EXPECT_EQ(server_tokens_text_tokens(task.tokens), r.want);
            // The raw text, the files and the flag are all cleared, so the task now looks like one
            // that arrived with its tokens.
            EXPECT_TRUE(task.prompt_text.empty());
            EXPECT_TRUE(task.files.empty());
            EXPECT_FALSE(task.tokenize_on_dispatch);
        } else {
            ASSERT_EQ(k.errors.size(), 1u);
            const sent_error & e = k.errors[0];
            EXPECT_EQ(e.task, 7);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(e.msg.rfind(r.error_prefix, 0), 0u) << e.msg;
            // Guards against a message that is only the prefix and tells the client nothing about
            // the cause.
            EXPECT_GT(e.msg.size(), std::string("Failed to format input: ").size()) << e.msg;
            EXPECT_EQ(e.type, ERROR_TYPE_INVALID_REQUEST);
            EXPECT_EQ(e.n_prompt, 0);
            EXPECT_EQ(e.n_ctx, 0);
        }
    }
}

// ---- release and reset ----

namespace {

// A kit whose slots run the real reset and record their callbacks.
struct release_kit : slot_kit {
    // Both lists collect slot ids in call order, so comparing one with a single-element list also
    // proves that the callback ran exactly once.
    std::vector<int32_t> hooks;
    std::vector<int32_t> freed;

    explicit release_kit(int n = 1) : slot_kit(n) {
        // Without a reset function in the environment, release falls back to the built-in reset,
        // which is what these tests want to observe.
        ctx->slot_env.reset = nullptr;
        for (auto & s : ctx->slots) {
            // The lambdas capture the kit's address, so a kit must not be copied or moved after
            // construction.
            s.on_release_hook = [this](server_slot & sl) { hooks.push_back(sl.id); };
            s.callback_on_release = [this](int32_t id) { freed.push_back(id); };
        }
    }
};

}   // namespace

// A prompt survives release only where a later request could continue from it. Here completion,
// infill and decision tasks keep theirs, unless the task is a child or the slot was fed by an
// audio stream.
TEST(SlotRelease, PromptKeptOrDropped) {
    struct row {
        const char * name;
        server_task_type type;
        // The value -1 marks a task without a parent. Any child row drops its prompt even though
        // its type alone would keep it.
        int32_t id_parent;
        bool audio_stream;
        bool kept;
    };
    const std::vector<row> rows = {
        {"completion", SERVER_TASK_TYPE_COMPLETION, -1, false, true},
        {"infill", SERVER_TASK_TYPE_INFILL, -1, false, true},
        {"decision", SERVER_TASK_TYPE_DECISION, -1, false, true},
        {"embedding", SERVER_TASK_TYPE_EMBEDDING, -1, false, false},
        {"rerank", SERVER_TASK_TYPE_RERANK, -1, false, false},
        {"realtime session", SERVER_TASK_TYPE_REALTIME_SESSION, -1, false, false},
        {"speech", SERVER_TASK_TYPE_TTS, -1, false, false},
        {"child task", SERVER_TASK_TYPE_COMPLETION, 4, false, false},
        {"audio input stream", SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION, -1, true, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        release_kit k;
        server_slot & s = k.slot();
        k.start(s, r.type, {1, 2, 3}, 9, r.id_parent);
        s.state = SLOT_STATE_GENERATING;
        s.has_audio_stream = r.audio_stream;
        // One token more than the task's own prompt, so a kept size of 4 shows that the slot's
        // cache was kept and not replaced by the three prompt tokens.
        k.cache(s, {1, 2, 3, 4});
        s.truncated = true;
        // Taken just before the release so the new time of last use can be checked without knowing
        // its exact value.
        const int64_t before = nabla_time_us();
        release(*k.ctx, s);
        EXPECT_EQ(s.state, SLOT_STATE_IDLE);
        EXPECT_GE(s.t_last_used, before);
        EXPECT_EQ(server_tokens_size(s.prompt.tokens), r.kept ? 4u : 0u);
        EXPECT_EQ(k.hooks, std::vector<int32_t>{0});
        EXPECT_EQ(k.freed, std::vector<int32_t>{0});
        EXPECT_EQ(s.task, nullptr);
        // The reset moves the finished task here instead of destroying it.
        ASSERT_NE(s.task_prev, nullptr);
        EXPECT_EQ(s.task_prev->id, 9);   // what the slot list shows as the last task
        EXPECT_FALSE(s.truncated);
        EXPECT_FALSE(s.has_audio_stream);
    }
}

// Releasing an idle slot does nothing: no callback runs, so no deferred task is woken a second
// time, and the unchanged time keeps the slot's place in the least recently used order.
TEST(SlotRelease, IdleSlotIsLeftAlone) {
    release_kit k;
    server_slot & s = k.slot();
    k.cache(s, {1, 2});
    s.t_last_used = 42;
    release(*k.ctx, s);
    EXPECT_TRUE(k.hooks.empty());
    EXPECT_TRUE(k.freed.empty());
    EXPECT_EQ(s.t_last_used, 42);
    EXPECT_EQ(server_tokens_size(s.prompt.tokens), 2u);
}

// The hook needs the task, so it comes before the reset. The free callback may hand the slot to
// waiting work, so it comes after, when nothing of the old task is left to be wiped.
TEST(SlotRelease, OrderOfHookResetAndFreeCallback) {
    release_kit k;
    server_slot & s = k.slot();
    std::vector<std::string> order;
    s.on_release_hook = [&](server_slot & sl) {
        // the hook still sees the task's counters
        order.push_back(sl.task ? "hook with task" : "hook without task");
    };
    s.callback_on_release = [&](int32_t) { order.push_back(s.task ? "free before reset" : "free after reset"); };
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {1}, 2);
    release(*k.ctx, s);
    EXPECT_EQ(order, (std::vector<std::string>{"hook with task", "free after reset"}));
}

// Calling an empty std::function throws std::bad_function_call. Both callbacks are therefore
// required, and in either case the slot must still count as processing afterwards, not end up idle
// with its release half done.
TEST(SlotRelease, MissingCallbackThrows) {
    for (int which = 0; which < 2; which++) {
        release_kit k;
        server_slot & s = k.slot();
        if (which == 0) {
            s.on_release_hook = nullptr;
        } else {
            s.callback_on_release = nullptr;
        }
        k.start(s, SERVER_TASK_TYPE_COMPLETION, {1}, 2);
        EXPECT_THROW(release(*k.ctx, s), std::bad_function_call) << which;
        EXPECT_TRUE(s.is_processing()) << which;
    }
}

TEST(SlotRelease, BusySlotWithoutTaskIsFatal) {
    // This style runs the death test in a freshly started process instead of carrying on from a
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    release_kit k;
    // Sets the state by hand instead of using start, which leaves the slot busy with a null task.
    // The expected output only has to contain the word task.
    k.slot().state = SLOT_STATE_GENERATING;
    EXPECT_DEATH(release(*k.ctx, k.slot()), "task");
}

TEST(SlotRelease, ContextResetHookIsUsedWhenSet) {
    release_kit k;
    int resets = 0;
    // A reset function set here replaces the built-in one completely, so it has to drop the task
    // itself. That task_prev stays null shows that the built-in reset did not run as well.
    k.ctx->slot_env.reset = [&](server_slot & s) {
        resets++;
        s.task.reset();
    };
    k.start(k.slot(), SERVER_TASK_TYPE_COMPLETION, {1}, 2);
    release(*k.ctx, k.slot());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(k.slot().task_prev, nullptr);
}

// Gives every field a value that differs from its cleared one, then calls reset directly, without
// the callbacks and state change of a release.
TEST(SlotRelease, ResetClearsPerTaskState) {
    release_kit k;
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {1, 2}, 5);
    auto older = std::make_unique<server_task>(SERVER_TASK_TYPE_COMPLETION);
    older->id = 4;
    // An earlier finished task is already stored. The reset must replace it, so the id seen
    // afterwards is 5 and not 4.
    s.task_prev = std::move(older);
    k.cache(s, {1, 2, 3});
    s.prompt.checkpoints.push_back(std::make_shared<common_prompt_checkpoint>());
    s.spec_ckpt_used = true;
    s.generated = common_token_text("hello");
    s.generated_token_ids = {1, 2};
    s.generated_token_probs.resize(2);
    s.n_sent_text = 3;
    s.has_new_line = true;
    s.truncated = true;
    s.stop_type = STOP_TYPE_WORD;
    s.stopping_word = "x";
    s.t.predicted_n = 7;
    s.t.t_start = 11;
    s.spec_accept_counts = {1, 2};
    s.n_predict = 12;
    s.rt_idle = true;
    s.has_audio_stream = true;
    s.inp_embd = {1.0f, 2.0f};

    reset(s);

    EXPECT_FALSE(s.spec_ckpt_used);
    EXPECT_TRUE(s.generated.text.empty());
    EXPECT_TRUE(s.generated.tokens.empty());
    EXPECT_TRUE(s.generated_token_ids.empty());
    EXPECT_TRUE(s.generated_token_probs.empty());
    EXPECT_EQ(s.n_sent_text, 0u);
    EXPECT_FALSE(s.has_new_line);
    EXPECT_FALSE(s.truncated);
    EXPECT_EQ(s.stop_type, STOP_TYPE_NONE);
    EXPECT_TRUE(s.stopping_word.empty());
    EXPECT_EQ(s.t.predicted_n, 0);
    EXPECT_EQ(s.t.t_start, 0);
    EXPECT_TRUE(s.spec_accept_counts.empty());
    // Here the cleared value is -1 and not 0.
    EXPECT_EQ(s.n_predict, -1);
    EXPECT_FALSE(s.rt_idle);
    EXPECT_FALSE(s.has_audio_stream);
    EXPECT_TRUE(s.inp_embd.empty());
    EXPECT_EQ(s.task, nullptr);
    ASSERT_NE(s.task_prev, nullptr);
    EXPECT_EQ(s.task_prev->id, 5);
    // the cache, its checkpoints and the memory stay
    EXPECT_EQ(server_tokens_size(s.prompt.tokens), 3u);
    EXPECT_EQ(s.prompt.checkpoints.size(), 1u);
    EXPECT_EQ(k.ops->mem[0].size(), 3u);
    EXPECT_TRUE(k.ops->calls.empty());
}

// The draft fields are cleared only when the slot has a drafter; without one, reset leaves them as
// they were.
TEST(SlotRelease, ResetClearsTheDraftOnlyWithSpeculation) {
    for (bool spec : {false, true}) {
        release_kit k;
        server_slot & s = k.slot();
        common_speculative drafter;
        s.spec = spec ? &drafter : nullptr;
        s.spec_draft = {1, 2};
        s.spec_i_batch = {0, 1, 2};
        s.spec_ckpt.n_tokens = 4;
        s.spec_ckpt.data_tgt = {1};
        reset(s);
        // Comparing emptiness with spec covers both passes: empty when speculation is on, still
        // filled when it is off.
        EXPECT_EQ(s.spec_draft.empty(), spec);
        EXPECT_EQ(s.spec_i_batch.empty(), spec);
        EXPECT_EQ(s.spec_ckpt.data_tgt.empty(), spec);
        // The drafter is destroyed before the kit at the end of the pass, so the slot must not
        // keep pointing at it.
        s.spec = nullptr;
    }
}

// Plays the whole cycle with two slots and four tasks: two start, two are deferred, and one
// release brings back exactly one of them.
TEST(SlotRelease, DeferredTaskRunsOnRelease) {
    release_kit k(2);
    server_queue & q = k.ctx->task_queue;
    std::vector<int32_t> ran;
    q.callback_new_task = [&](server_task && t, bool) {
        const slot_choice c = select(0.1f, get_slot_views(*k.ctx), t, {});
        server_slot * s = c.id >= 0 ? get_slot_by_id(*k.ctx, c.id) : nullptr;
        // Both checks are needed: select returns -1 when every slot is busy, but returns the id of
        // a busy slot when the task asked for it by number.
        if (s == nullptr || s->is_processing()) {
            q.defer(std::move(t));
            return true;
        }
        ran.push_back(t.id);
        // Marks the slot as processing, which is what makes select skip it for the next task in
        // the queue.
        k.start(*s, t.type, server_tokens_text_tokens(t.tokens), t.id);
        return true;
    };
    for (auto & s : k.ctx->slots) {
        s.callback_on_release = [&q](int32_t id) { q.pop_deferred_task(id); };
    }
    // Set by hand because no loop is running here; the test drives the queue itself.
    q.running = true;
    for (int32_t id : {1, 2, 3, 4}) {
        server_task t = make_task(SERVER_TASK_TYPE_COMPLETION, -1, {1, 2});
        t.id = id;
        q.post(std::move(t));
    }
    EXPECT_FALSE(q.process_new_tasks(false));
    EXPECT_EQ(ran, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(q.queue_tasks_deferred.size(), 2u);

    // The free callback moves task 3 from the deferred list back to the main queue. It does not
    // run until the queue is processed again, and task 4 keeps waiting.
    release(*k.ctx, k.slot(1));
    EXPECT_EQ(q.queue_tasks.size(), 1u);
    EXPECT_FALSE(q.process_new_tasks(false));
    EXPECT_EQ(ran, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(q.queue_tasks_deferred.size(), 1u);
    q.running = false;
}

// ---- loop hooks ----

TEST(LoopHooks, StartRunsUntilTerminated) {
    slot_kit k;
    k.ctx->params_base.sleep_idle_seconds = -1;
    server_queue & q = k.ctx->task_queue;
    std::vector<int32_t> seen;
    q.callback_new_task = [&](server_task && t, bool) {
        seen.push_back(t.id);
        return true;
    };
    q.callback_update_slots = [] {};
    server_task t(SERVER_TASK_TYPE_METRICS);
    t.id = server_queue_get_new_id(q);
    q.post(std::move(t));
    // Starting the loop blocks its caller until termination, so it needs its own thread.
    std::thread loop([&] { server_context_start_loop(*k.ctx); });
    // the loop handles the posted task, then ends when asked from this thread
    for (int i = 0; i < 2000; i++) {
        {
            // The loop's thread changes the queue under the same mutex. The wait makes at most
            // 2000 polls of one millisecond, so a stuck loop cannot hang this part of the test.
            std::lock_guard<std::mutex> lk(q.mutex_tasks);
            if (q.queue_tasks.empty() && q.running) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_context_terminate(*k.ctx);
    // The join has to come before seen is read, because the loop's thread writes that vector
    // without a lock.
    loop.join();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(q.running);
}

// An early request to terminate is remembered and used up by the next start, so a shutdown that
// arrives during startup is not lost.
TEST(LoopHooks, TerminateBeforeStartEndsAtOnce) {
    slot_kit k;
    server_context_terminate(*k.ctx);
    server_context_start_loop(*k.ctx);   // returns instead of running
    EXPECT_FALSE(k.ctx->task_queue.terminate_pending);
    EXPECT_FALSE(k.ctx->task_queue.worker.thread.joinable());
}

TEST(LoopHooks, StateCallbackIsInstalled) {
    slot_kit k;
    std::vector<std::pair<server_state, std::string>> got;
    // The payload is turned into text inside the callback, so the comparisons below work on plain
    // strings.
    server_context_set_state_callback(
        *k.ctx, [&](server_state st, common_json payload) { got.emplace_back(st, payload.dump()); });
    k.ctx->state_callback(SERVER_STATE_READY, common_json{{"a", 1}});
    // Entering sleep has to go through the installed callback too, and it carries no payload,
    // which prints as null.
    handle_sleeping_state(*k.ctx, true);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, SERVER_STATE_READY);
    EXPECT_EQ(got[0].second, "{\"a\":1}");
    EXPECT_EQ(got[1].first, SERVER_STATE_SLEEPING);
    EXPECT_EQ(got[1].second, "null");
}
