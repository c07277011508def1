// Decision models: the prompt text of a decision task. The model's "kairos" template is run over
// variables built from the request (the question, its options with their labels, the state, media
// markers), after every request string has been made unable to pose as a mark, a media marker or
// a special token. Also the state prepared once per request and the text operations the prompt
// builders share: single-token option labels, clipping, clean detokenisation, escaping of
// special-token texts and Unicode trimming.
#pragma once

#include "base/json.h"
#include "server-decision-config.h"
#include "server-decision-request.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Marks of the marked layout; "<<clef " is what user text holding the mark prefix becomes.
constexpr const char * DECISION_CLEF_PREFIX = "<<clef:";
constexpr const char * DECISION_CLEF_SEP = "<<clef:sep>>";
constexpr const char * DECISION_CLEF_QUESTION = "<<clef:question>>";
constexpr const char * DECISION_CLEF_OPTION = "<<clef:option>>";
// Marks of the d1omni layout.
constexpr const char * DECISION_D1OMNI_PREFIX = "<<d1omni:";
constexpr const char * DECISION_D1OMNI_SEP = "<<d1omni:sep>>";
constexpr const char * DECISION_D1OMNI_STATE = "<<d1omni:state>>";
constexpr const char * DECISION_D1OMNI_QUESTION = "<<d1omni:question>>";
constexpr const char * DECISION_D1OMNI_OPTION = "<<d1omni:option>>";

// The state every builder of the request gets: a copy, or for h2o-lightning its clipped and
// escaped compact text.
common_json decision_prepare_state(const decision_model_config & config, const common_json & state);

// The text of the model's template run over vars (each member one global).
std::string decision_run_template(const decision_model_config & config, const common_json & vars);

// The prompt text of one question and variant (0, or 1 for the options reversed); questions is
// the request's whole list, n_media the media markers to carry, audio whether they are one clip.
std::string decision_render_prompt(const decision_model_config & config, const common_json & state,
                                   const std::vector<decision_question> & questions, const decision_question & question,
                                   int32_t variant, size_t n_media, bool audio);

// The prompt text of the marked layout over the given questions.
std::string decision_render_marked_prompt(const decision_model_config & config, const common_json & state,
                                          const std::vector<decision_question> & questions, size_t n_media);

// The options in display order, each {"key", "description"} and, where the model labels them,
// "label" by display position.
common_json decision_options_json(const decision_model_config & config, const decision_question & question,
                                  int32_t variant);

// The h2o-lightning question object: escaped texts, labels by position, the last option's
// trailing blanks moved into its description.
common_json decision_labeled_question_json(const decision_model_config & config, const common_json & state,
                                           const decision_question & question);

// One label per option in request order: its text and the token ids its score is read from.
struct decision_labels {
    std::vector<std::string> texts;
    std::vector<std::vector<int32_t>> groups;
};

decision_labels decision_assign_labels(const decision_model_config & config, const decision_question & question);

// The distinct ids, in order, of the texts that are exactly one token.
std::vector<int32_t> decision_single_tokens(const decision_model_config & config,
                                            const std::vector<std::string> & texts);

// Texts over 32000 tokens keep their first and last 16000 tokens around "\n...\n".
std::string decision_clip_text(const decision_model_config & config, const std::string & text);

// The tokens' texts (special tokens as their text) made valid UTF-8 (bad bytes as U+FFFD).
std::string decision_detokenize_clean(const decision_model_config & config, const int32_t * begin, const int32_t * end);

// Every special-token text in the text with its "<" and ">" written as \u003c and \u003e.
std::string decision_escape_special_texts(const decision_model_config & config, const std::string & text);

std::string utf8_trim_left(const std::string & text);
std::string utf8_trim_right(const std::string & text);
