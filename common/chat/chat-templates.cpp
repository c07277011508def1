/*
 * Turns template sources into a ready set of parsed templates and answers questions about that
 * set. The init function picks the default and tool-use sources, looks up the vocabulary's token
 * texts, then constructs each variant; only a failing default stops it. Constructing a template
 * parses it, probes its capabilities and settles how its output will be read. The remaining
 * functions read a finished set, and the last two run sample conversations through the same apply
 * code that requests use.
 */
#include "chat-templates.h"

#include "chat-apply.h"
#include "chat-auto-parser.h"
#include "base/common.h"
#include "base/log.h"
#include "nabla.h"
#include "tarn.h"

#include <exception>
#include <vector>

// The dashes in the tags strip the surrounding whitespace, so the indentation and line breaks
// between tags never reach the prompt; only the line feeds inside the quoted strings do. One user
// message "Hi" with add_generation_prompt gives
// "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n".
const char * const COMMON_CHAT_TEMPLATE_CHATML =
    "{%- for message in messages -%}\n"
    "  {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>\n' -}}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "  {{- '<|im_start|>assistant\n' -}}\n"
    "{%- endif -%}";

namespace {

// A fixed name for log lines, because __func__ inside the lambda of the init function would name
// the lambda's call operator instead.
const char * const INIT = "common_chat_templates_init";

// The condition some Harmony templates use to drop analysis text from history; it reads
// message.content in a way that fails on the content this layer passes, so it is made false.
const std::string HARMONY_CONDITION = std::string("{%- if ") + "\"<|channel|>analysis<|message|>\"" +
                                      " in message.content or " + "\"<|channel|>final<|message|>\"" +
                                      " in message.content %}";

// The code below calls common_logger_write directly, so each call is guarded by a threshold test
// first: above 0 for errors, above 1 for warnings, above 4 for debug.
bool log_errors() { return common_log_threshold() > 0; }
bool log_warnings() { return common_log_threshold() > 1; }

std::string token_text(const tarn_vocab * vocab, tarn_token token) {
    std::vector<char> buf(64);
    int32_t n = tarn_token_to_piece(vocab, token, buf.data(), (int32_t) buf.size(), 0, true);
    // A negative result is the needed size with its sign flipped: -100 means the 64 bytes were too
    // few, so the buffer grows to 100 and the call is repeated. A result that is still not
    // positive gives an empty string.
    if (n < 0) {
        buf.resize((size_t) -n);
        n = tarn_token_to_piece(vocab, token, buf.data(), (int32_t) buf.size(), 0, true);
    }
    return n > 0 ? std::string(buf.data(), (size_t) n) : std::string();
}

// A null name asks for the model's default template. A template the model lacks becomes an empty
// string, which is what the init function tests for.
std::string model_template(const tarn_model * model, const char * name) {
    const char * text = tarn_model_chat_template(model, name);
    return text != nullptr ? std::string(text) : std::string();
}

}   // namespace

// Lexes once and hands the result on, so the program and the stored source both come from the same
// normalized text.
common_chat_template::common_chat_template(const std::string & source, const std::string & bos_token,
                                           const std::string & eos_token) :
    common_chat_template(jinja::lexer().tokenize(source), bos_token, eos_token) {}

common_chat_template::common_chat_template(const jinja::lexer_result & lexed, const std::string & bos_token,
                                           const std::string & eos_token) :
    program(lexed),
    bos_token(bos_token), eos_token(eos_token), source(lexed.source) {
    // The steps depend on each other: the probe needs the parsed program, and the analysis
    // receives this object, so source, tokens, capabilities and the handler decision must be in
    // place before it runs.
    detected_caps = jinja::caps_detect(program);
    format_handler = common_chat_detect_format_handler(source);
    if (format_handler == nullptr) {
        // a failed analysis does not fail loading: applying the template reports it
        try {
            analysis = std::make_shared<autoparser::autoparser>();
            autoparser::analyze_template(*analysis, *this);
        } catch (const std::exception & e) {
            // Drops the half-filled analysis, so a non-null pointer always means a completed one.
            // Readers then find a handler, an analysis, or neither, with the error text kept for
            // later.
            analysis.reset();
            analysis_error = e.what();
        }
    }
}

// Also the deleter of common_chat_templates_ptr, so a set held by that pointer must not be passed
// here by hand. The dictionaries are shared: another holder keeps them alive after the set is
// gone.
void common_chat_templates_free(common_chat_templates * tmpls) {
    if (tmpls == nullptr) {
        return;
    }
    tmpls->tts_dictionaries.reset();
    tmpls->template_tts.reset();
    tmpls->template_tool_use.reset();
    tmpls->template_default.reset();
    delete tmpls;
}

common_chat_templates_ptr common_chat_templates_init(const tarn_model * model,
                                                     const std::string & chat_template_override,
                                                     const std::string & bos_token_override,
                                                     const std::string & eos_token_override) {
    std::string default_source;
    std::string tool_use_source;
    // An override replaces the whole choice of sources: the model's tool-use template is not
    // looked up, so the set then has no tool-use variant.
    if (!chat_template_override.empty()) {
        default_source = chat_template_override;
    } else {
        NABLA_ASSERT(model != nullptr);
        default_source = model_template(model, nullptr);
        tool_use_source = model_template(model, "tool_use");
    }
    // The word "chatml" stands for the built-in template and is treated like a missing default. A
    // model that has only a tool-use template gets that text as its default as well; ChatML is
    // used when there is neither.
    if (default_source.empty() || default_source == "chatml") {
        default_source = !tool_use_source.empty() ? tool_use_source : std::string(COMMON_CHAT_TEMPLATE_CHATML);
    }
    // The two searches are a cheap filter; the replacement needs the exact condition text, so a
    // template that spaces it differently stays as it is. The substitute is still an if tag, which
    // keeps the matching endif valid.
    if (default_source.find("<|channel|>") != std::string::npos &&
        default_source.find("in message.content or") != std::string::npos) {
        string_replace_each(default_source, HARMONY_CONDITION, "{%- if false %}");
    }

    std::string bos = bos_token_override;
    std::string eos = eos_token_override;
    // Owned from here on, so the throw below frees whatever has been filled in.
    common_chat_templates_ptr tmpls(new common_chat_templates());
    if (model != nullptr) {
        const tarn_vocab * vocab = tarn_model_get_vocab(model);
        auto token_or_warn = [&](tarn_token id, const char * var, const char * what) {
            // An id of -1 means the vocabulary has no such token. The text is then empty, and the
            // warning appears only when one of the templates mentions the variable.
            if (id != -1) {
                return token_text(vocab, id);
            }
            if ((default_source.find(var) != std::string::npos || tool_use_source.find(var) != std::string::npos) &&
                log_warnings()) {
                common_logger_write(
                    common_logger_instance(), COMMON_LOG_LEVEL_WARN,
                    "%s: warning: vocab does not have a %s token, jinja template won't work as intended.\n", INIT,
                    what);
            }
            return std::string();
        };
        bos = token_or_warn(tarn_vocab_bos(vocab), "bos_token", "BOS");
        eos = token_or_warn(tarn_vocab_eos(vocab), "eos_token", "EOS");
        tmpls->add_bos = tarn_vocab_get_add_bos(vocab);
        tmpls->add_eos = tarn_vocab_get_add_eos(vocab);
    }

    try {
        tmpls->template_default = std::make_unique<common_chat_template>(default_source, bos, eos);
    } catch (const std::exception & e) {
        if (log_errors()) {
            common_logger * log = common_logger_instance();
            common_logger_write(log, COMMON_LOG_LEVEL_ERROR, "%s: error: %s\n", INIT, e.what());
            common_logger_write(log, COMMON_LOG_LEVEL_ERROR, "%s: failed to initialize chat template\n", INIT);
            common_logger_write(log, COMMON_LOG_LEVEL_ERROR,
                                "%s: please consider disabling jinja via --no-jinja, or using another chat template\n",
                                INIT);
        }
        // Every standard exception leaves as a std::runtime_error with the same message, so
        // callers can't tell lexer, parser and probe errors apart by type.
        throw std::runtime_error(e.what());
    }
    if (!tool_use_source.empty()) {
        // This variant is optional: a failure leaves the pointer null, and the capability query
        // below falls back to the default template.
        try {
            tmpls->template_tool_use = std::make_unique<common_chat_template>(tool_use_source, bos, eos);
        } catch (const std::exception & e) {
            if (log_errors()) {
                common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_ERROR,
                                    "%s: failed to parse tool use chat template (ignoring it): %s\n", INIT, e.what());
            }
        }
    }
    // Speech data depends only on the model, so it is loaded even when the chat template was
    // overridden.
    if (model != nullptr) {
        const char * tts = tarn_model_chat_template(model, "tts");
        if (tts != nullptr) {
            try {
                tmpls->template_tts = std::make_unique<common_chat_template>(tts, bos, eos);
            } catch (const std::exception & e) {
                if (log_errors()) {
                    common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_ERROR,
                                        "%s: failed to parse the tts chat template (ignoring it): %s\n", INIT,
                                        e.what());
                }
            }
        }
        tmpls->tts_dictionaries = std::make_shared<common_tts_dict_set>();
        // A negative count simply skips the loop and leaves an empty set.
        const int32_t n_dicts = tarn_model_meta_arr_count(model, "tokenizer.tts_dicts");
        for (int32_t i = 0; i < n_dicts; ++i) {
            const char * name_c = tarn_model_meta_arr_str(model, "tokenizer.tts_dicts", i);
            const std::string name = name_c != nullptr ? name_c : "";
            // Each dictionary is stored as two parallel arrays: the name "en" leads to
            // "tokenizer.tts_dict.en.keys" and "tokenizer.tts_dict.en.values".
            const std::string keys_key = "tokenizer.tts_dict." + name + ".keys";
            const std::string values_key = "tokenizer.tts_dict." + name + ".values";
            const int32_t n = tarn_model_meta_arr_count(model, keys_key.c_str());
            // Entry k of one array belongs to entry k of the other, so unequal counts, such as 3
            // keys and 2 values, drop the whole dictionary. Two empty arrays are accepted.
            if (n < 0 || n != tarn_model_meta_arr_count(model, values_key.c_str())) {
                if (log_errors()) {
                    common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_ERROR,
                                        "%s: the tts dictionary '%s' has no value for each of its keys (ignoring it)\n",
                                        INIT, name.c_str());
                }
                continue;
            }
            common_tts_dict dict;
            dict.keys.reserve((size_t) n);
            dict.values.reserve((size_t) n);
            for (int32_t k = 0; k < n; ++k) {
                const char * key = tarn_model_meta_arr_str(model, keys_key.c_str(), k);
                const char * value = tarn_model_meta_arr_str(model, values_key.c_str(), k);
                // A null string is stored as an empty one rather than skipped, which keeps keys
                // and values aligned by index.
                dict.keys.emplace_back(key != nullptr ? key : "");
                dict.values.emplace_back(value != nullptr ? value : "");
            }
            (*tmpls->tts_dictionaries)[name] = std::move(dict);
        }
    }
    return tmpls;
}

std::string common_chat_templates_source(const common_chat_templates * tmpls, const std::string & variant) {
    NABLA_ASSERT(tmpls != nullptr);
    if (variant.empty()) {
        return tmpls->template_default->source;
    }
    if (variant == "tool_use") {
        // A missing tool-use variant gives an empty string, not the default source, so a caller
        // can tell that there is none.
        return tmpls->template_tool_use ? tmpls->template_tool_use->source : std::string();
    }
    if (common_log_threshold() > 4) {
        common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_DEBUG, "%s: unknown template variant: %s\n",
                            "common_chat_templates_source", variant.c_str());
    }
    return tmpls->template_default->source;
}

common_json common_chat_templates_get_caps(const common_chat_templates * chat_templates) {
    NABLA_ASSERT(chat_templates != nullptr);
    NABLA_ASSERT(chat_templates->template_default != nullptr);
    // Prefers the tool-use variant, so the reported capabilities can differ from those of the
    // default template.
    const common_chat_template & tmpl =
        chat_templates->template_tool_use ? *chat_templates->template_tool_use : *chat_templates->template_default;
    const jinja::caps caps = tmpl.caps();
    common_json out = common_json::object();
    for (const auto & [name, value] : caps.to_map()) {
        out[name] = value;
    }
    // Added separately and after the map, so these values win should the map ever hold the same
    // names.
    out["reasoning_effort_levels"] = caps.reasoning_effort_levels;
    out["reasoning_effort_rejected"] = caps.reasoning_effort_rejected;
    return out;
}

bool common_chat_templates_test_apply(const common_chat_templates * tmpls) {
    common_chat_inputs inputs;
    common_chat_message msg;
    msg.role = "user";
    msg.content = "test";
    inputs.messages.push_back(msg);
    inputs.add_generation_prompt = true;
    // Thinking is switched on and a reasoning format requested, so the answer reflects what the
    // template can do when asked.
    inputs.enable_thinking = true;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    return common_chat_templates_apply(tmpls, inputs).supports_thinking;
}

std::string common_chat_example_prompt(const common_chat_templates * tmpls, bool use_jinja,
                                       const std::map<std::string, std::string> & chat_template_kwargs) {
    common_chat_inputs inputs;
    for (const auto & [role, content] : std::vector<std::pair<const char *, const char *>>{
             {"system", "You are a helpful assistant"},
             {"user", "Hello"},
             {"assistant", "Hi there"},
             {"user", "How are you?"},
         }) {
        common_chat_message msg;
        msg.role = role;
        msg.content = content;
        inputs.messages.push_back(msg);
    }
    inputs.chat_template_kwargs = chat_template_kwargs;
    inputs.use_jinja = use_jinja;
    // Calls the chosen renderer directly, so the flag alone decides which one runs; errors from
    // either pass to the caller.
    const common_chat_params params = use_jinja ? common_chat_templates_apply_jinja(tmpls, inputs)
                                                : common_chat_templates_apply_legacy(tmpls, inputs);
    return params.prompt.str();
}
