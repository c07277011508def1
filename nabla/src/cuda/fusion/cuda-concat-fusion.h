#pragma once
// The fusion matcher's two patterns that start at a CONCAT: the loop-control step (ten compute
// nodes mixing two inputs under three weight matrices applied to the concatenation) and the
// concat-store (the concatenation and the copy of a column window of it into another tensor). The
// matches are pure functions of the graph; their reject diagnostics are the only state: the
// loop-control statistics (a process-wide count per reason, logged every 4096 counts) and the
// number of concat-store reject lines printed (at most 24 per process).
#include "core/cuda-device-info.h"
#include "backend/cuda-mul-mat.h"
#include "nabla.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// The diagnostic switches (set: a non-zero leading decimal integer).
struct nabla_cuda_concat_diag {
    bool loop_ctrl_debug = false;      // NABLA_CUDA_LOOP_CTRL_DEBUG: count loop-control rejects
    bool loop_ctrl_exact = false;      // NABLA_CUDA_LOOP_CTRL_EXACT: only blocks the float vector path takes
    bool concat_store_debug = false;   // NABLA_CUDA_CONCAT_STORE_DEBUG: print concat-store rejects
};
nabla_cuda_concat_diag nabla_cuda_concat_diag_parse(const char * loop_ctrl_debug, const char * loop_ctrl_exact,
                                                    const char * concat_store_debug);
// This process's switches, read once.
const nabla_cuda_concat_diag & nabla_cuda_concat_diag_get();

// The loop-control reject statistics: a count per key ("<reason> T=<tokens, at most 9>") and a call
// counter; every 4096th count makes one line of all keys in ascending order.
class nabla_cuda_loop_ctrl_stats {
public:
    // Counts key; the statistics line when this call is a 4096th, else empty.
    std::string count(const std::string & key);
    std::map<std::string, uint64_t> counts() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, uint64_t> counts_;
    uint64_t calls_ = 0;
};
// The process-wide statistics; their line goes to the log sink at warning level.
nabla_cuda_loop_ctrl_stats & nabla_cuda_loop_ctrl_stats_get();

// What the loop-control launch takes: the gated update A = t - tanh(w2·h)·t + tanh(w3·h)·u with
// h = w1·[a; b].
struct nabla_cuda_loop_ctrl_run {
    const nabla_tensor * t = nullptr;
    const nabla_tensor * a = nullptr;
    const nabla_tensor * u = nullptr;
    const nabla_tensor * b = nullptr;
    const nabla_tensor * w1 = nullptr;
    const nabla_tensor * w2 = nullptr;
    const nabla_tensor * w3 = nullptr;
    nabla_tensor * out = nullptr;
};

// The loop-control block at the CONCAT at start on the device (warp size, compute capability, and
// the float vector path's test for the exact switch): the index distance to its output, 0 when
// rejected. The reason of a reject: "op sequence", "graph end", "structure", "shape", "exact width",
// "uses", "memory ranges" (null when fused).
int nabla_cuda_loop_ctrl_match(const nabla_cgraph * cgraph, int start, const nabla_cuda_device_entry & dev,
                               const nabla_cuda_mm_family_tests & families, const nabla_cuda_concat_diag & diag,
                               nabla_cuda_loop_ctrl_run * run, const char ** reason = nullptr);

// What the concat-store launch takes: the window [offset, offset + width) of the concatenation's
// rows copied by the CPY node.
struct nabla_cuda_concat_store_run {
    const nabla_tensor * concat = nullptr;
    int offset = 0;
    int width = 0;
    nabla_tensor * copy = nullptr;
};

// The concat-store at the CONCAT at start: the index distance to the copy, 0 when rejected (the
// reject code 5001, 5009, 5019, 5024, 5041 or 5050 in *code, 0 when fused).
int nabla_cuda_concat_store_match(const nabla_cgraph * cgraph, int start, const nabla_cuda_concat_diag & diag,
                                  nabla_cuda_concat_store_run * run, int * code = nullptr);

// The concat-store reject lines printed by this process so far.
int nabla_cuda_concat_store_lines_printed();
