// The hyper-parameter rules of the audio encoders and speech generators: the values every type
// ends with, the staged-encoder bounds of vibevoice_asr, and the refusals of bad keys.
#include "loader/mtmd-model.h"

#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The initialiser registers the environment before main runs, as it must be in place before the
// tests start. GoogleTest takes ownership and deletes it, so the pointer is kept only to have
// something to initialise.
const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// Any name other than audio and vision counts as a generator, so a misspelt modality would
// silently end up there.
mtmd_modality modality_of(const std::string & name) {
    return name == "audio" ? MTMD_MODALITY_AUDIO : name == "vision" ? MTMD_MODALITY_VISION : MTMD_MODALITY_GEN_AUDIO;
}

// A file with one model of the type, changed by `edit` before it is written.
projector_file rule_file(const std::string & type, const std::function<void(projector_file &)> & edit = nullptr) {
    projector_file f(5);
    f.add_model(projector_fixture_audio_type(type), projector_dims{});
    // The edit runs after the model has been added, so it can replace or erase the keys that
    // add_model wrote. A null function converts to false and leaves the file as the fixture made
    // it.
    if (edit) {
        edit(f);
    }
    return f;
}

// The model after load_hparams on the file's model of the type.
std::unique_ptr<mtmd_model> rules_of(const std::string & type, const projector_file & f) {
    // The rules are exercised through a real file on disk: it is written, opened by the loader and
    // deleted again whether loading succeeds or throws.
    const std::string path = f.write_temp("projector-audio-rules");
    std::unique_ptr<mtmd_model> m(new mtmd_model());
    try {
        // The loader lives inside the try block, so it is destroyed before either std::remove
        // below runs.
        mtmd_model_loader loader(path.c_str(), true);
        load_hparams(loader, *m, modality_of(projector_fixture_audio_type(type).modality));
    } catch (...) {
        // The file is deleted before the exception goes on, so the many refusal cases leave no
        // files behind. The bare throw keeps the original exception type, which rule_error relies
        // on.
        std::remove(path.c_str());
        throw;
    }
    std::remove(path.c_str());
    return m;
}

// Returns the message of the std::runtime_error that loading raised, or an empty string when the
// file loads. Tables can therefore use an empty expected text for "must load". An exception of
// another type is not caught here and fails the running test.
std::string rule_error(const std::string & type, const std::function<void(projector_file &)> & edit) {
    try {
        rules_of(type, rule_file(type, edit));
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

using field_get = double (*)(const mtmd_model &);
// Expands to one map entry: the field name as text and a lambda that reads it. The lambda captures
// nothing, so it converts to the plain function pointer field_get. The cast to double lets
// integers, floats, flags and enumerations share one table.
#define TARN_HP_FIELD(name)                                                 \
    {                                                                       \
#name, [](const mtmd_model & m) { return (double) m.hparams.name; } \
    }

// The fields the audio and generator rules set, each read as a number.
const std::map<std::string, field_get> & rule_fields() {
    // The map is built once, on first use. The last two entries are written out because those
    // values sit on the model itself and not in hparams. A rule that sets a numeric field missing
    // from this list goes unnoticed by EveryTypeEndsWithItsValues.
    static const std::map<std::string, field_get> fields = {
        TARN_HP_FIELD(audio_chunk_len),
        TARN_HP_FIELD(audio_sample_rate),
        TARN_HP_FIELD(audio_n_fft),
        TARN_HP_FIELD(audio_window_len),
        TARN_HP_FIELD(audio_hop_len),
        TARN_HP_FIELD(warmup_audio_size),
        TARN_HP_FIELD(rope_theta),
        TARN_HP_FIELD(ffn_op),
        TARN_HP_FIELD(eps),
        TARN_HP_FIELD(n_mel_bins),
        TARN_HP_FIELD(proj_stack_factor),
        TARN_HP_FIELD(attn_window_size),
        TARN_HP_FIELD(audio_conv_kernel_size),
        TARN_HP_FIELD(subsampling_factor),
        TARN_HP_FIELD(audio_chunk_size),
        TARN_HP_FIELD(audio_max_pos_emb),
        TARN_HP_FIELD(audio_proj_window_size),
        TARN_HP_FIELD(audio_proj_downsample_rate),
        TARN_HP_FIELD(audio_proj_n_head),
        TARN_HP_FIELD(audio_rope_dims),
        TARN_HP_FIELD(spk_n_layer),
        TARN_HP_FIELD(spk_n_head),
        TARN_HP_FIELD(rvq_num_quantizers),
        TARN_HP_FIELD(audio_local_block_count),
        TARN_HP_FIELD(audio_local_group_size),
        TARN_HP_FIELD(audio_receptive_field),
        TARN_HP_FIELD(seanet_n_stage),
        TARN_HP_FIELD(mimi_downsample),
        TARN_HP_FIELD(mimi_tfm_context),
        TARN_HP_FIELD(codec_tfm_n_layer),
        TARN_HP_FIELD(codec_tfm_n_embd),
        TARN_HP_FIELD(codec_tfm_width_b),
        TARN_HP_FIELD(codec_tfm_n_head),
        TARN_HP_FIELD(codec_tfm_n_head_kv),
        TARN_HP_FIELD(codec_tfm_eps),
        TARN_HP_FIELD(codec_tfm_rope_theta),
        TARN_HP_FIELD(codec_tfm_context),
        TARN_HP_FIELD(codec_n_up_blocks),
        TARN_HP_FIELD(codec_n_dac_blocks),
        TARN_HP_FIELD(codec_n_res_units),
        TARN_HP_FIELD(gen_n_codebooks),
        TARN_HP_FIELD(n_frames_w),
        TARN_HP_FIELD(gen_temp),
        TARN_HP_FIELD(gen_top_k),
        TARN_HP_FIELD(gen_penalty_repeat),
        TARN_HP_FIELD(gen_penalty_last_n),
        TARN_HP_FIELD(gen_aux_flag),
        TARN_HP_FIELD(gen_scalar),
        TARN_HP_FIELD(gen_spkenc_for_drama3),
        {"max_graph_nodes", [](const mtmd_model & m) { return (double) m.max_graph_nodes; }},
        {"flash_attn_auto", [](const mtmd_model & m) { return (double) m.flash_attn_auto; }},
    };
    return fields;
}
#undef TARN_HP_FIELD

// What a field holds before any rule: the record's defaults, the fixture's epsilon and mel bins,
// gelu_quick from the absent activation keys.
double before_rules(const std::string & field, mtmd_modality modality) {
    // Only starting values other than zero are listed. A field added to rule_fields whose default
    // is not zero needs an entry here too, or each type that leaves it alone will fail.
    static const std::map<std::string, double> values = {
        {"audio_chunk_len", -1},
        {"audio_sample_rate", -1},
        {"audio_n_fft", -1},
        {"audio_window_len", -1},
        {"audio_hop_len", -1},
        {"warmup_audio_size", 3000},
        {"ffn_op", 3},
        {"eps", 1e-5},
        {"codec_tfm_eps", 1e-5},
        {"codec_tfm_rope_theta", 1e4},
        {"gen_penalty_repeat", 1},
        {"gen_aux_flag", 1},
        {"max_graph_nodes", 8192},
        {"flash_attn_auto", 1},
    };
    // Mel bins depend on the modality: the audio fixture writes them to the file, while for a
    // generator the field is expected to stay 0.
    if (field == "n_mel_bins") {
        return modality == MTMD_MODALITY_AUDIO ? projector_dims{}.n_mel_bins : 0;
    }
    // A field that is not in the table is taken to start at 0, as rope_theta and the codec sizes
    // do.
    const auto it = values.find(field);
    return it == values.end() ? 0.0 : it->second;
}

// Only the differences from before_rules are listed. The fields left out are still compared,
// against their starting values.
struct rule_case {
    const char * type;
    std::map<std::string, double> set;   // fields the rule changes, with their values
};

// The audio front end (chunk seconds, rate, FFT, window, hop); -1 is left unset.
std::map<std::string, double> front(double c, double r, double f, double w, double h,
                                    std::map<std::string, double> more = {}) {
    const std::pair<const char *, double> fe[] = {{"audio_chunk_len", c},
                                                  {"audio_sample_rate", r},
                                                  {"audio_n_fft", f},
                                                  {"audio_window_len", w},
                                                  {"audio_hop_len", h}};
    // A -1 is left out of the map instead of being stored, and before_rules then supplies -1 for
    // that field. A 0 is a real value: front(0, 16000, -1, -1, -1) expects a chunk length of 0 and
    // leaves FFT, window and hop unset.
    for (const auto & p : fe) {
        if (p.second != -1) {
            more[p.first] = p.second;
        }
    }
    return more;
}

// Merges two sets of expectations, with b winning where both hold a key. That is how higgs_audio
// keeps the whisper values but replaces the chunk length of 30 with 4. The first map is taken by
// value, so the shared constants are not changed.
std::map<std::string, double> with(std::map<std::string, double> a, const std::map<std::string, double> & b) {
    for (const auto & kv : b) {
        a[kv.first] = kv.second;
    }
    return a;
}

// Some entries, such as codec_tfm_eps at 1e-5, equal the starting value. They make no difference
// to the comparison but record that the value belongs to this codec.
const std::map<std::string, double> k_qwen3tts_codec = {
    {"codec_tfm_n_layer", 8},    {"codec_tfm_n_embd", 512}, {"codec_tfm_width_b", 1024},   {"codec_tfm_n_head", 16},
    {"codec_tfm_n_head_kv", 16}, {"codec_tfm_eps", 1e-5},   {"codec_tfm_rope_theta", 1e4}, {"codec_tfm_context", 72},
    {"codec_n_up_blocks", 2},    {"codec_n_dac_blocks", 4}, {"codec_n_res_units", 3}};
// Shared by drama3_gen and fish_s2_gen, which expect the same codec. It differs from the one above
// in both widths and in a context of 128 instead of 72.
const std::map<std::string, double> k_drama3_codec = {
    {"codec_tfm_n_layer", 8},    {"codec_tfm_n_embd", 1024}, {"codec_tfm_width_b", 3072},   {"codec_tfm_n_head", 16},
    {"codec_tfm_n_head_kv", 16}, {"codec_tfm_eps", 1e-5},    {"codec_tfm_rope_theta", 1e4}, {"codec_tfm_context", 128},
    {"codec_n_up_blocks", 2},    {"codec_n_dac_blocks", 4},  {"codec_n_res_units", 3}};
// Used for both the speaker encoder and the generator of pockettts, so a change to one rule
// without the other fails a case. The warm-up size is not listed and is therefore expected to stay
// at 3000.
const std::map<std::string, double> k_pockettts = {
    {"audio_sample_rate", 24000}, {"seanet_n_stage", 3}, {"mimi_downsample", 16}, {"mimi_tfm_context", 250},
    {"rope_theta", 1e4},          {"gen_aux_flag", 1},   {"gen_scalar", -4}};
// Used for both moshi and moshi_gen. Unlike pockettts it has four stages instead of three and sets
// its own warm-up size.
const std::map<std::string, double> k_moshi = {{"audio_sample_rate", 24000}, {"seanet_n_stage", 4},
                                               {"mimi_downsample", 2},       {"mimi_tfm_context", 250},
                                               {"rope_theta", 1e4},          {"warmup_audio_size", 7680}};
// The common base of the whisper-style encoders: 30 second chunks at 16 kHz with a window of 400
// samples and a hop of 160. Types that need a stack factor or another chunk length add it through
// with().
const std::map<std::string, double> k_whisper = front(30, 16000, 400, 400, 160, {{"ffn_op", 1}});

TEST(AudioRules, EveryTypeEndsWithItsValues) {
    // One entry for each audio or generator type. Each model is loaded from the unedited fixture
    // file, so an expected value may come from a rule or from a key that the fixture writes.
    const std::vector<rule_case> cases = {
        {"inkling", front(0, 16000, 1600, 1600, 800, {{"warmup_audio_size", 4}})},
        {"gemma4a", front(0, 16000, 512, 320, 160, {{"eps", 1e-6}})},
        {"gemma4ua", front(0, 16000, -1, -1, -1, {{"eps", 1e-6}, {"n_mel_bins", 640}})},
        {"ultravox", with(k_whisper, {{"proj_stack_factor", 2}})},
        {"qwen2a", with(k_whisper, {{"proj_stack_factor", 2}})},
        {"qwen3a", k_whisper},
        {"glma", with(k_whisper, {{"proj_stack_factor", 2}})},
        {"higgs_audio", with(k_whisper, {{"audio_chunk_len", 4}, {"warmup_audio_size", 400}})},
        {"voxtral", with(k_whisper, {{"proj_stack_factor", 2}})},
        {"meralion", with(k_whisper, {{"proj_stack_factor", 2}})},
        {"musicflamingo", k_whisper},
        // ratios 2, 4, 5 with kernel 7 and depths 1, 0, 1: a field of 584 samples, rounded up to
        // the total stride 40
        {"vibevoice_asr", front(30, 24000, -1, -1, -1,
                                {{"n_mel_bins", 1},
                                 {"audio_conv_kernel_size", 7},
                                 {"audio_receptive_field", 600},
                                 {"warmup_audio_size", 720000 + 600}})},
        {"voxtral_rt", front(-1, 16000, 400, 400, 160,
                             {{"proj_stack_factor", 4},
                              {"attn_window_size", 750},
                              {"rope_theta", 1e6},
                              {"ffn_op", 2},
                              {"warmup_audio_size", 802}})},
        {"dots3note_a", front(60, 16000, 400, 400, 160, {{"rope_theta", 1e4}})},
        {"lfm2a", front(1, 16000, 512, 400, 160)},
        {"d1omni_a", front(1, 16000, 512, 400, 160)},
        {"lfm3a", front(0, 16000, 400, 400, 160, {{"attn_window_size", 64}, {"rope_theta", 1e6}})},
        {"parakeet", front(0, 16000, 512, 400, 160, {{"subsampling_factor", 8}, {"audio_conv_kernel_size", 9}})},
        {"granite_speech", front(0, 16000, 512, 400, 160,
                                 {{"audio_chunk_size", 200},
                                  {"audio_conv_kernel_size", 15},
                                  {"audio_max_pos_emb", 512},
                                  {"audio_proj_window_size", 15},
                                  {"audio_proj_downsample_rate", 5},
                                  {"audio_proj_n_head", 4}})},
        {"nemotron_transcribe", front(0, 16000, 512, 400, 160,
                                      {{"subsampling_factor", 8},
                                       {"audio_rope_dims", 4},
                                       {"spk_n_layer", 1},
                                       {"spk_n_head", 2},
                                       {"warmup_audio_size", 4800}})},
        {"mimo_audio", front(-1, 24000, 960, 960, 240,
                             {{"rvq_num_quantizers", 2},
                              {"ffn_op", 1},
                              {"rope_theta", 1e4},
                              {"attn_window_size", 16},
                              {"audio_local_block_count", 1},
                              {"audio_local_group_size", 4}})},
        {"qwen3tts_spkenc", front(-1, 24000, 1024, 1024, 256)},
        {"pockettts_spkenc", k_pockettts},
        {"moshi", k_moshi},
        {"zonos3_spkenc", front(-1, 16000, 512, 400, 160, {{"warmup_audio_size", 1000}})},
        {"voxcpm2_spkenc", front(-1, 16000, -1, -1, -1, {{"warmup_audio_size", 2560 * 63}})},
        {"fish_s2_spkenc", front(-1, 44100, -1, -1, -1,
                                 {{"warmup_audio_size", 2048 * 215},
                                  {"codec_tfm_n_head", 16},
                                  {"codec_tfm_n_head_kv", 16},
                                  {"codec_tfm_eps", 1e-5},
                                  {"codec_tfm_rope_theta", 1e4}})},
        {"muse-spark-audio",
         front(-1, 24000, -1, -1, -1, {{"n_mel_bins", 1}, {"audio_conv_kernel_size", 3}, {"warmup_audio_size", 8}})},
        {"chatterbox_spkenc", front(-1, 16000, 512, 400, 160)},
        {"qwen3tts_gen", with(k_qwen3tts_codec, {{"rope_theta", 1e6},
                                                 {"audio_sample_rate", 24000},
                                                 {"seanet_n_stage", 4},
                                                 {"mimi_downsample", 2},
                                                 {"mimi_tfm_context", 250},
                                                 {"n_frames_w", 72}})},
        {"pockettts_gen", k_pockettts},
        {"moshi_gen", k_moshi},
        {"soprano", {{"audio_sample_rate", 32000}, {"audio_hop_len", 512}}},
        {"kokoro", {{"audio_sample_rate", 24000}}},
        {"tiny_voca", {{"audio_sample_rate", 24000}}},
        {"lfm3a_gen", front(-1, 24000, 1280, 1280, 320,
                            {{"flash_attn_auto", 0},
                             {"rope_theta", 1e6},
                             {"codec_tfm_n_layer", 8},
                             {"codec_tfm_n_embd", 512},
                             {"codec_tfm_eps", 1e-5},
                             {"codec_tfm_rope_theta", 1e6},
                             {"codec_tfm_context", 30},
                             {"gen_n_codebooks", 6},
                             {"n_frames_w", 30},
                             {"gen_temp", 0.4},
                             {"gen_top_k", 0},
                             {"gen_penalty_repeat", 1.2},
                             {"gen_penalty_last_n", 64}})},
        {"drama3_gen", with(k_drama3_codec, {{"rope_theta", 1e6}, {"audio_sample_rate", 44100}})},
        {"fish_s2_gen", with(k_drama3_codec, {{"rope_theta", 1e6}, {"audio_sample_rate", 44100}})},
        {"zonos3_gen", {{"audio_sample_rate", 44100}}},
        {"minimax_music3_gen", {{"audio_sample_rate", 44100}}},
        {"yue2_gen", {{"audio_sample_rate", 48000}}},
        {"voxcpm2_gen", {{"audio_sample_rate", 48000}, {"max_graph_nodes", 65536}}},
        {"chatterbox", {{"audio_sample_rate", 24000}, {"max_graph_nodes", 65536}}},
    };
    // every audio and generator description is covered
    size_t described = 0;
    // Counts the fixture types that are not vision. Comparing the count with the table makes a
    // newly described type fail here until it gets a case of its own.
    for (const projector_type_desc & t : projector_fixture_types()) {
        described += t.modality != "vision";
    }
    EXPECT_EQ(cases.size(), described);
    for (const rule_case & c : cases) {
        SCOPED_TRACE(c.type);
        const mtmd_modality modality = modality_of(projector_fixture_audio_type(c.type).modality);
        std::unique_ptr<mtmd_model> m;
        // The load has to be fatal on failure, because the checks below dereference m.
        ASSERT_NO_THROW(m = rules_of(c.type, rule_file(c.type)));
        EXPECT_EQ(mtmd_projector_type_name(m->proj_type), c.type);
        // The comparison below walks over rule_fields and not over the case, so a misspelt name in
        // the case would be skipped without notice. This loop catches it.
        for (const auto & kv : c.set) {
            EXPECT_EQ(rule_fields().count(kv.first), 1u) << kv.first;
        }
        // Every known field is compared for every type, including those the case does not mention.
        // A rule that changes a field it should leave alone fails just like one that sets a wrong
        // value.
        for (const auto & f : rule_fields()) {
            const auto it = c.set.find(f.first);
            const double want = it == c.set.end() ? before_rules(f.first, modality) : it->second;
            // Both sides are narrowed to float because values such as 1e-6 may be stored in float
            // and would not equal the double constant. Whole numbers lose nothing: the largest,
            // 720600, is well below 2^24, and the tolerance of four float steps is under one
            // there.
            EXPECT_FLOAT_EQ((float) f.second(*m), (float) want) << f.first;
        }
    }
}

TEST(AudioRules, RulesSetTheirLists) {
    // Vectors do not fit the numeric table of rule_fields, so they are checked here. The lambda
    // returns its vector by value, which is needed because the model it came from is destroyed
    // when the return statement ends.
    const auto seanet = [](const char * type) { return rules_of(type, rule_file(type))->hparams.seanet_ratios; };
    // Four ratios here and three for pockettts agree with the seanet_n_stage values of 4 and 3 in
    // the table above.
    EXPECT_EQ(seanet("qwen3tts_gen"), (std::vector<int32_t>{4, 5, 6, 8}));
    EXPECT_EQ(seanet("pockettts_gen"), (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(seanet("pockettts_spkenc"), (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(seanet("moshi"), (std::vector<int32_t>{4, 5, 6, 8}));
    EXPECT_EQ(seanet("moshi_gen"), (std::vector<int32_t>{4, 5, 6, 8}));
    const auto strides = [](const char * type) { return rules_of(type, rule_file(type))->hparams.audio_patch_sizes; };
    // These strides multiply to 2560, the unit in which the warm-up size of this type is written
    // above, 2560 * 63.
    EXPECT_EQ(strides("voxcpm2_spkenc"), (std::vector<int32_t>{2, 5, 8, 8, 4}));
    // The product is 2048, which again is the unit of the expected warm-up size, 2048 * 215.
    EXPECT_EQ(strides("fish_s2_spkenc"), (std::vector<int32_t>{2, 4, 8, 8, 2, 2}));
    EXPECT_EQ(strides("vibevoice_asr"), (std::vector<int32_t>{2, 4, 5}));
    const std::unique_ptr<mtmd_model> vv = rules_of("vibevoice_asr", rule_file("vibevoice_asr"));
    // The depths add up to 2, the layer count of the fixture. Loading refuses a file in which the
    // two differ.
    EXPECT_EQ(vv->hparams.audio_depths, (std::vector<int32_t>{1, 0, 1}));
    const std::unique_ptr<mtmd_model> mimo = rules_of("mimo_audio", rule_file("mimo_audio"));
    // The list has one size for each of the two quantizers, and the pattern below has one entry
    // for each of the two layers. RefusalsOfBadKeys checks that other lengths are rejected.
    EXPECT_EQ(mimo->hparams.rvq_codebook_size, (std::vector<int32_t>{8, 6}));
    EXPECT_EQ(mimo->hparams.wa_pattern_mode, (std::vector<int32_t>{1, 1}));
    const std::unique_ptr<mtmd_model> muse = rules_of("muse-spark-audio", rule_file("muse-spark-audio"));
    EXPECT_EQ(muse->hparams.audio_hidden_sizes, (std::vector<int32_t>{8, 16}));
    EXPECT_EQ(muse->hparams.audio_depths, (std::vector<int32_t>{1, 1}));
}

// The vibevoice receptive field, worked by hand: the first stage's kernel at stride 1, each later
// stage's down-sampling kernel (twice its ratio) at the stride before it, every block's kernel at
// the stride after its stage, and the output kernel at the total stride; then rounded up to the
// total stride. The warm-up is the 30 s chunk at 24 kHz cut to the total stride, plus the field.
TEST(AudioRules, VibevoiceStagedEncoder) {
    // The first four members are written to the file as keys. The last two are the results
    // expected after loading, both in samples.
    struct stage_case {
        std::vector<int32_t> strides;
        std::vector<int32_t> depths;
        uint32_t kernel;
        uint32_t n_layer;
        int32_t receptive_field;
        int32_t warmup;
    };
    // Each term is a kernel length minus one, times the stride it runs at. In the second case the
    // ratio 4 has a kernel of 8 at stride 2 and adds 7 * 2 = 14. The chunk of 720000 samples is a
    // multiple of the total strides 2, 40, 9 and 6, so cutting it removes nothing in these cases.
    const stage_case cases[] = {
        // 2 + 2*2*1 + 2*2 = 10 at stride 2
        {{2}, {1}, 3, 1, 10, 720000 + 10},
        // 6 + 2*6*1 + 7*2 + 0 + 9*8 + 40*6*1 + 40*6 = 584 -> 600 at stride 40
        {{2, 4, 5}, {1, 0, 1}, 7, 2, 600, 720600},
        // 4 + 0 + 5*3 + 9*4*2 + 9*4 = 127 -> 135 at stride 9
        {{3, 3}, {0, 2}, 5, 2, 135, 720000 + 135},
        // 2 + 0 + 5*2 + 6*2*1 + 6*2 = 36 at stride 6
        {{2, 3}, {0, 1}, 3, 1, 36, 720000 + 36},
    };
    for (const stage_case & c : cases) {
        SCOPED_TRACE(c.receptive_field);
        // Capturing c by reference is fine, since rule_file calls the edit before it returns.
        const projector_file f = rule_file("vibevoice_asr", [&](projector_file & p) {
            p.set_arr_i32("clip.audio.patch_sizes", c.strides);
            p.set_arr_i32("clip.audio.depths", c.depths);
            p.set_u32("clip.audio.conv_kernel_size", c.kernel);
            // The layer count has to follow the depths, because a file whose depths do not add up
            // to it is refused before the field can be checked.
            p.set_u32("clip.audio.block_count", c.n_layer);
        });
        const std::unique_ptr<mtmd_model> m = rules_of("vibevoice_asr", f);
        EXPECT_EQ(m->hparams.audio_receptive_field, c.receptive_field);
        EXPECT_EQ(m->hparams.warmup_audio_size, c.warmup);
    }
}

TEST(AudioRules, RefusalsOfBadKeys) {
    // Several bounds share this one message, so those cases change a single property each to show
    // which bound they hit. Messages are compared whole, including the newline at the end.
    const std::string vibevoice = "load_hparams: invalid vibevoice audio hparams\n";
    struct refusal_case {
        const char * type;
        const char * what;
        std::function<void(projector_file &)> edit;
        std::string error;   // empty: loads
    };
    // Returns an edit that replaces all three vibevoice keys. The inner lambda copies the vectors
    // because it is stored in the table and runs long after this call has returned.
    const auto stages = [](std::vector<int32_t> strides, std::vector<int32_t> depths, uint32_t kernel) {
        return [=](projector_file & f) {
            f.set_arr_i32("clip.audio.patch_sizes", strides);
            f.set_arr_i32("clip.audio.depths", depths);
            f.set_u32("clip.audio.conv_kernel_size", kernel);
        };
    };
    // The key is captured as a pointer, which is valid here because the callers pass string
    // literals.
    const auto drop = [](const char * key) { return [=](projector_file & f) { f.erase_key(key); }; };
    // Limits are tested from both sides where possible: 16 stages load and 17 do not, and chunk
    // 8192 loads while 8193 does not. The long-field case sums to 63 + 64*63*2 + 127*64 + 127*4096
    // + 262144*63 = 17051519, so the message gives the length before it is rounded up. Its total
    // stride 2^18 stays within the 2^20 limit, which the case of four strides of 64 exceeds.
    const std::vector<refusal_case> cases = {
        {"ultravox", "no stack factor", drop("clip.audio.projector.stack_factor"),
         "Key not found: clip.audio.projector.stack_factor"},
        {"glma", "no stack factor", drop("clip.audio.projector.stack_factor"),
         "Key not found: clip.audio.projector.stack_factor"},
        {"voxtral", "no stack factor", drop("clip.audio.projector.stack_factor"),
         "Key not found: clip.audio.projector.stack_factor"},
        {"meralion", "no stack factor", drop("clip.audio.projector.stack_factor"),
         "Key not found: clip.audio.projector.stack_factor"},
        {"voxtral_rt", "no stack factor", drop("clip.audio.projector.stack_factor"),
         "Key not found: clip.audio.projector.stack_factor"},
        {"voxtral_rt", "no window", drop("clip.audio.window_size"), "Key not found: clip.audio.window_size"},
        {"qwen2a", "no stack factor", drop("clip.audio.projector.stack_factor"), ""},
        {"vibevoice_asr", "stride 65", stages({2, 65, 5}, {1, 0, 1}, 7), vibevoice},
        {"vibevoice_asr", "stride 0", stages({2, 0, 5}, {1, 0, 1}, 7), vibevoice},
        {"vibevoice_asr", "17 stages", stages(std::vector<int32_t>(17, 1), std::vector<int32_t>(17, 0), 7), vibevoice},
        {"vibevoice_asr", "16 stages",
         stages(std::vector<int32_t>(16, 1), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7), ""},
        {"vibevoice_asr", "no stage", stages({}, {}, 7), vibevoice},
        {"vibevoice_asr", "depth count", stages({2, 4, 5}, {1, 1}, 7), vibevoice},
        {"vibevoice_asr", "depth 65", stages({2, 4}, {65, 0}, 7), vibevoice},
        {"vibevoice_asr", "kernel 0", stages({2, 4, 5}, {1, 0, 1}, 0), vibevoice},
        {"vibevoice_asr", "kernel 65", stages({2, 4, 5}, {1, 0, 1}, 65), vibevoice},
        {"vibevoice_asr", "stride above 2^20", stages({64, 64, 64, 64}, {1, 0, 0, 1}, 3), vibevoice},
        {"vibevoice_asr", "mel bins", [](projector_file & f) { f.set_u32("clip.audio.num_mel_bins", 2); }, vibevoice},
        {"vibevoice_asr", "field too long", stages({64, 64, 64}, {2, 0, 0}, 64),
         "load_hparams: vibevoice receptive field of 17051519 samples is too long\n"},
        {"vibevoice_asr", "depth sum", stages({2, 4, 5}, {1, 1, 1}, 7),
         "load_hparams: sum of audio depths (3) does not match n_layer (2)\n"},
        {"vibevoice_asr", "no depths", drop("clip.audio.depths"), "Key not found: clip.audio.depths"},
        {"nemotron_transcribe", "subsampling 4 before the speaker blocks",
         [](projector_file & f) {
             // Both keys are bad here, and the expected message names the subsampling factor. That
             // pins the order of the checks: subsampling first, then the speaker blocks.
             f.set_u32("clip.audio.subsampling_factor", 4);
             f.set_u32("clip.audio.spk.block_count", 0);
         },
         "load_hparams: unsupported subsampling factor 4\n"},
        {"nemotron_transcribe", "no speaker block",
         [](projector_file & f) { f.set_u32("clip.audio.spk.block_count", 0); },
         "load_hparams: invalid speaker block count 0\n"},
        {"nemotron_transcribe", "more speaker blocks than tensors",
         [](projector_file & f) { f.set_u32("clip.audio.spk.block_count", 100000); },
         "load_hparams: invalid speaker block count 100000\n"},
        {"nemotron_transcribe", "no rope dims", drop("clip.audio.rope_dims"), "Key not found: clip.audio.rope_dims"},
        {"mimo_audio", "8 quantizers, 7 sizes",
         [](projector_file & f) {
             // The quantizer count goes up to 8 but only seven codebook sizes are given, so the
             // lengths disagree by one.
             f.set_u32("clip.audio.rvq.num_quantizers", 8);
             f.set_arr_i32("clip.audio.rvq.codebook_size", std::vector<int32_t>(7, 8));
         },
         "load_hparams: mimo_audio: clip.audio.rvq.codebook_size length (7) must equal clip.audio.rvq.num_quantizers "
         "(8)\n"},
        {"mimo_audio", "no quantizer key", drop("clip.audio.rvq.num_quantizers"),
         "load_hparams: mimo_audio: missing clip.audio.rvq.num_quantizers\n"},
        {"mimo_audio", "pattern length",
         [](projector_file & f) {
             // Three entries against the two layers of the fixture.
             f.set_arr_i32("clip.audio.wa_pattern_mode", {1, 0, 1});
         },
         "load_hparams: mimo_audio: clip.audio.wa_pattern_mode length (3) must equal n_layer (2)\n"},
        {"mimo_audio", "group size 0", [](projector_file & f) { f.set_u32("clip.audio.local_group_size", 0); },
         "load_hparams: mimo_audio: clip.audio.local_group_size must be > 0\n"},
        {"mimo_audio", "no window", drop("clip.audio.window_size"), "Key not found: clip.audio.window_size"},
        {"lfm3a", "window 0", [](projector_file & f) { f.set_u32("clip.audio.window_size", 0); },
         "load_hparams: invalid audio attention window 0\n"},
        {"lfm3a", "window 1", [](projector_file & f) { f.set_u32("clip.audio.window_size", 1); },
         "load_hparams: invalid audio attention window 1\n"},
        {"parakeet", "subsampling 4", [](projector_file & f) { f.set_u32("clip.audio.subsampling_factor", 4); },
         "load_hparams: condition hparams.subsampling_factor == 8 failed: subsampling_factor must match the conv "
         "strides in mtmd_graph_parakeet::build()\n"},
        {"parakeet", "even kernel", [](projector_file & f) { f.set_u32("clip.audio.conv_kernel_size", 8); },
         "load_hparams: condition hparams.audio_conv_kernel_size > 0 && hparams.audio_conv_kernel_size % 2 == 1 "
         "failed: audio_conv_kernel_size must be a positive odd integer\n"},
        {"granite_speech", "chunk 0", [](projector_file & f) { f.set_u32("clip.audio.chunk_size", 0); },
         "load_hparams: condition hparams.audio_chunk_size > 0 && hparams.audio_chunk_size <= 8192 failed\n"},
        {"granite_speech", "chunk 8193", [](projector_file & f) { f.set_u32("clip.audio.chunk_size", 8193); },
         "load_hparams: condition hparams.audio_chunk_size > 0 && hparams.audio_chunk_size <= 8192 failed\n"},
        {"granite_speech", "chunk 8192", [](projector_file & f) { f.set_u32("clip.audio.chunk_size", 8192); }, ""},
        {"granite_speech", "no projector heads", drop("clip.audio.projector.head_count"),
         "Key not found: clip.audio.projector.head_count"},
        {"muse-spark-audio", "hidden sizes of another count",
         [](projector_file & f) { f.set_arr_i32("clip.audio.hidden_sizes", {8}); },
         "load_hparams: condition hparams.audio_hidden_sizes.size() == n_stage failed\n"},
        {"muse-spark-audio", "two mel bins", [](projector_file & f) { f.set_u32("clip.audio.num_mel_bins", 2); },
         "load_hparams: condition hparams.n_mel_bins == 1 failed\n"},
        {"muse-spark-audio", "hidden size 0",
         [](projector_file & f) {
             // The list has the right length, so the check on the number of stages passes and the
             // one on each size is reached.
             f.set_arr_i32("clip.audio.hidden_sizes", {8, 0});
         },
         "load_hparams: condition hparams.audio_hidden_sizes[i] >= 1 failed\n"},
        {"muse-spark-audio", "depth sum",
         [](projector_file & f) {
             // Two stages are correct, but 1 + 2 = 3 layers do not match the 2 in the file.
             f.set_arr_i32("clip.audio.depths", {1, 2});
         },
         "load_hparams: sum of audio depths (3) does not match n_layer (2)\n"},
        {"muse-spark-audio", "product beyond 2^20",
         [](projector_file & f) {
             // All three lists get three entries and the depths still add up to 2, so no earlier
             // check fires. The ratios multiply to 1024 * 1024 * 2 = 2^21, twice the allowed
             // product.
             f.set_arr_i32("clip.audio.hidden_sizes", {8, 8, 8});
             f.set_arr_i32("clip.audio.patch_sizes", {1024, 1024, 2});
             f.set_arr_i32("clip.audio.depths", {1, 1, 0});
         },
         "mtmd_checked_dims_product: the audio downsampling ratios fail n >= 1 && n <= (1 << 20)\n"},
        {"ultravox", "301 mel bins", [](projector_file & f) { f.set_u32("clip.audio.num_mel_bins", 301); },
         "load_hparams: n_mel_bins (301) must be in range [1, 256]\n"},
        {"voxcpm2_spkenc", "301 mel bins", [](projector_file & f) { f.set_u32("clip.audio.num_mel_bins", 301); }, ""},
    };
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(std::string(c.type) + ": " + c.what);
        // A mismatch does not stop the loop, so one run reports every failing case. For a case
        // that should load, the failure shows the message it was refused with.
        EXPECT_EQ(rule_error(c.type, c.edit), c.error);
    }
}

// The stack factor is optional for four of the whisper-style types: absent it stays 0.
TEST(AudioRules, OptionalStackFactor) {
    for (const char * type : {"qwen2a", "qwen3a", "higgs_audio", "musicflamingo"}) {
        SCOPED_TRACE(type);
        // Loads the type with the given edit and returns only the stack factor.
        const auto stack = [&](const std::function<void(projector_file &)> & edit) {
            return rules_of(type, rule_file(type, edit))->hparams.proj_stack_factor;
        };
        // Absence has to be tolerated here, whereas RefusalsOfBadKeys expects ultravox, glma,
        // voxtral, meralion and voxtral_rt to fail without the same key.
        EXPECT_EQ(stack([](projector_file & f) { f.erase_key("clip.audio.projector.stack_factor"); }), 0);
        // The second load shows that the key is still read when present and not merely ignored.
        // The value 3 differs from the 2 and 4 that the table expects for other types.
        EXPECT_EQ(stack([](projector_file & f) { f.set_u32("clip.audio.projector.stack_factor", 3); }), 3);
    }
}

TEST(AudioRules, FileKeysOverrideGeneratorDefaults) {
    // The unedited file ends with 0.4, 0, 1.2 and 64 for these fields. The values written here
    // differ from those and from the starting values, so the test passes only if the keys in the
    // file win over the rule.
    const std::unique_ptr<mtmd_model> m = rules_of("lfm3a_gen", rule_file("lfm3a_gen", [](projector_file & f) {
                                                       f.set_f32("clip.gen.audio.sampling.temp", 0.7f);
                                                       f.set_i32("clip.gen.audio.sampling.top_k", 40);
                                                       f.set_f32("clip.gen.audio.sampling.penalty_repeat", 1.05f);
                                                       f.set_i32("clip.gen.audio.sampling.penalty_last_n", 32);
                                                   }));
    EXPECT_FLOAT_EQ(m->hparams.gen_temp, 0.7f);
    EXPECT_EQ(m->hparams.gen_top_k, 40);
    EXPECT_FLOAT_EQ(m->hparams.gen_penalty_repeat, 1.05f);
    EXPECT_EQ(m->hparams.gen_penalty_last_n, 32);
}

// The fish_s2 speaker encoder serves drama3 only when the file's generator is drama3.
TEST(AudioRules, FishSpeakerEncoderForDrama3) {
    // An empty gen_type stands for a file that names no generator at all.
    struct gen_case {
        const char * gen_type;
        int flag;
    };
    // The three files cover the matching generator, another generator that uses the same codec
    // values, and none. Only the first may raise the flag.
    for (const gen_case & c : {gen_case{"drama3_gen", 1}, gen_case{"fish_s2_gen", 0}, gen_case{"", 0}}) {
        SCOPED_TRACE(c.gen_type);
        const std::unique_ptr<mtmd_model> m =
            rules_of("fish_s2_spkenc", rule_file("fish_s2_spkenc", [&](projector_file & f) {
                         // Tests the first character, so the empty string leaves the key out
                         // instead of writing an empty name. Only the type key is added and no
                         // generator model, so the flag must follow from that key alone.
                         if (*c.gen_type) {
                             f.set_str("clip.gen.audio.projector_type", c.gen_type);
                         }
                     }));
        EXPECT_EQ(m->hparams.gen_spkenc_for_drama3, c.flag);
    }
}

}   // namespace
