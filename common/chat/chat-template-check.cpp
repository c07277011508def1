/*
 * Renders a one-message conversation with the given template, through the template engine or the
 * built-in formatter, and turns any standard exception into a logged false.
 */
#include "chat-template-check.h"

#include "base/json.h"
#include "base/log.h"
#include "tarn.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"

#include <stdexcept>

bool common_chat_verify_template(const std::string & tmpl, bool use_jinja) {
    try {
        if (use_jinja) {
            jinja::lexer lex;
            auto lexed = lex.tokenize(tmpl);
            jinja::program prog(lexed);
            jinja::context ctx(lexed.source);
            // The engine path counts as passed once execution ends without throwing; the rendered
            // text is discarded, so an empty result passes too.
            const common_json inputs =
                common_json::parse(R"({"messages":[{"role":"user","content":"test"}],"add_generation_prompt":true,)"
                                   R"("bos_token":"","eos_token":""})");
            jinja::global_from_json(ctx, inputs, true);
            jinja::runtime rt(ctx);
            (void) rt.execute(prog);
            return true;
        }
        const tarn_chat_message msg = {"user", "test"};
        // No output buffer is given, so only the sign of the result matters; a negative one gives
        // false without a log line.
        return tarn_chat_apply_template(tmpl.c_str(), &msg, 1, true, nullptr, 0) >= 0;
    } catch (const std::exception & e) {
        LOG_ERR("%s: failed to apply template: %s\n", __func__, e.what());
        return false;
    }
}
