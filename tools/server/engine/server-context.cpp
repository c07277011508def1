// The serving context's record: construction, and the unload that both the destructor and the idle
// sleep use. Loading it and the set-up that follows are in server-model-load.cpp.
#include "server-context.h"

#include "chat/chat-templates.h"
#include "speculative/speculative.h"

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
    // the speech helpers hold the text and multimodal contexts freed below
    for (server_slot & slot : slots) {
        slot.gen_audio.reset();
    }
    call_batch.reset();
    call_batch_ctx = nullptr;
    spec.reset();
    spec_init.reset();
    draft_holder.reset();
    model_dft = nullptr;
    ctx_dft = nullptr;
    init_result.reset();
    common_init.reset();
    ctx = nullptr;
    applied = {};
    model = nullptr;
    mctx.reset();
}

std::unique_ptr<server_context> server_context_create() { return std::make_unique<server_context>(); }

tarn_context * server_context_get_tarn_context(const server_context & ctx) { return ctx.ctx; }
