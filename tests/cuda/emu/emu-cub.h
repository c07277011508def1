#pragma once
// The emulator's stand-in for the CUB header CUMSUM's scan unit includes (CUB's own headers do not
// compile for the host); the build copies it to cub/cub.cuh ahead of the toolkit's headers for the
// CUMSUM program only. BlockScan's inclusive sum adds the block's values in thread order through
// shared memory, between two barriers, so the kernel's own work around it (the per-thread runs,
// the tiles and the carry between them) runs as written. DeviceScan is CUB's device-wide algorithm:
// it cannot run here and stops.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace cub {

template <typename T, int block_size> class BlockScan {
public:
    struct TempStorage {
        T v[block_size];
    };

    __device__ explicit BlockScan(TempStorage & storage) : s(storage) {}

    // One-dimensional blocks of block_size threads, every thread calling.
    __device__ void InclusiveSum(T input, T & output, T & aggregate) {
        const int t = (int) threadIdx.x;
        s.v[t] = input;
        __syncthreads();
        T run = T(0), all = T(0);
        for (int i = 0; i < block_size; ++i) {
            all += s.v[i];
            if (i == t) {
                run = all;
            }
        }
        output = run;
        aggregate = all;
        // the storage is free again only once every thread has read it
        __syncthreads();
    }

private:
    TempStorage & s;
};

struct DeviceScan {
    template <typename In, typename Out, typename N>
    static cudaError_t InclusiveSum(void *, size_t &, In, Out, N, cudaStream_t = nullptr) {
        std::fprintf(stderr, "cub::DeviceScan cannot run on the emulator\n");
        std::abort();
    }
};

}   // namespace cub
