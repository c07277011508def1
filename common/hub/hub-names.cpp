/*
 * Takes model references and repository file names apart and decides which files are main model
 * files. References are split at ":" and checked strictly, with an exception for bad input, while
 * file names are parsed leniently and yield default values when they do not fit. The sidecar test
 * is a plain substring search over the shared table of kinds, so a new kind in that table takes
 * effect here without further changes.
 */
#include "hub-names.h"

#include "base/common-tables.h"
#include "base/common.h"

#include <cctype>
#include <regex>
#include <stdexcept>

static const char * const repo_format_error = "error: invalid HF repo format, expected <user>/<model>[:quant]\n";

static bool tag_valid(const std::string & tag) {
    if (tag.empty() || tag.size() > 64) {
        return false;
    }
    for (const char c : tag) {
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!word && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

common_hub_repo_tag common_hub_parse_repo_tag(const std::string & name) {
    const std::vector<std::string> parts = string_split_char(name, ':');
    common_hub_repo_tag out;
    // The first piece is the repository and the last one the tag, so "o/n:x:y" gives tag "y" and
    // ignores "x".
    out.repo = parts.front();
    if (parts.size() >= 2) {
        out.tag = parts.back();
    }
    if (string_split_char(out.repo, '/').size() != 2) {
        throw std::invalid_argument(repo_format_error);
    }
    if (!out.tag.empty() && !tag_valid(out.tag)) {
        throw std::invalid_argument(repo_format_error);
    }
    return out;
}

static bool ends_with(const std::string & text, const std::string & suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

common_hub_file_name common_hub_parse_file_name(const std::string & path) {
    // compiled once and shared read-only by every thread
    static const std::regex split_re("^(.+)-([0-9]{5})-of-([0-9]{5})$", std::regex::ECMAScript | std::regex::icase);
    static const std::regex tag_re("[-.]([A-Z0-9_]+)$", std::regex::ECMAScript | std::regex::icase);

    common_hub_file_name out;
    if (path.size() <= 4 || !ends_with(path, ".nabf")) {
        return out;
    }
    std::string stem = path.substr(0, path.size() - 5);
    std::smatch m;
    // The split suffix has to go before the tag is sought. "m-Q4_K_M-00002-of-00003.nabf" gives
    // index 2, count 3 and the stem "m-Q4_K_M"; without this step the tag would come out as
    // "00003".
    if (std::regex_match(stem, m, split_re)) {
        // Both numbers are read before stem is reassigned, because the match refers to stem's
        // characters. Five digits always fit an int.
        out.split_index = std::stoi(m[2].str());
        out.split_count = std::stoi(m[3].str());
        stem = m[1].str();
    } else {
        out.split_index = 1;
        out.split_count = 1;
    }
    // The pattern allows no "-" or "." inside a tag, so only the last piece counts: "m-UD-Q4_K_M"
    // gives "Q4_K_M". Any last word qualifies, so "m-chat" has the tag "CHAT". The prefix keeps
    // the tag.
    if (std::regex_search(stem, m, tag_re)) {
        out.tag = m[1].str();
        for (char & c : out.tag) {
            c = (char) std::toupper((unsigned char) c);
        }
    }
    out.prefix = stem;
    return out;
}

bool common_hub_is_sidecar_name(const std::string & name) {
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        if (name.find(k.prefix) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool common_hub_is_model_file(const common_hub_file & file) {
    const std::string & path = file.path;
    if (path.size() <= 4 || !ends_with(path, ".nabf")) {
        return false;
    }
    // Only the last component is examined, so a folder named "mtp-files" does not exclude the
    // models in it.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.find("imatrix") != std::string::npos) {
        return false;
    }
    return !common_hub_is_sidecar_name(name);
}
