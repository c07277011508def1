/*
 * Reads completion and speech requests by table: a schema is an ordered list of fields, and a
 * field holds its JSON names and the way its value is checked and stored. The two eval functions
 * first write defaults into the task parameters, then build the schema with pointers into those
 * same parameters, then run the fields in turn over the request, so an absent or null key leaves
 * its default. Custom handlers see the whole request and may combine several keys. List order
 * matters, as some handlers read or extend what earlier ones stored. A rejected value ends the
 * evaluation with std::invalid_argument naming the field.
 */
#include "server-schema.h"

#include "chat/chat-stream.h"
#include "chat/chat.h"
#include "base/common-tokens.h"
#include "base/common.h"
#include "grammar/json-schema-to-grammar.h"
#include "sampling/sampler-triggers.h"
#include "params/sampler-types.h"
#include "base/server-log.h"
#include "base/server-json-value.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

namespace server_schema {

namespace {

// The JSON library converts booleans to numbers; a request value must really be a number.
void require_number(const common_json & v) {
    // Without this check "top_k": true would be taken as 1. The text has the form of a JSON
    // library type error, and field::eval puts the field's name in front of it.
    if (!v.is_number()) {
        throw common_json_error(std::string("[json.exception.type_error.302] type must be number, but is ") +
                                v.type_name());
    }
}

template <typename T> std::string range_text(T v) {
    // Serves the message of a failed strict check. Floating values are shown with six decimals, so
    // adaptive_decay = 1.5 reports the range 0.000000 to 0.990000 and the value 1.500000.
    if constexpr (std::is_floating_point<T>::value) {
        return string_format("%f", (double) v);
    } else {
        return std::to_string(v);
    }
}

}   // namespace

// Names are tried in their listed order, not in the order of the request, and null counts as
// absent. With {"n_predict": null, "max_tokens": 64} the names n_predict, max_completion_tokens,
// max_tokens give "max_tokens"; with n_predict at 16 the 64 would be ignored. A request that is
// not an object yields nullptr. The returned pointer is an entry of names, so it does not depend
// on the request's lifetime.
const char * field::find_key(const common_json & obj) const {
    if (!obj.is_object()) {
        return nullptr;
    }
    for (const char * name : names) {
        auto it = obj.find(name);
        if (it != obj.end() && !it->is_null()) {
            return name;
        }
    }
    return nullptr;
}

void field::eval(field_eval_context & ctx, const common_json & obj) const {
    const char * key = find_key(obj);
    if (key == nullptr) {
        return;
    }
    try {
        // A custom handler replaces eval_value completely, target and limits included. It receives
        // the whole object rather than the value, because handlers such as handle_grammar read
        // more than one key and have to find out themselves which of them is present.
        if (custom_handler) {
            custom_handler(ctx, obj);
        } else {
            eval_value(ctx, obj, obj.at(key));
        }
    } catch (const std::exception & e) {
        // Rewraps whatever was thrown as std::invalid_argument, the type that server_error_wrapper
        // answers as an invalid request; a handler's std::runtime_error would otherwise count as a
        // server error. The key is the name that was found in the request, so the message says
        // max_tokens if the client used that one.
        throw std::invalid_argument(string_format("Field '%s': %s", key, e.what()));
    }
}

void field::eval_value(field_eval_context &, const common_json &, const common_json &) const {
    // Reached when a field type without its own eval_value was built with no custom_handler. That
    // is a mistake in a schema table and not in a request, hence an abort and not an exception.
    NABLA_ABORT("custom_handler");
}

template <typename T>
void field_num<T>::eval_value(field_eval_context &, const common_json &, const common_json & value) const {
    require_number(value);
    T v;
    // An integer field accepts a number with a fraction and cuts it towards zero: 3.9 becomes 3
    // and -3.9 becomes -3. Float fields and whole numbers take the other branch.
    if (std::is_integral<T>::value && value.is_number_float()) {
        // truncated; kept inside the type first, as converting a float beyond it is undefined
        const double d = value.get<double>();
        const double lo = (double) std::numeric_limits<T>::lowest();
        // For int64_t the maximum has no exact double and rounds up to 2^63, one past the range.
        // The comparison with hi therefore has to be >=, so that 2^63 itself takes the maximum and
        // does not reach the cast.
        const double hi = (double) std::numeric_limits<T>::max();
        // NaN is tested first because any ordered comparison with it is false, so it would fall
        // through to the cast. For uint32_t, where lo is 0, an input of -0.5 stops at d <= lo and
        // gives 0.
        v = std::isnan(d) ? T(0)
            : d <= lo     ? std::numeric_limits<T>::lowest()
            : d >= hi     ? std::numeric_limits<T>::max()
                          : (T) d;
    } else {
        v = value.get<T>();
    }
    // The range is checked after truncation, so n_predict = -1.5 becomes -1 and passes its minimum
    // of -1. Strict fields reject a value outside the range and leave the target as it was; the
    // others move it to the nearer limit: top_p = 1.5 is stored as 1, while dry_allowed_length =
    // -3 throws.
    if (strict) {
        if (v < min || v > max) {
            throw std::invalid_argument("Value must be between " + range_text(min) + " <= value <= " + range_text(max) +
                                        ", but got " + range_text(v));
        }
        *target = v;
    } else {
        *target = std::max(min, std::min(v, max));
    }
}

// eval_value is defined here and not in the header, so other source files link against these four
// instantiations; a further number type used from elsewhere needs its own line.
template struct field_num<int32_t>;
template struct field_num<uint32_t>;
template struct field_num<float>;
template struct field_num<int64_t>;

void field_bool::eval_value(field_eval_context &, const common_json &, const common_json & value) const {
    *target = value.get<bool>();
}

// Strings have no generic conversion: the field_str entries of the tables are built by
// with_handler, and their handler runs in place of this.
void field_str::eval_value(field_eval_context &, const common_json &, const common_json &) const {
    NABLA_ABORT("custom_handler");
}

void field_json::eval_value(field_eval_context &, const common_json &, const common_json &) const {
    NABLA_ABORT("custom_handler");
}

// Takes the place of the plain lookup: the children run against the inner object, so include_usage
// is searched inside stream_options and not at the top level. No rewrapping is needed here, as a
// child's error already carries the child's name.
void field_nested::eval(field_eval_context & ctx, const common_json & obj) const {
    if (!obj.is_object()) {
        return;
    }
    for (const char * name : names) {
        auto it = obj.find(name);
        // A value of another type, such as "stream_options": true, is passed over without an
        // error, and the children keep their defaults.
        if (it != obj.end() && it->is_object()) {
            for (const auto & child : children) {
                child->eval(ctx, *it);
            }
            // The first name that holds an object ends the search; objects under later names are
            // not merged in.
            return;
        }
    }
}

}   // namespace server_schema

using namespace server_schema;

namespace {

// Small builders that keep the schema tables readable.
template <typename T>
std::unique_ptr<field> num(std::vector<const char *> names, T * target, T min, T max, bool strict, const char * desc) {
    // The field keeps the bare target pointer, so the target must stay at its address until the
    // schema has been evaluated. strict chooses between refusing and clamping a value outside min
    // and max.
    auto f = std::make_unique<field_num<T>>();
    f->names = std::move(names);
    f->target = target;
    f->min = min;
    f->max = max;
    f->strict = strict;
    f->description = desc;
    return f;
}

template <typename T> std::unique_ptr<field> num(std::vector<const char *> names, T * target, const char * desc) {
    // Uses lowest() because min() of a floating type is its smallest positive value, and clamping
    // to that would turn presence_penalty = -0.5 into a tiny positive number.
    return num(std::move(names), target, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), false, desc);
}

std::unique_ptr<field> boolean(std::vector<const char *> names, bool * target, const char * desc,
                               handler_t handler = nullptr) {
    // With the default empty handler, field::eval goes on to field_bool::eval_value, which writes
    // target. A handler that is passed in has to store the value itself.
    auto f = std::make_unique<field_bool>();
    f->names = std::move(names);
    f->target = target;
    f->description = desc;
    f->custom_handler = std::move(handler);
    return f;
}

template <typename F>
std::unique_ptr<field> with_handler(std::vector<const char *> names, const char * desc, handler_t handler) {
    // No target is set, so the handler does all the work and must not be empty; without one the
    // field would end in the abort of its eval_value.
    auto f = std::make_unique<F>();
    f->names = std::move(names);
    f->description = desc;
    f->custom_handler = std::move(handler);
    return f;
}

std::string require_string(const common_json & v) {
    // The counterpart of require_number for handlers that read strings, with the same form of
    // error.
    if (!v.is_string()) {
        throw common_json_error(std::string("[json.exception.type_error.302] type must be string, but is ") +
                                v.type_name());
    }
    return v.get<std::string>();
}

bool require_bool(const common_json & v) { return v.get<bool>(); }

const tarn_vocab * need_vocab(const field_eval_context & ctx) {
    // The speech schema is evaluated with a null vocabulary, so a field that tokenises text
    // belongs in the completion schema alone. The abort marks a mistake of the calling code, not a
    // bad request.
    if (ctx.vocab == nullptr) {
        NABLA_ABORT("ctx.vocab != nullptr");
    }
    return ctx.vocab;
}

// A bias value: a number, or false for a ban; anything else skips the entry.
bool bias_of(const common_json & v, float & out) {
    if (v.is_number()) {
        out = v.get<float>();
        return true;
    }
    // true is not a bias and is skipped like a string or an object, with out left untouched.
    // Adding minus infinity to a logit leaves the token a probability of zero.
    if (v.is_boolean() && !v.get<bool>()) {
        out = -INFINITY;
        return true;
    }
    return false;
}

// The request's list replaces the one copied from the server. Both [[15, -1.5], ["abc", false]]
// and {"15": -1.5, "abc": false} are accepted. Malformed entries and ids outside the vocabulary
// are skipped silently, so the remaining entries still take effect. Repeated tokens are appended
// in order and not merged here.
void handle_logit_bias(field_eval_context & ctx, const common_json & data) {
    const tarn_vocab * vocab = need_vocab(ctx);
    auto & out = ctx.params->sampling.logit_bias;
    out.clear();
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
    const common_json & v = data.at("logit_bias");
    // A text that splits into several tokens puts the bias on each of them and not on the text as
    // a unit: banning a word of three tokens bans all three wherever they could occur.
    auto add_text = [&](const std::string & text, float bias) {
        for (tarn_token t : common_text_to_tokens(vocab, text, false, false)) {
            out.push_back({t, bias});
        }
    };
    if (v.is_array()) {
        for (const auto & el : v) {
            if (!el.is_array() || el.size() != 2) {
                continue;
            }
            float bias = 0.0f;
            if (!bias_of(el[1], bias)) {
                continue;
            }
            const common_json & key = el[0];
            if (key.is_number_integer()) {
                const int64_t id = key.get<int64_t>();
                // Valid ids run from 0 to n_vocab - 1: in a vocabulary of 32000 tokens 31999 is
                // kept and 32000 is dropped. The test is made on 64 bits, before the cast, so a
                // huge id cannot wrap round into the valid range.
                if (id >= 0 && id < n_vocab) {
                    out.push_back({(int32_t) id, bias});
                }
            } else if (key.is_string()) {
                add_text(key.get<std::string>(), bias);
            }
        }
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            float bias = 0.0f;
            if (!bias_of(it.value(), bias)) {
                continue;
            }
            const std::string & name = it.key();
            char * end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would make a valid id look like text.
            errno = 0;
            const long long id = name.empty() ? 0 : std::strtoll(name.c_str(), &end, 10);
            // Object keys are strings, so an id has to be recognised by parsing, and the whole key
            // must be consumed. "15" is token 15; "15a" stops at the a and is tokenised as text,
            // as is a number too large for long long. An id that parses but lies outside the
            // vocabulary is dropped and not retried as text.
            if (!name.empty() && errno == 0 && end != nullptr && *end == '\0') {
                if (id >= 0 && id < n_vocab) {
                    out.push_back({(int32_t) id, bias});
                }
            } else {
                add_text(name, bias);
            }
        }
    }
}

// One field covers both keys because they compete for the same sampling.grammar, which holds a
// single grammar together with its origin.
void handle_grammar(field_eval_context & ctx, const common_json & data) {
    auto & sampling = ctx.params->sampling;
    // A null grammar counts as absent, so that it cannot silently drop a schema given with it.
    const bool has_grammar = data.contains("grammar") && !data.at("grammar").is_null();
    if (data.contains("json_schema") && !has_grammar) {
        try {
            common_json schema = data.at("json_schema");
            if (schema.is_null()) {
                schema = common_json::object();
            }
            // An empty schema accepts any JSON value. It is narrowed here, so that {} asks for a
            // JSON object and not, say, for a bare number.
            if (schema.is_object() && schema.empty()) {
                schema = common_json::parse(R"({"type": "object"})");
            }
            SRV_LOG_AS(LOG_DBG, "operator ()", "JSON schema: %s\n", schema.dump(2).c_str());
            std::string text = common_schema_to_grammar(schema);
            SRV_LOG_AS(LOG_DBG, "operator ()", "Converted grammar: %s\n", text.c_str());
            sampling.grammar = {COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT, std::move(text)};
        } catch (const std::exception & e) {
            throw std::runtime_error(std::string("\"json_schema\": ") + e.what());
        }
        return;
    }
    const std::string text = json_value_or_default(data, "grammar", std::string());
    // An empty string changes nothing: the grammar copied from the server's sampling settings
    // stays in force.
    if (text.empty()) {
        return;
    }
    // A companion key without a field of its own, read when a grammar is given. Any value other
    // than "tool_calls", an absent key included, marks the grammar as the user's.
    const std::string type = json_value_or_default(data, "grammar_type", std::string());
    sampling.grammar = {type == "tool_calls" ? COMMON_GRAMMAR_TYPE_TOOL_CALLS : COMMON_GRAMMAR_TYPE_USER, text};
    SRV_LOG_AS(LOG_DBG, "operator ()", "Grammar (%s): %s\n", type.c_str(), text.c_str());
}

void handle_dry_breakers(field_eval_context & ctx, const common_json & data) {
    const auto list = json_value_or_default(data, "dry_sequence_breakers", std::vector<std::string>());
    // An empty array is refused instead of being read as a wish for no breakers.
    if (list.empty()) {
        throw std::runtime_error("Error: dry_sequence_breakers must be a non-empty array of strings");
    }
    // The set answers whether a string was seen, the vector keeps the order of first appearance:
    // "a", "b", "a" gives "a", "b".
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const auto & s : list) {
        if (seen.insert(s).second) {
            unique.push_back(s);
        }
    }
    // The limit counts distinct entries: 100 strings with 60 different ones pass, 65 different
    // ones throw.
    if (unique.size() > 64) {
        throw std::runtime_error(
            string_format("Error: dry_sequence_breakers must contain at most %d distinct entries", 64));
    }
    ctx.params->sampling.dry_sequence_breakers = std::move(unique);
}

void handle_stop(const common_params & server, field_eval_context & ctx, const common_json & data) {
    auto & stop = ctx.params->stop;
    // The list already holds the server's reverse prompts; clearing it makes the request's strings
    // replace them and not add to them.
    stop.clear();
    const common_json & v = data.at("stop");
    if (v.is_array()) {
        for (const auto & el : v) {
            // Nulls and empty entries are left out, since an empty string is contained in any text
            // and is no usable stop mark.
            if (el.is_null() || ((el.is_array() || el.is_object()) && el.empty()) || (el.is_string() && el == "")) {
                continue;
            }
            stop.push_back(el.get<std::string>());
        }
    } else if (v.is_string() && !v.get<std::string>().empty()) {
        stop.push_back(v.get<std::string>());
    }
    // If nothing usable was given, as with "" or ["", null], the server's reverse prompts come
    // back. A request can therefore replace them but not switch them off.
    if (stop.empty()) {
        stop = server.reverse_prompt;
    }
}

// Each tag becomes one token sequence, in the order given. The first matters most, as the
// reasoning_budget_message handler takes entry 0 for the forced ending. Empty tags are dropped, so
// ["", "END"] makes "END" entry 0. The server's own tags are removed beforehand, not extended.
void handle_end_tags(field_eval_context & ctx, const common_json & data) {
    const tarn_vocab * vocab = need_vocab(ctx);
    auto & end = ctx.params->sampling.reasoning_budget_end;
    end.clear();
    auto add = [&](const std::string & s) {
        if (!s.empty()) {
            end.push_back(common_text_to_tokens(vocab, s, false, true));
        }
    };
    if (data.contains("reasoning_budget_end_tags")) {
        for (const auto & el : data.at("reasoning_budget_end_tags")) {
            add(require_string(el));
        }
    } else if (data.contains("reasoning_budget_end_tag")) {
        add(require_string(data.at("reasoning_budget_end_tag")));
    }
}

}   // namespace

// The fields point into p and the stop handler refers to params, so the schema must not outlive
// either. Fields run in the order they are pushed, and two orders must be kept: logit_bias before
// ignore_eos, and the end tags before reasoning_budget_message. Most other fields write a single
// target of their own and can be moved freely.
server_schema::schema make_cmpl_schema(const common_params & params, server_task_params & p) {
    const int32_t I_MAX = std::numeric_limits<int32_t>::max();
    const int64_t L_MAX = std::numeric_limits<int64_t>::max();
    const float F_MIN = std::numeric_limits<float>::lowest();
    const float F_INF = std::numeric_limits<float>::infinity();
    auto & s = p.sampling;
    // Taken from the server's parameters and not from p, so the replacement for a too small
    // dry_base does not depend on what the request has changed in p.
    const float server_dry_base = params.sampling.dry_base;

    schema sc;
    sc.push_back(
        boolean({"verbose"}, &p.verbose, "Include __verbose field in the response with additional debug information"));
    sc.push_back(boolean({"timings_per_token"}, &p.timings_per_token,
                         "Include prompt processing and text generation speed information in each response"));
    sc.push_back(boolean({"stream"}, &p.stream,
                         "Allows receiving each predicted token in real-time instead of waiting for the completion "
                         "to finish"));
    {
        // include_usage counts only inside this object; the same key at the top level of the
        // request matches no field of the schema.
        auto nested = std::make_unique<field_nested>();
        nested->names = {"stream_options"};
        nested->description = "Additional options for streaming responses";
        nested->children.push_back(
            boolean({"include_usage"}, &p.include_usage, "Whether to include usage information in the stream"));
        sc.push_back(std::move(nested));
    }
    sc.push_back(boolean({"cache_prompt"}, &p.cache_prompt,
                         "Re-use KV cache from a previous request if possible. This way the common prefix does not "
                         "have to be re-processed, only the suffix that differs between the requests"));
    sc.push_back(
        boolean({"return_tokens"}, &p.return_tokens, "Return the raw generated token ids in the `tokens` field"));
    sc.push_back(
        boolean({"return_progress"}, &p.return_progress, "Include prompt processing progress events in stream mode"));
    sc.push_back(num<int32_t>({"sse_ping_interval"}, &p.sse_ping_interval, -1, I_MAX, true,
                              "Interval in seconds between SSE comment pings emitted while the stream stays silent, "
                              "-1 disables pings"));
    // Three names for one limit. If several are present the first non-null one in this order is
    // used, and the others are not even checked.
    sc.push_back(num<int32_t>({"n_predict", "max_completion_tokens", "max_tokens"}, &p.n_predict, -1, I_MAX, true,
                              "Set the maximum number of tokens to predict. When 0, no tokens will be generated but "
                              "the prompt is evaluated into the cache"));
    sc.push_back(num<int32_t>({"n_indent"}, &p.n_indent, 0, I_MAX, true,
                              "Specify the minimum line indentation for the generated text in number of whitespace "
                              "characters. Useful for code completion tasks"));
    sc.push_back(num<int32_t>({"n_keep"}, &p.n_keep, -1, I_MAX, true,
                              "Specify the number of tokens from the initial prompt to retain when context size is "
                              "exceeded. Use -1 to retain all tokens from the prompt"));
    sc.push_back(num<int32_t>({"n_discard"}, &p.n_discard, 0, I_MAX, true,
                              "Number of tokens after n_keep that may be discarded when shifting context (0 = half "
                              "context)"));
    // The upper limit comes from the server's settings: with n_parallel = 4, n = 5 is refused and
    // not cut to 4, so a client does not get fewer completions than it asked for without being
    // told.
    sc.push_back(num<int32_t>({"n_cmpl", "n"}, &p.n_cmpl, 1, params.n_parallel, true,
                              "Number of completions to generate. If the input has multiple prompts, total outputs "
                              "will be N prompts times n_cmpl"));
    sc.push_back(num<int32_t>({"n_cache_reuse"}, &p.n_cache_reuse, 0, I_MAX, true,
                              "Min chunk size to attempt reusing from the cache via KV shifting. See --cache-reuse "
                              "arg"));
    sc.push_back(num<int64_t>({"t_max_predict_ms"}, &p.t_max_predict_ms, -1, L_MAX, true,
                              "Set a time limit in milliseconds for the prediction phase. The timeout triggers if "
                              "generation exceeds this time (measured since the first token) and a newline has been "
                              "generated. Useful for FIM applications"));
    sc.push_back(with_handler<field_json>(
        {"response_fields"},
        "A list of response fields to return. Missing fields are omitted without error. Fields with a slash are "
        "unnested (e.g. generation_settings/n_predict moves n_predict to the root)",
        [](field_eval_context & ctx, const common_json & data) {
            ctx.params->response_fields = json_value_or_default(data, "response_fields", std::vector<std::string>());
        }));
    // Not strict, so top_k = -1 is moved to 0, which means disabled, instead of failing the
    // request.
    sc.push_back(num<int32_t>({"top_k"}, &s.top_k, 0, I_MAX, false,
                              "Limit the next token selection to the K most probable tokens (0 = disabled)"));
    sc.push_back(num<float>({"top_p"}, &s.top_p, 0.0f, 1.0f, false,
                            "Limit the next token selection to a subset of tokens with cumulative probability above "
                            "threshold P (1.0 = disabled)"));
    sc.push_back(num<float>({"min_p"}, &s.min_p, 0.0f, 1.0f, false,
                            "The minimum probability for a token to be considered, relative to the probability of the "
                            "most likely token (0 = disabled)"));
    sc.push_back(num<float>({"top_n_sigma"}, &s.top_n_sigma,
                            "Keep tokens within n standard deviations of the top token logit (< 0 = disabled)"));
    sc.push_back(num<float>({"xtc_probability"}, &s.xtc_probability, 0.0f, 1.0f, false,
                            "Set the chance for token removal via XTC sampler (0 = disabled)"));
    sc.push_back(num<float>({"xtc_threshold"}, &s.xtc_threshold, 0.0f, 1.0f, false,
                            "Set a minimum probability threshold for tokens to be removed via XTC sampler (> 0.5 "
                            "disables XTC)"));
    sc.push_back(
        num<float>({"typical_p"}, &s.typ_p, "Enable locally typical sampling with parameter p (1.0 = disabled)"));
    // A negative temperature becomes 0 and so selects greedy sampling; infinity as the maximum
    // leaves the upper side open.
    sc.push_back(num<float>({"temperature"}, &s.temp, 0.0f, F_INF, false,
                            "Adjust the randomness of the generated text (0 = greedy)"));
    sc.push_back(num<float>({"dynatemp_range"}, &s.dynatemp_range,
                            "Dynamic temperature range. The final temperature will be in [temperature - range, "
                            "temperature + range] (0 = disabled)"));
    sc.push_back(num<float>({"dynatemp_exponent"}, &s.dynatemp_exponent,
                            "Dynamic temperature exponent, controls how entropy maps to temperature"));
    sc.push_back(num<int32_t>({"repeat_last_n"}, &s.penalty_last_n, 0, I_MAX, true,
                              "Last n tokens to consider for penalizing repetition (0 = disabled)"));
    sc.push_back(num<float>({"repeat_penalty"}, &s.penalty_repeat,
                            "Control the repetition of token sequences in the generated text (1.0 = disabled)"));
    sc.push_back(num<float>({"frequency_penalty"}, &s.penalty_freq, "Repeat alpha frequency penalty (0 = disabled)"));
    sc.push_back(num<float>({"presence_penalty"}, &s.penalty_present, "Repeat alpha presence penalty (0 = disabled)"));
    sc.push_back(boolean({"penalize_prompt"}, &s.penalize_prompt,
                         "Whether prompt tokens count towards the repeat, presence, frequency and DRY penalties. When "
                         "false, only generated tokens are penalized"));
    sc.push_back(num<float>({"dry_multiplier"}, &s.dry_multiplier,
                            "Set the DRY (Don't Repeat Yourself) repetition penalty multiplier (0 = disabled)"));
    {
        auto f = num<float>({"dry_base"}, &s.dry_base,
                            "Set the DRY repetition penalty base value (must be >= 1.0, any values < 1.0 will be "
                            "replaced with the default value)");
        // The handler takes the place of the range check, so the limits set by num do not apply
        // here. A base below 1 would make longer repetitions cost less, as 0.5 ^ 3 is 0.125, so
        // 0.5 is replaced by the server's value, while 1.0 is kept.
        f->custom_handler = [server_dry_base](field_eval_context & ctx, const common_json & data) {
            const common_json & v = data.at("dry_base");
            require_number(v);
            float x = v.get<float>();
            if (x < 1.0f) {
                x = server_dry_base;
            }
            ctx.params->sampling.dry_base = x;
        };
        sc.push_back(std::move(f));
    }
    sc.push_back(num<int32_t>({"dry_allowed_length"}, &s.dry_allowed_length, 0, I_MAX, true,
                              "Tokens that extend repetition beyond this length receive exponentially increasing "
                              "penalty: multiplier * base ^ (sequence_length - allowed_length)"));
    sc.push_back(num<int32_t>({"dry_penalty_last_n"}, &s.dry_penalty_last_n, 0, I_MAX, true,
                              "How many tokens to scan for repetitions (0 = disabled)"));
    sc.push_back(num<int32_t>({"mirostat"}, &s.mirostat, 0, 2, false,
                              "Enable Mirostat sampling, controlling perplexity during text generation (0 = disabled, "
                              "1 = Mirostat, 2 = Mirostat 2.0)"));
    sc.push_back(num<float>({"mirostat_tau"}, &s.mirostat_tau, "Set the Mirostat target entropy, parameter tau"));
    sc.push_back(num<float>({"mirostat_eta"}, &s.mirostat_eta, "Set the Mirostat learning rate, parameter eta"));
    // The lower limit is the lowest float and not 0, because a negative value has to get through
    // as the way to switch the sampler off; 1.7 is clamped to 1.
    sc.push_back(num<float>({"adaptive_target"}, &s.adaptive_target, F_MIN, 1.0f, false,
                            "Adaptive sampling target entropy (valid range 0.0 to 1.0; negative = disabled)"));
    // The history length 1/(1-decay) grows without bound towards 1, so the range ends at 0.99: a
    // decay of 0.9 covers about 10 tokens, 0.99 about 100. Values beyond it are refused, not
    // clamped.
    sc.push_back(num<float>({"adaptive_decay"}, &s.adaptive_decay, 0.0f, 0.99f, true,
                            "EMA decay for adaptive sampling; history approximates 1/(1-decay) tokens"));
    sc.push_back(num<uint32_t>({"seed"}, &s.seed, 0u, std::numeric_limits<uint32_t>::max(), false,
                               "Set the random number generator (RNG) seed (-1 = random)"));
    sc.push_back(num<int32_t>({"n_probs", "logprobs"}, &s.n_probs,
                              "If greater than 0, output the probabilities of top N tokens for each generated token"));
    sc.push_back(num<int32_t>({"min_keep"}, &s.min_keep, 0, I_MAX, true,
                              "If greater than 0, force samplers to return at least N possible tokens"));
    sc.push_back(
        boolean({"backend_sampling"}, &s.backend_sampling, "Use backend sampling instead of Tarnkit sampling"));
    sc.push_back(boolean({"post_sampling_probs"}, &p.post_sampling_probs,
                         "Return probabilities of top n_probs tokens after applying the sampling chain"));
    sc.push_back(with_handler<field_json>(
        {"lora"},
        "A list of LoRA adapters to apply to this request. Each entry must have `id` and `scale` fields. Adapters "
        "not listed default to scale 0.0",
        [](field_eval_context & ctx, const common_json & data) {
            const common_json & v = data.at("lora");
            // The shape is tested before parsing, so that an object or a number gets a message
            // that describes the expected form.
            if (!v.is_array()) {
                throw std::runtime_error("Error: 'lora' must be an array of objects with 'id' and 'scale' fields");
            }
            ctx.params->lora = parse_lora_request(v);
        }));
    sc.push_back(with_handler<field_json>(
        {"dry_sequence_breakers"},
        "Specify an array of sequence breakers for DRY sampling. Only a JSON array of strings is accepted",
        handle_dry_breakers));
    sc.push_back(with_handler<field_json>({"json_schema", "grammar"},
                                          "Set a JSON schema (json_schema) or NBNF grammar string (grammar) for "
                                          "constrained generation. json_schema takes precedence if both are provided",
                                          handle_grammar));
    sc.push_back(boolean({"grammar_lazy"}, &s.grammar_lazy,
                         "Whether to apply grammar constraints lazily, only when triggered (instead of at every "
                         "step)"));
    sc.push_back(with_handler<field_str>({"reasoning_format"}, "Reasoning format for chain-of-thought models",
                                         [](field_eval_context & ctx, const common_json & data) {
                                             ctx.params->reasoning_format = (int32_t) common_reasoning_format_from_name(
                                                 require_string(data.at("reasoning_format")));
                                         }));
    // The value is parsed and the result discarded: this field puts nothing into the task
    // parameters.
    sc.push_back(with_handler<field_json>(
        {"continue_final_message"}, "Whether to continue the final message of the chat template",
        [](field_eval_context &, const common_json & data) {
            (void) common_chat_continue_final_from_json(data.at("continue_final_message"));
        }));
    // Read and discarded in the same way; the parameters have no target for it here.
    sc.push_back(with_handler<field_json>(
        {"echo"}, "Whether to include the continued assistant message in the output",
        [](field_eval_context &, const common_json & data) { (void) require_bool(data.at("echo")); }));
    sc.push_back(with_handler<field_json>(
        {"preserved_tokens"}, "List of token strings that must not be split during tokenization",
        [](field_eval_context & ctx, const common_json & data) {
            const auto texts = data.at("preserved_tokens").get<std::vector<std::string>>();
            common_preserved_tokens_resolve(ctx.params->sampling, need_vocab(ctx), texts);
        }));
    sc.push_back(with_handler<field_json>(
        {"grammar_triggers"}, "List of strings or patterns that trigger grammar-constrained generation",
        [](field_eval_context & ctx, const common_json & data) {
            // The list is completed before it is handed over, so an entry with a missing or
            // mistyped key throws before this field has changed the sampling settings.
            std::vector<common_grammar_trigger> triggers;
            for (const auto & el : data.at("grammar_triggers")) {
                common_grammar_trigger t;
                const common_json & type = el.at("type");
                require_number(type);
                t.type = type.get<int32_t>();
                t.value = require_string(el.at("value"));
                // A token id is required for this trigger type alone; for the others a token key
                // is not looked at.
                if (t.type == COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN) {
                    const common_json & token = el.at("token");
                    require_number(token);
                    t.token = token.get<int32_t>();
                }
                triggers.push_back(std::move(t));
            }
            common_grammar_triggers_resolve(ctx.params->sampling, need_vocab(ctx), std::move(triggers));
        }));
    sc.push_back(boolean({"reasoning_control"}, &s.reasoning_control,
                         "Create the budget sampler on demand so reasoning can be ended at runtime"));
    sc.push_back(num<int32_t>({"reasoning_budget_tokens"}, &s.reasoning_budget_tokens, -1, I_MAX, true,
                              "Number of tokens in the reasoning budget (-1 = disabled)"));
    sc.push_back(with_handler<field_str>(
        {"reasoning_budget_start_tag"}, "Token string marking the start of the reasoning budget section",
        [](field_eval_context & ctx, const common_json & data) {
            // There is one start sequence, where the end may have several; the request's tag
            // replaces the server's.
            ctx.params->sampling.reasoning_budget_start = common_text_to_tokens(
                need_vocab(ctx), require_string(data.at("reasoning_budget_start_tag")), false, true);
        }));
    sc.push_back(with_handler<field_json>({"reasoning_budget_end_tags", "reasoning_budget_end_tag"},
                                          "Token strings marking the end of the reasoning budget section; the first "
                                          "is forced when the budget expires",
                                          handle_end_tags));
    sc.push_back(with_handler<field_str>(
        {"reasoning_budget_message"}, "Message to prepend to the reasoning budget end tag when forcing it",
        [](field_eval_context & ctx, const common_json & data) {
            const tarn_vocab * vocab = need_vocab(ctx);
            auto & sp = ctx.params->sampling;
            // This field has to come after the end tags in the schema: it reads the list they have
            // just filled, or the server's own if the request names none. Without an end tag there
            // is nothing to force, and the message is dropped.
            if (sp.reasoning_budget_end.empty()) {
                return;
            }
            // The forced sequence is the message followed by the first end tag: message tokens 5,
            // 6 and a tag 9 give 5, 6, 9. An empty message leaves the tag alone. Working on a copy
            // keeps the tag list itself unchanged.
            std::vector<int32_t> forced = sp.reasoning_budget_end[0];
            const std::string msg = json_value_or_default(data, "reasoning_budget_message", std::string());
            if (!msg.empty()) {
                auto head = common_text_to_tokens(vocab, msg, false, true);
                forced.insert(forced.begin(), head.begin(), head.end());
            }
            sp.reasoning_budget_forced = std::move(forced);
        }));
    // Has to stay ahead of ignore_eos: handle_logit_bias clears the list and would wipe out the
    // entries that ignore_eos appends to it.
    sc.push_back(with_handler<field_json>({"logit_bias"},
                                          "Modify the likelihood of specific tokens. Accepts an array of [token, "
                                          "bias] pairs or an object mapping token to bias. Use false as bias to ban a "
                                          "token",
                                          handle_logit_bias));
    sc.push_back(boolean({"ignore_eos"}, &s.ignore_eos, "Ignore the end-of-sequence token and continue generating",
                         [](field_eval_context & ctx, const common_json & data) {
                             // The caller must supply this list whenever the key can occur, since
                             // the check comes before the value is read and applies to false as
                             // well.
                             if (ctx.logit_bias_eog == nullptr) {
                                 NABLA_ABORT("ctx.logit_bias_eog != nullptr");
                             }
                             auto & sp = ctx.params->sampling;
                             sp.ignore_eos = require_bool(data.at("ignore_eos"));
                             // The setting works partly through the bias list: the caller's
                             // prepared entries are appended behind those of the request. With
                             // false nothing is appended and the biases stand as they are.
                             if (sp.ignore_eos) {
                                 sp.logit_bias.insert(sp.logit_bias.end(), ctx.logit_bias_eog->begin(),
                                                      ctx.logit_bias_eog->end());
                             }
                         }));
    sc.push_back(with_handler<field_json>(
        {"stop"},
        "Specify stopping strings. Generation stops when one is produced, and the "
        "string is not included in the output",
        [&params](field_eval_context & ctx, const common_json & data) { handle_stop(params, ctx, data); }));
    sc.push_back(with_handler<field_json>(
        {"samplers"},
        "The order in which samplers are applied. An array of sampler type names, or a single string of sampler "
        "chars",
        [](field_eval_context & ctx, const common_json & data) {
            const common_json & v = data.at("samplers");
            // Type names and single characters are two notations for the same list, which replaces
            // the server's order as a whole. A value of another type is passed over, and the
            // server's order stays.
            if (v.is_array()) {
                ctx.params->sampling.samplers = common_sampler_types_from_names(v.get<std::vector<std::string>>());
            } else if (v.is_string()) {
                ctx.params->sampling.samplers = common_sampler_types_from_chars(v.get<std::string>());
            }
        }));
    return sc;
}

server_task_params eval_tarn_cmpl_schema(const tarn_vocab * vocab, const common_params & params,
                                         const std::vector<common_logit_bias_entry> * logit_bias_eog,
                                         const common_json & data) {
    // What a request may leave out has to be in place before the fields run, since an absent key
    // writes nothing. Sampling settings are copied as a whole, including those that no field can
    // change.
    server_task_params p;
    p.sampling = params.sampling;
    p.speculative = params.speculative;
    p.n_keep = params.n_keep;
    p.n_predict = params.n_predict;
    p.n_cache_reuse = params.cache_reuse;
    p.cache_prompt = params.cache_prompt;
    p.stop = params.reverse_prompt;
    p.sse_ping_interval = params.sse_ping_interval;
    p.reasoning_format = params.reasoning_format;
    // A verbosity of 9 leaves this off and 10 turns it on; the request's own verbose key can still
    // set it either way.
    p.verbose = params.verbosity > 9;

    field_eval_context ctx{&p, vocab, logit_bias_eog};
    // Built on p itself: the targets are addresses inside p, so p must not be replaced or moved
    // until the loop is done.
    const schema sc = make_cmpl_schema(params, p);
    // Runs in schema order, whatever order the client's keys have. The first rejected field throws
    // and the half-filled p is lost with it, so a caller gets a complete set of parameters or
    // none.
    for (const auto & f : sc) {
        f->eval(ctx, data);
    }

    const auto & s = p.sampling;
    SRV_DBG("reasoning budget: tokens=%d, generation_prompt='%s', start=%zu toks, end=%zu seqs, forced=%zu toks\n",
            s.reasoning_budget_tokens, s.generation_prompt.c_str(), s.reasoning_budget_start.size(),
            s.reasoning_budget_end.size(), s.reasoning_budget_forced.size());
    return p;
}

// The targets lie in two parts of the task: voice settings in task.speech.params, and the length
// limit, repetition penalty and streaming flag in task.params. No field here has a custom handler,
// which is why the evaluation can do without a vocabulary.
server_schema::schema make_tts_schema(server_task & task) {
    const int32_t I_MAX = std::numeric_limits<int32_t>::max();
    const float F_INF = std::numeric_limits<float>::infinity();
    auto & sp = task.speech.params;
    schema sc;
    sc.push_back(num<int32_t>({"top_k"}, &sp.top_k, 0, I_MAX, false,
                              "Top-k for the backbone sampler and the acoustic code predictor, 0 to use the defaults"));
    sc.push_back(num<float>({"top_p"}, &sp.top_p, 0.0f, 1.0f, false,
                            "Top-p for the backbone sampler and the acoustic code predictor, 0.0 to use the defaults"));
    // A negative temperature in a request is clamped to 0, so the -1 that eval_tts_schema stores
    // beforehand cannot come from a client and keeps an absent temperature apart from a greedy
    // one.
    sc.push_back(num<float>({"temperature"}, &sp.temperature, 0.0f, F_INF, false,
                            "Temperature for the backbone sampler and the audio frames, for models that support it, "
                            "0.0 = greedy"));
    sc.push_back(num<uint32_t>({"seed"}, &sp.seed, 0u, std::numeric_limits<uint32_t>::max(), false,
                               "RNG seed for the backbone sampler and the codec/vocoder (-1 = random)"));
    sc.push_back(num<float>({"speed"}, &sp.speed,
                            "Speaking speed relative to a typical pace, for models that support it (1.0 = model "
                            "default)"));
    sc.push_back(num<float>({"loudness"}, &sp.loudness,
                            "Target loudness in LUFS, for models that support it (0.0 = model default)"));
    sc.push_back(num<float>({"cfg_scale"}, &sp.cfg_scale,
                            "Classifier-free guidance scale of the audio codes, for models that support it (0.0 = "
                            "model default, 1.0 = no guidance)"));
    // Strict, so 2000 steps are refused and not quietly cut to 1024.
    sc.push_back(num<uint32_t>({"flow_steps"}, &sp.flow_steps, 0u, 1024u, true,
                               "Steps of the flow-matching ODE solver, for models that support it (0 = model default); "
                               "fewer is faster, less accurate"));
    sc.push_back(num<int32_t>({"n_predict", "max_tokens"}, &task.params.n_predict, -1, I_MAX, true,
                              "Max number of audio frames to generate"));
    sc.push_back(num<float>({"repeat_penalty"}, &task.params.sampling.penalty_repeat,
                            "Repetition penalty applied to the backbone sampler over the whole generation"));
    sc.push_back(boolean({"stream"}, &task.params.stream,
                         "Stream the audio as it becomes available instead of waiting for the full generation"));
    return sc;
}

void eval_tts_schema(const common_params & params, server_task & task, const common_json & data) {
    // The copy has to come first: made later, it would overwrite the repetition penalty set for
    // speech on the next line.
    task.params.sampling = params.sampling;
    task.params.sampling.penalty_repeat = 1.05f;
    task.params.n_predict = -1;
    task.speech.params.top_k = 0;
    task.speech.params.temperature = -1.0f;
    // Speech has its own seed, which is started from the server's, so a seed configured there also
    // holds for requests that name none.
    task.speech.params.seed = params.sampling.seed;

    // The null vocabulary and bias list are allowed because no speech field reads them; a field
    // taken over from the completion schema with such a need would abort.
    field_eval_context ctx{&task.params, nullptr, nullptr};
    const schema sc = make_tts_schema(task);
    // The caller's task is changed in place. If a field throws, the task keeps the defaults and
    // the values stored up to then, so it is only partly filled and is to be dropped.
    for (const auto & f : sc) {
        f->eval(ctx, data);
    }
}
