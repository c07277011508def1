// A model's chat templates: each template parsed once, its capabilities probed and its output
// format settled (a specialized handler or the template analysis); the set groups the default,
// tool-use and speech variants with the vocabulary's BOS/EOS settings and speech dictionaries.
#pragma once

#include "chat-format-dispatch.h"
#include "base/json.h"
#include "template-engine/ast.h"
#include "template-engine/caps.h"
#include "template-engine/lexer.h"
#include "template-engine/speech-functions.h"

#include <map>
#include <memory>
#include <string>

struct tarn_model;

namespace autoparser {
struct autoparser;
}

// One parsed template; immutable after construction and read by any number of threads.
struct common_chat_template {
    // Throws the template engine's lexer, parser and capability-probe errors.
    common_chat_template(const std::string & source, const std::string & bos_token, const std::string & eos_token);

    common_chat_template(const common_chat_template &) = delete;
    common_chat_template & operator=(const common_chat_template &) = delete;

    jinja::caps caps() const { return detected_caps; }

    jinja::program program;
    std::string bos_token;
    std::string eos_token;
    std::string source;   // normalized line breaks, one final line feed dropped
    jinja::caps detected_caps;
    common_chat_format_handler format_handler = nullptr;
    std::shared_ptr<autoparser::autoparser> analysis;   // only when no handler claims the template
    std::string analysis_error;                         // why there is neither a handler nor an analysis

private:
    common_chat_template(const jinja::lexer_result & lexed, const std::string & bos_token,
                         const std::string & eos_token);
};

struct common_chat_templates {
    bool add_bos = false;
    bool add_eos = false;
    std::unique_ptr<common_chat_template> template_default;
    std::unique_ptr<common_chat_template> template_tool_use;
    std::unique_ptr<common_chat_template> template_tts;
    std::shared_ptr<common_tts_dict_set> tts_dictionaries;   // null without a model
};

void common_chat_templates_free(common_chat_templates * tmpls);

struct common_chat_templates_deleter {
    void operator()(common_chat_templates * tmpls) const { common_chat_templates_free(tmpls); }
};

using common_chat_templates_ptr = std::unique_ptr<common_chat_templates, common_chat_templates_deleter>;

// The 208-character ChatML template used when a model has none.
extern const char * const COMMON_CHAT_TEMPLATE_CHATML;

// The model's templates, or the override as the default. The model may be null only with an
// override. Throws (after logging) when the default template cannot be constructed.
common_chat_templates_ptr common_chat_templates_init(const tarn_model * model,
                                                     const std::string & chat_template_override,
                                                     const std::string & bos_token_override = "",
                                                     const std::string & eos_token_override = "");

// "" or "tool_use"; any other variant gives the default source.
std::string common_chat_templates_source(const common_chat_templates * tmpls, const std::string & variant = "");

// The capabilities of the template used for tool requests, as a JSON object.
common_json common_chat_templates_get_caps(const common_chat_templates * chat_templates);

// Whether the format that a one-message test request gets has a reasoning section. Throws what
// applying the templates throws.
bool common_chat_templates_test_apply(const common_chat_templates * tmpls);

// The prompt of a fixed four-message example conversation (system, user, assistant, user).
std::string common_chat_example_prompt(const common_chat_templates * tmpls, bool use_jinja,
                                       const std::map<std::string, std::string> & chat_template_kwargs);
