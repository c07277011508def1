/*
 * Holds the bookkeeping for running branches of a graph side by side: a compact map from node to
 * side stream, the events that order a region, and a test of whether its branches are independent.
 * The map stores entries in a vector and finds them through a table of positions, which must keep
 * free slots for probing to end. A region owns its events and passes them on when moved. The test
 * reads the map and join_tensor, so both must be filled in before it is called.
 */
#include "cuda-concurrent.h"

#include "base/nabla-impl.h"

#include <algorithm>
#include <cstdint>
#include <utility>

void nabla_cuda_node_map::clear() {
    entries_.clear();
    std::fill(index_.begin(), index_.end(), 0u);
}

void nabla_cuda_node_map::reserve(size_t n) {
    // The table is kept at least twice as long as the entry count. Reserving 9 entries needs 18
    // slots, so the capacity doubles from 16 to 32; reserving 8 fits in 16.
    if (2 * n > index_.size()) {
        size_t capacity = 16;
        while (capacity < 2 * n) {
            capacity *= 2;
        }
        rehash(capacity);
    }
    entries_.reserve(n);
}

// Returns the slot that holds key, or the free slot where it would go. The table must not be
// empty, and a free slot must exist or the probe would never stop. The mask replaces a modulo and
// works only for power-of-two lengths.
size_t nabla_cuda_node_map::slot_of(const nabla_tensor * key) const {
    // tensors are 16-byte aligned; Fibonacci hashing spreads the rest over the table
    const uint64_t h = (uint64_t) ((uintptr_t) key >> 4) * 0x9E3779B97F4A7C15ull;
    const size_t mask = index_.size() - 1;
    size_t i = (size_t) (h >> 32) & mask;
    while (index_[i] != 0 && entries_[index_[i] - 1].first != key) {
        i = (i + 1) & mask;
    }
    return i;
}

void nabla_cuda_node_map::rehash(size_t capacity) {
    index_.assign(capacity, 0u);
    for (size_t e = 0; e < entries_.size(); ++e) {
        index_[slot_of(entries_[e].first)] = (uint32_t) e + 1;
    }
}

// A missing key is inserted with value 0. An insertion may move the entries, so references and
// iterators obtained earlier must not be used after it.
int & nabla_cuda_node_map::operator[](const nabla_tensor * key) {
    // Growth comes before the lookup because a slot number is valid for one table length only.
    // With 16 slots, 8 entries fit; at the ninth insertion 18 exceeds 16 and the table doubles.
    if (2 * (entries_.size() + 1) > index_.size()) {
        rehash(index_.empty() ? 16 : 2 * index_.size());
    }
    const size_t i = slot_of(key);
    if (index_[i] == 0) {
        entries_.emplace_back(key, 0);
        index_[i] = (uint32_t) entries_.size();
    }
    return entries_[index_[i] - 1].second;
}

nabla_cuda_node_map::iterator nabla_cuda_node_map::find(const nabla_tensor * key) {
    if (index_.empty()) {
        return end();
    }
    const uint32_t e = index_[slot_of(key)];
    return e == 0 ? end() : entries_.data() + (e - 1);
}

nabla_cuda_node_map::const_iterator nabla_cuda_node_map::find(const nabla_tensor * key) const {
    // Casting const away is harmless here, as the other overload changes nothing.
    return const_cast<nabla_cuda_node_map *>(this)->find(key);
}

int nabla_cuda_node_map::at(const nabla_tensor * key) const {
    const_iterator it = find(key);
    NABLA_ASSERT(it != end());
    return it->second;
}

nabla_cuda_concurrent_event::nabla_cuda_concurrent_event(int n_streams) :
    join_events((size_t) n_streams, nullptr), stream_count(n_streams) {
    for (size_t i = 0; i < join_events.size(); ++i) {
        CUDA_CHECK(cudaEventCreateWithFlags(&join_events[i], 0x02));
    }
    CUDA_CHECK(cudaEventCreateWithFlags(&fork_event, 0x02));
}

nabla_cuda_concurrent_event::nabla_cuda_concurrent_event(nabla_cuda_concurrent_event && o) noexcept :
    join_events(std::move(o.join_events)), fork_event(o.fork_event), stream_count(o.stream_count),
    stream_mapping(std::move(o.stream_mapping)), graph_order(std::move(o.graph_order)), join_tensor(o.join_tensor) {
    // Moving leaves o without events, so its destructor destroys none of those now owned here.
    o.join_events.clear();
    o.fork_event = nullptr;
}

nabla_cuda_concurrent_event & nabla_cuda_concurrent_event::operator=(nabla_cuda_concurrent_event && o) noexcept {
    if (this != &o) {
        // Swapping hands this object's old events to o, whose destructor then destroys them;
        // overwriting them would leak them.
        std::swap(join_events, o.join_events);
        std::swap(fork_event, o.fork_event);
        stream_count = o.stream_count;
        stream_mapping = std::move(o.stream_mapping);
        graph_order = std::move(o.graph_order);
        join_tensor = o.join_tensor;
    }
    return *this;
}

nabla_cuda_concurrent_event::~nabla_cuda_concurrent_event() {
    if (fork_event != nullptr) {
        CUDA_CHECK(cudaEventDestroy(fork_event));
    }
    for (cudaEvent_t e : join_events) {
        if (e != nullptr) {
            CUDA_CHECK(cudaEventDestroy(e));
        }
    }
}

namespace {

struct byte_range {
    int64_t start, end;   // [start, end)

    bool operator<(const byte_range & o) const { return start != o.start ? start < o.start : end < o.end; }
    // The ends are exclusive: [0, 64) and [64, 128) do not intersect.
    bool intersects(const byte_range & o) const { return start < o.end && o.start < end; }
};

// A view counts as its whole source tensor, so two views of separate halves of one tensor are
// treated as overlapping.
byte_range range_of(const nabla_tensor * t) {
    const nabla_tensor * owner = t->view_src != nullptr ? t->view_src : t;
    const int64_t start = (int64_t) (intptr_t) owner->data;
    return {start, start + (int64_t) nabla_nbytes(owner)};
}

}   // namespace

bool nabla_cuda_concurrent_event::branches_valid() const {
    // several branch results may be views of the join node's memory: those are not compared
    const byte_range join = range_of(join_tensor);
    // Streams are numbered from 1, hence the extra element; index 0 stays empty.
    std::vector<std::vector<byte_range>> by_stream((size_t) stream_count + 1);
    for (const auto & entry : stream_mapping) {
        const byte_range r = range_of(entry.first);
        if (!r.intersects(join)) {
            by_stream[(size_t) entry.second].push_back(r);
        }
    }
    for (std::vector<byte_range> & ranges : by_stream) {
        std::sort(ranges.begin(), ranges.end());
    }
    for (const auto & entry : stream_mapping) {
        const nabla_tensor * node = entry.first;
        const int s = entry.second;
        const byte_range r = range_of(node);
        if (r.intersects(join)) {
            continue;
        }
        bool overlap = false;
        for (int other = 1; other <= stream_count && !overlap; ++other) {
            if (other == s) {
                continue;
            }
            const std::vector<byte_range> & ranges = by_stream[(size_t) other];
            // Finds only ranges that sort at or after r. An overlapping range that starts earlier
            // is caught when the outer loop reaches the node it belongs to, since r then lies
            // after it.
            auto it = std::lower_bound(ranges.begin(), ranges.end(), r);
            if (it != ranges.end() && it->start < r.end) {
                NABLA_LOG_DEBUG("Writes overlap for %s", node->name);
                overlap = true;
            }
        }
        for (const nabla_tensor * src : node->src) {
            if (src == nullptr) {
                continue;
            }
            auto it = stream_mapping.find(src);
            if (it != stream_mapping.end() && it->second != s) {
                return false;   // reads another branch's result
            }
        }
        if (overlap) {
            return false;
        }
    }
    return true;
}
