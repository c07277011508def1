// Option rows of the chat template, the template engine and reasoning: format, switch, effort,
// budget, preserved history and free template keyword arguments. They sit among the server rows.
#include "arg-options.h"

#include "chat/chat-stream.h"
#include "base/json.h"
#include "base/log.h"

#include <stdexcept>

// Stores one template argument as JSON text, replacing an earlier value of the same key. The
// reasoning rows below write to the same map, so for a shared key such as "enable_thinking" the
// handler that runs last decides.
static void set_template_kwarg(common_params & p, const std::string & key, const common_json & value) {
    if (common_log_threshold() >= 2) {
        // The two deprecated keys get a warning only; they are stored like the others.
        if (key == "enable_thinking") {
            LOG_WRN("Setting 'enable_thinking' via --chat-template-kwargs is deprecated. Use --reasoning on / "
                    "--reasoning off instead.\n");
        } else if (key == "preserve_reasoning") {
            LOG_WRN("Setting 'preserve_reasoning' via --chat-template-kwargs is deprecated. Use --reasoning-preserve "
                    "/ --no-reasoning-preserve instead.\n");
        }
    }
    // Serialising keeps the JSON type visible in the text: the boolean true is stored as true,
    // while the string "true" keeps its quotes.
    p.chat_template_kwargs[key] = value.dump();
}

// The document is parsed whole first, so a syntax error stores nothing.
static void set_template_kwargs(common_params & p, const std::string & value) {
    const common_json doc = common_json::parse(value);
    // Each member becomes its own argument: {"a":1,"b":"x"} stores 1 under "a" and "x", quotes
    // included, under "b". Keys that the document does not name keep their earlier values, since
    // the map is not cleared.
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            set_template_kwarg(p, it.key(), common_json(it.value()));
        }
    } else if (doc.is_array()) {
        // Array elements are stored under their decimal index: [true,5] gives "0" the text true
        // and "1" the text 5.
        for (size_t i = 0; i < doc.size(); i++) {
            set_template_kwarg(p, std::to_string(i), common_json(doc[i]));
        }
    } else if (!doc.is_null()) {
        // A lone number, string or boolean goes under the empty key. A null document stores
        // nothing.
        set_template_kwarg(p, "", doc);
    }
}

// Builds the help shared by the two template rows, which differ only in their first words. The
// list of built-in names is fetched when the rows are registered, so it need not be kept up to
// date by hand.
static std::string template_help(const char * first_words) {
    return std::string(first_words) +
           " (default: template taken from model's metadata)\nif suffix/prefix are specified, template will be "
           "disabled\nonly commonly used templates are accepted (unless --jinja is set before this flag):\nlist of "
           "built-in templates:\n" +
           common_option_template_names();
}

void common_options_register_chat_kwargs(common_options_context & ctx) {
    common_options_add(ctx, common_option({"--chat-template-kwargs"}, "STRING",
                                          "sets additional params for the json template parser, must be a valid json "
                                          "object string, e.g. '{\"key1\":\"value1\",\"key2\":\"value2\"}'",
                                          set_template_kwargs)
                                .set_env("TARN_ARG_CHAT_TEMPLATE_KWARGS")
                                .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
}

// Adds the rows in the order written here. The handlers capture nothing and write to the record
// passed to them, so the context is needed only while registering. Results land in three places:
// plain fields of the record, its sampling settings, and the template argument map, whose values
// must be JSON text.
void common_options_register_chat_reasoning(common_options_context & ctx) {
    const common_params & params = ctx.params;
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };

    // This default is read from the record at registration, so the help shows the value held then.
    // The other rows below spell their default out as fixed text, which has to be edited by hand
    // if the record's default changes.
    add(common_option({"--jinja"}, {"--no-jinja"},
                      string_format("whether to use jinja template engine for chat (default: %s)",
                                    enabled_text(params.use_jinja)),
                      [](common_params & p, bool v) { p.use_jinja = v; })
            .set_env("TARN_ARG_JINJA")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_MTMD}));
    // The help names "auto" as the default although the record starts with deepseek (3).
    add(common_option({"--reasoning-format"}, "FORMAT",
                      "controls whether thought tags are allowed and/or extracted from the response, and in which "
                      "format they're returned; one of:\n- none: leaves thoughts unparsed in `message.content`\n- "
                      "deepseek: puts thoughts in `message.reasoning_content`\n- deepseek-legacy: keeps `<think>` "
                      "tags in `message.content` while also populating `message.reasoning_content`\n(default: auto)",
                      [](common_params & p, const std::string & value) {
                          p.reasoning_format = common_reasoning_format_from_name(value);
                      })
            .set_env("TARN_ARG_THINK")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"-rea", "--reasoning"}, "[on|off|auto]",
                      "Use reasoning/thinking in the chat ('on', 'off', or 'auto', default: 'auto' (detect from "
                      "template))",
                      [](common_params & p, const std::string & value) {
                          // The setting has three states: 1 for on, 0 for off and -1 for auto. On
                          // and off also set the template argument, so that the template and the
                          // record agree.
                          if (common_option_value_is_on(value)) {
                              p.reasoning = 1;
                              // This is the bare JSON word, the same text that set_template_kwarg
                              // stores for a boolean; with quotes added it would be a JSON string.
                              p.chat_template_kwargs["enable_thinking"] = "true";
                          } else if (common_option_value_is_off(value)) {
                              p.reasoning = 0;
                              p.chat_template_kwargs["enable_thinking"] = "false";
                          } else if (value == "auto" || value == "-1") {
                              p.reasoning = -1;
                          } else {
                              // The value is rejected before anything is stored, so a misspelling
                              // leaves the earlier setting in place.
                              throw std::invalid_argument(
                                  string_format("error: unknown value for --reasoning: '%s'\n", value.c_str()));
                          }
                      })
            .set_env("TARN_ARG_REASONING")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"--reasoning-effort"}, "LEVEL",
                      "reasoning effort level given to the chat template: 'default' to keep the template default,\nor "
                      "a level such as 'minimal', 'low', 'medium', 'high', 'xhigh' or 'max' (default: default)",
                      [](common_params & p, const std::string & value) {
                          // The word "default" is not passed on as a level. Removing the key
                          // leaves the choice to the template, and also undoes a level set earlier
                          // by this option or through --chat-template-kwargs.
                          if (value == "default") {
                              p.chat_template_kwargs.erase("reasoning_effort");
                          } else {
                              // Going through a JSON value adds the quotes and any escapes, so
                              // high is stored as "high" with its quotes. The level is not
                              // compared with the names in the help, which leaves room for
                              // templates with levels of their own.
                              p.chat_template_kwargs["reasoning_effort"] = common_json(value).dump();
                          }
                      })
            .set_env("TARN_ARG_REASONING_EFFORT")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"--reasoning-budget"}, "N",
                      "token budget for thinking: -1 for unrestricted, 0 for immediate end, N>0 for token budget "
                      "(default: -1)",
                      [](common_params & p, int32_t n) {
                          // -1 is the lowest value with a meaning, so -2 is refused while -1 and 0
                          // pass. No upper limit is checked here.
                          if (n < -1) {
                              throw std::invalid_argument("invalid value");
                          }
                          // The budget and the message below go into the sampling settings, not
                          // into the template arguments.
                          p.sampling.reasoning_budget_tokens = n;
                      })
            .set_env("TARN_ARG_THINK_BUDGET")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"--reasoning-budget-message"}, "MESSAGE",
                      "message injected before the end-of-thinking tag when reasoning budget is exhausted (default: "
                      "none)",
                      [](common_params & p, const std::string & value) { p.sampling.reasoning_budget_message = value; })
            .set_env("TARN_ARG_THINK_BUDGET_MESSAGE")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"--reasoning-preserve"}, {"--no-reasoning-preserve"},
                      "preserve reasoning trace in the full history, not just the last assistant message (default: "
                      "enabled)\ncompatible with certain templates having 'supports_preserve_reasoning' capability",
                      [](common_params & p, bool v) {
                          // The negative form writes false instead of removing the key, so the
                          // template receives an explicit value in both cases. The text is a bare
                          // JSON boolean, as for "enable_thinking".
                          p.chat_template_kwargs["preserve_reasoning"] = v ? "true" : "false";
                          p.reasoning_preserve = true;
                      })
            .set_env("TARN_ARG_REASONING_PRESERVE")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    // The template text is stored as given, with no check in this handler. The file option below
    // fills the same field, so whichever handler runs last supplies the template.
    add(common_option({"--chat-template"}, "JINJA_TEMPLATE", template_help("set custom jinja chat template"),
                      [](common_params & p, const std::string & value) { p.chat_template = value; })
            .set_env("TARN_ARG_CHAT_TEMPLATE")
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_MTMD}));
    // The file is read while the option is handled and only its contents are kept, so later
    // changes to the file have no effect on the record.
    add(common_option(
            {"--chat-template-file"}, "JINJA_TEMPLATE_FILE", template_help("set custom jinja chat template file"),
            [](common_params & p, const std::string & value) { p.chat_template = common_option_read_file(value); })
            .set_env("TARN_ARG_CHAT_TEMPLATE_FILE")
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SERVER}));
    // The field has the same sense as the option name: the plain form sets it to true and the "no"
    // form to false. The handler leaves the template and reasoning fields untouched, so their
    // values remain in the record.
    add(common_option({"--skip-chat-parsing"}, {"--no-skip-chat-parsing"},
                      "force a pure content parser, even if a Jinja template is specified; model will output "
                      "everything in the content section, including any reasoning and/or tool calls (default: "
                      "disabled)",
                      [](common_params & p, bool v) { p.skip_chat_parsing = v; })
            .set_env("TARN_ARG_SKIP_CHAT_PARSING")
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SERVER}));
}
