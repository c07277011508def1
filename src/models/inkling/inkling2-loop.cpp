// Looped inkling2: the core layers [core_start, core_end) run once in place and then passes - 1
// more times, every repetition reading a depth mix of the previous pass through per-layer loop
// gates; the layers after the core run once at the end. Each application has a cache slot of its
// own (KV layer and convolution state) while the weights exist once. Files of architecture
// "inkling2_loop" keep the stored layers only; "inkling2" files with "num_loops" list every
// application and are folded back to the stored layers at load.
#include "inkling.h"
#include "base/tarn-impl.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every cache slot takes one entry in the per-layer hyperparameter arrays, which are declared with
// this many entries, so the slot count is checked against it before those arrays are extended.
constexpr uint32_t MAX_SLOTS = TARN_MAX_LAYERS;

}   // namespace

tarn_model_inkling2_loop::~tarn_model_inkling2_loop() { controls.clear(); }

// Maps a cache slot to the stored layer whose weights it uses. Slots below n_stored map to
// themselves and the rest cycle through the core: with 20 stored layers and core [4, 12), slot 20
// gives 4, slot 27 gives 11 and slot 28 gives 4 again. The empty-core test also keeps the modulo
// from dividing by zero.
uint32_t tarn_model_inkling2_loop::weight_layer(uint32_t il) const {
    if (il < n_stored || core_end <= core_start) {
        return il;
    }
    return core_start + (il - n_stored) % (core_end - core_start);
}

void tarn_model_inkling2_loop::load_arch_hparams(tarn_model_loader & ml) {
    // The shared reader has to run while the layer count is still the file's own, because it
    // compares the length of the window pattern with that count; the count is changed further
    // down.
    tarn_model_inkling2::load_arch_hparams(ml);
    tarn_hparams & hp = hparams;
    unrolled = ml.get_arch() == LLM_ARCH_INKLING2;
    varying = false;
    if (!unrolled) {
        ml.get_key(LLM_KV_LOOP_START, core_start);
        ml.get_key(LLM_KV_LOOP_END, core_end);
        ml.get_key(LLM_KV_LOOP_COUNT, passes);
        ml.get_key(LLM_KV_LOOP_GATE_RANK, rank);
        ml.get_key(LLM_KV_LOOP_VARYING, varying, false);
    } else {
        ml.get_key(LLM_KV_LOOP_CORE_START, core_start);
        ml.get_key(LLM_KV_LOOP_CORE_END, core_end);
        ml.get_key(LLM_KV_NUM_LOOPS, passes);
        ml.get_key(LLM_KV_LOOP_GATE_RANK, rank);
        const uint32_t N = hp.n_layer();
        // An inverted core gives span 0 and is rejected below. The product is taken in 64 bits so
        // that a huge pass count can't wrap around and slip through the range check.
        const uint64_t span = core_end > core_start ? core_end - core_start : 0;
        const uint64_t extra = passes >= 1 ? (uint64_t) (passes - 1) * span : 0;
        if (passes < 2 || extra == 0 || (uint64_t) core_end + extra > N || hp.n_layer_nextn != 0) {
            throw std::runtime_error(
                tarn_format("inkling2: invalid looped layout, core [%u, %u) with %u passes for %u blocks", core_start,
                            core_end, passes, N));
        }
        std::array<uint32_t, TARN_MAX_LAYERS> * arrays[] = {
            &hp.n_head_arr,        &hp.n_head_kv_arr, &hp.n_ff_arr,           &hp.n_ff_exp_arr,
            &hp.n_expert_used_arr, &hp.swa_layers,    &hp.recurrent_layer_arr};
        // Checks the repeats against the core, then moves the tail down over them. With core [2,
        // 4), 3 passes and 10 blocks, extra is 4: blocks 4 to 7 must match 2 and 3, then 8 and 9
        // move to 4 and 5. Going upwards matters, since a move may only overwrite entries that
        // were already compared.
        for (std::array<uint32_t, TARN_MAX_LAYERS> * a : arrays) {
            for (uint32_t d = core_start; d < N; d++) {
                if ((uint64_t) d < core_end + extra) {
                    const uint32_t c = core_start + (uint32_t) ((d - core_start) % span);
                    if ((*a)[d] != (*a)[c]) {
                        throw std::runtime_error(
                            tarn_format("inkling2: looped layout block %u differs from its core layer %u", d, c));
                    }
                } else {
                    (*a)[d - extra] = (*a)[d];
                }
            }
        }
        hp.n_layer_all -= (uint32_t) extra;
    }

    const uint32_t P = hp.n_layer();
    const uint32_t B = hp.attn_res_block_size;
    // The core has to start and end on block borders. Its first layer then pushes the stream from
    // before the core as a block in every pass, which the graph counts on when it skips that
    // block, and the layer after the core pushes the core's result. The lower limit on passes
    // keeps passes - 1 from wrapping.
    if (passes < (varying ? 1u : 2u) || rank == 0 || core_start == 0 || core_start >= core_end || core_end > P ||
        core_start % B != 0 || core_end % B != 0 || hp.n_layer_nextn != 0) {
        throw std::runtime_error(
            tarn_format("inkling2_loop: invalid loop core [%u, %u) with block size %u, %u passes or gate rank %u for "
                        "%d layers",
                        core_start, core_end, B, passes, rank, (int) P));
    }
    const size_t span = core_end - core_start;
    // For example, 20 stored layers with core [4, 12) and 3 passes need 8 * 2 + 20 = 36 slots.
    const size_t slots = span * (size_t) (passes - 1) + P;
    if (slots > MAX_SLOTS) {
        throw std::runtime_error(
            tarn_format("inkling2_loop: %zu cache slots exceed the maximum of %d", slots, (int) MAX_SLOTS));
    }
    // weight_layer reads n_stored, so it must be set before the loop below calls it.
    n_stored = P;
    hp.n_layer_all = (uint32_t) slots;
    // Repeats take the slots after all stored layers, not their place in running order. For an
    // unrolled file the entries from P on still hold values in the file's order, so they are
    // overwritten here.
    for (uint32_t il = P; il < (uint32_t) slots; il++) {
        const uint32_t src = weight_layer(il);
        hp.n_head_arr[il] = hp.n_head_arr[src];
        hp.n_head_kv_arr[il] = hp.n_head_kv_arr[src];
        hp.n_ff_arr[il] = hp.n_ff_arr[src];
        hp.n_ff_exp_arr[il] = hp.n_ff_exp_arr[src];
        hp.n_expert_used_arr[il] = hp.n_expert_used_arr[src];
        hp.swa_layers[il] = hp.swa_layers[src];
        hp.recurrent_layer_arr[il] = hp.recurrent_layer_arr[src];
    }
}

void tarn_model_inkling2_loop::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_inkling2::load_arch_tensors(ml);
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t span = core_end - core_start;
    const int64_t r = rank;
    controls.assign((size_t) span, loop_controls{});
    if (unrolled) {
        loop_res_query = tarn_arch_tensor(m, LLM_TENSOR_LOOP_RES_QUERY, "weight", -1, {n_embd, 2 * span});
        loop_kv_res_query = tarn_arch_tensor(m, LLM_TENSOR_LOOP_KV_RES_QUERY, "weight", -1, {n_embd, 2 * span});
    }
    // per input kind (q, k, v, ffn): the down, gain and forget matrices of both layouts
    static const tarn_tensor_id loop_ids[4][3] = {
        {LLM_TENSOR_LOOP_Q_CTRL_DOWN, LLM_TENSOR_LOOP_Q_CTRL_GAIN, LLM_TENSOR_LOOP_Q_CTRL_FORGET},
        {LLM_TENSOR_LOOP_K_CTRL_DOWN, LLM_TENSOR_LOOP_K_CTRL_GAIN, LLM_TENSOR_LOOP_K_CTRL_FORGET},
        {LLM_TENSOR_LOOP_V_CTRL_DOWN, LLM_TENSOR_LOOP_V_CTRL_GAIN, LLM_TENSOR_LOOP_V_CTRL_FORGET},
        {LLM_TENSOR_LOOP_FFN_CTRL_DOWN, LLM_TENSOR_LOOP_FFN_CTRL_GAIN, LLM_TENSOR_LOOP_FFN_CTRL_FORGET},
    };
    static const tarn_tensor_id unrolled_ids[4][3] = {
        {LLM_TENSOR_LOOP_ATTN_DOWN, LLM_TENSOR_LOOP_ATTN_GAIN, LLM_TENSOR_LOOP_ATTN_FORGET},
        {LLM_TENSOR_LOOP_K_DOWN, LLM_TENSOR_LOOP_K_GAIN, LLM_TENSOR_LOOP_K_FORGET},
        {LLM_TENSOR_LOOP_V_DOWN, LLM_TENSOR_LOOP_V_GAIN, LLM_TENSOR_LOOP_V_FORGET},
        {LLM_TENSOR_LOOP_MLP_DOWN, LLM_TENSOR_LOOP_MLP_GAIN, LLM_TENSOR_LOOP_MLP_FORGET},
    };
    for (int il = (int) core_start; il < (int) core_end; il++) {
        loop_controls & c = controls[(size_t) (il - (int) core_start)];
        if (!unrolled) {
            // Only this layout stores a ready message query per layer. In the unrolled one c[0]
            // stays null and the graph puts the query together from the two shared tensors.
            c[0] = tarn_arch_tensor(m, LLM_TENSOR_LOOP_MSG_QUERY, "weight", il, {n_embd, 4});
        }
        for (int j = 0; j < 4; j++) {
            const tarn_tensor_id * ids = unrolled ? unrolled_ids[j] : loop_ids[j];
            // The down matrix is 2 * n_embd wide because it reads the normed input and the normed
            // message joined end to end. The positions 1 + j, 5 + j and 9 + j are the ones
            // inkling2_loop_gate looks up.
            c[1 + j] = tarn_arch_tensor(m, ids[0], "weight", il, {2 * n_embd, r});
            c[5 + j] = tarn_arch_tensor(m, ids[1], "weight", il, {r, n_embd});
            c[9 + j] = tarn_arch_tensor(m, ids[2], "weight", il, {r, n_embd});
        }
    }
}

void tarn_model_inkling2_loop::post_create_tensors() {
    // later applications of a core layer use the stored layer's weights
    for (uint32_t il = n_stored; il < hparams.n_layer(); il++) {
        // src is below n_stored, as the core ends within the stored layers, so each copy reads a
        // record that the tensor loading has filled.
        const uint32_t src = weight_layer(il);
        layers[il] = layers[src];
        ink2[il] = ink2[src];
    }
}

std::unique_ptr<llm_graph_context> tarn_model_inkling2_loop::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_inkling2_loop::graph::graph(const llm_graph_params & params) : tarn_model_inkling2::graph(params, false) {
    const auto * m = static_cast<const tarn_model_inkling2_loop *>(model);
    const int P = (int) m->n_stored;
    const int cs = (int) m->core_start;
    const int ce = (int) m->core_end;
    const int span = ce - cs;
    struct nabla_tensor * cur = inp_embd;
    std::vector<struct nabla_tensor *> blocks;
    size_t n_applied = 0;
    // Runs one layer and advances cur. Layer inputs are recorded in running order, not by slot:
    // with 20 stored layers and core [4, 12), the first repeat uses slot 20 but is recorded at
    // index 12.
    auto apply = [&](int slot, int phys, struct nabla_tensor * loop, const loop_controls * ctrl) {
        if (n_applied < res->t_layer_inp.size()) {
            res->t_layer_inp[n_applied] = cur;
        }
        n_applied++;
        cur = build_inkling2_layer(slot, phys, cur, blocks, loop, ctrl);
    };

    // Its own loop: the core layers run several passes, each reading a depth mix of the pass before.
    for (int il = 0; il < cs; il++) {
        apply(il, il, nullptr, nullptr);
    }
    // Every later pass restarts from this stream and this block list, so both are kept as they
    // stand before the core.
    struct nabla_tensor * pre = cur;
    const std::vector<struct nabla_tensor *> snapshot = blocks;
    std::vector<struct nabla_tensor *> mem;
    struct nabla_tensor * prev = nullptr;
    for (uint32_t l = 0; l < m->passes; l++) {
        if (l > 0) {
            // the blocks the previous pass finished, without its first one (pre itself)
            mem.assign(blocks.begin() + (long) std::min(blocks.size(), snapshot.size() + 1), blocks.end());
            // prev and mem have to be taken before cur and blocks are reset. With blocks of 2
            // layers and core [2, 6), the snapshot has one block and a pass adds the inputs of
            // layers 2 and 4, so mem holds only the input of layer 4. A core of one block leaves
            // mem empty and the mix then reads prev alone.
            prev = cur;
            cur = pre;
            blocks = snapshot;
        }
        for (int il = cs; il < ce; il++) {
            const int q = il - cs;
            if (l == 0) {
                apply(il, il, nullptr, nullptr);
                continue;
            }
            const loop_controls & ctrl = m->controls[(size_t) q];
            struct nabla_tensor * query = ctrl[0];
            if (m->unrolled) {
                auto column = [&](struct nabla_tensor * t, int j) {
                    return nabla_view_2d(ctx0, t, t->ne[0], 1, t->nb[1], (size_t) j * t->nb[1]);
                };
                // Builds the four query columns in the order q, k, v, ffn that the gates expect.
                // Core layer q = 3 takes column 6 of both tensors for q and k, then column 7 of
                // both for v and ffn.
                struct nabla_tensor * a =
                    nabla_concat(ctx0, column(m->loop_res_query, 2 * q), column(m->loop_kv_res_query, 2 * q), 1);
                struct nabla_tensor * b = nabla_concat(ctx0, column(m->loop_kv_res_query, 2 * q + 1),
                                                       column(m->loop_res_query, 2 * q + 1), 1);
                query = nabla_cont(ctx0, nabla_concat(ctx0, a, b, 1));
            }
            struct nabla_tensor * loop = inkling2_depth_mix(mem, prev, query, -1);
            // The slot formula must agree with weight_layer. With P = 20, span 8 and core start 4,
            // pass l = 2 and q = 3 give slot 31, which maps back to layer 4 + 11 % 8 = 7, the il
            // passed here. The block test needs il, since the slot number may fall differently
            // within a block.
            apply(P + (int) (l - 1) * span + q, il, loop, &ctrl);
        }
    }
    // The tail reads the blocks from before the core plus those of the last pass only.
    for (int il = ce; il < P; il++) {
        apply(il, il, nullptr, nullptr);
    }
    build_inkling2_output(cur, blocks);
}

extern const tarn_arch_record tarn_arch_record_inkling2_loop = {{LLM_ARCH_INKLING2_LOOP},
                                                                tarn_arch_make<tarn_model_inkling2_loop>};
