// Scheduler: assigns every node of a graph to one of several backends, cuts the node list into
// splits, copies split inputs between backends, and allocates and runs the splits in order.
#include "nabla-backend-sched-impl.h"
#include "nabla-backend-impl.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

// Starting capacities, not limits: sched_inputs_grow and sched_open_split double the arrays when
// they are full.
#define SCHED_INITIAL_INPUTS 30
#define SCHED_INITIAL_SPLITS 16

// Nodes with these operations only reinterpret memory that another tensor holds. The placing
// passes skip them, they never start a split, and they end up on the backend of their view source.
static bool sched_is_view_op(enum nabla_op op) {
    return op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW || op == NABLA_OP_PERMUTE || op == NABLA_OP_TRANSPOSE;
}

// Unset, and text that is not a number, both read as 0, which leaves the debug switches off.
static int sched_env_int(const char * name) {
    const char * v = getenv(name);
    return v ? atoi(v) : 0;
}

// The slot is the index shared by all hv_ tables. A lookup inserts a tensor not seen before, so
// even a plain read can use up a slot; the entry points assert that the set is large enough for
// the nodes and leafs of the graph.
static size_t sched_slot(nabla_backend_sched_t sched, struct nabla_tensor * t) {
    return nabla_hash_find_or_insert(&sched->hash_set, t);
}

// Returns a reference into the table, so callers both read and assign through it. The table is
// never reallocated, which keeps the reference valid while other tensors are inserted. A tensor
// seen for the first time since the reset reads -1.
static int & tensor_backend_id(nabla_backend_sched_t sched, struct nabla_tensor * t) {
    return sched->hv_tensor_backend_ids[sched_slot(sched, t)];
}

// The table is flat, ordered by slot, then backend, then copy. With 2 backends and 4 copies, slot
// 3, backend 1 and copy 2 are found at (3 * 2 + 1) * 4 + 2 = 30. Null means no copy was made for
// that backend.
static struct nabla_tensor *& tensor_copy(nabla_backend_sched_t sched, struct nabla_tensor * t, int b, int c) {
    const size_t slot = sched_slot(sched, t);
    return sched->hv_tensor_copies[(slot * sched->n_backends + b) * sched->n_copies + c];
}

// Gives -1 for a backend this scheduler was not created with; the public functions that call it
// assert on that.
static int sched_backend_index(nabla_backend_sched_t sched, nabla_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

static int sched_use_count(const struct nabla_cgraph * graph, const struct nabla_tensor * node);

//
// Creation
//

nabla_backend_sched_t nabla_backend_sched_new(nabla_backend_t * backends, nabla_backend_buffer_type_t * bufts,
                                              int n_backends, size_t graph_size, bool parallel, bool op_offload) {
    // The order of the backends is their priority, lowest index first. The last must be a CPU
    // device: graph inputs are placed there, and later code tests for the CPU by comparing an id
    // with n_backends - 1.
    NABLA_ASSERT(n_backends > 0);
    NABLA_ASSERT(n_backends <= NABLA_SCHED_MAX_BACKENDS);
    NABLA_ASSERT(nabla_backend_dev_type(nabla_backend_get_device(backends[n_backends - 1])) == NABLA_BACKEND_DEVICE_TYPE_CPU);
    // Keeps graph_size * 61 within an int for ids_capacity below: the largest accepted size,
    // 35204649, gives 2147483589.
    NABLA_ASSERT(graph_size > 0 && graph_size <= (size_t) INT32_MAX / 61);

    // Zeroed memory is relied on: null events, an empty graph copy whose arrays realloc can
    // create, and is_reset false, so that the reset at the end really clears the tables.
    nabla_backend_sched_t sched = (nabla_backend_sched_t) calloc(1, sizeof(struct nabla_backend_sched));
    NABLA_ASSERT(sched);

    sched->debug         = sched_env_int("NABLA_SCHED_DEBUG");
    sched->debug_realloc = sched_env_int("NABLA_SCHED_DEBUG_REALLOC");
    sched->n_backends    = n_backends;
    sched->n_copies      = parallel ? NABLA_SCHED_MAX_COPIES : 1;

    sched->hash_set = nabla_hash_set_new(graph_size);
    const size_t hs = sched->hash_set.size;
    // Left uninitialized here; the reset at the end of this function fills it with -1.
    sched->hv_tensor_backend_ids = (int *) malloc(hs * sizeof(int));
    sched->hv_tensor_copies      = (struct nabla_tensor **) calloc(hs * n_backends * sched->n_copies, sizeof(struct nabla_tensor *));
    sched->hv_tensor_needs_copy  = (uint8_t *) calloc(hs, 1);
    sched->graph_slots = (uint32_t *) malloc(hs * sizeof(uint32_t));
    NABLA_ASSERT(sched->hv_tensor_backend_ids && sched->hv_tensor_copies && sched->hv_tensor_needs_copy &&
                 sched->graph_slots);

    sched->ids_capacity = (int) graph_size * 61;
    sched->node_backend_ids      = (int *) calloc(sched->ids_capacity, sizeof(int));
    sched->leaf_backend_ids      = (int *) calloc(sched->ids_capacity, sizeof(int));
    sched->prev_node_backend_ids = (int *) calloc(sched->ids_capacity, sizeof(int));
    sched->prev_leaf_backend_ids = (int *) calloc(sched->ids_capacity, sizeof(int));
    NABLA_ASSERT(sched->node_backend_ids && sched->leaf_backend_ids && sched->prev_node_backend_ids && sched->prev_leaf_backend_ids);

    // Fixed memory for the tensor records that each split pass creates. It is never grown, so
    // sched_check_ctx_room counts against the capacity derived from it.
    sched->context_buffer_size = graph_size * 60 * NABLA_TENSOR_SIZE + nabla_graph_overhead_custom(graph_size, false);
    sched->context_buffer = (char *) malloc(sched->context_buffer_size);
    NABLA_ASSERT(sched->context_buffer);
    sched->ctx_tensor_capacity = sched->context_buffer_size / nabla_tensor_overhead();

    sched->splits_capacity = SCHED_INITIAL_SPLITS;
    sched->splits = (struct nabla_backend_sched_split *) calloc(sched->splits_capacity, sizeof(struct nabla_backend_sched_split));
    NABLA_ASSERT(sched->splits);
    sched->graph_inputs_capacity = SCHED_INITIAL_INPUTS;
    sched->graph_inputs = (struct nabla_tensor **) calloc(sched->graph_inputs_capacity, sizeof(struct nabla_tensor *));
    NABLA_ASSERT(sched->graph_inputs);

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        sched->bufts[b] = bufts ? bufts[b] : nabla_backend_get_default_buffer_type(backends[b]);
        NABLA_ASSERT(nabla_backend_supports_buft(backends[b], sched->bufts[b]));
        // Events exist only with several copies. With a single copy the entries stay null, and the
        // code that would wait for an event synchronizes the whole backend instead.
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = nabla_backend_event_new(nabla_backend_get_device(backends[b]));
            }
        }
    }

    sched->galloc = nabla_gallocr_new_n(sched->bufts, n_backends);
    sched->op_offload = op_offload;
    sched->prefetch_split = -1;

    nabla_backend_sched_reset(sched);
    return sched;
}

//
// Assignment
//

static nabla_backend_buffer_t sched_owner_buffer(const struct nabla_tensor * t) {
    return t->view_src ? t->view_src->buffer : t->buffer;
}

// Tells whether backend b can use the memory t is in or will be in. An existing buffer decides
// first, then the backend t is assigned to, then the one its view source is assigned to. With none
// of these known the answer is false, so an unplaced tensor counts as unusable.
static bool sched_buffer_supported(nabla_backend_sched_t sched, struct nabla_tensor * t, int b) {
    nabla_backend_buffer_type_t buft = NULL;
    nabla_backend_buffer_t buf = sched_owner_buffer(t);
    if (buf) {
        buft = buf->buft;
    } else {
        const int id = tensor_backend_id(sched, t);
        if (id != -1) {
            buft = sched->bufts[id];
        } else if (t->view_src != NULL && tensor_backend_id(sched, t->view_src) != -1) {
            buft = sched->bufts[tensor_backend_id(sched, t->view_src)];
        }
    }
    if (buft == NULL) {
        return false;
    }
    return nabla_backend_dev_supports_buft(nabla_backend_get_device(sched->backends[b]), buft);
}

// First backend in priority order that can both use the buffer holding t and run op. Gives -1 when
// t has no buffer yet or when no backend does both. The operation is passed separately because t
// may be a weight that op reads.
static int sched_backend_from_buffer(nabla_backend_sched_t sched, const struct nabla_tensor * t, const struct nabla_tensor * op) {
    nabla_backend_buffer_t buffer = sched_owner_buffer(t);
    if (buffer == NULL) {
        return -1;
    }
    for (int b = 0; b < sched->n_backends; b++) {
        nabla_backend_dev_t dev = nabla_backend_get_device(sched->backends[b]);
        if (nabla_backend_dev_supports_buft(dev, buffer->buft) && nabla_backend_dev_supports_op(dev, op)) {
            return b;
        }
    }
    return -1;
}

// Placement that follows from the tensor alone: its own memory first, then its role as a graph
// input, then the weights it reads. Returns -1 when none of these decides, and leaves the choice
// to the later passes.
static int sched_backend_id_from_cur(nabla_backend_sched_t sched, struct nabla_tensor * t) {
    int id = sched_backend_from_buffer(sched, t, t);
    if (id != -1) {
        return id;
    }
    if (t->view_src != NULL) {
        id = sched_backend_from_buffer(sched, t->view_src, t);
        if (id != -1) {
            return id;
        }
    }
    // Memory that already exists cannot be moved by the scheduler, so a tensor whose buffer fits
    // no backend able to run its operation cannot be planned at all.
    if (t->buffer != NULL || (t->view_src != NULL && t->view_src->buffer != NULL)) {
        nabla_backend_buffer_t buf = t->view_src != NULL && t->view_src->buffer != NULL ? t->view_src->buffer : t->buffer;
        NABLA_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)",
                    t->name, nabla_backend_buffer_name(buf), nabla_op_name(t->op));
    }
    if (t->flags & NABLA_TENSOR_FLAG_INPUT) {
        return sched->n_backends - 1;
    }
    // Left open on purpose of placement: a weight among the sources of these operations does not
    // fix their backend, and the neighbouring nodes decide instead.
    if (t->op == NABLA_OP_ROPE || t->op == NABLA_OP_FLASH_ATTN_EXT) {
        return -1;
    }
    // The first source held in a weights buffer decides, so that the operation runs where its
    // weight is. Later weights are not looked at, even when the first one gives -1.
    for (int i = 0; i < NABLA_MAX_SRC; i++) {
        struct nabla_tensor * s = t->src[i];
        if (s == NULL || s->buffer == NULL || s->buffer->usage != NABLA_BACKEND_BUFFER_USAGE_WEIGHTS) {
            continue;
        }
        id = sched_backend_from_buffer(sched, s, t);
        // The weight lies in host memory and would bring the operation to the CPU. With offloading
        // on, the first higher-priority backend that supports the operation and also asks for it
        // takes it, and the weight becomes an input copied to that backend.
        if (sched->op_offload && id == sched->n_backends - 1 && nabla_backend_buffer_is_host(s->buffer)) {
            for (int b = 0; b < id; b++) {
                if (nabla_backend_supports_op(sched->backends[b], t) && nabla_backend_offload_op(sched->backends[b], t)) {
                    return b;
                }
            }
        }
        return id;
    }
    return -1;
}

static void sched_set_if_supported(nabla_backend_sched_t sched, struct nabla_tensor * node, int cur, int & node_id) {
    if (nabla_backend_supports_op(sched->backends[cur], node)) {
        node_id = cur;
    }
}

// Spreads assignments to neighbouring unassigned nodes; cpu_spreads false stops at CPU nodes.
static void sched_expand(nabla_backend_sched_t sched, struct nabla_cgraph * graph, bool forward, bool cpu_spreads) {
    // The last backend met in the walking direction, -1 for none. With GPU 0 and CPU 1, nodes 0,
    // -1, 1, -1 become 0, 0, 1, -1 in a forward pass without CPU spreading; a later pass with it
    // sets the last node to 1.
    int cur = -1;
    for (int k = 0; k < graph->n_nodes; k++) {
        const int i = forward ? k : graph->n_nodes - 1 - k;
        struct nabla_tensor * node = graph->nodes[i];
        if (sched_is_view_op(node->op)) {
            continue;
        }
        int & id = tensor_backend_id(sched, node);
        if (id != -1) {
            cur = (!cpu_spreads && id == sched->n_backends - 1) ? -1 : id;
        } else if (cur != -1) {
            // A node the backend cannot run stays open but does not end the spread: cur is kept
            // and offered to the nodes after it.
            sched_set_if_supported(sched, node, cur, id);
        }
    }
}

//
// Splitting
//

// Doubles a list of input tensors (first size SCHED_INITIAL_INPUTS); `what` names the list in the
// messages and `who` the operation.
static void sched_inputs_grow(struct nabla_tensor *** inputs, int * capacity, const char * what, const char * who) {
    const int old_cap = *capacity;
    // The first growth of an empty list gives 30 entries, the next ones 60 and 120. The block may
    // move, so pointers into the old list are invalid afterwards.
    const int new_cap = old_cap == 0 ? SCHED_INITIAL_INPUTS : old_cap * 2;
    if (old_cap != 0) {
        NABLA_LOG_DEBUG("%s: increasing %s capacity from %d to %d\n", who, what, old_cap, new_cap);
    }
    const size_t bytes = (size_t) new_cap * sizeof(struct nabla_tensor *);
    struct nabla_tensor ** p = (struct nabla_tensor **) realloc(*inputs, bytes);
    if (p == NULL) {
        NABLA_LOG_ERROR("%s: failed to allocate %zu bytes\n", who, bytes);
        NABLA_ABORT("failed to grow %s container", what);
    }
    *inputs = p;
    *capacity = new_cap;
}

static void sched_split_inputs_grow(struct nabla_backend_sched_split * split) {
    sched_inputs_grow(&split->inputs, &split->inputs_capacity, "split inputs", "nabla_backend_sched_split_inputs_grow");
}

static void sched_graph_inputs_grow(nabla_backend_sched_t sched) {
    sched_inputs_grow(&sched->graph_inputs, &sched->graph_inputs_capacity, "graph inputs",
                      "nabla_backend_sched_graph_inputs_grow");
}

// The pool of ctx was sized at creation; fail with a clear message instead of running it dry.
static void sched_check_ctx_room(nabla_backend_sched_t sched, size_t n_more) {
    // Counts tensors, not bytes. ctx_n_tensors must be raised by hand next to each tensor created
    // in ctx, or this check loses track of how full the fixed buffer is.
    if (sched->ctx_n_tensors + n_more > sched->ctx_tensor_capacity) {
        NABLA_ABORT("%s: the split graph needs more than %zu input copies and dependency nodes; "
                    "create the scheduler with a larger graph size",
                    "nabla_backend_sched_split_graph", sched->ctx_tensor_capacity);
    }
}

// Makes the record for copy c of s on backend b, with no data of its own yet; the allocator gives
// it memory later. The name joins backend, source and copy number, for instance "CUDA0#x#1".
static struct nabla_tensor * sched_new_copy(nabla_backend_sched_t sched, struct nabla_tensor * s, int b, int c) {
    sched_check_ctx_room(sched, 1);
    struct nabla_tensor * t = nabla_new_tensor(sched->ctx, s->type, NABLA_MAX_DIMS, s->ne);
    sched->ctx_n_tensors++;
    // The new tensor starts with strides computed from its shape. Those of the source are taken
    // over, so that the copy has the same memory layout.
    for (int k = 0; k < NABLA_MAX_DIMS; k++) {
        t->nb[k] = s->nb[k];
    }
    nabla_backend_t backend = b >= 0 ? sched->backends[b] : NULL;
    nabla_format_name(t, "%s#%s#%d", backend ? nabla_backend_name(backend) : "NULL", s->name, c);
    if (sched->n_copies > 1) {
        nabla_set_input(t);
        nabla_set_output(t);
    }
    return t;
}

// Maps a node to the tensors that must stay allocated until that node has run.
typedef std::unordered_map<struct nabla_tensor *, std::vector<struct nabla_tensor *>> sched_dep_map;

// Callback handed to the backends' graph_optimize. Reporting the same tensor twice for one node
// has no effect, which keeps the count of dependency nodes exact.
static void nabla_backend_sched_add_dependency(void * user_data, struct nabla_tensor * t, struct nabla_tensor * node) {
    sched_dep_map & deps = *(sched_dep_map *) user_data;
    std::vector<struct nabla_tensor *> & list = deps[node];
    if (std::find(list.begin(), list.end(), t) == list.end()) {
        list.push_back(t);
    }
}

// Starts a split pass: a fresh context for input copies and dependency nodes, no splits yet.
static void sched_begin_split_pass(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    // The splits array and the input lists inside it are kept for reuse; only the counts go back
    // to zero.
    sched->n_splits = 0;
    sched->n_graph_inputs = 0;
    sched->is_reset = false;

    // Ends the life of the input copies of the previous pass. The sources of the graph planned
    // then still point at them, so that graph must not be run any more once a new pass has begun.
    if (sched->ctx) {
        nabla_free(sched->ctx);
    }
    // The context reuses the buffer allocated at creation, so a pass needs no new memory for
    // tensor records.
    struct nabla_init_params params = { sched->context_buffer_size, sched->context_buffer, true };
    sched->ctx = nabla_init(params);
    if (sched->ctx == NULL) {
        NABLA_ABORT("%s: failed to initialize context\n", "nabla_backend_sched_split_graph");
    }
    sched->ctx_n_tensors = 0;
    graph->uid = nabla_graph_next_uid();
}

// Tensors placed by their own buffer, graph inputs and nodes reading weights.
static void sched_assign_from_buffers(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    // Assignments already present are kept, which is how a backend pinned with
    // nabla_backend_sched_set_tensor_backend wins over every rule here.
    for (int i = 0; i < graph->n_leafs; i++) {
        struct nabla_tensor * leaf = graph->leafs[i];
        int & id = tensor_backend_id(sched, leaf);
        if (id == -1) {
            id = sched_backend_id_from_cur(sched, leaf);
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        int & id = tensor_backend_id(sched, node);
        if (id == -1) {
            id = sched_backend_id_from_cur(sched, node);
        }
    }
}

// Accelerators spread first (stopping at CPU nodes), then every backend.
static void sched_spread_to_neighbours(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    // with the CPU alone there is no accelerator to spread: those two passes would assign nothing
    if (sched->n_backends > 1) {
        // Forward, then backward, so that open nodes before the first accelerator node are reached
        // as well. Doing this before the CPU may spread gives accelerators the first claim on the
        // open nodes between them and the CPU nodes.
        sched_expand(sched, graph, true, false);
        sched_expand(sched, graph, false, false);
    }
    sched_expand(sched, graph, true,  true);
    sched_expand(sched, graph, false, true);
}

// The backend that runs the node and can already use the most of its assigned sources.
static int sched_best_backend_for(nabla_backend_sched_t sched, struct nabla_tensor * node) {
    int best = -1;
    // Starts below zero so that a backend that can use none of the sources is still chosen if it
    // runs the node. The strict comparison gives ties to the higher priority: counts of 1, 2 and 2
    // pick backend 1. Returns -1 if no backend runs the node.
    int best_cnt = -1;
    for (int b = 0; b < sched->n_backends; b++) {
        if (!nabla_backend_supports_op(sched->backends[b], node)) {
            continue;
        }
        int cnt = 0;
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            struct nabla_tensor * s = node->src[j];
            if (s == NULL) {
                continue;
            }
            const bool assigned = tensor_backend_id(sched, s) != -1 ||
                                  (s->view_src != NULL && tensor_backend_id(sched, s->view_src) != -1);
            if (assigned && sched_buffer_supported(sched, s, b)) {
                cnt++;
            }
        }
        if (cnt > best_cnt) {
            best_cnt = cnt;
            best = b;
        }
    }
    return best;
}

// A higher-priority backend with the same buffer type that runs the node and reads all its
// sources, or -1.
static int sched_higher_priority_backend(nabla_backend_sched_t sched, struct nabla_tensor * node, int a) {
    for (int b = 0; b < a; b++) {
        // An equal buffer type means the node's result stays in the same kind of memory, so moving
        // the node does not change where its readers find it.
        if (sched->bufts[b] != sched->bufts[a] || !nabla_backend_supports_op(sched->backends[b], node)) {
            continue;
        }
        // A source that is still unplaced counts as unreadable in sched_buffer_supported and so
        // blocks the move.
        bool all = true;
        for (int j = 0; j < NABLA_MAX_SRC && all; j++) {
            struct nabla_tensor * s = node->src[j];
            if (s != NULL && !sched_buffer_supported(sched, s, b)) {
                all = false;
            }
        }
        if (all) {
            return b;
        }
    }
    return -1;
}

// Best backend for the rest; nodes move to higher-priority backends of the same memory.
static void sched_assign_remaining_nodes(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        if (sched_is_view_op(node->op)) {
            continue;
        }
        // one lookup: a slot stays where it is while others are added
        int & id = tensor_backend_id(sched, node);
        const int better =
            id == -1 ? sched_best_backend_for(sched, node) : sched_higher_priority_backend(sched, node, id);
        if (better != -1) {
            id = better;
        }
    }
}

// Views follow their source, nodes still open take the first backend that runs them, and
// unassigned sources follow their reader.
static void sched_assign_views_and_sources(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        int & nid = tensor_backend_id(sched, node);   // the slot stays put while others are added
        // The view source can itself be open at this point; then the loop below picks a backend
        // for the view.
        if (node->view_src != NULL && nid == -1) {
            nid = tensor_backend_id(sched, node->view_src);
        }
        if (nid == -1) {
            for (int b = 0; b < sched->n_backends; b++) {
                if (nabla_backend_supports_op(sched->backends[b], node)) {
                    nid = b;
                    break;
                }
            }
        }
        const int node_id = nid;
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            struct nabla_tensor * s = node->src[j];
            if (s == NULL) {
                continue;
            }
            int & sid = tensor_backend_id(sched, s);
            if (sid == -1) {
                // A source that is a view takes the backend of the tensor whose memory it shares,
                // because that is where its data is. Any other source goes to the first node that
                // reads it, in graph order.
                sid = s->view_src != NULL ? tensor_backend_id(sched, s->view_src) : node_id;
            }
        }
        // No backend runs this node, so the assertion stops the run before the node could enter a
        // split.
        if (node_id == -1) {
            const int * cur_backend_id = &node_id;
            NABLA_ASSERT(*cur_backend_id != -1);
        }
    }
}

// A node on the current split's backend still starts a new split when it reads a weight that
// backend cannot use.
static bool sched_reads_foreign_weight(nabla_backend_sched_t sched, struct nabla_tensor * node, int cur) {
    for (int j = 0; j < NABLA_MAX_SRC; j++) {
        struct nabla_tensor * s = node->src[j];
        if (s == NULL || s->buffer == NULL || s->buffer->usage != NABLA_BACKEND_BUFFER_USAGE_WEIGHTS) {
            continue;
        }
        // A weight assigned elsewhere is no obstacle as long as this backend can use its memory
        // directly.
        if (tensor_backend_id(sched, s) != cur && !sched_buffer_supported(sched, s, cur)) {
            return true;
        }
    }
    return false;
}

static struct nabla_backend_sched_split * sched_open_split(nabla_backend_sched_t sched, int & n_splits, int backend_id,
                                                           int i_start) {
    // Growing moves the whole array, so pointers to earlier splits are invalid after this call. A
    // caller must finish the old split, including its i_end, before opening the next one and must
    // go on with the pointer returned.
    if (n_splits == sched->splits_capacity) {
        const int new_cap = sched->splits_capacity * 2;
        sched->splits = (struct nabla_backend_sched_split *) realloc(
            sched->splits, new_cap * sizeof(struct nabla_backend_sched_split));
        NABLA_ASSERT(sched->splits != NULL);
        // The new entries need null input lists with capacity 0, because sched_inputs_grow
        // reallocates them and nabla_backend_sched_free frees them.
        memset(sched->splits + sched->splits_capacity, 0,
               (new_cap - sched->splits_capacity) * sizeof(struct nabla_backend_sched_split));
        sched->splits_capacity = new_cap;
    }
    struct nabla_backend_sched_split * split = &sched->splits[n_splits++];
    split->backend_id = backend_id;
    split->i_start = i_start;
    // The list itself is kept from an earlier pass, so only its length is reset.
    split->n_inputs = 0;
    return split;
}

// Points the node's sources that the split's backend cannot use at their copies, making the
// copies (and recording the split input) on first use.
static void sched_redirect_foreign_sources(nabla_backend_sched_t sched, struct nabla_backend_sched_split * split,
                                           struct nabla_tensor * node, int cur) {
    for (int j = 0; j < NABLA_MAX_SRC; j++) {
        struct nabla_tensor * s = node->src[j];
        if (s == NULL) {
            continue;
        }
        const int src_backend_id = tensor_backend_id(sched, s);
        NABLA_ASSERT(src_backend_id != -1);
        // Memory shared between two backends needs no copy: the node then reads the source where
        // it is.
        if (src_backend_id == cur || sched_buffer_supported(sched, s, cur)) {
            continue;
        }
        // A copy is made once for each backend, not for each split. A later split on the same
        // backend points at the same copy and does not list it as an input, which works because
        // splits run in order. Copy 0 stands for the whole set, since all copies are created
        // together.
        if (tensor_copy(sched, s, cur, 0) == NULL) {
            for (int c = 0; c < sched->n_copies; c++) {
                tensor_copy(sched, s, cur, c) = sched_new_copy(sched, s, cur, c);
            }
            if (split->n_inputs == split->inputs_capacity) {
                sched_split_inputs_grow(split);
            }
            split->inputs[split->n_inputs++] = s;
        }
        // A source read only by nodes without this flag gets a copy record but no data transfer
        // during execution.
        if (node->flags & NABLA_TENSOR_FLAG_COMPUTE) {
            sched->hv_tensor_needs_copy[sched_slot(sched, s)] = 1;
        }
        // Changes the caller's graph: from here on the node reads the copy that belongs to the
        // current run.
        node->src[j] = tensor_copy(sched, s, cur, sched->cur_copy);
    }
}

// Cuts the node list into splits of one backend each, with copies of the inputs in memory the
// split's backend cannot use.
static void sched_cut_into_splits(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    // Leading view nodes belong to the first split but have no say in its backend. A graph with no
    // other nodes, or with none at all, gives a single split on the last backend.
    int i0 = 0;
    while (i0 < graph->n_nodes && sched_is_view_op(graph->nodes[i0]->op)) {
        i0++;
    }
    int cur = i0 < graph->n_nodes ? tensor_backend_id(sched, graph->nodes[i0]) : sched->n_backends - 1;
    int n_splits = 0;
    struct nabla_backend_sched_split * split = sched_open_split(sched, n_splits, cur, 0);

    for (int i = i0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        if (sched_is_view_op(node->op)) {
            continue;
        }
        const int node_backend_id = tensor_backend_id(sched, node);
        NABLA_ASSERT(node_backend_id != -1);

        // A foreign weight opens a new split even on the same backend, so its copy is made right
        // before the nodes that read it and not at the start of a longer split. The first node is
        // exempt, since its split has just been opened.
        const bool need_new = node_backend_id != cur || (i != i0 && sched_reads_foreign_weight(sched, node, cur));
        if (need_new) {
            split->i_end = i;
            split = sched_open_split(sched, n_splits, node_backend_id, i);
            cur = node_backend_id;
        }
        sched_redirect_foreign_sources(sched, split, node, cur);
    }
    // The ranges join without gaps: each split ends where the next starts, and view nodes in
    // between belong to the split before the cut.
    split->i_end = graph->n_nodes;
    sched->n_splits = n_splits;
}

// Per-copy duplicates of graph inputs, so the next graph's inputs can be set while this one runs.
static void sched_duplicate_graph_inputs(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    for (int i = 0; i < graph->n_leafs; i++) {
        struct nabla_tensor * leaf = graph->leafs[i];
        if (!(leaf->flags & NABLA_TENSOR_FLAG_INPUT)) {
            continue;
        }
        const int leaf_backend_id = tensor_backend_id(sched, leaf);
        NABLA_ASSERT(leaf_backend_id != -1);
        if (tensor_copy(sched, leaf, leaf_backend_id, 0) == NULL) {
            for (int c = 0; c < sched->n_copies; c++) {
                // The caller's own tensor serves as the copy of the current run, and new tensors
                // are made for the others. With 4 copies and cur_copy 1, the leaf is entry 1 and
                // entries 0, 2 and 3 are new.
                struct nabla_tensor * t = c == sched->cur_copy ? leaf : sched_new_copy(sched, leaf, leaf_backend_id, c);
                nabla_set_input(t);
                nabla_set_output(t);
                tensor_copy(sched, leaf, leaf_backend_id, c) = t;
            }
        }
        if (sched->n_graph_inputs == sched->graph_inputs_capacity) {
            sched_graph_inputs_grow(sched);
        }
        sched->graph_inputs[sched->n_graph_inputs++] = leaf;
    }
}

// Backend-specific reordering of every split; the backends report the dependencies that keep
// tensors alive until a given node has run.
static void sched_optimize_splits(nabla_backend_sched_t sched, struct nabla_cgraph * graph, sched_dep_map & deps) {
    struct nabla_backend_graph_deps sink = { nabla_backend_sched_add_dependency, &deps };
    for (int i = 0; i < sched->n_splits; i++) {
        struct nabla_backend_sched_split * split = &sched->splits[i];
        // Must happen before the graph copy is filled, because sched_fill_copy_nodes reads the
        // node order that the backend leaves in these ranges.
        split->graph = nabla_graph_view(graph, split->i_start, split->i_end);
        nabla_backend_t backend = sched->backends[split->backend_id];
        if (backend->iface.graph_optimize != NULL) {
            backend->iface.graph_optimize(backend, &split->graph, sink);
        }
    }
}

// One dependency node holds up to NABLA_MAX_SRC tensors.
static int sched_count_dep_nodes(const sched_dep_map & deps) {
    int n_dep_nodes = 0;
    for (const auto & e : deps) {
        // Rounds up: if NABLA_MAX_SRC were 10, a node with 11 tensors to keep would need (11 + 9)
        // / 10 = 2 dependency nodes.
        n_dep_nodes += (int) ((e.second.size() + NABLA_MAX_SRC - 1) / NABLA_MAX_SRC);
    }
    return n_dep_nodes;
}

// Checks the graph copy fits the scheduler and grows its node and leaf arrays; empties it.
static void sched_size_graph_copy(nabla_backend_sched_t sched, struct nabla_cgraph * graph, int n_dep_nodes) {
    int64_t n_inputs_total = sched->n_graph_inputs;
    int n_split_inputs = 0;
    for (int i = 0; i < sched->n_splits; i++) {
        n_inputs_total += sched->splits[i].n_inputs;
        n_split_inputs += sched->splits[i].n_inputs;
    }
    // An upper bound for both lists of the copy. A split input adds two nodes, a view and a copy,
    // and with several copies each input adds one leaf for every copy. With 100 nodes, 40 leafs, 3
    // dependency nodes, 5 split inputs and one copy the bound is 100 + 3 + 5 * 1 * 2 = 113.
    const int64_t graph_size = (int64_t) std::max(graph->n_nodes, graph->n_leafs) + n_dep_nodes +
                               n_inputs_total * sched->n_copies * 2;
    // The backend id arrays have a fixed length, so this check is what keeps sched_copy_add_node
    // and sched_copy_add_leaf inside them.
    if (graph_size > sched->ids_capacity) {
        NABLA_ABORT("%s: the split graph has %lld entries but the scheduler holds at most %d; "
                    "create the scheduler with a larger graph size",
                    "nabla_backend_sched_split_graph", (long long) graph_size, sched->ids_capacity);
    }
    // Room for the tensors still to be created: one view for each split input and one for each
    // dependency node. The input copies themselves are already counted.
    sched_check_ctx_room(sched, (size_t) n_split_inputs + (size_t) n_dep_nodes);
    sched->prev_graph_size = sched->graph_size;
    sched->graph_size = (int) graph_size;
    // The arrays only grow, so a smaller graph after a large one reuses them.
    if (sched->graph_size > sched->graph.size) {
        sched->graph.size = sched->graph_size;
        sched->graph.nodes = (struct nabla_tensor **) realloc(sched->graph.nodes, sched->graph.size * sizeof(struct nabla_tensor *));
        sched->graph.leafs = (struct nabla_tensor **) realloc(sched->graph.leafs, sched->graph.size * sizeof(struct nabla_tensor *));
        NABLA_ASSERT(sched->graph.nodes != NULL);
        NABLA_ASSERT(sched->graph.leafs != NULL);
    }
    sched->graph.n_nodes = 0;
    sched->graph.n_leafs = 0;
}

// Writes the node and its backend id at the same index. The allocator receives both arrays side by
// side, so nodes must be added through here only.
static void sched_copy_add_node(nabla_backend_sched_t sched, struct nabla_tensor * node, int backend_id) {
    struct nabla_cgraph * gc = &sched->graph;
    sched->node_backend_ids[gc->n_nodes] = backend_id;
    gc->nodes[gc->n_nodes++] = node;
}

static void sched_copy_add_leaf(nabla_backend_sched_t sched, struct nabla_tensor * leaf, int backend_id) {
    struct nabla_cgraph * gc = &sched->graph;
    sched->leaf_backend_ids[gc->n_leafs] = backend_id;
    gc->leafs[gc->n_leafs++] = leaf;
}

// Graph copy nodes, split by split: each input as a view of the source followed by its copy, then
// the split's nodes, each followed by the dependency nodes the backend asked for.
static void sched_fill_copy_nodes(nabla_backend_sched_t sched, struct nabla_cgraph * graph, const sched_dep_map & deps,
                                  int n_dep_nodes) {
    int n_dep_nodes_added = 0;
    for (int i = 0; i < sched->n_splits; i++) {
        struct nabla_backend_sched_split * split = &sched->splits[i];
        const int sb = split->backend_id;
        for (int j = 0; j < split->n_inputs; j++) {
            struct nabla_tensor * s = split->inputs[j];
            // The view is a reader of the source placed just before the copy. It shows the
            // allocator that the source is still needed at this point, although the node that used
            // to read it now reads the copy.
            struct nabla_tensor * v = nabla_view_tensor(sched->ctx, s);
            sched->ctx_n_tensors++;
            v->src[0] = s;
            sched_copy_add_node(sched, v, tensor_backend_id(sched, s));
            sched_copy_add_node(sched, tensor_copy(sched, s, sb, sched->cur_copy), sb);
        }
        for (int k = split->i_start; k < split->i_end; k++) {
            struct nabla_tensor * node = graph->nodes[k];
            sched_copy_add_node(sched, node, tensor_backend_id(sched, node));
            // Dependencies are looked up by node, so they follow a node wherever the backend's
            // reordering has put it.
            auto it = deps.find(node);
            if (it == deps.end()) {
                continue;
            }
            const std::vector<struct nabla_tensor *> & list = it->second;
            for (size_t g = 0; g < list.size(); g += NABLA_MAX_SRC) {
                // A view with the kept tensors as its sources. Coming after the node, it gives
                // each of them a reader later than the node, so their memory is not handed out
                // before the node has run.
                struct nabla_tensor * d = nabla_view_tensor(sched->ctx, list[g]);
                sched->ctx_n_tensors++;
                for (size_t k2 = 0; k2 < NABLA_MAX_SRC && g + k2 < list.size(); k2++) {
                    d->src[k2] = list[g + k2];
                }
                sched_copy_add_node(sched, d, sb);
                n_dep_nodes_added++;
            }
        }
    }
    // Fails if a backend reported a dependency for a tensor that is not a node of this graph,
    // since such an entry was counted but never placed.
    NABLA_ASSERT(n_dep_nodes_added == n_dep_nodes);
}

// Graph copy leafs: every input copy, then the caller's leafs.
static void sched_fill_copy_leafs(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    // All copies are listed, not just the current one, so that each gets memory in the plan and
    // the plan has the same shape whichever copy a run uses. With a single copy the input copies
    // are already among the nodes.
    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            struct nabla_tensor * input = sched->graph_inputs[i];
            const int id = tensor_backend_id(sched, input);
            for (int c = 0; c < sched->n_copies; c++) {
                sched_copy_add_leaf(sched, tensor_copy(sched, input, id, c), id);
            }
        }
        for (int i = 0; i < sched->n_splits; i++) {
            struct nabla_backend_sched_split * split = &sched->splits[i];
            for (int j = 0; j < split->n_inputs; j++) {
                for (int c = 0; c < sched->n_copies; c++) {
                    sched_copy_add_leaf(sched, tensor_copy(sched, split->inputs[j], split->backend_id, c),
                                        split->backend_id);
                }
            }
        }
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        struct nabla_tensor * leaf = graph->leafs[i];
        sched_copy_add_leaf(sched, leaf, tensor_backend_id(sched, leaf));
    }
}

// With one backend every tensor of the graph ends on it, in one split without input copies: one
// pass over the graph gives what the passes above and the cut below would, with their checks (a
// pre-allocated tensor in a buffer it cannot use is refused in sched_backend_id_from_cur). Returns
// false, leaving every assignment as sched_assign_from_buffers would, for what only those passes
// decide: a node the backend does not run (they refuse it), a leaf viewing another tensor, or a
// graph that does not count the readers of its tensors.
static bool sched_assign_one_backend(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    if (sched->n_backends != 1) {
        return false;
    }
    uint32_t * slots = sched->graph_slots;   // the set holds at least the graph's tensors
    size_t n_slots = 0;
    bool plain = true;
    // Without reader counts a leaf that no node reads cannot be told from the others, so such
    // leafs send the graph to the general passes.
    const bool counted = graph->use_counts != NULL && graph->visited_hash_set.size != 0;
    auto place = [&](struct nabla_tensor * t, bool is_leaf) {
        const size_t slot = sched_slot(sched, t);
        int & id = sched->hv_tensor_backend_ids[slot];
        const bool owned = t->buffer != NULL || (t->view_src != NULL && t->view_src->buffer != NULL);
        // Tensors already pinned, already in memory or marked as inputs keep or get their id at
        // once, just as in the general pass.
        if (id != -1 || owned || (t->flags & NABLA_TENSOR_FLAG_INPUT)) {
            if (id == -1) {
                id = sched_backend_id_from_cur(sched, t);   // refuses memory the backend cannot use
            }
        } else if (is_leaf) {
            if (t->view_src != NULL || !counted) {
                plain = false;
            } else if (sched_use_count(graph, t) == 0) {
                return;   // a leaf no node reads is reached by no pass: it stays unassigned
            }
        } else if (!sched_is_view_op(t->op)) {
            // Called even though the id is overwritten below, so that the table is right if the
            // function returns false.
            id = sched_backend_id_from_cur(sched, t);
            plain = plain && (id != -1 || nabla_backend_supports_op(sched->backends[0], t));
        }
        slots[n_slots++] = (uint32_t) slot;
    };
    // Both loops run to the end even after plain has become false, because the general passes
    // continue from the table as these loops leave it.
    for (int i = 0; i < graph->n_leafs; i++) {
        place(graph->leafs[i], true);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        place(graph->nodes[i], false);
    }
    if (!plain) {
        return false;
    }
    // Reached only when the whole graph qualifies. The recorded slots spare a second hash lookup
    // for each tensor.
    for (size_t i = 0; i < n_slots; i++) {
        sched->hv_tensor_backend_ids[slots[i]] = 0;
    }
    int n_splits = 0;
    struct nabla_backend_sched_split * split = sched_open_split(sched, n_splits, 0, 0);
    split->i_end = graph->n_nodes;
    sched->n_splits = n_splits;
    return true;
}

// Plans one graph in stages that depend on each other: place each tensor, cut the node list, let
// the backends reorder their splits, then build the graph copy. The copy with its extra views and
// copies is what the allocator plans memory from; execution uses the split views of the caller's
// graph. The caller's nodes are changed, since sources may now point at input copies that last
// until the next pass.
void nabla_backend_sched_split_graph(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    NABLA_ASSERT(sched);

    sched_begin_split_pass(sched, graph);
    if (!sched_assign_one_backend(sched, graph)) {
        sched_assign_from_buffers(sched, graph);
        sched_spread_to_neighbours(sched, graph);
        sched_assign_remaining_nodes(sched, graph);
        sched_assign_views_and_sources(sched, graph);
        sched_cut_into_splits(sched, graph);
    }

    if (sched->debug) {
        nabla_backend_sched_print_assignments(sched, graph);
    }
    // Runs after placement because a duplicate goes to the backend its leaf was assigned to.
    if (sched->n_copies > 1) {
        sched_duplicate_graph_inputs(sched, graph);
    }

    // the previous assignment stays available for deciding whether to re-plan
    std::swap(sched->node_backend_ids, sched->prev_node_backend_ids);
    std::swap(sched->leaf_backend_ids, sched->prev_leaf_backend_ids);

    sched_dep_map deps;
    sched_optimize_splits(sched, graph, deps);
    const int n_dep_nodes = sched_count_dep_nodes(deps);
    sched_size_graph_copy(sched, graph, n_dep_nodes);
    sched_fill_copy_nodes(sched, graph, deps, n_dep_nodes);
    sched_fill_copy_leafs(sched, graph);

    for (int i = 0; i < sched->n_splits; i++) {
        // Given last, after the backends have had their chance to reorder the splits, so each id
        // stands for the final node list of its split.
        sched->splits[i].graph.uid = nabla_graph_next_uid();
    }
}

//
// Pinning and lookup
//

void nabla_backend_sched_set_tensor_backend(nabla_backend_sched_t sched, struct nabla_tensor * node, nabla_backend_t backend) {
    // Pins a tensor before planning. Pin after a reset and then call
    // nabla_backend_sched_alloc_graph, which plans without clearing. Computing directly resets
    // first and drops the pins, because clearing is_reset here marks the tables as used.
    NABLA_ASSERT(sched);
    const int backend_index = sched_backend_index(sched, backend);
    NABLA_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    tensor_backend_id(sched, node) = backend_index;
    sched->is_reset = false;
}

// Null for a tensor without an assignment. The lookup also inserts an unknown tensor into the hash
// set.
nabla_backend_t nabla_backend_sched_get_tensor_backend(nabla_backend_sched_t sched, struct nabla_tensor * node) {
    NABLA_ASSERT(sched);
    const int id = tensor_backend_id(sched, node);
    return id == -1 ? NULL : sched->backends[id];
}

//
// Debug dump
//

static void sched_fmt_size(char * buf, size_t n, const struct nabla_tensor * t) {
    const size_t bytes = nabla_nbytes(t);
    // Whole units, rounded down: 500 bytes print as 0K, 1536 as 1K and 1048576 as 1M.
    if (bytes < 1048576) {
        snprintf(buf, n, "%zuK", bytes / 1024);
    } else {
        snprintf(buf, n, "%zuM", bytes / 1048576);
    }
}

static const char * sched_backend_name_of(nabla_backend_sched_t sched, struct nabla_tensor * t) {
    const int id = tensor_backend_id(sched, t);
    return id == -1 ? "NULL" : nabla_backend_name(sched->backends[id]);
}

// Number of readers recorded in the graph for this tensor. Gives 0 both for a tensor that nothing
// reads and for one the graph does not know; sched_assign_one_backend therefore makes sure first
// that the graph has counts at all.
static int sched_use_count(const struct nabla_cgraph * graph, const struct nabla_tensor * node) {
    if (graph->use_counts == NULL || graph->visited_hash_set.size == 0) {
        return 0;
    }
    const size_t pos = nabla_hash_find(&graph->visited_hash_set, node);
    if (pos == NABLA_HASHSET_FULL || !nabla_bitset_get(graph->visited_hash_set.used, pos)) {
        return 0;
    }
    return graph->use_counts[pos];
}

void nabla_backend_sched_print_assignments(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    NABLA_ASSERT(sched);
    char sz[32];
    int s = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        // The header is printed before view nodes are skipped, so a split that begins with a view
        // is still shown. At debug level 1 only these headers appear; level 2 adds the nodes and
        // their sources.
        if (s < sched->n_splits && sched->splits[s].i_start == i) {
            struct nabla_backend_sched_split * split = &sched->splits[s];
            nabla_backend_t b = sched->backends[split->backend_id];
            NABLA_LOG_DEBUG("\n## SPLIT #%d: %s # %d inputs", s, b ? nabla_backend_name(b) : "NULL", split->n_inputs);
            for (int j = 0; j < split->n_inputs; j++) {
                if (j == 0) {
                    NABLA_LOG_DEBUG(": ");
                }
                sched_fmt_size(sz, sizeof(sz), split->inputs[j]);
                NABLA_LOG_DEBUG("[%s (%5.5s)] ", split->inputs[j]->name, sz);
            }
            NABLA_LOG_DEBUG("\n");
            s++;
        }
        struct nabla_tensor * node = graph->nodes[i];
        if (sched_is_view_op(node->op) || sched->debug < 2) {
            continue;
        }
        sched_fmt_size(sz, sizeof(sz), node);
        NABLA_LOG_DEBUG("node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s] use=%d,c=%d:", i, nabla_op_desc(node), node->name,
                        sz, sched_backend_name_of(sched, node), "", sched_use_count(graph, node),
                        (node->flags & NABLA_TENSOR_FLAG_COMPUTE) ? 1 : 0);
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            struct nabla_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            sched_fmt_size(sz, sizeof(sz), src);
            NABLA_LOG_DEBUG(" %20.20s (%5.5s) [%5.5s %8.8s]", src->name, sz, sched_backend_name_of(sched, src), "");
        }
        NABLA_LOG_DEBUG("\n");
    }
}

//
// Allocation
//

static bool sched_alloc_splits(nabla_backend_sched_t sched) {
    // Becomes true when a position in the graph copy moved to a backend with a different buffer
    // type. A move between backends that share a buffer type keeps the existing plan usable.
    bool changed = false;
    for (int i = 0; i < sched->graph.n_nodes && !changed; i++) {
        const int a = sched->node_backend_ids[i];
        const int b = sched->prev_node_backend_ids[i];
        if (a != b && sched->bufts[a] != sched->bufts[b]) {
            changed = true;
        }
    }
    for (int i = 0; i < sched->graph.n_leafs && !changed; i++) {
        const int a = sched->leaf_backend_ids[i];
        const int b = sched->prev_leaf_backend_ids[i];
        if (a != b && sched->bufts[a] != sched->bufts[b]) {
            changed = true;
        }
    }

    // The common path: the memory reserved earlier still fits and nothing is waited for. A changed
    // placement skips the attempt, as the reserved layout belongs to other buffer types.
    if (!changed && nabla_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        return true;
    }

    if (sched->callback_alloc) {
        // The two flags tell the callback why memory is planned again: a placement that changed,
        // and a graph size different from the previous pass.
        sched->callback_alloc(sched, &sched->graph, changed, sched->graph_size != sched->prev_graph_size,
                              sched->callback_alloc_user_data);
    }
    // Level 1 stops only on a reallocation that neither a changed placement nor a changed size
    // explains; level 2 and above stop on each one.
    if (sched->debug_realloc > 0 && (sched->debug_realloc > 1 || (!changed && sched->graph_size == sched->prev_graph_size))) {
        NABLA_ABORT("%s: unexpected graph reallocation (graph size = %d, nodes = %d, leafs = %d), debug_realloc = %d\n",
                    "nabla_backend_sched_alloc_splits", sched->graph_size, sched->graph.n_nodes, sched->graph.n_leafs,
                    sched->debug_realloc);
    }

    // queued work may still use the old buffers
    for (int b = 0; b < sched->n_backends; b++) {
        nabla_backend_t backend = sched->backends[b];
        NABLA_ASSERT(backend);
        nabla_backend_synchronize(backend);
    }

    // Reserving plans the layout and sizes the buffers; the second attempt to allocate then gives
    // the tensors their places in them.
    if (!nabla_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        NABLA_LOG_ERROR("%s: failed to reserve graph buffers\n", "nabla_backend_sched_alloc_splits");
        return false;
    }
    if (!nabla_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        NABLA_LOG_ERROR("%s: failed to allocate graph\n", "nabla_backend_sched_alloc_splits");
        return false;
    }
    return true;
}

static bool sched_prepare_graph(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    NABLA_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);
    // Takes the copies in turn: with 4 copies successive graphs use 0, 1, 2, 3 and then 0 again.
    // This must come before the split pass, which points the nodes at the copies of cur_copy.
    sched->cur_copy = sched->next_copy;
    sched->next_copy = (sched->next_copy + 1) % sched->n_copies;
    nabla_backend_sched_split_graph(sched, graph);
    if (!sched_alloc_splits(sched)) {
        return false;
    }
    // Set only on success. After a failure the next compute call finds neither flag set and resets
    // before it plans again.
    sched->is_alloc = true;
    return true;
}

//
// Execution
//

static bool sched_is_host_weight(const struct nabla_tensor * t) {
    return t->buffer != NULL && nabla_backend_buffer_is_host(t->buffer) &&
           t->buffer->usage == NABLA_BACKEND_BUFFER_USAGE_WEIGHTS;
}

// Blocks the calling thread until backend b has finished its last recorded use of the current
// copy. Without events it waits for all work queued on the backend.
static void sched_wait_host(nabla_backend_sched_t sched, int b) {
    nabla_backend_event_t e = sched->events[b][sched->cur_copy];
    if (e) {
        nabla_backend_event_synchronize(e);
    } else {
        nabla_backend_synchronize(sched->backends[b]);
    }
}

// Fills the split's copy of one input by the first way that applies: already prefetched, graph
// input, callback, asynchronous copy, and last a blocking copy. Each way first makes sure that the
// earlier use of the copy is over, since its memory is shared between runs.
static void sched_copy_input(nabla_backend_sched_t sched, int split_id, struct nabla_tensor * input) {
    struct nabla_backend_sched_split * split = &sched->splits[split_id];
    const int sb = split->backend_id;
    nabla_backend_t B = sched->backends[sb];
    nabla_backend_event_t E = sched->events[sb][sched->cur_copy];
    nabla_backend_t src_backend = nabla_backend_sched_get_tensor_backend(sched, input);
    struct nabla_tensor * copy = tensor_copy(sched, input, sb, sched->cur_copy);

    if (split_id == sched->prefetch_split) {
        for (int k = 0; k < sched->n_prefetched; k++) {
            if (sched->prefetched_inputs[k] == input) {
                // The data was requested while the previous split was being started. Waiting for
                // the event recorded after those requests is all that is left to do.
                nabla_backend_event_synchronize(sched->prefetch_events[sched->prefetch_backend]);
                return;
            }
        }
    }

    if (input->flags & NABLA_TENSOR_FLAG_INPUT) {
        // graph inputs are copied at once, so the caller may reuse its input memory afterwards
        sched_wait_host(sched, sb);
        nabla_backend_tensor_copy(input, copy);
        return;
    }

    // the stream of B must be done with the previous use of this copy
    if (E) {
        // Makes only the stream of B wait, so the calling thread can go on queuing work.
        nabla_backend_event_wait(B, E);
    } else {
        nabla_backend_synchronize(B);
    }

    if (sched->callback_copy && sched_is_host_weight(input)) {
        // The callback returns true when it has done the copy itself; on false the usual ways
        // below are tried.
        if (sched->callback_copy(B, input, copy, &split->graph, sched->callback_copy_user_data)) {
            return;
        }
    }

    // A backend may refuse by returning false, for instance for a source backend it cannot copy
    // from, and then the blocking way is taken.
    if (B->iface.cpy_tensor_async && B->iface.cpy_tensor_async(src_backend, B, input, copy)) {
        return;
    }

    nabla_backend_t backend = src_backend;
    NABLA_ASSERT(backend);
    // A blocking copy needs both sides idle: the source must have been computed, and the earlier
    // readers of the copy must be done.
    nabla_backend_synchronize(src_backend);
    sched_wait_host(sched, sb);
    nabla_backend_tensor_copy(input, copy);
}

// Starts reading inputs of split i + 1 back to the host before split i is computed, so the
// transfer is under way early. This is right only for tensors that split i does not write, which
// the checks below make sure of.
static void sched_prefetch_next(nabla_backend_sched_t sched, int i) {
    // Cleared before any early return, so that entries left from another split are never taken for
    // prefetched ones.
    sched->n_prefetched = 0;
    if (i + 1 >= sched->n_splits) {
        return;
    }
    struct nabla_backend_sched_split * split = &sched->splits[i];
    struct nabla_backend_sched_split * next = &sched->splits[i + 1];
    const int p = split->backend_id;
    nabla_backend_t P = sched->backends[p];
    if (P->iface.get_tensor_async == NULL) {
        return;
    }
    // Inputs beyond the limit are not lost; sched_copy_input copies them in the usual way.
    for (int k = 0; k < next->n_inputs && sched->n_prefetched < NABLA_SCHED_MAX_PREFETCH; k++) {
        struct nabla_tensor * t = next->inputs[k];
        if (t->flags & NABLA_TENSOR_FLAG_INPUT) {
            continue;
        }
        // The read is queued on the backend of split i, so only tensors held by that backend
        // qualify.
        if (tensor_backend_id(sched, t) != p) {
            continue;
        }
        struct nabla_tensor * copy = tensor_copy(sched, t, next->backend_id, sched->cur_copy);
        // The transfer writes straight to copy->data, which therefore has to be an allocated
        // address in host memory.
        if (copy == NULL || copy->buffer == NULL || !nabla_backend_buffer_is_host(copy->buffer)) {
            continue;
        }
        // For a view, the tensor that owns the memory is what counts, both for the buffer check
        // and for the search for writers below.
        struct nabla_tensor * owner = t->view_src ? t->view_src : t;
        if (owner->buffer == NULL || owner->buffer->usage != NABLA_BACKEND_BUFFER_USAGE_COMPUTE) {
            continue;
        }
        bool produced_here = false;
        for (int n = 0; n < split->graph.n_nodes; n++) {
            struct nabla_tensor * node = split->graph.nodes[n];
            if (sched_is_view_op(node->op)) {
                continue;
            }
            // A node also writes the owner's memory when its result is a view of it, as with an
            // operation done in place. Reading the tensor before such a node has run would give
            // old data.
            if (node == owner || node->view_src == owner) {
                produced_here = true;
                break;
            }
        }
        if (produced_here) {
            continue;
        }
        // Created at the first need and kept for later runs. The separate flag records that
        // creation was tried, so a device that gives no event is not asked again each time.
        if (!sched->prefetch_event_made[p]) {
            sched->prefetch_events[p] = nabla_backend_event_new(nabla_backend_get_device(P));
            sched->prefetch_event_made[p] = true;
        }
        if (sched->prefetch_events[p] == NULL) {
            break;
        }
        nabla_backend_tensor_get_async(P, t, copy->data, 0, nabla_nbytes(t));
        sched->prefetched_inputs[sched->n_prefetched++] = t;
    }
    if (sched->n_prefetched > 0) {
        sched->prefetch_backend = p;
        sched->prefetch_split = i + 1;
        // Recorded after the last request, so that one wait covers all transfers of this split.
        nabla_backend_event_record(sched->prefetch_events[p], P);
    }
}

// Runs the splits in order, mostly by queuing work and not waiting for it. For each split the
// inputs are brought in, the prefetch for the next split is started, the nodes are computed, and
// an event marks the end for whoever reuses this copy later.
static enum nabla_status sched_compute_splits(nabla_backend_sched_t sched) {
    int prev = -1;
    // A run that ended early can leave prefetch records behind; they must not match a split of
    // this run.
    sched->n_prefetched = 0;
    sched->prefetch_split = -1;

    for (int si = 0; si < sched->n_splits; si++) {
        struct nabla_backend_sched_split * split = &sched->splits[si];
        const int sb = split->backend_id;
        nabla_backend_t B = sched->backends[sb];

        // A split without inputs may read memory shared with the previous backend, and no copy
        // step makes it wait. The host waits here until the previous split is done.
        if (split->n_inputs == 0 && prev >= 0 && prev != sb) {
            nabla_backend_event_t e = sched->events[prev][sched->cur_copy];
            if (e) {
                nabla_backend_event_synchronize(e);
            } else {
                nabla_backend_synchronize(sched->backends[prev]);
            }
        }

        // Computed tensors and graph inputs first. Host weights follow after the prefetch, so the
        // reads for the next split are queued ahead of the weight transfers.
        for (int j = 0; j < split->n_inputs; j++) {
            struct nabla_tensor * input = split->inputs[j];
            if (!sched_is_host_weight(input) && sched->hv_tensor_needs_copy[sched_slot(sched, input)]) {
                sched_copy_input(sched, si, input);
            }
        }
        sched_prefetch_next(sched, si);
        for (int j = 0; j < split->n_inputs; j++) {
            struct nabla_tensor * input = split->inputs[j];
            if (sched_is_host_weight(input) && sched->hv_tensor_needs_copy[sched_slot(sched, input)]) {
                sched_copy_input(sched, si, input);
            }
        }

        if (sched->callback_eval == NULL) {
            const enum nabla_status status = nabla_backend_graph_compute_async(B, &split->graph);
            if (status != NABLA_STATUS_SUCCESS) {
                return status;
            }
        } else {
            // Computes in pieces, each ending at a node the callback asked to see. If only node 2
            // of 5 is wanted, nodes 0 to 2 run, node 2 is reported, then nodes 3 and 4 run without
            // a report.
            for (int j0 = 0; j0 < split->graph.n_nodes;) {
                int j1 = j0;
                bool want = sched->callback_eval(split->graph.nodes[j1], true, sched->callback_eval_user_data);
                // Stops at the last node even if it is not wanted, so that the remaining nodes are
                // still computed.
                while (!want && j1 < split->graph.n_nodes - 1) {
                    j1++;
                    want = sched->callback_eval(split->graph.nodes[j1], true, sched->callback_eval_user_data);
                }
                struct nabla_cgraph gv = nabla_graph_view(&split->graph, j0, j1 + 1);
                const enum nabla_status status = nabla_backend_graph_compute_async(B, &gv);
                if (status != NABLA_STATUS_SUCCESS) {
                    return status;
                }
                // The callback may read the node's data, so the piece has to be finished first.
                // This makes a run with an eval callback wait after each piece.
                nabla_backend_synchronize(B);
                if (want && !sched->callback_eval(split->graph.nodes[j1], false, sched->callback_eval_user_data)) {
                    // the caller asked to stop: no later node or split runs, and the run is not a success
                    return NABLA_STATUS_FAILED;
                }
                j0 = j1 + 1;
            }
        }

        if (sched->events[sb][sched->cur_copy] != NULL) {
            // Recorded after the split's nodes are queued; sched_wait_host and the stream waits in
            // sched_copy_input rely on it to know when this copy is free again.
            nabla_backend_event_record(sched->events[sb][sched->cur_copy], B);
        }
        prev = sb;
    }
    return NABLA_STATUS_SUCCESS;
}

//
// Entry points
//

bool nabla_backend_sched_reserve(nabla_backend_sched_t sched, struct nabla_cgraph * measure_graph) {
    NABLA_ASSERT(sched);
    NABLA_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    // Queued work has to finish first, because reserving may replace the buffers it uses.
    nabla_backend_sched_synchronize(sched);
    nabla_backend_sched_split_graph(sched, measure_graph);
    if (!nabla_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        return false;
    }
    // Only the reserved memory is meant to remain; the assignments of the measured graph are
    // cleared so that the real graph is placed afresh.
    nabla_backend_sched_reset(sched);
    return true;
}

void nabla_backend_sched_reserve_size(nabla_backend_sched_t sched, struct nabla_cgraph * measure_graph, size_t * sizes) {
    NABLA_ASSERT(sched);
    NABLA_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);
    NABLA_ASSERT(sizes);
    // The reset comes first because it clears is_alloc, and only then does the synchronize call
    // set the scheduler back to the first set of copies.
    nabla_backend_sched_reset(sched);
    nabla_backend_sched_synchronize(sched);
    nabla_backend_sched_split_graph(sched, measure_graph);
    // Writes sizes, one for each backend's buffer type. The assignments of the measured graph stay
    // in the tables, so reset before allocating another graph.
    nabla_gallocr_reserve_n_size(sched->galloc, &sched->graph, sched->node_backend_ids, sched->leaf_backend_ids, sizes);
}

bool nabla_backend_sched_alloc_graph(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    NABLA_ASSERT(sched);
    // One graph at a time: a second allocation needs a reset in between. Plans without resetting,
    // so backends pinned beforehand take effect.
    NABLA_ASSERT(!sched->is_alloc);
    return sched_prepare_graph(sched, graph);
}

enum nabla_status nabla_backend_sched_graph_compute_async(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    NABLA_ASSERT(sched);
    // Neither flag set means the tables still hold another graph, or pins without an allocation.
    // They are cleared before planning.
    if (!sched->is_reset && !sched->is_alloc) {
        nabla_backend_sched_reset(sched);
    }
    // With a graph already allocated the plan is reused as it is and the argument is not looked
    // at, so pass the graph that was allocated. To run a different one, reset first.
    if (!sched->is_alloc) {
        if (!sched_prepare_graph(sched, graph)) {
            return NABLA_STATUS_ALLOC_FAILED;
        }
    }
    return sched_compute_splits(sched);
}

enum nabla_status nabla_backend_sched_graph_compute(nabla_backend_sched_t sched, struct nabla_cgraph * graph) {
    // The synchronize call follows even after a failure, so no queued work is left running when
    // this returns.
    const enum nabla_status status = nabla_backend_sched_graph_compute_async(sched, graph);
    nabla_backend_sched_synchronize(sched);
    return status;
}

void nabla_backend_sched_synchronize(nabla_backend_sched_t sched) {
    NABLA_ASSERT(sched);
    for (int b = 0; b < sched->n_backends; b++) {
        nabla_backend_t backend = sched->backends[b];
        NABLA_ASSERT(backend);
        nabla_backend_synchronize(backend);
    }
    if (!sched->is_alloc) {
        // nothing is in flight: the next graph may use the first set of copies again
        sched->next_copy = 0;
    }
}

void nabla_backend_sched_reset(nabla_backend_sched_t sched) {
    NABLA_ASSERT(sched);
    // Clearing the tables costs time in proportion to the hash set size, so it is skipped when
    // nothing was assigned since the last reset.
    if (!sched->is_reset) {
        nabla_hash_set_reset(&sched->hash_set);
        const size_t hs = sched->hash_set.size;
        for (size_t i = 0; i < hs; i++) {
            sched->hv_tensor_backend_ids[i] = -1;
        }
        memset(sched->hv_tensor_copies, 0, hs * sched->n_backends * sched->n_copies * sizeof(struct nabla_tensor *));
        memset(sched->hv_tensor_needs_copy, 0, hs);
        sched->is_reset = true;
    }
    // Outside the check above, so the next graph is always planned again. Reserved buffers are
    // kept, and nothing waits here for work still running.
    sched->is_alloc = false;
}

void nabla_backend_sched_free(nabla_backend_sched_t sched) {
    if (sched == NULL) {
        return;
    }
    // The backends themselves belong to the caller and are left alone.
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) {
            nabla_backend_event_free(sched->events[b][c]);
        }
        nabla_backend_event_free(sched->prefetch_events[b]);
    }
    nabla_gallocr_free(sched->galloc);
    if (sched->ctx) {
        nabla_free(sched->ctx);
    }
    nabla_hash_set_free(&sched->hash_set);
    // Goes up to the capacity, not n_splits: entries used by an earlier, larger graph still own
    // their input lists.
    for (int i = 0; i < sched->splits_capacity; i++) {
        free(sched->splits[i].inputs);
    }
    free(sched->splits);
    free(sched->graph_inputs);
    free(sched->hv_tensor_backend_ids);
    free(sched->hv_tensor_copies);
    free(sched->hv_tensor_needs_copy);
    free(sched->graph_slots);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->prev_node_backend_ids);
    free(sched->prev_leaf_backend_ids);
    free(sched->context_buffer);
    free(sched->graph.nodes);
    free(sched->graph.leafs);
    free(sched);
}

// A null callback restores the normal run, in which each split is queued as a whole. With one set,
// the first call for a node asks whether it is wanted and the second hands over the result;
// returning false from the second stops the run with NABLA_STATUS_FAILED.
void nabla_backend_sched_set_eval_callback(nabla_backend_sched_t sched, nabla_backend_sched_eval_callback callback, void * user_data) {
    NABLA_ASSERT(sched);
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

// Consulted only for weights in host memory that a split needs on its backend. The stream of that
// backend has by then been told to wait for the previous use of the copy.
void nabla_backend_sched_set_copy_callback(nabla_backend_sched_t sched, nabla_backend_sched_copy_callback callback, void * user_data) {
    NABLA_ASSERT(sched);
    sched->callback_copy = callback;
    sched->callback_copy_user_data = user_data;
}

// Called when the reserved memory cannot be used as it is, before the backends are synchronized
// and new memory is reserved.
void nabla_backend_sched_set_alloc_callback(nabla_backend_sched_t sched, nabla_backend_sched_alloc_callback callback, void * user_data) {
    NABLA_ASSERT(sched);
    sched->callback_alloc = callback;
    sched->callback_alloc_user_data = user_data;
}

int nabla_backend_sched_get_n_backends(nabla_backend_sched_t sched) {
    NABLA_ASSERT(sched);
    return sched->n_backends;
}

nabla_backend_t nabla_backend_sched_get_backend(nabla_backend_sched_t sched, int i) {
    NABLA_ASSERT(sched);
    NABLA_ASSERT(i >= 0 && i < sched->n_backends);
    return sched->backends[i];
}

int nabla_backend_sched_get_n_copies(nabla_backend_sched_t sched) {
    NABLA_ASSERT(sched);
    return sched->n_copies;
}

// Describes the most recent split pass, including one made for measuring; 0 before the first.
int nabla_backend_sched_get_n_splits(nabla_backend_sched_t sched) {
    NABLA_ASSERT(sched);
    return sched->n_splits;
}

// Size the allocator currently holds for the backend's buffer type. A backend unknown to this
// scheduler fails the assertion.
size_t nabla_backend_sched_get_buffer_size(nabla_backend_sched_t sched, nabla_backend_t backend) {
    NABLA_ASSERT(sched);
    const int backend_index = sched_backend_index(sched, backend);
    NABLA_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return nabla_gallocr_get_buffer_size(sched->galloc, backend_index);
}

nabla_backend_buffer_type_t nabla_backend_sched_get_buffer_type(nabla_backend_sched_t sched, nabla_backend_t backend) {
    NABLA_ASSERT(sched);
    const int backend_index = sched_backend_index(sched, backend);
    NABLA_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return sched->bufts[backend_index];
}
