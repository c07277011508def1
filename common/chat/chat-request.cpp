/*
 * Turns a chat request into a prepared stream record and cuts prompt tokens into message segments.
 * Applying the templates gives text-level parameters, which are moved into the record; with a
 * vocabulary, the generation prompt, preserved tokens, triggers and role markers also get token
 * ids. The record later copies its grammar settings into the sampling parameters, while its role
 * markers are what the segment search matches against prompt tokens. Texts with ids keep one id
 * slot per byte, so a byte offset indexes both the text and its ids.
 */
#include "chat-request.h"

#include "chat-apply.h"
#include "chat-templates.h"
#include "params/common-params.h"
#include "base/common-tokens.h"
#include "nabla.h"
#include "sampling/sampler-triggers.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

// The grammar kind of a request's tool-call grammar ("grammar_type": "tool_calls").
constexpr int32_t GRAMMAR_KIND_TOOL_CALLS = 3;

}   // namespace

// The id goes on the piece's first byte: appending "abc" with id 7 adds 7, -1, -1. This keeps the
// id list either empty or exactly as long as the text.
void common_token_text_append(common_token_text & record, const std::string & piece, int32_t id) {
    if (piece.empty()) {
        return;
    }
    // Text that came without ids gets -1 for its existing bytes first; otherwise the new id would
    // land at index 0 instead of at its own byte offset.
    if (record.tokens.empty() && !record.text.empty()) {
        record.tokens.assign(record.text.size(), -1);
    }
    record.tokens.push_back(id);
    record.tokens.insert(record.tokens.end(), piece.size() - 1, -1);
    record.text += piece;
}

common_token_text common_token_text_from_pieces(const std::string & text, const std::vector<int32_t> & ids,
                                                const std::vector<std::string> & pieces) {
    common_token_text out;
    for (size_t i = 0; i < ids.size() && i < pieces.size(); ++i) {
        const std::string & piece = pieces[i];
        // A tokenizer may put white space in front that the text lacks. For "hi" with pieces " "
        // and "hi" the first is dropped and the rest matches; a single piece " hi" is dropped
        // whole, so the comparison below fails and the ids are given up.
        if (i == 0 && !piece.empty() && std::isspace((unsigned char) piece[0]) &&
            !(!text.empty() && std::isspace((unsigned char) text[0]))) {
            continue;
        }
        common_token_text_append(out, piece, ids[i]);
    }
    // Ids are kept on an exact match alone, since any difference would shift them against the
    // bytes. Lists of unequal length stop at the shorter one and are judged by this same test.
    if (out.text == text) {
        return out;
    }
    return common_token_text(text);
}

common_token_text common_token_text_from_text(const struct tarn_vocab * vocab, const std::string & text) {
    const std::vector<tarn_token> ids = common_text_to_tokens(vocab, text, false, true);
    std::vector<std::string> pieces;
    pieces.reserve(ids.size());
    for (tarn_token id : ids) {
        pieces.push_back(common_token_to_text(vocab, id, true));
    }
    return common_token_text_from_pieces(text, ids, pieces);
}

common_chat_msg_stream common_chat_prepare_request(const common_chat_templates * tmpls, const struct tarn_vocab * vocab,
                                                   const common_chat_inputs & inputs,
                                                   const common_chat_prepare_options & options) {
    NABLA_ASSERT(tmpls != nullptr);
    common_chat_msg_stream rec;
    common_chat_params params = common_chat_templates_apply(tmpls, inputs);

    rec.prepared = true;
    rec.prompt = std::move(params.prompt);
    rec.message.role = "assistant";
    rec.grammar = std::move(params.grammar);
    rec.grammar_lazy = params.grammar_lazy;
    rec.additional_stops = std::move(params.additional_stops);
    // Copied rather than moved, because the parser parameters below read the same string again.
    rec.generation_prompt = params.generation_prompt;
    rec.thinking_start_tag = std::move(params.thinking_start_tag);
    rec.thinking_end_tags = std::move(params.thinking_end_tags);
    rec.parser_params.format = params.format;
    rec.parser_params.generation_prompt = vocab != nullptr
                                              ? common_token_text_from_text(vocab, params.generation_prompt)
                                              : common_token_text(params.generation_prompt);
    rec.parser_params.debug = options.debug;
    rec.parser = std::move(params.parser);
    rec.role_markers = std::move(params.role_markers);

    if (vocab != nullptr) {
        // The resolvers write into sampling parameters, so a scratch object takes their results
        // before they move into the record.
        common_sampling_params sparams;
        sparams.grammar_lazy = params.grammar_lazy;
        common_preserved_tokens_resolve(sparams, vocab, params.preserved_tokens);
        common_grammar_triggers_resolve(sparams, vocab, std::move(params.grammar_triggers));
        rec.preserved_tokens = std::move(sparams.preserved_tokens);
        rec.grammar_triggers = std::move(sparams.grammar_triggers);
        // Segment search compares token ids, so a marker left without them is skipped there.
        for (auto & marker : rec.role_markers) {
            marker.tokens = common_text_to_tokens(vocab, marker.text, false, true);
        }
    } else {
        rec.grammar_triggers = std::move(params.grammar_triggers);
    }

    // Parsing the still empty output covers the generation prompt, so the record starts with
    // whatever message text the prompt already holds. This has to follow the setup of the parser
    // and its parameters. With echo the message keeps just its role.
    if (inputs.continue_final != COMMON_CHAT_CONTINUE_FINAL_NONE && !options.echo) {
        rec.message = common_chat_peg_parse(rec.parser, rec.accumulated, true, rec.parser_params);
    }
    return rec;
}

// An unprepared record changes nothing, and an empty grammar leaves the caller's grammar in place.
// The lazy flag and generation prompt are overwritten, while preserved tokens and triggers are
// added to those already there.
void common_chat_msg_stream::apply_to_sampling(common_sampling_params & sparams) const {
    if (!prepared) {
        return;
    }
    if (!grammar.empty()) {
        sparams.grammar.type = GRAMMAR_KIND_TOOL_CALLS;
        sparams.grammar.text = grammar;
    }
    sparams.grammar_lazy = grammar_lazy;
    sparams.generation_prompt = generation_prompt;
    sparams.preserved_tokens.insert(preserved_tokens.begin(), preserved_tokens.end());
    sparams.grammar_triggers.insert(sparams.grammar_triggers.end(), grammar_triggers.begin(), grammar_triggers.end());
}

std::vector<common_chat_role_segment> common_chat_role_segments(const std::vector<common_chat_role_marker> & markers,
                                                                const std::vector<int32_t> & tokens,
                                                                const std::map<size_t, size_t> & media_chunks) {
    std::vector<std::pair<int32_t, size_t>> found;   // (role, position)
    auto media = media_chunks.begin();
    size_t pos = 0;
    while (pos < tokens.size()) {
        // Drops chunks whose start was already passed, such as one lying inside an earlier chunk,
        // so the iterator cannot get stuck on them.
        while (media != media_chunks.end() && media->first < pos) {
            ++media;
        }
        if (media != media_chunks.end() && media->first == pos) {
            pos += media->second;
            ++media;
            continue;
        }
        for (const auto & marker : markers) {
            const size_t n = marker.tokens.size();
            // a marker without tokens (no vocabulary) would match everywhere
            if (n == 0 || n > tokens.size() - pos) {
                continue;
            }
            // The first marker in list order wins, so when one marker is a prefix of another their
            // order decides the role.
            if (std::equal(marker.tokens.begin(), marker.tokens.end(), tokens.begin() + (std::ptrdiff_t) pos)) {
                found.emplace_back(marker.role, pos);
                break;
            }
        }
        ++pos;
    }
    std::vector<common_chat_role_segment> segments;
    segments.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        // With 10 tokens and markers at 2 and 6, the segments are start 2 length 4 and start 6
        // length 4; media tokens in between count towards the length.
        const size_t next = i + 1 < found.size() ? found[i + 1].second : tokens.size();
        segments.push_back({found[i].first, found[i].second, next - found[i].second});
    }
    return segments;
}
