#pragma once
// Owners of the multimodal objects the speech tests make: a context, a speech helper, a bitmap, and a
// backbone with a projector file loaded beside it.
#include "mtmd-helper-gen.h"
#include "mtmd.h"
#include "projector-fixtures.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace tarn_test {

struct mtmd_context_free {
    void operator()(mtmd_context * c) const { mtmd_free(c); }
};
using mtmd_ptr = std::unique_ptr<mtmd_context, mtmd_context_free>;

struct helper_free {
    void operator()(mtmd_helper_gen_audio * h) const { mtmd_helper_gen_audio_free(h); }
};
using helper_ptr = std::unique_ptr<mtmd_helper_gen_audio, helper_free>;

struct bitmap_free {
    void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
};
using bitmap_ptr = std::unique_ptr<mtmd_bitmap, bitmap_free>;

// A projector file loaded beside a backbone as the speech tests run it: on the CPU, two threads,
// no timings, warmed up only when asked (as the server loads it).
inline mtmd_ptr load_test_projector(const std::string & path, const tarn_model * backbone, bool warmup = false) {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.warmup = warmup;
    p.print_timings = false;
    p.n_threads = 2;
    return mtmd_ptr(mtmd_init_from_file(path.c_str(), backbone, p));
}

// A backbone and a projector file written out and loaded beside it (made once per test program);
// the file is removed with the pair.
template <class Backbone> class speech_pair {
public:
    template <class... BackboneArgs>
    speech_pair(const projector_file & f, const char * stem, bool warmup, BackboneArgs &&... backbone_args) :
        backbone(std::forward<BackboneArgs>(backbone_args)...), path_(f.write_temp(stem)) {
        mctx = load_test_projector(path_, backbone.get(), warmup);
    }
    ~speech_pair() { std::remove(path_.c_str()); }
    speech_pair(const speech_pair &) = delete;
    speech_pair & operator=(const speech_pair &) = delete;

    Backbone backbone;
    mtmd_ptr mctx;

private:
    std::string path_;
};

}   // namespace tarn_test
