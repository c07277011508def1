// Option rows of the sampler chain and order, the seed, the settings of each sampler, logit
// biases, grammars and JSON schemas, and backend sampling, in table order. Every row belongs to
// the sampling group of the usage screen.
#include "arg-options.h"

#include "grammar/json-schema-to-grammar.h"
#include "base/json.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

// The record whose default breakers the current parse already replaced. Kept per parse (reset by
// every table build) and per record, so that a preset applied to a fresh record in the same
// process replaces that record's defaults too instead of adding to them.
static thread_local const common_params * breakers_replaced_for = nullptr;

// Has to run before each new parse. The marker is only an address, so if a later record happened
// to sit where an earlier one did, its defaults would wrongly count as already replaced. The
// marker is thread_local, so this resets it for the calling thread alone.
void common_options_reset_breakers() { breakers_replaced_for = nullptr; }

// The first call for a record drops its default breakers, and later calls add to what the user
// gave. Values "a" then "b" leave {a, b}; "a", "none", "c" leave {c}, because "none" empties the
// list but does not stop later values from being added.
static void add_dry_breaker(common_params & p, const std::string & value) {
    // Compares addresses, not contents. Marking the record here, before looking at the value,
    // means that "none" as the first value also counts as the replacement.
    if (breakers_replaced_for != &p) {
        p.sampling.dry_sequence_breakers.clear();
        breakers_replaced_for = &p;
    }
    if (value == "none") {
        p.sampling.dry_sequence_breakers.clear();
    } else {
        p.sampling.dry_sequence_breakers.push_back(value);
    }
}

// "<token id><+|-><bias>", blanks allowed between the parts.
static void add_logit_bias(common_params & p, const std::string & value) {
    std::istringstream in(value);
    int32_t token = 0;
    char sign = 0;
    // Reading the number stops at the first character that cannot belong to it: "15043-1" gives
    // token 15043 and leaves "-1" for the sign and the bias. Extraction with >> skips blanks, so
    // "15043 - 1" reads the same way.
    if (!(in >> token) || !(in >> sign) || (sign != '+' && sign != '-')) {
        throw std::invalid_argument("invalid input format");
    }
    std::string rest;
    // With '\0' as the delimiter, the rest of the text is taken in one go, including blanks and
    // line breaks, instead of ending at the first newline.
    std::getline(in, rest, '\0');
    float bias = 0.0f;
    try {
        // std::stof skips leading blanks and also reads "inf", so "2-inf" becomes a bias of minus
        // infinity for token 2. With nothing after the sign it throws.
        bias = std::stof(rest);
    } catch (const std::exception &) {
        // Missing, malformed and out-of-range numbers raise different exceptions in std::stof; all
        // are turned into the same message as a bad token or sign.
        throw std::invalid_argument("invalid input format");
    }
    // Entries are appended, so repeated options build up a list, and a token given twice gets two
    // entries. For "15043-1" the bias is parsed as 1 and stored as -1.
    p.sampling.logit_bias.push_back({token, sign == '-' ? -bias : bias});
}

// Converts the schema as soon as the option is handled, so the record holds a finished grammar and
// not the schema text. Parsing and conversion both finish before the assignment; if either throws,
// the earlier grammar stays. The type marks it as an output format, as opposed to a grammar the
// user wrote.
static void set_schema_grammar(common_params & p, const std::string & schema_text) {
    p.sampling.grammar = {COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT, common_schema_to_grammar(common_json::parse(schema_text))};
}

// Shared by the help of -j and -jf. It is a plain char pointer, so both uses start from a
// std::string; adding a literal to a pointer would not compile.
static const char * const schema_help_tail =
    " (https://json-schema.org/), e.g. `{\"type\": \"object\"}` for any JSON object";

// The two sampler strings and the defaults in s go only into help text, which is put together
// while the rows are built. The handlers capture nothing and write to the record they are given,
// so they do not refer back to s or to the string arguments. Many of them also set a bit in
// user_set_flags, which records that a value came from the user even when it equals the default.
void common_options_register_sampling(common_options_context & ctx, const std::string & sampler_chars,
                                      const std::string & sampler_names) {
    const common_sampling_params & s = ctx.params.sampling;
    auto add = [&ctx](common_option opt) {
        // Has to be set before the row is moved into the table. Doing it in this wrapper spares
        // each row from setting it, so a new row should be added through the wrapper too.
        opt.is_sampling = true;
        common_options_add(ctx, std::move(opt));
    };

    // ---- sampler chain ----
    add(common_option({"--samplers"}, "SAMPLERS",
                      string_format("samplers that will be used for generation in the order, separated by ';'\n"
                                    "(default: %s)",
                                    sampler_names.c_str()),
                      [](common_params & p, const std::string & value) {
                          // Splits at ';', turns the names into sampler types and replaces the
                          // whole list, so the order given is the order kept: "a;b;c" yields three
                          // names in that order. It does not add to the default chain.
                          p.sampling.samplers = common_sampler_types_from_names(string_split_char(value, ';'));
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_SAMPLERS;
                      }));
    // The cast shows 0xFFFFFFFF as -1, so the help offers -1 as the number for a random seed. The
    // value is read as an unsigned long and converted to the type of the seed field.
    add(common_option(
        {"-s", "--seed"}, "SEED",
        string_format("RNG seed (default: %d, use random seed for %d)", (int) s.seed, (int) 0xFFFFFFFFu),
        [](common_params & p, const std::string & value) { p.sampling.seed = common_option_parse_ulong(value); }));
    add(common_option(
        {"--sampler-seq", "--sampling-seq"}, "SEQUENCE",
        string_format("simplified sequence for samplers that will be used (default: %s)", sampler_chars.c_str()),
        [](common_params & p, const std::string & value) {
            // Writes the same list as --samplers, from characters instead of names, and replaces
            // it as a whole. If both options are given, the one handled last decides the chain.
            p.sampling.samplers = common_sampler_types_from_chars(value);
        }));
    // Sets only the flag. The bias mentioned in the help is not pushed into logit_bias by this
    // row, so code that looks only at that list will not see it.
    add(common_option({"--ignore-eos"},
                      "ignore end of stream token and continue generating (implies --logit-bias EOS-inf)",
                      [](common_params & p) { p.sampling.ignore_eos = true; }));

    // ---- sampler settings ----
    add(common_option({"--temp", "--temperature"}, "N", string_format("temperature (default: %.2f)", (double) s.temp),
                      [](common_params & p, const std::string & value) {
                          // Parsed first, so that if the text is refused with an exception,
                          // neither the flag nor the temperature has changed. The rows below that
                          // parse into v before setting a flag keep the same order.
                          const float v = common_option_parse_float(value);
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_TEMP;
                          // Negative temperatures are raised to zero: -0.5 is stored as 0, while
                          // 0.8 is stored as given.
                          p.sampling.temp = v < 0.0f ? 0.0f : v;
                      })
            .set_env("TARN_ARG_TEMPERATURE"));
    // The number arrives already converted to int32_t, so no parse can fail between setting the
    // flag and storing the value. 0 is the value that turns the sampler off.
    add(common_option({"--top-k"}, "N", string_format("top-k sampling (default: %d, 0 = disabled)", s.top_k),
                      [](common_params & p, int32_t n) {
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_TOP_K;
                          p.sampling.top_k = n;
                      })
            .set_env("TARN_ARG_TOP_K"));
    // The off value is 1.0 here but 0.0 for --min-p below, so 0 does not mean disabled for every
    // sampler.
    add(common_option({"--top-p"}, "N",
                      string_format("top-p sampling (default: %.2f, 1.0 = disabled)", (double) s.top_p),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_TOP_P;
                          p.sampling.top_p = v;
                      })
            .set_env("TARN_ARG_TOP_P"));
    add(common_option({"--min-p"}, "N",
                      string_format("min-p sampling (default: %.2f, 0.0 = disabled)", (double) s.min_p),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_MIN_P;
                          p.sampling.min_p = v;
                      })
            .set_env("TARN_ARG_MIN_P"));
    // Negative values have to get through unchanged, because -1.0 is what turns this sampler off;
    // clamping as --temp does would lose that setting.
    add(common_option({"--top-nsigma", "--top-n-sigma"}, "N",
                      string_format("top-n-sigma sampling (default: %.2f, -1.0 = disabled)", (double) s.top_n_sigma),
                      [](common_params & p, const std::string & value) {
                          p.sampling.top_n_sigma = common_option_parse_float(value);
                      }));
    // Probability and threshold are separate fields with a flag bit each, so setting one does not
    // mark the other as chosen by the user. Their off values differ: 0.0 for the probability, 1.0
    // for the threshold.
    add(common_option({"--xtc-probability"}, "N",
                      string_format("xtc probability (default: %.2f, 0.0 = disabled)", (double) s.xtc_probability),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_XTC_PROBABILITY;
                          p.sampling.xtc_probability = v;
                      }));
    add(common_option({"--xtc-threshold"}, "N",
                      string_format("xtc threshold (default: %.2f, 1.0 = disabled)", (double) s.xtc_threshold),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_XTC_THRESHOLD;
                          p.sampling.xtc_threshold = v;
                      }));
    add(common_option(
        {"--typical", "--typical-p"}, "N",
        string_format("locally typical sampling, parameter p (default: %.2f, 1.0 = disabled)", (double) s.typ_p),
        [](common_params & p, const std::string & value) { p.sampling.typ_p = common_option_parse_float(value); }));
    add(common_option(
        {"--repeat-last-n"}, "N",
        string_format("last n tokens to consider for penalize (default: %d, 0 = disabled)", s.penalty_last_n),
        [](common_params & p, int32_t n) {
            // 0 is allowed and disables the penalties' window; negative counts are refused before
            // anything in the record changes.
            if (n < 0) {
                throw std::runtime_error(string_format("error: invalid repeat-last-n = %d\n", n));
            }
            p.sampling.penalty_last_n = n;
            // Keeps n_prev at least as large as the penalty window, and only ever raises it. If
            // n_prev were 64, a value of 256 would lift both to 256; a later 32 would set the
            // window to 32 and leave n_prev at 256.
            if (p.sampling.n_prev < n) {
                p.sampling.n_prev = n;
            }
            p.sampling.user_set_flags |= COMMON_SAMPLING_SET_PENALTY_LAST_N;
        }));
    add(common_option({"--repeat-penalty"}, "N",
                      string_format("penalize repeat sequence of tokens (default: %.2f, 1.0 = disabled)",
                                    (double) s.penalty_repeat),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          // Both the penalty and its reciprocal have to be usable floats. Zero,
                          // negative numbers, NaN and infinity fail the first two tests. A tiny
                          // value such as 1e-39 is positive and finite, but 1/v would be about
                          // 1e39, beyond the float range, so the third test refuses it.
                          if (!std::isfinite(v) || !(v > 0.0f) || !std::isfinite(1.0f / v)) {
                              throw std::runtime_error("error: repeat-penalty must be finite and greater than 0\n");
                          }
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_PENALTY_REPEAT;
                          p.sampling.penalty_repeat = v;
                      })
            .set_env("TARN_ARG_REPEAT_PENALTY"));
    add(common_option(
            {"--presence-penalty"}, "N",
            string_format("repeat alpha presence penalty (default: %.2f, 0.0 = disabled)", (double) s.penalty_present),
            [](common_params & p, const std::string & value) {
                const float v = common_option_parse_float(value);
                // Only NaN and infinity are refused. Negative penalties pass, in contrast to
                // --repeat-penalty, which has to be positive; 0.0 is the off value here.
                if (!std::isfinite(v)) {
                    throw std::runtime_error("error: presence-penalty must be finite\n");
                }
                p.sampling.penalty_present = v;
            })
            .set_env("TARN_ARG_PRESENCE_PENALTY"));
    add(common_option(
            {"--frequency-penalty"}, "N",
            string_format("repeat alpha frequency penalty (default: %.2f, 0.0 = disabled)", (double) s.penalty_freq),
            [](common_params & p, const std::string & value) {
                // Same rule as for the presence penalty: any finite number is accepted, whatever
                // its sign, and a refused one leaves the old value in place.
                const float v = common_option_parse_float(value);
                if (!std::isfinite(v)) {
                    throw std::runtime_error("error: frequency-penalty must be finite\n");
                }
                p.sampling.penalty_freq = v;
            })
            .set_env("TARN_ARG_FREQUENCY_PENALTY"));
    // The two lists are the on and off spellings of one switch, and the last one handled wins. The
    // row is limited to the server.
    add(common_option({"--penalize-prompt"}, {"--no-penalize-prompt"},
                      string_format("whether prompt tokens count towards the repeat, presence, frequency and DRY "
                                    "penalties (default: %s)",
                                    bool_text(s.penalize_prompt)),
                      [](common_params & p, bool v) { p.sampling.penalize_prompt = v; })
            .set_env("TARN_ARG_PENALIZE_PROMPT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // 0.0 is the off value, and the other DRY rows do not touch this field, so changing the base,
    // length or window alone does not switch DRY on.
    add(common_option(
        {"--dry-multiplier"}, "N",
        string_format("set DRY sampling multiplier (default: %.2f, 0.0 = disabled)", (double) s.dry_multiplier),
        [](common_params & p, const std::string & value) {
            p.sampling.dry_multiplier = common_option_parse_float(value);
        }));
    add(common_option({"--dry-base"}, "N",
                      string_format("set DRY sampling base value (default: %.2f)", (double) s.dry_base),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          // A base below 1 is skipped without an error and the earlier value
                          // stays: 0.5 changes nothing, 1.0 and 1.75 are stored. NaN fails the
                          // comparison and is skipped too.
                          if (v >= 1.0f) {
                              p.sampling.dry_base = v;
                          }
                      }));
    add(common_option({"--dry-allowed-length"}, "N",
                      string_format("set allowed length for DRY sampling (default: %d)", s.dry_allowed_length),
                      [](common_params & p, int32_t n) { p.sampling.dry_allowed_length = n; }));
    add(common_option(
        {"--dry-penalty-last-n"}, "N",
        string_format("set DRY penalty for the last n tokens (default: %d, 0 = disable)", s.dry_penalty_last_n),
        [](common_params & p, int32_t n) {
            // Negative windows are refused, as with --repeat-last-n, but n_prev is not raised
            // here; only the DRY window changes.
            if (n < 0) {
                throw std::runtime_error(string_format("error: invalid dry-penalty-last-n = %d\n", n));
            }
            p.sampling.dry_penalty_last_n = n;
        }));
    // The breakers shown are the defaults at the time the table is built. The temporary string
    // behind c_str() lives until the whole expression ends, so it is still valid while the help is
    // formatted.
    add(common_option({"--dry-sequence-breaker"}, "STRING",
                      string_format("add sequence breaker for DRY sampling, clearing out default breakers (%s) in the "
                                    "process; use \"none\" to not use any sequence breakers\n",
                                    common_option_breakers_text(s.dry_sequence_breakers).c_str()),
                      add_dry_breaker));
    add(common_option({"--adaptive-target"}, "N",
                      string_format("adaptive-p: select tokens near this probability (valid range 0.0 to 1.0; "
                                    "negative = disabled) (default: %.2f)\n"
                                    "[(more info)](https://tarnkit.org/discussions/adaptive-p-sampling)",
                                    (double) s.adaptive_target),
                      [](common_params & p, const std::string & value) {
                          // Stored without clamping, since a negative target is how this sampler
                          // is disabled.
                          p.sampling.adaptive_target = common_option_parse_float(value);
                      }));
    add(common_option({"--adaptive-decay"}, "N",
                      string_format("adaptive-p: decay rate for target adaptation over time. lower values are more "
                                    "reactive, higher values are more stable.\n(valid range 0.0 to 0.99) (default: "
                                    "%.2f)",
                                    (double) s.adaptive_decay),
                      [](common_params & p, const std::string & value) {
                          p.sampling.adaptive_decay = common_option_parse_float(value);
                      }));
    // Range and exponent are separate fields. 0.0 is the off value of the range, and setting the
    // exponent alone leaves the range as it was.
    add(common_option(
        {"--dynatemp-range"}, "N",
        string_format("dynamic temperature range (default: %.2f, 0.0 = disabled)", (double) s.dynatemp_range),
        [](common_params & p, const std::string & value) {
            p.sampling.dynatemp_range = common_option_parse_float(value);
        }));
    add(common_option({"--dynatemp-exp"}, "N",
                      string_format("dynamic temperature exponent (default: %.2f)", (double) s.dynatemp_exponent),
                      [](common_params & p, const std::string & value) {
                          p.sampling.dynatemp_exponent = common_option_parse_float(value);
                      }));
    add(common_option({"--mirostat"}, "N",
                      string_format("use Mirostat sampling.\nTop K, Nucleus and Locally Typical samplers are ignored "
                                    "if used.\n(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)",
                                    s.mirostat),
                      [](common_params & p, int32_t n) {
                          // Marks the mode as chosen by the user even for 0, so an explicit "off"
                          // can be told apart from an option that was not given.
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_MIROSTAT;
                          p.sampling.mirostat = n;
                      }));
    // Stored in mirostat_eta, while --mirostat-ent below fills mirostat_tau; each has its own flag
    // bit. Neither changes the mirostat mode, which is set only by --mirostat.
    add(common_option({"--mirostat-lr"}, "N",
                      string_format("Mirostat learning rate, parameter eta (default: %.2f)", (double) s.mirostat_eta),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_MIROSTAT_ETA;
                          p.sampling.mirostat_eta = v;
                      }));
    add(common_option({"--mirostat-ent"}, "N",
                      string_format("Mirostat target entropy, parameter tau (default: %.2f)", (double) s.mirostat_tau),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          p.sampling.user_set_flags |= COMMON_SAMPLING_SET_MIROSTAT_TAU;
                          p.sampling.mirostat_tau = v;
                      }));

    // ---- logit bias, grammars and backend sampling ----
    add(common_option({"-l", "--logit-bias"}, "TOKEN_ID(+/-)BIAS",
                      "modifies the likelihood of token appearing in the completion,\ni.e. `--logit-bias 15043+1` to "
                      "increase likelihood of token ' Hello',\nor `--logit-bias 15043-1` to decrease likelihood of "
                      "token ' Hello'",
                      add_logit_bias));
    add(common_option({"--grammar"}, "GRAMMAR",
                      "BNF-like grammar to constrain generations (see samples in grammars/ dir)",
                      [](common_params & p, const std::string & value) {
                          // Replaces the whole grammar entry, type included. --grammar,
                          // --grammar-file, -j and -jf all write this one field, so the last one
                          // handled wins and grammars are not combined.
                          p.sampling.grammar = {COMMON_GRAMMAR_TYPE_USER, value};
                      }));
    add(common_option({"--grammar-file"}, "FNAME", "file to read grammar from",
                      [](common_params & p, const std::string & value) {
                          // Reads the file when the option is handled and keeps its text, not its
                          // name, so later changes to the file have no effect on this record.
                          p.sampling.grammar = {COMMON_GRAMMAR_TYPE_USER, common_option_read_file(value)};
                      }));
    add(common_option({"-j", "--json-schema"}, "SCHEMA",
                      std::string("JSON schema to constrain generations") + schema_help_tail,
                      [](common_params & p, const std::string & value) { set_schema_grammar(p, value); }));
    // Reads the file and then takes the same path as -j, so a schema gives the same grammar
    // whichever option delivers it.
    add(common_option(
        {"-jf", "--json-schema-file"}, "FILE",
        std::string("File containing a JSON schema to constrain generations") + schema_help_tail,
        [](common_params & p, const std::string & value) { set_schema_grammar(p, common_option_read_file(value)); }));
    // The default in the help is fixed text, not read from s, so a change to the field's default
    // has to be repeated here. The row can only turn the setting on.
    add(common_option({"-bs", "--backend-sampling"}, "enable backend sampling (experimental) (default: disabled)",
                      [](common_params & p) { p.sampling.backend_sampling = true; })
            .set_env("TARN_ARG_BACKEND_SAMPLING"));
}
