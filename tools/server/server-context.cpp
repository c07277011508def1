/*
 * Sets up and takes down the state of a server that runs one model. Loading is passed on to
 * load_model; init() needs the model and its context in place and the server awake, and aborts
 * otherwise. It then ties the task queue, result queue and slots to this object, settles the
 * option conflicts and prepares the chat templates, returning false when a configuration or
 * template cannot be used. destroy() releases the model side again and clears the raw pointers, so
 * init() cannot run after it until a model has been loaded anew.
 */
#include "server-context.h"

#include "chat-templates.h"
#include "server-dispatch.h"
#include "server-log.h"
#include "server-request-convert.h"
#include "server-slot-select.h"
#include "server-update-slots.h"
#include "speculative.h"

void server_speculative_deleter::operator()(common_speculative * s) const { common_speculative_free(s); }

// chat_options keeps the templates as a raw pointer, so this destructor is what frees them in the
// end. The pointer is nulled so that nothing sharing the options frees them twice.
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

// Users go before what they use: the batch and the speculative state first, then the draft model,
// then the target's context and model. The raw pointers are only cleared, not freed, right after
// the holders are reset. A second call finds everything empty and does no harm.
void server_context::destroy() {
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

bool server_context_load_model(server_context & ctx, common_params & params) { return load_model(ctx, params); }

// The pointer is borrowed: it is null after destroy(), and a copy kept from before then dangles.
tarn_context * server_context_get_tarn_context(const server_context & ctx) { return ctx.ctx; }

bool server_context::init() {
    if (ctx == nullptr) {
        NABLA_ABORT("ctx_tgt != nullptr");
    }
    if (model == nullptr) {
        NABLA_ABORT("model_tgt != nullptr");
    }
    if (sleeping) {
        NABLA_ABORT("!sleeping");
    }

    metrics.t_start = (uint64_t) nabla_time_us();

    // the main loop's pass, and what it does with every accepted token
    task_queue.callback_update_slots = [this] { update_slots(*this); };
    // the pass hands its readers' wakes over instead of making the system call itself
    server_response_start_waker(result_queue);
    server_token_accept_bind(*this);
    // task dispatch, the result senders and the reload on waking
    server_context_bind_loader(*this);
    // every release ends in the slot's reset, whichever step releases it
    slot_env.reset = [](server_slot & s) { ::reset(s); };

    // Saving idle slots needs a prompt cache, so a cache_ram of 0 switches the option off in
    // params_base, where later readers see it. Any other value, negative ones included, leaves it
    // on; kv_unified changes only the message here.
    if (params_base.cache_idle_slots) {
        if (params_base.cache_ram != 0) {
            if (params_base.kv_unified) {
                SRV_INF("%s", "idle slots will be saved to prompt cache and cleared upon starting a new task\n");
            } else {
                SRV_INF("%s", "idle slots will be saved to prompt cache upon starting a new task\n");
            }
            SRV_DBG("%s", "__TEST_TAG_CACHE_IDLE_SLOTS_ENABLED__\n");
        } else {
            SRV_WRN("%s", "--cache-idle-slots requires --cache-ram, disabling\n");
            params_base.cache_idle_slots = false;
        }
    }

    if (!params_base.ui_config.empty()) {
        try {
            ui_config = common_json::parse(params_base.ui_config);
        } catch (const std::exception & e) {
            SRV_ERR("%s: failed to parse UI config: %s\n", "init", e.what());
            return false;
        }
    }

    // Owns the new templates until release() below, so every failing return before that frees them
    // and leaves the ones already in chat_options in place.
    common_chat_templates_ptr tmpls;
    bool enable_thinking = false;
    try {
        tmpls = common_chat_templates_init(model, params_base.chat_template, "", "");
        if (common_log_threshold() > 2) {
            const std::string example =
                common_chat_example_prompt(tmpls.get(), params_base.use_jinja, params_base.chat_template_kwargs);
            SRV_INF("%s: chat template, example_format: '%s'\n", "init", example.c_str());
        }
        // The trial run of the template is made only with jinja on. Thinking needs that run to
        // succeed as well as a nonzero reasoning setting.
        const bool supported = params_base.use_jinja && common_chat_templates_test_apply(tmpls.get());
        enable_thinking = params_base.reasoning != 0 && supported;
        SRV_INF("%s: chat template, thinking = %d\n", "init", enable_thinking ? 1 : 0);
    } catch (const std::exception & e) {
        SRV_ERR("%s: chat template parsing error: %s\n", "init", e.what());
        SRV_ERR("%s: please consider disabling jinja via --no-jinja, or use a custom chat template via "
                "--chat-template\n",
                "init");
        SRV_ERR("%s: for example: --no-jinja --chat-template chatml\n", "init");
        return false;
    }

    try {
        asr_prompt_tokens = server_chat_template_probe(model);
    } catch (const std::exception & e) {
        SRV_ERR("%s: \"asr\" chat template error: %s\n", "init", e.what());
        return false;
    }

    // the multimodal library reports no input capabilities yet: media parts are refused
    const bool vision = false;
    const bool audio = false;
    const bool video = false;

    // Templates from an earlier init() are freed just before they are replaced. From the release()
    // below, chat_options holds the only pointer to the new ones, and a later init() or the
    // owner's destructor frees them.
    if (chat_options.tmpls != nullptr) {
        common_chat_templates_free(chat_options.tmpls);
        chat_options.tmpls = nullptr;
    }
    chat_options.use_jinja = params_base.use_jinja;
    chat_options.prefill_assistant = params_base.prefill_assistant;
    chat_options.reasoning_format = params_base.reasoning_format;
    chat_options.chat_template_kwargs = params_base.chat_template_kwargs;
    chat_options.tmpls = tmpls.release();
    chat_options.allow_image = vision;
    chat_options.allow_audio = audio;
    chat_options.allow_video = video;
    chat_options.enable_thinking = enable_thinking;
    chat_options.reasoning_budget = params_base.sampling.reasoning_budget_tokens;
    chat_options.reasoning_budget_message = params_base.sampling.reasoning_budget_message;
    chat_options.media_path = params_base.media_path;
    chat_options.allow_private_media_hosts = params_base.media_allow_private_urls;
    chat_options.force_pure_content = params_base.skip_chat_parsing;

    const common_json caps = common_chat_templates_get_caps(chat_options.tmpls);
    // The checks run in this order because at() throws for a missing key and get<bool>() for a
    // value of another type. A capability that is absent or not a boolean counts as unsupported.
    const bool supported = caps.contains("supports_preserve_reasoning") &&
                           caps.at("supports_preserve_reasoning").is_boolean() &&
                           caps.at("supports_preserve_reasoning").get<bool>();
    const auto kwarg = params_base.chat_template_kwargs.find("preserve_reasoning");
    const bool has_kwarg = kwarg != params_base.chat_template_kwargs.end();
    // Only the exact text "true" counts, so "True" or "1" does not. What follows only chooses log
    // messages; the template arguments were already copied into chat_options unchanged.
    const bool kwarg_true = has_kwarg && kwarg->second == "true";
    const bool given = params_base.reasoning_preserve;
    if (supported) {
        SRV_INF("preserve_reasoning kwarg: %s\n", has_kwarg ? kwarg->second.c_str() : "unset (template default)");
        if (!given) {
            SRV_WRN("%s", "chat template supports preserving reasoning, it is enabled by default (may use more "
                          "tokens, disable via --no-reasoning-preserve)\n");
        }
        if (!kwarg_true) {
            SRV_INF("%s", "chat template supports preserving reasoning, consider enabling it via "
                          "--reasoning-preserve\n");
        }
    } else {
        SRV_INF("%s", "preserve_reasoning kwarg: not supported by template\n");
        if (given && kwarg_true) {
            SRV_WRN("%s", "chat template does NOT support preserving reasoning, --reasoning-preserve has no "
                          "effect\n");
        }
    }
    return true;
}
