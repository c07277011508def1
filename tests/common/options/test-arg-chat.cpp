// The chat template and reasoning option rows: template keyword arguments, the template engine
// switch, reasoning format, switch, effort, budget and preserved history, and the chat template.
#include "options/arg.h"
#include "arg-cases.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

using tarn_test::arg_case;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

namespace {

// Feeds command lines to the server's option parser through tables and compares the outcome with
// expected text. A row holds the arguments, then pieces of the parameter record's JSON, then an
// optional message; rows for a refused command line leave the pieces empty. The keyword arguments
// are matched as a whole object with both braces, so an extra or missing member fails the row. The
// last test also needs a template file on disk and reads the option help directly.
std::string kwargs(const std::string & members) { return "\"chat_template_kwargs\":{" + members + "}"; }

// A warning, not an error: the rows that expect it also expect a complete record.
const std::string kwargs_deprecated = "Setting 'enable_thinking' via --chat-template-kwargs is deprecated. Use "
                                      "--reasoning on / --reasoning off instead.\n";

}   // namespace

// Each value is kept as JSON text, so the string x is stored with its quotes and the number 2 as
// the text 2. Input that is not an object is taken too: an array gets its indexes as names, a lone
// 7 gets an empty name, and null adds nothing. Text after the JSON value is a parse error.
TEST(ArgChat, TemplateKeywordArguments) {
    // The preserve_reasoning member is there even when nobody asked for it, and expected members
    // stand in name order. When --reasoning and the keyword argument disagree about
    // enable_thinking, the later one on the command line wins, while the reasoning field is 1 in
    // both orders.
    run_arg_cases({
        {{"--chat-template-kwargs", R"({"a": "x", "b": 2})"},
         {kwargs(R"("a":"\"x\"","b":"2","preserve_reasoning":"true")")}},
        {{"--chat-template-kwargs", R"({"o": {"k": [1, true]}})"},
         {kwargs(R"("o":"{\"k\":[1,true]}","preserve_reasoning":"true")")}},
        {{"--chat-template-kwargs", R"(["p", 3])"}, {kwargs(R"("0":"\"p\"","1":"3","preserve_reasoning":"true")")}},
        {{"--chat-template-kwargs", "7"}, {kwargs(R"("":"7","preserve_reasoning":"true")")}},
        {{"--chat-template-kwargs", "null"}, {kwargs(R"("preserve_reasoning":"true")")}},
        {{"--chat-template-kwargs", "{\"a\": 1} x"},
         {},
         "error while handling argument \"--chat-template-kwargs\": [json.exception.parse_error"},
        {{"--reasoning", "on", "--chat-template-kwargs", R"({"enable_thinking": false})"},
         {kwargs(R"("enable_thinking":"false","preserve_reasoning":"true")"), "\"reasoning\":1,"},
         kwargs_deprecated},
        {{"--chat-template-kwargs", R"({"enable_thinking": false})", "--reasoning", "on"},
         {kwargs(R"("enable_thinking":"true","preserve_reasoning":"true")"), "\"reasoning\":1,"},
         kwargs_deprecated},
        {{"--chat-template-kwargs", R"({"preserve_reasoning": false})"},
         {kwargs(R"("preserve_reasoning":"false")")},
         "Setting 'preserve_reasoning' via --chat-template-kwargs is deprecated. Use --reasoning-preserve / "
         "--no-reasoning-preserve instead.\n"},
    });
}

// Going back to auto resets the reasoning field to -1 but leaves the enable_thinking that off had
// written; auto alone, or -1, writes none. The effort default is different: it removes an effort
// set earlier.
TEST(ArgChat, ReasoningRows) {
    // The effort is stored as a JSON string, so a quote inside it is escaped once for that and
    // once more in the printed record. The budget accepts -1 and 0 but nothing lower, as -2 shows.
    // The reasoning_preserve field turns true for both spellings and so tells that the option was
    // given; the choice itself is in the keyword argument. Format names are case-sensitive.
    run_arg_cases({
        {{"--reasoning", "off", "--reasoning", "auto"},
         {kwargs(R"("enable_thinking":"false","preserve_reasoning":"true")"), "\"reasoning\":-1,"}},
        {{"-rea", "enabled"}, {kwargs(R"("enable_thinking":"true","preserve_reasoning":"true")")}},
        {{"-rea", "-1"}, {kwargs(R"("preserve_reasoning":"true")"), "\"reasoning\":-1,"}},
        {{"--reasoning", "yes"}, {}, arg_error("--reasoning", "error: unknown value for --reasoning: 'yes'\n")},
        {{"--reasoning-effort", "high"}, {kwargs(R"("preserve_reasoning":"true","reasoning_effort":"\"high\"")")}},
        {{"--reasoning-effort", "a\"b"}, {kwargs(R"("preserve_reasoning":"true","reasoning_effort":"\"a\\\"b\"")")}},
        {{"--reasoning-effort", "high", "--reasoning-effort", "default"}, {kwargs(R"("preserve_reasoning":"true")")}},
        {{"--reasoning-budget", "-1"}, {"\"reasoning_budget_tokens\":-1,"}},
        {{"--reasoning-budget", "0"}, {"\"reasoning_budget_tokens\":0,"}},
        {{"--reasoning-budget", "-2"}, {}, arg_error("--reasoning-budget", "invalid value")},
        {{"--reasoning-budget-message", "wrap up"}, {"\"reasoning_budget_message\":\"wrap up\","}},
        {{"--no-reasoning-preserve"}, {kwargs(R"("preserve_reasoning":"false")"), "\"reasoning_preserve\":true,"}},
        {{"--reasoning-preserve"}, {kwargs(R"("preserve_reasoning":"true")"), "\"reasoning_preserve\":true,"}},
        {{}, {kwargs(R"("preserve_reasoning":"true")"), "\"reasoning_preserve\":false,", "\"reasoning_format\":3,"}},
        {{"--reasoning-format", "deepseek-legacy"}, {"\"reasoning_format\":2,"}},
        {{"--reasoning-format", "none"}, {"\"reasoning_format\":0,"}},
        {{"--reasoning-format", "DeepSeek"}, {}, arg_error("--reasoning-format", "Unknown reasoning format: DeepSeek")},
    });
}

TEST(ArgChat, TemplateEngineAndTemplates) {
    // Has to be a writable array, because mkstemp replaces the six X characters in place. It also
    // creates the file, so the descriptor is closed at once and the file is written by name.
    char tmpl[] = "/tmp/arg-chat-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the cases read it.
    std::ofstream(tmpl) << "{% for m in messages %}{{ m.content }}{% endfor %}";
    // --chat-template keeps the name chatml as given, whereas --chat-template-file stores the
    // file's content. For paired switches the last one given counts.
    run_arg_cases({
        {{"--no-jinja"}, {"\"use_jinja\":false,"}},
        {{"--jinja"}, {"\"use_jinja\":true,"}},
        {{"--chat-template", "chatml"}, {"\"chat_template\":\"chatml\","}},
        {{"--chat-template-file", tmpl}, {"\"chat_template\":\"{% for m in messages %}{{ m.content }}{% endfor %}\","}},
        {{"--chat-template-file", "/nonexistent/t.jinja"}, {}, "error: failed to open file '/nonexistent/t.jinja'\n"},
        {{"--skip-chat-parsing"}, {"\"skip_chat_parsing\":true,"}},
        {{"--skip-chat-parsing", "--no-skip-chat-parsing"}, {"\"skip_chat_parsing\":false,"}},
    });
    // The file must stay until the cases have run, since the parse opens it.
    std::remove(tmpl);

    // the help keeps its fixed default text although the stored default is deepseek
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    // Without this flag the loop would pass silently if the option were renamed or dropped.
    bool seen = false;
    for (const auto & opt : ctx.options) {
        if (std::string(opt.names[0]) == "--reasoning-format") {
            seen = true;
            EXPECT_NE(opt.help.find("\n(default: auto)\n(env: TARN_ARG_THINK)"), std::string::npos) << opt.help;
        }
        if (std::string(opt.names[0]) == "--chat-template") {
            EXPECT_NE(opt.help.find("list of built-in templates:\n" + common_option_template_names()),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(seen);
}
