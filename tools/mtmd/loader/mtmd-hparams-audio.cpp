// The hyper-parameter rules of the audio encoders (with the speaker and reference encoders of the
// speech generators) and of the speech generators: audio front end, warm-up audio size, codec and
// generator-transformer settings and default sampling.
#include "base/mtmd-log.h"
#include "mtmd-model.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Prefix of the refusal messages in this namespace, so an error names the loading step and not the
// helper that raised it.
const char * const FUNC = "load_hparams";

[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

// A rule written as a condition refuses the file naming it, with the note when there is one.
void require(bool ok, const char * condition, const char * note = nullptr) {
    // The condition text is typed by hand next to the tested expression at each call. Change both
    // together, or the message will quote a rule that is no longer the one being tested.
    if (ok) {
        return;
    }
    if (note != nullptr) {
        refuse(mtmd_string_format("%s: condition %s failed: %s\n", FUNC, condition, note));
    }
    refuse(mtmd_string_format("%s: condition %s failed\n", FUNC, condition));
}

// A front-end value the rule leaves as it was.
const int32_t KEEP = INT32_MIN;

// Skips the write only for KEEP. Zero is an ordinary value here: several rules pass 0 as the chunk
// length and it must be stored, so 0 or a small negative number could not serve as the marker.
void set_if(int32_t & field, int32_t v) {
    if (v != KEEP) {
        field = v;
    }
}

// The chunk length is in seconds, since check_vibevoice_stages multiplies it by the sample rate to
// get samples; window and hop are in samples. With 16000, 400 and 160 the window covers 25 ms and
// moves by 10 ms. All five arguments have the same type, so the compiler will not catch a swapped
// pair.
void front_end(mtmd_hparams & hp, int32_t chunk_len, int32_t sample_rate, int32_t n_fft, int32_t window_len,
               int32_t hop_len) {
    set_if(hp.audio_chunk_len, chunk_len);
    set_if(hp.audio_sample_rate, sample_rate);
    set_if(hp.audio_n_fft, n_fft);
    set_if(hp.audio_window_len, window_len);
    set_if(hp.audio_hop_len, hop_len);
}

// The integer arguments accept KEEP, but eps and theta have no such marker and are stored on every
// call, so a caller must always pass real values for those two.
void codec_tfm(mtmd_hparams & hp, int32_t n_layer, int32_t n_embd, int32_t width_b, int32_t n_head, int32_t n_head_kv,
               float eps, float theta, int32_t context) {
    set_if(hp.codec_tfm_n_layer, n_layer);
    set_if(hp.codec_tfm_n_embd, n_embd);
    set_if(hp.codec_tfm_width_b, width_b);
    set_if(hp.codec_tfm_n_head, n_head);
    set_if(hp.codec_tfm_n_head_kv, n_head_kv);
    hp.codec_tfm_eps = eps;
    hp.codec_tfm_rope_theta = theta;
    set_if(hp.codec_tfm_context, context);
}

// Stores its arguments directly: KEEP has no meaning here and would be written as a block count.
void codec_blocks(mtmd_hparams & hp, int32_t up, int32_t dac, int32_t res) {
    hp.codec_n_up_blocks = up;
    hp.codec_n_dac_blocks = dac;
    hp.codec_n_res_units = res;
}

void seanet(mtmd_hparams & hp, std::vector<int32_t> ratios, int32_t downsample, int32_t context) {
    // The stage count has to be taken before the move on the next line, because a moved-from
    // vector no longer has a dependable size.
    hp.seanet_n_stage = (int32_t) ratios.size();
    hp.seanet_ratios = std::move(ratios);
    hp.mimi_downsample = downsample;
    hp.mimi_tfm_context = context;
}

// Completes a key of the audio encoder, for example window_size becomes clip.audio.window_size.
// Keys of the generators start with clip.gen.audio and are therefore written out in full where
// they are read.
std::string audio_key(const char * name) { return std::string("clip.audio.") + name; }

// Shared by both stage checks. The sum arrives as a 64-bit value to match the %lld in the format,
// so a caller holding another type must cast it.
[[noreturn]] void refuse_depth_sum(long long sum, int32_t n_layer) {
    refuse(mtmd_string_format("%s: sum of audio depths (%lld) does not match n_layer (%d)\n", FUNC, sum, n_layer));
}

// The staged convolution encoder of vibevoice_asr: bounded stage table, receptive field in samples
// and the warm-up audio that covers one chunk plus that field, all formed in 64 bits.
void check_vibevoice_stages(mtmd_hparams & hp) {
    // One message covers every out-of-range stage value. The throw inside refuse ends the check,
    // so the code after each call may rely on the tested bound.
    const auto invalid = [] { refuse(mtmd_string_format("%s: invalid vibevoice audio hparams\n", FUNC)); };
    const size_t n_stage = hp.audio_patch_sizes.size();
    const int64_t k = hp.audio_conv_kernel_size;
    // The stage count is bounded and the two tables are matched in length before the loop, which
    // indexes both with the same i.
    if (n_stage < 1 || n_stage > 16 || hp.audio_depths.size() != n_stage || hp.n_mel_bins != 1 || k < 1 || k > 64) {
        invalid();
    }
    // On entry to a stage, prod is the spacing in samples between neighbouring inputs of that
    // stage, and rf is the context in samples gathered so far. Both start from the raw signal,
    // where neighbours are one sample apart.
    int64_t prod = 1;
    int64_t rf = 0;
    int64_t sum = 0;
    for (size_t i = 0; i < n_stage; ++i) {
        const int64_t s = hp.audio_patch_sizes[i];
        if (s < 1 || s > 64) {
            invalid();
        }
        // prod is at most 1048576 and s at most 64, so the product is at most 67108864 before it
        // is tested.
        const int64_t next = prod * s;
        if (next > 1048576) {
            invalid();
        }
        const int64_t d = hp.audio_depths[i];
        if (d < 0 || d > 64) {
            invalid();
        }
        // The first stage uses the configured kernel, while each later one uses a kernel of twice
        // its stride: a stage with s = 4 after the first counts a kernel of 8.
        const int64_t stage_kernel = i == 0 ? k : 2 * s;
        // A kernel of n taps reaches n - 1 inputs further back. The downsampling kernel does so at
        // the old spacing prod, and each of the d blocks at the new spacing next. With k = 7,
        // patch sizes {4, 2} and depths {1, 1}, the first stage adds 6 + 24 = 30 and the second 12
        // + 48 = 60, giving 90. The sum can exceed 32 bits at the allowed limits, hence the 64-bit
        // type.
        rf += (stage_kernel - 1) * prod + next * (k - 1) * d;
        sum += d;
        prod = next;
    }
    // Counts one more kernel of k taps at the final spacing. In the example above prod is 8, so
    // this adds 48 and rf becomes 138.
    rf += prod * (k - 1);
    // The limit is 60 seconds of audio, 1440000 samples at the 24000 Hz set by the caller. It also
    // keeps the rounded field and the warm-up size below small enough for their casts to 32 bits.
    if (rf > 60 * (int64_t) hp.audio_sample_rate) {
        refuse(mtmd_string_format("%s: vibevoice receptive field of %lld samples is too long\n", FUNC, (long long) rf));
    }
    // The stages divide the encoder's layers among themselves, so their depths must add up to the
    // n_layer already in hp.
    if (sum != hp.n_layer) {
        refuse_depth_sum((long long) sum, hp.n_layer);
    }
    // Rounded up to a whole number of output frames: 138 samples with prod = 8 become 144.
    hp.audio_receptive_field = (int32_t) ((rf + prod - 1) / prod * prod);
    const int64_t chunk = (int64_t) hp.audio_chunk_len * hp.audio_sample_rate;
    // The chunk is rounded down to whole frames, so the total stays a multiple of prod. With 30 s
    // at 24000 Hz and the example above, this is 720000 + 144 = 720144 samples.
    hp.warmup_audio_size = (int32_t) (chunk / prod * prod + hp.audio_receptive_field);
}

// Only checks and writes nothing, unlike check_vibevoice_stages; the caller sets the warm-up size
// once this has passed. The table lengths are compared first because the loop indexes hidden sizes
// and depths by the stage count of the patch sizes.
void check_muse_spark_stages(const mtmd_hparams & hp) {
    const size_t n_stage = hp.audio_patch_sizes.size();
    require(n_stage > 0, "n_stage > 0");
    require(hp.audio_hidden_sizes.size() == n_stage, "hparams.audio_hidden_sizes.size() == n_stage");
    require(hp.audio_depths.size() == n_stage, "hparams.audio_depths.size() == n_stage");
    require(hp.n_mel_bins == 1, "hparams.n_mel_bins == 1");
    require(hp.audio_conv_kernel_size >= 1, "hparams.audio_conv_kernel_size >= 1");
    long long sum = 0;
    for (size_t i = 0; i < n_stage; ++i) {
        require(hp.audio_hidden_sizes[i] >= 1, "hparams.audio_hidden_sizes[i] >= 1");
        require(hp.audio_depths[i] >= 0, "hparams.audio_depths[i] >= 0");
        sum += hp.audio_depths[i];
    }
    if (sum != hp.n_layer) {
        refuse_depth_sum(sum, hp.n_layer);
    }
}

void mimo_audio_rules(mtmd_model_loader & loader, mtmd_hparams & hp) {
    const std::string quantizers = audio_key("rvq.num_quantizers");
    const std::string codebook = audio_key("rvq.codebook_size");
    // Both keys are read as optional so that an absent one is left to the tests below, whose
    // messages name the exact key.
    loader.get_u32(quantizers, hp.rvq_num_quantizers, false);
    loader.get_arr_int(codebook, hp.rvq_codebook_size, false);
    if (hp.rvq_num_quantizers < 1) {
        refuse(mtmd_string_format("%s: mimo_audio: missing %s\n", FUNC, quantizers.c_str()));
    }
    // Each quantizer has its own codebook size, so the list needs one entry per quantizer.
    if (hp.rvq_codebook_size.size() != (size_t) hp.rvq_num_quantizers) {
        refuse(mtmd_string_format("%s: mimo_audio: %s length (%zu) must equal %s (%d)\n", FUNC, codebook.c_str(),
                                  hp.rvq_codebook_size.size(), quantizers.c_str(), hp.rvq_num_quantizers));
    }
    hp.ffn_op = MTMD_FFN_GELU_ERF;
    hp.rope_theta = 10000.0f;
    front_end(hp, KEEP, 24000, 960, 960, 240);
    loader.get_u32(audio_key("window_size"), hp.attn_window_size);
    const std::string pattern = audio_key("wa_pattern_mode");
    // Read into a local and stored in hp only after its length has been matched to n_layer, one
    // entry per layer. n_layer must therefore be loaded before these rules run.
    std::vector<int32_t> mode;
    loader.get_arr_int(pattern, mode);
    if (mode.size() != (size_t) hp.n_layer) {
        refuse(mtmd_string_format("%s: mimo_audio: %s length (%zu) must equal n_layer (%d)\n", FUNC, pattern.c_str(),
                                  mode.size(), hp.n_layer));
    }
    hp.wa_pattern_mode = mode;
    loader.get_u32(audio_key("local_block_count"), hp.audio_local_block_count);
    const std::string group = audio_key("local_group_size");
    loader.get_u32(group, hp.audio_local_group_size);
    if (hp.audio_local_group_size <= 0) {
        refuse(mtmd_string_format("%s: mimo_audio: %s must be > 0\n", FUNC, group.c_str()));
    }
}

void nemotron_transcribe_rules(mtmd_model_loader & loader, mtmd_hparams & hp) {
    loader.get_u32(audio_key("subsampling_factor"), hp.subsampling_factor);
    loader.get_u32(audio_key("rope_dims"), hp.audio_rope_dims);
    loader.get_u32(audio_key("spk.block_count"), hp.spk_n_layer);
    loader.get_u32(audio_key("spk.head_count"), hp.spk_n_head);
    if (hp.subsampling_factor != 8) {
        refuse(mtmd_string_format("%s: unsupported subsampling factor %d\n", FUNC, hp.subsampling_factor));
    }
    // every speaker block needs tensors of its own, so a count beyond the file's cannot load
    if (hp.spk_n_layer < 1 || hp.spk_n_layer > nabf_get_n_tensors(loader.ctx_nabf.get())) {
        refuse(mtmd_string_format("%s: invalid speaker block count %d\n", FUNC, hp.spk_n_layer));
    }
    front_end(hp, 0, 16000, 512, 400, 160);
    // A multiple of the factor 8 enforced above, so the warm-up input reduces to exactly 600
    // steps.
    hp.warmup_audio_size = 8 * 600;
}

// Takes the whole model, unlike the other rule helpers, because it also turns off the automatic
// choice of flash attention, which is not a hyper-parameter.
void lfm3a_gen_rules(mtmd_model_loader & loader, mtmd_model & model) {
    mtmd_hparams & hp = model.hparams;
    model.flash_attn_auto = false;
    hp.rope_theta = 1000000.0f;
    // KEEP leaves the second width and both head counts as loaded. The context of 30 is the same
    // window as n_frames_w below, so change the two together.
    codec_tfm(hp, 8, 512, KEEP, KEEP, KEEP, 1e-5f, 1000000.0f, 30);
    hp.gen_n_codebooks = 6;
    // the codec's attention window, which its stream mask spans
    hp.n_frames_w = 30;
    front_end(hp, KEEP, 24000, 1280, 1280, 320);
    // These defaults must be written before the optional reads that follow. In the opposite order
    // they would overwrite the sampling values supplied by the file.
    hp.gen_temp = 0.4f;
    hp.gen_top_k = 0;
    hp.gen_penalty_repeat = 1.2f;
    hp.gen_penalty_last_n = 64;
    loader.get_f32("clip.gen.audio.sampling.temp", hp.gen_temp, false);
    loader.get_i32("clip.gen.audio.sampling.top_k", hp.gen_top_k, false);
    loader.get_f32("clip.gen.audio.sampling.penalty_repeat", hp.gen_penalty_repeat, false);
    loader.get_i32("clip.gen.audio.sampling.penalty_last_n", hp.gen_penalty_last_n, false);
}

}   // namespace

// Returns true when the projector type has a rule here and false when it is left to other rules; a
// file that breaks a rule ends in std::runtime_error instead. The type, the modality and general
// values such as n_layer and n_mel_bins must be set beforehand, because the rules test them and
// overwrite some fields.
bool mtmd_apply_audio_rules(mtmd_model_loader & loader, mtmd_model & model) {
    mtmd_hparams & hp = model.hparams;
    const projector_type type = model.proj_type;
    switch (type) {
        case PROJECTOR_TYPE_INKLING:
            // This type serves both modalities, so the modality decides: for vision nothing is
            // changed and the caller is told that no audio rule applied.
            if (model.modality == MTMD_MODALITY_VISION) {
                return false;
            }
            front_end(hp, 0, 16000, 1600, 1600, 800);
            hp.warmup_audio_size = 4;
            return true;
        case PROJECTOR_TYPE_GEMMA4A:
            front_end(hp, 0, 16000, 512, 320, 160);
            hp.eps = 1e-6f;
            return true;
        case PROJECTOR_TYPE_GEMMA4UA:
            front_end(hp, 0, 16000, KEEP, KEEP, KEEP);
            hp.eps = 1e-6f;
            hp.n_mel_bins = 640;
            return true;
        case PROJECTOR_TYPE_ULTRAVOX:
        case PROJECTOR_TYPE_QWEN3A:
        case PROJECTOR_TYPE_GLMA:
        case PROJECTOR_TYPE_HIGGS_AUDIO:
        case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_MERALION:
        case PROJECTOR_TYPE_MUSICFLAMINGO: {
            // For these four types a missing stack factor refuses the file; the other three in the
            // group may omit the key.
            const bool stack_required = type == PROJECTOR_TYPE_ULTRAVOX || type == PROJECTOR_TYPE_GLMA ||
                                        type == PROJECTOR_TYPE_VOXTRAL || type == PROJECTOR_TYPE_MERALION;
            loader.get_u32(audio_key("projector.stack_factor"), hp.proj_stack_factor, stack_required);
            hp.ffn_op = MTMD_FFN_GELU_ERF;
            front_end(hp, 30, 16000, 400, 400, 160);
            // Must follow front_end, which has just stored 30 s. Four seconds at 16000 Hz with a
            // hop of 160 are 64000 / 160 = 400 frames, the warm-up size set here.
            if (type == PROJECTOR_TYPE_HIGGS_AUDIO) {
                hp.audio_chunk_len = 4;
                hp.warmup_audio_size = 400;
            }
            return true;
        }
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
            // Has to come before check_vibevoice_stages, which uses the chunk length and sample
            // rate to limit the receptive field and size the warm-up audio.
            front_end(hp, 30, 24000, KEEP, KEEP, KEEP);
            loader.get_u32(audio_key("conv_kernel_size"), hp.audio_conv_kernel_size);
            loader.get_arr_int(audio_key("patch_sizes"), hp.audio_patch_sizes);
            loader.get_arr_int(audio_key("depths"), hp.audio_depths);
            check_vibevoice_stages(hp);
            return true;
        case PROJECTOR_TYPE_VOXTRAL_RT:
            loader.get_u32(audio_key("projector.stack_factor"), hp.proj_stack_factor);
            loader.get_u32(audio_key("window_size"), hp.attn_window_size);
            hp.rope_theta = 1000000.0f;
            hp.ffn_op = MTMD_FFN_SILU;
            front_end(hp, KEEP, 16000, 400, 400, 160);
            hp.warmup_audio_size = 802;
            return true;
        case PROJECTOR_TYPE_DOTS3NOTE_A:
            hp.rope_theta = 10000.0f;
            front_end(hp, 60, 16000, 400, 400, 160);
            return true;
        case PROJECTOR_TYPE_LFM2A:
        case PROJECTOR_TYPE_D1OMNI_A: front_end(hp, 1, 16000, 512, 400, 160); return true;
        case PROJECTOR_TYPE_LFM3A:
            loader.get_u32(audio_key("window_size"), hp.attn_window_size);
            // the window carries window - 1 frames between steps: one frame would carry none
            if (hp.attn_window_size < 2) {
                refuse(mtmd_string_format("%s: invalid audio attention window %d\n", FUNC, hp.attn_window_size));
            }
            hp.rope_theta = 1000000.0f;
            front_end(hp, 0, 16000, 400, 400, 160);
            return true;
        case PROJECTOR_TYPE_PARAKEET:
            loader.get_u32(audio_key("subsampling_factor"), hp.subsampling_factor);
            require(hp.subsampling_factor == 8, "hparams.subsampling_factor == 8",
                    "subsampling_factor must match the conv strides in mtmd_graph_parakeet::build()");
            loader.get_u32(audio_key("conv_kernel_size"), hp.audio_conv_kernel_size);
            // An odd kernel has a centre tap, so equal padding on both sides keeps the length: a
            // kernel of 9 takes 4 on each side.
            require(hp.audio_conv_kernel_size > 0 && hp.audio_conv_kernel_size % 2 == 1,
                    "hparams.audio_conv_kernel_size > 0 && hparams.audio_conv_kernel_size % 2 == 1",
                    "audio_conv_kernel_size must be a positive odd integer");
            front_end(hp, 0, 16000, 512, 400, 160);
            return true;
        case PROJECTOR_TYPE_GRANITE_SPEECH:
            front_end(hp, 0, 16000, 512, 400, 160);
            loader.get_u32(audio_key("chunk_size"), hp.audio_chunk_size);
            require(hp.audio_chunk_size > 0 && hp.audio_chunk_size <= 8192,
                    "hparams.audio_chunk_size > 0 && hparams.audio_chunk_size <= 8192");
            loader.get_u32(audio_key("conv_kernel_size"), hp.audio_conv_kernel_size);
            loader.get_u32(audio_key("max_pos_emb"), hp.audio_max_pos_emb);
            loader.get_u32(audio_key("projector.window_size"), hp.audio_proj_window_size);
            loader.get_u32(audio_key("projector.downsample_rate"), hp.audio_proj_downsample_rate);
            loader.get_u32(audio_key("projector.head_count"), hp.audio_proj_n_head);
            return true;
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE: nemotron_transcribe_rules(loader, hp); return true;
        case PROJECTOR_TYPE_MIMO_AUDIO: mimo_audio_rules(loader, hp); return true;
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC: front_end(hp, KEEP, 24000, 1024, 1024, 256); return true;
        case PROJECTOR_TYPE_ZONOS3_SPKENC:
            front_end(hp, KEEP, 16000, 512, 400, 160);
            hp.warmup_audio_size = 1000;
            return true;
        case PROJECTOR_TYPE_VOXCPM2_SPKENC:
            front_end(hp, KEEP, 16000, KEEP, KEEP, KEEP);
            // Set before mtmd_checked_dims_product, which receives nothing but hp. The sizes
            // multiply to 2560, and 63 times that is 161280 samples, about 10 s at 16000 Hz.
            hp.audio_patch_sizes = {2, 5, 8, 8, 4};
            hp.warmup_audio_size = mtmd_checked_dims_product(hp) * 63;
            return true;
        case PROJECTOR_TYPE_FISH_S2_SPKENC: {
            front_end(hp, KEEP, 44100, KEEP, KEEP, KEEP);
            // These sizes multiply to 2048, and 215 times that is 440320 samples, again about 10 s
            // but at 44100 Hz.
            hp.audio_patch_sizes = {2, 4, 8, 8, 2, 2};
            hp.warmup_audio_size = mtmd_checked_dims_product(hp) * 215;
            // Written field by field instead of through codec_tfm, so the layer count, widths and
            // context stay as they were.
            hp.codec_tfm_n_head = 16;
            hp.codec_tfm_n_head_kv = 16;
            hp.codec_tfm_eps = 1e-5f;
            hp.codec_tfm_rope_theta = 10000.0f;
            std::string gen_type;
            // The generator's type is looked up while loading the encoder because the encoder
            // behaves differently when paired with drama3_gen. The key is optional, and any other
            // generator leaves the flag untouched.
            loader.get_string("clip.gen.audio.projector_type", gen_type, false);
            if (mtmd_projector_type_from_name(gen_type) == PROJECTOR_TYPE_DRAMA3_GEN) {
                hp.gen_spkenc_for_drama3 = 1;
            }
            return true;
        }
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO:
            front_end(hp, KEEP, 24000, KEEP, KEEP, KEEP);
            loader.get_u32(audio_key("conv_kernel_size"), hp.audio_conv_kernel_size);
            loader.get_arr_int(audio_key("hidden_sizes"), hp.audio_hidden_sizes);
            loader.get_arr_int(audio_key("patch_sizes"), hp.audio_patch_sizes);
            loader.get_arr_int(audio_key("depths"), hp.audio_depths);
            check_muse_spark_stages(hp);
            // Follows the stage check, so the warm-up size is only formed from tables that have
            // passed it.
            hp.warmup_audio_size = mtmd_checked_dims_product(hp);
            return true;
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: front_end(hp, KEEP, 16000, 512, 400, 160); return true;

        // speech generators: audio_sample_rate is the rate of the audio they produce
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
            hp.rope_theta = 1000000.0f;
            hp.audio_sample_rate = 24000;
            // The ratios multiply to 960, and with the downsampling of 2 one codec frame spans
            // 1920 samples, or 80 ms at 24000 Hz.
            seanet(hp, {4, 5, 6, 8}, 2, 250);
            codec_tfm(hp, 8, 512, 1024, 16, 16, 1e-5f, 10000.0f, 72);
            codec_blocks(hp, 2, 4, 3);
            // the decoder graph always decodes a chunk of 72 frames, its attention window
            hp.n_frames_w = 72;
            return true;
        case PROJECTOR_TYPE_POCKETTTS_GEN:
        case PROJECTOR_TYPE_POCKETTTS_SPKENC:
            hp.audio_sample_rate = 24000;
            // Three ratios multiply to 120, and the downsampling of 16 brings a frame to the same
            // 1920 samples as the four-ratio codecs here.
            seanet(hp, {4, 5, 6}, 16, 250);
            hp.rope_theta = 10000.0f;
            hp.gen_aux_flag = 1;
            hp.gen_scalar = -4.0f;
            // one Euler step of the flow; a score above -4 ends the speech
            hp.n_step = 1;
            hp.eos_threshold = -4.0f;
            // the speaker reference's positions and window: the encoder's frames before downsampling
            hp.codec_strides = {4, 5, 6};
            hp.codec_context = 250;
            return true;
        case PROJECTOR_TYPE_MOSHI_GEN:
        case PROJECTOR_TYPE_MOSHI:
            hp.audio_sample_rate = 24000;
            seanet(hp, {4, 5, 6, 8}, 2, 250);
            hp.rope_theta = 10000.0f;
            // Four frames of 4 * 5 * 6 * 8 * 2 = 1920 samples each.
            hp.warmup_audio_size = 7680;
            return true;
        case PROJECTOR_TYPE_SOPRANO:
            hp.audio_sample_rate = 32000;
            hp.audio_hop_len = 512;
            return true;
        case PROJECTOR_TYPE_KOKORO:
        case PROJECTOR_TYPE_TINY_VOCA: hp.audio_sample_rate = 24000; return true;
        case PROJECTOR_TYPE_LFM3A_GEN: lfm3a_gen_rules(loader, model); return true;
        case PROJECTOR_TYPE_DRAMA3_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN:
            hp.rope_theta = 1000000.0f;
            hp.audio_sample_rate = 44100;
            codec_tfm(hp, 8, 1024, 3072, 16, 16, 1e-5f, 10000.0f, 128);
            codec_blocks(hp, 2, 4, 3);
            return true;
        case PROJECTOR_TYPE_ZONOS3_GEN:
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN: hp.audio_sample_rate = 44100; return true;
        case PROJECTOR_TYPE_YUE2_GEN: hp.audio_sample_rate = 48000; return true;
        case PROJECTOR_TYPE_VOXCPM2_GEN:
            hp.audio_sample_rate = 48000;
            // Raises the node limit on the model itself, not in hp, so it has to be set before
            // graphs are sized from it.
            model.max_graph_nodes = 65536;
            return true;
        case PROJECTOR_TYPE_CHATTERBOX:
            model.max_graph_nodes = 65536;
            hp.audio_sample_rate = 24000;
            return true;
        // Leaves the model unchanged. The default also keeps compilers from warning about unlisted
        // types, so a new audio projector without a case is silently reported as having no audio
        // rule.
        default: return false;
    }
}
