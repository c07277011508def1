/*
 * Runs a graph's nodes in order, either directly or while recording them into CUDA graphs, or
 * replays graphs recorded earlier without visiting the nodes. The backend slot picks the device,
 * then a per-graph key, the enabled state, a compatibility check and a warmup step decide which of
 * the three happens. The node loop also forks work onto side streams and joins it again, using the
 * regions stored in the context. The context's current stream number is shared state: it must be 0
 * when a region is launched and is set back to 0 at its join.
 */
#include "cuda-graph-compute.h"

#include "fusion/cuda-fusion.h"
#include "cuda-mul-mat.h"
#include "cuda-op-switch.h"
#include "core/cuda-device-info.h"
#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

// Forwards to the free functions and holds no state, which lets one shared instance serve all
// callers.
struct default_runner : nabla_cuda_node_runner {
    bool mul_mat_id_needs_sync(const nabla_tensor * node, int cc) override {
        return nabla_cuda_mul_mat_id_needs_sync(node, cc);
    }

    int try_fuse(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, int i) override {
        return nabla_cuda_try_fuse(ctx, cgraph, i);
    }

    bool compute_forward(nabla_backend_cuda_context & ctx, nabla_tensor * node) override {
        return nabla_cuda_compute_forward(ctx, node);
    }
};

// These operations launch no work of their own, so both the compatibility check and the node loop
// pass over them.
bool is_view_op(nabla_op op) {
    return op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW || op == NABLA_OP_PERMUTE ||
           op == NABLA_OP_TRANSPOSE;
}

// Takes the capture guard before the stream starts capturing. The matching end_capture is at the
// end of nabla_cuda_graph_evaluate_and_capture, so chunks opened in between stay under the same
// hold.
void begin_capture(nabla_backend_cuda_context & ctx) {
    nabla_cuda_capture_guard_get().begin_capture();
    ctx.graph_api->begin_capture(ctx.stream());
}

// Puts every region's branches back into the order they had before the optimizer interleaved
// them, when they still stand as one run of nodes; drops all regions when any is not valid.
void restore_region_order(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph) {
    if (ctx.concurrent_events.empty()) {
        return;
    }
    for (const auto & entry : ctx.concurrent_events) {
        if (!entry.second.branches_valid()) {
            ctx.concurrent_events.clear();
            return;
        }
    }
    std::unordered_map<const nabla_tensor *, int> index;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        index[cgraph->nodes[i]] = i;
    }
    for (const auto & entry : ctx.concurrent_events) {
        const std::vector<nabla_tensor *> & order = entry.second.graph_order;
        std::vector<int> at;
        bool all_found = true;
        for (const nabla_tensor * node : order) {
            auto it = index.find(node);
            if (it == index.end()) {
                all_found = false;
                break;
            }
            at.push_back(it->second);
        }
        // A region whose nodes are not all in this graph is left as it stands; the other regions
        // are still handled.
        if (!all_found || at.empty()) {
            continue;
        }
        // Positions are distinct, so they form one run exactly when their span equals their count:
        // 5, 6, 7 gives 7 - 5 + 1 = 3 and is rewritten, while 5, 6, 8 gives 4 for three nodes and
        // is skipped.
        std::sort(at.begin(), at.end());
        if (at.back() - at.front() + 1 != (int) at.size()) {
            continue;
        }
        for (size_t k = 0; k < order.size(); ++k) {
            cgraph->nodes[at.front() + (int) k] = order[k];
        }
    }
}

void launch_region(nabla_backend_cuda_context & ctx, const nabla_tensor * fork,
                   const nabla_cuda_concurrent_event & ev) {
    NABLA_LOG_DEBUG("Launching %d streams at %s\n", ev.stream_count, fork->name);
    // With another stream current, ctx.stream() would not be the main stream, and the fork event
    // would mark the wrong work.
    NABLA_ASSERT(ctx.curr_stream_no == 0);
    cudaStream_t main_stream = ctx.stream();
    ctx.graph_api->event_record(ev.fork_event, main_stream,
                                "cudaEventRecord(concurrent_event->fork_event, main_stream)");
    // Side streams are numbered from 1 because 0 is the main stream. Each waits for the fork
    // event, so no branch starts before the fork's result is ready.
    for (int s = 1; s <= ev.stream_count; ++s) {
        ctx.graph_api->stream_wait_event(ctx.stream(ctx.device, s), ev.fork_event,
                                         "cudaStreamWaitEvent(stream, concurrent_event->fork_event)");
    }
}

void set_stream_of(nabla_backend_cuda_context & ctx, const nabla_cuda_concurrent_event & ev,
                   const nabla_tensor * node) {
    auto it = ev.stream_mapping.find(node);
    ctx.curr_stream_no = it != ev.stream_mapping.end() ? it->second : 0;
    NABLA_LOG_DEBUG("Setting stream no to %d for node %s\n", ctx.curr_stream_no, node->name);
}

}   // namespace

nabla_cuda_node_runner & nabla_cuda_node_runner_default() {
    static default_runner runner;
    return runner;
}

bool nabla_cuda_graph_check_compability(nabla_backend_cuda_context & ctx, const nabla_cgraph * cgraph, int cc,
                                        nabla_cuda_node_runner & runner) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const nabla_tensor * node = cgraph->nodes[i];
        if (nabla_is_empty(node) || is_view_op(node->op)) {
            continue;
        }
        if (node->op == NABLA_OP_MUL_MAT_ID && runner.mul_mat_id_needs_sync(node, cc)) {
            if (ctx.graph_settings.debug) {
                NABLA_LOG_DEBUG("%s: disabling CUDA graphs due to unsupported node type\n",
                                "nabla_cuda_graph_check_compability");
            }
            return false;
        }
    }
    return true;
}

void nabla_cuda_graph_evaluate_and_capture(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, bool use_cuda_graph,
                                           bool update, uint64_t key, nabla_cuda_node_runner & runner) {
    // Plain runs pass no graph and must not touch this pointer; it is used only under
    // use_cuda_graph.
    nabla_cuda_graph * graph = use_cuda_graph ? ctx.cuda_graph(key, ctx.clock_us()) : nullptr;
    const int chunk = ctx.graph_settings.chunk_size;
    size_t chunk_idx = 0;

    // Replay launches the stored chunks in the order they were captured, on one stream, so later
    // chunks see the results of earlier ones.
    if (use_cuda_graph && !update) {
        for (const nabla_cuda_graph_instance & instance : graph->instances) {
            ctx.graph_api->launch(instance.handle, ctx.stream(), "cudaGraphLaunch(instance, cuda_ctx->stream())");
        }
        return;
    }

    restore_region_order(ctx, cgraph);

    int prev_i = 0;
    // Held in 64 bits so that i + chunk cannot overflow an int when the chunk size is very large.
    int64_t next_boundary = chunk;
    const nabla_cuda_concurrent_event * active = nullptr;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        nabla_tensor * node = cgraph->nodes[i];
        // a chunk never ends inside a region: its side streams would still be capturing
        if (use_cuda_graph && chunk > 0 && i >= next_boundary && active == nullptr) {
            nabla_cuda_graph_launch_chunk(ctx, *graph, chunk_idx);
            ++chunk_idx;
            // The caller opened the first capture; later ones are opened here, before the current
            // node is run. The boundary counts from the actual position: with chunk 64 and a
            // fusion that jumps to node 66, the next one is 130.
            ctx.graph_api->begin_capture(ctx.stream());
            next_boundary = (int64_t) i + chunk;
        }
        if (active != nullptr) {
            if (node == active->join_tensor) {
                // The main stream must be current before the waits below, since ctx.stream() names
                // the waiting stream. The join node then runs there, after all side streams have
                // reached their join events.
                ctx.curr_stream_no = 0;
                for (int s = 1; s <= active->stream_count; ++s) {
                    cudaEvent_t join = active->join_events[(size_t) s - 1];
                    ctx.graph_api->event_record(
                        join, ctx.stream(ctx.device, s),
                        "cudaEventRecord(concurrent_event->join_events[i - 1], cuda_ctx->stream(cuda_ctx->device, i))");
                    ctx.graph_api->stream_wait_event(
                        ctx.stream(), join,
                        "cudaStreamWaitEvent(cuda_ctx->stream(), concurrent_event->join_events[i - 1])");
                }
                active = nullptr;
            } else {
                // Between fork and join each visited node must belong to a branch; otherwise
                // set_stream_of would quietly fall back to stream 0 and run it unordered against
                // the branches.
                NABLA_ASSERT(active->stream_mapping.find(node) != active->stream_mapping.end());
                set_stream_of(ctx, *active, node);
            }
        } else if (i - prev_i > 1) {
            // the fork node was taken by the fusion that ended at the previous node
            auto it = ctx.concurrent_events.find(cgraph->nodes[i - 1]);
            if (it != ctx.concurrent_events.end()) {
                launch_region(ctx, it->first, it->second);
                active = &it->second;
                set_stream_of(ctx, *active, node);
            }
        }
        // Set before the skips below, so that a passed-over view still counts as a single step and
        // only a fusion leaves a gap above 1.
        prev_i = i;

        if (nabla_is_empty(node) || is_view_op(node->op) || (node->flags & NABLA_TENSOR_FLAG_COMPUTE) == 0) {
            continue;
        }
        const int n_fused = runner.try_fuse(ctx, cgraph, i);
        if (n_fused > 0) {
            // Stops on the last fused node and lets the loop step past it. A fusion at 4 taking 2
            // more nodes resumes at 7, where 7 - 4 > 1 makes the loop look up node 6 as a possible
            // fork.
            i += n_fused;
            continue;
        }
        const bool ok = runner.compute_forward(ctx, node);
        if (!ok) {
            NABLA_LOG_ERROR("%s: op not supported %s (%s)\n", "nabla_cuda_graph_evaluate_and_capture", node->name,
                            nabla_op_name(node->op));
        }
        NABLA_ASSERT(ok);
        // Looked up only after the node was launched, so the fork event covers its work. The
        // stream for the next node is chosen on the next pass.
        if (active == nullptr) {
            auto it = ctx.concurrent_events.find(node);
            if (it != ctx.concurrent_events.end()) {
                launch_region(ctx, it->first, it->second);
                active = &it->second;
            }
        }
    }

    if (!use_cuda_graph) {
        return;
    }
    if (update) {
        nabla_cuda_graph_launch_chunk(ctx, *graph, chunk_idx);
        // An earlier capture may have left more chunks than this one made. With five stored and
        // chunk_idx 2, handles 3 and 4 are destroyed before the resize to 3 drops their entries.
        for (size_t k = chunk_idx + 1; k < graph->instances.size(); ++k) {
            ctx.graph_api->exec_destroy(graph->instances[k].handle);
        }
        graph->instances.resize(chunk_idx + 1);
        nabla_cuda_capture_guard_get().end_capture();
    }
}

enum nabla_status nabla_cuda_graph_compute_with(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, int cc,
                                                nabla_cuda_node_runner & runner) {
    const uint64_t key = nabla_cuda_graph_key(cgraph);
    nabla_cuda_graph_set_enabled(ctx, key, cc);
    nabla_cuda_graph * graph = ctx.cuda_graph(key, ctx.clock_us());
    if (!graph->is_enabled(ctx.graph_settings)) {
        nabla_cuda_graph_evaluate_and_capture(ctx, cgraph, false, false, key, runner);
        return NABLA_STATUS_SUCCESS;
    }
    // the same cgraph again was checked when it was first seen
    const bool seen = cgraph->uid != 0 && cgraph->uid == graph->last_graph_uid;
    // Must come before the warmup step: a graph that cannot be captured runs plainly and never
    // advances towards a capture.
    if (!seen && !nabla_cuda_graph_check_compability(ctx, cgraph, cc, runner)) {
        nabla_cuda_graph_evaluate_and_capture(ctx, cgraph, false, false, key, runner);
        return NABLA_STATUS_SUCCESS;
    }
    const bool changed = nabla_cuda_graph_update_required(ctx, cgraph);
    switch (nabla_cuda_graph_warmup_step(*graph, changed, ctx.graph_settings.debug)) {
        case nabla_cuda_graph_step::plain:
            nabla_cuda_graph_evaluate_and_capture(ctx, cgraph, false, false, key, runner);
            break;
        case nabla_cuda_graph_step::replay:
            nabla_cuda_graph_evaluate_and_capture(ctx, cgraph, true, false, key, runner);
            break;
        case nabla_cuda_graph_step::capture:
            // Capturing has to be open before the node loop starts, because that loop launches the
            // last chunk and releases the guard itself.
            begin_capture(ctx);
            nabla_cuda_graph_evaluate_and_capture(ctx, cgraph, true, true, key, runner);
            break;
    }
    return NABLA_STATUS_SUCCESS;
}

enum nabla_status nabla_backend_cuda_graph_compute(nabla_backend_t backend, nabla_cgraph * cgraph) {
    nabla_backend_cuda_context & ctx = *(nabla_backend_cuda_context *) backend->context;
    // Makes the context's device current before any stream or graph call is issued.
    nabla_cuda_set_device(ctx.device);
    return nabla_cuda_graph_compute_with(ctx, cgraph, nabla_cuda_info().devices[ctx.device].cc,
                                         nabla_cuda_node_runner_default());
}
