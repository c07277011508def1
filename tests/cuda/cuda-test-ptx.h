#pragma once
// The PTX the build's compiler makes of a set of the backend's instance files for one virtual
// architecture, for the tests that read compiled kernels (their names, bounds and instructions).
// The including test is built with NABLA_TEST_NVCC, the compiler's path.
#include "test-source-dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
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
    const std::string cmd = std::string("\"") + NABLA_TEST_NVCC + "\" -std=c++17 --use_fast_math -I" + root +
                            "/src/cuda -I" + root + "/include -I" + root + "/src -arch=compute_" +
                            std::to_string(arch / 10) + " -ptx " + src + " -o " + out + " 2>" + out + ".log";
    if (std::system(cmd.c_str()) != 0) {
        return "";
    }
    std::ifstream f(out);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}   // namespace tarn_test
