// What the steps of the template analysis share: runs of small marker parsers with their tags,
// the probe messages built from the probe data, the base inputs of a comparison, and the
// analysis' debug lines.
#pragma once

#include "chat-diff.h"
#include "base/json.h"
#include "grammar/peg-parser.h"

#include <functional>
#include <map>
#include <string>

namespace autoparser {

// The outcome of one marker-parser run: whether it matched and the text of each tag (a tag that
// took no part in the match reads as "").
struct marker_match {
    bool matched = false;
    std::map<std::string, std::string> tags;

    std::string tag(const std::string & name) const;
};

using marker_parser_fn = std::function<common_peg_parser(common_peg_parser_builder &)>;

// One parse from the first character (a prefix of the text may match).
marker_match run_anchored(const marker_parser_fn & fn, const std::string & text);
// Anchored parses from offsets 0, 1, ... until one matches.
marker_match run_search(const marker_parser_fn & fn, const std::string & text);

// The last and the first marker of a text, or "".
std::string last_marker(const std::string & text);
std::string first_marker(const std::string & text);

// A marker followed by zero or more non-marker characters to the end of the input.
common_peg_parser final_marker_and_tail(common_peg_parser_builder & b);
// Zero or more characters, none of them starting a marker.
common_peg_parser non_marker_chars(common_peg_parser_builder & b);

// ---- probe messages ----

common_json assistant_message();                            // content probe_assistant_text
common_json tool_call_message(const common_json & calls);   // empty content, the calls
common_json reasoning_assistant_message();                  // content and reasoning
common_json reasoning_only_message();                       // empty content, reasoning
common_json reasoning_tool_call_message();                  // null content, reasoning, one call
common_json test_tool_call_message();                       // one "test_func" call
common_json second_user_message();                          // probe_second_user_text
common_json messages_of(std::initializer_list<common_json> messages);

// Base inputs: the messages, optional probe tools, no generation prompt, thinking on.
template_params probe_params(const common_json & messages, bool with_tools);
// A modifier that replaces the messages.
params_modifier replace_messages(const common_json & messages);

// ---- debug lines (only when the log threshold is above 4) ----

bool analysis_logging();
// Bold colour-126 banner.
void log_banner(const char * text);
// Bold colour-214 line: phase lines and the steps' messages; `fmt` takes the step's tag first.
void log_step(const char * fmt, const char * tag);
void log_phase(const char * text);

}   // namespace autoparser
