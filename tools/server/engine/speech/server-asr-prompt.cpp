// The speech-recognition prompt probe the context runs once at load.
#include "server-asr-prompt.h"

#include "base/common-tokens.h"
#include "chat/chat-templates.h"
#include "template-engine/json-convert.h"
#include "template-engine/runtime.h"

#include <string>

// Renders the template with an empty message list and the generation prompt switched on, then
// tokenizes the resulting text, so the tokens hold just what the template emits without any
// conversation.
std::vector<tarn_token> server_chat_template_probe(const tarn_model * model) {
    const char * source = tarn_model_chat_template(model, "asr");
    if (source == nullptr) {
        return {};
    }
    const tarn_vocab * vocab = tarn_model_get_vocab(model);
    const tarn_token bos = tarn_vocab_bos(vocab);
    // A vocabulary without a BOS token yields an empty string here, so the null id is never looked
    // up as a token.
    const std::string bos_text = bos == TARN_TOKEN_NULL ? std::string() : common_token_to_text(vocab, bos, true);

    common_chat_template tmpl(source, bos_text, "");
    jinja::context ctx(tmpl.source);
    common_json globals = common_json::object();
    globals["bos_token"] = bos_text;
    globals["messages"] = common_json::array();
    globals["add_generation_prompt"] = true;
    jinja::global_from_json(ctx, globals, false);
    jinja::runtime rt(ctx);
    const jinja::value out = jinja::values_to_string(rt.execute(tmpl.program));
    std::string text;
    // The parts are joined before tokenizing because a token may span the boundary between two of
    // them.
    for (const auto & part : out->as_string()) {
        text += part.text;
    }
    return common_text_to_tokens(vocab, text, false, true);
}
