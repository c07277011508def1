/*
 * Derives three things from a chunk that have to agree: how many embeddings it holds, how many
 * text-model positions it uses up, and which position each image token gets. Text and audio count
 * one position per token, while images follow the layout in pos_type, so a change to one layout
 * touches n_tokens, mtmd_input_chunk_get_n_pos and mtmd_image_tokens_get_pos together. Grouped
 * images go through mtmd_image_tokens_entry_grid for both the count and the positions. The
 * remaining functions hand out pointers borrowed from a chunk or manage the lifetime of chunks.
 */
#include "mtmd-chunks.h"

#include "base/mtmd-impl.h"

#include <algorithm>
#include <cmath>

namespace {

// Positions are 32-bit; the sums are taken unsigned so a huge base wraps instead of overflowing.
tarn_pos as_pos(uint32_t v) { return (tarn_pos) v; }

mtmd_image_token_pos same_pos(uint32_t v) { return {as_pos(v), as_pos(v), as_pos(v), as_pos(v)}; }

// The overview's grid is stretched over the whole mosaic: index c of n spread over extent cells.
uint32_t stretched(uint32_t c, uint32_t n, uint32_t extent) {
    // With n below 2 the division by n - 1 has no meaning, and extent 0 would wrap extent - 1.
    if (n < 2 || extent < 2) {
        return 0;
    }
    // First and last index land on the first and last cell: n = 4 over extent 8 gives 0, 2 (2.33),
    // 5 (4.67) and 7.
    const double v = std::nearbyint((double) (extent - 1) * (double) c / (double) (n - 1));
    return std::min(extent - 1, (uint32_t) v);
}

}   // namespace

// Needs at least one entry and a last entry of nonzero size. The product is taken before the
// division so that smaller entries keep their fraction: 448 pixels against a last entry of 896
// with img.nx = 16 gives 8 columns. The last entry itself gets exactly nx by ny.
void mtmd_image_tokens_entry_grid(const mtmd_image_tokens & img, size_t k, uint32_t & cols, uint32_t & rows) {
    const std::vector<mtmd_image_f32> & e = img.batch_f32.entries;
    const mtmd_image_f32 & last = e.back();
    cols = ((uint32_t) e[k].nx() * img.nx) / (uint32_t) last.nx();
    rows = ((uint32_t) e[k].ny() * img.ny) / (uint32_t) last.ny();
}

uint32_t mtmd_image_tokens::n_tokens() const {
    const std::vector<mtmd_image_f32> & e = batch_f32.entries;
    if (pos_type == MTMD_POS_TYPE_ROWS) {
        // One separator per row and two framing tokens: nx = 4, ny = 3 gives 5 * 3 + 2 = 17.
        return (nx + 1) * ny + 2;
    }
    if (pos_type == MTMD_POS_TYPE_GROUPED) {
        uint32_t n = 0;
        for (size_t k = 0; k < e.size(); k++) {
            uint32_t cols = 0;
            uint32_t rows = 0;
            mtmd_image_tokens_entry_grid(*this, k, cols, rows);
            n += cols * rows + (uint32_t) mtmd_suffix_ids(e[k].suffix_kind).size();
        }
        return n;
    }
    uint32_t groups = (uint32_t) e.size();
    if (n_merge_frames > 1) {
        // Rounds up, so an incomplete last group still counts: 5 entries merged by 2 make 3
        // groups.
        groups = (groups + n_merge_frames - 1) / n_merge_frames;
    }
    return nx * ny * groups;
}

// Walks the entries with r as the index left over and t as the first position of the current
// entry. A grid shares one t and every suffix token takes its own: with base 10 and two suffix
// tokens, the first grid sits at 10, its suffixes at 11 and 12, and the next grid at 13. This is
// the same 1 + suffix count per entry that mtmd_input_chunk_get_n_pos adds up.
mtmd_image_token_pos mtmd_image_tokens_get_pos_grouped(const mtmd_image_tokens & img, uint32_t base, uint32_t i) {
    const std::vector<mtmd_image_f32> & e = img.batch_f32.entries;
    if (e.empty()) {
        NABLA_ABORT("token index out of range");
    }
    const mtmd_image_f32 & ov = e[0];
    const bool mosaic = ov.tile_grid_x > 0 && ov.tile_grid_y > 0;
    const uint32_t w = mosaic ? (uint32_t) ov.tile_grid_x * img.nx : img.nx;
    const uint32_t h = mosaic ? (uint32_t) ov.tile_grid_y * img.ny : img.ny;
    uint32_t t = base;
    uint32_t r = i;
    for (size_t k = 0; k < e.size(); k++) {
        uint32_t cols = 0;
        uint32_t rows = 0;
        mtmd_image_tokens_entry_grid(img, k, cols, rows);
        if (r < cols * rows) {
            const uint32_t c = r % cols;
            const uint32_t q = r / cols;
            uint32_t x = 0;
            uint32_t y = 0;
            if (k == 0) {
                x = stretched(c, cols, w);
                y = stretched(q, rows, h);
            } else {
                // Slices follow the overview in row-major order, so entry k is tile k - 1. With 3
                // tiles per row, entry 5 is tile 4, at tile column 1 and tile row 1. Entries past
                // the first need a nonzero tile_grid_x.
                const uint32_t gc = (uint32_t) ov.tile_grid_x;
                x = c + img.nx * ((uint32_t) (k - 1) % gc);
                y = q + img.ny * ((uint32_t) (k - 1) / gc);
            }
            return {as_pos(t), as_pos(base - 1 + x), as_pos(base - 1 + y), as_pos(base - 1)};
        }
        r -= cols * rows;
        const uint32_t n_suffix = (uint32_t) mtmd_suffix_ids(e[k].suffix_kind).size();
        if (r < n_suffix) {
            return same_pos(t + 1 + r);
        }
        r -= n_suffix;
        t += n_suffix + 1;
    }
    NABLA_ABORT("token index out of range");
}

mtmd_input_chunks * mtmd_input_chunks_init(void) { return new mtmd_input_chunks; }

size_t mtmd_input_chunks_size(const mtmd_input_chunks * chunks) { return chunks->entries.size(); }

// The pointer leads into the vector of the list, so it ends with the list and must not be passed
// to mtmd_input_chunk_free.
const mtmd_input_chunk * mtmd_input_chunks_get(const mtmd_input_chunks * chunks, size_t idx) {
    return idx < chunks->entries.size() ? &chunks->entries[idx] : nullptr;
}

void mtmd_input_chunks_free(mtmd_input_chunks * chunks) { delete chunks; }

enum mtmd_input_chunk_type mtmd_input_chunk_get_type(const mtmd_input_chunk * chunk) {
    return (enum mtmd_input_chunk_type) chunk->type;
}

// The count is written on both paths, so n_tokens_output must not be null. The tokens stay owned
// by the chunk.
const tarn_token * mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk * chunk, size_t * n_tokens_output) {
    if (chunk->type != MTMD_INPUT_CHUNK_TYPE_TEXT) {
        *n_tokens_output = 0;
        return nullptr;
    }
    *n_tokens_output = chunk->tokens_text.size();
    return chunk->tokens_text.data();
}

const mtmd_image_tokens * mtmd_input_chunk_get_tokens_image(const mtmd_input_chunk * chunk) {
    return chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE ? chunk->tokens_image.get() : nullptr;
}

size_t mtmd_input_chunk_get_n_tokens(const mtmd_input_chunk * chunk) {
    switch (chunk->type) {
        case MTMD_INPUT_CHUNK_TYPE_TEXT: return chunk->tokens_text.size();
        case MTMD_INPUT_CHUNK_TYPE_IMAGE: return chunk->tokens_image->n_tokens();
        case MTMD_INPUT_CHUNK_TYPE_AUDIO: return chunk->tokens_audio->n_tokens;
        default: NABLA_ABORT("invalid chunk type");
    }
}

// Can be smaller than the token count, because a two-dimensional layout lets many tokens share a
// position.
tarn_pos mtmd_input_chunk_get_n_pos(const mtmd_input_chunk * chunk) {
    switch (chunk->type) {
        case MTMD_INPUT_CHUNK_TYPE_TEXT: return (tarn_pos) chunk->tokens_text.size();
        case MTMD_INPUT_CHUNK_TYPE_AUDIO: return (tarn_pos) chunk->tokens_audio->n_tokens;
        case MTMD_INPUT_CHUNK_TYPE_IMAGE: break;
        default: NABLA_ABORT("invalid chunk type");
    }
    const mtmd_image_tokens & img = *chunk->tokens_image;
    switch (img.pos_type) {
        case MTMD_POS_TYPE_NORMAL:
        case MTMD_POS_TYPE_ROWS: return (tarn_pos) img.n_tokens();
        // The next text starts past the largest coordinate: a 6 by 4 grid at base 10 reaches 15 in
        // one direction and 13 in the other, so 6 positions are used.
        case MTMD_POS_TYPE_MROPE: return (tarn_pos) std::max(img.nx, img.ny);
        case MTMD_POS_TYPE_PLANE: return 1;
        case MTMD_POS_TYPE_GROUPED: {
            uint32_t n = 0;
            for (const mtmd_image_f32 & e : img.batch_f32.entries) {
                n += 1 + (uint32_t) mtmd_suffix_ids(e.suffix_kind).size();
            }
            return (tarn_pos) n;
        }
        default: NABLA_ABORT("invalid position type");
    }
}

const char * mtmd_input_chunk_get_id(const mtmd_input_chunk * chunk) {
    if (chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE && chunk->tokens_image) {
        return chunk->tokens_image->id.c_str();
    }
    if (chunk->type == MTMD_INPUT_CHUNK_TYPE_AUDIO && chunk->tokens_audio) {
        return chunk->tokens_audio->id.c_str();
    }
    return nullptr;
}

// The token records are new objects owned by the caller, but shared pointers inside the audio
// record still refer to the same track.
mtmd_input_chunk * mtmd_input_chunk_copy(const mtmd_input_chunk * chunk) {
    auto * c = new mtmd_input_chunk;
    c->type = chunk->type;
    c->tokens_text = chunk->tokens_text;
    if (chunk->tokens_image) {
        c->tokens_image = std::make_unique<mtmd_image_tokens>(*chunk->tokens_image);
    }
    if (chunk->tokens_audio) {
        // the shared track and preprocessor output are taken, not copied
        c->tokens_audio = std::make_unique<mtmd_audio_tokens>(*chunk->tokens_audio);
    }
    return c;
}

// Goes through the serial form, so the result holds what that form carries, whereas
// mtmd_input_chunk_copy keeps sharing the audio track. Returns null if saving fails.
mtmd_input_chunk * mtmd_input_chunk_clone(const mtmd_input_chunk * chunk) {
    std::vector<uint8_t> bytes;
    if (mtmd_input_chunk_save_impl(*chunk, bytes) != 0) {
        return nullptr;
    }
    return mtmd_input_chunk_load(bytes.data(), bytes.size());
}

void mtmd_input_chunk_free(mtmd_input_chunk * chunk) { delete chunk; }

size_t mtmd_image_tokens_get_n_tokens(const mtmd_image_tokens * image_tokens) { return image_tokens->n_tokens(); }

mtmd_image_token_pos mtmd_image_tokens_get_pos(const mtmd_image_tokens * image_tokens, tarn_pos base, int32_t i) {
    const mtmd_image_tokens & img = *image_tokens;
    const uint32_t b = (uint32_t) base;
    const uint32_t k = (uint32_t) i;
    switch (img.pos_type) {
        case MTMD_POS_TYPE_NORMAL: return same_pos(b + k);
        case MTMD_POS_TYPE_MROPE: return {as_pos(b), as_pos(b + k % img.nx), as_pos(b + k / img.nx), 0};
        case MTMD_POS_TYPE_ROWS:
            // The framing tokens carry no grid place. Inside them k - 1 is split by nx + 1, since
            // the separator counts as one more cell of its row: with nx = 4, k = 5 is the
            // separator closing row 0 and k = 6 opens row 1.
            if (k == 0 || k == img.n_tokens() - 1) {
                return same_pos(b + k);
            }
            return {as_pos(b + k), as_pos((k - 1) / (img.nx + 1)), as_pos((k - 1) % (img.nx + 1)),
                    as_pos(img.image_index)};
        case MTMD_POS_TYPE_PLANE: return {as_pos(b), as_pos(k % img.nx), as_pos(k / img.nx), 0};
        case MTMD_POS_TYPE_GROUPED: return mtmd_image_tokens_get_pos_grouped(img, b, k);
        default: NABLA_ABORT("invalid position type");
    }
}
