// Template engine: rendering a chat template with tools, and lexing + parsing a large template.
#include "base/json.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times the template engine in two halves: rendering an already parsed chat template over a
// generated conversation, and turning template text into a program. The render case lexes and
// parses once before its loop, then builds a fresh context and runtime per pass, so loading the
// globals from JSON is part of its time. The parse case repeats the same text to get a larger
// source and executes nothing. Render throughput counts output bytes, parse throughput counts
// source bytes.
const char * k_chat_template =
    "{%- set ns = namespace(last_user=-1) -%}\n"
    "{%- for m in messages -%}{%- if m.role == 'user' -%}{%- set ns.last_user = loop.index0 -%}{%- endif -%}"
    "{%- endfor -%}\n"
    "{%- if tools -%}\n"
    "<|system|>You can call these tools:\n"
    "{% for t in tools %}{{ t | tojson }}\n{% endfor %}<|end|>\n"
    "{%- endif -%}\n"
    "{%- for m in messages -%}\n"
    "<|{{ m.role }}|>\n"
    "{%- if m.content is string %}{{ m.content }}"
    "{%- else %}{% for p in m.content %}{% if p.type == 'text' %}{{ p.text }}{% endif %}{% endfor %}{% endif -%}\n"
    "{%- if m.tool_calls is defined -%}{%- for tc in m.tool_calls -%}\n"
    "<tool_call>{{ {'name': tc.function.name, 'arguments': tc.function.arguments} | tojson }}</tool_call>\n"
    "{%- endfor -%}{%- endif -%}\n"
    "{%- if loop.index0 == ns.last_user %}<|turn|>{% endif %}<|end|>\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt %}<|assistant|>{% endif -%}";

// Builds 20 tools and 100 messages with 1,024 bytes of content each, alternating user and
// assistant. The last user turn is index 98, so that is the one message the template marks with
// its turn tag.
common_json make_data() {
    nlohmann::ordered_json data;
    data["add_generation_prompt"] = true;
    auto & tools                  = data["tools"];
    for (int i = 0; i < 20; ++i) {
        nlohmann::ordered_json t;
        t["type"]                                    = "function";
        t["function"]["name"]                        = "tool_" + std::to_string(i);
        t["function"]["description"]                 = std::string(200, 'd');
        t["function"]["parameters"]["type"]          = "object";
        t["function"]["parameters"]["properties"]["q"]["type"] = "string";
        t["function"]["parameters"]["required"]      = { "q" };
        tools.push_back(t);
    }
    // ordered_json keeps its members in a vector, so adding this key can move the earlier ones;
    // the tools reference must not be used from here on.
    auto & msgs = data["messages"];
    for (int i = 0; i < 100; ++i) {
        nlohmann::ordered_json m;
        m["role"]    = i % 2 == 0 ? "user" : "assistant";
        m["content"] = std::string(1024, (char) ('a' + i % 26));
        // Holds for 1, 11, ... 91: ten messages, all odd and therefore assistant turns.
        if (i % 10 == 1) {
            nlohmann::ordered_json tc;
            tc["function"]["name"]      = "tool_1";
            tc["function"]["arguments"] = { { "q", "search" } };
            m["tool_calls"].push_back(tc);
        }
        msgs.push_back(m);
    }
    return common_json(data);
}

void BM_render_chat_tools(benchmark::State & state) {
    jinja::lexer   lex;
    auto           lexed = lex.tokenize(k_chat_template);
    jinja::program prog(lexed);
    const common_json data = make_data();
    size_t bytes = 0;
    for (auto _ : state) {
        jinja::context ctx(lexed.source);
        jinja::global_from_json(ctx, data, true);
        jinja::runtime rt(ctx);
        jinja::value   out = jinja::values_to_string(rt.execute(prog));
        bytes += jinja::string_parts_length(static_cast<jinja::value_string_t &>(*out).parts);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t) bytes);
}
BENCHMARK(BM_render_chat_tools)->Unit(benchmark::kMicrosecond);

void BM_lex_parse_20k(benchmark::State & state) {
    std::string src;
    // Whole copies are appended, so the source ends slightly above 20 KiB; the byte count below
    // uses its real size.
    while (src.size() < 20 * 1024) {
        src += k_chat_template;
        src += "\n";
    }
    jinja::lexer lex;
    for (auto _ : state) {
        auto           lexed = lex.tokenize(src);
        jinja::program prog(lexed);
        benchmark::DoNotOptimize(prog.statements.data());
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * src.size()));
}
BENCHMARK(BM_lex_parse_20k)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
