/*
 * Turns a question, its options and the prepared state into template variables and runs the
 * model's template over them. The state goes through decision_prepare_state first, since the
 * h2o-lightning variables take it without further escaping. The renderers then build the variables
 * by model type, rewrite the request's strings, and add the real marks and media markers last,
 * because the same rewriting would destroy them. Labels are worked out from the vocabulary, so
 * that each option can be scored by the tokens of its label. Nothing is kept between calls except
 * the constant list of fallback labels.
 */
#include "server-decision-prompt.h"

#include "base/common-tokens.h"
#include "base/server-common.h"
#include "chat/chat-templates.h"
#include "server-decision-json.h"
#include "server-decision-text.h"
#include "template-engine/json-convert.h"
#include "template-engine/runtime.h"
#include "template-engine/string.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

constexpr size_t CLIP_BYTES = 32000;
constexpr size_t CLIP_TOKENS = 32000;
// Two kept pieces of 16000 add up to CLIP_TOKENS, so head and tail cannot overlap in a text that
// is over the limit.
constexpr size_t CLIP_KEEP = 16000;

// These types get labels computed from the vocabulary by decision_assign_labels; in
// decision_options_json such a label replaces one from config.label_texts.
bool labels_assigned(decision_type type) {
    return type == DECISION_TYPE_LFM2_D1 || type == DECISION_TYPE_LFM3_D1 || type == DECISION_TYPE_LFM3_D1_OMNI;
}

std::vector<int32_t> plain_tokens(const decision_model_config & config, const std::string & text) {
    return common_text_to_tokens(config.vocab, text, false, false);
}

// The question's instructions as a template sees them; the media marker blanked out.
common_json blank_marker(const common_json & value) {
    return json_replace_in_strings(value, server_media_marker(), " ", 0);
}

common_json media_markers(size_t n) {
    common_json images = common_json::array();
    for (size_t i = 0; i < n; i++) {
        images.push_back(server_media_marker());
    }
    return images;
}

// "A" .. "Z", "00" .. "99", "a" .. "z", "#0" .. "#199", "AA" .. "ZZ".
const std::vector<std::string> & fallback_labels() {
    // Built once, on first use. The order is the order of preference, since the first usable entry
    // is taken; the list holds 26 + 100 + 26 + 200 + 676 = 1028 texts.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        char buf[16];
        for (char c = 'A'; c <= 'Z'; c++) {
            out.emplace_back(1, c);
        }
        for (int i = 0; i < 100; i++) {
            snprintf(buf, sizeof(buf), "%02d", i);
            out.emplace_back(buf);
        }
        for (char c = 'a'; c <= 'z'; c++) {
            out.emplace_back(1, c);
        }
        for (int i = 0; i < 200; i++) {
            snprintf(buf, sizeof(buf), "#%d", i);
            out.emplace_back(buf);
        }
        for (char a = 'A'; a <= 'Z'; a++) {
            for (char b = 'A'; b <= 'Z'; b++) {
                // The braces make a string of two characters; with parentheses the first would be
                // taken as a repeat count.
                out.push_back(std::string{a, b});
            }
        }
        return out;
    }();
    return list;
}

std::string label_candidate(const decision_model_config & config, const decision_question & question, size_t i) {
    bool own_keys = true;
    for (const auto & o : question.options) {
        // A key that is not exactly one byte long becomes '\0', which fails the letter test and so
        // rules out own keys for the whole question.
        const char c = o.key.size() == 1 ? o.key[0] : '\0';
        own_keys = own_keys && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    // When every key is a single ASCII letter, the keys serve as labels, so the label shown agrees
    // with the key. Repeated keys are settled by the caller, which rejects a token already used.
    if (own_keys) {
        return question.options[i].key;
    }
    if (question.options.size() > 26) {
        if (config.type == DECISION_TYPE_LFM3_D1 || config.type == DECISION_TYPE_LFM3_D1_OMNI) {
            if (i < 26) {
                return std::string(1, (char) ('A' + i));
            }
            // Two-letter labels follow the single ones: i = 26 gives "AA", 27 gives "AB", 52 gives
            // "BA", and 701 gives "ZZ".
            return std::string{(char) ('A' + (i - 26) / 26), (char) ('A' + (i - 26) % 26)};
        }
        char buf[32];
        // Two digits at least: index 7 gives "07" and index 100 gives "100".
        snprintf(buf, sizeof(buf), "%02zu", i);
        return buf;
    }
    return std::string(1, (char) ('A' + i));
}

// Takes text as the next label when it is one token not used yet.
bool decision_try_label(const decision_model_config & config, const std::string & text, std::set<int32_t> & used,
                        decision_labels & out) {
    const std::vector<int32_t> ids = plain_tokens(config, text);
    // Scores are read by token id, so two options sharing an id could not be told apart. A refused
    // text leaves used and out untouched, and the caller can go on to the next candidate.
    if (ids.size() != 1 || used.count(ids[0]) != 0) {
        return false;
    }
    used.insert(ids[0]);
    std::vector<int32_t> group{ids[0]};
    // The label after a space may be a different single token; it then joins the group, so the
    // score covers both spellings. An equal id is not added twice.
    const std::vector<int32_t> spaced = plain_tokens(config, " " + text);
    if (spaced.size() == 1 && spaced[0] != ids[0]) {
        group.push_back(spaced[0]);
    }
    out.texts.push_back(text);
    out.groups.push_back(std::move(group));
    return true;
}

// A string is used as it is, without quotes; any other value becomes JSON text with the given
// separators.
std::string text_of(const common_json & value, int indent, const std::string & item_sep, const std::string & key_sep,
                    bool ensure_ascii) {
    return value.is_string() ? value.get<std::string>()
                             : decision_json_dump(value, indent, item_sep, key_sep, ensure_ascii);
}

bool is_white(uint32_t c) {
    // The ASCII separators 0x1C to 0x1F count as white here, although Unicode's White_Space
    // property leaves them out; the zero width space U+200B does not count.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}   // namespace

std::vector<int32_t> decision_single_tokens(const decision_model_config & config,
                                            const std::vector<std::string> & texts) {
    std::vector<int32_t> out;
    for (const auto & t : texts) {
        const std::vector<int32_t> ids = plain_tokens(config, t);
        // Texts of several tokens are skipped without an error, so the result can be empty and
        // callers have to test for that.
        if (ids.size() == 1 && std::find(out.begin(), out.end(), ids[0]) == out.end()) {
            out.push_back(ids[0]);
        }
    }
    return out;
}

decision_labels decision_assign_labels(const decision_model_config & config, const decision_question & question) {
    decision_labels out;
    if (question.type != DECISION_QUESTION_CHOICE) {
        for (const auto & o : question.options) {
            std::vector<int32_t> group;
            // A score option is read from its own key, which has to be one token: a key such as
            // "10" fails with a vocabulary that splits it into digits.
            if (question.type == DECISION_QUESTION_SCORE) {
                const std::vector<int32_t> ids = plain_tokens(config, o.key);
                if (ids.size() == 1) {
                    group = ids;
                }
            } else if (o.key == "true") {
                // The answer is read from the words yes and no, not from the key. Every key other
                // than "true" is taken as the no side.
                group = decision_single_tokens(config, {"yes", "Yes", "YES"});
            } else {
                group = decision_single_tokens(config, {"no", "No", "NO"});
            }
            // Without a token there is nothing to read a score from. This raises runtime_error,
            // while running out of choice labels below raises invalid_argument, so a caller can
            // tell the two apart.
            if (group.empty()) {
                throw std::runtime_error("decision label is not a single token: " + o.key);
            }
            out.texts.push_back(o.key);
            out.groups.push_back(std::move(group));
        }
        return out;
    }
    std::set<int32_t> used;
    for (size_t i = 0; i < question.options.size(); i++) {
        if (decision_try_label(config, label_candidate(config, question, i), used, out)) {
            continue;
        }
        bool found = false;
        // The search starts at the head of the list each time and passes over used tokens. With
        // keys "A" and "A", the second option finds "A" taken and gets "B" if that is a single
        // token.
        for (const auto & f : fallback_labels()) {
            if (decision_try_label(config, f, used, out)) {
                found = true;
                break;
            }
        }
        if (!found) {
            char buf[96];
            snprintf(buf, sizeof(buf), "no single-token label left for %zu options", question.options.size());
            throw std::invalid_argument(buf);
        }
    }
    return out;
}

std::string decision_detokenize_clean(const decision_model_config & config, const int32_t * begin,
                                      const int32_t * end) {
    std::string text;
    for (const int32_t * t = begin; t != end; ++t) {
        text += common_token_to_text(config.vocab, *t, true);
    }
    // A token range can begin or end inside a multi-byte character. Dumping with the replace
    // handler turns the broken bytes into U+FFFD, and parsing the dump removes the quotes and
    // escapes again.
    const std::string quoted = common_json(text).dump(-1, ' ', false, common_json::error_handler_t::replace);
    return common_json::parse(quoted).get<std::string>();
}

std::string decision_clip_text(const decision_model_config & config, const std::string & text) {
    // A text this short in bytes is taken to fit the token limit, which saves tokenizing it.
    if (text.size() <= CLIP_BYTES) {
        return text;
    }
    const std::vector<int32_t> ids = common_text_to_tokens(config.vocab, text, false, true);
    if (ids.size() <= CLIP_TOKENS) {
        return text;
    }
    // For 40000 tokens this keeps 0 to 15999 and 24000 to 39999 and drops the 8000 between. A text
    // within the limit was returned above byte for byte, without a round trip through tokens.
    return decision_detokenize_clean(config, ids.data(), ids.data() + CLIP_KEEP) + "\n...\n" +
           decision_detokenize_clean(config, ids.data() + ids.size() - CLIP_KEEP, ids.data() + ids.size());
}

std::string decision_escape_special_texts(const decision_model_config & config, const std::string & text) {
    if (config.special_first_chars.empty() || config.special_texts.empty()) {
        return text;
    }
    // Lookup by first byte spares most positions the comparison with every special text. It relies
    // on special_first_chars holding the first character of each one; a text whose first character
    // is absent would not be found. The cast keeps bytes from 0x80 up from becoming negative
    // indexes.
    bool first[256] = {};
    for (const char c : config.special_first_chars) {
        first[(uint8_t) c] = true;
    }
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const std::string * hit = nullptr;
        if (first[(uint8_t) text[i]]) {
            for (const auto & s : config.special_texts) {
                // The first match in list order wins, so where one special text is the start of
                // another, their order decides how much is escaped at once.
                if (!s.empty() && text.compare(i, s.size(), s) == 0) {
                    hit = &s;
                    break;
                }
            }
        }
        if (hit == nullptr) {
            out += text[i++];
            continue;
        }
        for (const char c : *hit) {
            out += c == '<' ? std::string("\\u003c") : c == '>' ? std::string("\\u003e") : std::string(1, c);
        }
        i += hit->size();
    }
    return out;
}

std::string utf8_trim_left(const std::string & text) {
    size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves the position it is given, so it works on a copy; pos then still points at
        // the first code point to keep.
        size_t next = pos;
        if (!is_white(utf8_decode_one(text, next))) {
            break;
        }
        pos = next;
    }
    return text.substr(pos);
}

std::string utf8_trim_right(const std::string & text) {
    size_t pos = 0;
    size_t keep = 0;   // end of the last code point that is not white space
    while (pos < text.size()) {
        // Walks forward, because code points are decoded from their first byte. For "a b" with two
        // trailing spaces, keep becomes 1, then 3, and stays there; a text of white space alone
        // gives an empty string.
        if (!is_white(utf8_decode_one(text, pos))) {
            keep = pos;
        }
    }
    return text.substr(0, keep);
}

common_json decision_prepare_state(const decision_model_config & config, const common_json & state) {
    if (config.type != DECISION_TYPE_H2O_LIGHTNING) {
        return state;
    }
    const std::string text = text_of(state, -1, ",", ":", false);
    return common_json(decision_escape_special_texts(config, decision_clip_text(config, text)));
}

std::string decision_run_template(const decision_model_config & config, const common_json & vars) {
    if (!config.chat_template) {
        throw std::runtime_error("the decision model has no prompt template");
    }
    jinja::context ctx(config.chat_template->source);
    jinja::global_from_json(ctx, vars, false);
    jinja::runtime rt(ctx);
    const jinja::value out = jinja::values_to_string(rt.execute(config.chat_template->program));
    return jinja::string_parts_text(out->as_string());
}

common_json decision_options_json(const decision_model_config & config, const decision_question & question,
                                  int32_t variant) {
    decision_labels labels;
    const bool assigned = labels_assigned(config.type);
    if (assigned) {
        labels = decision_assign_labels(config, question);
    }
    const size_t n = question.options.size();
    common_json out = common_json::array();
    for (size_t i = 0; i < n; i++) {
        // Variant 1 reads the options back to front while labels stay with the display position.
        // With three options, position 0 shows option 2 under the first label, so scores of that
        // variant belong to the options in reverse.
        const decision_option & o = question.options[variant == 1 ? n - 1 - i : i];
        common_json item = common_json::object();
        item["key"] = o.key;
        item["description"] = o.description;
        if (config.type == DECISION_TYPE_KEV) {
            item["key"] = decision_state_text(common_json(o.key));
            if (!o.description.is_null()) {
                item["description"] = decision_state_text(o.description);
            }
        }
        // Options past the end of the configured labels get no "label" member at all, unlike
        // decision_labeled_question_json, which writes null.
        if (!config.label_texts.empty() && i < config.label_texts.size()) {
            item["label"] = config.label_texts[i];
        }
        if (assigned) {
            item["label"] = labels.texts[i];
        }
        out.push_back(std::move(item));
    }
    return out;
}

common_json decision_labeled_question_json(const decision_model_config & config, const common_json & state,
                                           const decision_question & question) {
    const std::string instructions = utf8_trim_left(text_of(question.instructions, 1, ",", ": ", true));
    common_json options = common_json::array();
    const size_t n = question.options.size();
    for (size_t k = 0; k < n; k++) {
        const decision_option & o = question.options[k];
        common_json d;
        // A score option without a description shows the word "null" as text; for other question
        // types the description stays a JSON null.
        if (question.type == DECISION_QUESTION_SCORE && o.description.is_null()) {
            d = "null";
        } else if (!o.description.is_null()) {
            d = decision_escape_special_texts(config, text_of(o.description, -1, ", ", ": ", false));
        }
        const std::string key = decision_escape_special_texts(config, o.key);
        if (k + 1 == n) {
            // A prompt ending in blanks would end the model's view of the last option early.
            const bool use_key = question.type == DECISION_QUESTION_CHOICE && d.is_null();
            if (use_key || d.is_string()) {
                const std::string t = use_key ? key : d.get<std::string>();
                const std::string trimmed = utf8_trim_right(t);
                if (trimmed != t) {
                    // A choice whose last key is "red" plus a space and which has no description
                    // gets the description "red", while its key keeps the space. A text of blanks
                    // alone becomes one space, and a text with nothing to trim leaves d as it was.
                    d = trimmed.empty() ? std::string(" ") : trimmed;
                }
            }
        }
        common_json item = common_json::object();
        item["label"] = k < config.label_texts.size() ? common_json(config.label_texts[k]) : common_json();
        item["key"] = key;
        item["description"] = std::move(d);
        options.push_back(std::move(item));
    }
    common_json out = common_json::object();
    out["type"] = decision_question_type_name(question.type);
    // Goes in unescaped here, because decision_prepare_state has already escaped it for this model
    // type.
    out["state"] = state;
    out["instructions"] = decision_escape_special_texts(config, instructions);
    out["options"] = std::move(options);
    return out;
}

std::string decision_render_prompt(const decision_model_config & config, const common_json & state,
                                   const std::vector<decision_question> & questions, const decision_question & question,
                                   int32_t variant, size_t n_media, bool audio) {
    const decision_type type = config.type;
    common_json vars;
    // This branch ignores variant: the options keep their request order and the labels come from
    // the configuration alone.
    if (type == DECISION_TYPE_H2O_LIGHTNING) {
        vars = decision_labeled_question_json(config, state, question);
    } else {
        vars = common_json::object();
        vars["id"] = question.id;
        vars["type"] = decision_question_type_name(question.type);
        vars["instructions"] = question.instructions;
        vars["state"] = state;
        vars["options"] = decision_options_json(config, question, variant);
    }
    if (type == DECISION_TYPE_NIMBLE) {
        common_json all = common_json::array();
        for (const auto & q : questions) {
            common_json item = common_json::object();
            item["id"] = q.id;
            item["type"] = decision_question_type_name(q.type);
            item["instructions"] = q.instructions;
            // Always variant 0, so the list of all questions reads the same whichever question or
            // variant is being asked.
            item["options"] = decision_options_json(config, q, 0);
            all.push_back(std::move(item));
        }
        vars["questions"] = std::move(all);
    }
    if (type == DECISION_TYPE_LEV) {
        vars = json_sort_keys(vars, 0);
    }
    if (type == DECISION_TYPE_KEV) {
        vars["state"] = decision_state_text(state);
        vars["instructions"] = decision_state_text(question.instructions);
    }
    if (type == DECISION_TYPE_OCR_JEV) {
        // decision_parse_media already insists on a string state for this type; any other value
        // would render as empty text.
        vars["state"] = decision_neutralize_token_syntax(state.is_string() ? state.get<std::string>() : std::string());
    }
    if (!config.mask_text.empty()) {
        vars = json_replace_in_strings(vars, config.mask_text, " ", 0);
    }
    // Tested on the question itself, since vars may hold a rewritten form by now. Emptying the
    // instructions keeps the audio data out of the string passes below and out of the prompt.
    const bool spoken = is_input_audio_part(question.instructions);
    if (spoken) {
        vars["instructions"] = "";
    }
    if (type == DECISION_TYPE_LFM3_D1 || type == DECISION_TYPE_LFM3_D1_OMNI) {
        vars = decision_break_special_texts_json(config, vars, 0);
    }
    if (type == DECISION_TYPE_LFM2_D1_OMNI) {
        vars = json_map_strings(vars, decision_neutralize_token_syntax, 0);
        // Has to run before the marks are set: applied afterwards, it would turn "<<d1omni:sep>>"
        // into "<<d1omni sep>>".
        vars = json_replace_in_strings(vars, DECISION_D1OMNI_PREFIX, "<<d1omni ", 0);
        vars["audio"] = audio;
        vars["sep"] = DECISION_D1OMNI_SEP;
        vars["mark_state"] = DECISION_D1OMNI_STATE;
        vars["mark_question"] = DECISION_D1OMNI_QUESTION;
        vars["mark_option"] = DECISION_D1OMNI_OPTION;
    }
    if (n_media > 0 || spoken) {
        vars = blank_marker(vars);
    }
    // Set after blank_marker, which would replace these markers with spaces too. Without media the
    // array is empty but still defined for the template.
    vars["images"] = media_markers(n_media);
    if (spoken) {
        // The spoken question takes one marker of its own, in addition to the n_media markers in
        // "images".
        vars["instructions"] = server_media_marker();
    }
    return decision_run_template(config, vars);
}

std::string decision_render_marked_prompt(const decision_model_config & config, const common_json & state,
                                          const std::vector<decision_question> & questions, size_t n_media) {
    common_json list = common_json::array();
    for (const auto & q : questions) {
        common_json options = common_json::array();
        for (const auto & o : q.options) {
            // Options keep request order and carry no label; this layout sets them apart by marks
            // instead.
            options.push_back(common_json{{"key", o.key}, {"description", o.description}});
        }
        common_json item = common_json::object();
        item["id"] = q.id;
        item["type"] = decision_question_type_name(q.type);
        item["instructions"] = q.instructions;
        item["options"] = std::move(options);
        list.push_back(std::move(item));
    }
    common_json vars = common_json::object();
    vars["state"] = state;
    vars["questions"] = std::move(list);
    vars = json_sort_keys(vars, 0);
    // Same order as in decision_render_prompt: request text loses the mark prefix and any media
    // marker first, then the real markers and marks are added.
    vars = json_replace_in_strings(vars, DECISION_CLEF_PREFIX, "<<clef ", 0);
    if (n_media > 0) {
        vars = blank_marker(vars);
    }
    vars["images"] = media_markers(n_media);
    vars["sep"] = DECISION_CLEF_SEP;
    vars["mark_question"] = DECISION_CLEF_QUESTION;
    vars["mark_option"] = DECISION_CLEF_OPTION;
    return decision_run_template(config, vars);
}
