#pragma once
// A soprano projector file whose vocoder computes: the stack's tensors with seeded values in the
// shapes the vocoder graph reads, for a backbone of width 16, and those values as doubles for a
// float64 model. Header-only.
#include "projector-fixtures.h"
#include "soprano-vocoder-reference.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {

class soprano_projector {
public:
    // Sizes: the backbone's 16 channels in, 12 inside, 20 in the blocks' expansion, 513 bins (an
    // FFT of 1024 over soprano's hop of 512), one block.
    static soprano_ref::voc_dims dims() {
        soprano_ref::voc_dims d;
        d.c_in = 16;
        d.c = 12;
        d.f = 20;
        d.n_bins = 513;
        d.n_layer = 1;
        d.hop = 512;
        return d;
    }

    explicit soprano_projector(uint64_t seed = 3) : file_(seed) {
        const soprano_ref::voc_dims d = dims();
        projector_dims pd;
        pd.n_embd = (uint32_t) d.c;
        pd.n_layer = (uint32_t) d.n_layer;
        pd.projection_dim = (uint32_t) d.c_in;
        pd.eps = d.eps;
        file_.add_model(projector_fixture_type("soprano"), pd);
        f32("a.gen.wav.input.weight", {d.k_in, d.c_in, d.c});
        for (const char * n : {"input.bias", "norm.weight", "norm.bias", "output_norm.weight", "output_norm.bias"}) {
            f32(std::string("a.gen.wav.") + n, {d.c});
        }
        for (int il = 0; il < d.n_layer; il++) {
            f32(soprano_ref::blk(il, "dwconv.weight"), {d.k_dw, 1, d.c});
            f32(soprano_ref::blk(il, "pw1.weight"), {d.c, d.f});
            f32(soprano_ref::blk(il, "pw1.bias"), {d.f});
            f32(soprano_ref::blk(il, "pw2.weight"), {d.f, d.c});
            for (const char * n : {"dwconv.bias", "norm.weight", "norm.bias", "pw2.bias", "gamma"}) {
                f32(soprano_ref::blk(il, n), {d.c});
            }
        }
        f32("a.gen.wav.output.weight", {d.c, 2 * d.n_bins});
        f32("a.gen.wav.output.bias", {2 * d.n_bins});
        path_ = file_.write_temp("soprano-voc");
    }

    const std::string & path() const { return path_; }
    // Every tensor's values by name.
    const std::map<std::string, soprano_ref::vecd> & weights() const { return weights_; }

private:
    void f32(const std::string & name, const std::vector<int64_t> & ne) {
        file_.add_tensor(name, NABLA_TYPE_F32, ne);
        const std::vector<uint8_t> & bytes = file_.tensor_bytes(name);
        std::vector<float> v(bytes.size() / sizeof(float));
        std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
        weights_[name] = soprano_ref::vecd(v.begin(), v.end());
    }

    projector_file file_;
    std::map<std::string, soprano_ref::vecd> weights_;
    std::string path_;
};

}   // namespace tarn_test
