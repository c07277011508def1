// Global functions offered to speech templates: text normalisation with the speech patterns,
// speech dictionaries from the model file, and a caller-supplied grapheme-to-phoneme step.
#pragma once

#include "speech-patterns.h"
#include "value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One speech dictionary: keys in ascending byte order, values[i] (a JSON text) belongs to keys[i].
struct common_tts_dict {
    std::vector<std::string> keys;
    std::vector<std::string> values;
};

using common_tts_dict_set = std::map<std::string, common_tts_dict>;
// Grapheme-to-phoneme conversion; an empty result means no answer.
using common_tts_g2p_fn   = std::function<std::string(const std::string &)>;

// Index of the key (binary search over the sorted keys), or -1 when it is not there.
int64_t common_tts_dict_find(const common_tts_dict & dict, const std::string & key);

// Adds (or replaces) tts_norm_scan, tts_norm_sub, tts_dict and tts_g2p in the context's globals.
void common_tts_register_functions(jinja::context & ctx, std::shared_ptr<const common_tts_dict_set> dicts,
                                   common_tts_g2p_fn g2p);

// (rule name, pattern text) pairs from a string, an object or a list of [name, pattern] pairs.
std::vector<std::pair<std::string, std::string>> tts_norm_read_rules(const jinja::value & rules);

// One piece of a replacement: literal bytes, or a group reference (0 whole match, k >= 1 group k - 1).
struct tts_norm_replacement_piece {
    bool        is_group = false;
    int32_t     group    = 0;
    std::string literal;
};

// Parses "%%", "%0".."%9" and literal bytes against the pattern's capture-group count.
std::vector<tts_norm_replacement_piece> tts_norm_parse_replacement(const std::string & replacement,
                                                                   uint64_t            group_count);

// Replaces every match of the pattern in the text by the replacement pieces.
std::string tts_norm_replace(const std::string & text, const tts_norm_pattern & pattern,
                             const std::vector<tts_norm_replacement_piece> & pieces);
