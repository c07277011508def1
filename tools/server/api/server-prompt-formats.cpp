/*
 * Turns infill and rerank inputs into token sequences, and rerank and embedding results into JSON
 * answers. The infill path tokenises both sides of the gap, trims them to shares of the batch,
 * adds the marker tokens after the trimming and finally puts as much extra context in front as the
 * budget allows. The rerank path fills the model's own template when there is one and otherwise
 * joins two token lists with the vocabulary's special tokens. Both answer builders add up the
 * evaluated tokens of their results and share one envelope, except for the bare rerank array.
 */
#include "server-prompt-formats.h"

#include "base/common-tokens.h"
#include "base/server-log.h"
#include "base/server-json-value.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

std::vector<tarn_token> text_tokens(const tarn_vocab * vocab, const std::string & text) {
    return common_text_to_tokens(vocab, text, false, false);
}

void append(std::vector<tarn_token> & out, const std::vector<tarn_token> & ids) {
    out.insert(out.end(), ids.begin(), ids.end());
}

// The list envelope of the rerank and embeddings answers: the model asked for (or served), the
// tokens evaluated as usage, and the items under `key`.
common_json list_response(const common_json & request, const std::string & model_name, int64_t n_tokens,
                          const char * key, common_json items) {
    common_json out = common_json::object();
    out["model"] = json_value_or_default(request, "model", model_name);
    out["object"] = "list";
    common_json usage = common_json::object();
    usage["prompt_tokens"] = n_tokens;
    usage["total_tokens"] = n_tokens;
    out["usage"] = usage;
    out[key] = std::move(items);
    return out;
}

}   // namespace

// The result reads: kept extra tokens, BOS if the vocabulary asks for it, prefix marker, prefix,
// prompt, suffix marker, suffix, middle marker. With spm_infill the suffix block comes before the
// prefix block. The prompt itself is not trimmed; a longer one only shrinks the suffix share.
std::vector<tarn_token> format_prompt_infill(const tarn_vocab * vocab, const common_json & input_prefix,
                                             const common_json & input_suffix, const common_json & input_extra,
                                             int32_t n_batch, int32_t n_predict, int32_t n_ctx, bool spm_infill,
                                             const std::vector<tarn_token> & prompt_tokens) {
    std::vector<tarn_token> prefix = tokenize_mixed(vocab, input_prefix, false, false);
    std::vector<tarn_token> suffix = tokenize_mixed(vocab, input_suffix, false, false);

    const tarn_token fim_rep = tarn_vocab_fim_rep(vocab);
    const tarn_token fim_sep = tarn_vocab_fim_sep(vocab);

    // The fixed texts are tokenised per call: the vocabulary may differ between calls.
    std::vector<tarn_token> extra;
    // A negative n_ctx must not reach the cast, where it would turn into a huge size.
    extra.reserve(n_ctx > 0 ? (size_t) n_ctx : 0);
    if (fim_rep != TARN_TOKEN_NULL) {
        extra.push_back(fim_rep);
        append(extra, text_tokens(vocab, "myproject\n"));
    }
    // An input_extra that is not an array is ignored, which leaves at most the project header and
    // the current-file marker in the list.
    if (input_extra.is_array()) {
        for (const auto & chunk : input_extra) {
            const std::string text = json_value_or_default(chunk, "text", std::string());
            const std::string filename = json_value_or_default(chunk, "filename", std::string("tmp"));
            // Without a separator token a plain text divider sets the chunks apart, and the
            // filename is not written.
            if (fim_sep == TARN_TOKEN_NULL) {
                append(extra, text_tokens(vocab, "\n\n--- snippet ---\n\n"));
            } else {
                extra.push_back(fim_sep);
                append(extra, text_tokens(vocab, filename + "\n"));
            }
            append(extra, text_tokens(vocab, text));
        }
    }
    // This has to stay the last part of the list: the cut further down keeps the tail, so the
    // marker is the last thing to be dropped.
    if (fim_sep != TARN_TOKEN_NULL) {
        // marks the current file
        extra.push_back(fim_sep);
        append(extra, text_tokens(vocab, "filename\n"));
    }

    const int32_t n_prompt = (int32_t) prompt_tokens.size();
    // The prefix may take three quarters of the batch, the suffix one quarter less the prompt and
    // 2. With n_batch 2048 and a prompt of 10 tokens that is at most 3 * 512 = 1536 prefix and 512
    // - 12 = 500 suffix tokens. A prompt of 510 tokens or more leaves no suffix, and the max keeps
    // the count from going negative.
    const int32_t n_prefix_take = std::min<int32_t>((int32_t) prefix.size(), 3 * (n_batch / 4));
    const int32_t n_suffix_take =
        std::min<int32_t>((int32_t) suffix.size(), std::max<int32_t>(0, n_batch / 4 - (2 + n_prompt)));
    SRV_DBG("n_prefix_take = %d, n_suffix_take = %d, total = %d\n", n_prefix_take, n_suffix_take,
            n_prefix_take + n_suffix_take);

    // The prefix loses tokens at its front and the suffix at its back, so the text next to the gap
    // is what remains. Neither count exceeds the size of its list, so resize only shrinks.
    prefix.erase(prefix.begin(), prefix.begin() + ((int32_t) prefix.size() - n_prefix_take));
    suffix.resize(n_suffix_take);

    // The markers go in after the trimming; added earlier, the prefix marker would be the first
    // token to be cut.
    prefix.insert(prefix.begin(), tarn_vocab_fim_pre(vocab));
    append(prefix, prompt_tokens);
    suffix.insert(suffix.begin(), tarn_vocab_fim_suf(vocab));

    // A copy, because BOS and the extra context are inserted into it. The reference below names
    // the other list, so the append at the end does not read from the vector it grows.
    std::vector<tarn_token> inp = spm_infill ? suffix : prefix;
    const std::vector<tarn_token> & end = spm_infill ? prefix : suffix;

    if (tarn_vocab_get_add_bos(vocab)) {
        inp.insert(inp.begin(), tarn_vocab_bos(vocab));
    }

    // Room is what the context has left after one batch and twice the prediction length: with
    // n_ctx 8192, n_batch 2048 and n_predict 128 it is 8192 - 2048 - 256 = 5888 tokens. When the
    // extra list is longer, its earliest tokens are dropped.
    const int32_t n_extra_take =
        std::min<int32_t>(std::max<int32_t>(0, n_ctx - n_batch - 2 * n_predict), (int32_t) extra.size());
    SRV_DBG("extra: n_ctx = %d, n_extra_take = %d, n_extra = %d\n", n_ctx, n_extra_take, (int32_t) extra.size());
    inp.insert(inp.begin(), extra.end() - n_extra_take, extra.end());

    append(inp, end);
    inp.push_back(tarn_vocab_fim_mid(vocab));
    return inp;
}

// Tests for a placeholder at each position and otherwise copies one character, so unknown braces
// pass through unchanged. Near the end of the template compare looks at fewer characters than the
// placeholder has, which simply counts as no match. With the template "{query}|{document}", the
// query "{document}" and the document "x", the result is "{document}|x".
std::string rerank_template_substitute(const std::string & tmpl, const std::string & query,
                                       const std::string & document) {
    static const std::string q = "{query}";
    static const std::string d = "{document}";
    std::string out;
    size_t i = 0;
    while (i < tmpl.size()) {
        if (tmpl.compare(i, q.size(), q) == 0) {
            out += query;
            i += q.size();
        } else if (tmpl.compare(i, d.size(), d) == 0) {
            out += document;
            i += d.size();
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

// Media needs both a multimodal context and a rerank template, and is refused before any
// tokenising if either is lacking. Without a template the query and document are tokenised
// separately and joined by special tokens.
server_tokens server_rerank_prompt(const tarn_model * model, const tarn_vocab * vocab, mtmd_context * mctx,
                                   const std::string & query, const std::string & document,
                                   const std::vector<std::vector<uint8_t>> & query_files,
                                   const std::vector<std::vector<uint8_t>> & document_files,
                                   const mtmd_helper_params * media_params) {
    const bool has_media = !query_files.empty() || !document_files.empty();
    if (has_media && mctx == nullptr) {
        throw std::invalid_argument("multimodal rerank input requires --mmproj");
    }
    const char * tmpl = tarn_model_chat_template(model, "rerank");
    if (tmpl != nullptr) {
        std::string q = query;
        std::string d = document;
        // One marker per file, placed after the query text; the document gets its own in the same
        // way.
        for (size_t i = 0; i < query_files.size(); i++) {
            q += server_media_marker();
        }
        for (size_t i = 0; i < document_files.size(); i++) {
            d += server_media_marker();
        }
        const std::string text = rerank_template_substitute(tmpl, q, d);
        if (has_media) {
            // Query files come first, then document files, which matches the order of the markers
            // in the text when the template has {query} ahead of {document}.
            std::vector<std::vector<uint8_t>> files = query_files;
            files.insert(files.end(), document_files.begin(), document_files.end());
            return tokenize_prompt_with_media(mctx, text, files, media_params, false);
        }
        server_tokens out;
        server_tokens parsed = parse_prompt_input(vocab, mctx, common_json(text), false, true, media_params);
        server_tokens_push_back_tokens(out, parsed);
        return out;
    }
    if (has_media) {
        throw std::invalid_argument("multimodal rerank input requires a model with a rerank chat template");
    }
    const auto q =
        server_tokens_get_text_tokens(parse_prompt_input(vocab, mctx, common_json(query), false, false, media_params));
    const auto d = server_tokens_get_text_tokens(
        parse_prompt_input(vocab, mctx, common_json(document), false, false, media_params));
    // A vocabulary without an end token uses its separator in that place.
    tarn_token eos = tarn_vocab_eos(vocab);
    if (eos == TARN_TOKEN_NULL) {
        eos = tarn_vocab_sep(vocab);
    }
    // With all three vocabulary flags set the layout is BOS, query, EOS, SEP, document, EOS; each
    // flag that is off drops its token.
    std::vector<tarn_token> ids;
    if (tarn_vocab_get_add_bos(vocab)) {
        ids.push_back(tarn_vocab_bos(vocab));
    }
    append(ids, q);
    if (tarn_vocab_get_add_eos(vocab)) {
        ids.push_back(eos);
    }
    if (tarn_vocab_get_add_sep(vocab)) {
        ids.push_back(tarn_vocab_sep(vocab));
    }
    append(ids, d);
    if (tarn_vocab_get_add_eos(vocab)) {
        ids.push_back(eos);
    }
    return server_tokens(ids, false);
}

// The bare array uses "score" as its key, can carry the document texts and has no usage block; the
// enveloped form uses "relevance_score" and ignores return_text.
common_json server_rerank_response_json(const common_json & request, const std::string & model_name,
                                        const std::vector<common_json> & results, bool bare_array,
                                        const std::vector<std::string> & documents, int32_t top_n) {
    const char * score_key = bare_array ? "score" : "relevance_score";
    const bool return_text = bare_array && json_value_or_default(request, "return_text", false);
    std::vector<std::pair<double, common_json>> items;
    int64_t n_tokens = 0;
    for (const auto & r : results) {
        const int32_t index = json_value_or_default(r, "index", (int32_t) 0);
        const double score = json_value_or_default(r, "score", 0.0);
        common_json item = common_json::object();
        item["index"] = index;
        item[score_key] = score;
        // The index comes from the result, so it is checked against the document list before it is
        // used; an item outside the range just has no text.
        if (return_text && index >= 0 && (size_t) index < documents.size()) {
            item["text"] = documents[(size_t) index];
        }
        // Counted before the cut, so usage covers the documents that top_n leaves out too.
        n_tokens += json_value_or_default(r, "tokens_evaluated", (int32_t) 0);
        items.emplace_back(score, std::move(item));
    }
    // Equal scores keep the order of the results: scores 0.2, 0.9, 0.9 for indices 0, 1, 2 with
    // top_n 2 give indices 1 and 2.
    std::stable_sort(items.begin(), items.end(), [](const auto & a, const auto & b) { return a.first > b.first; });
    // A negative top_n counts as zero and gives an empty list; without the max the cast would make
    // it huge and keep everything.
    const size_t keep = std::min(items.size(), (size_t) std::max<int32_t>(0, top_n));
    common_json arr = common_json::array();
    for (size_t i = 0; i < keep; i++) {
        arr.push_back(std::move(items[i].second));
    }
    if (bare_array) {
        return arr;
    }
    return list_response(request, model_name, n_tokens, "results", std::move(arr));
}

// The "index" of an item is its position in the results, so the caller must pass them in the order
// of the inputs.
common_json server_embeddings_response_json(const common_json & request, const std::string & model_name,
                                            const std::vector<common_json> & results, bool use_base64) {
    common_json data = common_json::array();
    int64_t n_tokens = 0;
    for (size_t i = 0; i < results.size(); i++) {
        const common_json & r = results[i];
        common_json item = common_json::object();
        if (use_base64) {
            const std::vector<float> values = r.at("embedding").get<std::vector<float>>();
            std::vector<uint8_t> bytes(values.size() * sizeof(float));
            // An empty vector may hand out a null pointer, which memcpy must not get even for zero
            // bytes. Otherwise the floats are copied as raw bytes in the machine's own byte order:
            // three 4-byte floats give 12 bytes, or 16 base64 characters.
            if (!values.empty()) {
                std::memcpy(bytes.data(), values.data(), bytes.size());
            }
            item["embedding"] = base64_encode(bytes.data(), bytes.size(), 0);
            item["index"] = i;
            item["object"] = "embedding";
            item["encoding_format"] = "base64";
        } else {
            item["embedding"] = r.contains("embedding") ? common_json(r.at("embedding")) : common_json();
            item["index"] = i;
            item["object"] = "embedding";
        }
        n_tokens += json_value_or_default(r, "tokens_evaluated", (int32_t) 0);
        data.push_back(std::move(item));
    }
    return list_response(request, model_name, n_tokens, "data", std::move(data));
}
