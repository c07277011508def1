// Preparing a chat request for generation: the templates applied to the request, the result
// turned into the per-request record with token ids for what sampling needs, and the hand-off of
// that record's grammar settings to sampling; also texts with token ids built from tokens, and
// the cutting of prompt tokens into one segment per message by the role markers.
#pragma once

#include "chat-params.h"
#include "chat-stream.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct common_chat_templates;

struct common_chat_prepare_options {
    bool echo = false;    // the request echoes the prompt
    bool debug = false;   // trace output parses
};

// A new prepared record. With a vocabulary the preserved tokens, single-token trigger words, the
// generation prompt and the role markers get their token ids. Errors of template application and
// trigger resolution propagate; a null set is fatal.
common_chat_msg_stream common_chat_prepare_request(const common_chat_templates * tmpls, const struct tarn_vocab * vocab,
                                                   const common_chat_inputs & inputs,
                                                   const common_chat_prepare_options & options);

// Appends one token's piece with its id (then -1 for the piece's further bytes); an empty piece
// changes nothing.
void common_token_text_append(common_token_text & record, const std::string & piece, int32_t id);

// The text with the ids of its tokens when their pieces rebuild it exactly (a leading
// white-space piece the text does not start with is left out), else -1 for every byte.
common_token_text common_token_text_from_text(const struct tarn_vocab * vocab, const std::string & text);
// The same over given ids and their pieces.
common_token_text common_token_text_from_pieces(const std::string & text, const std::vector<int32_t> & ids,
                                                const std::vector<std::string> & pieces);

// Tokens from a role marker up to the next marker (or the end).
struct common_chat_role_segment {
    int32_t role = 0;
    size_t start = 0;
    size_t length = 0;
};

// One segment per marker occurrence in the tokens; media chunks (start -> token count) are
// skipped whole and never matched. Tokens before the first marker belong to no segment.
std::vector<common_chat_role_segment> common_chat_role_segments(const std::vector<common_chat_role_marker> & markers,
                                                                const std::vector<int32_t> & tokens,
                                                                const std::map<size_t, size_t> & media_chunks);
