// mtmd_tokenize: the prompt is cut at its media markers, lazy bitmaps are expanded into their
// items, adjacent video frames are paired when the vision encoder merges frames, and every part
// becomes text tokens or the chunks of its medium, with the prompt's BOS and EOS around them all.
#include "mtmd-tokenizer.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"

#include <climits>
#include <exception>
#include <stdexcept>
#include <utility>

// Tokenizes in one pass where possible: the buffer is sized by the text's bytes, and only if the
// tokenizer answers with a negative count is it resized to that count and the call repeated.
// Throws when the text or its result does not fit 32 bits.
std::vector<tarn_token> mtmd_tokenize_text(const tarn_vocab * vocab, const std::string & text, bool add_special,
                                           bool parse_special) {
    // tarn_tokenize takes a 32-bit length; a longer text cannot give a 32-bit count either
    if (text.size() > (size_t) INT32_MAX - 2) {
        throw std::runtime_error(
            "Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // Room for one token per byte, plus two for BOS and EOS when special tokens are asked for. The
    // length check above leaves just enough headroom for the size to fit an int32_t.
    std::vector<tarn_token> result(text.size() + 2 * (size_t) add_special);
    int32_t n_tokens = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), result.data(), (int32_t) result.size(),
                                     add_special, parse_special);
    // This value marks an overflow and has to be handled before the negation below, since it has
    // no positive counterpart in 32 bits.
    if (n_tokens == INT32_MIN) {
        throw std::runtime_error(
            "Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // A negative result is the needed size with its sign flipped: -12 means 12 tokens. The second
    // call must then return exactly that number.
    if (n_tokens < 0) {
        result.resize((size_t) - (int64_t) n_tokens);
        const int32_t check = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), result.data(),
                                            (int32_t) result.size(), add_special, parse_special);
        NABLA_ASSERT(check == -n_tokens);
    } else {
        result.resize((size_t) n_tokens);
    }
    return result;
}

// Copies the text by its given length, so it need not end in a zero byte. Of the bitmaps only the
// pointers are copied; the caller must keep them alive while the tokenizer works.
mtmd_tokenizer::mtmd_tokenizer(mtmd_context * ctx, const mtmd_input_text & text, const mtmd_bitmap ** bitmaps,
                               size_t n_bitmaps) :
    ctx(ctx),
    input_text(text.text != nullptr ? std::string(text.text, text.length) : std::string()),
    add_special(text.add_special), parse_special(text.parse_special), vocab(ctx->vocab),
    bitmaps(bitmaps, bitmaps + n_bitmaps) {}

// Cuts the prompt into parts, giving the bitmaps to the markers in order. With the marker "<m>",
// the text "a<m><m>b" becomes "a", bitmap 0, bitmap 1, "b"; no empty text part arises between the
// two markers. Markers and bitmaps must match in number, otherwise it throws.
void mtmd_tokenizer::split_at_markers() {
    const std::string & marker = ctx->media_marker;
    // An empty marker would be found at every position without moving the search forward, so the
    // loop would not advance past it.
    if (marker.empty()) {
        throw std::runtime_error("the context has no media marker");
    }
    size_t k = 0;
    // Catches too many markers and null bitmaps as they are met. Too few markers show only at the
    // end and are caught by the count below.
    auto add_media_part = [&]() {
        if (k >= bitmaps.size()) {
            throw std::runtime_error(mtmd_string_format(
                "number of media markers in text (%zu) exceeds number of bitmaps (%zu)", k + 1, bitmaps.size()));
        }
        if (bitmaps[k] == nullptr) {
            throw std::runtime_error(mtmd_string_format("bitmap %zu is null", k));
        }
        parts.push_back({std::string(), bitmaps[k], false});
        k++;
    };
    size_t start = 0;
    while (start < input_text.size()) {
        const size_t at = input_text.find(marker, start);
        const size_t end = at == std::string::npos ? input_text.size() : at;
        if (end > start) {
            // The caller's choice about special tokens applies to prompt text only; texts that
            // come from the context are parsed with special tokens on.
            parts.push_back({input_text.substr(start, end - start), nullptr, parse_special});
        }
        if (at == std::string::npos) {
            break;
        }
        add_media_part();
        start = at + marker.size();
    }
    size_t n_media = 0;
    for (const mtmd_input_part & p : parts) {
        n_media += p.bitmap != nullptr ? 1 : 0;
    }
    if (n_media != bitmaps.size()) {
        throw std::runtime_error(mtmd_string_format(
            "number of media markers in text (%zu) does not match number of bitmaps (%zu)", n_media, bitmaps.size()));
    }
}

// Replaces each part that has a lazy callback by the items the callback returns, in order, and
// leaves the other parts as they are. Items are not expanded again. For one pair of vision and
// audio projectors, the audio items of a video are also registered as a soundtrack, which
// add_audio later looks up by bitmap pointer.
void mtmd_tokenizer::expand_lazy_bitmaps() {
    const bool lfm3_pair = ctx->model_v && ctx->model_a && ctx->model_v->proj_type == PROJECTOR_TYPE_LFM3VL &&
                           ctx->model_a->proj_type == PROJECTOR_TYPE_LFM3A;
    std::vector<mtmd_input_part> expanded;
    for (mtmd_input_part & part : parts) {
        const mtmd_bitmap * lazy = part.bitmap;
        if (lazy == nullptr || lazy->lazy_callback == nullptr) {
            expanded.push_back(std::move(part));
            continue;
        }
        MTMD_LOG_DEBUG("%s: expanding lazy bitmap\n", "expand_lazy_bitmaps");
        if (lazy->is_video && !ctx->vid_beg.empty()) {
            expanded.push_back({ctx->vid_beg, nullptr, true});
        }
        std::vector<const mtmd_bitmap *> pieces;
        // The callback is asked for items 0, 1, 2 and so on until it returns -1. A result of -2
        // aborts, 0 delivers an item, and any other value skips that index.
        for (int32_t i = 0;; i++) {
            if (i == INT32_MAX) {
                throw std::runtime_error("lazy callback returned too many items");
            }
            mtmd_bitmap * bitmap_out = nullptr;
            char * text_out = nullptr;
            const int32_t r = lazy->lazy_callback(i, lazy->lazy_user_data, &bitmap_out, &text_out);
            // whatever the result, what the callback handed over is ours to free
            if (bitmap_out != nullptr) {
                owned_bitmaps.emplace_back(bitmap_out);
            }
            if (text_out != nullptr) {
                owned_texts.emplace_back(text_out);
            }
            if (bitmap_out != nullptr && text_out != nullptr) {
                throw std::runtime_error("lazy callback cannot return both bitmap and text");
            }
            if (r == -1) {
                break;
            }
            if (r == -2) {
                throw std::runtime_error("lazy callback returned error");
            }
            if (r != 0) {
                continue;
            }
            if (bitmap_out != nullptr) {
                expanded.push_back({std::string(), bitmap_out, false});
                MTMD_LOG_DEBUG("%s: lazy callback returned bitmap with dimensions %d x %d\n", "expand_lazy_bitmaps",
                               (int) bitmap_out->nx, (int) bitmap_out->ny);
                if (lazy->is_video && bitmap_out->is_audio && lfm3_pair) {
                    pieces.push_back(bitmap_out);
                }
            } else if (text_out != nullptr) {
                expanded.push_back({std::string(text_out), nullptr, parse_special});
                MTMD_LOG_DEBUG("%s: lazy callback returned text: %s\n", "expand_lazy_bitmaps", text_out);
            }
        }
        if (lazy->is_video && !ctx->vid_end.empty()) {
            expanded.push_back({ctx->vid_end, nullptr, true});
        }
        if (!pieces.empty()) {
            const size_t index = soundtracks.size();
            // The map stores an index rather than a pointer, since the vector of soundtracks may
            // move its elements as it grows. It is filled before the pieces are moved into the
            // group.
            for (const mtmd_bitmap * p : pieces) {
                soundtrack_of[p] = index;
            }
            soundtracks.push_back({std::move(pieces), nullptr, 0, 0});
        }
    }
    parts = std::move(expanded);
}

// Gives one group for each media part, in order, and removes the second part of every merged pair,
// so that parts and groups stay in step for tokenize. With five equal frames and n_merge 2, the
// groups are (0, 1), (2, 3) and (4), and three parts remain.
std::vector<std::vector<const mtmd_bitmap *>> mtmd_tokenizer::mtmd_group_mergeable_bitmaps(int32_t n_merge) {
    std::vector<std::vector<const mtmd_bitmap *>> groups;
    for (size_t p = 0; p < parts.size(); p++) {
        const mtmd_bitmap * a = parts[p].bitmap;
        if (a == nullptr) {
            continue;
        }
        // Only direct neighbours can pair up; a text part between two frames keeps them apart.
        const mtmd_bitmap * b = p + 1 < parts.size() ? parts[p + 1].bitmap : nullptr;
        // Both frames must allow merging and have the same size, and audio is left out.
        if (b != nullptr && n_merge > 1 && a->mergeable && b->mergeable && !a->is_audio && !b->is_audio &&
            a->nx == b->nx && a->ny == b->ny) {
            MTMD_LOG_DEBUG("%s: merging 2 frames at part index %zu and %zu\n", "mtmd_group_mergeable_bitmaps", p,
                           p + 1);
            groups.push_back({a, b});
            // After the erase, the next index is the part behind the pair, so a merged frame is
            // not considered again.
            parts.erase(parts.begin() + (std::ptrdiff_t)(p + 1));
        } else {
            MTMD_LOG_DEBUG("%s: no merging for part index %zu\n", "mtmd_group_mergeable_bitmaps", p);
            groups.push_back({a});
        }
    }
    return groups;
}

// Appends to the last chunk if it is text and opens a new one otherwise, so text chunks do not
// follow each other directly. An empty list adds nothing, which lets callers pass separator arrays
// that a projector leaves unset.
void mtmd_tokenizer::add_text_tokens(const std::vector<tarn_token> & tokens) {
    if (tokens.empty()) {
        return;
    }
    if (!chunks.empty() && chunks.back().type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        std::vector<tarn_token> & last = chunks.back().tokens_text;
        last.insert(last.end(), tokens.begin(), tokens.end());
        return;
    }
    mtmd_input_chunk chunk;
    chunk.type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    chunk.tokens_text = tokens;
    chunks.push_back(std::move(chunk));
}

void mtmd_tokenizer::add_text(const std::string & text, bool parse_special) {
    if (vocab == nullptr) {
        throw std::runtime_error("tarn_vocab is not provided");
    }
    MTMD_LOG_DEBUG("%s: %s\n", "add_text", text.c_str());
    // Special tokens are off for each single text; add_special_tokens puts BOS and EOS around the
    // whole prompt once, instead of around every part.
    add_text_tokens(mtmd_tokenize_text(vocab, text, false, parse_special));
}

// Sends a group to the method for its medium and passes on the result, where anything but 0 stops
// tokenize. Voices are tested first, so precomputed embeddings do not reach the audio
// preprocessor. Only pictures may come as a pair.
int32_t mtmd_tokenizer::add_media(const std::vector<const mtmd_bitmap *> & group) {
    NABLA_ASSERT(!group.empty());
    const mtmd_bitmap * first = group[0];
    if (first->is_precomputed) {
        NABLA_ASSERT(group.size() == 1);
        return add_voice(first);
    }
    if (first->is_audio) {
        NABLA_ASSERT(group.size() == 1);
        return add_audio(first);
    }
    return add_image(group);
}

// Must run after all parts are in place, because it works on the first and last chunk. A token
// joins a text chunk at its end of the prompt; if media stands there, or there are no chunks, it
// gets a text chunk of its own.
void mtmd_tokenizer::add_special_tokens() {
    if (vocab == nullptr || !add_special) {
        return;
    }
    auto text_chunk = [](tarn_token id) {
        mtmd_input_chunk chunk;
        chunk.type = MTMD_INPUT_CHUNK_TYPE_TEXT;
        chunk.tokens_text = {id};
        return chunk;
    };
    if (tarn_vocab_get_add_bos(vocab)) {
        const tarn_token bos = tarn_vocab_bos(vocab);
        if (chunks.empty() || chunks.front().type != MTMD_INPUT_CHUNK_TYPE_TEXT) {
            chunks.insert(chunks.begin(), text_chunk(bos));
        } else {
            std::vector<tarn_token> & first = chunks.front().tokens_text;
            first.insert(first.begin(), bos);
        }
    }
    if (tarn_vocab_get_add_eos(vocab)) {
        const tarn_token eos = tarn_vocab_eos(vocab);
        if (chunks.empty() || chunks.back().type != MTMD_INPUT_CHUNK_TYPE_TEXT) {
            chunks.push_back(text_chunk(eos));
        } else {
            chunks.back().tokens_text.push_back(eos);
        }
    }
}

// The order of the steps matters: lazy bitmaps need the parts from the split, and pairing must see
// the expanded frames. Each media part then takes the next group. The output is written only at
// the very end, so a failed run leaves it as it was.
int32_t mtmd_tokenizer::tokenize(mtmd_input_chunks & output) {
    split_at_markers();
    expand_lazy_bitmaps();
    // Without a vision model nothing is paired, and any picture is then refused in add_image.
    const int32_t n_merge = ctx->model_v ? mtmd_model_max_merge_batch(*ctx->model_v) : 1;
    const std::vector<std::vector<const mtmd_bitmap *>> groups = mtmd_group_mergeable_bitmaps(n_merge);

    chunks.clear();
    size_t next_group = 0;
    for (const mtmd_input_part & part : parts) {
        if (part.bitmap != nullptr) {
            NABLA_ASSERT(next_group < groups.size());
            const int32_t res = add_media(groups[next_group++]);
            if (res != 0) {
                return res;
            }
        } else {
            add_text(part.text, part.parse_special);
        }
    }
    NABLA_ASSERT(next_group == groups.size());
    add_special_tokens();
    output.entries = std::move(chunks);
    chunks.clear();
    return 0;
}

// Entry point that turns exceptions into the return code 2, the same code the media methods use
// for bad input; 0 means success. A null text is accepted if its length is 0, and a null bitmap
// list if its count is 0.
int32_t mtmd_tokenize(mtmd_context * ctx, mtmd_input_chunks * output, const mtmd_input_text * text,
                      const mtmd_bitmap ** bitmaps, size_t n_bitmaps) {
    try {
        if (ctx == nullptr || output == nullptr || text == nullptr || (text->text == nullptr && text->length > 0) ||
            (bitmaps == nullptr && n_bitmaps > 0)) {
            throw std::runtime_error("null context, output, text or bitmap list");
        }
        mtmd_tokenizer tokenizer(ctx, *text, bitmaps, n_bitmaps);
        return tokenizer.tokenize(*output);
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: error: %s\n", "mtmd_tokenize", e.what());
        return 2;
    }
}
