#pragma once
// The PTX the build's compiler makes of a set of the backend's instance files for one virtual
// architecture, for the tests that read compiled kernels (their names, bounds and instructions).
// The including test is built with NABLA_TEST_NVCC, the compiler's path.
#include "test-source-dir.h"

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn_test {

// Writes one source including each of `files` (paths below nabla/src/cuda) as dir/stem-<arch>.cu,
// compiles it to PTX for compute_<arch/10> and returns the PTX, or "" when the compiler fails (its
// messages stay in dir/stem-<arch>.ptx.log). The file names carry the architecture so that calls
// for different architectures can run side by side in one directory.
inline std::string ptx_of_instance_files(const std::vector<std::string> & files, int arch, const std::string & dir,
                                         const std::string & stem) {
    const std::string src = dir + "/" + stem + "-" + std::to_string(arch) + ".cu",
                      out = dir + "/" + stem + "-" + std::to_string(arch) + ".ptx";
    {
        std::ofstream f(src);
        for (const std::string & file : files) {
            f << "#include \"" << file << "\"\n";
        }
    }
    const std::string root = std::string(TARN_TEST_SOURCE_DIR) + "/nabla";
    const std::string cmd = std::string("\"") + NABLA_TEST_NVCC +
                            "\" -std=c++17 --use_fast_math '-DNABLA_CUDA_ARCH_TEXT=\"" + std::to_string(arch) +
                            "\"' -I" + root + "/src/cuda -I" + root + "/include -I" + root + "/src -arch=compute_" +
                            std::to_string(arch / 10) + " -ptx " + src + " -o " + out + " 2>" + out + ".log";
    if (std::system(cmd.c_str()) != 0) {
        return "";
    }
    std::ifstream f(out);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The PTX of `files` for the two portable targets, compute 7.5 and 8.0, compiled side by side in
// a scratch directory removed afterwards: {7.5's, 8.0's}; "" where the compiler failed or no
// scratch directory could be made.
inline std::array<std::string, 2> ptx_750_800(const std::vector<std::string> & files, const std::string & stem) {
    std::string dir = "/tmp/" + stem + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        return {};
    }
    std::array<std::string, 2> ptx;
    std::thread j75([&] { ptx[0] = ptx_of_instance_files(files, 750, dir, stem); });
    std::thread j80([&] { ptx[1] = ptx_of_instance_files(files, 800, dir, stem); });
    j75.join();
    j80.join();
    std::system(("rm -rf " + dir).c_str());
    return ptx;
}

// Instructions the tests count in the tile kernels.
inline const char * const ptx_mma_m8n8k16_s8 = "mma.sync.aligned.m8n8k16.row.col.s32.s8.s8.s32";
inline const char * const ptx_mma_m16n8k16_s8 = "mma.sync.aligned.m16n8k16.row.col.s32.s8.s8.s32";
inline const char * const ptx_mma_m16n8k32_s8 = "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32";
inline const char * const ptx_ldmatrix_x4 = "ldmatrix.sync.aligned.m8n8.x4.shared.b16";

// One kernel of a PTX text: the groups its entry line matched ([0] the whole match) and, for each
// needle, how many of the lines after it (up to the next matched entry) contain the needle.
struct ptx_kernel {
    std::vector<std::string> entry;
    std::map<std::string, int> counts;

    int of(const std::string & needle) const {
        const auto it = counts.find(needle);
        return it == counts.end() ? 0 : it->second;
    }
};

// The kernels of ptx whose entry lines match `entry`, in order. With other_entry, lines matching
// it (entries of other kernels) are counted in *others instead.
inline std::vector<ptx_kernel> ptx_kernels(const std::string & ptx, const std::regex & entry,
                                           const std::vector<std::string> & needles,
                                           const std::regex * other_entry = nullptr, int * others = nullptr) {
    std::vector<ptx_kernel> kernels;
    std::istringstream lines(ptx);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) {
            ptx_kernel k;
            for (const auto & g : m) {
                k.entry.push_back(g.str());
            }
            kernels.push_back(std::move(k));
        } else if (other_entry != nullptr && std::regex_search(line, *other_entry)) {
            ++*others;
        } else if (!kernels.empty()) {
            for (const std::string & n : needles) {
                kernels.back().counts[n] += line.find(n) != std::string::npos;
            }
        }
    }
    return kernels;
}

}   // namespace tarn_test
