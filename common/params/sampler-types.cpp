/*
 * Converts sampler types to names and letters and parses sampler orders back into types. One
 * static table feeds all conversions: lookups by type or letter scan it, while lookups by name use
 * a hash map filled from it on first use. Both parsers keep the order and the repetitions of their
 * input, and an unknown item costs a warning but does not stop the rest.
 */
#include "sampler-types.h"

#include "base/log.h"

#include <mutex>
#include <unordered_map>

namespace {

struct sampler_type_info {
    common_sampler_type type;
    const char * name;
    char letter;
};

// Letters must stay unique, because the letter parser takes the first matching row.
// COMMON_SAMPLER_TYPE_NONE has no row, so looking it up yields null.
const sampler_type_info sampler_types[] = {
    {COMMON_SAMPLER_TYPE_DRY, "dry", 'd'},
    {COMMON_SAMPLER_TYPE_TOP_K, "top_k", 'k'},
    {COMMON_SAMPLER_TYPE_TOP_P, "top_p", 'p'},
    {COMMON_SAMPLER_TYPE_MIN_P, "min_p", 'm'},
    {COMMON_SAMPLER_TYPE_TYPICAL_P, "typ_p", 'y'},
    {COMMON_SAMPLER_TYPE_TEMPERATURE, "temperature", 't'},
    {COMMON_SAMPLER_TYPE_XTC, "xtc", 'x'},
    {COMMON_SAMPLER_TYPE_INFILL, "infill", 'i'},
    {COMMON_SAMPLER_TYPE_PENALTIES, "penalties", 'e'},
    {COMMON_SAMPLER_TYPE_TOP_N_SIGMA, "top_n_sigma", 's'},
    {COMMON_SAMPLER_TYPE_ADAPTIVE_P, "adaptive_p", 'a'},
};

const sampler_type_info * find_type(common_sampler_type type) {
    for (const auto & t : sampler_types) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

// Spelling to code, built once; an insertion never replaces an existing spelling.
const std::unordered_map<std::string, common_sampler_type> & sampler_name_table() {
    static std::unordered_map<std::string, common_sampler_type> table;
    static std::once_flag once;
    // call_once lets concurrent first callers wait until the table is complete; afterwards it is
    // only read.
    std::call_once(once, [] {
        for (const auto & t : sampler_types) {
            const std::string name = t.name;
            // Without an underscore both variants would equal the name itself, which the last loop
            // adds.
            if (name.find('_') == std::string::npos) {
                continue;
            }
            std::string hyphen = name;
            std::string joined;
            for (char & c : hyphen) {
                if (c == '_') {
                    c = '-';
                }
            }
            for (char c : name) {
                if (c != '_') {
                    joined += c;
                }
            }
            // "top_n_sigma" is entered here as "top-n-sigma" and "topnsigma".
            table.emplace(hyphen, t.type);
            table.emplace(joined, t.type);
        }
        table.emplace("nucleus", COMMON_SAMPLER_TYPE_TOP_P);
        table.emplace("temp", COMMON_SAMPLER_TYPE_TEMPERATURE);
        table.emplace("typ", COMMON_SAMPLER_TYPE_TYPICAL_P);
        for (const auto & t : sampler_types) {
            table.emplace(t.name, t.type);
        }
    });
    return table;
}

}   // namespace

std::string common_sampler_type_to_name(common_sampler_type type) {
    const sampler_type_info * t = find_type(type);
    return t ? t->name : "";
}

std::string common_sampler_type_to_char(common_sampler_type type) {
    const sampler_type_info * t = find_type(type);
    return t ? std::string(1, t->letter) : "?";
}

std::vector<common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names) {
    const auto & table = sampler_name_table();
    std::vector<common_sampler_type> out;
    // The loop variable is a copy, so lower-casing leaves the caller's strings unchanged.
    for (std::string name : names) {
        for (char & c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = (char) (c - 'A' + 'a');
            }
        }
        auto it = table.find(name);
        if (it != table.end()) {
            // {"Top-K", "temp", "topk"} gives top_k, temperature, top_k: duplicates are kept.
            out.push_back(it->second);
        } else {
            LOG_WRN("%s: unable to match sampler by name '%s'\n", __func__, name.c_str());
        }
    }
    return out;
}

std::vector<common_sampler_type> common_sampler_types_from_chars(const std::string & chars) {
    std::vector<common_sampler_type> out;
    for (char c : chars) {
        bool found = false;
        // "kpt" yields top_k, top_p and temperature, in that order.
        for (const auto & t : sampler_types) {
            if (t.letter == c) {
                out.push_back(t.type);
                found = true;
                break;
            }
        }
        if (!found) {
            LOG_WRN("%s: unable to match sampler by char '%c'\n", __func__, c);
        }
    }
    return out;
}
