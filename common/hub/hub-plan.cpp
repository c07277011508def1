/*
 * Turns a hub repository's file listing into a download plan. common_download_get_hf_plan drives
 * it: it parses the reference, takes the listing from the hub or the local cache, picks the main
 * model file, gathers its split parts and then looks up the wanted extra files. The choosing
 * helpers only read the listing, and its order breaks ties between equal candidates. Extra kinds
 * are addressed by name, so the lookups for plan members and option flags have to agree with the
 * table common_hub_file_kinds.
 */
#include "hub-plan.h"

#include "base/common-tables.h"
#include "base/common.h"
#include "hub-api.h"
#include "hub-names.h"
#include "base/log.h"

#include <cctype>
#include <cstdlib>
#include <regex>

static const char * const plan_tag = "common_download_get_hf_plan";

static bool ends_with(const std::string & text, const std::string & suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

static std::string to_upper(std::string s) {
    for (char & c : s) {
        c = (char) std::toupper((unsigned char) c);
    }
    return s;
}

// A tag is text, not a pattern: every character outside [A-Za-z0-9_] is escaped.
static std::string regex_escape(const std::string & text) {
    std::string out;
    for (char c : text) {
        if (!std::isalnum((unsigned char) c) && c != '_') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The leading number from the first digit on, as std::stoi reads it; 0 without a digit.
static int leading_number(const std::string & text) {
    const size_t pos = text.find_first_of("0123456789");
    if (pos == std::string::npos) {
        return 0;
    }
    return std::stoi(text.substr(pos));
}

static bool is_first_part(const common_hub_file & file) {
    const common_hub_file_name n = common_hub_parse_file_name(file.path);
    // A split model is represented by part 1 alone, so a search by tag does not return a later
    // part; an unsplit file passes.
    return n.split_count < 2 || n.split_index == 1;
}

common_hub_file common_hub_choose_model_file(const std::vector<common_hub_file> & files, const std::string & tag) {
    const std::vector<std::string> candidates =
        tag.empty() ? std::vector<std::string>{"Q4_K_M", "Q8_0"} : std::vector<std::string>{tag};
    // The candidate loop is the outer one, so a Q4_K_M file anywhere in the listing beats a Q8_0
    // file listed earlier.
    for (const std::string & c : candidates) {
        // The tag has to fill a whole piece of the name: it starts the path or follows '-', '.' or
        // '/', and '.' or '-' comes next. Tag "q4_k" therefore misses "m-Q4_K_M.nabf", where '_'
        // follows, while "q4_k_m" finds it because case is ignored.
        const std::regex re("(^|[-./])" + regex_escape(c) + "[.-]", std::regex::ECMAScript | std::regex::icase);
        for (const common_hub_file & f : files) {
            if (common_hub_is_model_file(f) && std::regex_search(f.path, re) && is_first_part(f)) {
                return f;
            }
        }
    }
    // Only an empty tag falls back to any model file. A tag that was given and matched nothing
    // yields an empty result, so no other quantization is fetched in its place.
    if (tag.empty()) {
        for (const common_hub_file & f : files) {
            if (common_hub_is_model_file(f) && is_first_part(f)) {
                return f;
            }
        }
    }
    return {};
}

int common_hub_file_quant_bits(const common_hub_file & file) {
    return leading_number(common_hub_parse_file_name(file.path).tag);
}

// Folders of a repository path without the file name: "a/b/m.nabf" gives {a, b} and "m.nabf" gives
// none. An empty path, as of a plan without a main model, also gives none, which leaves only
// sidecars at the repository root eligible.
static std::vector<std::string> dir_pieces(const std::string & path) {
    if (path.empty()) {
        return {};
    }
    std::vector<std::string> parts = string_split_char(path, '/');
    parts.pop_back();
    return parts;
}

common_hub_file common_hub_find_sidecar(const std::vector<common_hub_file> & files, const common_hub_file & model,
                                        const std::string & prefix, const std::string & tag) {
    const std::string upper = to_upper(tag);
    const int bits = upper.empty() ? common_hub_file_quant_bits(model) : leading_number(upper);
    const std::vector<std::string> model_dirs = dir_pieces(model.path);

    const common_hub_file * kept = nullptr;
    size_t kept_depth = 0;
    bool kept_exact = false;
    int kept_distance = 0;
    for (const common_hub_file & f : files) {
        if (!ends_with(f.path, ".nabf") || f.path.find(prefix) == std::string::npos) {
            continue;
        }
        const std::vector<std::string> dirs = dir_pieces(f.path);
        // The sidecar's folder has to be the model's folder or one above it. For "a/b/m.nabf" the
        // folders "a/b", "a" and the root qualify, "c" does not. The size test also keeps
        // std::equal from reading past the end of model_dirs.
        if (dirs.size() > model_dirs.size() || !std::equal(dirs.begin(), dirs.end(), model_dirs.begin())) {
            continue;
        }
        const size_t depth = dirs.size();
        // For a 4-bit target, Q8_0 is at distance 4 and F16 at 12, so Q8_0 wins when depth and
        // exactness are equal.
        const int distance = std::abs(bits - common_hub_file_quant_bits(f));
        const bool exact = !upper.empty() && to_upper(f.path).find("-" + upper + ".") != std::string::npos;
        // The criteria are ranked: a later one counts only when the earlier ones are equal. The
        // comparisons are strict, so of two equal files the one listed first stays.
        bool take = kept == nullptr;
        if (!take) {
            if (depth != kept_depth) {
                take = depth > kept_depth;
            } else if (exact != kept_exact) {
                take = exact;
            } else {
                take = distance < kept_distance;
            }
        }
        if (take) {
            kept = &f;
            kept_depth = depth;
            kept_exact = exact;
            kept_distance = distance;
        }
    }
    return kept ? *kept : common_hub_file{};
}

std::vector<common_hub_file> common_hub_split_parts(const std::vector<common_hub_file> & files,
                                                    const common_hub_file & model) {
    const common_hub_file_name m = common_hub_parse_file_name(model.path);
    if (m.split_count <= 1) {
        return {model};
    }
    std::vector<common_hub_file> out;
    for (const common_hub_file & f : files) {
        const common_hub_file_name n = common_hub_parse_file_name(f.path);
        // The count is compared as well as the prefix, so that "m-00001-of-00002" and
        // "m-00001-of-00003" in one folder stay separate sets.
        if (n.split_count == m.split_count && n.prefix == m.prefix) {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<std::string> common_split_file_names(const std::string & name) {
    const common_hub_file_name n = common_hub_parse_file_name(name);
    if (n.split_count <= 1) {
        return {name};
    }
    std::vector<std::string> out;
    // Part numbers start at 1 and are padded to five digits: any part of a three-part "m" gives
    // "m-00001-of-00003.nabf" up to "m-00003-of-00003.nabf".
    for (int i = 1; i <= n.split_count; ++i) {
        out.push_back(n.prefix + string_format("-%05d-of-%05d.nabf", i, n.split_count));
    }
    return out;
}

void common_hub_print_available(const std::vector<common_hub_file> & files) {
    LOG_INF("Available NABF files:\n");
    for (const common_hub_file & f : files) {
        if (f.path.size() > 4 && ends_with(f.path, ".nabf")) {
            LOG_INF(" - %s\n", f.path.c_str());
        }
    }
}

// The plan members and option flags of the rows of common_hub_file_kinds, by name.
template <typename Plan> static auto plan_member(Plan & plan, const std::string & name) -> decltype(&plan.mmproj) {
    // The return type follows the constness of Plan, so this one lookup serves both overloads of
    // common_hub_plan_member.
    if (name == "mmproj") {
        return &plan.mmproj;
    }
    if (name == "mtp") {
        return &plan.mtp;
    }
    if (name == "eagle3") {
        return &plan.eagle3;
    }
    if (name == "dflash") {
        return &plan.dflash;
    }
    if (name == "dspark") {
        return &plan.dspark;
    }
    // Loops over common_hub_file_kinds dereference the result without a null test, so a new row in
    // that table needs a branch here and in common_hub_kind_flag.
    return nullptr;
}

common_hub_file * common_hub_plan_member(common_download_plan & plan, const std::string & name) {
    return plan_member(plan, name);
}

const common_hub_file * common_hub_plan_member(const common_download_plan & plan, const std::string & name) {
    return plan_member(plan, name);
}

bool * common_hub_kind_flag(common_download_opts & opts, const std::string & name) {
    if (name == "mmproj") {
        return &opts.want_mmproj;
    }
    if (name == "mtp") {
        return &opts.want_mtp;
    }
    if (name == "eagle3") {
        return &opts.want_eagle3;
    }
    if (name == "dflash") {
        return &opts.want_dflash;
    }
    if (name == "dspark") {
        return &opts.want_dspark;
    }
    return nullptr;
}

static bool kind_wanted(const common_download_opts & opts, const std::string & name) {
    const bool * flag = common_hub_kind_flag(const_cast<common_download_opts &>(opts), name);
    return flag != nullptr && *flag;
}

bool common_hub_file_kind_select(common_download_opts & opts, const std::string & name) {
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        if (k.kind == name) {
            *common_hub_kind_flag(opts, name) = true;
            return true;
        }
    }
    return false;
}

std::vector<std::string> common_hub_file_kinds_selected(const common_download_plan & plan) {
    std::vector<std::string> out;
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        if (!common_hub_plan_member(plan, k.kind)->path.empty()) {
            out.push_back(k.kind);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> common_download_in_progress_paths(const common_download_plan & plan) {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](const std::string & kind, const common_hub_file & f) {
        // An empty local path marks a kind the plan did not find. Equal local and final paths mean
        // the file is written straight to its place, so no marker path is listed.
        if (!f.local_path.empty() && f.local_path != f.final_path) {
            out.emplace_back(kind, f.local_path + common_download_in_progress_suffix);
        }
    };
    for (const common_hub_file & f : plan.files) {
        add("", f);
    }
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        add(k.kind, *common_hub_plan_member(plan, k.kind));
    }
    return out;
}

common_download_plan common_download_get_hf_plan(const common_model_source & source,
                                                 const common_download_opts & opts) {
    const common_hub_repo_tag rt = common_hub_parse_repo_tag(source.hf_repo);
    std::vector<common_hub_file> files;
    if (!opts.offline) {
        files = get_repo_files(rt.repo, opts.bearer_token);
    }
    if (files.empty()) {
        files = get_cached_files(rt.repo);
    }
    common_download_plan plan;
    if (files.empty()) {
        return plan;
    }
    for (const common_hub_file & f : files) {
        // Only a preset at the repository root counts. It is tested before the model choice, so it
        // takes over even when hf_file or a tag was given.
        if (f.path == "preset.ini") {
            plan.preset = f;
            return plan;
        }
    }

    common_hub_file model;
    // An explicit hf_file replaces the tag for the main model and has to equal the listed path
    // exactly; the tag still steers the standalone sidecars below.
    if (!source.hf_file.empty()) {
        for (const common_hub_file & f : files) {
            if (f.path == source.hf_file) {
                model = f;
                break;
            }
        }
        if (model.path.empty()) {
            LOG_ERR("%s: file '%s' not found in repository\n", plan_tag, source.hf_file.c_str());
            common_hub_print_available(files);
            return plan;
        }
    } else {
        model = common_hub_choose_model_file(files, rt.tag);
        if (model.path.empty()) {
            // A repository may hold nothing but speculative sidecars, so a missing main model is
            // an error here only if no standalone kind is wanted.
            bool speculative_wanted = false;
            for (const common_hub_file_kind & k : common_hub_file_kinds) {
                speculative_wanted = speculative_wanted || (k.standalone && kind_wanted(opts, k.kind));
            }
            if (!speculative_wanted) {
                LOG_ERR("%s: no NABF files found in repository %s\n", plan_tag, rt.repo.c_str());
                common_hub_print_available(files);
                return plan;
            }
        }
    }
    if (!model.path.empty()) {
        plan.model = model;
        plan.files = common_hub_split_parts(files, model);
    }

    bool sidecar_found = false;
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        if (!kind_wanted(opts, k.kind)) {
            continue;
        }
        common_hub_file * member = common_hub_plan_member(plan, k.kind);
        // Standalone kinds are searched even without a main model and honour the requested tag.
        // The others accompany a model, so they need one and get an empty tag, which makes the
        // model's own bit width the target.
        if (k.standalone) {
            *member = common_hub_find_sidecar(files, model, k.prefix, rt.tag);
            sidecar_found = sidecar_found || !member->local_path.empty();
        } else if (!model.path.empty()) {
            *member = common_hub_find_sidecar(files, model, k.prefix, "");
        }
    }
    if (model.path.empty() && !sidecar_found) {
        LOG_ERR("%s: no NABF files found in repository %s\n", plan_tag, rt.repo.c_str());
        common_hub_print_available(files);
    }
    return plan;
}
