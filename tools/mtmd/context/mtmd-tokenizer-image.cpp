// The image side of add_media: one picture, one video frame or two merged frames through the
// context's image preprocessor into image chunks, laid out plain, as an overview with its slices
// framed by the projector's token arrays, or as one grouped chunk.
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd-tokenizer.h"

#include <stdexcept>
#include <utility>

namespace {

// Fills the two "%d" of a slice template in order; the templates are the context's own texts.
std::string mtmd_slice_template_fill(const std::string & tmpl, int32_t row, int32_t col) {
    std::string out;
    const int32_t values[2] = {row, col};
    size_t n_used = 0;
    for (size_t i = 0; i < tmpl.size(); i++) {
        // Values are used up in order, so "r%d_c%d" with 2 and 3 becomes "r2_c3". A third "%d" and
        // any other percent sign are copied as they stand.
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 'd' && n_used < 2) {
            out += std::to_string(values[n_used++]);
            i++;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

mtmd_input_chunk mtmd_image_chunk(std::unique_ptr<mtmd_image_tokens> tokens) {
    mtmd_input_chunk chunk;
    chunk.type = MTMD_INPUT_CHUNK_TYPE_IMAGE;
    chunk.tokens_image = std::move(tokens);
    return chunk;
}

}   // namespace

// Makes a chunk of a single preprocessed picture, consuming the entry. Its tokens are laid out as
// one row, nx wide and 1 high, whatever the shape of the picture. split_batch_to_chunk uses it for
// the overview and the slices alike.
mtmd_input_chunk mtmd_tokenizer::mtmd_slice_to_chunk(mtmd_image_f32 && entry, const std::string & id) const {
    auto tokens = std::make_unique<mtmd_image_tokens>();
    // The count reads the entry, so it has to come before the move into the batch.
    tokens->nx = (uint32_t) mtmd_model_n_output_tokens(*ctx->model_v, entry);
    tokens->ny = 1;
    tokens->pos_type = MTMD_POS_TYPE_NORMAL;
    tokens->n_merge_frames = 1;
    tokens->batch_f32.entries.push_back(std::move(entry));
    tokens->id = id;
    NABLA_ASSERT(tokens->nx > 0);
    return mtmd_image_chunk(std::move(tokens));
}

// Turns a tiled result into separate chunks with the overview at index 0 and the slices after it
// in the order of out.entries. add_image relies on that order when it picks a slice by row and
// column. The pictures are moved out of the result, and an overview or slice with a zero side
// throws.
std::vector<mtmd_input_chunk> mtmd_tokenizer::split_batch_to_chunk(mtmd_image_preproc_out & out,
                                                                   const std::string & id) const {
    std::vector<mtmd_input_chunk> result;
    if (out.overview.nx() == 0 || out.overview.ny() == 0) {
        throw std::runtime_error(mtmd_string_format("%s: invalid overview image for llava-uhd style preprocessing\n",
                                                    "split_batch_to_chunk"));
    }
    result.push_back(mtmd_slice_to_chunk(std::move(out.overview), id));
    for (mtmd_image_f32 & entry : out.entries) {
        if (entry.nx() == 0 || entry.ny() == 0) {
            throw std::runtime_error(mtmd_string_format("%s: invalid image slice for llava-uhd style preprocessing\n",
                                                        "split_batch_to_chunk"));
        }
        result.push_back(mtmd_slice_to_chunk(std::move(entry), id));
    }
    return result;
}

// Packs the overview and its slices into one chunk instead of one each. Every entry carries a
// suffix kind that records its place in the layout, and no separator text is added between slices.
// The pictures are moved out of the result. An overview is required, and the slices must fill the
// grid exactly, row by row.
void mtmd_tokenizer::add_grouped_image(mtmd_image_preproc_out & out, const std::string & id) {
    const mtmd_model & model = *ctx->model_v;
    NABLA_ASSERT(out.has_overview());
    const int32_t n_col = out.grid_x;
    const int32_t n_row = out.grid_y;
    std::vector<mtmd_image_f32> & slices = out.entries;
    NABLA_ASSERT((int) slices.size() == n_col * n_row);

    mtmd_image_f32 overview = std::move(out.overview);
    // A picture that was not sliced gets its own kind; the grid size is recorded on the overview
    // only when slices follow.
    if (slices.empty()) {
        overview.suffix_kind = MTMD_SUFFIX_OVERVIEW_ONLY;
    } else {
        overview.suffix_kind = MTMD_SUFFIX_OVERVIEW;
        overview.tile_grid_x = n_col;
        overview.tile_grid_y = n_row;
    }
    for (int32_t r = 0; r < n_row; r++) {
        for (int32_t c = 0; c < n_col; c++) {
            int32_t kind = MTMD_SUFFIX_SLICE;
            // The last column closes a row, and in the last row it closes the picture. For 3
            // columns and 2 rows the kinds run slice, slice, row end, slice, slice, last. With one
            // column, each slice but the last is a row end.
            if (c == n_col - 1) {
                kind = r == n_row - 1 ? MTMD_SUFFIX_LAST : MTMD_SUFFIX_ROW_END;
            }
            slices[(size_t) (r * n_col + c)].suffix_kind = kind;
        }
    }

    auto tokens = std::make_unique<mtmd_image_tokens>();
    tokens->pos_type = MTMD_POS_TYPE_GROUPED;
    tokens->n_merge_frames = 1;
    tokens->id = id;
    std::vector<mtmd_image_f32> & entries = tokens->batch_f32.entries;
    // The overview goes in first and the slices follow row by row, so entries.back() below is the
    // last slice, or the overview itself when there are none.
    entries.push_back(std::move(overview));
    for (mtmd_image_f32 & s : slices) {
        entries.push_back(std::move(s));
    }
    // The chunk's grid is that of its last entry, not of the whole picture.
    tokens->nx = (uint32_t) mtmd_model_n_output_x(model, entries.back());
    tokens->ny = (uint32_t) mtmd_model_n_output_y(model, entries.back());
    size_t n_tokens = 0;
    for (const mtmd_image_f32 & e : entries) {
        n_tokens += (size_t) mtmd_model_n_output_tokens(model, e);
    }
    // The size the chunk reports must equal the sum over its entries, or the text model would be
    // given a wrong number of positions.
    NABLA_ASSERT(n_tokens == tokens->n_tokens());
    chunks.push_back(mtmd_image_chunk(std::move(tokens)));
}

// Builds the chunks of one picture or of two merged frames. The bitmaps are preprocessed first and
// their results gathered in acc. A grid or an overview then leads to the tiled layouts, and
// anything else becomes one plain chunk. Returns 2 on bad input; chunks may then hold a partial
// result, which tokenize does not hand out.
int32_t mtmd_tokenizer::add_image(const std::vector<const mtmd_bitmap *> & group) {
    if (!ctx->model_v) {
        MTMD_LOG_ERROR("%s: error: model does not support vision input\n", "add_media");
        return 2;
    }
    const mtmd_model & model = *ctx->model_v;
    const mtmd_bitmap * first = group[0];
    if (!ctx->img_beg.empty()) {
        add_text(ctx->img_beg, true);
    }
    // The size written is that of the bitmap as given, before any resizing by the preprocessor.
    if (ctx->emit_image_size) {
        add_text(mtmd_string_format("image %ux%u<|media_content|>", first->nx, first->ny), true);
    }

    mtmd_image_preproc_out acc;
    for (const mtmd_bitmap * bmp : group) {
        NABLA_ASSERT(!bmp->is_audio);
        NABLA_ASSERT(ctx->image_preproc != nullptr);
        // the preprocessors size pictures in signed 32 bits
        if (bmp->nx == 0 || bmp->ny == 0 || bmp->nx > INT32_MAX || bmp->ny > INT32_MAX) {
            MTMD_LOG_ERROR("%s: error: invalid bitmap dimensions: nx = %d, ny = %d\n", "add_media", (int) bmp->nx,
                           (int) bmp->ny);
            return 2;
        }
        mtmd_image_u8 img;
        img.nx = (int32_t) bmp->nx;
        img.ny = (int32_t) bmp->ny;
        // A bitmap without data passes on its dimensions alone.
        if (!bmp->data.empty()) {
            img.buf = bmp->data;
        }
        // Frames of a video that may be merged take the preprocessor's frame path; still pictures
        // and other frames take the general one.
        mtmd_image_preproc_out out = bmp->mergeable && bmp->is_video ? ctx->image_preproc->preprocess_frame(img)
                                                                     : ctx->image_preproc->preprocess(img);
        for (mtmd_image_f32 & e : out.entries) {
            acc.entries.push_back(std::move(e));
        }
        // acc has room for one overview and one grid, so a tiled result is accepted only from a
        // group of one bitmap. Plain entries of two frames are simply appended.
        if ((out.grid_x >= 1 && out.grid_y >= 1) || out.has_overview()) {
            NABLA_ASSERT(group.size() == 1);
            acc.overview = std::move(out.overview);
            acc.grid_x = out.grid_x;
            acc.grid_y = out.grid_y;
        }
    }
    const bool has_grid = acc.grid_x >= 1 && acc.grid_y >= 1;
    MTMD_LOG_DEBUG("%s: preproc_out has %zu entries, grid_x = %d, grid_y = %d, has_overview = %d\n", "add_media",
                   acc.entries.size(), acc.grid_x, acc.grid_y, acc.has_overview() ? 1 : 0);

    // Reads next_id at the moment of the call; the number goes up only at the end of add_image, so
    // it is still this picture's own.
    auto add_image_id = [&]() {
        if (ctx->emit_image_id) {
            add_text("<image_id>" + std::to_string(next_id) + "</image_id>", true);
        }
    };

    if (has_grid || acc.has_overview()) {
        NABLA_ASSERT(group.size() == 1);
        // This projector takes overview and slices as one grouped chunk, so the separator arrays
        // for slices and rows are not used.
        if (model.proj_type == PROJECTOR_TYPE_MINICPMV4_7) {
            add_image_id();
            add_text_tokens(ctx->ov_img_first);
            add_grouped_image(acc, first->id);
        } else {
            const int32_t n_row = acc.grid_y;
            const int32_t n_col = acc.grid_x;
            std::vector<mtmd_input_chunk> image_chunks = split_batch_to_chunk(acc, first->id);
            NABLA_ASSERT(image_chunks.size() > 0);
            // Moves the first chunk out, so it may run only once. The two tests of ov_first around
            // the slices see to that: the overview goes either before or after them.
            auto add_overview = [&]() {
                add_text_tokens(ctx->ov_img_first);
                chunks.push_back(std::move(image_chunks[0]));
                add_text_tokens(ctx->ov_img_last);
            };
            if (ctx->ov_first) {
                add_image_id();
                add_overview();
            }
            // Leaves out the overview at index 0. With no slices the whole block is skipped,
            // including its start and end tokens.
            const int32_t n_slices = (int32_t) image_chunks.size() - 1;
            if (n_slices > 0) {
                MTMD_LOG_DEBUG("%s: adding %d slices (%d rows x %d cols)\n", "add_media", n_slices, n_row, n_col);
                NABLA_ASSERT(n_slices == n_row * n_col);
                add_text_tokens(ctx->slices_start);
                for (int32_t r = 0; r < n_row; r++) {
                    for (int32_t c = 0; c < n_col; c++) {
                        // A fixed start token array takes precedence over the template. The
                        // template is filled with numbers from 1, so the top left slice is row 1,
                        // column 1, although the loops count from 0.
                        if (!ctx->sli_img_start.empty()) {
                            add_text_tokens(ctx->sli_img_start);
                        } else if (!ctx->sli_img_template.empty()) {
                            add_text(mtmd_slice_template_fill(ctx->sli_img_template, r + 1, c + 1), true);
                        }
                        MTMD_LOG_DEBUG("%s: adding slice image at row %d col %d\n", "add_media", r, c);
                        // Skips the overview and then counts row by row: with 3 columns, row 1 and
                        // column 2 give 1 + 3 + 2 = 6.
                        chunks.push_back(std::move(image_chunks[(size_t) (1 + r * n_col + c)]));
                        add_text_tokens(ctx->sli_img_end);
                    }
                    // The row separator stands between rows only; slices_end closes the last one.
                    if (r + 1 < n_row) {
                        add_text_tokens(ctx->row_end);
                    }
                }
                add_text_tokens(ctx->slices_end);
            }
            if (!ctx->ov_first) {
                add_overview();
            }
        }
    } else {
        if (acc.entries.empty()) {
            MTMD_LOG_ERROR("%s: no image tokens produced by preprocessor (see docs/map.md, Image preprocessing)\n",
                           "add_media");
            return 2;
        }
        const bool inkling = model.proj_type == PROJECTOR_TYPE_INKLING;
        const int32_t merge_frames = mtmd_model_max_merge_batch(model);
        size_t n_tokens = 0;
        // Two entries make one token here, so 6 entries give 3 tokens and an odd number cannot be
        // right.
        if (inkling) {
            NABLA_ASSERT(acc.entries.size() % 2 == 0);
            n_tokens = acc.entries.size() / 2;
        } else if (merge_frames == 2) {
            // When the encoder merges two frames, the pair yields the tokens of a single one, so
            // only the first entry is counted. Summing both would double the count.
            n_tokens = (size_t) mtmd_model_n_output_tokens(model, acc.entries[0]);
        } else {
            for (const mtmd_image_f32 & e : acc.entries) {
                n_tokens += (size_t) mtmd_model_n_output_tokens(model, e);
            }
        }
        auto tokens = std::make_unique<mtmd_image_tokens>();
        tokens->n_merge_frames = inkling ? 2 : (uint32_t) merge_frames;
        // With M-RoPE the token grid itself is kept, read from the first entry before the entries
        // are moved away. Otherwise the tokens form one flat row.
        if (ctx->use_mrope == 1) {
            tokens->nx = (uint32_t) mtmd_model_n_output_x(model, acc.entries[0]);
            tokens->ny = (uint32_t) mtmd_model_n_output_y(model, acc.entries[0]);
        } else {
            tokens->nx = inkling ? 1 : (uint32_t) n_tokens;
            tokens->ny = 1;
        }
        tokens->batch_f32.entries = std::move(acc.entries);
        tokens->batch_f32.is_audio = false;
        // The context's setting is the default position type; the two projectors below replace it
        // with their own.
        tokens->pos_type = (uint32_t) ctx->use_mrope;
        if (model.proj_type == PROJECTOR_TYPE_SENSENOVA_U1) {
            tokens->pos_type = MTMD_POS_TYPE_PLANE;
        } else if (model.proj_type == PROJECTOR_TYPE_HUNYUANVL) {
            tokens->pos_type = MTMD_POS_TYPE_ROWS;
            // The row layout also records which picture of the prompt this is, counted from
            // next_id's starting value.
            tokens->image_index = (uint32_t) next_id;
            // the row layout needs the token grid, which only an M-RoPE text model gives
            if (n_tokens != (size_t) tokens->n_tokens()) {
                MTMD_LOG_ERROR("%s: error: %zu image tokens do not fill the row layout of %u\n", "add_media", n_tokens,
                               tokens->n_tokens());
                return 2;
            }
        }
        tokens->id = first->id;
        MTMD_LOG_DEBUG("image_tokens->nx = %d\n", (int) tokens->nx);
        MTMD_LOG_DEBUG("image_tokens->ny = %d\n", (int) tokens->ny);
        MTMD_LOG_DEBUG("batch_f32 size = %d\n", (int) tokens->batch_f32.entries.size());
        chunks.push_back(mtmd_image_chunk(std::move(tokens)));
    }

    if (!ctx->img_end.empty()) {
        add_text(ctx->img_end, true);
    }
    // Counts groups, not bitmaps, so two merged frames use up one number. Pictures that failed
    // return earlier and use none.
    next_id++;
    return 0;
}
