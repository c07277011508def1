/*
 * Builds the table of command-line options for one program and fills a parameter record from it.
 * Program defaults are set first, then the rows are registered, and a map from every spelling to
 * its row is made for the parser. Values come from the config file, then the environment, then the
 * command line, so a later source overrides an earlier one, and a final step checks and completes
 * the record. The map points into the table, which therefore must not change while parsing runs.
 * Errors travel as exceptions, and their type decides whether the caller gets false or the process
 * ends.
 */
#include "arg.h"
#include "arg-options.h"

#include "chat/chat-template-check.h"
#include "config-file.h"
#include "base/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// ---- option rows ----

common_option::common_option(std::initializer_list<const char *> names, const std::string & help,
                             void (*handler)(common_params &)) :
    names(names),
    help(help), handler_void(handler) {}

// Each constructor sets exactly one handler pointer, and the parsers choose how many values to
// read by testing which one it is. In this form the plain names pass true to the handler and the
// negated names pass false.
common_option::common_option(std::initializer_list<const char *> names,
                             std::initializer_list<const char *> negated_names, const std::string & help,
                             void (*handler)(common_params &, bool)) :
    names(names),
    negated_names(negated_names), help(help), handler_bool(handler) {}

common_option::common_option(std::initializer_list<const char *> names, const char * value_hint,
                             const std::string & help, void (*handler)(common_params &, const std::string &)) :
    names(names),
    value_hint(value_hint), help(help), handler_string(handler) {}

common_option::common_option(std::initializer_list<const char *> names, const char * value_hint,
                             const std::string & help, void (*handler)(common_params &, int32_t)) :
    names(names),
    value_hint(value_hint), help(help), handler_int(handler) {}

// Rows with two values are read from the command line only: apply_env skips them and
// common_params_parse_argv refuses them.
common_option::common_option(std::initializer_list<const char *> names, const char * value_hint,
                             const char * value_hint_2, const std::string & help,
                             void (*handler)(common_params &, const std::string &, const std::string &)) :
    names(names),
    value_hint(value_hint), value_hint_2(value_hint_2), help(help), handler_str_str(handler) {}

// Keeps the pointer, not a copy, so the name has to outlive the row, as a string literal does. The
// help text is extended on the spot, so a second call would add a second note.
common_option & common_option::set_env(const char * name) {
    env = name;
    help += "\n(env: ";
    help += name;
    help += ")";
    return *this;
}

// Replaces the set of programs instead of adding to it, so one call has to name them all.
common_option & common_option::set_programs(std::initializer_list<common_program_id> ids) {
    programs = std::set<common_program_id>(ids);
    return *this;
}

common_option & common_option::set_excluded_programs(std::initializer_list<common_program_id> ids) {
    excluded_programs = std::set<common_program_id>(ids);
    return *this;
}

// Exact membership only. That rows of the common program also serve other programs is decided in
// common_options_add.
bool common_option::offered_to(common_program_id id) const { return programs.count(id) != 0; }

// Orders rows by their first name, which lets a row be the key of the map filled by
// common_params_parse_argv. Two rows with the same first name count as the same key.
bool common_option::operator<(const common_option & other) const {
    if (names.empty() || other.names.empty()) {
        return false;
    }
    return std::strcmp(names[0], other.names[0]) < 0;
}

std::vector<std::string> common_option::all_names() const {
    std::vector<std::string> out(names.begin(), names.end());
    out.insert(out.end(), negated_names.begin(), negated_names.end());
    return out;
}

// env with every "TARN_ARG_" turned into "TARN_ARG_NO_".
static std::string negated_env_name(const char * env) {
    std::string name = env;
    string_replace_each(name, "TARN_ARG_", "TARN_ARG_NO_");
    return name;
}

std::vector<std::string> common_option::env_names() const {
    std::vector<std::string> out;
    if (env == nullptr) {
        return out;
    }
    out.push_back(env);
    if (!negated_names.empty()) {
        out.push_back(negated_env_name(env));
    }
    return out;
}

// Returns false and leaves the value untouched when no variable applies. Otherwise the text goes
// to apply_env for conversion.
bool common_option::read_env_value(std::string & value) const {
    if (env == nullptr) {
        return false;
    }
    // For a row with negated names the negated variable is tested first and its presence alone
    // counts: whatever its text, even "0", the result is "0", also when the plain variable is set
    // to "1".
    if (!negated_names.empty() && std::getenv(negated_env_name(env).c_str()) != nullptr) {
        value = "0";
        return true;
    }
    const char * v = std::getenv(env);
    if (v == nullptr) {
        return false;
    }
    value = v;
    return true;
}

bool common_option::env_is_set() const {
    std::string ignored;
    return read_env_value(ignored);
}

// The match is exact and case-sensitive, so "ON" is neither on nor off. apply_env relies on that
// third outcome to refuse a text for a true/false row.
bool common_option_value_is_on(const std::string & value) {
    return value == "on" || value == "enabled" || value == "true" || value == "1";
}

bool common_option_value_is_off(const std::string & value) {
    return value == "off" || value == "disabled" || value == "false" || value == "0";
}

// Always throws, so a handler that calls this never returns normally. On the command line the
// message is wrapped together with the usage entry of the row.
void common_option_removed(const char * hint) {
    throw std::invalid_argument(std::string("the argument has been removed. ") + hint);
}

// ---- table ----

void common_options_add(common_options_context & ctx, common_option option) {
    if (ctx.keep_every_row) {
        ctx.options.push_back(std::move(option));
        return;
    }
    // A row is kept when it names the running program or the common program, but the download
    // program gets only rows that name it. An exclusion beats both: a common row that excludes the
    // server is dropped there and kept elsewhere.
    bool qualifies = option.offered_to(ctx.program);
    if (!qualifies && ctx.program != COMMON_PROGRAM_DOWNLOAD) {
        qualifies = option.offered_to(COMMON_PROGRAM_COMMON);
    }
    if (!qualifies || option.excluded_programs.count(ctx.program) != 0) {
        return;
    }
    ctx.options.push_back(std::move(option));
}

void common_sampler_order_texts(const common_sampling_params & sampling, std::string & chars, std::string & names) {
    chars.clear();
    names.clear();
    for (const auto type : sampling.samplers) {
        chars += common_sampler_type_to_char(type);
        names += common_sampler_type_to_name(type) + ";";
    }
    // Each name was added with a semicolon, so the last one is removed; the test protects the
    // empty sampler list, where there is nothing to remove.
    if (!names.empty()) {
        names.pop_back();
    }
}

static void apply_program_defaults(common_params & params, common_program_id program) {
    switch (program) {
        case COMMON_PROGRAM_COMPLETION: params.use_jinja = false; break;
        case COMMON_PROGRAM_SERVER: params.n_parallel = -1; break;
        case COMMON_PROGRAM_MTMD:
            params.use_jinja = false;
            params.sampling.temp = 0.2f;
            break;
        case COMMON_PROGRAM_TTS:
            params.output = "output.wav";
            params.sampling.penalty_repeat = 1.05f;
            params.sampling.penalty_last_n = -1;
            break;
        case COMMON_PROGRAM_TOKENIZE: params.parse_special = true; break;
        default: break;
    }
    params.use_color = common_colors_wanted();
}

common_options_context common_options_build(common_params & params, common_program_id program,
                                            void (*print_usage)(int, char **)) {
    // The order matters: the sampler texts are read from the record and handed to the rows, so
    // defaults set after registration would not show up in them.
    apply_program_defaults(params, program);
    common_options_context ctx(program, params, print_usage);
    std::string sampler_chars, sampler_names;
    common_sampler_order_texts(params.sampling, sampler_chars, sampler_names);
    common_options_reset_breakers();   // every parse replaces the default DRY breakers afresh
    common_options_register_rows(ctx, sampler_chars, sampler_names);
    return ctx;
}

// ---- parsing ----

common_option_lookup common_options_lookup(common_options_context & ctx) {
    common_option_lookup lookup;
    for (auto & opt : ctx.options) {
        for (const char * name : opt.names) {
            lookup[name] = {&opt, true};
        }
        for (const char * name : opt.negated_names) {
            lookup[name] = {&opt, false};
        }
    }
    return lookup;
}

// Reads a leading decimal number: white space before it is skipped and text after it is ignored,
// so "12abc" gives 12.
int32_t common_option_parse_int(const std::string & text) {
    const char * begin = text.c_str();
    char * end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would make a good number
    // look out of range.
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin) {
        throw std::invalid_argument("invalid stoi argument");
    }
    // Both tests are needed: where long has 64 bits, 3000000000 converts without error and only
    // the comparison catches it; where it has 32 bits, only ERANGE does.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        throw std::out_of_range("stoi argument out of range");
    }
    return (int32_t) v;
}

// "--name_with_underscores" names "--name-with-underscores"; short names and values stay.
static std::string normalize_arg(const char * arg) {
    std::string text = arg;
    if (text.compare(0, 2, "--") == 0) {
        for (char & c : text) {
            if (c == '_') {
                c = '-';
            }
        }
    }
    return text;
}

// Looks the argument up and warns about repetitions; throws for an unknown name.
static const std::pair<common_option *, bool> & lookup_arg(const common_option_lookup & lookup, const std::string & arg,
                                                           std::set<std::string> & seen) {
    auto it = lookup.find(arg);
    if (it == lookup.end()) {
        throw std::invalid_argument(string_format("error: invalid argument: %s", arg.c_str()));
    }
    // Repetition is judged by spelling, so a short and a long name of the same row do not trigger
    // the warning. --spec-type may be repeated silently.
    if (seen.count(arg) != 0 && arg != "--spec-type") {
        if (common_log_threshold() > 1) {
            LOG_WRN("DEPRECATED: argument '%s' specified multiple times, use comma-separated values instead (only "
                    "last value will be used)\n",
                    arg.c_str());
        }
    } else {
        seen.insert(arg);
    }
    return it->second;
}

// Starts behind the program name and moves on by one, two or three words, depending on the
// handler. Unknown names are raised outside the try block, so their message carries no usage
// entry.
void common_params_apply_argv(int argc, char ** argv, const common_option_lookup & lookup, common_params & params) {
    std::set<std::string> seen;
    for (int i = 1; i < argc;) {
        const std::string arg = normalize_arg(argv[i]);
        const auto & found = lookup_arg(lookup, arg, seen);
        const common_option & opt = *found.first;
        if (opt.env_is_set()) {
            std::fprintf(stderr,
                         "warn: %s environment variable is set, but will be overwritten by command line argument %s\n",
                         opt.env, arg.c_str());
        }
        const int n = i;
        try {
            if (opt.handler_void) {
                opt.handler_void(params);
                i = n + 1;
            } else if (opt.handler_bool) {
                opt.handler_bool(params, found.second);
                i = n + 1;
            } else if (opt.handler_int || opt.handler_string) {
                // The next word is taken as the value whatever it looks like, so "-1" after an
                // option is its value and not another option.
                if (n + 1 >= argc) {
                    throw std::invalid_argument("expected value for argument");
                }
                if (opt.handler_int) {
                    opt.handler_int(params, common_option_parse_int(argv[n + 1]));
                } else {
                    opt.handler_string(params, argv[n + 1]);
                }
                i = n + 2;
            } else {
                if (n + 2 >= argc) {
                    throw std::invalid_argument("expected value for argument");
                }
                opt.handler_str_str(params, argv[n + 1], argv[n + 2]);
                i = n + 3;
            }
        } catch (const std::exception & e) {
            // Every failure of a handler becomes std::invalid_argument, whatever its type was.
            // common_params_parse therefore restores the record and returns false instead of
            // ending the process.
            throw std::invalid_argument(string_format(
                "error while handling argument \"%s\": %s\n\nusage:\n%s\n\nto show complete usage, run with -h",
                arg.c_str(), e.what(), opt.usage_entry().c_str()));
        }
    }
}

static void apply_env(common_options_context & ctx) {
    for (auto & opt : ctx.options) {
        std::string value;
        // A variable holds a single text, so rows that need two values cannot be set from the
        // environment.
        if (opt.handler_str_str || !opt.read_env_value(value)) {
            continue;
        }
        try {
            if (opt.handler_void) {
                // A row without a value runs only for an "on" text and ignores any other, while a
                // true/false row below throws for a text it does not know.
                if (common_option_value_is_on(value)) {
                    opt.handler_void(ctx.params);
                }
            } else if (opt.handler_int) {
                opt.handler_int(ctx.params, common_option_parse_int(value));
            } else if (opt.handler_bool) {
                if (common_option_value_is_on(value)) {
                    opt.handler_bool(ctx.params, true);
                } else if (common_option_value_is_off(value)) {
                    opt.handler_bool(ctx.params, false);
                } else {
                    throw std::invalid_argument("invalid boolean value");
                }
            } else if (opt.handler_string) {
                opt.handler_string(ctx.params, value);
            }
        } catch (const std::exception & e) {
            throw std::invalid_argument(
                string_format("error while handling environment variable \"%s\": %s\n\n", opt.env, e.what()));
        }
    }
}

// The order of the calls sets the precedence, with the command line last and strongest. Validation
// has to follow all sources because it appends end markers and unescapes texts. Failures leave as
// exceptions; the return value is always true.
bool common_params_apply_sources(int argc, char ** argv, common_options_context & ctx) {
    common_log_set_threshold(ctx.params.verbosity);
    common_params_load_config(ctx.params, ctx.program);   // before the environment
    const common_option_lookup lookup = common_options_lookup(ctx);
    apply_env(ctx);
    common_params_apply_argv(argc, argv, lookup, ctx.params);
    common_params_validate(ctx);
    return true;
}

void common_params_validate(common_options_context & ctx) {
    common_params & params = ctx.params;

    // The main record is processed first because it is handed to the batch and draft records, and
    // the batch record is finished before the draft batch record receives it.
    postprocess_cpu_params(params.cpu_params, nullptr);
    postprocess_cpu_params(params.cpu_params_batch, &params.cpu_params);
    postprocess_cpu_params(params.speculative.draft.cpu_params, &params.cpu_params);
    postprocess_cpu_params(params.speculative.draft.cpu_params_batch, &params.cpu_params_batch);

    // Without a device of its own the projector takes the first listed one. A null first entry,
    // which is what the device list "none" starts with, switches its GPU use off.
    if (params.mmproj_use_gpu && params.mmproj_device == nullptr && !params.devices.empty()) {
        params.mmproj_device = params.devices.front();
        params.mmproj_use_gpu = params.mmproj_device != nullptr;
    }

    if (params.prompt_cache_all && (params.interactive || params.interactive_first)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }
    if (params.sampling.ignore_eos && !params.sampling.grammar.text.empty()) {
        throw std::invalid_argument("error: --ignore-eos is not supported with --grammar or --json-schema\n");
    }

    if (ctx.program != COMMON_PROGRAM_SERVER && ctx.program != COMMON_PROGRAM_NO_MODEL &&
        ctx.program != COMMON_PROGRAM_DOWNLOAD) {
        // the model sources are resolved and downloaded here once the downloader exists
        if (!params.usage && !params.completion && params.server_base.empty() && params.model.path.empty()) {
            throw std::invalid_argument("error: --model or -hf is required\n");
        }
    }

    // Runs once, after all sources. A second pass over the same record would change texts that
    // still contain a backslash after the first.
    if (params.escape) {
        string_unescape_inplace(params.prompt);
        string_unescape_inplace(params.in_prefix);
        string_unescape_inplace(params.in_suffix);
        for (auto & p : params.reverse_prompt) {
            string_unescape_inplace(p);
        }
        for (auto & b : params.sampling.dry_sequence_breakers) {
            string_unescape_inplace(b);
        }
    }

    // An entry with an empty key ends the list, so nothing may be appended after this point.
    // Without overrides the list stays empty.
    if (!params.kv_overrides.empty()) {
        params.kv_overrides.emplace_back();
        params.kv_overrides.back().key[0] = 0;
    }

    // Enabling any of these features narrows the allowed origins, but only if none were set
    // explicitly.
    if ((!params.tools.empty() || !params.mcp_servers_config.empty() || !params.mcp_servers_json.empty() ||
         params.ui_mcp_proxy) &&
        !params.cors_origins_set) {
        if (common_log_threshold() > 1) {
            LOG_WRN("server tools, MCP servers or MCP proxy are enabled, using localhost as default CORS origin "
                    "(change via --cors-origins)\n");
        }
        params.cors_origins = "localhost";
    }

    // Padded with terminators to a fixed length; a list already that long still gets one, so the
    // model parameters always find the end.
    const tarn_model_tensor_buft_override terminator = {nullptr, nullptr};
    // Three overrides become 4096 entries, 4093 of them terminators, while a list of exactly 4096
    // grows to 4097.
    if (params.tensor_buft_overrides.size() < 4096) {
        params.tensor_buft_overrides.resize(4096, terminator);
    } else {
        params.tensor_buft_overrides.push_back(terminator);
    }
    if (!params.speculative.draft.tensor_buft_overrides.empty()) {
        params.speculative.draft.tensor_buft_overrides.push_back(terminator);
    }

    // This is a std::runtime_error, so common_params_parse ends the process with status 1 here
    // instead of returning false.
    if (!params.chat_template.empty() && !common_chat_verify_template(params.chat_template, params.use_jinja)) {
        throw std::runtime_error(string_format(
            "error: the supplied chat template is not supported: %s%s\n", params.chat_template.c_str(),
            params.use_jinja ? ""
                             : "\nnote: Tarnkit was started without --jinja, we only support commonly used templates"));
    }

    // Added only when the key is absent, so a value given by the user is kept.
    if (params.chat_template_kwargs.find("preserve_reasoning") == params.chat_template_kwargs.end()) {
        params.chat_template_kwargs["preserve_reasoning"] = "true";
    }
}

bool common_params_parse(int argc, char ** argv, common_params & params, common_program_id program,
                         void (*print_usage)(int, char **)) {
    common_options_context ctx = common_options_build(params, program, print_usage);
    // Copied after the table is built, so a failed parse returns the record to the defaults of the
    // program, not to the state the caller passed in.
    const common_params backup = params;
    try {
        common_params_apply_sources(argc, argv, ctx);
        // Checked once all sources are applied, so options after the help switch are still parsed
        // and can still fail. Usage comes before completion when both are requested, and each ends
        // the process with status 0.
        if (params.usage) {
            common_print_usage(ctx);
            if (ctx.print_usage) {
                ctx.print_usage(argc, argv);
            }
            common_logger_flush(common_logger_instance());
            std::fflush(stdout);
            std::exit(0);
        }
        if (params.completion) {
            common_print_completion(ctx);
            std::fflush(stdout);
            std::exit(0);
        }
        // Needs the final rates and epoch count, so it runs only after every source has been
        // applied.
        common_lr_schedule_init(params.learning_rate, params.learning_rate_min, params.learning_rate_decay_epochs,
                                params.epochs);
        return true;
    } catch (const std::invalid_argument & e) {
        // std::invalid_argument is also a std::exception, so this handler has to stand first;
        // otherwise bad input would end the process as well.
        std::fprintf(stderr, "%s\n", e.what());
        params = backup;
        return false;
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(1);
    }
}

// Collects the given options as text without running any handler; the scratch record only serves
// to build the table. Config file and environment are not read, and errors reach the caller as
// exceptions.
bool common_params_parse_argv(int argc, char ** argv, common_program_id program,
                              std::map<common_option, std::string> & out) {
    common_params scratch;
    common_options_context ctx = common_options_build(scratch, program, nullptr);
    const common_option_lookup lookup = common_options_lookup(ctx);
    std::set<std::string> seen;
    for (int i = 1; i < argc; i++) {
        const std::string arg = normalize_arg(argv[i]);
        const auto & found = lookup_arg(lookup, arg, seen);
        const common_option & opt = *found.first;
        if (opt.value_hint_2 != nullptr) {
            throw std::invalid_argument("error: argument with 2 values is not yet supported\n");
        }
        std::string value;
        // A row without a value hint is a switch: "1" stands for a plain name and "0" for a
        // negated one.
        if (opt.value_hint == nullptr) {
            value = found.second ? "1" : "0";
        } else {
            if (i + 1 >= argc) {
                throw std::invalid_argument("expected value for argument");
            }
            value = argv[++i];
        }
        // The key is a copy of the row, so the result outlives the table. Rows compare by first
        // name, so any spelling of an option overwrites its earlier value.
        out[opt] = value;
    }
    return true;
}
