// The last rows of the table: speech, diffusion, fine-tuning, results and debug programs, and the
// ready-made model rows that point the record at a known hub model with its serving settings.
#include "arg-options.h"

#include "params/speculative-types.h"

#include <strings.h>

#include <cmath>
#include <stdexcept>

// "auto" 0, "on" 1, "off" 2; anything else is refused with the row's own text.
static int32_t mode_word(const std::string & value, const char * refusal) {
    // The words are compared exactly, in lower case, so "ON" is refused. Automatic choice needs a
    // value of its own, because the reader of the setting must be able to tell "nobody decided"
    // from an explicit on or off.
    if (value == "auto") {
        return 0;
    }
    if (value == "on") {
        return 1;
    }
    if (value == "off") {
        return 2;
    }
    // The refusal names the option and comes from the caller, since four diffusion rows share this
    // function and a general message would not say which of them was wrong. Throwing here also
    // means that the caller's field keeps its earlier value.
    throw std::invalid_argument(refusal);
}

// Letter case is ignored, so "AdamW" gives 0 and "SGD" gives 1. An unknown name is reported
// through the return value 2 and not by an exception, so callers have to test for 2 before using
// the result. The name must not be null, because strcasecmp reads it at once.
int32_t common_optimizer_from_name(const char * name) {
    if (strcasecmp(name, "adamw") == 0) {
        return 0;
    }
    if (strcasecmp(name, "sgd") == 0) {
        return 1;
    }
    return 2;
}

static void set_hub_model(common_params & p, const char * repo, const char * file) {
    p.model.hf_repo = repo;
    // A null file means that the row names just the repository, and hf_file then keeps whatever it
    // held before. The test is also needed for the assignment itself, since a std::string cannot
    // be assigned from a null pointer.
    if (file != nullptr) {
        p.model.hf_file = file;
    }
}

// The serving settings shared by the code-completion models.
static void set_fim_serving(common_params & p) {
    // The ready-made rows use one port per family: 8011 for embeddings, 8012 here, 8013 for
    // gpt-oss and 8014 for vision. Servers of different families can thus run side by side on one
    // machine, while two code-completion models would ask for the same port. These are plain
    // assignments, so an option handled later can still change the port.
    p.port = 8012;
    // Physical and logical batch size are equal, so a full batch of 1024 tokens is processed in
    // one piece. Raising n_batch alone would make a full batch fall into several physical ones.
    p.n_ubatch = 1024;
    p.n_batch = 1024;
    p.n_ctx = 0;
    p.cache_reuse = 256;
}

// Names the small draft model in the same fields that the draft repository and draft file options
// write, so one of those options handled later replaces it. The two rows that pair a large model
// with a draft share it, which keeps their draft model the same.
static void set_fim_draft(common_params & p) {
    p.speculative.draft.model.hf_repo = "nabla-org/Qwen2.5-Coder-0.5B-Q8_0-NABF";
    p.speculative.draft.model.hf_file = "qwen2.5-coder-0.5b-q8_0.nabf";
}

static void set_gpt_oss_serving(common_params & p) {
    p.port = 8013;
    // Here the logical batch is much larger than the physical one: 32768 / 2048 makes 16 physical
    // batches for a full logical batch. The physical size is the one to lower when memory is
    // short.
    p.n_ubatch = 2048;
    p.n_batch = 32768;
    p.n_parallel = 2;
    // The context is 2 times 131072, so when it is shared evenly the two parallel sequences set
    // above have 131072 tokens each. Changing n_parallel without changing this number changes the
    // room per sequence.
    p.n_ctx = 262144;
    // A temperature of 1 leaves the model's distribution as it is, and top_p 1 cuts nothing from
    // it, so the trimming is left to min_p. With 0.01, and a best token at probability 0.60,
    // tokens below 0.006 are dropped.
    p.sampling.temp = 1.0f;
    p.sampling.top_p = 1.0f;
    p.sampling.top_k = 0;
    p.sampling.min_p = 0.01f;
    p.use_jinja = true;
}

// Batch sizes, parallel sequences and sampling are left as they are, in contrast to the gpt-oss
// settings, so values given for them elsewhere on the command line stay in force. Both vision rows
// go through here.
static void set_vision_serving(common_params & p) {
    p.port = 8014;
    p.n_ctx = 0;
    p.use_jinja = true;
}

// The add lambda passes options on unchanged, and each row names its own programs, because the
// sets differ: language and voice are also offered by the server, while the speaker file and its
// transcript belong to the speech program alone.
static void register_speech(common_options_context & ctx) {
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };
    add(common_option({"--tts-lang"}, "FNAME",
                      "language (ISO 639-1) for audio generation\nsee docs/multimodal/tts.md for per-model usage notes",
                      [](common_params & p, const std::string & value) { p.tts_lang = value; })
            .set_programs({COMMON_PROGRAM_TTS, COMMON_PROGRAM_SERVER}));
    add(common_option({"--tts-voice"}, "VOICE",
                      "voice for audio generation (model-dependent)\nsee docs/multimodal/tts.md for per-model usage "
                      "notes",
                      [](common_params & p, const std::string & value) { p.tts_voice = value; })
            .set_programs({COMMON_PROGRAM_TTS, COMMON_PROGRAM_SERVER}));
    add(common_option({"--tts-speaker-file"}, "FNAME", "speaker file path for audio generation",
                      [](common_params & p, const std::string & value) { p.tts_speaker_file = value; })
            .set_programs({COMMON_PROGRAM_TTS}));
    // The transcript is stored by itself and is not compared with --tts-speaker-file, so the two
    // options can come in either order. The text is taken from the command line as it stands and
    // is not read from a file.
    add(common_option({"--tts-speaker-text"}, "TEXT",
                      "transcript of --tts-speaker-file, for models that need it to clone the voice\nsee "
                      "docs/multimodal/tts.md for per-model usage notes",
                      [](common_params & p, const std::string & value) { p.tts_speaker_text = value; })
            .set_programs({COMMON_PROGRAM_TTS}));
}

static void register_diffusion(common_options_context & ctx) {
    const common_diffusion_params & d = ctx.params.diffusion;
    auto add = [&ctx](common_option opt) {
        // Every row of this function belongs to the diffusion program, so the set is applied here
        // and the rows chain none themselves. The option is a local copy that is changed in place
        // and then moved into the table; the call has to come before the move.
        opt.set_programs({COMMON_PROGRAM_DIFFUSION});
        common_options_add(ctx, std::move(opt));
    };
    add(common_option({"--diffusion-steps"}, "N", string_format("number of diffusion steps (default: %d)", d.steps),
                      [](common_params & p, int32_t n) { p.diffusion.steps = n; }));
    add(common_option(
        {"--diffusion-blocks"}, "N",
        string_format("max block-autoregressive blocks for block-diffusion models (default: %d)", d.blocks),
        [](common_params & p, int32_t n) { p.diffusion.blocks = n; }));
    // This switch takes no value and can just turn the mode on, so repeating it does no harm. The
    // default in the help text is read from the record at registration, before a handler has
    // changed it.
    add(common_option(
        {"--diffusion-visual"},
        string_format("enable visual diffusion mode (show progressive generation) (default: %s)", bool_text(d.visual)),
        [](common_params & p) { p.diffusion.visual = true; }));
    add(common_option(
        {"--diffusion-visual-progress"},
        string_format("show the step progress bar in visual mode (default: %s)", bool_text(d.visual_progress)),
        [](common_params & p) { p.diffusion.visual_progress = true; }));
    add(common_option({"--diffusion-visual-interval"}, "N",
                      string_format("redraw the visual canvas every Nth step; all steps are still computed (default: "
                                    "%d)",
                                    d.visual_interval),
                      [](common_params & p, int32_t n) { p.diffusion.visual_interval = n; }));
    add(common_option(
        {"--diffusion-eps"}, "F", string_format("epsilon for timesteps (default: %.6f)", (double) d.eps),
        [](common_params & p, const std::string & value) { p.diffusion.eps = common_option_parse_float(value); }));
    // The number goes into the record as it is, without a check against the names listed here. The
    // order of the names is therefore part of the interface: the numbers in this text have to
    // follow those used where the field is read.
    add(common_option(
        {"--diffusion-algorithm"}, "N",
        string_format("diffusion algorithm: 0=DIFFUSION_ALGORITHM_ORIGIN, "
                      "1=DIFFUSION_ALGORITHM_ENTROPY_BASED, 2=DIFFUSION_ALGORITHM_MARGIN_BASED, "
                      "3=DIFFUSION_ALGORITHM_RANDOM, 4=DIFFUSION_ALGORITHM_CONFIDENCE_BASED (default: %d)",
                      d.algorithm),
        [](common_params & p, int32_t n) { p.diffusion.algorithm = n; }));
    add(common_option(
        {"--diffusion-alg-temp"}, "F",
        string_format("dream algorithm temperature (default: %.3f)", (double) d.alg_temp),
        [](common_params & p, const std::string & value) { p.diffusion.alg_temp = common_option_parse_float(value); }));
    add(common_option({"--diffusion-block-length"}, "N",
                      string_format("llada block length for generation (default: %d)", d.block_length),
                      [](common_params & p, int32_t n) { p.diffusion.block_length = n; }));
    add(common_option({"--diffusion-cfg-scale"}, "F",
                      string_format("llada classifier-free guidance scale (default: %.3f)", (double) d.cfg_scale),
                      [](common_params & p, const std::string & value) {
                          p.diffusion.cfg_scale = common_option_parse_float(value);
                      }));
    add(common_option(
        {"--diffusion-add-gumbel-noise"}, "F",
        string_format("add gumbel noise to the logits if temp > 0.0 (default: %s)", bool_text(d.add_gumbel_noise)),
        [](common_params & p, const std::string & value) {
            // The option takes a number although it sets a flag: "1", "0.5" and "-1" turn the
            // noise on, while "0" and "0.0" turn it off. The size of the number is not kept.
            // Writing the test as a negated equality gives the same result as f != 0.0f.
            const float f = common_option_parse_float(value);
            p.diffusion.add_gumbel_noise = !(f == 0.0f);   // NaN counts as set
        }));
    add(common_option({"--diffusion-eb"}, "MODE",
                      "entropy-bound decoder for canvas/block-diffusion models (DiffusionGemma): auto|on|off "
                      "(default: auto)",
                      [](common_params & p, const std::string & value) {
                          // The mode is stored as 0, 1 or 2, and "off" is 2, not 0. Code that
                          // reads it has to compare with the number it means; used as a plain
                          // truth value, "off" would count as on and "auto" as off. The other
                          // three mode rows store their words the same way.
                          p.diffusion.eb = mode_word(value, "--diffusion-eb must be auto|on|off");
                      }));
    // The defaults of the entropy-bound rows are written out as text instead of being printed from
    // the record, because the model's metadata comes before the fallback. This row and the next
    // set the two ends of the temperature: with the fallbacks it goes from 0.8 at the first step
    // to 0.4 at the last.
    add(common_option(
        {"--diffusion-eb-t-min"}, "F",
        "entropy-bound: temperature at the last step (default: from model metadata, else 0.4)",
        [](common_params & p, const std::string & value) { p.diffusion.eb_t_min = common_option_parse_float(value); }));
    add(common_option(
        {"--diffusion-eb-t-max"}, "F",
        "entropy-bound: temperature at the first step (default: from model metadata, else 0.8)",
        [](common_params & p, const std::string & value) { p.diffusion.eb_t_max = common_option_parse_float(value); }));
    add(common_option({"--diffusion-eb-entropy-bound"}, "F",
                      "entropy-bound: accept lowest-entropy tokens within this MI bound (default: from model "
                      "metadata, else 0.1)",
                      [](common_params & p, const std::string & value) {
                          p.diffusion.eb_entropy_bound = common_option_parse_float(value);
                      }));
    // One of three settings that decide when denoising ends. This one asks for a canvas that holds
    // still, the confidence row for a low mean entropy, and the max-steps row gives the upper
    // limit for when neither is reached.
    add(common_option({"--diffusion-eb-stability"}, "N",
                      "entropy-bound: steps the argmax canvas must hold to stop (default: from model metadata, else 1)",
                      [](common_params & p, int32_t n) { p.diffusion.eb_stability = n; }));
    add(common_option({"--diffusion-eb-confidence"}, "F",
                      "entropy-bound: stop once mean canvas entropy drops below this (default: from model metadata, "
                      "else 0.005)",
                      [](common_params & p, const std::string & value) {
                          p.diffusion.eb_confidence = common_option_parse_float(value);
                      }));
    add(common_option({"--diffusion-eb-max-steps"}, "N",
                      "entropy-bound: max denoising steps (default: from model metadata, else 48)",
                      [](common_params & p, int32_t n) { p.diffusion.eb_max_steps = n; }));
    add(common_option({"--diffusion-kv-cache"}, "MODE",
                      "entropy-bound: prefix KV cache (PREFILL prompt once, decode canvas-only per step): "
                      "auto|on|off (default: auto = on for single-GPU canvas models)",
                      [](common_params & p, const std::string & value) {
                          p.diffusion.kv_cache = mode_word(value, "--diffusion-kv-cache must be auto|on|off");
                      }));
    add(common_option({"--diffusion-gpu-sampling"}, "MODE",
                      "entropy-bound: device-resident self-conditioning (keep prev-step canvas logits on-device, no "
                      "per-step host upload): auto|on|off (default: auto = on for single-GPU canvas models)",
                      [](common_params & p, const std::string & value) {
                          p.diffusion.gpu_sampling = mode_word(value, "--diffusion-gpu-sampling must be auto|on|off");
                      }));
    // The help text makes this mode depend on --diffusion-gpu-sampling, but the handler stores
    // just its own word. The two options can thus come in either order, and the combination has to
    // be judged once the whole command line has been read.
    add(common_option({"--diffusion-gpu-sample-reduce"}, "MODE",
                      "entropy-bound: Stage-1 device-side argmax/entropy/sampling reduction read straight from sc_dev "
                      "(needs --diffusion-gpu-sampling on): auto|on|off (default: auto = on for single-GPU canvas)",
                      [](common_params & p, const std::string & value) {
                          p.diffusion.gpu_sample_reduce =
                              mode_word(value, "--diffusion-gpu-sample-reduce must be auto|on|off");
                      }));
}

// Training rows get their program set from the lambda, as the diffusion rows do. The defaults are
// printed with two significant digits, so small rates appear in a form such as 1e-05 and not as a
// rounded 0.00.
static void register_training(common_options_context & ctx) {
    const common_params & params = ctx.params;
    auto add = [&ctx](common_option opt) {
        opt.set_programs({COMMON_PROGRAM_FINETUNE});
        common_options_add(ctx, std::move(opt));
    };
    add(common_option(
        {"-lr", "--learning-rate"}, "ALPHA",
        string_format("adamw or sgd optimizer alpha (default: %.2g); note: sgd alpha recommended ~10x "
                      "(no momentum)",
                      (double) params.learning_rate),
        [](common_params & p, const std::string & value) { p.learning_rate = common_option_parse_float(value); }));
    // The final rate works together with --learning-rate-decay-epochs and has no use without it,
    // because that option says over how long the rate falls. Both follow the rule that a value
    // above 0 switches them on.
    add(common_option(
        {"-lr-min", "--learning-rate-min"}, "ALPHA",
        string_format("(if >0) final learning rate after decay (if -decay-epochs is set, default=%.2g)",
                      (double) params.learning_rate_min),
        [](common_params & p, const std::string & value) { p.learning_rate_min = common_option_parse_float(value); }));
    // The length is read as a float, so part of an epoch such as 1.5 can be given, unlike the
    // whole number taken by --epochs. Exponential decay falls by equal factors: going from 1e-4 to
    // 1e-6 over 2 epochs, the rate is 1e-5 after the first.
    add(common_option({"-decay-epochs", "--learning-rate-decay-epochs"}, "ALPHA",
                      string_format("(if >0) decay learning rate to -lr-min after this many epochs (exponential "
                                    "decay, default=%.2g)",
                                    (double) params.learning_rate_decay_epochs),
                      [](common_params & p, const std::string & value) {
                          p.learning_rate_decay_epochs = common_option_parse_float(value);
                      }));
    add(common_option(
        {"-wd", "--weight-decay"}, "WD",
        string_format("adamw or sgd optimizer weight decay (0 is off; recommend very small e.g. 1e-9) "
                      "(default: %.2g).",
                      (double) params.weight_decay),
        [](common_params & p, const std::string & value) { p.weight_decay = common_option_parse_float(value); }));
    add(common_option(
        {"-val-split", "--val-split"}, "FRACTION",
        string_format("fraction of data to use as validation set for training (default: %.2g).",
                      (double) params.val_split),
        [](common_params & p, const std::string & value) { p.val_split = common_option_parse_float(value); }));
    add(common_option({"-epochs", "--epochs"}, "N",
                      string_format("optimizer max # of epochs (default: %d)", params.epochs),
                      [](common_params & p, int32_t n) { p.epochs = n; }));
    add(common_option({"-opt", "--optimizer"}, "sgd|adamw", "adamw or sgd",
                      [](common_params & p, const std::string & value) {
                          p.optimizer = common_optimizer_from_name(value.c_str());
                          // The name lookup does not throw, so this row has to turn its answer for
                          // an unknown name into an error. "SGD" passes as 1, while "adam" gives 2
                          // and is refused. A new optimizer needs a number other than 2, or this
                          // test has to change with it.
                          if (p.optimizer == 2) {
                              throw std::invalid_argument("invalid --optimizer, valid options: adamw, sgd");
                          }
                      }));
}

// Two programs are served here: the check switch belongs to the results program and the other
// three rows to the debug program. That is why the programs are chained on each row and not set in
// the lambda.
static void register_results(common_options_context & ctx) {
    const common_params & params = ctx.params;
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };
    add(common_option({"--check"},
                      string_format("check rather than generate results (default: %s)", bool_text(params.check)),
                      [](common_params & p) { p.check = true; })
            .set_programs({COMMON_PROGRAM_RESULTS}));
    add(common_option(
            {"--save-logits"},
            string_format("save final logits to files for verification (default: %s)", bool_text(params.save_logits)),
            [](common_params & p) { p.save_logits = true; })
            .set_programs({COMMON_PROGRAM_DEBUG}));
    add(common_option(
            {"--logits-output-dir"}, "PATH",
            string_format("directory for saving logits output files (default: %s)", params.logits_output_dir.c_str()),
            [](common_params & p, const std::string & value) { p.logits_output_dir = value; })
            .set_programs({COMMON_PROGRAM_DEBUG}));
    // Each use adds one more pattern, so a second --tensor-filter extends the list and does not
    // replace the first. The pattern is kept as text here and is not compiled at this point.
    add(common_option({"--tensor-filter"}, "REGEX",
                      "filter tensor names for debug output (regex pattern, can be specified multiple times)",
                      [](common_params & p, const std::string & value) { p.tensor_filter.push_back(value); })
            .set_programs({COMMON_PROGRAM_DEBUG}));
}

// The handlers just fill fields of the record, and nothing is downloaded while one of them runs.
// They overwrite field by field: if two such rows are given, the second decides the fields it
// sets, and the rest stays from the first. A gpt-oss row after a code-completion row, for
// instance, leaves cache_reuse at 256.
static void register_ready_made(common_options_context & ctx) {
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };
    add(common_option(
            {"--embd-gemma-default"}, "use default EmbeddingGemma model (note: can download weights from the internet)",
            [](common_params & p) {
                set_hub_model(p, "nabla-org/embeddinggemma-300M-qat-q4_0-NABF", "embeddinggemma-300M-qat-Q4_0.nabf");
                p.port = 8011;
                // The numbers belong together: a context of 65536 shared evenly by 32 parallel
                // sequences gives 2048 tokens each, which is also the logical and the physical
                // batch size. A text that fills its share therefore fits into one batch. Changing
                // one of the four values means working out the others again.
                p.n_ubatch = 2048;
                p.n_batch = 2048;
                p.n_parallel = 32;
                p.n_ctx = 65536;
                p.verbose_prompt = true;
                p.embedding = true;
            })
            .set_programs({COMMON_PROGRAM_EMBEDDING, COMMON_PROGRAM_SERVER}));
    add(common_option({"--fim-qwen-1.5b-default"},
                      "use default Qwen 2.5 Coder 1.5B (note: can download weights from the internet)",
                      [](common_params & p) {
                          set_hub_model(p, "nabla-org/Qwen2.5-Coder-1.5B-Q8_0-NABF", "qwen2.5-coder-1.5b-q8_0.nabf");
                          set_fim_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--fim-qwen-3b-default"},
                      "use default Qwen 2.5 Coder 3B (note: can download weights from the internet)",
                      [](common_params & p) {
                          set_hub_model(p, "nabla-org/Qwen2.5-Coder-3B-Q8_0-NABF", "qwen2.5-coder-3b-q8_0.nabf");
                          set_fim_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--fim-qwen-7b-default"},
                      "use default Qwen 2.5 Coder 7B (note: can download weights from the internet)",
                      [](common_params & p) {
                          set_hub_model(p, "nabla-org/Qwen2.5-Coder-7B-Q8_0-NABF", "qwen2.5-coder-7b-q8_0.nabf");
                          set_fim_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--fim-qwen-7b-spec"},
                      "use Qwen 2.5 Coder 7B + 0.5B draft for speculative decoding (note: can download weights from "
                      "the internet)",
                      [](common_params & p) {
                          // The target model, the draft model and the serving settings write
                          // separate fields, so the order of the three calls does not matter. The
                          // file and the serving settings are those of --fim-qwen-7b-default; the
                          // draft model is the sole difference.
                          set_hub_model(p, "nabla-org/Qwen2.5-Coder-7B-Q8_0-NABF", "qwen2.5-coder-7b-q8_0.nabf");
                          set_fim_draft(p);
                          set_fim_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--fim-qwen-14b-spec"},
                      "use Qwen 2.5 Coder 14B + 0.5B draft for speculative decoding (note: can download weights from "
                      "the internet)",
                      [](common_params & p) {
                          set_hub_model(p, "nabla-org/Qwen2.5-Coder-14B-Q8_0-NABF", "qwen2.5-coder-14b-q8_0.nabf");
                          set_fim_draft(p);
                          set_fim_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--fim-qwen-30b-default"},
                      "use default Qwen 3 Coder 30B A3B Instruct (note: can download weights from the internet)",
                      [](common_params & p) {
                          // This model is from a later family than the other code-completion rows,
                          // but it shares their port, batch sizes and cache reuse, so a change in
                          // set_fim_serving reaches it too. It names no draft model.
                          set_hub_model(p, "nabla-org/Qwen3-Coder-30B-A3B-Instruct-Q8_0-NABF",
                                        "qwen3-coder-30b-a3b-instruct-q8_0.nabf");
                          set_fim_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--gpt-oss-20b-default"}, "use gpt-oss-20b (note: can download weights from the internet)",
                      [](common_params & p) {
                          set_hub_model(p, "nabla-org/gpt-oss-20b-NABF", "gpt-oss-20b-mxfp4.nabf");
                          set_gpt_oss_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"--gpt-oss-120b-default"}, "use gpt-oss-120b (note: can download weights from the internet)",
                      [](common_params & p) {
                          // No file is named for this repository, whereas the 20B row names one. A
                          // file name that an earlier option stored therefore stays in the record.
                          // The same holds for the two vision rows below.
                          set_hub_model(p, "nabla-org/gpt-oss-120b-NABF", nullptr);
                          set_gpt_oss_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"--vision-gemma-4b-default"},
                      "use Gemma 3 4B QAT (note: can download weights from the internet)",
                      [](common_params & p) {
                          set_hub_model(p, "nabla-org/gemma-3-4b-it-qat-NABF", nullptr);
                          set_vision_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"--vision-gemma-12b-default"},
                      "use Gemma 3 12B QAT (note: can download weights from the internet)",
                      [](common_params & p) {
                          set_hub_model(p, "nabla-org/gemma-3-12b-it-qat-NABF", nullptr);
                          set_vision_serving(p);
                      })
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"--spec-default"}, "enable default speculative decoding config", [](common_params & p) {
            // The kind is added to the list, so kinds chosen with --spec-type stay active beside
            // it. The ngram-mod drafter works from n-grams, and accordingly this row names no
            // draft model and causes no second one to be loaded.
            p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_NGRAM_MOD);
            // These assignments bypass the range checks of the --spec-ngram-mod rows, so an edit
            // has to keep to their limits by hand: 1 to 1024 for the match, 0 to 1024 for the
            // other two, and the minimum not above the maximum. As set, 24 tokens are looked up
            // and drafts run from 48 to 64 tokens.
            p.speculative.ngram_mod_n_match = 24;
            p.speculative.ngram_mod_n_max = 64;
            p.speculative.ngram_mod_n_min = 48;
        }).set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
}

// The order of these calls is the order in which the rows enter the table, so moving a call moves
// its whole group. Apart from that the groups do not depend on one another, as each reads just the
// defaults in ctx and adds its own rows.
void common_options_register_tasks(common_options_context & ctx) {
    register_speech(ctx);
    register_diffusion(ctx);
    register_training(ctx);
    register_results(ctx);
    register_ready_made(ctx);
}
