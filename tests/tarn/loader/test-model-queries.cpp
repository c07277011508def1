// Queries of a loaded model: metadata accessors, chat template lookup, token-embedding rows,
// index checks, per-layer rotary settings and the description printout.
#include "loader/tarn-model.h"

#include "nabla-alloc.h"
#include "nabf-writer.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A model read from the file the way the load sequence reads it, without its tensor stage.
tarn_model_ptr load_model(const nabf_writer & w) {
    // The loader, the temporary directory and the log capture are locals, so the returned model
    // outlives all of them and later queries must work from what it has already taken in. Locals
    // go in reverse order, so the loader is gone before the directory that holds its file.
    stand_in_classes classes({tarn_arch_from_string("tarn"), tarn_arch_from_string("deepseek4")});
    model_dir dir;
    tarn_log_capture quiet;
    auto ml = open_model(dir.write(w, "m.nabf"));
    tarn_model_ptr model = tarn_model_create_for_loader(*ml, tarn_model_default_params());
    // The tensor stage is left out, so the model comes back with metadata, hyperparameters and
    // vocabulary but no token-embedding table and no devices. Tests that need a table or
    // particular layers put them in by hand.
    model->load_hparams(*ml);
    model->load_vocab(*ml);
    model->load_stats(*ml);
    return model;
}

// The capture lasts only for this call and the lines are returned by value, so a test can print
// again after changing the model and compare fresh output.
std::vector<std::string> printout(const tarn_model & model) {
    tarn_log_capture log;
    model.print_info();
    return log.lines();
}

// Whole-line equality, including the padding before the equals sign and the final newline. A
// change of column width in the printout therefore fails these tests just as a wrong value does.
bool has_line(const std::vector<std::string> & lines, const std::string & text) {
    for (const std::string & l : lines) {
        if (l == text) {
            return true;
        }
    }
    return false;
}

}   // namespace

TEST(ModelQueries, MetadataByIndex) {
    nabf_writer w = tarn_model_writer();
    w.add_str("general.name", "a-rather-long-model-name");
    tarn_model_ptr model = load_model(w);
    const int32_t n = tarn_model_meta_count(model.get());
    ASSERT_EQ(n, 7);   // five scalars, the tokenizer kind and the name; the token list is an array

    // Also has to hold each key in full, because the loop feeds the copied key back into the
    // lookup by name.
    char buf[64];
    bool seen_name = false;
    for (int32_t i = 0; i < n; i++) {
        ASSERT_GT(tarn_model_meta_key_by_index(model.get(), i, buf, sizeof(buf)), 0);
        const std::string key = buf;
        char val[64];
        char by_key[64];
        // Reading by index and reading by key must agree on both the returned length and the text,
        // so the two lookups are checked against each other without fixing any order of the
        // entries.
        EXPECT_EQ(tarn_model_meta_val_str_by_index(model.get(), i, val, sizeof(val)),
                  tarn_model_meta_val_str(model.get(), key.c_str(), by_key, sizeof(by_key)));
        EXPECT_STREQ(val, by_key);
        seen_name = seen_name || key == "general.name";
    }
    EXPECT_TRUE(seen_name);

    // one past the end: an empty text and -1; with no room nothing at all is written
    memset(buf, 'x', sizeof(buf));
    // The buffer is filled with 'x' first, so a terminator in the first byte can only come from
    // the failed call.
    EXPECT_EQ(tarn_model_meta_key_by_index(model.get(), n, buf, sizeof(buf)), -1);
    EXPECT_EQ(buf[0], '\0');
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(tarn_model_meta_key_by_index(model.get(), n, buf, 0), -1);
    // Both zero-size calls, one past the end and one before the start, share the single check of
    // the first byte that follows.
    EXPECT_EQ(tarn_model_meta_val_str_by_index(model.get(), -1, buf, 0), -1);
    EXPECT_EQ(buf[0], 'x');

    // a value longer than the buffer is cut and the result is its full length
    memset(buf, 'x', sizeof(buf));
    // Size 5 leaves four characters plus the terminator, hence "a-ra", while the result stays 24.
    // A result not smaller than the buffer size means the text was cut, and the full name needs 25
    // bytes.
    EXPECT_EQ(tarn_model_meta_val_str(model.get(), "general.name", buf, 5), 24);
    EXPECT_STREQ(buf, "a-ra");
    // With size 0 the call only reports the length, so a caller can ask first and then allocate.
    EXPECT_EQ(tarn_model_meta_val_str(model.get(), "general.name", buf, 0), 24);
    EXPECT_EQ(tarn_model_meta_val_str(model.get(), "no.such.key", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
}

TEST(ModelQueries, ArraysOnlyForSpeechDictionaries) {
    nabf_writer w = tarn_model_writer();
    w.add_arr("tokenizer.tts_dict.words", std::vector<std::string>{"alpha", "beta"});
    tarn_model_ptr model = load_model(w);
    EXPECT_EQ(tarn_model_meta_arr_count(model.get(), "tokenizer.tts_dict.words"), 2);
    EXPECT_STREQ(tarn_model_meta_arr_str(model.get(), "tokenizer.tts_dict.words", 1), "beta");
    // Index 2 equals the count and is the first invalid one; together with -1 it checks both ends
    // of the range.
    EXPECT_EQ(tarn_model_meta_arr_str(model.get(), "tokenizer.tts_dict.words", 2), nullptr);
    EXPECT_EQ(tarn_model_meta_arr_str(model.get(), "tokenizer.tts_dict.words", -1), nullptr);
    EXPECT_EQ(tarn_model_meta_arr_count(model.get(), "tarn.block_count"), -1);         // a scalar
    EXPECT_EQ(tarn_model_meta_arr_count(model.get(), "tokenizer.nabla.tokens"), -1);   // another array
    EXPECT_EQ(tarn_model_meta_arr_str(model.get(), "tarn.block_count", 0), nullptr);

    EXPECT_STREQ(tarn_model_meta_key_str(TARN_MODEL_META_KEY_SAMPLING_SEQUENCE), "general.sampling.sequence");
    EXPECT_STREQ(tarn_model_meta_key_str(TARN_MODEL_META_KEY_SAMPLING_MIROSTAT_ETA), "general.sampling.mirostat_eta");
    // The enum is cast from plain integers here: a value without a key name must give null,
    // whether it is too large or negative.
    EXPECT_EQ(tarn_model_meta_key_str((tarn_model_meta_key) 12), nullptr);
    EXPECT_EQ(tarn_model_meta_key_str((tarn_model_meta_key) -1), nullptr);
}

TEST(ModelQueries, ChatTemplateAndItsBuiltInFallback) {
    nabf_writer w = tarn_model_writer();
    w.add_str("tokenizer.chat_template.tool_use", "{{ tools }}");
    tarn_model_ptr model = load_model(w);
    // A named template is found under the base key, a dot and the name, here "tool_use".
    EXPECT_STREQ(tarn_model_chat_template(model.get(), "tool_use"), "{{ tools }}");

    // One case of the built-in fallback. Each failing row differs from the first in a single
    // field, so each condition is tested alone: no requested name, the Tekken pre-tokenizer and 40
    // layers.
    struct row {
        int pre_type;
        size_t n_layers;
        const char * name;
        const char * expected;
    };
    const row rows[] = {
        {TARN_VOCAB_PRE_TYPE_TEKKEN, 40, nullptr, "mistral-v7-tekken"},
        {TARN_VOCAB_PRE_TYPE_TEKKEN, 40, "other", nullptr},
        {TARN_VOCAB_PRE_TYPE_TEKKEN, 39, nullptr, nullptr},
        {TARN_VOCAB_PRE_TYPE_GPT_2, 40, nullptr, nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.n_layers);
        model->vocab.pimpl->pre_type = (tarn_vocab_pre_type) r.pre_type;
        // Only this vector's size changes between the 40 and 39 rows; the hyperparameters stay as
        // loaded. The fallback therefore depends on the number of layer records, not on the block
        // count from the file.
        model->layers.assign(r.n_layers, tarn_layer{});
        const char * got = tarn_model_chat_template(model.get(), r.name);
        EXPECT_EQ(got == nullptr, r.expected == nullptr);
        if (got != nullptr && r.expected != nullptr) {
            EXPECT_STREQ(got, r.expected);
        }
    }
    // a template in the file wins over the fallback
    nabf_writer with_template = tarn_model_writer();
    with_template.add_str("tokenizer.chat_template", "{{ messages }}");
    tarn_model_ptr other = load_model(with_template);
    // Tekken and 40 layers would select the built-in name, so getting the file's text shows which
    // source is asked first.
    other->vocab.pimpl->pre_type = TARN_VOCAB_PRE_TYPE_TEKKEN;
    other->layers.assign(40, tarn_layer{});
    EXPECT_STREQ(tarn_model_chat_template(other.get(), nullptr), "{{ messages }}");
}

namespace {

// Gives the model a token-embedding table of n_tokens rows of n_embd values (value = 10 * row + col)
// in a CPU buffer that the model owns.
void add_tok_embd(tarn_model & model, nabla_type type, int64_t n_embd, int64_t n_tokens) {
    // Room for two tensor records only. The values live in the backend buffer allocated below, not
    // in this context.
    struct nabla_init_params ip = {nabla_tensor_overhead() * 2, nullptr, true};
    tarn_model_impl::ctx_bufs cb;
    cb.ctx.reset(nabla_init(ip));
    struct nabla_tensor * t = nabla_new_tensor_2d(cb.ctx.get(), type, n_embd, n_tokens);
    // The tensor has to exist before this call, which allocates for the tensors already in the
    // context, and the values can be set only afterwards.
    cb.bufs.emplace_back(nabla_backend_alloc_ctx_tensors_from_buft(cb.ctx.get(), nabla_backend_cpu_buffer_type()));
    std::vector<float> values(n_embd * n_tokens);
    for (size_t i = 0; i < values.size(); i++) {
        // With 4 values per row, index 11 is row 2, column 3, and gets 10 * 2 + 3 = 23. Each value
        // thus tells which row and column it was copied from.
        values[i] = (float) (10 * (i / n_embd) + i % n_embd);
    }
    if (type == NABLA_TYPE_F32) {
        nabla_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    } else {
        std::vector<nabla_fp16_t> half(values.size());
        for (size_t i = 0; i < values.size(); i++) {
            // Small whole numbers like these are exact in half precision, so the test can compare
            // both types with plain equality.
            half[i] = nabla_fp32_to_fp16(values[i]);
        }
        nabla_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(nabla_fp16_t));
    }
    model.tok_embd = t;
    // The model keeps only a raw pointer to the tensor, so context and buffer must move into its
    // own list; otherwise both would be freed when this function returns.
    model.pimpl->ctxs_bufs.push_back(std::move(cb));
}

}   // namespace

TEST(ModelQueries, TokenEmbeddingRows) {
    // Both storage types must give the same floats, so the half-precision pass also covers the
    // conversion on the way out.
    for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
        SCOPED_TRACE(nabla_type_name(type));
        tarn_model_ptr model = load_model(tarn_model_writer("tarn", 2, 3));
        std::vector<float> dst(16, -1.0f);
        const tarn_token ids[] = {2, 0};
        EXPECT_EQ(tarn_model_copy_tok_embd_rows(model.get(), ids, 2, dst.data()), 0u);   // no table yet
        add_tok_embd(*model, type, 4, 3);

        // The result counts floats, not rows: two rows of 4 give 8. Rows arrive in the order of
        // the ids, so row 2 comes before row 0.
        EXPECT_EQ(tarn_model_copy_tok_embd_rows(model.get(), ids, 2, dst.data()), 8u);
        EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 8), (std::vector<float>{20, 21, 22, 23, 0, 1, 2, 3}));

        // a bad id stops the copy: the rows before it stay written, the ones after are not touched
        std::fill(dst.begin(), dst.end(), -1.0f);
        // Rows run from 0 to 2, so id 3 is the first bad one. Row 1 is already written by then,
        // which means a result of 0 does not promise an untouched destination.
        const tarn_token bad[] = {1, 3, 0};
        EXPECT_EQ(tarn_model_copy_tok_embd_rows(model.get(), bad, 3, dst.data()), 0u);
        EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 4), (std::vector<float>{10, 11, 12, 13}));
        EXPECT_EQ(dst[4], -1.0f);
        EXPECT_EQ(dst[8], -1.0f);
        const tarn_token negative[] = {-1};
        EXPECT_EQ(tarn_model_copy_tok_embd_rows(model.get(), negative, 1, dst.data()), 0u);
        EXPECT_EQ(tarn_model_copy_tok_embd_rows(model.get(), nullptr, 1, dst.data()), 0u);

        // A null destination asks for the size alone, 3 rows of 4 values; the second call with a
        // buffer returns the same 12 and fills it.
        EXPECT_EQ(tarn_model_aux_embd_size(model.get(), nullptr), 12u);
        std::vector<float> all(12);
        EXPECT_EQ(tarn_model_aux_embd_size(model.get(), all.data()), 12u);
        EXPECT_EQ(all[11], 23.0f);
    }
}

TEST(ModelQueries, OutOfRangeIndicesGiveNull) {
    nabf_writer w = tarn_model_writer();
    // The two label lists differ in length and text, so a mix-up between them would show in the
    // count as well as in the label.
    w.add_arr("tarn.decision.labels", std::vector<std::string>{"yes", "no"});
    w.add_arr("tarn.classifier.output_labels", std::vector<std::string>{"pos"});
    tarn_model_ptr model = load_model(w);
    EXPECT_EQ(tarn_model_get_device(model.get(), -1), nullptr);
    EXPECT_EQ(tarn_model_get_device(model.get(), 0), nullptr);
    EXPECT_EQ(tarn_model_n_devices(model.get()), 0u);
    // the labels come from the decision labels, not the classifier's
    ASSERT_EQ(model->decision_labels.size(), 2u);
    EXPECT_STREQ(tarn_model_cls_label(model.get(), 1), "no");
    EXPECT_EQ(tarn_model_cls_label(model.get(), 2), nullptr);
    EXPECT_EQ(tarn_model_cls_label(model.get(), (uint32_t) -1), nullptr);
    // no layer has a device yet
    EXPECT_THROW(model->select_buft(0), std::out_of_range);
}

TEST(ModelQueries, ShapeQueries) {
    tarn_model_ptr model = load_model(tarn_model_writer("tarn", 32));
    EXPECT_EQ(tarn_model_n_layer(model.get()), 32u);
    EXPECT_EQ(tarn_model_n_embd(model.get()), 8u);
    EXPECT_EQ(tarn_model_n_ctx_train(model.get()), 128u);
    // One more than the 32 blocks, whereas the count of main weight layers on the next line stays
    // at 32.
    EXPECT_EQ(tarn_model_n_gpu_layers(model.get()), 33);
    EXPECT_EQ(tarn_model_n_main_weight_layers(model.get()), 32);
    EXPECT_TRUE(tarn_model_has_decoder(model.get()));
    EXPECT_FALSE(tarn_model_has_encoder(model.get()));
    EXPECT_EQ(tarn_model_dflash_kind(model.get()), -1);
    EXPECT_EQ(tarn_model_dflash_target_layers(model.get()), nullptr);

    model->hparams.n_swa = 128;
    EXPECT_EQ(tarn_model_n_swa(model.get()), 128u);
    stand_in_arch_model deepseek4(tarn_model_default_params());
    deepseek4.arch = tarn_arch_from_string("deepseek4");
    // The same window size is set on both models, so the 0 below comes from the architecture and
    // not from the hyperparameter.
    deepseek4.hparams.n_swa = 128;
    EXPECT_EQ(tarn_model_n_swa(&deepseek4), 0u);
}

TEST(ModelQueries, RopeParametersPerLayer) {
    stand_in_arch_model model(tarn_model_default_params());
    tarn_hparams & hp = model.hparams;
    hp.n_layer_all = 3;
    // Cleared first so that exactly layers 0 and 2 rotate. Layer 0 uses full attention, layer 1
    // has no rotation and layer 2 uses the sliding window, one layer for each case.
    hp.rope_layers = {};
    hp.rope_layers[0] = 1;
    hp.rope_layers[2] = 1;
    hp.swa_layers[2] = 1;
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    // Full and sliding-window values differ throughout, and the base and scale in the context
    // parameters differ from both, so each expected number points to one source.
    hp.n_rot_full = 64;
    hp.n_rot_swa = 32;
    hp.n_embd_head_k_full = 128;
    hp.n_embd_head_k_swa = 64;
    hp.freq_base_swa = 10000.0f;
    hp.freq_scale_swa = 0.5f;
    hp.rope_type = TARN_ROPE_TYPE_NORM;
    hp.n_ctx_orig_yarn = 4096;
    model.layers.resize(3);
    struct nabla_tensor * long_factors = (struct nabla_tensor *) &hp;   // only compared
    // A second distinct address is all that is needed. Neither pointer refers to a tensor, so the
    // code under test may pass them on but must not read through them.
    struct nabla_tensor * short_factors = long_factors + 1;
    model.layers[0].rope_long = long_factors;
    model.layers[0].rope_short = short_factors;

    tarn_rope_cparams cp;
    cp.n_ctx_seq = 8192;
    cp.rope_freq_base = 500000.0f;
    cp.rope_freq_scale = 0.25f;
    cp.n_ctx_orig_yarn = 4096;
    cp.yarn_ext_factor = 1.0f;
    cp.yarn_attn_factor = 1.5f;
    cp.yarn_beta_fast = 32.0f;
    cp.yarn_beta_slow = 1.0f;

    // A full-attention layer takes its dimensions from the hyperparameters, but its base and scale
    // from the context parameters.
    const tarn_rope_params full = model.layer_attn_params(cp, 0);
    EXPECT_EQ(full.n_dims, 64);
    EXPECT_EQ(full.n_offs, 0);
    EXPECT_EQ(full.freq_base, 500000.0f);
    EXPECT_EQ(full.freq_scale, 0.25f);
    EXPECT_EQ(full.n_ctx_orig, 4096);
    EXPECT_EQ(full.attn_factor, 1.5f);
    EXPECT_EQ(full.factors, long_factors);   // the sequence is longer than the original context
    // At exactly the original context length the short factors apply; the long ones need a
    // sequence strictly longer than 4096.
    cp.n_ctx_seq = 4096;
    EXPECT_EQ(model.layer_attn_params(cp, 0).factors, short_factors);

    EXPECT_EQ(model.layer_attn_params(cp, 1).n_dims, 0);   // no rotary embedding on this layer

    // A sliding-window layer takes dimensions, base and scale from the window's own
    // hyperparameters and ignores the base and scale of the context.
    const tarn_rope_params swa = model.layer_attn_params(cp, 2);
    EXPECT_EQ(swa.n_dims, 32);
    EXPECT_EQ(swa.freq_base, 10000.0f);
    EXPECT_EQ(swa.freq_scale, 0.5f);

    // latent attention offsets the rotated part; the alternative record drops the offset, the
    // sliding-window values and the factors, and always rotates NeoX-style
    hp.n_lora_kv = 16;
    // The window's key size is 64 and 32 of it rotate, so the rotated part starts at 64 - 32 = 32.
    // Without latent attention the offset was 0, as layer 0 showed.
    EXPECT_EQ(model.layer_attn_params(cp, 2).n_offs, 32);
    const tarn_rope_params alt = model.layer_attn_params_alt(cp, 2);
    EXPECT_EQ(alt.mode, TARN_ROPE_TYPE_NEOX);
    EXPECT_EQ(alt.n_offs, 0);
    EXPECT_EQ(alt.n_dims, 32);
    EXPECT_EQ(alt.freq_base, 500000.0f);
    EXPECT_EQ(alt.freq_scale, 0.25f);
    // Checked on layer 0 because it is the one with factors set; a null from layer 2 would prove
    // nothing.
    EXPECT_EQ(model.layer_attn_params_alt(cp, 0).factors, nullptr);
}

TEST(ModelQueries, PrintoutPerLayerCounts) {
    tarn_model_ptr model = load_model(tarn_model_writer("tarn", 3));
    std::vector<std::string> lines = printout(*model);
    // Equal counts in all layers are printed as one number; the bracketed list appears only once
    // they differ.
    EXPECT_TRUE(has_line(lines, "print_info: n_head                = 2\n"));
    EXPECT_TRUE(has_line(lines, "print_info: arch                  = tarn\n"));
    EXPECT_TRUE(has_line(lines, "print_info: vocab_only            = 0\n"));
    EXPECT_TRUE(has_line(lines, "print_info: n_layer               = 3\n"));

    model->hparams.n_head_arr[1] = 4;
    // Entries past the third are now zero, yet the line must still show a single 1, so only the
    // layers the model has may take part in the comparison.
    model->hparams.n_head_kv_arr = {};
    model->hparams.n_head_kv_arr[0] = 1;
    model->hparams.n_head_kv_arr[1] = 1;
    model->hparams.n_head_kv_arr[2] = 1;
    lines = printout(*model);
    EXPECT_TRUE(has_line(lines, "print_info: n_head                = [2, 4, 2]\n"));
    EXPECT_TRUE(has_line(lines, "print_info: n_head_kv             = 1\n"));
    // the vocabulary's block ends the printout
    EXPECT_NE(lines.back().find("max token length"), std::string::npos);
}

TEST(ModelQueries, PrintoutParameterCountUnits) {
    tarn_model_ptr model = load_model(tarn_model_writer());
    // The rows sit on and just below the unit limits. The unit is chosen from the exact count
    // before rounding: 999999999999 is below 10^12, so it stays in billions, and two decimals
    // round 999.999999999 up to 1000.00. Below a million the unit is K, even for zero.
    const struct {
        uint64_t n;
        const char * text;
    } rows[] = {
        {2500000000000ull, "2.50 T"},
        {1000000000000ull, "1.00 T"},
        {999999999999ull, "1000.00 B"},
        {1000000000ull, "1.00 B"},
        {1000000ull, "1.00 M"},
        {999999ull, "1000.00 K"},
        {1500ull, "1.50 K"},
        {0ull, "0.00 K"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.n);
        // Set directly, since no tensors were loaded to count; the model can then be reused for
        // every row.
        model->pimpl->n_elements = r.n;
        EXPECT_TRUE(has_line(printout(*model), std::string("print_info: model params          = ") + r.text + "\n"));
    }
}
