#pragma once
// What the tests read of emu-cub-host.cpp, the host stand-ins for the CUB device-wide algorithms
// the backend's units call (the argsort's library sorts, the device-wide sum): the calls they took,
// and the stream handle that cudaStreamIsCapturing reports as captured.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace nabla_emu {

// The stand-ins' calls since the last take, oldest first: the algorithm as CUB names it
// ("DeviceSegmentedSort::StableSortPairsDescending"), with " (size)" after it for the scratch-size query.
std::vector<std::string> take_library_calls();

// The one stream cudaStreamIsCapturing reports as being captured (every other is not): the
// argsort's sort of several rows while a graph is captured.
cudaStream_t captured_stream();

// The calls since the last take were `runs` times the size query of algorithm, then its call.
inline void expect_library_calls(const std::string & algorithm, size_t runs) {
    std::vector<std::string> want;
    for (size_t r = 0; r < runs; ++r) {
        want.push_back(algorithm + " (size)");
        want.push_back(algorithm);
    }
    EXPECT_EQ(take_library_calls(), want);
}

}   // namespace nabla_emu
