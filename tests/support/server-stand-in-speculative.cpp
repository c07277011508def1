// Names of speculative decoding types.
#include "speculative-types.h"

// Joins the names with commas and no blanks: types 1 and 9 give "draft-simple,ngram-map-k".
std::string common_speculative_types_str(const std::vector<common_speculative_type> & types) {
    static const char * names[] = {"none",          "draft-simple",  "draft-eagle3",   "draft-mtp",    "draft-dflash",
                                   "draft-dspark",  "draft-dflash2", "draft-lilicorr", "ngram-simple", "ngram-map-k",
                                   "ngram-map-k4v", "ngram-mod",     "ngram-cache"};
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        out += (i ? "," : "");
        // The type's value is the index into names, so 12 must remain the last index if the table
        // changes.
        out += types[i] >= 0 && types[i] <= 12 ? names[types[i]] : "unknown";
    }
    return out;
}
