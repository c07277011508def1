// The template analysis of a loading template (analyze_template) on three small templates (JSON
// calls with reasoning, tagged calls, calls with ids) and on a 20 KB template that lists its
// tools and checks many roles. The peer is one probe render of the same template (a tool-call
// turn with the probe tools), timed in the same run; the goal is an analysis within 1.5 x (its
// number of probe renders) x that render, and under one second. "renders" counts the probe
// renders the analysis asks for (a repeated probe is rendered only once); "goal_ratio" is the
// analysis time over the bound (at most 1 meets the goal).
#include "bench-interleave.h"
#include "chat/chat-auto-parser-probes.h"
#include "chat/chat-auto-parser.h"
#include "chat/chat-diff.h"
#include "chat/chat-templates.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

std::string chatml(const std::string & assistant_body, const std::string & generation_extra = "") {
    return "{% for m in messages %}{% if m.role == 'assistant' %}<|im_start|>assistant\n" + assistant_body +
           "<|im_end|>\n{% else %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endif %}{% endfor %}"
           "{% if add_generation_prompt %}<|im_start|>assistant\n" +
           generation_extra + "{% endif %}";
}

std::string each_call(const std::string & body) {
    return "{% if m.tool_calls %}{% for tc in m.tool_calls %}" + body + "{% endfor %}{% endif %}";
}

const std::string THINK = "{% if m.reasoning_content %}<think>\n{{ m.reasoning_content }}\n</think>\n\n{% endif %}";
const std::string CONTENT = "{% if m.content %}{{ m.content }}{% endif %}";
const std::string ARGS = "{{ tc.function.arguments | tojson }}";

// Tools listed in the system turn, a macro per parameter and many role branches per message.
std::string large_template() {
    std::string src =
        "{%- macro param(name, p) -%}- {{ name }} ({{ p.type }}): {{ p.description | default('') }}\n{%- endmacro -%}"
        "{%- if tools is defined and tools -%}<|im_start|>system\nYou may call these tools:\n"
        "{%- for t in tools %}\n## {{ t.function.name }}\n{{ t.function.description }}\n"
        "{%- for k, p in t.function.parameters.properties.items() %}\n{{ param(k, p) }}{%- endfor %}"
        "\n{{ t.function | tojson }}{%- endfor %}<|im_end|>\n{%- endif -%}"
        "{%- for m in messages -%}";
    for (int i = 0; src.size() < 19000; ++i) {
        const std::string role = "role_" + std::to_string(i);
        src += "{%- if m.role == '" + role + "' -%}<|im_start|>" + role +
               "\n{{ m.content | trim }}{% if m.name is defined %} ({{ m.name }}){% endif %}<|im_end|>\n"
               "{%- elif m.role == '" +
               role + "_note' and m.content is string -%}<|note|>{{ m.content | upper }}<|end_note|>\n{%- endif -%}";
    }
    src += "{%- if m.role == 'assistant' -%}<|im_start|>assistant\n" + THINK + CONTENT +
           each_call("<tool_call>\n{\"name\": \"{{ tc.function.name }}\", \"arguments\": " + ARGS + "}\n</tool_call>") +
           "<|im_end|>\n{%- elif m.role in ['user', 'system', 'tool'] -%}<|im_start|>{{ m.role }}\n{{ m.content "
           "}}<|im_end|>\n{%- endif -%}{%- endfor -%}"
           "{%- if add_generation_prompt -%}<|im_start|>assistant\n{% if not enable_thinking %}<think>\n\n</think>\n\n"
           "{% endif %}{%- endif -%}";
    return src;
}

std::string fixture(int index) {
    switch (index) {
        case 0:
            return chatml(THINK + CONTENT +
                              each_call("<tool_call>\n{\"name\": \"{{ tc.function.name }}\", \"arguments\": " + ARGS +
                                        "}\n</tool_call>"),
                          "{% if not enable_thinking %}<think>\n\n</think>\n\n{% endif %}");
        case 1:
            return chatml(CONTENT + each_call("{{ '<tool_' ~ 'call>' }}\n<function={{ tc.function.name }}>\n"
                                              "{% for k, v in tc.function.arguments.items() %}<parameter={{ k }}>\n"
                                              "{{ v }}\n</parameter>\n{% endfor %}</function>\n</tool_call>"));
        case 2:
            return chatml(CONTENT +
                          each_call("<tool_call>{{ tc.function.name }}\n" + ARGS + "<id>{{ tc.id }}</id></tool_call>"));
        default: return large_template();
    }
}

const char * fixture_name(int index) {
    static const char * const names[] = {"json-reasoning", "tagged", "json-args-with-id", "large-20KB"};
    return names[index];
}

// The probe renders the analysis makes for a record like this one: two per comparison.
int probe_renders(const autoparser::autoparser & r) {
    using autoparser::tool_mode_kind;
    int comparisons = 1 + 1 + 2;   // reasoning presence, thinking switch, the two content comparisons
    comparisons += 2;              // assistant and user turn starts
    if (r.caps.supports_tool_calls) {
        comparisons += 1 + 1;   // reasoning scope, the call itself
        const tool_mode_kind mode = r.tools.format.tool_mode;
        if (mode == tool_mode_kind::JSON_NATIVE && r.caps.supports_parallel_tool_calls) {
            comparisons += 1;
        }
        if (mode == tool_mode_kind::TAG_WITH_JSON || mode == tool_mode_kind::TAG_WITH_TAGGED) {
            comparisons += r.caps.supports_parallel_tool_calls ? 1 : 0;
            comparisons += 1;   // function markers
            if (r.tools.format.per_call_end.empty() && r.tools.format.tool_section_end.empty()) {
                comparisons += 1;
            }
            comparisons += mode == tool_mode_kind::TAG_WITH_TAGGED ? 2 : 0;
            comparisons += 3;   // separator, argument block, call id
        }
    }
    return 2 * comparisons;
}

autoparser::template_params tool_call_probe() {
    autoparser::template_params p;
    p.messages = common_json::array();
    p.messages.push_back(probe_user_message);
    common_json call = common_json::object();
    call["role"] = "assistant";
    call["content"] = "";
    call["tool_calls"] = common_json::array();
    call["tool_calls"].push_back(probe_call_full);
    p.messages.push_back(call);
    p.tools = probe_tools;
    return p;
}

using bench_interleave::seconds_since;

void BM_ProbeRender(benchmark::State & state) {
    const common_chat_template tmpl(fixture((int) state.range(0)), "", "");
    const autoparser::template_params p = tool_call_probe();
    for (auto _ : state) {
        benchmark::DoNotOptimize(autoparser::render_with_params(tmpl, p));
    }
    state.SetLabel(fixture_name((int) state.range(0)));
}

void BM_AnalyzeTemplate(benchmark::State & state) {
    const common_chat_template tmpl(fixture((int) state.range(0)), "", "");
    const autoparser::template_params p = tool_call_probe();

    // the peer, timed in this run: one probe render
    const int peer_runs = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < peer_runs; ++i) {
        benchmark::DoNotOptimize(autoparser::render_with_params(tmpl, p));
    }
    const double render_s = seconds_since(t0) / peer_runs;

    int renders = 0;
    double analysis_s = 0;
    for (auto _ : state) {
        autoparser::autoparser record;
        t0 = std::chrono::steady_clock::now();
        autoparser::analyze_template(record, tmpl);
        analysis_s += seconds_since(t0);
        renders = probe_renders(record);
        benchmark::DoNotOptimize(record.analysis_done);
    }
    analysis_s /= (double) state.iterations();
    state.counters["renders"] = renders;
    state.counters["render_us"] = render_s * 1e6;
    state.counters["analysis_ms"] = analysis_s * 1e3;
    state.counters["goal_ratio"] = analysis_s / (1.5 * renders * render_s);
    state.SetLabel(fixture_name((int) state.range(0)));
}

}   // namespace

BENCHMARK(BM_ProbeRender)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeTemplate)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
