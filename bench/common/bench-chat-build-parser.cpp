// Parser and grammar construction from a template analysis for one large request: 100 tools of
// 10 arguments each and a 100-message history on an analysed ChatML template that lists its tools.
// Timed apart in the same run: one render of the prompt (the peer), the whole `build_parser` call
// (which renders three times: the prompt and the two renders of the generation prompt) and the
// grammar text written from the built parser. "parser_grammar_us" is build_parser minus its three
// renders; the goal is parser and grammar together within 2 x one render ("goal_ratio" at most 1).
#include "chat/chat-apply.h"
#include "chat/chat-auto-parser.h"
#include "chat/chat-templates.h"
#include "grammar/json-schema-to-grammar.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// A missing or empty tool list skips the system turn; otherwise each tool goes on a line of its
// own as JSON. The reasoning and tool-call branches write nothing for the messages of `history()`,
// which set only role and content, so the timed prompt is made of the tool lines and plain turns.
const std::string SOURCE =
    "{%- if tools is defined and tools -%}<|im_start|>system\nYou may call these tools:\n"
    "{%- for t in tools %}\n{{ t | tojson }}{%- endfor %}<|im_end|>\n{%- endif -%}"
    "{% for m in messages %}{% if m.role == 'assistant' %}<|im_start|>assistant\n"
    "{% if m.reasoning_content %}<think>\n{{ m.reasoning_content }}\n</think>\n\n{% endif %}"
    "{% if m.content %}{{ m.content }}{% endif %}"
    "{% if m.tool_calls %}{% for tc in m.tool_calls %}<tool_call>\n{\"name\": \"{{ tc.function.name }}\", "
    "\"arguments\": {{ tc.function.arguments | tojson }}}\n</tool_call>{% endfor %}{% endif %}<|im_end|>\n"
    "{% else %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endif %}{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The tools differ only in their names and descriptions: each one repeats the same ten argument
// names with the same types, so nothing but the tool's name tells two schemas apart.
common_json tools_json() {
    common_json tools = common_json::array();
    for (int i = 0; i < 100; ++i) {
        common_json props = common_json::object();
        common_json required = common_json::array();
        for (int j = 0; j < 10; ++j) {
            const std::string name = "arg_" + std::to_string(j);
            common_json p = common_json::object();
            // Types rotate with j: arg_0, 3, 6 and 9 are integers, arg_1, 4 and 7 strings, arg_2,
            // 5 and 8 booleans.
            p["type"] = j % 3 == 0 ? "integer" : j % 3 == 1 ? "string" : "boolean";
            p["description"] = "Argument " + std::to_string(j) + " of tool " + std::to_string(i);
            props[name] = p;
            // arg_0 to arg_3 are required, which covers all three types; the other six stay
            // optional, so every schema mixes both kinds.
            if (j < 4) {
                required.push_back(name);
            }
        }
        common_json params = common_json::object();
        params["type"] = "object";
        params["properties"] = props;
        params["required"] = required;
        common_json fn = common_json::object();
        fn["name"] = "tool_" + std::to_string(i);
        fn["description"] = "Tool number " + std::to_string(i);
        fn["parameters"] = params;
        common_json tool = common_json::object();
        tool["type"] = "function";
        tool["function"] = fn;
        tools.push_back(tool);
    }
    return tools;
}

// Fifty rounds of user then assistant give the 100 messages. The last one is an assistant turn, so
// the generation prompt opens a second assistant turn right after it.
common_json history() {
    common_json messages = common_json::array();
    for (int i = 0; i < 50; ++i) {
        common_json user = common_json::object();
        user["role"] = "user";
        user["content"] = "Question " + std::to_string(i) + ": what does the lake look like today?";
        messages.push_back(user);
        common_json assistant = common_json::object();
        assistant["role"] = "assistant";
        assistant["content"] = "It is calm and blue, answer " + std::to_string(i) + ".";
        messages.push_back(assistant);
    }
    return messages;
}

struct fixture {
    std::unique_ptr<common_chat_template> tmpl;
    common_chat_render_params params;

    fixture() {
        tmpl = std::make_unique<common_chat_template>(SOURCE, "", "");
        // The benchmark dereferences `analysis` without a check of its own, so a template that
        // could not be analysed has to stop here, with the reason in the message.
        if (tmpl->analysis == nullptr) {
            throw std::runtime_error("template not analysed: " + tmpl->analysis_error);
        }
        params.messages = history();
        params.tools = tools_json();
        params.add_generation_prompt = true;
        params.parallel_tool_calls = true;
    }
};

double micros_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Each phase adds to its own sum, and the sums become means per iteration after the loop. The
// library may call this function several times while it settles the iteration count; sums and
// fixture start afresh in each call.
void BM_BuildParser(benchmark::State & state) {
    const fixture f;
    double render_us = 0;
    double build_us = 0;
    double grammar_us = 0;
    int64_t n = 0;
    size_t grammar_bytes = 0;
    // The library's own time column covers all three phases together; only the counters tell them
    // apart.
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const common_chat_prompt_parts prompt = common_chat_template_render(*f.tmpl, f.params);
        render_us += micros_since(t0);
        benchmark::DoNotOptimize(prompt.parts.data());

        t0 = std::chrono::steady_clock::now();
        const common_chat_params out = autoparser::build_parser(*f.tmpl, f.params, *f.tmpl->analysis);
        build_us += micros_since(t0);

        t0 = std::chrono::steady_clock::now();
        // The lambda holds `out` by reference, which works because `out` lives until the end of
        // the iteration.
        const std::string grammar = common_build_grammar(
            [&out](const common_grammar_builder & gb) { out.parser.build_grammar(gb, out.grammar_lazy); });
        grammar_us += micros_since(t0);
        grammar_bytes = grammar.size();
        ++n;
    }
    render_us /= (double) n;
    build_us /= (double) n;
    grammar_us /= (double) n;
    // With a render of 100 us and a build of 500 us this gives 500 - 300 = 200 us, and a
    // goal_ratio of 200 / (2 * 100) = 1, just at the goal. It is a difference of means, so noise
    // in the render time counts threefold. `grammar_us` does not enter it.
    const double parser_grammar_us = build_us - 3 * render_us;
    state.counters["render_us"] = render_us;
    state.counters["build_parser_us"] = build_us;
    state.counters["grammar_us"] = grammar_us;
    state.counters["parser_grammar_us"] = parser_grammar_us;
    state.counters["goal_ratio"] = parser_grammar_us / (2 * render_us);
    state.counters["grammar_bytes"] = (double) grammar_bytes;
}

}   // namespace

// The unit applies to the library's time columns only; the counters stay in microseconds, as their
// names say.
BENCHMARK(BM_BuildParser)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
