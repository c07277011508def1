/*
 * Converts between task settings and JSON in both directions: to_json() reports the parameters a
 * task runs with, and parse_lora_request() reads a list of adapter scales into a map. Both use
 * entries with "id" and "scale" for adapters. The two functions share no state and can be called
 * in any order.
 */
#include "server-task.h"

#include "base/server-json-value.h"

// The compact form leaves out the values that can grow long: sequence breakers, stop strings,
// logit biases, and the grammar with its triggers and preserved tokens. Those keys are then
// absent, not null, so a reader must not count on them. The remaining keys appear in both forms.
common_json server_task_params::to_json(bool compact) const {
    common_json samplers = common_json::array();
    for (const auto type : sampling.samplers) {
        samplers.push_back(common_sampler_type_to_name(type));
    }
    common_json lora_list = common_json::array();
    for (const auto & [id, scale] : lora) {
        common_json e = common_json::object();
        e["id"] = id;
        e["scale"] = scale;
        lora_list.push_back(std::move(e));
    }
    // True only when both conditions hold, so the same reasoning format reports false for a
    // request that does not stream.
    const bool reasoning_in_content = stream && reasoning_format == 2;   // deepseek-legacy

    common_json j = common_json::object();
    j["seed"] = (uint64_t) sampling.seed;
    j["temperature"] = sampling.temp;
    j["dynatemp_range"] = sampling.dynatemp_range;
    j["dynatemp_exponent"] = sampling.dynatemp_exponent;
    j["top_k"] = sampling.top_k;
    j["top_p"] = sampling.top_p;
    j["min_p"] = sampling.min_p;
    j["top_n_sigma"] = sampling.top_n_sigma;
    j["xtc_probability"] = sampling.xtc_probability;
    j["xtc_threshold"] = sampling.xtc_threshold;
    j["typical_p"] = sampling.typ_p;
    j["repeat_last_n"] = sampling.penalty_last_n;
    j["repeat_penalty"] = sampling.penalty_repeat;
    j["presence_penalty"] = sampling.penalty_present;
    j["frequency_penalty"] = sampling.penalty_freq;
    j["penalize_prompt"] = sampling.penalize_prompt;
    j["dry_multiplier"] = sampling.dry_multiplier;
    j["dry_base"] = sampling.dry_base;
    j["dry_allowed_length"] = sampling.dry_allowed_length;
    j["dry_penalty_last_n"] = sampling.dry_penalty_last_n;
    if (!compact) {
        j["dry_sequence_breakers"] = sampling.dry_sequence_breakers;
    }
    j["mirostat"] = sampling.mirostat;
    j["mirostat_tau"] = sampling.mirostat_tau;
    j["mirostat_eta"] = sampling.mirostat_eta;
    j["adaptive_target"] = sampling.adaptive_target;
    j["adaptive_decay"] = sampling.adaptive_decay;
    if (!compact) {
        j["stop"] = stop;
    }
    // Both names report the same limit, so a reader may use either; a change to one must be made
    // to the other.
    j["max_tokens"] = n_predict;
    j["n_predict"] = n_predict;
    j["n_keep"] = n_keep;
    j["n_discard"] = n_discard;
    j["ignore_eos"] = sampling.ignore_eos;
    j["stream"] = stream;
    if (!compact) {
        common_json bias = common_json::array();
        for (const auto & e : sampling.logit_bias) {
            common_json o = common_json::object();
            o["bias"] = e.bias;
            o["token"] = e.token;
            bias.push_back(std::move(o));
        }
        j["logit_bias"] = std::move(bias);
    }
    j["n_probs"] = sampling.n_probs;
    j["min_keep"] = sampling.min_keep;
    if (!compact) {
        common_json triggers = common_json::array();
        for (const auto & t : sampling.grammar_triggers) {
            common_json o = common_json::object();
            o["type"] = t.type;
            o["value"] = t.value;
            // Only triggers of type 0 carry a token id; for the others the key is left out, so the
            // token member's value is not reported.
            if (t.type == 0) {
                o["token"] = t.token;
            }
            triggers.push_back(std::move(o));
        }
        common_json preserved = common_json::array();
        for (const int32_t id : sampling.preserved_tokens) {
            preserved.push_back(id);
        }
        j["grammar"] = sampling.grammar.text;
        j["grammar_lazy"] = sampling.grammar_lazy;
        j["grammar_triggers"] = std::move(triggers);
        j["preserved_tokens"] = std::move(preserved);
    }
    j["chat_format"] = common_chat_format_name(chat_format);
    j["reasoning_format"] = common_reasoning_format_name(reasoning_format);
    j["reasoning_in_content"] = reasoning_in_content;
    j["generation_prompt"] = sampling.generation_prompt;
    j["samplers"] = std::move(samplers);
    j["speculative.types"] = common_speculative_types_str(speculative.types);
    j["timings_per_token"] = timings_per_token;
    j["post_sampling_probs"] = post_sampling_probs;
    j["backend_sampling"] = sampling.backend_sampling;
    j["lora"] = std::move(lora_list);
    return j;
}

// Builds a map from adapter id to scale, and an empty list gives an empty map. An entry without a
// scale gets 0.0, and one without an id is stored under -1.
std::map<int32_t, float> parse_lora_request(const common_json & data) {
    std::map<int32_t, float> out;
    for (const auto & entry : data) {
        const common_json e(entry);
        const int32_t id = json_value_or_default(e, "id", (int32_t) -1);
        const float scale = json_value_or_default(e, "scale", 0.0f);
        // Assignment makes the last entry win when an id repeats: scales 0.5 and then 1.0 for id 0
        // leave a single entry with 1.0.
        out[id] = scale;
    }
    return out;
}
