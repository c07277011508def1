// Start-up after loading (idle-slot caching check, UI settings, chat templates and options, the
// speech-recognition prompt, and the failures that fail the load), the model description snapshot
// and the properties and models answers built from it, asleep and awake.
#include "engine/server-context-meta.h"

#include "common-log-file.h"
#include "engine/server-context.h"
#include "server-handler-drive.h"
#include "api/server-routes.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A template that keeps reasoning in the history and opens a thinking section for the answer.
const char * THINKING_TEMPLATE =
    "{% for m in messages %}{{ m.role }}:{{ m.content }}"
    "{% if m.reasoning_content %}<think>{{ m.reasoning_content }}</think>{% endif %}\n{% endfor %}"
    "{% if add_generation_prompt %}assistant:<think>{% endif %}";

// Without an end-of-sequence token the vocabulary is too small for the default one (id 2).
sampling_model_spec letters_spec(bool with_eos = true) {
    // <unk>, <s>, </s>, a, b and the 256 byte tokens make the 261 entries that the metadata tests
    // below count on.
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    if (!with_eos) {
        return s;
    }
    s.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    s.add("a");
    s.add("b");
    s.add_bytes();
    return s;
}

using kv_list = std::vector<std::pair<std::string, std::string>>;

// A server context over a tiny model and context that the fixture owns.
struct loaded_server {
    // The server context only points at the model and the context, so both must outlive it.
    std::unique_ptr<server_tiny_model> model;
    toy_context_holder lctx;
    std::unique_ptr<server_context> ctx = server_context_create();

    explicit loaded_server(const kv_list & extra = {}, uint32_t n_ctx = 512, bool with_eos = true) {
        model = std::make_unique<server_tiny_model>(letters_spec(with_eos), extra);
        lctx = model->context(n_ctx);
        // These assignments take the place of loading a model. Tests adjust params_base after
        // construction and then call init(), which reads the settings.
        ctx->model = model->get();
        ctx->ctx = lctx.get();
        ctx->vocab = model->vocab();
        ctx->model_name = "tiny";
        ctx->params_base.model.path = model->path();
        ctx->params_base.chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}";
    }
    // The server context goes first, while the model and the context it points at still exist.
    ~loaded_server() { ctx.reset(); }
};

// Keys come out in document order, so comparing two lists checks the order as well as the presence
// of keys.
std::vector<std::string> keys_of(const common_json & j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

}   // namespace

TEST(ServerInit, IdleSlotCaching) {
    // Only 0 counts as no cache memory; -1 leaves idle-slot caching on just as 512 does.
    for (int32_t cache_ram : {0, -1, 512}) {
        SCOPED_TRACE(cache_ram);
        loaded_server s;
        s.ctx->params_base.cache_idle_slots = true;
        s.ctx->params_base.cache_ram = cache_ram;
        // The log capture has to exist before init(), because the warning is written during that
        // call.
        common_log_file log(3);
        ASSERT_TRUE(s.ctx->init());
        EXPECT_EQ(s.ctx->params_base.cache_idle_slots, cache_ram != 0);
        EXPECT_EQ(log.count("--cache-idle-slots requires --cache-ram, disabling"), cache_ram == 0 ? 1u : 0u);
        EXPECT_GT(s.ctx->metrics.t_start, 0u);
    }
}

TEST(ServerInit, ChatOptionsFromTheSettings) {
    loaded_server s;
    auto & p = s.ctx->params_base;
    // The values differ from one another and are set before init(), so each check below shows that
    // its own setting was carried over.
    p.prefill_assistant = false;
    p.reasoning_format = 2;
    p.chat_template_kwargs = {{"preserve_reasoning", "true"}, {"x", "1"}};
    p.sampling.reasoning_budget_tokens = 12;
    p.sampling.reasoning_budget_message = "stop";
    p.media_path = "/m/";
    p.media_allow_private_urls = true;
    p.skip_chat_parsing = true;
    ASSERT_TRUE(s.ctx->init());
    const auto & o = s.ctx->chat_options;
    // The test never sets use_jinja, so this checks the default.
    EXPECT_TRUE(o.use_jinja);
    EXPECT_FALSE(o.prefill_assistant);
    EXPECT_EQ(o.reasoning_format, 2);
    EXPECT_EQ(o.chat_template_kwargs, p.chat_template_kwargs);
    ASSERT_NE(o.tmpls, nullptr);
    EXPECT_FALSE(o.allow_image || o.allow_audio || o.allow_video);   // no projector
    EXPECT_EQ(o.reasoning_budget, 12);
    EXPECT_EQ(o.reasoning_budget_message, "stop");
    EXPECT_EQ(o.media_path, "/m/");
    EXPECT_TRUE(o.allow_private_media_hosts);
    EXPECT_TRUE(o.force_pure_content);
    EXPECT_TRUE(s.ctx->asr_prompt_tokens.empty());   // no "asr" template
}

TEST(ServerInit, Thinking) {
    struct tcase {
        bool jinja;
        int32_t reasoning;
    };
    std::vector<bool> got;
    // Thinking needs both the template engine and permission: -1 leaves the choice to the
    // template, 0 turns it off even for a template that opens a thinking section, and 1 cannot
    // turn it on without the engine.
    for (const tcase c : {tcase{true, -1}, tcase{true, 0}, tcase{false, 1}}) {
        loaded_server s;
        // without the template engine only built-in templates are known
        s.ctx->params_base.chat_template = c.jinja ? THINKING_TEMPLATE : "chatml";
        s.ctx->params_base.use_jinja = c.jinja;
        s.ctx->params_base.reasoning = c.reasoning;
        ASSERT_TRUE(s.ctx->init());
        got.push_back(s.ctx->chat_options.enable_thinking);
    }
    // The results are in the order of the cases above, one entry for each fresh server.
    EXPECT_EQ(got, (std::vector<bool>{true, false, false}));
}

TEST(ServerInit, PreserveReasoningMessages) {
    struct tcase {
        const char * kwarg;
        bool given;
        size_t by_default, consider;
    };
    // The two hints exclude each other. A kwarg of "true" without the setting reports the default,
    // while "false" with the setting given suggests enabling it; the expected counts of 1 and 0
    // check both the presence of one hint and the absence of the other.
    for (const tcase c : {tcase{"true", false, 1, 0}, tcase{"false", true, 0, 1}}) {
        SCOPED_TRACE(c.kwarg);
        loaded_server s;
        s.ctx->params_base.chat_template = THINKING_TEMPLATE;
        s.ctx->params_base.chat_template_kwargs["preserve_reasoning"] = c.kwarg;
        s.ctx->params_base.reasoning_preserve = c.given;
        common_log_file log(3);
        ASSERT_TRUE(s.ctx->init());
        EXPECT_EQ(log.count(std::string("preserve_reasoning kwarg: ") + c.kwarg), 1u);
        EXPECT_EQ(log.count("it is enabled by default"), c.by_default);
        EXPECT_EQ(log.count("consider enabling it via --reasoning-preserve"), c.consider);
    }
}

TEST(ServerInit, FailuresFailTheLoad) {
    {
        // Each block builds its own server, so a failed init() leaves nothing behind for the next
        // case.
        loaded_server s;
        s.ctx->params_base.ui_config = "{not json";
        common_log_file log(3);
        EXPECT_FALSE(s.ctx->init());
        EXPECT_EQ(log.count("failed to parse UI config"), 1u);
    }
    {
        loaded_server s;
        // An if tag without a condition does not parse, which is the error wanted here.
        s.ctx->params_base.chat_template = "{% if %}";
        common_log_file log(3);
        EXPECT_FALSE(s.ctx->init());
        EXPECT_EQ(log.count("chat template parsing error"), 1u);
        EXPECT_EQ(log.count("for example: --no-jinja --chat-template chatml"), 1u);
        // A failed load must not leave a template object behind.
        EXPECT_EQ(s.ctx->chat_options.tmpls, nullptr);
    }
    {
        // The speech-recognition template comes from the model's metadata. The main template is
        // valid here, yet the load still fails and the main templates are dropped with it.
        loaded_server s(kv_list{{"tokenizer.chat_template.asr", "{% if %}"}});
        common_log_file log(3);
        EXPECT_FALSE(s.ctx->init());
        EXPECT_EQ(log.count("\"asr\" chat template error"), 1u);
        EXPECT_EQ(s.ctx->chat_options.tmpls, nullptr);
    }
    {
        loaded_server s(kv_list{{"tokenizer.chat_template.asr", "{{ bos_token }}a"}});
        ASSERT_TRUE(s.ctx->init());
        // The text "<s>a" must give two tokens, the control token and the letter. Read as plain
        // text, "<s>" alone would take three.
        EXPECT_EQ(s.ctx->asr_prompt_tokens.size(), 2u);
    }
}

TEST(ServerMeta, NContext) {
    struct ncase {
        uint32_t n_ctx;
        int32_t per_slot;
        int32_t expect;
    };
    // The answer is the smallest of the sequence size, the per-slot limit if it is not 0, and the
    // model's training size of 4096. So 512 with a limit of 1024 stays 512, and 8192 without a
    // limit becomes 4096.
    for (const ncase c : {ncase{512, 0, 512}, ncase{512, 256, 256}, ncase{512, 1024, 512}, ncase{8192, 0, 4096},
                          ncase{8192, 2048, 2048}}) {
        SCOPED_TRACE(std::to_string(c.n_ctx) + "/" + std::to_string(c.per_slot));
        loaded_server s({}, c.n_ctx);
        // The expected values hold only if the context really got the requested size, so the case
        // stops here otherwise.
        ASSERT_EQ(tarn_n_ctx_seq(s.ctx->ctx), c.n_ctx);
        s.ctx->params_base.kv_unified_per_slot = c.per_slot;
        ASSERT_TRUE(s.ctx->init());
        EXPECT_EQ(server_context_get_meta(*s.ctx).n_ctx, c.expect);
    }
}

TEST(ServerMeta, PropsAndModelsBodies) {
    loaded_server s;
    // Aliases and tags are given out of order on purpose: the models answer below must list them
    // sorted.
    s.ctx->model_aliases = {"zeta", "alpha", "mid"};
    s.ctx->model_tags = {"t2", "t1"};
    auto & p = s.ctx->params_base;
    p.ui_config = R"({"theme": "dark"})";
    p.connect_code = "secret-share-code";
    p.n_parallel = 3;
    p.sleep_idle_seconds = -1;
    ASSERT_TRUE(s.ctx->init());

    server_routes routes(p, *s.ctx);
    // The description is taken after init() and handed to the routes, whose answers are built from
    // it together with the settings.
    routes.meta = std::make_unique<server_context_meta>(server_context_get_meta(*s.ctx));
    const server_context_meta & m = *routes.meta;
    EXPECT_EQ(m.eos_token, "</s>");
    EXPECT_EQ(m.bos_token, "<s>");
    // <unk> and <s>, then </s>, a and b, then the byte tokens: 261 in all, the figure the models
    // answer repeats as n_vocab.
    EXPECT_EQ(m.n_vocab, 2 + 3 + 256);

    handler_request req({}, {}, "");
    const common_json props = common_json::parse(drive_response(routes.get_props(req.req)));
    // The full list is compared, so a new, missing or moved key fails the test. Optional keys,
    // such as the tool-use template, are absent because this model has none.
    EXPECT_EQ(keys_of(props),
              (std::vector<std::string>{"default_generation_settings", "total_slots", "model_alias", "model_ftype",
                                        "model_path", "modalities", "media_marker", "endpoint_slots", "endpoint_props",
                                        "endpoint_metrics", "ui", "ui_settings", "chat_template", "chat_template_caps",
                                        "bos_token", "eos_token", "build_info", "is_sleeping", "cors_proxy_enabled"}));
    EXPECT_EQ(keys_of(props["default_generation_settings"]), (std::vector<std::string>{"params", "n_ctx"}));
    EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 512);
    EXPECT_EQ(props["default_generation_settings"]["params"]["reasoning_format"], "none");
    EXPECT_EQ(props["total_slots"], 3);
    EXPECT_EQ(props["model_alias"], "tiny");
    EXPECT_EQ(props["model_path"], s.model->path());
    EXPECT_EQ(props["modalities"].dump(), R"({"vision":false,"video":false,"audio":false})");
    EXPECT_EQ(props["ui_settings"].dump(), R"({"theme":"dark"})");
    EXPECT_EQ(props["chat_template"], p.chat_template);
    EXPECT_EQ(props["eos_token"], "</s>");
    EXPECT_EQ(props["is_sleeping"], false);
    EXPECT_FALSE(props.contains("connect_code"));   // never handed out
    // Sleeping is an argument of the builder, so the same routes give either answer without the
    // server going to sleep.
    EXPECT_EQ(server_routes_props_json(routes, true)["is_sleeping"], true);

    common_json models = common_json::parse(drive_response(routes.get_models(req.req)));
    // The creation time is not predictable, so only its type is checked. It is then set to 0 to
    // let the rest be compared as exact text.
    ASSERT_TRUE(models["data"][0]["created"].is_number_integer());
    models["data"][0]["created"] = 0;
    // Comparing the dumped text fixes key order and value types too. Only figures that depend on
    // the tiny model are filled in from the description; aliases must read alpha, mid, zeta
    // although they were set as zeta, alpha, mid.
    EXPECT_EQ(models.dump(),
              R"({"models":[{"name":"tiny","model":"tiny","modified_at":"","size":"","digest":"","type":"model",)"
              R"("description":"","tags":[""],"capabilities":["completion"],"parameters":"","details":{)"
              R"("parent_model":"","format":"nabf","family":"","families":[""],"parameter_size":"",)"
              R"("quantization_level":""}}],"object":"list","data":[{"id":"tiny","aliases":["alpha","mid","zeta"],)"
              R"("tags":["t1","t2"],"object":"model","architecture":)" +
                  server_model_info_json(false, false, false, m.capabilities).dump() +
                  R"(,"created":0,"owned_by":"tarnkit","meta":{"vocab_type":)" + std::to_string(m.vocab_type) +
                  R"(,"n_vocab":261,"n_ctx":512,"n_ctx_train":4096,"n_embd":261,"n_params":)" +
                  std::to_string(m.n_params) + R"(,"size":)" + std::to_string(m.model_size) + R"(,"ftype":")" +
                  m.model_ftype + R"("}}]})");
    EXPECT_EQ(server_routes_model_entry(routes)["id"], "tiny");
    // "/models" and "/v1/models" are served by the same callable: one document, whatever the path
    handler_request v1({}, {}, "");
    v1.req.path = "/v1/models";
    common_json again = common_json::parse(drive_response(routes.get_models(v1.req)));
    again["data"][0]["created"] = 0;
    // The creation time was set to 0 in both documents, so a difference can only come from the
    // path.
    EXPECT_EQ(again, models);

    // asleep: the answers frozen when sleep began, with "is_sleeping" true
    update_cached_responses(routes, true);
    EXPECT_EQ(routes.cached_props["is_sleeping"], true);
    // The frozen answer must have the same keys in the same order, so clients see one shape
    // whether the server is asleep or awake.
    EXPECT_EQ(keys_of(routes.cached_props), keys_of(props));
    // Only the "models" half is compared, since the "data" half carries a creation time that was
    // set to 0 in the other document.
    EXPECT_EQ(routes.cached_models["models"], models["models"]);
}

TEST(ServerMeta, OptionalPropsKeys) {
    // The last argument leaves out the end-of-sequence token, and the metadata supplies a tool-use
    // template but no default one.
    loaded_server s(kv_list{{"tokenizer.chat_template.tool_use", "T{{ messages }}"}}, 512, false);
    s.ctx->params_base.chat_template = "";
    ASSERT_TRUE(s.ctx->init());
    const server_context_meta m = server_context_get_meta(*s.ctx);
    EXPECT_EQ(m.eos_token, "");   // the vocabulary has no end-of-sequence token
    // Settings are copied so that use_jinja can be switched below without touching the server; the
    // description stays as it was taken.
    common_params p = s.ctx->params_base;
    const common_json with_jinja = server_props_json(m, p, false);
    // The key stays in the answer with an empty value when the token is missing, unlike the keys
    // below, which are left out altogether.
    EXPECT_EQ(with_jinja["eos_token"], "");
    EXPECT_EQ(with_jinja["chat_template_tool_use"], "T{{ messages }}");
    EXPECT_FALSE(with_jinja.contains("voices"));
    p.use_jinja = false;
    // The description still holds the tool-use template, so it is the setting alone that removes
    // the key.
    EXPECT_FALSE(server_props_json(m, p, false).contains("chat_template_tool_use"));
}
