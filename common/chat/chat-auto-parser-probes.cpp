/*
 * Builds the made-up conversation pieces that a template analysis renders, and the table that
 * tells it which templates need special handling. The tool calls come in near-identical variants,
 * so a difference between two renderings can be traced to one feature, such as the id, an argument
 * name or a value. Small helpers assemble the JSON documents from the marker texts during static
 * initialisation, which makes the order of definitions binding. Static initialisers in other
 * translation units cannot rely on these objects being built yet.
 */
#include "chat-auto-parser-probes.h"

#include "base/log.h"

// Everything here is defined in one translation unit, texts first, then the documents built from
// them, then the patch list, so that start-up builds them in that order.

const std::string probe_arg_first = "AA_ARG_FST_AA";
const std::string probe_arg_second = "BB_ARG_SND_BB";
const std::string probe_assistant_text = "A_ASST_MSG I can help END_A";
const std::string probe_call_id_1 = "call00001";
const std::string probe_call_id_2 = "call00002";
// Shares only "call" with the first id and has the same length, so a comparison of two renderings
// isolates the digits.
const std::string probe_call_id_alt = "call99999";
const std::string probe_fun_first = "FFF_FIRST_FUN_F";
const std::string probe_fun_second = "SSS_SECOND_FUN_S";
const std::string probe_reasoning_text = "REASON_PART I am thinking END_R";
const std::string probe_user_text = "U_USER_MSG Hello END_U";
// Same length as probe_user_text but different in its first and last characters, so a comparison
// from either end stops at the edges of the text.
const std::string probe_user_text_alt = "V_USER_MSG Hello END_V";
const std::string probe_error_marker = "#**ERROR**#";

common_json autoparser_probe_tool_call(const std::string & function_name, const common_json & arguments,
                                       const std::string & call_id) {
    common_json function = common_json::object();
    function["name"] = function_name;
    function["arguments"] = arguments;
    common_json call = common_json::object();
    call["id"] = call_id;
    call["type"] = "function";
    call["function"] = std::move(function);
    return call;
}

namespace {

// The two values differ at every position, so no part of a value is mistaken for text common to
// both renderings.
const std::string probe_value_x = "XXXX";
const std::string probe_value_y = "YYYY";

// A null pointer leaves the argument out altogether rather than adding a JSON null. Two null
// pointers still give an empty object {}, and (&probe_value_x, nullptr) gives {"AA_ARG_FST_AA":
// "XXXX"}.
common_json probe_arguments(const std::string * first, const std::string * second) {
    common_json args = common_json::object();
    if (first) {
        args[probe_arg_first] = *first;
    }
    if (second) {
        args[probe_arg_second] = *second;
    }
    return args;
}

common_json probe_string_parameter(const char * description) {
    common_json p = common_json::object();
    p["type"] = "string";
    p["description"] = description;
    return p;
}

// Reads probe_tool_parameters, which is defined further down, so an initialiser placed above that
// definition must not call this.
common_json probe_tool(const std::string & name, const char * description) {
    common_json function = common_json::object();
    function["name"] = name;
    function["description"] = description;
    function["parameters"] = probe_tool_parameters;
    common_json tool = common_json::object();
    tool["type"] = "function";
    tool["function"] = std::move(function);
    return tool;
}

}   // namespace

const common_json probe_call_both =
    autoparser_probe_tool_call(probe_fun_first, probe_arguments(&probe_value_x, &probe_value_y), probe_call_id_1);
// Differs from probe_call_both in the id alone, which shows where and whether a template prints
// it.
const common_json probe_call_both_alt_id =
    autoparser_probe_tool_call(probe_fun_first, probe_arguments(&probe_value_x, &probe_value_y), probe_call_id_alt);
const common_json probe_call_first_x =
    autoparser_probe_tool_call(probe_fun_first, probe_arguments(&probe_value_x, nullptr), probe_call_id_1);
const common_json probe_call_first_y =
    autoparser_probe_tool_call(probe_fun_first, probe_arguments(&probe_value_y, nullptr), probe_call_id_1);
// Carries the same value as probe_call_first_y under the other name, so the two differ only in the
// argument name; probe_call_first_x and probe_call_first_y differ only in the value.
const common_json probe_call_second_y =
    autoparser_probe_tool_call(probe_fun_first, probe_arguments(nullptr, &probe_value_y), probe_call_id_1);
const common_json probe_call_no_args =
    autoparser_probe_tool_call(probe_fun_first, probe_arguments(nullptr, nullptr), probe_call_id_1);
// Has the same arguments as probe_call_both but its own name and id, so the two can stand side by
// side as separate calls.
const common_json probe_call_second_fun =
    autoparser_probe_tool_call(probe_fun_second, probe_arguments(&probe_value_x, &probe_value_y), probe_call_id_2);

// The empty "required" list makes both arguments optional, so the calls with one argument or none
// also satisfy this schema.
const common_json probe_tool_parameters = [] {
    common_json properties = common_json::object();
    properties[probe_arg_first] = probe_string_parameter("First argument");
    properties[probe_arg_second] = probe_string_parameter("Second argument");
    common_json schema = common_json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = common_json::array();
    return schema;
}();

const common_json probe_tools = [] {
    common_json tools = common_json::array();
    tools.push_back(probe_tool(probe_fun_first, "Test function foo"));
    tools.push_back(probe_tool(probe_fun_second, "Test function bar"));
    return tools;
}();

const common_json probe_user_message = [] {
    common_json msg = common_json::object();
    msg["role"] = "user";
    msg["content"] = probe_user_text;
    return msg;
}();

// The texts are matched against the template source, not its rendered output, so "\\n" here means
// a backslash and an n as written in the template. Adjacent literals without a comma form a single
// marker: the Functionary entry is one text ending in "> 0".
const std::vector<probe_template_patch> probe_template_patches = {
    {"old Qwen/Deepseek thinking template", {"content.split('</think>')"}, {"reasoning_content", "<SPECIAL_12>"}},
    {"Granite 3.3",
     {"Write your thoughts between <think></think> and write your response between <response></response>"},
     {}},
    {"Cohere Command R+", {"<|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>"}, {}},
    {"Functionary 3.1",
     {"set has_code_interpreter = tools | selectattr(\"type\", \"equalto\", \"code_interpreter\") | list | length > "
      "0"},
     {}},
    {"DeepSeek-R1-Distill-Qwen",
     {"{{'<｜Assistant｜><｜tool▁calls▁begin｜><｜tool▁call▁begin｜>' + tool['type'] + '<｜tool▁sep｜>'"},
     {}},
    {"Nemotron Nano v2", {"<SPECIAL_10>", "<SPECIAL_11>", "<SPECIAL_12>", "<TOOL_RESPONSE>"}, {}},
    {"Fireworks v2",
     {"{%- set system_prompt = '<|start_header_id|>' + 'system' + '<|end_header_id|>\\n\\n' + message['content'] | "
      "trim + '\\n' + system_prompt_suffix + '<|eot_id|>' -%}"},
     {}},
    {"Solar Open", {"<|begin|>assistant<|think|><|end|>"}, {}},
    {"Apriel 1.6", {"if not loop.last and '[BEGIN FINAL RESPONSE]' in asst_text"}, {}},
    {"JSON name/parameters tool instruction",
     {"Respond in the format {\"name\": function name", "Do not use variables."},
     {}},
    {"Laguna", {"laguna_glm_thinking"}, {}},
    {"Bailing V3", {"Bailing V3 chat template"}, {}},
};

// Each patch is tested on its own, so one source can match several. The absent list keeps some
// apart: the first entry rejects "<SPECIAL_12>", which the Nemotron entry requires. A patch with
// both lists empty would match every source.
bool probe_template_patch_recognises(const probe_template_patch & patch, const std::string & source) {
    for (const auto & m : patch.markers) {
        if (source.find(m) == std::string::npos) {
            return false;
        }
    }
    for (const auto & m : patch.absent) {
        if (source.find(m) != std::string::npos) {
            return false;
        }
    }
    return true;
}

void probe_template_patch_log(const probe_template_patch & patch) {
    LOG_DBG("\33[1m\33[38;5;214m[Patch: %s]\n\33[0m", patch.label.c_str());
}

// These are references, not copies, so each alias has the same address and content as the object
// it names.
const std::string & probe_second_user_text = probe_user_text_alt;
const std::string & probe_function_1 = probe_fun_first;
const std::string & probe_function_2 = probe_fun_second;
const std::string & probe_argument_1 = probe_arg_first;
const std::string & probe_argument_2 = probe_arg_second;
const std::string & render_error_text = probe_error_marker;
const common_json & probe_parameters = probe_tool_parameters;
const common_json & probe_call_full = probe_call_both;
const common_json & probe_call_full_alt_id = probe_call_both_alt_id;
const common_json & probe_call_second = probe_call_second_fun;
const common_json & probe_call_arg1_x = probe_call_first_x;
const common_json & probe_call_arg1_y = probe_call_first_y;
const common_json & probe_call_arg2_y = probe_call_second_y;
