/*
 * Builds named sets of option values from INI files, command-line arguments, the model cache or a
 * folder of models, and turns them into parameters or child arguments. A preset context comes
 * first: it registers the rows of one program and maps every accepted key to its row. The sources
 * store plain text per row without running handlers; these run only when a preset is applied.
 * Stored rows are ordered and matched by their first name, which is what lets presets from
 * different sources be merged.
 */
#include "preset.h"

#include "hub/hub-cache-models.h"
#include "base/log.h"

#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

// ---- context ----

static void noop_string(common_params &, const std::string &) {}
// The handler does nothing, but apply_to_params converts the text before calling it, so a value
// without digits still throws.
static void noop_int(common_params &, int32_t) {}

static std::string without_leading_dashes(const std::string & name) {
    const size_t at = name.find_first_not_of('-');
    return at == std::string::npos ? std::string() : name.substr(at);
}

// Router-only keys: never on a command line, and applying them changes nothing.
static void add_router_only_options(common_options_context & ctx) {
    common_option load({"load-on-startup"}, "NAME", "in server router mode, autoload this model on startup",
                       noop_string);
    common_option stop({"stop-timeout"}, "SECONDS",
                       "in server router mode, force-kill model instance after this many seconds of graceful shutdown",
                       noop_int);
    common_option dedup({"dedup-cache-models"}, "0|1",
                        "in server router mode, hide a cached model from the model list when this preset resolves to "
                        "the same model file",
                        noop_string);
    // These variable names serve as lookup keys for set_option, get_value and remove_option.
    load.set_env("__PRESET_LOAD_ON_STARTUP");
    stop.set_env("__PRESET_STOP_TIMEOUT");
    dedup.set_env("__PRESET_DEDUP_CACHE_MODELS");
    for (common_option * opt : {&load, &stop, &dedup}) {
        opt->is_preset_only = true;
        ctx.options.push_back(*opt);
    }
}

// The build writes defaults into params while the initializer runs, so params must be declared
// before ctx_params in the class.
common_preset_context::common_preset_context(common_program_id program) :
    ctx_params(common_options_build(params, program, nullptr)) {
    // The router rows have to be in the list before the loop below, or their keys would be unknown
    // to preset files.
    add_router_only_options(ctx_params);
    for (const auto & opt : ctx_params.options) {
        for (const auto & env : opt.env_names()) {
            // When two rows share a key, the later one wins. A name such as "--x" is stored as
            // "x", beside its negated form and its variables.
            key_map.insert_or_assign(env, opt);
        }
        for (const auto & name : opt.all_names()) {
            key_map.insert_or_assign(without_leading_dashes(name), opt);
        }
    }
}

// ---- preset operations ----

void common_preset::apply_to_params(common_params & params, const std::set<std::string> & allowed_env) const {
    // Handlers run in byte order of the first option names, not in file order, so no handler may
    // count on an earlier line having been applied.
    for (const auto & entry : options) {
        const common_option & opt = entry.first;
        const std::string & value = entry.second;
        // An empty set means no filter. With a filter, an option that has no environment variable
        // is left out.
        if (!allowed_env.empty() && (opt.env == nullptr || allowed_env.count(opt.env) == 0)) {
            continue;
        }
        if (opt.handler_string) {
            opt.handler_string(params, value);
        } else if (opt.handler_int) {
            // Trailing text is ignored, so "12abc" is applied as 12.
            opt.handler_int(params, common_option_parse_int(value));
        } else if (opt.handler_bool) {
            opt.handler_bool(params, common_option_value_is_on(value));
        } else if (opt.handler_str_str) {
            // Options that came earlier in the order have already changed params when this throws.
            throw std::runtime_error(
                string_format("%s: option with two values is not supported yet", "apply_to_params"));
        } else if (opt.handler_void) {
            // A plain flag has no off handler; an off-word simply leaves the current setting
            // alone.
            if (!common_option_value_is_off(value)) {
                opt.handler_void(params);
            }
        } else {
            NABLA_ABORT("unknown handler type");
        }
    }
}

// Stores the text as given, without the inversion that file loading does for negated keys, so
// callers should pass the positive variable. A value already present is replaced without
// consulting the context.
void common_preset::set_option(const common_preset_context & ctx, const std::string & env, const std::string & value) {
    for (auto & entry : options) {
        if (entry.first.env != nullptr && env == entry.first.env) {
            entry.second = value;
            return;
        }
    }
    const auto it = ctx.key_map.find(env);
    // A program that does not offer the option has no such key, so the preset builders below throw
    // here when their model options are missing.
    if (it == ctx.key_map.end()) {
        throw std::runtime_error(
            string_format("%s: option with env '%s' not found in ctx_params", "set_option", env.c_str()));
    }
    options[it->second] = value;
}

// Returns the stored text unparsed; on false, value keeps what the caller put there.
bool common_preset::get_value(const std::string & env, std::string & value) const {
    for (const auto & entry : options) {
        if (entry.first.env != nullptr && env == entry.first.env) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

void common_preset::remove_option(const std::string & env) {
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (it->first.env != nullptr && env == it->first.env) {
            options.erase(it);
            // Returning at once matters, because erase has invalidated the iterator that the loop
            // would advance.
            return;
        }
    }
}

// Values of the other preset win, options found only here stay, and the name is not changed.
void common_preset::merge(const common_preset & other) {
    for (const auto & entry : other.options) {
        options[entry.first] = entry.second;
    }
}

// Rebuilds a command line for a child process. Credentials go to secret_env as "NAME=value"
// entries; without that vector they are missing from the result altogether.
std::vector<std::string> common_preset::to_args(const std::string & program_path,
                                                std::vector<std::string> * secret_env) const {
    std::vector<std::string> args;
    if (!program_path.empty()) {
        args.push_back(program_path);
    }
    for (const auto & entry : options) {
        const common_option & opt = entry.first;
        const std::string & value = entry.second;
        // Tested first because no command line accepts these keys.
        if (opt.is_preset_only) {
            continue;
        }
        if (opt.value_hint_2 != nullptr) {
            throw std::runtime_error(string_format(
                "common_preset::to_args(): option '%s' has two values, which is not supported yet", opt.names[0]));
        }
        // Other processes can read a command line; credentials travel in the environment.
        if (common_preset_option_is_secret(opt)) {
            if (secret_env != nullptr) {
                secret_env->push_back(std::string(opt.env) + "=" + value);
            }
            continue;
        }
        // No value hint means a flag, whose stored word selects the spelling: "false" gives the
        // last negated name, or nothing when the row has none.
        if (opt.value_hint == nullptr) {
            if (common_option_value_is_off(value)) {
                if (!opt.negated_names.empty()) {
                    args.push_back(opt.negated_names.back());
                }
            } else {
                args.push_back(opt.names.back());
            }
            continue;
        }
        args.push_back(opt.names.back());
        // Name and value are separate elements, so a value with spaces needs no quoting.
        args.push_back(value);
    }
    return args;
}

// ---- sources ----

std::string common_preset_normalize_tag(const std::string & tag) {
    // Takes the last piece after a dash or dot: "UD-Q4_K_M" becomes "Q4_K_M". Without such a piece
    // the whole tag is used, so "latest" becomes "LATEST".
    static const std::regex pattern("[-.]([A-Z0-9_]+)$", std::regex::icase);
    std::smatch m;
    std::string out = std::regex_search(tag, m, pattern) ? m[1].str() : tag;
    for (char & c : out) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        c = (char) std::toupper((unsigned char) c);
    }
    return out;
}

// Decides which options a preset from a model repository may set. It is an allowlist, so a new row
// stays refused until its variable is added here, unless it is a router-only or sampling row.
bool common_preset_option_allowed_from_hub(const common_option & opt) {
    static const std::set<std::string> allowed = {
        // model sources and names
        "TARN_ARG_MODEL", "TARN_ARG_MODEL_URL", "TARN_ARG_HF_REPO", "TARN_ARG_HF_FILE", "TARN_ARG_MMPROJ",
        "TARN_ARG_MMPROJ_URL", "TARN_ARG_MMPROJ_AUTO", "TARN_ARG_DOCKER_REPO", "TARN_ARG_ALIAS", "TARN_ARG_TAGS",
        // context and batch
        "TARN_ARG_CTX_SIZE", "TARN_ARG_N_PREDICT", "TARN_ARG_BATCH", "TARN_ARG_UBATCH", "TARN_ARG_N_PARALLEL",
        "TARN_ARG_CONT_BATCHING", "TARN_ARG_KV_UNIFIED", "TARN_ARG_SWA_FULL", "TARN_ARG_CONTEXT_SHIFT",
        "TARN_ARG_FLASH_ATTN",
        // cache
        "TARN_ARG_CACHE_TYPE_K", "TARN_ARG_CACHE_TYPE_V", "TARN_ARG_CACHE_PROMPT", "TARN_ARG_CACHE_REUSE",
        "TARN_ARG_CACHE_RAM", "TARN_ARG_CTX_CHECKPOINTS", "TARN_ARG_CHECKPOINT_MIN_SPACING_NT",
        "TARN_ARG_CACHE_IDLE_SLOTS", "TARN_ARG_KV_OFFLOAD",
        // rope
        "TARN_ARG_ROPE_SCALING_TYPE", "TARN_ARG_ROPE_SCALE", "TARN_ARG_ROPE_FREQ_BASE", "TARN_ARG_ROPE_FREQ_SCALE",
        "TARN_ARG_YARN_ORIG_CTX", "TARN_ARG_YARN_EXT_FACTOR", "TARN_ARG_YARN_ATTN_FACTOR", "TARN_ARG_YARN_BETA_SLOW",
        "TARN_ARG_YARN_BETA_FAST",
        // template name and reasoning
        "TARN_ARG_CHAT_TEMPLATE", "TARN_ARG_JINJA", "TARN_ARG_CHAT_TEMPLATE_KWARGS", "TARN_ARG_THINK",
        "TARN_ARG_REASONING", "TARN_ARG_REASONING_EFFORT", "TARN_ARG_THINK_BUDGET", "TARN_ARG_THINK_BUDGET_MESSAGE",
        "TARN_ARG_REASONING_PRESERVE", "TARN_ARG_SKIP_CHAT_PARSING"};
    if (opt.is_preset_only || (opt.env != nullptr && allowed.count(opt.env) != 0)) {
        return true;
    }
    if (!opt.is_sampling) {
        return false;
    }
    // sampling rows that read a local file (grammars, schemas) stay out
    const std::string hint = opt.value_hint ? opt.value_hint : "";
    // The words are matched as case-sensitive substrings, so a sampling row that reads a file
    // needs one of them in capitals in its value hint.
    for (const char * word : {"FNAME", "FILE", "PATH", "DIR"}) {
        if (hint.find(word) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// The context supplies only the program id. The parser works on rows of its own, yet they match
// the context's rows because map keys compare by first name.
common_preset common_preset_from_cli_args(const common_preset_context & ctx, int argc, char ** argv) {
    common_preset preset;
    preset.name = "default";
    if (!common_params_parse_argv(argc, argv, ctx.ctx_params.program, preset.options)) {
        throw std::runtime_error("failed to parse CLI arguments into preset");
    }
    return preset;
}

// Reads a whole file into presets keyed by section name, with "*" going to global instead. Keys
// are checked against the context one by one, and in strict mode the first unknown key ends the
// load with an exception.
std::map<std::string, common_preset> common_presets_load_file(const common_preset_context & ctx,
                                                              const std::string & path, common_preset & global,
                                                              bool from_hub) {
    std::map<std::string, common_preset> out;
    const common_preset_ini ini = common_preset_read_ini(path);
    for (const auto & section : ini) {
        common_preset preset;
        preset.name = section.first;
        // Only the part after the first colon is normalized: "org/model:q4_k_m" becomes
        // "org/model:Q4_K_M", so sections match tags whatever their letter case.
        if (preset.name != "*" && preset.name != "default") {
            const size_t colon = preset.name.find(':');
            if (colon != std::string::npos) {
                const std::string tag = preset.name.substr(colon + 1);
                const std::string normal = common_preset_normalize_tag(tag);
                if (normal != tag) {
                    preset.name = preset.name.substr(0, colon + 1) + normal;
                }
            }
        }
        LOG_DBG("loading preset: %s\n", preset.name.c_str());
        for (const auto & kv : section.second) {
            const std::string & key = kv.first;
            // "version" describes the file, not an option, and would otherwise be rejected as an
            // unknown key.
            if (key == "version") {
                continue;
            }
            const auto it = ctx.key_map.find(key);
            LOG_DBG("option: %s = %s\n", key.c_str(),
                    it == ctx.key_map.end() ? kv.second.c_str()
                                            : common_preset_shown_value(it->second, kv.second).c_str());
            if (it == ctx.key_map.end()) {
                if (!ctx.lenient) {
                    throw std::runtime_error(
                        string_format("option '%s' not recognized in preset '%s'", key.c_str(), preset.name.c_str()));
                }
                LOG_WRN("ignoring option '%s' from %s: not supported by this program\n", key.c_str(), path.c_str());
                continue;
            }
            const common_option & opt = it->second;
            // Refused keys are skipped with a warning, so the rest of a downloaded preset still
            // takes effect.
            if (from_hub && !common_preset_option_allowed_from_hub(opt)) {
                LOG_WRN("ignoring option '%s' from %s: not allowed in a preset from a model repository\n", key.c_str(),
                        path.c_str());
                continue;
            }
            const std::string value =
                opt.negated_names.empty() ? kv.second : common_preset_value_for_key(opt, key, kv.second);
            // Two spellings of one option share this entry, and the last in byte order wins, not
            // the last in the file. A lower-case name therefore beats an upper-case variable.
            preset.options[opt] = value;
            LOG_DBG("accepted option: %s = %s\n", key.c_str(), common_preset_shown_value(opt, value).c_str());
        }
        // An empty "default" is dropped, while other sections are kept without options because
        // their name alone makes an entry.
        if (preset.name == "default" && preset.options.empty()) {
            continue;
        }
        // Without a "*" section, global keeps what the caller passed in; with one, its options are
        // replaced, not merged.
        if (preset.name == "*") {
            global.name = "*";
            global.options = preset.options;
        } else {
            // Sections whose names become equal replace each other: "m:Q4" sorts before "m:q4", so
            // the preset of the second remains.
            out[preset.name] = preset;
        }
    }
    return out;
}

std::map<std::string, common_preset> common_presets_from_cache_entries(
    const common_preset_context & ctx, const std::vector<common_hub_repo_tag> & entries) {
    std::map<std::string, common_preset> out;
    for (const auto & entry : entries) {
        common_preset preset;
        preset.name = entry.to_string();
        // The text form of the entry serves both as the preset's name and as the repository value
        // that selects the model.
        preset.set_option(ctx, "TARN_ARG_HF_REPO", preset.name);
        out[preset.name] = preset;
    }
    return out;
}

std::map<std::string, common_preset> common_presets_from_cache(const common_preset_context & ctx) {
    return common_presets_from_cache_entries(ctx, common_hub_cache_list());
}

namespace {
// One model found on disk. Entries are filled by position, so the field order must not change;
// mmproj and draft are empty when absent.
struct model_entry {
    std::string name;
    std::string model;
    std::string mmproj;
    std::string draft;
};
}   // namespace

static bool ends_with(const std::string & text, const std::string & suffix) {
    // The size test comes first because the unsigned subtraction would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

static bool has_draft_prefix(const std::string & name) {
    for (const char * prefix : {"mtp-", "dspark-", "dflash-"}) {
        if (name.compare(0, std::strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    return false;
}

// Treats a folder as one model and sorts its files into roles by name, without descending further.
// Directory order is unspecified, so with several candidates for a role the listing decides: the
// first draft is kept, but the last of the others.
static void scan_model_subdir(std::vector<model_entry> & entries, const fs::path & dir, const std::string & name) {
    std::string mmproj, draft, first_shard, single;
    for (const auto & item : fs::directory_iterator(dir)) {
        const std::string file = item.path().filename().string();
        if (!item.is_regular_file() || !ends_with(file, ".nabf")) {
            continue;
        }
        const std::string full = item.path().string();
        // Tested before the draft prefixes, so a name that fits both counts as mmproj.
        if (file.find("mmproj") != std::string::npos) {
            mmproj = full;
        } else if (has_draft_prefix(file)) {
            if (draft.empty()) {
                draft = full;
            }
        } else if (file.find("-00001-of-") != std::string::npos) {
            first_shard = full;
        } else {
            // Later shards such as "-00002-of-" also land here; the choice after the loop prefers
            // the first shard over them.
            single = full;
        }
    }
    const std::string model = first_shard.empty() ? single : first_shard;
    // A folder holding only mmproj or draft files yields no entry.
    if (!model.empty()) {
        entries.push_back({name, model, mmproj, draft});
    }
}

std::map<std::string, common_preset> common_presets_from_models_dir(const common_preset_context & ctx,
                                                                    const std::string & dir) {
    const fs::path root(dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        throw std::runtime_error(string_format("error: '%s' does not exist or is not a directory\n", dir.c_str()));
    }
    std::vector<model_entry> entries;
    for (const auto & item : fs::directory_iterator(root)) {
        const std::string file = item.path().filename().string();
        if (item.is_directory()) {
            // The folder's name becomes the model's name, whatever the files inside are called.
            scan_model_subdir(entries, item.path(), file);
        } else if (item.is_regular_file() && ends_with(file, ".nabf") && file.find("mmproj") == std::string::npos &&
                   !has_draft_prefix(file)) {
            std::string name = file;
            // Loose files are named after themselves: "a.nabf" becomes "a". Loose mmproj and draft
            // files were skipped above, as nothing ties them to a particular model.
            string_replace_each(name, ".nabf", "");
            entries.push_back({name, item.path().string(), "", ""});
        }
    }
    std::map<std::string, common_preset> out;
    for (const auto & entry : entries) {
        common_preset preset;
        preset.name = entry.name;
        preset.set_option(ctx, "TARN_ARG_MODEL", entry.model);
        if (!entry.mmproj.empty()) {
            preset.set_option(ctx, "TARN_ARG_MMPROJ", entry.mmproj);
        }
        if (!entry.draft.empty()) {
            preset.set_option(ctx, "TARN_ARG_SPEC_DRAFT_MODEL", entry.draft);
        }
        // A folder "a" and a file "a.nabf" yield the same name, and the entry listed later
        // replaces the other.
        out[preset.name] = preset;
    }
    return out;
}

// Lays each preset over a copy of the base: if the base has 4096 and the preset 8192 for one
// option, the result has 8192, while options set only in the base remain. No presets give an empty
// map, whatever the base holds.
std::map<std::string, common_preset> common_presets_overlay(const common_preset & base,
                                                            const std::map<std::string, common_preset> & presets) {
    std::map<std::string, common_preset> out;
    for (const auto & entry : presets) {
        common_preset copy = base;
        // The copy carries the base's name, and merge does not touch names, so it is set here.
        copy.name = entry.first;
        copy.merge(entry.second);
        out[entry.first] = copy;
    }
    return out;
}
