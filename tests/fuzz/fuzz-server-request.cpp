// libFuzzer target for request bodies: the first byte picks the API family (completions, chat,
// responses, embeddings, rerank, infill, tokenize) and, for chat, the template; the rest is the
// body, read into task parameters and prompt tokens through the functions the handlers use, on a
// small vocabulary. Refusals are exceptions the HTTP layer turns into errors; a crash, a hang or a
// sanitizer report is a fault.
#include "chat/chat-stream.h"
#include "chat/chat-templates.h"
#include "base/common-tokens.h"
#include "fuzz-common.h"
#include "engine/server-chat-request.h"
#include "engine/server-media.h"
#include "base/server-common.h"
#include "router/server-models.h"
#include "api/server-prompt-formats.h"
#include "api/server-request-convert.h"
#include "api/server-schema.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

struct fixture {
    std::unique_ptr<tarn_vocab> vocab = fuzz::make_vocab(0);
    common_params params;
    common_chat_templates_ptr chatml = common_chat_templates_init(nullptr, COMMON_CHAT_TEMPLATE_CHATML);
    common_chat_templates_ptr tools = common_chat_templates_init(nullptr, fuzz::TOOL_TEMPLATE);
    // the server always hands the schema its end-of-generation biases ("ignore_eos" adds them)
    std::vector<common_logit_bias_entry> eog_bias = {{1, -INFINITY}};
};

// The base type is what at() returns, so the member is referred to, not copied.
const nlohmann::ordered_json & member(const common_json & body, const char * key) {
    static const nlohmann::ordered_json null_value;
    return body.is_object() && body.contains(key) ? body.at(key) : null_value;
}

void completion(const common_json & body) {
    fixture & f = fuzz::once<fixture>();
    (void) eval_tarn_cmpl_schema(f.vocab.get(), f.params, &f.eog_bias, body);
    (void) tokenize_input_prompts(f.vocab.get(), nullptr, member(body, "prompt"), true, true, nullptr);
}

void chat(common_json & body, bool tool_template) {
    fixture & f = fuzz::once<fixture>();
    server_chat_parse_options opt;
    opt.use_jinja = true;
    opt.tmpls = tool_template ? f.tools.get() : f.chatml.get();
    std::vector<std::vector<uint8_t>> media;
    common_chat_msg_stream chat_params;
    const common_json data = server_chat_request_parse(body, opt, f.vocab.get(), media, chat_params);
    (void) eval_tarn_cmpl_schema(f.vocab.get(), f.params, &f.eog_bias, data);
}

void embeddings(const common_json & body) {
    fixture & f = fuzz::once<fixture>();
    const nlohmann::ordered_json & prompt = body.contains("input") ? body.at("input") : member(body, "content");
    server_chat_parse_options opt;
    // as the handler: one input, or an array of them, each a prompt or a content-array object
    const auto one = [&](const common_json & value) {
        if (value.is_object() && value.contains("content")) {
            (void) parse_content_array(f.vocab.get(), nullptr, opt, value.at("content"), true, true, nullptr);
        } else {
            (void) parse_prompt_input(f.vocab.get(), nullptr, value, true, true, nullptr);
        }
    };
    if (!prompt.is_array() || json_array_has_integer(prompt)) {
        one(prompt);
    } else {
        for (const auto & p : prompt) {
            one(p);
        }
    }
}

void rerank(const common_json & body) {
    fixture & f = fuzz::once<fixture>();
    const auto text_of = [](const common_json & value) {
        return value.is_string() ? value.get<std::string>() : value.dump();
    };
    const std::string query = text_of(member(body, "query"));
    const nlohmann::ordered_json & documents =
        body.contains("documents") ? body.at("documents") : member(body, "texts");
    if (!documents.is_array()) {
        return;
    }
    for (const auto & d : documents) {
        const std::string prompt = rerank_template_substitute("{query}\n{document}", query, text_of(d));
        (void) common_text_to_tokens(f.vocab.get(), prompt, true, true);
    }
    (void) server_rerank_response_json(body, "m", {}, body.contains("texts"), {}, 0);
}

// The handler's checks come first: the prompt builder reads only bodies that passed them.
bool infill_body_ok(const common_json & body) {
    if (!body.is_object() || !body.contains("input_prefix") || !body.contains("input_suffix") ||
        (body.contains("prompt") && !body.at("prompt").is_string())) {
        return false;
    }
    const common_json extra = json_value_or_default(body, "input_extra", common_json(common_json::array()));
    if (!extra.is_array()) {
        return false;
    }
    for (const auto & chunk : extra) {
        if (!chunk.is_object() || !chunk.contains("text") || !chunk.at("text").is_string() ||
            (chunk.contains("filename") && !chunk.at("filename").is_string())) {
            return false;
        }
    }
    return true;
}

void infill(const common_json & body) {
    fixture & f = fuzz::once<fixture>();
    if (!infill_body_ok(body)) {
        return;
    }
    const std::vector<server_tokens> prompts = tokenize_input_prompts(
        f.vocab.get(), nullptr, json_value_or_default(body, "prompt", std::string()), false, true, nullptr);
    (void) format_prompt_infill(f.vocab.get(), member(body, "input_prefix"), member(body, "input_suffix"),
                                json_value_or_default(body, "input_extra", common_json(common_json::array())), 64,
                                f.params.n_predict, 256, false, server_tokens_get_text_tokens(prompts[0]));
}

void tokenize(const common_json & body) {
    fixture & f = fuzz::once<fixture>();
    const auto ids =
        tokenize_mixed(f.vocab.get(), member(body, "content"), json_value_or_default(body, "add_special", false),
                       json_value_or_default(body, "parse_special", true));
    for (tarn_token id : ids) {
        (void) common_token_to_text(f.vocab.get(), id, true);
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t how = data[0];
    common_json body;
    try {
        body = common_json::parse(std::string((const char *) data + 1, size - 1));
    } catch (const std::exception &) {
        return 0;   // answered as a bad request before any parse below
    }
    try {
        switch (how % 7) {
            case 0: completion(body); break;
            case 1: chat(body, (how & 0x80) != 0); break;
            case 2:
                body = server_chat_convert_responses(body);
                chat(body, (how & 0x80) != 0);
                break;
            case 3: embeddings(body); break;
            case 4: rerank(body); break;
            case 5: infill(body); break;
            default: tokenize(body); break;
        }
    } catch (const std::exception &) {
        // every refusal of these functions is an exception the HTTP layer answers
    }
    return 0;
}
