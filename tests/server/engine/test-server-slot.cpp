// Slots and the server batch: the pass order of iterate and its per-slot failure, batching
// compatibility, prompt splitting, releases and the batch's add operations.
#include "nabla.h"
#include "engine/slots/server-slot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Gathers what the slot functions report, so a test can check it after the calls. The callbacks
// keep a pointer or reference to this object, so it has to outlive the environments and slots made
// from it; the tests declare it first for that reason.
struct recorder {
    struct error {
        int32_t task;
        std::string message;
        error_type type;
        int32_t n_prompt;
        int32_t n_ctx;
    };
    std::vector<error> errors;
    std::vector<int32_t> released;   // slot ids given to the release callback
    int cleared = 0;

    // Each call builds a new environment, but all of them write to the same recorder, so counts
    // add up over several calls in one test.
    server_slot_env env() {
        server_slot_env e;
        // The id stored here is the task's, not the slot's. The two differ in the tests below,
        // which shows which one the error carries.
        e.send_error = [this](const server_task & t, const std::string & m, error_type type, int32_t n, int32_t c) {
            errors.push_back({t.id, m, type, n, c});
        };
        // The callback has to clear the prompt itself as well as count, because the release test
        // looks at the token count left in the slot.
        e.prompt_clear = [this](server_slot & s) {
            cleared++;
            s.prompt.clear();
        };
        // Dropping the task leaves the slot's pointer null, so a test must not read s.task once
        // this has run.
        e.reset = [](server_slot & s) { s.task.reset(); };
        return e;
    }
};

// Gives each slot its index as id, so the ids in released can be read as positions in the vector.
// The n_ctx of 128 is the value that comes back in a reported error.
std::vector<server_slot> make_slots(size_t n, recorder & rec) {
    std::vector<server_slot> slots(n);
    for (size_t i = 0; i < n; i++) {
        slots[i].id = (int32_t) i;
        slots[i].n_ctx = 128;
        slots[i].callback_on_release = [&rec](int32_t id) { rec.released.push_back(id); };
    }
    return slots;
}

// Puts a new task with three prompt tokens into the slot and replaces the one it had. A parent of
// -1 means the task is no child. Only the task and the state change; fields of the slot itself,
// such as lora, keep their values.
void bind(server_slot & s, int32_t id, int32_t parent, server_task_type type = SERVER_TASK_TYPE_COMPLETION,
          slot_state state = SLOT_STATE_STARTED) {
    s.task = std::make_unique<server_task>(type);
    s.task->id = id;
    s.task->id_parent = parent;
    s.task->tokens = server_tokens({1, 2, 3}, false);
    s.state = state;
}

}   // namespace

// Two passes are expected: first the slots without a parent task, then the children, each in slot
// order. Here that is 2 and 3, then 0 and 1.
TEST(SlotIterate, ChildrenRunAfterParentsWhateverTheOrder) {
    recorder rec;
    auto slots = make_slots(4, rec);
    bind(slots[0], 11, 10);   // child first in slot order
    bind(slots[1], 12, 10);
    bind(slots[2], 10, -1);   // the parent
    // slot 3 idle
    std::vector<int32_t> order;
    // The idle slot 3 has no task but is visited too, in the first pass, so a step function must
    // cope with a slot whose task is null.
    server_slots_iterate(slots, rec.env(), [&](server_slot & s) { order.push_back(s.id); });
    EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 0, 1}));

    // the list form keeps list order within each pass
    order.clear();
    // The list 3, 1, 2, 0 splits into 3, 2 for the first pass and 1, 0 for the second, so slot 1
    // now runs before slot 0.
    server_slots_iterate(std::vector<server_slot *>{&slots[3], &slots[1], &slots[2], &slots[0]}, rec.env(),
                         [&](server_slot & s) { order.push_back(s.id); });
    EXPECT_EQ(order, (std::vector<int32_t>{3, 2, 1, 0}));
}

TEST(SlotIterate, ManyChildrenKeepTheirOrderAfterTheParent) {
    // more children than a pass keeps without allocating
    recorder rec;
    auto slots = make_slots(100, rec);
    // Stops one short of the end: slots 0 to 98 become children of task 999 and the last slot
    // stays free for the parent.
    for (size_t i = 0; i + 1 < slots.size(); i++) {
        bind(slots[i], 1000 + (int32_t) i, 999);
    }
    bind(slots.back(), 999, -1);
    std::vector<int32_t> order;
    server_slots_iterate(slots, rec.env(), [&](server_slot & s) { order.push_back(s.id); });
    // The 99 is the parent's slot id, not its task id 999.
    std::vector<int32_t> want = {99};
    for (int32_t i = 0; i < 99; i++) {
        want.push_back(i);
    }
    EXPECT_EQ(order, want);
}

// An exception from the step is turned into an error for that slot's task and a release of the
// slot, while the loop goes on with the next slot.
TEST(SlotIterate, ThrowingStepFailsOnlyItsSlot) {
    nabla_time_init();   // the server starts the clock at start-up
    recorder rec;
    auto slots = make_slots(3, rec);
    bind(slots[0], 1, -1);
    bind(slots[1], 2, -1);
    bind(slots[2], 3, -1);
    std::vector<int32_t> seen;
    server_slots_iterate(slots, rec.env(), [&](server_slot & s) {
        seen.push_back(s.id);
        // Slot 1 holds task 2, so the error below names 2 while the release callback gets 1.
        if (s.id == 1) {
            throw std::runtime_error("boom");
        }
    });
    // Slot 1 is listed because it was recorded before the throw; slot 2 shows that the loop was
    // not cut short.
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2}));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].task, 2);
    EXPECT_EQ(rec.errors[0].message, "got exception: boom");
    EXPECT_EQ(rec.errors[0].type, ERROR_TYPE_SERVER);
    // The three tokens come from bind and the 128 from make_slots.
    EXPECT_EQ(rec.errors[0].n_prompt, 3);
    EXPECT_EQ(rec.errors[0].n_ctx, 128);
    EXPECT_EQ(slots[1].state, SLOT_STATE_IDLE);
    EXPECT_GE(slots[1].t_last_used, 0);
    EXPECT_EQ(rec.released, (std::vector<int32_t>{1}));
    EXPECT_EQ(slots[0].state, SLOT_STATE_STARTED);
    EXPECT_EQ(slots[2].state, SLOT_STATE_STARTED);
}

TEST(SlotBatching, CanBatchWith) {
    recorder rec;
    auto slots = make_slots(2, rec);
    // bind makes new tasks, which undoes changes to a task's type or decision. The LoRA lists live
    // in the slot, so they are set again by hand, one entry with default values on both sides.
    auto reset = [&] {
        bind(slots[0], 1, -1);
        bind(slots[1], 2, -1);
        slots[0].lora = {common_lora_spec{}};
        slots[1].lora = {common_lora_spec{}};
    };
    reset();
    EXPECT_TRUE(server_slot_can_batch_with(slots[0], slots[1]));
    slots[1].lora[0].scale = 0.5f;   // different LoRA scales never share a batch
    EXPECT_FALSE(server_slot_can_batch_with(slots[0], slots[1]));
    reset();
    // No adapter against one adapter: lists of different length do not match either.
    slots[1].lora.clear();
    EXPECT_FALSE(server_slot_can_batch_with(slots[0], slots[1]));
    reset();
    // The slots are otherwise alike, so the task type alone is enough to keep them apart.
    slots[1].task->type = SERVER_TASK_TYPE_EMBEDDING;
    EXPECT_FALSE(server_slot_can_batch_with(slots[0], slots[1]));
    reset();
    slots[0].inp_embd = {1.0f};
    EXPECT_FALSE(server_slot_can_batch_with(slots[0], slots[1]));
    reset();
    slots[1].task->decision.solo = true;
    EXPECT_FALSE(server_slot_can_batch_with(slots[0], slots[1]));
    reset();
    slots[0].task->decision.token_attrs = {1};
    EXPECT_FALSE(server_slot_can_batch_with(slots[0], slots[1]));
}

// Each row gives a task type, the context traits and whether the prompt may be split. A plain
// decision splits with {true, false, 0}, but the same traits fail once all_outputs is set, until
// the second flag is true as well. For embeddings, changing the last value from 3 to 1 turns a yes
// into a no. A completion splits even with both flags off.
TEST(SlotBatching, CanSplit) {
    recorder rec;
    auto slots = make_slots(1, rec);
    server_slot & s = slots[0];
    struct row {
        server_task_type type;
        bool plain_decision;   // no embd_pos / token_attrs / all_outputs
        server_context_traits traits;
        bool expect;
    };
    const std::vector<row> rows = {
        {SERVER_TASK_TYPE_DECISION, true, {false, true, 0}, false},
        {SERVER_TASK_TYPE_DECISION, true, {true, false, 0}, true},
        {SERVER_TASK_TYPE_DECISION, false, {true, false, 0}, false},
        {SERVER_TASK_TYPE_DECISION, false, {true, true, 0}, true},
        {SERVER_TASK_TYPE_EMBEDDING, true, {true, false, 3}, false},
        {SERVER_TASK_TYPE_EMBEDDING, true, {true, true, 3}, true},
        {SERVER_TASK_TYPE_EMBEDDING, true, {true, true, 1}, false},
        {SERVER_TASK_TYPE_RERANK, true, {true, true, 4}, true},
        {SERVER_TASK_TYPE_RERANK, true, {false, true, 4}, false},
        {SERVER_TASK_TYPE_COMPLETION, true, {false, false, 0}, true},
    };
    for (const auto & r : rows) {
        // A new task for every row, so all_outputs set by an earlier row does not carry over.
        bind(s, 1, -1, r.type);
        if (!r.plain_decision) {
            // Of the three settings that make a decision not plain, the table uses this one alone.
            s.task->decision.all_outputs = true;
        }
        // The rows have no names, so the type and traits are printed to tell which one failed.
        EXPECT_EQ(server_slot_can_split(s, r.traits), r.expect)
            << r.type << " " << r.traits.causal_attn << r.traits.has_memory << r.traits.pooling_type;
    }
}

TEST(SlotRelease, FamilyAndAllWithError) {
    recorder rec;
    auto slots = make_slots(4, rec);
    bind(slots[0], 10, -1);
    bind(slots[1], 11, 10);
    bind(slots[2], 20, -1, SERVER_TASK_TYPE_EMBEDDING);
    int hooks = 0;
    // Every slot gets the same hook and two cached tokens, the idle slot 3 included. The final
    // count of 3 therefore also shows that slot 3 was not released.
    for (auto & s : slots) {
        s.on_release_hook = [&hooks](server_slot &) { hooks++; };
        s.prompt.tokens = server_tokens({5, 6}, false);
    }
    // The id 10 matches slot 0 by its task id and slot 1 by its parent id. Task 20 belongs to
    // neither and keeps running.
    server_slots_release_task_family(slots, 10, rec.env());
    EXPECT_EQ(slots[0].state, SLOT_STATE_IDLE);
    EXPECT_EQ(slots[1].state, SLOT_STATE_IDLE);
    EXPECT_EQ(slots[2].state, SLOT_STATE_STARTED);
    EXPECT_EQ(server_tokens_size(slots[0].prompt.tokens), 2u);   // a parent keeps its cache
    EXPECT_EQ(server_tokens_size(slots[1].prompt.tokens), 0u);   // a child's is cleared
    EXPECT_EQ(hooks, 2);

    // Slots 0 and 1 are idle by now, so the single error goes to task 20.
    server_slots_release_all_with_error(slots, "decode() failed: x", rec.env());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].task, 20);
    EXPECT_EQ(rec.errors[0].message, "decode() failed: x");
    EXPECT_EQ(slots[2].state, SLOT_STATE_IDLE);
    EXPECT_EQ(server_tokens_size(slots[2].prompt.tokens), 0u);   // embeddings never keep a cache
    // The list spans both calls: 0 and 1 from the family, then 2 from the error.
    EXPECT_EQ(rec.released, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(hooks, 3);
}

TEST(ServerBatch, AddsAndCuts) {
    server_batch b;
    // The capacity counts entries of both kinds together: one token and two embedding rows fill
    // it.
    b.capacity = 3;
    b.n_embd = 2;
    EXPECT_TRUE(b.add_token(0, 7, 4, false, true));
    const float row1[2] = {1, 2};
    const float row2[2] = {3, 4};
    // The pointer must give n_embd floats, two here, which are copied to the end of rows.
    EXPECT_TRUE(b.add_embd(1, row1, {5, 6, 7, 8}, true, true));
    EXPECT_TRUE(b.add_embd(1, row2, {9, 0, 0, 0}, false, false));
    // A full batch refuses both kinds of entry, and the checks on size and rows below show that a
    // refused add leaves nothing behind.
    EXPECT_FALSE(b.add_token(0, 8, 5, false, true));
    EXPECT_FALSE(b.add_embd(0, row1, {0, 0, 0, 0}, false, true));
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b.entries[0].pos, (std::array<int32_t, 4>{4, 0, 0, 0}));
    // A -1 tells the kinds apart: token entries have no embd_row and embedding entries have no
    // token. embd_row counts embedding rows, not entries, so entry 1 has row 0 and entry 2 has row
    // 1, whose floats start at index 1 * 2.
    EXPECT_EQ(b.entries[0].embd_row, -1);
    EXPECT_EQ(b.entries[1].token, -1);
    EXPECT_EQ(b.entries[1].embd_row, 0);
    EXPECT_EQ(b.entries[2].embd_row, 1);
    EXPECT_EQ(b.rows, (std::vector<float>{1, 2, 3, 4}));
    b.set_output(2, true);
    EXPECT_TRUE(b.entries[2].output);
    // Cutting entries must cut their rows too. Dropping entry 2 removes 3 and 4; keeping one entry
    // leaves the token alone, so no row remains.
    b.keep_first(2);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b.rows, (std::vector<float>{1, 2}));
    b.keep_first(1);
    EXPECT_TRUE(b.rows.empty());
    server_slot s;
    // The batch holds a plain pointer to the slot, so clear has to reset it along with the
    // entries.
    b.slot_batched = &s;
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.slot_batched, nullptr);
}
