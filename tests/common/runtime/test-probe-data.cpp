// Probe data of the chat-template analysis.
#include "chat/chat-auto-parser-probes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pins the fixed texts, tool calls, tool definitions and template patches that the chat-template
// analysis works with. Documents are compared as serialised strings, so member order counts as
// much as content. The patch table is checked for order first, and the recognition test then
// addresses its entries by index. Changing a constant, a member order or a patch position
// therefore has to be matched here.
TEST(ProbeData, MarkerTexts) {
    // The table holds pointers to the constants, so the loop compares the objects themselves and
    // not copies. Several entries differ in very little: the two user texts only in the letter U
    // or V, and the first two call ids only in the last digit.
    const std::vector<std::pair<const std::string *, const char *>> texts = {
        {&probe_arg_first, "AA_ARG_FST_AA"},
        {&probe_arg_second, "BB_ARG_SND_BB"},
        {&probe_assistant_text, "A_ASST_MSG I can help END_A"},
        {&probe_call_id_1, "call00001"},
        {&probe_call_id_2, "call00002"},
        {&probe_call_id_alt, "call99999"},
        {&probe_fun_first, "FFF_FIRST_FUN_F"},
        {&probe_fun_second, "SSS_SECOND_FUN_S"},
        {&probe_reasoning_text, "REASON_PART I am thinking END_R"},
        {&probe_user_text, "U_USER_MSG Hello END_U"},
        {&probe_user_text_alt, "V_USER_MSG Hello END_V"},
        {&probe_error_marker, "#**ERROR**#"},
    };
    for (const auto & t : texts) {
        EXPECT_EQ(*t.first, t.second);
    }
}

TEST(ProbeData, ToolCallsSerialiseInMemberOrder) {
    // The members come out as id, type, function, and inside as name, arguments. Neither order is
    // alphabetical, so a JSON type that sorts its keys would fail here.
    EXPECT_EQ(probe_call_both.dump(), R"({"id":"call00001","type":"function","function":{"name":"FFF_FIRST_FUN_F",)"
                                      R"("arguments":{"AA_ARG_FST_AA":"XXXX","BB_ARG_SND_BB":"YYYY"}}})");

    // Each row gives only what varies between the calls; arguments is the expected serialised
    // text, not a parsed value.
    struct call_case {
        const common_json * call;
        const char * id;
        const char * name;
        const char * arguments;
    };
    // The calls are variations on one another: first_x and first_y differ only in the value XXXX
    // or YYYY, and the alternative-id call differs from probe_call_both only in its id.
    const std::vector<call_case> cases = {
        {&probe_call_both_alt_id, "call99999", "FFF_FIRST_FUN_F", R"({"AA_ARG_FST_AA":"XXXX","BB_ARG_SND_BB":"YYYY"})"},
        {&probe_call_first_x, "call00001", "FFF_FIRST_FUN_F", R"({"AA_ARG_FST_AA":"XXXX"})"},
        {&probe_call_first_y, "call00001", "FFF_FIRST_FUN_F", R"({"AA_ARG_FST_AA":"YYYY"})"},
        {&probe_call_second_y, "call00001", "FFF_FIRST_FUN_F", R"({"BB_ARG_SND_BB":"YYYY"})"},
        {&probe_call_no_args, "call00001", "FFF_FIRST_FUN_F", "{}"},
        {&probe_call_second_fun, "call00002", "SSS_SECOND_FUN_S", R"({"AA_ARG_FST_AA":"XXXX","BB_ARG_SND_BB":"YYYY"})"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.call->dump());
        // The envelope is put together around the row's values. For the call without arguments
        // this ends in "arguments":{}}}, where the last two braces close the function and the
        // call.
        EXPECT_EQ(c.call->dump(), std::string(R"({"id":")") + c.id + R"(","type":"function","function":{"name":")" +
                                      c.name + R"(","arguments":)" + c.arguments + "}}");
        // Arguments must stay a nested object. A string holding JSON text would be a different
        // shape for a template to render.
        EXPECT_TRUE(c.call->at("function").at("arguments").is_object());
    }
    // the function builds the same documents
    common_json args = common_json::object();
    args["k"] = 1;
    EXPECT_EQ(autoparser_probe_tool_call("f", args, "id9").dump(),
              R"({"id":"id9","type":"function","function":{"name":"f","arguments":{"k":1}}})");
}

TEST(ProbeData, ToolsAndMessages) {
    // Both tools are expected to carry this same schema, so the text is kept once and inserted
    // twice below.
    const std::string params =
        R"({"type":"object","properties":{"AA_ARG_FST_AA":{"type":"string","description":)"
        R"("First argument"},"BB_ARG_SND_BB":{"type":"string","description":"Second argument"}},)"
        R"("required":[]})";
    EXPECT_EQ(probe_tool_parameters.dump(), params);
    // An ASSERT, because the at() calls that follow need the key to exist. The list must be
    // present and empty, not null or left out.
    ASSERT_TRUE(probe_tool_parameters.contains("required"));
    EXPECT_TRUE(probe_tool_parameters.at("required").is_array());
    EXPECT_TRUE(probe_tool_parameters.at("required").empty());

    EXPECT_EQ(probe_tools.dump(),
              R"([{"type":"function","function":{"name":"FFF_FIRST_FUN_F","description":"Test function foo",)"
              R"("parameters":)" +
                  params +
                  R"(}},{"type":"function","function":{"name":"SSS_SECOND_FUN_S",)"
                  R"("description":"Test function bar","parameters":)" +
                  params + "}}]");
    EXPECT_EQ(probe_user_message.dump(), R"({"role":"user","content":"U_USER_MSG Hello END_U"})");

    // the template analysis' names are the same objects
    EXPECT_EQ(&probe_function_1, &probe_fun_first);
    // Addresses are compared, so a second constant with equal text would not pass.
    EXPECT_EQ(&render_error_text, &probe_error_marker);
    EXPECT_EQ(&probe_call_full, &probe_call_both);
    EXPECT_EQ(&probe_parameters, &probe_tool_parameters);
}

TEST(ProbeData, TemplatePatchesInOrder) {
    const std::vector<std::string> labels = {"old Qwen/Deepseek thinking template",
                                             "Granite 3.3",
                                             "Cohere Command R+",
                                             "Functionary 3.1",
                                             "DeepSeek-R1-Distill-Qwen",
                                             "Nemotron Nano v2",
                                             "Fireworks v2",
                                             "Solar Open",
                                             "Apriel 1.6",
                                             "JSON name/parameters tool instruction",
                                             "Laguna",
                                             "Bailing V3"};
    // The sizes must agree before the loop indexes the patch table by label position.
    ASSERT_EQ(probe_template_patches.size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(probe_template_patches[i].label, labels[i]);
        // Checked for each patch so that reading markers[0] further down is valid.
        ASSERT_FALSE(probe_template_patches[i].markers.empty());
    }
    // the long markers, checked by their known lengths and text
    EXPECT_EQ(probe_template_patches[3].markers[0].size(), 104u);
    // Lengths are in bytes, not characters. This text has 88 characters, 13 of which (the wide
    // bars and the low-line blocks) take 3 bytes each in UTF-8: 75 + 39 = 114.
    const std::string deepseek =
        "{{'<｜Assistant｜><｜tool▁calls▁begin｜><｜tool▁call▁begin｜>' + tool['type'] + '<｜tool▁sep｜>'";
    EXPECT_EQ(probe_template_patches[4].markers[0], deepseek);
    EXPECT_EQ(deepseek.size(), 114u);
    EXPECT_EQ(probe_template_patches[6].markers[0].size(), 159u);
    // The doubled backslashes stand for a backslash and the letter n, as written in template
    // source, not for real line breaks.
    EXPECT_NE(probe_template_patches[6].markers[0].find("'<|end_header_id|>\\n\\n'"), std::string::npos);
    EXPECT_EQ(probe_template_patches[9].markers[0].size(), 44u);
}

TEST(ProbeData, PatchRecognition) {
    struct recognition_case {
        // Index into the patch table, whose order the test above fixes; moving a patch means
        // renumbering these rows.
        size_t patch;
        std::string source;
        bool expected;
    };
    // Matching is on exact text, and more than one condition can apply. For patch 0 the split call
    // must be there with single quotes, and reasoning_content or <SPECIAL_12> elsewhere in the
    // source rules it out. Patch 5 fails once <SPECIAL_12> is missing, and patch 9 fails when the
    // opening phrase stands without the sentence about variables.
    const std::vector<recognition_case> cases = {
        {0, "{{ content.split('</think>')[-1] }}", true},
        {0, "{{ content.split('</think>') }} {{ reasoning_content }}", false},
        {0, "content.split('</think>') <SPECIAL_12>", false},
        {0, "content.split(\"</think>\")", false},
        {2, "<|CHATBOT_TOKEN|> ... <|END_OF_TURN_TOKEN|>", true},
        {2, "<|CHATBOT_TOKEN|> only", false},
        {5, "<SPECIAL_10><SPECIAL_11><SPECIAL_12><TOOL_RESPONSE>", true},
        {5, "<SPECIAL_10><SPECIAL_11><TOOL_RESPONSE>", false},
        {9, "Respond in the format {\"name\": function name, ...}. Do not use variables.", true},
        {9, "Respond in the format {\"name\": function name", false},
        {10, "{% if laguna_glm_thinking %}", true},
        {11, "{# Bailing V3 chat template #}", true},
        {11, "", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(probe_template_patch_recognises(probe_template_patches[c.patch], c.source), c.expected)
            << probe_template_patches[c.patch].label << ": " << c.source;
    }
}

}   // namespace
