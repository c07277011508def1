#pragma once
// A server context for driving the slot engine's steps directly: slots without models, a
// recording sequence seam whose memory is a set of positions per sequence (optionally a sliding
// window that forgets old positions), and captured error, partial and final results.
#include "engine/server-context.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarn_test {

struct seq_call {
    std::string op;   // "rm", "add", "cp"
    int32_t seq = 0;
    int32_t p0 = 0;
    int32_t p1 = 0;
    int32_t arg = 0;   // delta for add, destination for cp
    bool operator==(const seq_call & o) const {
        return op == o.op && seq == o.seq && p0 == o.p0 && p1 == o.p1 && arg == o.arg;
    }
};

struct recording_slot_ops : server_slot_ops {
    std::vector<seq_call> calls;
    std::map<int32_t, std::set<int32_t>> mem;   // sequence -> positions held
    int32_t window = 0;                         // > 0: only the last window positions survive a decode
    bool shift = true;
    bool memory = true;
    bool causal = true;
    int32_t pooling = 0;

    void seq_rm(server_slot & slot, int32_t p0, int32_t p1) override {
        calls.push_back({"rm", slot.id, p0, p1, 0});
        auto & s = mem[slot.id];
        for (auto it = s.begin(); it != s.end();) {
            const bool in = (p0 < 0 || *it >= p0) && (p1 < 0 || *it < p1);
            it = in ? s.erase(it) : std::next(it);
        }
    }
    void seq_add(server_slot & slot, int32_t p0, int32_t p1, int32_t delta) override {
        calls.push_back({"add", slot.id, p0, p1, delta});
        std::set<int32_t> out;
        for (int32_t p : mem[slot.id]) {
            out.insert(p >= p0 && (p1 < 0 || p < p1) ? p + delta : p);
        }
        mem[slot.id] = out;
    }
    void seq_cp(server_slot & src, server_slot & dst) override {
        calls.push_back({"cp", src.id, -1, -1, dst.id});
        mem[dst.id] = mem[src.id];
    }
    int32_t seq_pos_min(const server_slot & slot) override {
        const auto & s = mem[slot.id];
        return s.empty() ? -1 : *s.begin();
    }
    int32_t seq_pos_max(const server_slot & slot) override {
        const auto & s = mem[slot.id];
        return s.empty() ? -1 : *s.rbegin();
    }
    bool can_shift(const server_slot &) override { return shift; }
    bool has_memory(const server_slot &) override { return memory; }
    bool causal_attn(const server_slot &) override { return causal; }
    int32_t pooling_type(const server_slot &) override { return pooling; }
    void run_long(server_context &, const std::function<void()> & fn) override { fn(); }

    // What a decode of the batch leaves in the memory.
    void decode(server_batch & batch) {
        for (const auto & e : batch.entries) {
            auto & s = mem[e.seq_id];
            s.insert(e.pos[0]);
            while (window > 0 && !s.empty() && *s.rbegin() - *s.begin() >= window) {
                s.erase(s.begin());
            }
        }
        batch.clear();
    }
};

struct sent_error {
    int32_t task = -1;
    std::string msg;
    error_type type = ERROR_TYPE_SERVER;
    int32_t n_prompt = 0;
    int32_t n_ctx = 0;
};

struct slot_kit {
    std::unique_ptr<server_context> ctx = server_context_create();
    std::shared_ptr<recording_slot_ops> ops = std::make_shared<recording_slot_ops>();
    std::vector<sent_error> errors;
    std::vector<std::pair<int32_t, bool>> partials;   // task, is_progress
    std::vector<int32_t> finals;

    explicit slot_kit(int n_slots = 1, int32_t n_ctx = 4096, int32_t n_batch = 2048) {
        ctx->slot_ops = ops;
        ctx->slots.resize(n_slots);
        for (int i = 0; i < n_slots; i++) {
            ctx->slots[i].id = i;
            ctx->slots[i].n_ctx = n_ctx;
        }
        ctx->batch.capacity = n_batch;
        ctx->params_base.n_batch = n_batch;
        ctx->slot_env.send_error = [this](const server_task & t, const std::string & m, error_type type, int32_t np,
                                          int32_t nc) {
            errors.push_back({t.id, m, type, np, nc});
        };
        ctx->slot_env.send_partial = [this](server_slot & s, bool progress) {
            partials.emplace_back(s.task->id, progress);
        };
        ctx->slot_env.send_final = [this](server_slot & s) { finals.push_back(s.task->id); };
        ctx->slot_env.reset = [](server_slot & s) {
            s.task.reset();
            s.t = server_timings();
            s.i_batch = -1;
            s.alora_invocation_start = -1;
        };
    }
    ~slot_kit() {
        ctx->slot_ops.reset();
        ctx->slots.clear();
    }

    server_slot & slot(int i = 0) { return ctx->slots[i]; }

    // Puts a task on the slot as launching would leave it (state 2, or 1 for a child).
    void start(server_slot & s, server_task_type type, const std::vector<tarn_token> & prompt, int32_t id = 1,
               int32_t id_parent = -1) {
        auto t = std::make_unique<server_task>(type);
        t->id = id;
        t->id_parent = id_parent;
        t->tokens = server_tokens(prompt, false);
        s.task = std::move(t);
        s.t = server_timings();
        s.state = id_parent >= 0 ? SLOT_STATE_WAIT_OTHER : SLOT_STATE_STARTED;
    }

    // The slot as a finished task leaves it: idle, its cache, memory and checkpoints kept.
    void finish(server_slot & s) {
        s.state = SLOT_STATE_IDLE;
        s.task.reset();
        s.t = server_timings();
    }

    // Sets the slot's cache and the memory that holds it.
    void cache(server_slot & s, const std::vector<tarn_token> & ids) {
        s.prompt.tokens = server_tokens(ids, false);
        auto & m = ops->mem[s.id];
        m.clear();
        for (int32_t p = 0; p < (int32_t) ids.size(); p++) {
            m.insert(p);
        }
    }

    // One prompt step with fresh pass values, then the simulated decode.
    void pass(server_slot & s, int32_t n_batch, int32_t n_ubatch) {
        server_prompt_pass p;
        p.n_batch = n_batch;
        p.n_ubatch = n_ubatch;
        server_slot_process_prompt(*ctx, s, p);
        ops->decode(ctx->batch);
    }

    std::vector<tarn_token> batch_tokens() const {
        std::vector<tarn_token> out;
        for (const auto & e : ctx->batch.entries) {
            out.push_back(e.token);
        }
        return out;
    }
};

}   // namespace tarn_test
