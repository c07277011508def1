#include "cuda-graph-optimize.h"

#include "fusion/cuda-fusion.h"
#include "fusion/cuda-model-fusion.h"
#include "core/cuda-graph.h"
#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

bool nabla_cuda_graph_opt_parse(const char * value) {
    if (value == nullptr) {
        return false;
    }
    char * end = nullptr;
    const long v = std::strtol(value, &end, 10);
    return end != value && v == 1;
}

bool nabla_cuda_graph_opt_enabled() {
    static const bool enabled = nabla_cuda_graph_opt_parse(std::getenv("NABLA_CUDA_GRAPH_OPT"));
    return enabled;
}

namespace {

void hint(const nabla_backend_graph_deps & deps, const nabla_tensor * t, const nabla_tensor * node) {
    if (t != nullptr && deps.fn != nullptr) {
        deps.fn(deps.user_data, const_cast<nabla_tensor *>(t), const_cast<nabla_tensor *>(node));
    }
}

bool is_view_op(nabla_op op) {
    return op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW || op == NABLA_OP_PERMUTE ||
           op == NABLA_OP_TRANSPOSE;
}

bool is_inert(const nabla_tensor * t) { return nabla_is_empty(t) || is_view_op(t->op); }

const nabla_tensor * storage_base(const nabla_tensor * t) { return t->view_src != nullptr ? t->view_src : t; }

nabla_tensor * node_at(const nabla_cgraph * cgraph, int k) { return k < cgraph->n_nodes ? cgraph->nodes[k] : nullptr; }

}   // namespace

void nabla_cuda_register_fused_range(const nabla_backend_graph_deps & deps, const nabla_cgraph * cgraph, int start,
                                     int end) {
    // a run that ends the graph has no node after it: its own last node is the one it waits for
    const int last = std::min(end, cgraph->n_nodes - 1);
    const nabla_tensor * against = cgraph->nodes[last];
    for (int i = start; i < last; ++i) {
        const nabla_tensor * node = cgraph->nodes[i];
        hint(deps, node, against);
        for (const nabla_tensor * s : node->src) {
            hint(deps, s, against);
        }
    }
    if (last < end) {
        for (const nabla_tensor * s : against->src) {
            hint(deps, s, against);
        }
    }
}

namespace {

// Step 1: a shared expert's gated products moved next to the routed ones they are fused with.
void move_shared_experts(nabla_cgraph * cgraph, const nabla_backend_graph_deps & deps) {
    const int n = cgraph->n_nodes;
    if (n <= 5) {
        return;
    }
    nabla_tensor ** nodes = cgraph->nodes;
    for (int i = 0; i <= n - 6; ++i) {
        // only a routed gated FFN (MUL_MAT_ID, MUL_MAT_ID, GLU) has a partner to look for
        if (nodes[i]->op != NABLA_OP_MUL_MAT_ID || nodes[i + 1]->op != NABLA_OP_MUL_MAT_ID ||
            nodes[i + 2]->op != NABLA_OP_GLU) {
            continue;
        }
        for (int u = i + 3; u <= n - 3; ++u) {
            if (nodes[u]->op == NABLA_OP_MUL_MAT_ID && nodes[u + 1]->op == NABLA_OP_MUL_MAT_ID) {
                break;   // the next routed block: this one has no shared expert
            }
            if (nodes[u]->op != NABLA_OP_MUL_MAT || nodes[u + 1]->op != NABLA_OP_MUL_MAT ||
                nodes[u + 2]->op != NABLA_OP_GLU || !nabla_cuda_moe_shared_expert_match(cgraph, i, u)) {
                continue;
            }
            std::rotate(nodes + i + 3, nodes + u, nodes + u + 3);
            const nabla_tensor * P = nodes[i + 2]->src[1];
            hint(deps, P->src[1], nodes[i + 5]);
            hint(deps, P->src[2], nodes[i + 5]);
            i += 5;
            break;
        }
    }
}

bool glu_of(const nabla_tensor * glu, const nabla_tensor * a, const nabla_tensor * b) {
    return glu != nullptr && glu->op == NABLA_OP_GLU &&
           ((glu->src[0] == a && glu->src[1] == b) || (glu->src[0] == b && glu->src[1] == a));
}

// Step 2e: the routing op list (without the group selection) of a pattern; its length.
int routing_ops(const nabla_cuda_topk_moe_pattern & p, nabla_op * ops, int * ids_at) {
    int len = 0;
    if (p.sigmoid) {
        ops[len++] = NABLA_OP_UNARY;
    } else if (p.softplus_sqrt) {
        ops[len++] = NABLA_OP_UNARY;
        ops[len++] = NABLA_OP_SQRT;
    } else {
        ops[len++] = NABLA_OP_SOFT_MAX;
    }
    ops[len++] = NABLA_OP_RESHAPE;
    if (p.has_bias) {
        ops[len++] = NABLA_OP_ADD;
    }
    ops[len++] = NABLA_OP_ARGSORT;
    ops[len++] = NABLA_OP_VIEW;
    ops[len++] = NABLA_OP_GET_ROWS;
    *ids_at = len - 2;
    if (p.normalize) {
        ops[len++] = NABLA_OP_RESHAPE;
        ops[len++] = NABLA_OP_SUM_ROWS;
        ops[len++] = p.norm_scale_one ? NABLA_OP_SCALE : NABLA_OP_CLAMP;
        ops[len++] = NABLA_OP_DIV;
        ops[len++] = NABLA_OP_RESHAPE;
    }
    if (p.final_scale) {
        ops[len++] = NABLA_OP_SCALE;
    }
    return len;
}

// Step 2 at t: the nodes after t to skip (0: no run starts at t).
int hint_at(const nabla_cgraph * cgraph, int t, const nabla_cuda_device_entry & dev,
            const nabla_cuda_mm_fusion_decisions & d, const nabla_backend_graph_deps & deps) {
    nabla_tensor * const * n = cgraph->nodes;
    const nabla_tensor * g2 = node_at(cgraph, t + 2);
    if (glu_of(g2, n[t], n[t + 1]) &&
        nabla_cuda_mmq_glu_fusion_ok(g2->src[1], g2->src[0], g2, dev, nullptr, nullptr, d)) {
        nabla_cuda_register_fused_range(deps, cgraph, t, t + 2);
        return 3;
    }
    const nabla_tensor * g4 = node_at(cgraph, t + 4);
    if (g4 != nullptr && g4->op == NABLA_OP_GLU && g4->src[0] == n[t + 1] && g4->src[1] == n[t + 3] &&
        nabla_cuda_mmq_glu_fusion_ok(n[t + 2], n[t], g4, dev, n[t + 3], n[t + 1], d) &&
        nabla_cuda_mul_mat_scale_of(n[t + 1], n[t]) != nullptr &&
        nabla_cuda_mul_mat_scale_of(n[t + 3], n[t + 2]) != nullptr) {
        nabla_cuda_register_fused_range(deps, cgraph, t, t + 4);
        return 5;
    }
    const nabla_tensor * g10 = node_at(cgraph, t + 10);
    if (g10 != nullptr && g10->op == NABLA_OP_GLU && g10->src[0] == n[t + 4] && g10->src[1] == n[t + 9] &&
        nabla_cuda_mmq_glu_fusion_ok(n[t + 5], n[t], g10, dev, n[t + 9], n[t + 4], d) &&
        nabla_cuda_mul_mat_id_scale_of(n[t + 1], n[t + 2], n[t + 3], n[t + 4], n[t]) != nullptr &&
        nabla_cuda_mul_mat_id_scale_of(n[t + 6], n[t + 7], n[t + 8], n[t + 9], n[t + 5]) != nullptr) {
        nabla_cuda_register_fused_range(deps, cgraph, t, t + 10);
        return 11;
    }
    nabla_cuda_moe_weighted_sum ws;
    if (nabla_cuda_moe_weighted_sum_match(cgraph, t, &ws)) {
        hint(deps, ws.experts, ws.out);
        hint(deps, ws.weights, ws.out);
        hint(deps, ws.expert_scale, ws.out);
        return ws.run_length;
    }
    const nabla_op op = n[t]->op;
    nabla_cuda_topk_moe_pattern p;
    if ((op == NABLA_OP_SOFT_MAX || op == NABLA_OP_ARGSORT || op == NABLA_OP_UNARY) &&
        nabla_cuda_topk_moe_match(cgraph, t, &p) && !p.delayed_softmax) {
        nabla_op ops[16];
        int ids_at = 0;
        const int len = routing_ops(p, ops, &ids_at);
        const int outs[2] = {t + ids_at, t + len - 1};
        if (t + len <= cgraph->n_nodes && nabla_subgraph_fusable_at(cgraph, t, len, ops, outs, 2) &&
            nabla_cuda_topk_moe_supported(n[t], n[t]->src[0], n[t + len - 1], n[t + ids_at])) {
            nabla_cuda_register_fused_range(deps, cgraph, t, t + len);
            return len;
        }
    }
    return 0;
}

}   // namespace

void nabla_cuda_graph_fusion_hints(nabla_cgraph * cgraph, const nabla_cuda_device_entry & dev,
                                   const nabla_cuda_mm_fusion_decisions & d, const nabla_backend_graph_deps & deps) {
    move_shared_experts(cgraph, deps);
    for (int t = 0; t < cgraph->n_nodes;) {
        const int skip = hint_at(cgraph, t, dev, d, deps);
        t += skip > 0 ? skip : 1;
    }
}

// ---------------------------------------------------------------------------------------------
// concurrent regions
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int region_branches = 3;

// Whether a name contains "attn_norm" (a plain loop: most names are short and have no 'a' run).
bool names_attn_norm(const char * name) {
    for (const char * p = name; *p != '\0'; ++p) {
        if (*p == 'a' && std::strncmp(p, "attn_norm", 9) == 0) {
            return true;
        }
    }
    return false;
}

// An "attn_norm" node, its use count (single-row compute nodes reading it, per source slot) and
// its readers (compute nodes after it reading it or on its storage, in graph order). Only a
// candidate with as many readers as uses, three, forks a region: the first few readers are kept,
// the rest only counted.
struct candidate {
    nabla_tensor * node;
    int index;
    int uses = 0;
    int n_readers = 0;
    nabla_tensor * readers[region_branches + 1] = {};

    void add_reader(nabla_tensor * t) {
        if (n_readers > 0 && n_readers <= region_branches + 1 && readers[n_readers - 1] == t) {
            return;
        }
        if (n_readers < region_branches + 1) {
            readers[n_readers] = t;
        }
        ++n_readers;
    }
};

// The branches of one candidate while they are collected: each node's branch and, per storage
// base, the branches holding a node on it (a bit each).
struct branch_set {
    std::vector<std::vector<nabla_tensor *>> nodes;
    nabla_cuda_node_map branch_of;
    nabla_cuda_node_map on_base;

    // Empties the set for the next candidate, keeping its memory.
    void reset(int n_branches) {
        nodes.resize((size_t) n_branches);
        for (auto & b : nodes) {
            b.clear();
        }
        branch_of.clear();
        on_base.clear();
    }

    void add(int b, nabla_tensor * t) {
        nodes[(size_t) b].push_back(t);
        branch_of[t] = b;
        on_base[storage_base(t)] |= 1 << b;
    }

    // The branches holding a source of g or a node on g's storage.
    uint32_t touching(const nabla_tensor * g) const {
        uint32_t mask = 0;
        for (const nabla_tensor * s : g->src) {
            if (s == nullptr) {
                continue;
            }
            auto b = branch_of.find(s);
            if (b != branch_of.end()) {
                mask |= 1u << b->second;
            }
        }
        auto m = on_base.find(storage_base(g));
        return m != on_base.end() ? mask | (uint32_t) m->second : mask;
    }
};

int popcount(uint32_t v) {
    int c = 0;
    for (; v != 0; v &= v - 1) {
        ++c;
    }
    return c;
}

int lowest_bit(uint32_t v) {
    int b = 0;
    while ((v & 1u) == 0) {
        v >>= 1;
        ++b;
    }
    return b;
}

// The region forked by the candidate, or false when it does not stand as exactly its branches
// between fork and join; on success the branches are interleaved in the graph.
bool region_at(nabla_cgraph * cgraph, const candidate & cand, branch_set & br, nabla_cuda_region * out, int * join_at) {
    const int n = cgraph->n_nodes;
    const int w = cand.index;
    nabla_tensor ** nodes = cgraph->nodes;
    // A reader taking the candidate twice, or one of more rows, makes the branch count differ from
    // the use count: such a fork is left alone.
    if (cand.n_readers != cand.uses) {
        NABLA_LOG_DEBUG("Skipping %s because it has %d branches for %d uses\n", cand.node->name, cand.n_readers,
                        cand.uses);
        return false;
    }
    br.reset(cand.n_readers);
    for (int b = 0; b < cand.n_readers; ++b) {
        br.add(b, cand.readers[b]);
    }
    int j = -1;
    for (int i = w + 1; i < n; ++i) {
        nabla_tensor * g = nodes[i];
        const uint32_t mask = br.touching(g);
        const int k = popcount(mask);
        if (k >= 2) {
            j = i;
            break;
        }
        if (k == 1) {
            if (br.branch_of.find(g) == br.branch_of.end()) {
                br.add(lowest_bit(mask), g);
            }
        } else if (is_inert(g)) {
            br.add(0, g);
        }
    }
    if (j < 0) {
        return false;
    }
    size_t m = 0;
    for (const auto & b : br.nodes) {
        m += b.size();
    }
    nabla_tensor * fork = nodes[w];
    if ((size_t) (j - w - 1) != m) {
        NABLA_LOG_DEBUG("Skipping %s because the number of nodes in the middle is not equal to the total number of "
                        "branch nodes %d != %d\n",
                        fork->name, j - w - 1, (int) m);
        return false;
    }
    out->fork = fork;
    out->join = nodes[j];
    out->stream_count = (int) br.nodes.size();
    out->stream_mapping.reserve(m);
    for (size_t b = 0; b < br.nodes.size(); ++b) {
        for (const nabla_tensor * t : br.nodes[b]) {
            out->stream_mapping[t] = (int) b + 1;
        }
    }
    out->graph_order.assign(nodes + w + 1, nodes + j);
    // interleave: first compute node of each branch in turn, each followed by its views
    int p = w + 1;
    size_t next[region_branches] = {};
    size_t b = 0;
    while (p < j) {
        bool has_node = false;
        for (size_t k = 0; k < br.nodes.size(); ++k) {
            has_node |= next[k] < br.nodes[k].size();
        }
        NABLA_ASSERT(has_node);
        const std::vector<nabla_tensor *> & list = br.nodes[b];
        if (next[b] < list.size()) {
            nodes[p++] = list[next[b]++];
            while (next[b] < list.size() && is_inert(list[next[b]])) {
                nodes[p++] = list[next[b]++];
            }
        }
        b = (b + 1) % br.nodes.size();
    }
    *join_at = j;
    return true;
}

}   // namespace

std::vector<nabla_cuda_region> nabla_cuda_graph_concurrent_regions(nabla_cgraph * cgraph) {
    std::vector<nabla_cuda_region> regions;
    const int n = cgraph->n_nodes;
    // One pass: a node's readers come after it, so each node first counts as a reader of the
    // candidates before it, then may become one. A 256-bit filter of the candidates' addresses
    // spares most sources the table lookup.
    std::vector<candidate> cands;
    nabla_cuda_node_map by_node;   // candidate node -> its entry + 1
    nabla_cuda_node_map by_base;   // candidate storage -> its entry + 1 (the first on that storage)
    uint64_t filter[4] = {0, 0, 0, 0};
    auto filter_bit = [](const nabla_tensor * t) { return (size_t) ((uintptr_t) t >> 4) & 255; };
    auto maybe = [&](const nabla_tensor * t) {
        const size_t bit = filter_bit(t);
        return (filter[bit >> 6] >> (bit & 63) & 1) != 0;
    };
    for (int i = 0; i < n; ++i) {
        nabla_tensor * t = cgraph->nodes[i];
        if (!cands.empty() && !is_inert(t)) {
            const bool one_row = nabla_nrows(t) <= 1;
            int last = 0;   // the candidate t was last added to as a reader
            for (const nabla_tensor * s : t->src) {
                if (s == nullptr || !maybe(s)) {
                    continue;
                }
                auto c = by_node.find(s);
                if (c == by_node.end()) {
                    continue;
                }
                candidate & cd = cands[(size_t) c->second - 1];
                cd.uses += one_row ? 1 : 0;
                if (last != c->second) {
                    cd.add_reader(t);
                    last = c->second;
                }
            }
            const nabla_tensor * base = storage_base(t);
            auto b = maybe(base) ? by_base.find(base) : by_base.end();
            if (b != by_base.end()) {
                for (size_t k = (size_t) b->second - 1; k < cands.size(); ++k) {
                    candidate & cd = cands[k];
                    if (storage_base(cd.node) == base && cd.node != t) {
                        cd.add_reader(t);
                    }
                }
            }
        }
        if (names_attn_norm(t->name)) {
            cands.push_back({t, i});
            by_node[t] = (int) cands.size();
            const nabla_tensor * base = storage_base(t);
            int & first = by_base[base];
            if (first == 0) {
                first = (int) cands.size();
            }
            for (const nabla_tensor * f : {(const nabla_tensor *) t, base}) {
                const size_t bit = filter_bit(f);
                filter[bit >> 6] |= uint64_t(1) << (bit & 63);
            }
        }
    }
    std::vector<std::pair<int, int>> spans;
    branch_set br;
    for (const candidate & cd : cands) {
        if (cd.uses != region_branches) {
            continue;
        }
        bool inside = false;
        for (const auto & s : spans) {
            inside |= s.first <= cd.index && cd.index <= s.second;
        }
        if (inside) {
            continue;
        }
        nabla_cuda_region r;
        int j = -1;
        if (!region_at(cgraph, cd, br, &r, &j)) {
            continue;
        }
        NABLA_LOG_DEBUG("Adding stream at node %s %p\n", r.fork->name, (void *) r.fork);
        spans.emplace_back(cd.index, j);
        regions.push_back(std::move(r));
    }
    return regions;
}

void nabla_cuda_graph_optimize_with(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph,
                                    const nabla_backend_graph_deps & deps, const nabla_cuda_device_entry & dev,
                                    const nabla_cuda_mm_fusion_decisions & d, bool fusion, bool graph_opt,
                                    nabla_cuda_region_event_fn make_event) {
    if (fusion) {
        nabla_cuda_graph_fusion_hints(cgraph, dev, d, deps);
    }
    const uint64_t key = nabla_cuda_graph_key(cgraph);
    const bool enabled = nabla_cuda_graph_set_enabled(ctx, key, dev.cc);
    if (!graph_opt) {
        return;
    }
    ctx.concurrent_events.clear();
    if (!enabled) {
        return;
    }
    for (nabla_cuda_region & r : nabla_cuda_graph_concurrent_regions(cgraph)) {
        nabla_cuda_concurrent_event ev = make_event(r.stream_count);
        ev.stream_count = r.stream_count;
        ev.stream_mapping = std::move(r.stream_mapping);
        ev.graph_order = std::move(r.graph_order);
        ev.join_tensor = r.join;
        const nabla_tensor * root_node = r.fork;
        NABLA_ASSERT(ctx.concurrent_events.find(root_node) == ctx.concurrent_events.end());
        ctx.concurrent_events.emplace(root_node, std::move(ev));
    }
}

namespace {

nabla_cuda_concurrent_event runtime_event(int stream_count) { return nabla_cuda_concurrent_event(stream_count); }

}   // namespace

void nabla_backend_cuda_graph_optimize(nabla_backend_t backend, nabla_cgraph * cgraph, nabla_backend_graph_deps deps) {
    nabla_backend_cuda_context & ctx = *(nabla_backend_cuda_context *) backend->context;
    nabla_cuda_set_device(ctx.device);
    nabla_cuda_graph_optimize_with(ctx, cgraph, deps, nabla_cuda_info().devices[ctx.device],
                                   nabla_cuda_mm_fusion_decisions_get(), !nabla_cuda_fusion_disabled(),
                                   nabla_cuda_graph_opt_enabled(), runtime_event);
}
