// The Qwen3-Coder chat format as a server drives it. An 8k-token reply (content, then one call) is
// parsed after every token: the last partial parse is compared with one full parse of the final
// text (goal within 1.5x), the streamed parse time per token with one decode of a tiny model
// (the total must stay small beside decoding), and the handler's time per request with one render
// of the template (the handler renders once and builds its parser and grammar on top).
#include "chat/chat-apply.h"
#include "chat/chat-handlers.h"
#include "chat/chat-stream.h"
#include "chat/chat-templates.h"
#include "sampling-model.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const char * const TEMPLATE =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor -%}"
    "{%- if tools %}<|im_start|>system\nTools:{% for t in tools %} {{ t.function.name }}{% endfor %}\n"
    "<tool_call>\n<function=NAME>\n<parameter=ARG>\nVALUE\n</parameter>\n</function>\n</tool_call><|im_end|>\n"
    "{% endif -%}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

const int N_TOKENS = 8192;

common_chat_render_params request() {
    common_chat_render_params p;
    p.messages = common_json::parse(R"([{"role": "user", "content": "Write the report, then file it."}])");
    p.tools = common_json::parse(R"([
      {"type": "function", "function": {"name": "file_report", "parameters": {"type": "object",
         "properties": {"title": {"type": "string"}, "pages": {"type": "integer"}}, "required": ["title"]}}},
      {"type": "function", "function": {"name": "notify", "parameters": {"type": "object",
         "properties": {"who": {"type": "string"}}, "required": ["who"]}}}])");
    p.add_generation_prompt = true;
    return p;
}

struct fixture {
    common_chat_template tmpl{TEMPLATE, "", ""};
    common_chat_render_params params = request();
    common_chat_params chat;
    std::vector<std::string> pieces;   // the reply as the model emits it, a token at a time
    std::string reply;

    fixture() {
        chat = common_chat_params_init_qwen3_coder(tmpl, params);
        const char * const words[] = {"The", " report", " covers", " each", " quarter", ",", " with", " notes", "."};
        for (int i = 0; (int) pieces.size() < N_TOKENS - 32; ++i) {
            pieces.push_back(words[i % 9]);
        }
        for (const char * p :
             {"\n\n", "<tool_call>",  "\n",           "<function=",  "file",        "_report",   ">",
              "\n",   "<parameter=",  "title",        ">",           "\n",          "Quarterly", " report",
              "\n",   "</parameter>", "\n",           "<parameter=", "pages",       ">",         "\n",
              "12",   "\n",           "</parameter>", "\n",          "</function>", "\n",        "</tool_call>"}) {
            pieces.push_back(p);
        }
        for (const auto & p : pieces) {
            reply += p;
        }
    }

    common_chat_message parse(const std::string & text, bool partial) const {
        common_chat_parser_params pp;
        pp.format = chat.format;
        pp.generation_prompt = common_token_text(chat.generation_prompt);
        return common_chat_peg_parse(chat.parser, common_token_text(text), partial, pp);
    }
};

const fixture & fx() {
    static const fixture f;
    return f;
}

void BM_FullParse(benchmark::State & state) {
    const fixture & f = fx();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.parse(f.reply, false));
    }
    state.counters["bytes"] = (double) f.reply.size();
}

void BM_LastPartialParse(benchmark::State & state) {
    const fixture & f = fx();
    const std::string text = f.reply.substr(0, f.reply.size() - f.pieces.back().size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.parse(text, true));
    }
}

// Every prefix the server would see, parsed as partial output; items per second are tokens.
void BM_StreamedParsePerToken(benchmark::State & state) {
    const fixture & f = fx();
    for (auto _ : state) {
        std::string text;
        for (const auto & p : f.pieces) {
            text += p;
            benchmark::DoNotOptimize(f.parse(text, true));
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t) f.pieces.size());
}

// One decode of one token on the tiny model of the sampling tests.
void BM_TinyModelDecode(benchmark::State & state) {
    using namespace tarn_test;
    sampling_model_spec spec;
    spec.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    spec.add("<s>", SAMPLING_TOKEN_CONTROL);
    spec.eos = spec.add("</s>", SAMPLING_TOKEN_CONTROL);
    for (const char * m : {"<tool_call>", "</tool_call>", "<function=", "</function>", "<parameter=", "</parameter>"}) {
        spec.add(m, SAMPLING_TOKEN_USER_DEFINED);
    }
    spec.add_bytes();
    spec.n_embd = 16;
    sampling_model model(spec);
    toy_context_holder ctx = model.context();
    if (!ctx) {
        state.SkipWithError("no context");
        return;
    }
    const tarn_token tok = 40;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sampling_decode(ctx.get(), {tok}));
    }
}

void BM_HandlerPerRequest(benchmark::State & state) {
    const fixture & f = fx();
    for (auto _ : state) {
        benchmark::DoNotOptimize(common_chat_params_init_qwen3_coder(f.tmpl, f.params));
    }
}

void BM_TemplateRender(benchmark::State & state) {
    const fixture & f = fx();
    for (auto _ : state) {
        benchmark::DoNotOptimize(common_chat_template_render(f.tmpl, f.params));
    }
}

}   // namespace

BENCHMARK(BM_FullParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPartialParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamedParsePerToken)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TinyModelDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerPerRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemplateRender)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
