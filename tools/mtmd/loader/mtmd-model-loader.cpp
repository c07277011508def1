// Opening a projector file and reading one modality's hyper-parameters into a model record.
#include "mtmd-graph-classes.h"
#include "base/mtmd-log.h"
#include "mtmd-model.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace {

// The returned word is spliced into "clip.%s..." keys by key_for, so it must match the file's
// spelling. The generation encoder's word has a dot of its own, which puts its keys one level
// deeper, as in "clip.gen.audio.block_count".
const char * modality_key_word(mtmd_modality modality) {
    switch (modality) {
        case MTMD_MODALITY_VISION: return "vision";
        case MTMD_MODALITY_AUDIO: return "audio";
        case MTMD_MODALITY_GEN_AUDIO: return "gen.audio";
    }
    NABLA_ABORT("unknown modality");
}

// The format must hold exactly one %s, since one argument is passed. "clip.%s.block_count" with
// the audio modality becomes "clip.audio.block_count".
std::string key_for(const char * fmt, mtmd_modality modality) {
    return mtmd_string_format(fmt, modality_key_word(modality));
}

// The memory size of a tensor-library context is its record's first field.
size_t context_mem_size(const nabla_context * ctx) {
    // Here the value feeds the metadata size that load_hparams logs at its end. The context must
    // not be null, because its first bytes are read directly.
    size_t size = 0;
    memcpy(&size, (const void *) ctx, sizeof(size));
    return size;
}

// Being marked noreturn lets callers end a branch with a call to this, without a return or break.
// The switch in apply_type_rules relies on that. The exception leaves through the constructor, the
// getters or load_hparams, and the owning pointers on the way release what they hold.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

}   // namespace

// The name goes into the log, so an unlisted value yields a word instead of an error.
const char * mtmd_ffn_op_name(int32_t ffn_op) {
    switch (ffn_op) {
        case MTMD_FFN_GELU: return "gelu";
        case MTMD_FFN_GELU_ERF: return "gelu_erf";
        case MTMD_FFN_SILU: return "silu";
        case MTMD_FFN_GELU_QUICK: return "gelu_quick";
        default: return "unknown";
    }
}

// Opens the file, takes ownership of its key table and tensor records, and reads which encoders it
// holds. With header_only the work ends there; otherwise the tensor sizes are also added up into
// model_size. The progress callback and its user data are just stored here. A file that cannot be
// opened makes the constructor throw, so a constructed loader has both contexts.
mtmd_model_loader::mtmd_model_loader(const char * fname, bool header_only, mtmd_progress_callback progress_callback,
                                     void * progress_callback_user_data) :
    fname(fname),
    progress_callback(progress_callback), progress_callback_user_data(progress_callback_user_data) {
    const char * func = "mtmd_model_loader";
    nabla_context * meta = nullptr;
    // The reader hands the tensor context back through the pointer to meta, beside its own return
    // value. Both results go into owning members before the check below, so a refusal releases
    // whichever of the two was created.
    nabf_init_params params = {true, &meta};
    ctx_nabf.reset(nabf_init_from_file(fname, params));
    ctx_meta.reset(meta);
    // Both are needed: keys are looked up in ctx_nabf, and tensor shapes in ctx_meta.
    if (!ctx_nabf || !ctx_meta) {
        refuse(mtmd_string_format("%s: failed to load mmproj model from %s. Does this file exist?\n", func, fname));
    }

    std::string name;
    std::string description;
    // Both texts are optional and start out empty, so a file without them logs blank values and
    // still loads.
    get_string("general.name", name, false);
    get_string("general.description", description, false);
    const nabf_context * ctx = ctx_nabf.get();
    MTMD_LOG_INFO("%s: model name:   %s\n", func, name.c_str());
    MTMD_LOG_INFO("%s: description:  %s\n", func, description.c_str());
    MTMD_LOG_INFO("%s: NABF version: %d\n", func, (int) ctx->version);
    MTMD_LOG_INFO("%s: alignment:    %zu\n", func, ctx->alignment);
    MTMD_LOG_INFO("%s: n_tensors:    %d\n", func, (int) nabf_get_n_tensors(ctx));
    MTMD_LOG_INFO("%s: n_kv:         %d\n", func, (int) nabf_get_n_kv(ctx));
    MTMD_LOG_INFO("\n");

    // An absent flag leaves the member at its initial value, while a flag stored with another type
    // than bool is refused. These three flags decide which modalities mtmd_model_load_all loads.
    get_bool("clip.has_vision_encoder", has_vision, false);
    get_bool("clip.has_audio_encoder", has_audio, false);
    get_bool("clip.has_gen_audio_encoder", has_gen_audio, false);
    if (has_vision) {
        MTMD_LOG_INFO("%s: has vision encoder\n", func);
    }
    if (has_audio) {
        MTMD_LOG_INFO("%s: has audio encoder\n", func);
    }
    if (has_gen_audio) {
        MTMD_LOG_INFO("%s: has audio generation (gen) encoder\n", func);
    }

    // The capability query needs just the three flags, which are set by now, so it skips the walk
    // over the tensors.
    if (header_only) {
        return;
    }
    const int64_t n_tensors = nabf_get_n_tensors(ctx);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char * tname = nabf_get_tensor_name(ctx, i);
        const size_t offset = nabf_get_tensor_offset(ctx, i);
        const nabla_type type = nabf_get_tensor_type(ctx, i);
        // Name, offset and type come from the file's tensor list, while the shape comes from the
        // context, matched by name. Both were made by the same open call, so a miss means a broken
        // invariant and is asserted instead of refused.
        const nabla_tensor * cur = nabla_get_tensor(ctx_meta.get(), tname);
        NABLA_ASSERT(cur != nullptr);
        const size_t tsize = nabla_nbytes(cur);
        // The sum covers the tensors of the whole file, whichever encoder they belong to.
        model_size += tsize;
        MTMD_LOG_DEBUG("%s: tensor[%d]: n_dims = %d, name = %s, tensor_size=%zu, offset=%zu, "
                       "shape:[%llu, %llu, %llu, %llu], type = %s\n",
                       func, (int) i, nabla_n_dims(cur), cur->name, tsize, offset, (unsigned long long) cur->ne[0],
                       (unsigned long long) cur->ne[1], (unsigned long long) cur->ne[2],
                       (unsigned long long) cur->ne[3], nabla_type_name(type));
    }
}

// The index of the key, -1 when an optional key is absent. A key of another value type is refused
// here: the file reader treats such a read as a broken invariant.
int64_t mtmd_model_loader::find_key_typed(const std::string & key, enum nabf_type type, bool required,
                                          const char * func) const {
    const int64_t id = nabf_find_key(ctx_nabf.get(), key.c_str());
    if (id < 0) {
        // A required key ends the load here; an optional one gives -1, which the getters take as
        // "leave the output alone".
        if (required) {
            refuse("Key not found: " + key);
        }
        return -1;
    }
    const enum nabf_type actual = nabf_get_kv_type(ctx_nabf.get(), id);
    // The match is exact, with no conversion between number types: a key stored as UINT32 is
    // refused by get_i32 even when its value would fit.
    if (actual != type) {
        refuse(mtmd_string_format("%s: key '%s' has type %s, expected %s\n", func, key.c_str(), nabf_type_name(actual),
                                  nabf_type_name(type)));
    }
    return id;
}

// When an optional key is absent, `out` keeps what the caller put there. The scalar and string
// getters below follow the same rule, so callers set a default first and then read.
void mtmd_model_loader::get_bool(const std::string & key, bool & out, bool required) const {
    const int64_t id = find_key_typed(key, NABF_TYPE_BOOL, required, "get_bool");
    if (id >= 0) {
        out = nabf_get_val_bool(ctx_nabf.get(), id);
    }
}

// Reads an unsigned key into a signed field, because the hyper-parameters are kept as int32_t.
void mtmd_model_loader::get_u32(const std::string & key, int32_t & out, bool required) const {
    const int64_t id = find_key_typed(key, NABF_TYPE_UINT32, required, "get_u32");
    if (id < 0) {
        return;
    }
    const uint32_t v = nabf_get_val_u32(ctx_nabf.get(), id);
    // Without this test a large value would turn negative in the cast: 3000000000 would become
    // -1294967296 and get past checks that have just an upper limit.
    if (v > (uint32_t) INT32_MAX) {
        refuse(mtmd_string_format("%s: value %u for key '%s' exceeds INT32_MAX\n", "get_u32", v, key.c_str()));
    }
    out = (int32_t) v;
}

// Needs no range test, since the stored type and the field type are the same. Negative values pass
// through to the caller.
void mtmd_model_loader::get_i32(const std::string & key, int32_t & out, bool required) const {
    const int64_t id = find_key_typed(key, NABF_TYPE_INT32, required, "get_i32");
    if (id >= 0) {
        out = nabf_get_val_i32(ctx_nabf.get(), id);
    }
}

void mtmd_model_loader::get_f32(const std::string & key, float & out, bool required) const {
    const int64_t id = find_key_typed(key, NABF_TYPE_FLOAT32, required, "get_f32");
    if (id >= 0) {
        out = nabf_get_val_f32(ctx_nabf.get(), id);
    }
}

// A key that is present but holds an empty text overwrites `out` with it. Callers that test for
// emptiness, as load_hparams does with the projector type, therefore treat such a key like an
// absent one.
void mtmd_model_loader::get_string(const std::string & key, std::string & out, bool required) const {
    const int64_t id = find_key_typed(key, NABF_TYPE_STRING, required, "get_string");
    if (id >= 0) {
        out = nabf_get_val_str(ctx_nabf.get(), id);
    }
}

namespace {

// Reads a numeric array key of the given element type into `out`.
template <typename T>
void get_arr(const nabf_context * ctx, const std::string & key, std::vector<T> & out, bool required,
             enum nabf_type elem_type, const char * func, const char * type_label) {
    // An array needs two type checks, one for the key and one for its elements, so the lookup is
    // done here and not through find_key_typed.
    const int64_t id = nabf_find_key(ctx, key.c_str());
    if (id < 0) {
        if (required) {
            refuse("Key not found: " + key);
        }
        return;
    }
    // This must come before the element type and count are asked for, as those questions make
    // sense for arrays alone.
    if (nabf_get_kv_type(ctx, id) != NABF_TYPE_ARRAY) {
        refuse(mtmd_string_format("%s: key '%s' is not an array\n", func, key.c_str()));
    }
    const enum nabf_type actual = nabf_get_arr_type(ctx, id);
    // elem_type has to describe the same layout as T, because the elements are copied below as raw
    // bytes without conversion.
    if (actual != elem_type) {
        refuse(mtmd_string_format("%s: array '%s' has type %d, expected %d (%s)\n", func, key.c_str(), (int) actual,
                                  (int) elem_type, type_label));
    }
    const size_t n = nabf_get_arr_n(ctx, id);
    // The count is limited before the resize, so an oversized count is refused instead of leading
    // to a huge allocation.
    if (n > (size_t) INT32_MAX) {
        refuse(mtmd_string_format("%s: array '%s' is too large (%zu elements)\n", func, key.c_str(), n));
    }
    // Earlier contents are replaced, and an array present with no elements empties `out`. An
    // absent key returned above and left it as it was.
    out.resize(n);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. For three floats the copy is 3 * 4 = 12 bytes.
    if (n > 0) {
        memcpy(out.data(), nabf_get_arr_data(ctx, id), n * sizeof(T));
    }
}

}   // namespace

// Ties the int32_t vector to the matching element type, which is what makes the raw copy in
// get_arr valid. An array of another integer type is refused.
void mtmd_model_loader::get_arr_int(const std::string & key, std::vector<int32_t> & out, bool required) const {
    get_arr(ctx_nabf.get(), key, out, required, NABF_TYPE_INT32, "get_arr_int", "NABF_TYPE_INT32");
}

// The float counterpart of get_arr_int; an array of doubles is refused, not narrowed.
void mtmd_model_loader::get_arr_f32(const std::string & key, std::vector<float> & out, bool required) const {
    get_arr(ctx_nabf.get(), key, out, required, NABF_TYPE_FLOAT32, "get_arr_f32", "NABF_TYPE_FLOAT32");
}

namespace {

// The rules of each projector type, chosen by type alone; a type this library has no rules for
// refuses the file naming it.
void apply_type_rules(mtmd_model_loader & loader, mtmd_model & model, const char * func) {
    mtmd_hparams & hp = model.hparams;
    // The two rule sets are asked in turn, and the audio one runs just when the vision one
    // returned false. A type that either accepts does not reach the switch, so a case added below
    // works only for types both decline.
    if (mtmd_apply_vision_rules(loader, model) || mtmd_apply_audio_rules(loader, model)) {
        return;
    }
    switch (model.proj_type) {
        case PROJECTOR_TYPE_GEMMA3:
            // The default is set first so that the optional key two lines down can replace it.
            // With 4, a picture of 64 x 64 patches ends as 4096 / (4 * 4) = 256 tokens in
            // mtmd_model_n_output_tokens.
            hp.n_merge = 4;
            hp.image_resize_algo = RESIZE_ALGO_BILINEAR;
            loader.get_u32("clip.vision.projector.scale_factor", hp.n_merge, false);
            return;
        case PROJECTOR_TYPE_QWEN2A:
            loader.get_u32("clip.audio.projector.stack_factor", hp.proj_stack_factor, false);
            // Replaces the activation that load_hparams picked from the clip.use_gelu and
            // clip.use_silu flags, which works because the type rules run after that choice.
            hp.ffn_op = MTMD_FFN_GELU_ERF;
            hp.audio_chunk_len = 30;
            // At 16000 samples a second the window of 400 samples spans 25 ms and the hop of 160
            // spans 10 ms, which makes 100 frames per second. mtmd_check_hparams later requires
            // these values to be at least 1.
            hp.audio_sample_rate = 16000;
            hp.audio_n_fft = 400;
            hp.audio_window_len = 400;
            hp.audio_hop_len = 160;
            return;
        // No return or break follows because refuse does not come back.
        case PROJECTOR_TYPE_GEMMA3NA:
            refuse(mtmd_string_format("%s: unknown vision projector type %s\n", func,
                                      mtmd_projector_type_name(model.proj_type).c_str()));
        // Reached by types whose name is known but which neither the two rule sets nor this switch
        // covers. Refusing here keeps such a file from loading with half-set values.
        default:
            refuse(mtmd_string_format("%s: projector type %s has no hyper-parameter rules yet\n", func,
                                      mtmd_projector_type_name(model.proj_type).c_str()));
    }
}

// Types whose mel front end may exceed 256 bins or has no FFT settings of its own.
bool audio_checks_exempt(projector_type type) {
    switch (type) {
        case PROJECTOR_TYPE_GEMMA4UA:
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
        case PROJECTOR_TYPE_POCKETTTS_SPKENC:
        case PROJECTOR_TYPE_MOSHI:
        case PROJECTOR_TYPE_VOXCPM2_SPKENC:
        case PROJECTOR_TYPE_FISH_S2_SPKENC:
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO: return true;
        default: return false;
    }
}

}   // namespace

// Checks the final values, after the type rules have had their say, and throws at the first one
// out of range. The general limits hold for the three modalities; the mel and FFT limits at the
// end are for audio input alone.
void mtmd_check_hparams(const mtmd_hparams & hp, mtmd_modality modality, projector_type type) {
    const char * func = "load_hparams";
    // Zero is accepted because load_hparams sets it for both audio modalities, which have no
    // picture size.
    if (hp.image_size < 0) {
        refuse(mtmd_string_format("%s: image_size (%d) cannot be negative\n", func, hp.image_size));
    }
    if (hp.image_size > 8192) {
        refuse(mtmd_string_format("%s: image_size (%d) is too large (max 8192)\n", func, hp.image_size));
    }
    // The patch size is a divisor in the token counts, so it must be at least 1. Together with the
    // same upper limit on n_merge it keeps their product within 65535 * 65535 = 4294836225, which
    // fits the 64-bit arithmetic used there but would not fit 32 bits.
    if (hp.patch_size < 1 || hp.patch_size > 65535) {
        refuse(mtmd_string_format("%s: patch_size (%d) must be positive and less than 65536\n", func, hp.patch_size));
    }
    if (hp.n_embd < 1) {
        refuse(mtmd_string_format("%s: n_embd (%d) must be greater than 0\n", func, hp.n_embd));
    }
    // Equal limits pass, including two zeros.
    if (hp.image_max_pixels < hp.image_min_pixels) {
        refuse(mtmd_string_format("%s: image_max_pixels (%d) is less than image_min_pixels (%d)\n", func,
                                  hp.image_max_pixels, hp.image_min_pixels));
    }
    // Like the patch size, this is a divisor when tokens are counted; 1 means that no patches are
    // merged.
    if (hp.n_merge < 1 || hp.n_merge > 65535) {
        refuse(mtmd_string_format("%s: n_merge (%d) must be greater than 0 and less than 65536\n", func, hp.n_merge));
    }
    if (hp.attn_window_size > 4096) {
        refuse(mtmd_string_format("%s: attn_window_size (%d) is too large (max 4096)\n", func, hp.attn_window_size));
    }
    // Vision and audio generation are done here, so a generation encoder needs neither mel bins
    // nor FFT settings.
    if (modality != MTMD_MODALITY_AUDIO) {
        return;
    }
    // The exemption lifts the limit of 256 bins and the FFT checks. At least one mel bin is still
    // demanded from an exempt type.
    const bool exempt = audio_checks_exempt(type);
    if (hp.n_mel_bins < 1 || (!exempt && hp.n_mel_bins > 256)) {
        refuse(mtmd_string_format("%s: n_mel_bins (%d) must be in range [1, 256]\n", func, hp.n_mel_bins));
    }
    if (!exempt &&
        (hp.audio_sample_rate < 1 || hp.audio_n_fft < 1 || hp.audio_window_len < 1 || hp.audio_hop_len < 1)) {
        refuse(mtmd_string_format("%s: audio hparams invalid: sample_rate=%d n_fft=%d window_len=%d hop_len=%d\n", func,
                                  hp.audio_sample_rate, hp.audio_n_fft, hp.audio_window_len, hp.audio_hop_len));
    }
}

// Fills the record in a fixed order: projector type, keys shared by the modalities, modality keys,
// type rules, checks, log. Later steps depend on earlier ones, and the rules may override what was
// read before them. A refusal can leave the record partly filled, so the caller has to discard it.
void load_hparams(mtmd_model_loader & loader, mtmd_model & model, mtmd_modality modality) {
    const char * func = "load_hparams";
    mtmd_hparams & hp = model.hparams;
    const bool present = (modality == MTMD_MODALITY_VISION && loader.has_vision) ||
                         (modality == MTMD_MODALITY_AUDIO && loader.has_audio) ||
                         (modality == MTMD_MODALITY_GEN_AUDIO && loader.has_gen_audio);
    // The text is a non-null literal and so does not change the condition; it just shows up in the
    // assertion message. Asking for an encoder the file lacks is a caller's error, hence no
    // refusal.
    NABLA_ASSERT(present && "the file has no such modality");

    model.modality = modality;
    std::string type_name;
    loader.get_string("clip.projector_type", type_name, false);
    // The file-wide name wins, and the name under the modality is a fallback. A file with two
    // encoders of different types can thus leave out the first key and name each type separately.
    if (type_name.empty()) {
        loader.get_string(key_for("clip.%s.projector_type", modality), type_name, false);
    }
    projector_type type = mtmd_projector_type_from_name(type_name);
    if (type == PROJECTOR_TYPE_UNKNOWN) {
        refuse(mtmd_string_format("%s: unknown projector type: %s\n", func, type_name.c_str()));
    }
    // one name for a file with both encoders of one family
    if (type == PROJECTOR_TYPE_QWEN25O) {
        // A vision load turns the shared name into the QWEN25VL_MERGER type and any other modality
        // into QWEN2A. This has to happen before proj_type is stored, since the rules, the checks
        // and the queries go by that field.
        type = modality == MTMD_MODALITY_VISION ? PROJECTOR_TYPE_QWEN25VL_MERGER : PROJECTOR_TYPE_QWEN2A;
    }
    model.proj_type = type;

    loader.get_u32(key_for("clip.%s.embedding_length", modality), hp.n_embd);
    loader.get_u32(key_for("clip.%s.attention.head_count", modality), hp.n_head);
    loader.get_u32(key_for("clip.%s.attention.head_dim", modality), hp.head_dim, false);
    loader.get_u32(key_for("clip.%s.feed_forward_length", modality), hp.n_ff);
    loader.get_u32(key_for("clip.%s.block_count", modality), hp.n_layer);
    loader.get_u32(key_for("clip.%s.projection_dim", modality), hp.projection_dim);
    loader.get_f32(key_for("clip.%s.attention.layer_norm_epsilon", modality), hp.eps);
    // Set before the optional read, so a file without the key gets as many key/value heads as
    // heads: 16 heads give 16.
    hp.n_head_kv = hp.n_head;
    loader.get_u32(key_for("clip.%s.attention.head_count_kv", modality), hp.n_head_kv, false);
    loader.get_u32(key_for("clip.%s.window_size", modality), hp.attn_window_size, false);

    if (modality == MTMD_MODALITY_AUDIO) {
        loader.get_u32("clip.audio.num_mel_bins", hp.n_mel_bins);
        // Audio has no picture, and these neutral values pass the range checks. A patch size of 1
        // also keeps divisions by it defined and without effect.
        hp.image_size = 0;
        hp.patch_size = 1;
    } else if (modality == MTMD_MODALITY_GEN_AUDIO) {
        hp.image_size = 0;
        hp.patch_size = 1;
        loader.get_string("clip.gen.audio.model_variant", hp.gen_model_variant, false);
        // The name is checked against the model's voices after the tensors are loaded, in
        // mtmd_model_load_modality.
        loader.get_string("clip.gen.audio.default_voice", hp.gen_default_voice, false);
    } else {
        loader.get_u32("clip.vision.image_size", hp.image_size);
        loader.get_u32("clip.vision.patch_size", hp.patch_size);
        loader.get_u32("clip.vision.max_slice_nums", hp.max_slice_nums, false);
        loader.get_i32("clip.minicpmv_version", hp.minicpmv_version, false);
        loader.get_u32("clip.minicpmv_query_num", hp.minicpmv_query_num, false);
        // Covers both an absent key, if the field started at zero, and a stored zero. Version 4
        // then gives 64 queries and version 2 gives 96, so mtmd_model_n_output_tokens finds a
        // usable number without looking at the version.
        if (hp.minicpmv_query_num == 0) {
            const int32_t v = hp.minicpmv_version;
            hp.minicpmv_query_num = (v == 3 || v == 4 || v == 5 || v == 6 || v == 100045) ? 64 : 96;
        }
    }

    std::vector<int32_t> pinpoints;
    loader.get_arr_int("clip.vision.image_grid_pinpoints", pinpoints, false);
    // The list is flat, width-height style pairs one after another, so an odd count would make the
    // loop below read past the end. Without the key the list is empty and the loop does nothing.
    if (pinpoints.size() % 2 != 0) {
        refuse(mtmd_string_format("%s: image_grid_pinpoints must have an even number of elements, got %zu\n", func,
                                  pinpoints.size()));
    }
    for (size_t i = 0; i < pinpoints.size(); i += 2) {
        // The list 336, 672, 672, 336 becomes the two candidates {336, 672} and {672, 336}.
        hp.image_res_candidates.push_back({pinpoints[i], pinpoints[i + 1]});
    }

    // Copied before the type rules run, so a rule that changes image_size alone leaves the warm-up
    // size at the file's value.
    hp.warmup_image_size = hp.image_size;

    bool use_gelu = false;
    bool use_silu = false;
    loader.get_bool("clip.use_gelu", use_gelu, false);
    loader.get_bool("clip.use_silu", use_silu, false);
    if (use_gelu && use_silu) {
        refuse(mtmd_string_format("%s: both use_gelu and use_silu are set to true\n", func));
    }
    // With neither flag set the quick variant of GELU is the fallback. Both flags set was refused
    // above, so the order of the two tests does not matter.
    hp.ffn_op = use_gelu ? MTMD_FFN_GELU : use_silu ? MTMD_FFN_SILU : MTMD_FFN_GELU_QUICK;

    std::string merge_type;
    loader.get_string("clip.vision.mm_patch_merge_type", merge_type, false);
    // Any other text, or no key, leaves the field at its initial value.
    if (merge_type == "spatial_unpad") {
        hp.mm_patch_merge_type = 1;
    }

    if (modality == MTMD_MODALITY_VISION) {
        std::vector<float> mean;
        std::vector<float> std_dev;
        loader.get_arr_f32("clip.vision.image_mean", mean, false);
        loader.get_arr_f32("clip.vision.image_std", std_dev, false);
        // The keys are read as optional, but an absent one leaves its vector empty and fails here,
        // so a vision encoder does need both. The error then shows the two counts, and the loop
        // below can index three channels; further elements are ignored.
        if (mean.size() < 3 || std_dev.size() < 3) {
            refuse(
                mtmd_string_format("%s: image_mean/image_std arrays must have at least 3 elements, got %zu and %zu\n",
                                   func, mean.size(), std_dev.size()));
        }
        for (int i = 0; i < 3; ++i) {
            hp.image_mean[i] = mean[i];
            hp.image_std[i] = std_dev[i];
        }
    }

    loader.get_arr_int(key_for("clip.%s.feature_layer", modality), hp.feature_layers, false);
    for (const int32_t layer : hp.feature_layers) {
        // An index equal to the layer count is allowed: with 24 layers, 24 passes and 25 is
        // refused.
        if (layer > hp.n_layer) {
            refuse(mtmd_string_format("%s: feature layer index %d is out of range (n_layer: %d)", func, layer,
                                      hp.n_layer));
        }
    }

    // Runs after the general keys so that a type can override them, and before the checks so that
    // they see the values the model will use.
    apply_type_rules(loader, model, func);
    // a type without an encoder graph would end the process when its sub-context is made
    if (mtmd_graph_class_name(model.proj_type) == nullptr) {
        refuse(mtmd_string_format("%s: projector type %s has no encoder graph\n", func,
                                  mtmd_projector_type_name(model.proj_type).c_str()));
    }

    mtmd_check_hparams(hp, modality, model.proj_type);

    // Prints the name as the file gives it, so the shared name handled above appears here and not
    // the type it was turned into.
    MTMD_LOG_INFO("%s: projector:          %s\n", func, type_name.c_str());
    MTMD_LOG_INFO("%s: n_embd:             %d\n", func, hp.n_embd);
    MTMD_LOG_INFO("%s: n_head:             %d\n", func, hp.n_head);
    MTMD_LOG_INFO("%s: n_ff:               %d\n", func, hp.n_ff);
    MTMD_LOG_INFO("%s: n_layer:            %d\n", func, hp.n_layer);
    MTMD_LOG_INFO("%s: ffn_op:             %s\n", func, mtmd_ffn_op_name(hp.ffn_op));
    MTMD_LOG_INFO("%s: projection_dim:     %d\n", func, hp.projection_dim);
    if (modality == MTMD_MODALITY_VISION) {
        MTMD_LOG_INFO("\n--- vision hparams ---\n");
        MTMD_LOG_INFO("%s: image_size:         %d\n", func, hp.image_size);
        MTMD_LOG_INFO("%s: patch_size:         %d\n", func, hp.patch_size);
        MTMD_LOG_INFO("%s: has_llava_proj:     %d\n", func, (int) hp.has_llava_proj);
        MTMD_LOG_INFO("%s: minicpmv_version:   %d\n", func, hp.minicpmv_version);
        MTMD_LOG_INFO("%s: n_merge:            %d\n", func, hp.n_merge);
        MTMD_LOG_INFO("%s: n_wa_pattern: %d\n", func, hp.n_wa_pattern);
        if (!hp.wa_layer_indexes.empty()) {
            MTMD_LOG_INFO("%s: wa_layer_indexes:  ", func);
            // The list is put together from several log calls on one line, which the separate
            // newline call closes.
            for (const int32_t i : hp.wa_layer_indexes) {
                MTMD_LOG_INFO("%d ", i);
            }
            MTMD_LOG_INFO("\n");
        }
        // The "custom value" mark comes from the caller's token limits, which
        // mtmd_model_load_modality stores in the record before calling this function.
        if (hp.image_min_pixels > 0) {
            MTMD_LOG_INFO("%s: image_min_pixels:   %d%s\n", func, hp.image_min_pixels,
                          hp.custom_image_min_tokens >= 1 ? " (custom value)" : "");
        }
        if (hp.image_max_pixels > 0) {
            MTMD_LOG_INFO("%s: image_max_pixels:   %d%s\n", func, hp.image_max_pixels,
                          hp.custom_image_max_tokens >= 1 ? " (custom value)" : "");
        }
        if (hp.preproc_max_tiles > 0) {
            MTMD_LOG_INFO("%s: preproc_tiles:      %d - %d\n", func, hp.preproc_min_tiles, hp.preproc_max_tiles);
        }
    } else if (modality == MTMD_MODALITY_AUDIO) {
        MTMD_LOG_INFO("\n--- audio hparams ---\n");
        MTMD_LOG_INFO("%s: n_mel_bins:         %d\n", func, hp.n_mel_bins);
        MTMD_LOG_INFO("%s: proj_stack_factor:  %d\n", func, hp.proj_stack_factor);
        MTMD_LOG_INFO("%s: audio_chunk_len:    %d\n", func, hp.audio_chunk_len);
        MTMD_LOG_INFO("%s: audio_sample_rate:  %d\n", func, hp.audio_sample_rate);
        MTMD_LOG_INFO("%s: audio_n_fft:        %d\n", func, hp.audio_n_fft);
        MTMD_LOG_INFO("%s: audio_window_len:   %d\n", func, hp.audio_window_len);
        MTMD_LOG_INFO("%s: audio_hop_len:      %d\n", func, hp.audio_hop_len);
    }
    MTMD_LOG_INFO("\n");
    // This is the total for the file, so loading two encoders from one file logs the same size
    // twice.
    MTMD_LOG_INFO("%s: model size:         %.2f MiB\n", func, (double) loader.model_size / 1024.0 / 1024.0);
    MTMD_LOG_INFO("%s: metadata size:      %.2f MiB\n", func,
                  (double) context_mem_size(loader.ctx_meta.get()) / 1024.0 / 1024.0);
}

// Builds one encoder's model: caller's limits, hyper-parameters, tensors, then the voice check.
// The tensors come after the hyper-parameters, which settle the projector type. If a step throws,
// the owning pointer frees the unfinished model.
mtmd_model_ptr mtmd_model_load_modality::operator()(mtmd_modality modality) const {
    mtmd_model_ptr model(new mtmd_model());
    model->hparams.custom_image_min_tokens = params.image_min_tokens;
    model->hparams.custom_image_max_tokens = params.image_max_tokens;
    load_hparams(loader, *model, modality);
    loader.load_tensors(*model, buft, params.no_alloc);
    const std::string & voice = model->hparams.gen_default_voice;
    // No default voice is fine. A named one must be among the model's voices, which are searched
    // only after load_tensors has run.
    if (!voice.empty() && model->voices.find(voice) == model->voices.end()) {
        refuse(
            mtmd_string_format("%s: default voice \"%s\" is not a predefined voice\n", "operator ()", voice.c_str()));
    }
    return model;
}

// One loader serves the encoders in turn, so the file is opened once. Pointers of encoders that
// are not loaded stay empty, and a refusal in one encoder fails the whole call.
mtmd_models mtmd_model_load_all(const char * path, const mtmd_model_load_params & params,
                                nabla_backend_buffer_type_t buft) {
    mtmd_model_loader loader(path, false, params.progress_callback, params.progress_callback_user_data);
    const mtmd_model_load_modality load{params, loader, buft};
    mtmd_models models;
    if (loader.has_vision) {
        models.vision = load(MTMD_MODALITY_VISION);
    }
    // Vision has to be loaded first, because this test reads its projector type. Next to a
    // GEMMA3NV vision encoder the audio encoder is left out, and models.audio stays empty although
    // the file announces it.
    if (loader.has_audio && !(models.vision && models.vision->proj_type == PROJECTOR_TYPE_GEMMA3NV)) {
        models.audio = load(MTMD_MODALITY_AUDIO);
    }
    if (loader.has_gen_audio) {
        models.gen = load(MTMD_MODALITY_GEN_AUDIO);
    }
    return models;
}

// Opens the file in header-only mode, so no model record is built and no tensor is walked. A file
// that cannot be opened throws here just as in a full load.
mtmd_model_caps mtmd_model_read_caps(const char * path) {
    const mtmd_model_loader loader(path, true);
    mtmd_model_caps caps;
    caps.has_vision = loader.has_vision;
    caps.has_audio = loader.has_audio;
    caps.has_gen_audio = loader.has_gen_audio;
    return caps;
}
