/*
 * Converts speculative decoding types between ids and names. Printing indexes a local array by id,
 * so its order must follow the enum; parsing looks names up in the separate map
 * common_speculative_type_names, so a new type has to appear in both.
 */
#include "base/common-tables.h"
#include "speculative-types.h"

#include <stdexcept>

static const char * const k_speculative_type_names[] = {
    "none",           "draft-simple", "draft-eagle3", "draft-mtp",     "draft-dflash", "draft-dspark", "draft-dflash2",
    "draft-lilicorr", "ngram-simple", "ngram-map-k",  "ngram-map-k4v", "ngram-mod",    "ngram-cache",
};
// Must equal the array length, since it bounds both the id check and the loop that joins all
// names.
static constexpr int32_t k_speculative_type_count = 13;

const char * common_speculative_type_to_name(int32_t type) {
    if (type < 0 || type >= k_speculative_type_count) {
        return "unknown";
    }
    return k_speculative_type_names[type];
}

std::string common_speculative_types_str(const std::vector<common_speculative_type> & types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        if (i > 0) {
            out += ",";
        }
        out += common_speculative_type_to_name(types[i]);
    }
    return out;
}

const char * common_speculative_type_names_str() {
    static const std::string all = [] {
        std::string s;
        for (int32_t i = 0; i < k_speculative_type_count; ++i) {
            s += (i > 0 ? "," : "");
            s += k_speculative_type_names[i];
        }
        return s;
    }();
    return all.c_str();
}

std::vector<common_speculative_type> common_speculative_types_parse(const std::vector<std::string> & names) {
    std::vector<common_speculative_type> out;
    out.reserve(names.size());
    for (const auto & name : names) {
        const auto it = common_speculative_type_names.find(name);
        if (it == common_speculative_type_names.end()) {
            // The exception discards the ids gathered so far.
            throw std::invalid_argument("unknown speculative type: " + name);
        }
        if (it->second == COMMON_SPECULATIVE_TYPE_NONE) {
            // Earlier ids are dropped and later names are not even checked: {"ngram-mod", "none",
            // "bogus"} returns {none} without throwing.
            return {COMMON_SPECULATIVE_TYPE_NONE};
        }
        out.push_back((common_speculative_type) it->second);
    }
    return out;
}
