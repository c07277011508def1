#pragma once
// A model class for tests of the model object and the load entry: it reads no architecture
// values of its own and its tensor stage only reports progress (finishing, or cancelled when the
// progress callback says so). Tests register it for the architectures they load. Header-only:
// only programs linked with the model library use it.
#include "nabf-writer.h"
#include "tarn-model.h"

#include <initializer_list>
#include <string>

namespace tarn_test {

struct stand_in_arch_model : tarn_model_base {
    explicit stand_in_arch_model(const tarn_model_params & params) : tarn_model_base(params) {}

    void load_arch_hparams(tarn_model_loader & ml) override { (void) ml; }
    void load_arch_tensors(tarn_model_loader & ml) override { (void) ml; }

    bool load_tensors(tarn_model_loader & ml) override {
        (void) ml;
        for (float progress : {0.5f, 1.0f}) {
            if (params.progress_callback != nullptr &&
                !params.progress_callback(progress, params.progress_callback_user_data)) {
                return false;
            }
        }
        return true;
    }

    static tarn_model_ptr make(const tarn_model_params & params) {
        return tarn_model_ptr(new stand_in_arch_model(params));
    }
};

// Registers the stand-in for the architectures and takes it away again at the end of its scope.
class stand_in_classes {
public:
    stand_in_classes(std::initializer_list<tarn_arch> archs) : archs_(archs) {
        for (tarn_arch a : archs_) {
            tarn_model_register_class(a, &stand_in_arch_model::make);
        }
    }
    ~stand_in_classes() {
        for (tarn_arch a : archs_) {
            tarn_model_register_class(a, nullptr);
        }
    }
    stand_in_classes(const stand_in_classes &) = delete;
    stand_in_classes & operator=(const stand_in_classes &) = delete;

private:
    std::vector<tarn_arch> archs_;
};

// The keys a "tarn" file needs for its hyper-parameters, with a token list of n_tokens texts
// (none for 0).
inline nabf_writer tarn_model_writer(const std::string & arch = "tarn", uint32_t n_layer = 2, uint32_t n_tokens = 4) {
    nabf_writer w;
    w.add_str("general.architecture", arch);
    w.add_u32(arch + ".context_length", 128);
    w.add_u32(arch + ".embedding_length", 8);
    w.add_u32(arch + ".block_count", n_layer);
    w.add_u32(arch + ".attention.head_count", 2);
    if (n_tokens > 0) {
        std::vector<std::string> tokens;
        for (uint32_t i = 0; i < n_tokens; i++) {
            tokens.push_back("t" + std::to_string(i));
        }
        w.add_arr("tokenizer.nabla.tokens", tokens);
    }
    return w;
}

}   // namespace tarn_test
