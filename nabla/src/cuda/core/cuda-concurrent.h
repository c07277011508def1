#pragma once
// One concurrent region of a graph: the nodes between a fork node and its join node run on side
// streams 1 .. stream_count, ordered against the main stream by a fork event and one join event
// per side stream. The graph optimizer lays regions out; graph evaluation runs them.
#include "cuda-error.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// A map from a node to an int: the entries in insertion order and an open-addressing index over
// them. The graph optimizer builds one per region for every graph it sees, where a node-based
// hash map would cost more than the search itself.
class nabla_cuda_node_map {
public:
    using value_type = std::pair<const nabla_tensor *, int>;
    using iterator = value_type *;
    using const_iterator = const value_type *;

    iterator begin() { return entries_.data(); }
    iterator end() { return entries_.data() + entries_.size(); }
    const_iterator begin() const { return entries_.data(); }
    const_iterator end() const { return entries_.data() + entries_.size(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // Empties the map, keeping its memory.
    void clear();
    void reserve(size_t n);
    int & operator[](const nabla_tensor * key);
    iterator find(const nabla_tensor * key);
    const_iterator find(const nabla_tensor * key) const;
    size_t count(const nabla_tensor * key) const { return find(key) != end() ? 1 : 0; }
    // The value of a key that is present (fatal otherwise).
    int at(const nabla_tensor * key) const;

private:
    size_t slot_of(const nabla_tensor * key) const;
    void rehash(size_t capacity);

    std::vector<value_type> entries_;
    std::vector<uint32_t> index_;   // entry position + 1, 0 for an empty slot; a power of two long
};

struct nabla_cuda_concurrent_event {
    std::vector<cudaEvent_t> join_events;   // one per side stream
    cudaEvent_t fork_event = nullptr;
    int stream_count = 0;
    nabla_cuda_node_map stream_mapping;        // node -> side stream (1-based)
    std::vector<nabla_tensor *> graph_order;   // the nodes between fork and join before interleaving
    const nabla_tensor * join_tensor = nullptr;

    nabla_cuda_concurrent_event() = default;
    // A region of n_streams side streams with its events (timing disabled); fatal when the
    // runtime cannot make them.
    explicit nabla_cuda_concurrent_event(int n_streams);
    nabla_cuda_concurrent_event(const nabla_cuda_concurrent_event &) = delete;
    nabla_cuda_concurrent_event & operator=(const nabla_cuda_concurrent_event &) = delete;
    nabla_cuda_concurrent_event(nabla_cuda_concurrent_event && o) noexcept;
    nabla_cuda_concurrent_event & operator=(nabla_cuda_concurrent_event && o) noexcept;
    ~nabla_cuda_concurrent_event();

    // Whether the branches may run side by side: no two branches write overlapping memory (the
    // join node's memory aside) and no node reads a node of another branch.
    bool branches_valid() const;
};
