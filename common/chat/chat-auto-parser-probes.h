// Probe data of the chat-template analysis: marker texts that no real template contains (each
// with its own end mark), the probe tool calls, tools and messages built from them, the text of a
// failed rendering, and the ordered list of template patches. Built before main, read-only after.
#pragma once

#include "base/json.h"

#include <string>
#include <vector>

// ---- marker texts ----

extern const std::string probe_arg_first;        // "AA_ARG_FST_AA"
extern const std::string probe_arg_second;       // "BB_ARG_SND_BB"
extern const std::string probe_assistant_text;   // "A_ASST_MSG I can help END_A"
extern const std::string probe_call_id_1;        // "call00001"
extern const std::string probe_call_id_2;        // "call00002"
extern const std::string probe_call_id_alt;      // "call99999"
extern const std::string probe_fun_first;        // "FFF_FIRST_FUN_F"
extern const std::string probe_fun_second;       // "SSS_SECOND_FUN_S"
extern const std::string probe_reasoning_text;   // "REASON_PART I am thinking END_R"
extern const std::string probe_user_text;        // "U_USER_MSG Hello END_U"
extern const std::string probe_user_text_alt;    // "V_USER_MSG Hello END_V"
extern const std::string probe_error_marker;     // "#**ERROR**#", what a failed rendering yields

// ---- documents ----

// {"id": call_id, "type": "function", "function": {"name": function_name, "arguments": arguments}},
// members in that order; the arguments stay a JSON object.
common_json autoparser_probe_tool_call(const std::string & function_name, const common_json & arguments,
                                       const std::string & call_id);

extern const common_json probe_call_both;          // first function, both arguments, id 1
extern const common_json probe_call_both_alt_id;   // the same with the alternative id
extern const common_json probe_call_first_x;       // first argument "XXXX" only
extern const common_json probe_call_first_y;       // first argument "YYYY" only
extern const common_json probe_call_second_y;      // second argument "YYYY" only
extern const common_json probe_call_no_args;       // empty arguments object
extern const common_json probe_call_second_fun;    // second function, both arguments, id 2

extern const common_json probe_tool_parameters;   // object schema of the two string arguments, "required": []
extern const common_json probe_tools;             // the two probe functions as tools
extern const common_json probe_user_message;      // {"role": "user", "content": probe_user_text}

// ---- template patches ----

// One entry of the ordered patch list. A template source is recognised when it contains every
// text of `markers` and none of `absent` (byte-wise substring tests); conditions on the analysis
// result and the corrections themselves belong to the template analysis.
struct probe_template_patch {
    std::string label;   // shown in the log line as "[Patch: <label>]"
    std::vector<std::string> markers;
    std::vector<std::string> absent;
};

// The 12 patches in the order they run.
extern const std::vector<probe_template_patch> probe_template_patches;

bool probe_template_patch_recognises(const probe_template_patch & patch, const std::string & source);

// The debug line of an applied patch (only when the log threshold is above 4): bold and colour
// 214, "[Patch: <label>]", a line feed, then the reset code.
void probe_template_patch_log(const probe_template_patch & patch);

// ---- names the template analysis uses for the same data ----

extern const std::string & probe_second_user_text;   // probe_user_text_alt
extern const std::string & probe_function_1;         // probe_fun_first
extern const std::string & probe_function_2;         // probe_fun_second
extern const std::string & probe_argument_1;         // probe_arg_first
extern const std::string & probe_argument_2;         // probe_arg_second
extern const std::string & render_error_text;        // probe_error_marker
extern const common_json & probe_parameters;         // probe_tool_parameters
extern const common_json & probe_call_full;          // probe_call_both
extern const common_json & probe_call_full_alt_id;   // probe_call_both_alt_id
extern const common_json & probe_call_second;        // probe_call_second_fun
extern const common_json & probe_call_arg1_x;        // probe_call_first_x
extern const common_json & probe_call_arg1_y;        // probe_call_first_y
extern const common_json & probe_call_arg2_y;        // probe_call_second_y
