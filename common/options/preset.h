// Presets: named sets of option values keyed by option, the context that resolves preset keys
// (option names without dashes and environment names) to options, and the ways presets are
// built (a preset file, a command line, the hub cache, a models folder) and used (applied to a
// parameter record, merged, turned back into a child's command line).
#pragma once

#include "arg.h"
#include "hub/hub-names.h"
#include "preset-ini.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct common_preset_context;

struct common_preset {
    std::string name;
    std::map<common_option, std::string> options;   // ordered by the options' first names

    // Runs each option's handler on params; a non-empty allow-list of environment names keeps
    // only the options whose variable is in it. Handler exceptions pass through.
    void apply_to_params(common_params & params, const std::set<std::string> & allowed_env = {}) const;
    // Sets a value by environment name (or any other key of the context's key map).
    void set_option(const common_preset_context & ctx, const std::string & env, const std::string & value);
    bool get_value(const std::string & env, std::string & value) const;
    void remove_option(const std::string & env);
    // The other preset's values win.
    void merge(const common_preset & other);
    // The command line that reproduces the preset, starting with the program path when given.
    // Credentials never go on it: they are appended to secret_env as "VARIABLE=value" entries for
    // the launcher to put in the child's environment (dropped when secret_env is null).
    std::vector<std::string> to_args(const std::string & program_path,
                                     std::vector<std::string> * secret_env = nullptr) const;
};

struct common_preset_context {
    common_params params;
    common_options_context ctx_params;
    std::map<std::string, common_option> key_map;
    bool lenient = false;   // unknown keys of a preset file warn instead of failing the load

    explicit common_preset_context(common_program_id program);
    common_preset_context(const common_preset_context &) = delete;
    common_preset_context & operator=(const common_preset_context &) = delete;
};

// "[-.]([A-Z0-9_]+)$" case-insensitively, else the whole tag; in upper case.
std::string common_preset_normalize_tag(const std::string & tag);

// Whether a preset file that came from a model hub repository may set the option: model
// sources, sampling, context, batch, cache, rope, template name, reasoning and router-only keys.
bool common_preset_option_allowed_from_hub(const common_option & option);

common_preset common_preset_from_cli_args(const common_preset_context & ctx, int argc, char ** argv);

// Sections other than "*" by (normalised) name; "*" fills `global`. With from_hub set, keys
// outside the hub allow-list are skipped with a warning naming them.
std::map<std::string, common_preset> common_presets_load_file(const common_preset_context & ctx,
                                                              const std::string & path, common_preset & global,
                                                              bool from_hub = false);

// One preset per cached repository and tag, named and sourced "repo:tag".
std::map<std::string, common_preset> common_presets_from_cache(const common_preset_context & ctx);
// The same from a given listing.
std::map<std::string, common_preset> common_presets_from_cache_entries(
    const common_preset_context & ctx, const std::vector<common_hub_repo_tag> & entries);

std::map<std::string, common_preset> common_presets_from_models_dir(const common_preset_context & ctx,
                                                                    const std::string & dir);

// Each preset becomes a copy of base, renamed, with the preset's own values merged over it.
std::map<std::string, common_preset> common_presets_overlay(const common_preset & base,
                                                            const std::map<std::string, common_preset> & presets);
