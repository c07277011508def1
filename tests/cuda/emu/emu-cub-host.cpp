// CUB's device-wide algorithms as the backend's units call them, on the host, in place of the units
// that take CUB (its headers do not compile for the host): the argsort's library sorts (the four
// functions of ops/reduce/cuda-argsort-cub-*.cu) and the device-wide sum
// (ops/reduce/cuda-sum-cub.cu), with their signatures, so that the emulated units around them (the
// argsort's index and offset kernels, MEAN's division) run as the backend runs them. Each computes
// what the library would, under its argument rules: with null storage it only writes the scratch
// size it needs; given that much it sorts or sums, and may use every byte of it. A call that breaks
// the rules (outputs that overlap another argument, a segment outside the items, less scratch than
// asked) is a test failure naming the algorithm and does no more, where the library would read or
// write elsewhere. In a build with the CUDA backend these take the library's
// place in the programs that link this file. cudaStreamIsCapturing, whose answer picks the
// argsort's sort, is here too.
#include "emu-cub-host.h"

#include "ops/reduce/cuda-argsort-cub.h"
#include "ops/reduce/cuda-sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex calls_mutex;
std::vector<std::string> calls;

void note_call(const std::string & call) {
    std::lock_guard<std::mutex> lock(calls_mutex);
    calls.push_back(call);
}

// The scratch the stand-ins ask for: of the order the library's sorts take (a second buffer of keys
// and values, and a histogram block), so that a caller that allocates less shows.
size_t scratch_bytes(int64_t n_items, int64_t n_segments) {
    return (size_t) std::max<int64_t>(n_items, 0) * 2 * (sizeof(float) + sizeof(int)) +
           (size_t) std::max<int64_t>(n_segments, 0) * 2 * sizeof(int) + 4096;
}

// An argument's bytes.
struct span {
    const void * p;
    size_t bytes;
    const char * name;
};

bool overlap(const span & a, const span & b) {
    const char * pa = (const char *) a.p;
    const char * pb = (const char *) b.p;
    return a.bytes > 0 && b.bytes > 0 && pa < pb + b.bytes && pb < pa + a.bytes;
}

// Every output disjoint from every other argument (the library reads its inputs while it writes).
bool outputs_apart(const char * algorithm, const std::vector<span> & inputs, const std::vector<span> & outputs) {
    bool ok = true;
    for (size_t i = 0; i < outputs.size(); ++i) {
        std::vector<span> others = inputs;
        others.insert(others.end(), outputs.begin() + (long) i + 1, outputs.end());
        for (const span & o : others) {
            if (overlap(outputs[i], o)) {
                ADD_FAILURE() << algorithm << ": " << outputs[i].name << " overlaps " << o.name;
                ok = false;
            }
        }
    }
    return ok;
}

// A call with null storage is the size query: it writes the scratch size and nothing else. Each call
// is noted, the query with " (size)" after the algorithm.
bool size_query(const char * algorithm, void * temp_storage, size_t & temp_storage_bytes, size_t needed) {
    if (temp_storage != nullptr) {
        note_call(algorithm);
        return false;
    }
    note_call(std::string(algorithm) + " (size)");
    temp_storage_bytes = needed;
    return true;
}

// The scratch the call was given: at least what the size query answered, every byte usable.
bool storage_fits(const char * algorithm, void * temp_storage, size_t temp_storage_bytes, size_t needed) {
    if (temp_storage_bytes < needed) {
        ADD_FAILURE() << algorithm << ": " << temp_storage_bytes << " bytes of scratch, the size query asked for "
                      << needed;
        return false;
    }
    std::memset(temp_storage, 0xa5, temp_storage_bytes);
    return true;
}

// The library's unsigned key of a float, whose order is the radix order: -0 first taken as +0 (the
// two are one key), then the sign bit set for a clear sign and every bit flipped for a set one, so
// that NaN with a clear sign sorts above +inf and NaN with a set sign below -inf, by their bits.
uint32_t ordered_key(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof(b));
    b = b == 0x80000000u ? 0u : b;
    return b ^ ((b & 0x80000000u) != 0 ? 0xffffffffu : 0x80000000u);
}

// The key's digits, all 32 bits as the backend's units sort them, inverted for a descending sort
// (the library inverts the key before it takes the digits).
uint32_t sort_digits(float v, bool descending) {
    const uint32_t k = ordered_key(v);
    return descending ? ~k : k;
}

struct sort_rules {
    const char * algorithm;
    bool segmented;   // segment i spans [offsets[i], offsets[i + 1]); else one of all the items
    bool descending;
};

// Items [b, e) by their digits, stably: every sort the backend calls keeps equal keys in order.
void sort_items(const sort_rules & r, const nabla_cuda_cub_sort_args & a, int b, int e) {
    std::vector<int> at((size_t) (e - b));
    std::iota(at.begin(), at.end(), b);
    auto digits = [&](int i) { return sort_digits(a.keys_in[i], r.descending); };
    std::stable_sort(at.begin(), at.end(), [&](int x, int y) { return digits(x) < digits(y); });
    for (size_t j = 0; j < at.size(); ++j) {
        a.keys_out[b + (int) j] = a.keys_in[at[j]];
        a.values_out[b + (int) j] = a.values_in[at[j]];
    }
}

cudaError_t sort_pairs(const sort_rules & r, void * temp_storage, size_t & temp_storage_bytes,
                       const nabla_cuda_cub_sort_args & a) {
    const int64_t n_segments = r.segmented ? a.n_segments : 1;
    const size_t needed = scratch_bytes(a.n_items, n_segments);
    if (size_query(r.algorithm, temp_storage, temp_storage_bytes, needed)) {
        return cudaSuccess;
    }
    if (a.n_items < 0 || n_segments < 0 || (r.segmented && n_segments > 0 && a.offsets == nullptr)) {
        ADD_FAILURE() << r.algorithm << ": " << a.n_items << " items, " << n_segments << " segments";
        return cudaSuccess;
    }
    const size_t n = (size_t) a.n_items;
    std::vector<span> inputs = {{a.keys_in, n * sizeof(float), "the keys in"},
                                {a.values_in, n * sizeof(int), "the values in"}};
    if (r.segmented) {
        // the begin offsets and the end offsets (the argsort passes one array, shifted by one)
        inputs.push_back({a.offsets, (size_t) n_segments * sizeof(int), "the begin offsets"});
        inputs.push_back({a.offsets + 1, (size_t) n_segments * sizeof(int), "the end offsets"});
    }
    const std::vector<span> outputs = {{a.keys_out, n * sizeof(float), "the keys out"},
                                       {a.values_out, n * sizeof(int), "the values out"},
                                       {temp_storage, temp_storage_bytes, "the scratch"}};
    if (!outputs_apart(r.algorithm, inputs, outputs) ||
        !storage_fits(r.algorithm, temp_storage, temp_storage_bytes, needed)) {
        return cudaSuccess;
    }
    if (!r.segmented) {
        sort_items(r, a, 0, a.n_items);
        return cudaSuccess;
    }
    // A segment whose end less one is not past its begin is empty by the library's rule (its items,
    // one at most, left as they were); the others lie within the items and apart.
    std::vector<std::pair<int, int>> segments;
    for (int64_t i = 0; i < n_segments; ++i) {
        const int b = a.offsets[i], e = a.offsets[i + 1];
        if ((int64_t) e - 1 <= (int64_t) b) {
            continue;
        }
        if (b < 0 || e > a.n_items) {
            ADD_FAILURE() << r.algorithm << ": segment " << i << " [" << b << ", " << e << ") outside the " << a.n_items
                          << " items";
            return cudaSuccess;
        }
        segments.emplace_back(b, e);
    }
    std::vector<std::pair<int, int>> by_begin = segments;
    std::sort(by_begin.begin(), by_begin.end());
    for (size_t i = 1; i < by_begin.size(); ++i) {
        if (by_begin[i].first < by_begin[i - 1].second) {
            ADD_FAILURE() << r.algorithm << ": segments [" << by_begin[i - 1].first << ", " << by_begin[i - 1].second
                          << ") and [" << by_begin[i].first << ", " << by_begin[i].second << ") overlap";
            return cudaSuccess;
        }
    }
    for (const std::pair<int, int> & s : segments) {
        sort_items(r, a, s.first, s.second);
    }
    return cudaSuccess;
}

// The sum in an order of the library's kind (tiles added in turn, then a tree over the tiles'
// sums), not the CPU's.
float tree_sum(const float * x, int64_t ne) {
    const int64_t tile = 256;
    std::vector<float> part;
    for (int64_t t = 0; t < ne; t += tile) {
        float s = 0.0f;
        for (int64_t i = t; i < std::min(ne, t + tile); ++i) {
            s += x[i];
        }
        part.push_back(s);
    }
    while (part.size() > 1) {
        std::vector<float> next;
        for (size_t i = 0; i < part.size(); i += 2) {
            next.push_back(i + 1 < part.size() ? part[i] + part[i + 1] : part[i]);
        }
        part.swap(next);
    }
    return part.empty() ? 0.0f : part[0];
}

}   // namespace

namespace nabla_emu {

std::vector<std::string> take_library_calls() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
}

cudaStream_t captured_stream() {
    static char tag;
    return reinterpret_cast<cudaStream_t>(&tag);
}

}   // namespace nabla_emu

// The library sorts with the segment arrays the backend's units pass (segment i from offsets[i] to
// offsets[i + 1]).
cudaError_t nabla_cuda_cub_radix_sort(void * temp_storage, size_t & temp_storage_bytes,
                                      const nabla_cuda_cub_sort_args & a) {
    const sort_rules r = {a.descending ? "DeviceRadixSort::SortPairsDescending" : "DeviceRadixSort::SortPairs", false,
                          a.descending};
    return sort_pairs(r, temp_storage, temp_storage_bytes, a);
}

cudaError_t nabla_cuda_cub_segmented_radix_sort(void * temp_storage, size_t & temp_storage_bytes,
                                                const nabla_cuda_cub_sort_args & a) {
    const sort_rules r = {a.descending ? "DeviceSegmentedRadixSort::SortPairsDescending"
                                       : "DeviceSegmentedRadixSort::SortPairs",
                          true, a.descending};
    return sort_pairs(r, temp_storage, temp_storage_bytes, a);
}

cudaError_t nabla_cuda_cub_segmented_sort_ascending(void * temp_storage, size_t & temp_storage_bytes,
                                                    const nabla_cuda_cub_sort_args & a) {
    return sort_pairs({"DeviceSegmentedSort::StableSortPairs", true, false}, temp_storage, temp_storage_bytes, a);
}

cudaError_t nabla_cuda_cub_segmented_sort_descending(void * temp_storage, size_t & temp_storage_bytes,
                                                     const nabla_cuda_cub_sort_args & a) {
    return sort_pairs({"DeviceSegmentedSort::StableSortPairsDescending", true, true}, temp_storage, temp_storage_bytes,
                      a);
}

// DeviceReduce::Sum: the sum of the ne floats at x into *dst (0 for no items, the sum's initial
// value).
cudaError_t nabla_cuda_cub_sum(void * temp_storage, size_t & temp_storage_bytes, const float * x, float * dst,
                               int64_t ne, cudaStream_t) {
    const char * algorithm = "DeviceReduce::Sum";
    const size_t needed = 4096;
    if (size_query(algorithm, temp_storage, temp_storage_bytes, needed)) {
        return cudaSuccess;
    }
    if (ne < 0) {
        ADD_FAILURE() << algorithm << ": " << ne << " items";
        return cudaSuccess;
    }
    const std::vector<span> inputs = {{x, (size_t) ne * sizeof(float), "the items"}};
    const std::vector<span> outputs = {{dst, sizeof(float), "the sum"},
                                       {temp_storage, temp_storage_bytes, "the scratch"}};
    if (!outputs_apart(algorithm, inputs, outputs) ||
        !storage_fits(algorithm, temp_storage, temp_storage_bytes, needed)) {
        return cudaSuccess;
    }
    *dst = tree_sum(x, ne);
    return cudaSuccess;
}

extern "C" cudaError_t cudaStreamIsCapturing(cudaStream_t stream, enum cudaStreamCaptureStatus * status) {
    *status = stream == nabla_emu::captured_stream() ? cudaStreamCaptureStatusActive : cudaStreamCaptureStatusNone;
    return cudaSuccess;
}
