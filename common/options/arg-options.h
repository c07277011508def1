// Shared pieces of the option-row files: the registrars of each group of rows (called in table
// order by common_options_register_rows) and the small value helpers their handlers share.
#pragma once

#include "arg.h"

#include <string>

// Rows of the information, CPU, context, batch, cache and prompt options.
void common_options_register_general(common_options_context & ctx);
// Rows of the sampler chain, sampler settings, logit biases, grammars and backend sampling.
void common_options_register_sampling(common_options_context & ctx, const std::string & sampler_chars,
                                      const std::string & sampler_names);
// Rows of pooling, attention, rope and YaRN, KV offload, cache types, evaluation tasks and slots.
void common_options_register_model(common_options_context & ctx);
// Rows of projectors and media, remote backends, loading, NUMA, devices, tensor placement, expert
// cache, GPU layers, split, fitting, metadata overrides, adapters and control vectors.
void common_options_register_devices(common_options_context & ctx);
// The template keyword-argument row, which sits among the server rows.
void common_options_register_chat_kwargs(common_options_context & ctx);
// The template engine, reasoning and chat-template rows, which sit among the server rows.
void common_options_register_chat_reasoning(common_options_context & ctx);

// Rows of the logger switches, the prompt-dump folder and the offline switch.
void common_options_register_logging(common_options_context & ctx);
// Rows of the draft model, draft limits, speculative kinds, n-gram drafters and the removed rows.
void common_options_register_speculative(common_options_context & ctx);
// Rows of the speech, diffusion, training, results and debug programs and the ready-made models.
void common_options_register_tasks(common_options_context & ctx);
// Optimizer id of a name, case-insensitively: 0 "adamw", 1 "sgd", 2 anything else.
int32_t common_optimizer_from_name(const char * name);

// CPU placement values of the main and the draft records: the row sets mask_valid, then reads the
// hexadecimal mask ("invalid cpumask") or the "lo-hi" range (refused with the row's own text).
void common_option_set_cpu_mask(common_cpu_params & cpu, const std::string & value);
void common_option_set_cpu_range(common_cpu_params & cpu, const std::string & value, const char * refusal);

// Name pattern suffix of the expert weights of the feed-forward blocks (a constant text).
extern const char * const common_option_moe_suffix;

// Forgets which record already had its default DRY sequence breakers replaced, so that the
// first breaker of the next parse replaces the defaults again. Called for every table build.
void common_options_reset_breakers();

// Boolean defaults in help texts, as the rows name them.
inline const char * bool_text(bool v) { return v ? "true" : "false"; }
inline const char * enabled_text(bool v) { return v ? "enabled" : "disabled"; }

// Decimal values as the standard text-to-float conversion reads them: leading white space
// skipped, trailing text ignored; "invalid stof argument" without a number and std::out_of_range
// "stof argument out of range" outside the float range.
float common_option_parse_float(const std::string & text);

// Unsigned 32-bit values as the platform's unsigned-long conversion reads them: leading white
// space and a sign accepted (a minus wraps, so "-1" gives 4294967295), trailing text ignored;
// "invalid stoul argument" without digits, std::out_of_range "stoul argument out of range" above
// 32 bits.
uint32_t common_option_parse_ulong(const std::string & text);

// Discussion page of the sliding-window and checkpoint cache settings, linked from their help.
#define TARN_CACHE_INFO_LINK "[(more info)](https://tarnkit.org/discussions/sliding-window-cache)"
