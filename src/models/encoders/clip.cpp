// "clip": the class exists so quantisation can read such files; its graph is built by the
// multimodal library, so every slot here ends the program.
#include "encoders.h"

void tarn_model_clip::load_arch_hparams(tarn_model_loader & ml) {
    (void) ml;
    NABLA_ABORT("CLIP is a quant-only stub; load_arch_hparams should not be called");
}

void tarn_model_clip::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    NABLA_ABORT("CLIP is a quant-only stub; load_arch_tensors should not be called");
}

std::unique_ptr<llm_graph_context> tarn_model_clip::build_graph(const llm_graph_params & params) const {
    (void) params;
    NABLA_ABORT("CLIP has no inference graph via tarn_model dispatch; runtime lives in tools/mtmd");
}

extern const tarn_arch_record tarn_arch_record_clip = {{LLM_ARCH_CLIP}, tarn_arch_make<tarn_model_clip>};
