// yue2's generation graphs: latent projections around its flow model (6, 7), the stereo VAE waveform (2).
#include "models.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

// Builds one of two graph shapes according to gen_process; both read inp_feats with n_frames rows,
// but the output is named out_feats for a projection and out_audio for the waveform.
nabla_cgraph * mtmd_graph_yue2_gen::build() {
    if (gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_IN || gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT) {
        const bool in = gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_IN;
        // Both directions share one linear graph and differ only in the tensors looked up; at()
        // throws std::out_of_range when a name is absent.
        nabla_tensor * w = model.named_tensors.at(in ? "a.gen.nar.inp.weight" : "a.gen.nar.out.weight");
        nabla_tensor * b = model.named_tensors.at(in ? "a.gen.nar.inp.bias" : "a.gen.nar.out.bias");
        // The input width comes from the weight, so the caller must fill rows of w->ne[0] values.
        nabla_tensor * x = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, w->ne[0], n_frames);
        nabla_set_name(x, "inp_feats");
        nabla_set_input(x);
        nabla_tensor * out = nabla_add(ctx0, build_mm(w, x), b);
        nabla_set_name(out, "out_feats");
        nabla_set_output(out);
        nabla_graph_expand(gf, out);
        return gf;
    }
    // Past the projections only the waveform process remains; another value stops here.
    NABLA_ASSERT(gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV);
    nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 64, n_frames);
    nabla_set_name(inp, "inp_feats");
    nabla_set_input(inp);
    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, inp));   // (n, 64): time first
    nabla_tensor * y = build_decoder(x, mtmd_snake_vae_weights_of(model));
    // no squashing here: the caller clamps the samples
    nabla_tensor * out = nabla_cont(ctx0, nabla_transpose(ctx0, y));   // (2, T): samples interleaved
    nabla_set_name(out, "out_audio");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    return gf;
}
