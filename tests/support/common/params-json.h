/*
 * Builds the JSON text by string concatenation, without a JSON library. Overloads of text() turn
 * one value into JSON according to its C++ type, and object strings the results together as
 * members. The larger nested records are rendered by functions of their own and inserted as
 * finished text, and dump joins everything into the final string. Values that mean nothing outside
 * the process, such as callbacks and loaded handles, are reduced to set or null so that records
 * from two processes can be compared. The overloads have to stand above the templates that call
 * them.
 */
#pragma once
// The parameter record as one JSON object (every field, in declaration order), for tests that
// compare whole records or read a child process's record. Header-only: the test-support library
// does not link the common library; the test programs that include this do.
#include "params/common-params.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace params_json {

// Returns s as a JSON string with its surrounding quotes. Bytes from 0x80 up are copied unchanged,
// so UTF-8 text stays as it was; nothing checks that it is valid.
inline std::string quote(const std::string & s) {
    std::string out = "\"";
    // The unsigned type matters for the test against 0x20 below: as a signed char, a UTF-8 byte
    // such as 0xC3 would be negative and be taken for a control character.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += (char) c;
                }
        }
    }
    return out + "\"";
}

// Being an exact match and not a template, this wins over the integer template below, which also
// accepts bool and would print 1 or 0.
inline std::string text(bool v) { return v ? "true" : "false"; }
inline std::string text(const std::string & v) { return quote(v); }
// Without this overload a C string would convert to const void * and be written as "(set)". A null
// pointer becomes a bare null, which keeps it apart from an empty string.
inline std::string text(const char * v) { return v ? quote(v) : "null"; }
// Nine significant digits are enough to tell any two finite floats apart, so a difference in the
// last bit shows up in a comparison; 0.1f is written as 0.100000001.
inline std::string text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.9g", v);
    return buf;
}
// A double needs seventeen digits for the same guarantee.
inline std::string text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}
// Takes integers and enums by exact match, so that an int is not left ambiguous between the bool,
// float and double overloads. Enums, scoped ones too, are written as their number, so renumbering
// an enum changes the record.
template <typename T, typename std::enable_if<std::is_integral<T>::value || std::is_enum<T>::value, int>::type = 0>
std::string text(T v) {
    return std::to_string((long long) v);
}
// Kept apart from the template because its cast to long long would turn values above 2^63 - 1
// negative: the largest uint64_t would come out as -1 instead of 18446744073709551615.
inline std::string text(uint64_t v) { return std::to_string(v); }
// A device is written by name, not by address, so the result can be compared between processes.
// The const_cast only adapts the pointer to the name function's parameter.
inline std::string text(const nabla_backend_device * dev) {
    return dev ? quote(nabla_backend_dev_name(const_cast<nabla_backend_device *>(dev))) : "null";
}
// Other object pointers land here and tell no more than whether they are set, since an address
// differs from run to run.
inline std::string text(const void * p) { return p ? "\"(set)\"" : "null"; }

// The mask is written as the indices of the CPUs that are set, not as one flag for each: with 0, 2
// and 3 set it reads "0,2,3", and with none set it is an empty string.
inline std::string text(const common_cpu_params & c) {
    std::string mask;
    for (int i = 0; i < COMMON_CPU_MAX; i++) {
        if (c.cpumask[i]) {
            mask += (mask.empty() ? "" : ",") + std::to_string(i);
        }
    }
    return "{\"n_threads\":" + text(c.n_threads) + ",\"cpumask\":" + quote(mask) +
           ",\"mask_valid\":" + text(c.mask_valid) + ",\"priority\":" + text(c.priority) +
           ",\"strict_cpu\":" + text(c.strict_cpu) + ",\"poll\":" + text(c.poll) + "}";
}
// The shard paths are joined by hand with a comma before each one but the first; no shards gives
// an empty array.
inline std::string text(const common_model_source & m) {
    std::string shards;
    for (const auto & s : m.shard_paths) {
        shards += (shards.empty() ? "" : ",") + quote(s);
    }
    return "{\"path\":" + quote(m.path) + ",\"url\":" + quote(m.url) + ",\"hf_repo\":" + quote(m.hf_repo) +
           ",\"hf_file\":" + quote(m.hf_file) + ",\"docker_repo\":" + quote(m.docker_repo) + ",\"shards\":[" + shards +
           "]}";
}
inline std::string text(const common_grammar & g) {
    return "{\"type\":" + text(g.type) + ",\"text\":" + quote(g.text) + "}";
}
inline std::string text(const common_grammar_trigger & t) {
    return "{\"type\":" + text(t.type) + ",\"value\":" + quote(t.value) + ",\"token\":" + text(t.token) + "}";
}
inline std::string text(const common_logit_bias_entry & b) {
    return "{\"token\":" + text(b.token) + ",\"bias\":" + text(b.bias) + "}";
}
// Writes the value from the one member that the tag selects. An empty key marks the terminating
// entry, and then no value member is read at all.
inline std::string text(const tarn_model_kv_override & o) {
    std::string value = "null";   // the terminating entry carries no value
    if (o.key[0] != 0) {
        // The cases are bare numbers, so they rely on the numbering of the tag's enum; a change
        // there has to be followed here. Any tag other than 0, 1 or 2 is read as a string.
        switch (o.tag) {
            case 0: value = std::to_string((long long) o.val_i64); break;
            case 1: value = text(o.val_f64); break;
            case 2: value = text(o.val_bool); break;
            default: value = quote(o.val_str); break;
        }
    }
    return "{\"tag\":" + text(o.tag) + ",\"key\":" + quote(o.key) + ",\"value\":" + value + "}";
}
// A terminator has a null pattern and is written as null, as is a missing buffer type.
inline std::string text(const tarn_model_tensor_buft_override & o) {
    return "{\"pattern\":" + text(o.pattern) +
           ",\"buft\":" + (o.buft ? quote(nabla_backend_buft_name(o.buft)) : std::string("null")) + "}";
}
inline std::string text(const common_lora_spec & l) {
    return "{\"path\":" + quote(l.path) + ",\"scale\":" + text(l.scale) + ",\"task_name\":" + quote(l.task_name) +
           ",\"prompt_prefix\":" + quote(l.prompt_prefix) + "}";
}
inline std::string text(const common_control_vector_spec & c) {
    return "{\"strength\":" + text(c.strength) + ",\"fname\":" + quote(c.fname) + "}";
}

// Declared before list_text so that its call to text() can find them for nested containers. The
// element types live outside this namespace, so argument-dependent lookup would not find an
// overload that is declared later.
template <typename T> std::string text(const std::vector<T> & v);
template <typename T> std::string text(const std::set<T> & v);

// Writes the items in iteration order. A std::set iterates in sorted order, so the order in which
// its items were inserted does not affect the text.
template <typename C> std::string list_text(const C & items) {
    std::string out = "[";
    bool first = true;
    for (const auto & item : items) {
        out += (first ? "" : ",") + text(item);
        first = false;
    }
    return out + "]";
}
template <typename T> std::string text(const std::vector<T> & v) { return list_text(v); }
template <typename T> std::string text(const std::set<T> & v) { return list_text(v); }
// std::map iterates by key, so equal maps give equal text whatever the order of insertion.
inline std::string text(const std::map<std::string, std::string> & m) {
    std::string out = "{";
    bool first = true;
    for (const auto & kv : m) {
        out += (first ? "" : ",") + quote(kv.first) + ":" + quote(kv.second);
        first = false;
    }
    return out + "}";
}

// Collects members in the order of the calls. The text starts as "{", so a length above 1 means
// that a member is already there and a comma is due: add("a", 1) and then add("b", true) give
// {"a":1,"b":true}. Repeated keys are not detected.
struct object {
    std::string out = "{";
    // The type of v picks the text() overload, so a field of a new type needs an overload above
    // this point. Watch for implicit conversions: a pointer without an overload of its own is
    // written as "(set)" or null.
    template <typename T> object & add(const char * key, const T & v) {
        out += (out.size() > 1 ? "," : "") + quote(key) + ":" + text(v);
        return *this;
    }
    // Inserts json unchanged, so it must already be a complete JSON value. Passing a nested record
    // through add instead would quote it as one long string.
    object & raw(const char * key, const std::string & json) {
        out += (out.size() > 1 ? "," : "") + quote(key) + ":" + json;
        return *this;
    }
    // Closes a copy and leaves out open, so members can still be added after a call.
    std::string str() const { return out + "}"; }
};

// The key is the field's own name, so renaming a field renames its key for whatever reads the
// record. The # operator takes the name unexpanded, which keeps the key "stdin" even where
// <cstdio> defines stdin as a macro.
#define PJ(o, s, f) (o).add(#f, (s).f)

// Renders the nested sampling record for dump, which inserts it with raw. The order of the lines
// is the order of the keys, and a comparison of whole strings depends on it.
inline std::string sampling_text(const common_sampling_params & s) {
    object o;
    PJ(o, s, seed);
    PJ(o, s, n_prev);
    PJ(o, s, n_probs);
    PJ(o, s, min_keep);
    PJ(o, s, top_k);
    PJ(o, s, top_p);
    PJ(o, s, min_p);
    PJ(o, s, xtc_probability);
    PJ(o, s, xtc_threshold);
    PJ(o, s, typ_p);
    PJ(o, s, temp);
    PJ(o, s, dynatemp_range);
    PJ(o, s, dynatemp_exponent);
    PJ(o, s, penalty_last_n);
    PJ(o, s, penalty_repeat);
    PJ(o, s, penalty_freq);
    PJ(o, s, penalty_present);
    PJ(o, s, penalize_prompt);
    PJ(o, s, dry_multiplier);
    PJ(o, s, dry_base);
    PJ(o, s, dry_allowed_length);
    PJ(o, s, dry_penalty_last_n);
    PJ(o, s, adaptive_target);
    PJ(o, s, adaptive_decay);
    PJ(o, s, mirostat);
    PJ(o, s, top_n_sigma);
    PJ(o, s, mirostat_tau);
    PJ(o, s, mirostat_eta);
    PJ(o, s, ignore_eos);
    PJ(o, s, no_perf);
    PJ(o, s, user_set_flags);
    PJ(o, s, dry_sequence_breakers);
    PJ(o, s, samplers);
    PJ(o, s, grammar);
    PJ(o, s, grammar_lazy);
    PJ(o, s, grammar_triggers);
    PJ(o, s, preserved_tokens);
    PJ(o, s, logit_bias);
    PJ(o, s, logit_bias_eog);
    PJ(o, s, generation_prompt);
    PJ(o, s, reasoning_budget_tokens);
    PJ(o, s, reasoning_budget_start);
    PJ(o, s, reasoning_budget_end);
    PJ(o, s, reasoning_budget_forced);
    PJ(o, s, reasoning_budget_message);
    PJ(o, s, reasoning_control);
    PJ(o, s, backend_sampling);
    return o.str();
}

// Two objects are built here: d for the draft settings, finished first, and o for the record
// around it. The reference dr is there so that PJ can reach the nested fields.
inline std::string speculative_text(const common_speculative_params & s) {
    object d;
    const auto & dr = s.draft;
    PJ(d, dr, n_max);
    PJ(d, dr, n_min);
    PJ(d, dr, p_split);
    PJ(d, dr, p_min);
    PJ(d, dr, backend_sampling);
    PJ(d, dr, sampling);
    PJ(d, dr, model);
    // Written with add because PJ has no place for the cast, which sends the handle to the
    // overload that says only whether it is set.
    d.add("loaded_model", (const void *) dr.loaded_model);
    d.add("loaded_context", (const void *) dr.loaded_context);
    PJ(d, dr, n_gpu_layers);
    PJ(d, dr, n_ubatch);
    PJ(d, dr, cache_type_k);
    PJ(d, dr, cache_type_v);
    PJ(d, dr, cpu_params);
    PJ(d, dr, cpu_params_batch);
    PJ(d, dr, devices);
    // This goes through add and not through buft_overrides_text, so the list is not summarised as
    // it is in the main record.
    PJ(d, dr, tensor_buft_overrides);
    object o;
    PJ(o, s, types);
    PJ(o, s, synth_len);
    PJ(o, s, synth_rates);
    // d.str() is already JSON, hence raw. It is placed after synth_rates to keep the field order.
    o.raw("draft", d.str());
    PJ(o, s, ngram_mod_n_match);
    PJ(o, s, ngram_mod_n_max);
    PJ(o, s, ngram_mod_n_min);
    PJ(o, s, ngram_simple_size_n);
    PJ(o, s, ngram_simple_size_m);
    PJ(o, s, ngram_simple_min_hits);
    PJ(o, s, ngram_map_k_size_n);
    PJ(o, s, ngram_map_k_size_m);
    PJ(o, s, ngram_map_k_min_hits);
    PJ(o, s, ngram_map_k4v_size_n);
    PJ(o, s, ngram_map_k4v_size_m);
    PJ(o, s, ngram_map_k4v_min_hits);
    PJ(o, s, lookup_cache_static);
    PJ(o, s, lookup_cache_dynamic);
    return o.str();
}

// A flat record with no nested part; dump places the returned text under "diffusion".
inline std::string diffusion_text(const common_diffusion_params & s) {
    object o;
    PJ(o, s, steps);
    PJ(o, s, blocks);
    PJ(o, s, visual);
    PJ(o, s, visual_progress);
    PJ(o, s, visual_interval);
    PJ(o, s, eps);
    PJ(o, s, block_length);
    PJ(o, s, algorithm);
    PJ(o, s, alg_temp);
    PJ(o, s, cfg_scale);
    PJ(o, s, add_gumbel_noise);
    PJ(o, s, eb);
    PJ(o, s, eb_t_min);
    PJ(o, s, eb_t_max);
    PJ(o, s, eb_entropy_bound);
    PJ(o, s, eb_stability);
    PJ(o, s, eb_confidence);
    PJ(o, s, eb_max_steps);
    PJ(o, s, kv_cache);
    PJ(o, s, gpu_sampling);
    PJ(o, s, gpu_sample_reduce);
    return o.str();
}

// The tensor-override list after parsing holds thousands of terminators; they are summarised as
// the count of entries and the entries that are not terminators.
inline std::string buft_overrides_text(const std::vector<tarn_model_tensor_buft_override> & v) {
    // Entries with a null pattern are dropped here but still count in size. A list of one real
    // override and two terminators gives size 3, one entry in given, and last_is_terminator true.
    std::vector<tarn_model_tensor_buft_override> given;
    for (const auto & o : v) {
        if (o.pattern) {
            given.push_back(o);
        }
    }
    // The test for empty comes before back(), which is undefined on an empty vector; an empty list
    // therefore reports last_is_terminator as false.
    return "{\"size\":" + std::to_string(v.size()) + ",\"given\":" + text(given) +
           ",\"last_is_terminator\":" + text(!v.empty() && v.back().pattern == nullptr) + "}";
}

// The field list is kept by hand: a field added to common_params does not appear here by itself,
// and a comparison of two records cannot see it until it has a line of its own at its place in the
// order.
inline std::string dump(const common_params & p) {
    object o;
    PJ(o, p, n_predict);
    PJ(o, p, n_ctx);
    PJ(o, p, n_batch);
    PJ(o, p, n_ubatch);
    PJ(o, p, n_keep);
    PJ(o, p, n_chunks);
    PJ(o, p, n_parallel);
    PJ(o, p, n_sequences);
    PJ(o, p, n_outputs_max);
    PJ(o, p, n_outputs_max_per_seq);
    PJ(o, p, grp_attn_n);
    PJ(o, p, grp_attn_w);
    PJ(o, p, print_token_count);
    PJ(o, p, rope_freq_base);
    PJ(o, p, rope_freq_scale);
    PJ(o, p, yarn_ext_factor);
    PJ(o, p, yarn_attn_factor);
    PJ(o, p, yarn_beta_fast);
    PJ(o, p, yarn_beta_slow);
    PJ(o, p, yarn_orig_ctx);
    PJ(o, p, devices);
    PJ(o, p, n_gpu_layers);
    PJ(o, p, main_gpu);
    // Copied into a vector so that the numbers themselves are written; a plain array would decay
    // to a pointer and come out as "(set)". The range is fixed at 128 entries, and unused ones are
    // written too.
    o.add("tensor_split", std::vector<float>(p.tensor_split, p.tensor_split + 128));
    PJ(o, p, fit);
    PJ(o, p, fit_print);
    PJ(o, p, fit_ctx);
    PJ(o, p, fit_target);
    PJ(o, p, split_mode);
    PJ(o, p, load_mode);
    PJ(o, p, lazy_mode);
    PJ(o, p, cpu_params);
    PJ(o, p, cpu_params_batch);
    // The cast selects the pointer overload. A function pointer does not convert to const void *
    // by itself and would fall to the bool overload instead.
    o.add("eval_callback", (const void *) p.eval_callback);
    o.add("eval_callback_user_data", p.eval_callback_user_data);
    PJ(o, p, numa);
    PJ(o, p, rope_scaling);
    PJ(o, p, pooling);
    PJ(o, p, attention);
    PJ(o, p, flash_attn);
    // These three come back as finished JSON objects, so they are inserted raw and not quoted.
    o.raw("sampling", sampling_text(p.sampling));
    o.raw("speculative", speculative_text(p.speculative));
    o.raw("diffusion", diffusion_text(p.diffusion));
    PJ(o, p, model);
    PJ(o, p, alias);
    PJ(o, p, tags);
    PJ(o, p, hf_token);
    PJ(o, p, prompt);
    PJ(o, p, system_prompt);
    PJ(o, p, prompt_file);
    PJ(o, p, prompt_cache);
    PJ(o, p, in_prefix);
    PJ(o, p, in_suffix);
    PJ(o, p, kl_divergence_base);
    PJ(o, p, log_prompts_dir);
    PJ(o, p, logits_output_dir);
    PJ(o, p, save_logits);
    PJ(o, p, tensor_filter);
    PJ(o, p, in_files);
    PJ(o, p, reverse_prompt);
    // Unlike the tensor overrides below, this list is written whole; an entry with an empty key
    // appears in it with a null value.
    PJ(o, p, kv_overrides);
    // The summary replaces the list itself, which add would write out entry by entry, terminators
    // included.
    o.raw("tensor_buft_overrides", buft_overrides_text(p.tensor_buft_overrides));
    PJ(o, p, lora_init_without_apply);
    PJ(o, p, lora_adapters);
    PJ(o, p, control_vectors);
    PJ(o, p, verbosity);
    PJ(o, p, control_vector_layer_start);
    PJ(o, p, control_vector_layer_end);
    PJ(o, p, offline);
    PJ(o, p, ppl_stride);
    PJ(o, p, ppl_output_type);
    PJ(o, p, hellaswag);
    PJ(o, p, hellaswag_tasks);
    PJ(o, p, winogrande);
    PJ(o, p, winogrande_tasks);
    PJ(o, p, multiple_choice);
    PJ(o, p, multiple_choice_tasks);
    PJ(o, p, kl_divergence);
    PJ(o, p, check);
    PJ(o, p, usage);
    PJ(o, p, completion);
    PJ(o, p, use_color);
    PJ(o, p, special);
    PJ(o, p, interactive);
    PJ(o, p, interactive_first);
    PJ(o, p, prompt_cache_all);
    PJ(o, p, prompt_cache_ro);
    PJ(o, p, escape);
    PJ(o, p, multiline_input);
    PJ(o, p, simple_io);
    PJ(o, p, cont_batching);
    PJ(o, p, no_perf);
    PJ(o, p, show_timings);
    PJ(o, p, ctx_shift);
    PJ(o, p, swa_full);
    PJ(o, p, kv_unified);
    PJ(o, p, in_prefix_bos);
    PJ(o, p, verbose_prompt);
    PJ(o, p, display_prompt);
    PJ(o, p, no_kv_offload);
    PJ(o, p, warmup);
    PJ(o, p, check_tensors);
    PJ(o, p, no_op_offload);
    PJ(o, p, no_repack);
    PJ(o, p, no_host);
    PJ(o, p, nextn);
    PJ(o, p, single_turn);
    PJ(o, p, cache_type_k);
    PJ(o, p, cache_type_v);
    PJ(o, p, moe_cache_size);
    PJ(o, p, moe_cache_cpu_share);
    PJ(o, p, moe_cache_auto);
    PJ(o, p, conversation_mode);
    PJ(o, p, mmproj);
    PJ(o, p, mmproj_use_gpu);
    PJ(o, p, mmproj_device);
    PJ(o, p, no_mmproj);
    PJ(o, p, image);
    PJ(o, p, image_min_tokens);
    PJ(o, p, image_max_tokens);
    PJ(o, p, mtmd_batch_max_tokens);
    PJ(o, p, video_fps);
    PJ(o, p, video_timestamp_interval);
    PJ(o, p, video_ffmpeg_dir);
    PJ(o, p, video_max_audio_seconds);
    PJ(o, p, video_max_audio_mib);
    PJ(o, p, video_max_frames);
    PJ(o, p, video_decode_timeout);
    PJ(o, p, learning_rate);
    PJ(o, p, learning_rate_min);
    PJ(o, p, learning_rate_decay_epochs);
    PJ(o, p, weight_decay);
    PJ(o, p, epochs);
    PJ(o, p, optimizer);
    PJ(o, p, val_split);
    PJ(o, p, embedding);
    PJ(o, p, embd_normalize);
    PJ(o, p, embd_output_format);
    PJ(o, p, embd_separator);
    PJ(o, p, cls_separator);
    PJ(o, p, port);
    PJ(o, p, reuse_port);
    PJ(o, p, timeout_read);
    PJ(o, p, timeout_write);
    PJ(o, p, sse_ping_interval);
    PJ(o, p, threads_http);
    PJ(o, p, max_body_size);
    PJ(o, p, cache_reuse);
    PJ(o, p, cache_prompt);
    PJ(o, p, cache_idle_slots);
    PJ(o, p, ctx_checkpoints);
    PJ(o, p, kv_unified_per_slot);
    PJ(o, p, checkpoint_min_step);
    PJ(o, p, cache_ram);
    PJ(o, p, cache_ram_set);
    PJ(o, p, connect);
    PJ(o, p, connect_code);
    PJ(o, p, path);
    PJ(o, p, api_prefix);
    PJ(o, p, chat_template);
    PJ(o, p, hosts);
    PJ(o, p, use_jinja);
    PJ(o, p, cors_origins);
    PJ(o, p, cors_methods);
    PJ(o, p, cors_headers);
    PJ(o, p, cors_credentials);
    PJ(o, p, cors_origins_set);
    PJ(o, p, allowed_hosts);
    PJ(o, p, use_chat_template);
    PJ(o, p, skip_chat_parsing);
    PJ(o, p, reasoning_format);
    PJ(o, p, reasoning);
    PJ(o, p, prefill_assistant);
    PJ(o, p, sleep_idle_seconds);
    PJ(o, p, api_keys);
    PJ(o, p, ssl_key_file);
    PJ(o, p, ssl_cert_file);
    PJ(o, p, chat_template_kwargs);
    PJ(o, p, reasoning_preserve);
    PJ(o, p, server_base);
    PJ(o, p, ui);
    PJ(o, p, ui_mcp_proxy);
    PJ(o, p, ui_mcp_proxy_allow_private_urls);
    PJ(o, p, ui_config);
    PJ(o, p, slots);
    PJ(o, p, props);
    PJ(o, p, metrics);
    PJ(o, p, tools);
    PJ(o, p, tools_runtime);
    PJ(o, p, tools_max_concurrent);
    PJ(o, p, allow_unauthenticated_tools);
    PJ(o, p, mcp_servers_config);
    PJ(o, p, mcp_servers_json);
    PJ(o, p, models_dir);
    PJ(o, p, models_preset);
    PJ(o, p, models_max);
    PJ(o, p, models_memory_margin);
    PJ(o, p, models_autoload);
    PJ(o, p, models_preset_hf_repo);
    PJ(o, p, slot_save_path);
    PJ(o, p, media_path);
    PJ(o, p, media_allow_private_urls);
    PJ(o, p, slot_prompt_similarity);
    PJ(o, p, pps);
    PJ(o, p, tgs);
    PJ(o, p, n_pp);
    PJ(o, p, n_tg);
    PJ(o, p, n_pl);
    PJ(o, p, context_files);
    PJ(o, p, chunk_size);
    PJ(o, p, chunk_separator);
    PJ(o, p, junk);
    PJ(o, p, pos);
    PJ(o, p, output_frequency);
    PJ(o, p, save_frequency);
    PJ(o, p, from_chunk);
    PJ(o, p, output_format);
    PJ(o, p, process_output);
    PJ(o, p, ppl);
    PJ(o, p, show_statistics);
    PJ(o, p, parse_special);
    PJ(o, p, pca_batch);
    PJ(o, p, pca_iter);
    PJ(o, p, method);
    PJ(o, p, positive_file);
    PJ(o, p, negative_file);
    PJ(o, p, spm_infill);
    PJ(o, p, batched_bench_output_jsonl);
    PJ(o, p, ids);
    PJ(o, p, stdin);
    PJ(o, p, no_bos);
    PJ(o, p, show_count);
    PJ(o, p, output);
    // Handled like eval_callback above: the record shows whether a callback and its data are set,
    // not which ones they are.
    o.add("load_progress_callback", (const void *) p.load_progress_callback);
    o.add("load_progress_callback_user_data", p.load_progress_callback_user_data);
    PJ(o, p, tts_lang);
    PJ(o, p, tts_voice);
    PJ(o, p, tts_speaker_file);
    PJ(o, p, tts_speaker_text);
    return o.str();
}

#undef PJ

}   // namespace params_json
