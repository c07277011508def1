#include "server-context.h"

#include "chat-templates.h"
#include "speculative.h"

void server_speculative_deleter::operator()(common_speculative * s) const { common_speculative_free(s); }

server_chat_templates_owner::~server_chat_templates_owner() {
    if (options != nullptr && options->tmpls != nullptr) {
        common_chat_templates_free(options->tmpls);
        options->tmpls = nullptr;
    }
}

server_context::server_context() {
    chat_options.enable_thinking = true;
    chat_options.reasoning_budget = -1;
}

server_context::~server_context() {
    // a sleeping server has already unloaded
    if (!sleeping) {
        destroy();
    }
}

void server_context::destroy() {
    spec.reset();
    draft_holder.reset();
    model_dft = nullptr;
    ctx_dft = nullptr;
    init_result.reset();
    ctx = nullptr;
    model = nullptr;
    mctx.reset();
}

std::unique_ptr<server_context> server_context_create() { return std::make_unique<server_context>(); }
