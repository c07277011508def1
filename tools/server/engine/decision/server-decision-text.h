// Decision models: helpers over the client's text and JSON that decision prompts are made from:
// copies that rewrite strings so that user text cannot pose as the model's special tokens, an
// indented plain-text rendering, canonical member order, and the two counts that decide how a
// request is cut into tasks. Every recursive helper refuses values nested 128 levels or deeper.
#pragma once

#include "base/json.h"
#include "server-decision-config.h"
#include "server-decision-request.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Sets the special texts (sorted longest first, stably), their first bytes and their lookup.
void decision_set_special_texts(decision_model_config & config, std::vector<std::string> texts);

// Copy with every string value and every member name replaced by f of it; a member whose new
// name equals an earlier one replaces that member's value in its place.
common_json json_map_strings(const common_json & value, const std::function<std::string(const std::string &)> & f,
                             int depth);

// The text with a U+200B after the first character of every special text in it, repeated until
// none is left unbroken. A special text of one character cannot be broken and stays as it is.
std::string decision_break_special_texts(const decision_model_config & config, const std::string & text);
common_json decision_break_special_texts_json(const decision_model_config & config, const common_json & value,
                                              int depth);

// Copy with pattern replaced in every string value (member names kept); an empty pattern changes
// nothing.
common_json json_replace_in_strings(const common_json & value, const std::string & pattern,
                                    const std::string & replacement, int depth);

// Copy with the members of every object in ascending byte order of their names.
common_json json_sort_keys(const common_json & value, int depth);

// Indented plain text: strings without quotes, True/False, "- " list items, "name: value" lines.
std::string decision_json_to_text(const common_json & value, int level, int depth);

// Every "<|name|>" (name of letters, digits and "_") written as "<" U+00A6 name U+00A6 ">".
std::string decision_neutralize_token_syntax(const std::string & text);

// decision_neutralize_token_syntax(decision_json_to_text(value, 0, 0)).
std::string decision_state_text(const common_json & value);

// An object whose "type" is "input_audio".
bool is_input_audio_part(const common_json & value);

// 2 for a lev choice question of at least two options (the second shows them reversed), else 1.
int32_t decision_variant_count(const decision_model_config & config, const decision_question & question);

// 16 for lfm3-d1 and lfm3-d1-omni unless some question's instructions are spoken, else 0 (one
// task per question and variant).
int32_t decision_questions_per_task(const decision_model_config & config,
                                    const std::vector<decision_question> & questions);
