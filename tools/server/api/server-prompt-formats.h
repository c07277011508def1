// Prompts and answers of the infill, rerank and embeddings endpoints: the fill-in-the-middle
// prompt with its extra context, the query-document prompt of rerank, and the two JSON layouts.
#pragma once

#include "base/json.h"
#include "base/server-common.h"
#include "tarn.h"

#include <cstdint>
#include <string>
#include <vector>

struct mtmd_context;
struct mtmd_helper_params;

// Prefix, prompt and suffix in fill-in-the-middle order, trimmed to the batch, with as much of the
// extra context (project header, extra files, current-file marker) as the context leaves room for.
std::vector<tarn_token> format_prompt_infill(const tarn_vocab * vocab, const common_json & input_prefix,
                                             const common_json & input_suffix, const common_json & input_extra,
                                             int32_t n_batch, int32_t n_predict, int32_t n_ctx, bool spm_infill,
                                             const std::vector<tarn_token> & prompt_tokens);

// One left-to-right pass; inserted texts are not scanned again.
std::string rerank_template_substitute(const std::string & tmpl, const std::string & query,
                                       const std::string & document);

// The prompt of one query-document pair; throws std::invalid_argument for media the model cannot
// take.
server_tokens server_rerank_prompt(const tarn_model * model, const tarn_vocab * vocab, mtmd_context * mctx,
                                   const std::string & query, const std::string & document,
                                   const std::vector<std::vector<uint8_t>> & query_files,
                                   const std::vector<std::vector<uint8_t>> & document_files,
                                   const mtmd_helper_params * media_params);

// Results carry "index", "score" and "tokens_evaluated"; sorted by score, cut to top_n.
common_json server_rerank_response_json(const common_json & request, const std::string & model_name,
                                        const std::vector<common_json> & results, bool bare_array,
                                        const std::vector<std::string> & documents, int32_t top_n);

// Results carry "embedding" and "tokens_evaluated".
common_json server_embeddings_response_json(const common_json & request, const std::string & model_name,
                                            const std::vector<common_json> & results, bool use_base64);
