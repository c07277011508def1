// tiny_voca's duration predictor and vocoder heads.
#include "models.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

// Takes and returns time-first tensors. The fixed padding of 1 keeps the length only for a kernel
// of 3: T + 2 - 2.
nabla_tensor * mtmd_graph_tiny_voca::conv1d(nabla_tensor * w, nabla_tensor * b, nabla_tensor * x) {
    // a trailing width of 1 does not count as a dimension, so read all three
    const int64_t k = w->ne[0];
    const int64_t c_in = w->ne[1];
    const int64_t c_out = w->ne[2];
    // columns kept in f32 (the library's convolution would round them to f16)
    nabla_tensor * cols = nabla_im2col(ctx0, w, nabla_cont(ctx0, x), 1, 0, 1, 0, 1, 0, false, NABLA_TYPE_F32);
    cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
    nabla_tensor * y = nabla_mul_mat(ctx0, cols, nabla_reshape_2d(ctx0, w, k * c_in, c_out));
    return nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, c_out));
}

// Builds one of two graphs over the same input, chosen by gen_process: the duration predictor, or
// the two linear heads that give the vocoder its parameters per frame.
nabla_cgraph * mtmd_graph_tiny_voca::build() {
    const mtmd_tiny_voca_tables & tv = model.tiny_voca;
    nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd, n_frames);
    nabla_set_name(inp, "inp_feats");
    nabla_set_input(inp);

    nabla_tensor * out = nullptr;
    if (gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_IN) {
        // conv1d works time-first, while the norm and the output product need channels first, so x
        // is transposed around each convolution.
        nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, inp));
        x = nabla_cont(ctx0, nabla_transpose(ctx0, conv1d(tv.dur_conv1_w, tv.dur_conv1_b, x)));
        // The activation comes before the norm here; swapping them would change the result.
        x = build_norm(nabla_gelu_erf(ctx0, x), tv.dur_norm1_w, tv.dur_norm1_b, NORM_TYPE_NORMAL, eps, 0);
        x = conv1d(tv.dur_conv2_w, tv.dur_conv2_b, nabla_cont(ctx0, nabla_transpose(ctx0, x)));
        x = nabla_cont(ctx0, nabla_transpose(ctx0, x));
        x = build_norm(nabla_gelu_erf(ctx0, x), tv.dur_norm2_w, tv.dur_norm2_b, NORM_TYPE_NORMAL, eps, 1);
        out = nabla_add(ctx0, build_mm(tv.dur_out_w, x), tv.dur_out_b);
    } else {
        // Any other process value stops here instead of building the wrong graph.
        NABLA_ASSERT(gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT);
        nabla_tensor * harm = nabla_add(ctx0, build_mm(tv.voc_harmonic_w, inp), tv.voc_harmonic_b);
        nabla_tensor * noise = nabla_add(ctx0, build_mm(tv.voc_noise_w, inp), tv.voc_noise_b);
        // Joined along the channel axis, so each frame carries its harmonic values first and its
        // noise values after them.
        out = nabla_concat(ctx0, harm, noise, 0);
    }
    nabla_set_name(out, "out_feats");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    return gf;
}
