// The serial chunk form: little-endian integers, strings as a u64 length and their bytes, bools as
// one byte. Version 5 is written; versions 2 to 5 are read. Float data is never stored, so a loaded
// media chunk is a placeholder that keeps identity, token count and position geometry.
#include "mtmd-chunks.h"
#include "base/mtmd-impl.h"
#include "base/mtmd-log.h"

#include <cstring>
#include <stdexcept>

namespace {

// The reader accepts older data by skipping what a version lacks: suffix kind, tile grid and
// original size came with 3, the audio track with 4, audio_n_ctx with 5. A new field needs a
// higher number here and a matching version test on the reading side.
constexpr uint64_t CHUNK_FORMAT_VERSION = 5;
constexpr uint64_t CHUNK_FORMAT_MIN_VERSION = 2;
// Flags, phase and the size: the smallest entry any version writes, at least.
constexpr size_t MIN_ENTRY_BYTES = 10;

// Shifting makes the byte order independent of the machine: 0x0102 written with n = 4 gives 02 01
// 00 00. n may be at most 8, the width of v.
void put_bytes(std::vector<uint8_t> & out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) {
        out.push_back((uint8_t) (v >> (8 * i)));
    }
}

void put_u32(std::vector<uint8_t> & out, uint32_t v) { put_bytes(out, v, 4); }
void put_i32(std::vector<uint8_t> & out, int32_t v) { put_bytes(out, (uint32_t) v, 4); }
void put_u64(std::vector<uint8_t> & out, uint64_t v) { put_bytes(out, v, 8); }
void put_bool(std::vector<uint8_t> & out, bool v) { out.push_back(v ? 1 : 0); }

void mtmd_chunk_writer_write_string(std::vector<uint8_t> & out, const std::string & s) {
    put_u64(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// Writes the fields in the order mtmd_image_f32_read expects them; nothing in the data names a
// field, so both must change together. An entry takes 38 bytes: two flags and nine 32-bit
// integers.
void mtmd_image_f32_batch_write(std::vector<uint8_t> & out, const mtmd_image_f32_batch & batch) {
    put_bool(out, batch.is_audio);
    put_u64(out, batch.entries.size());
    for (const mtmd_image_f32 & e : batch.entries) {
        put_bool(out, e.is_overview != 0);
        put_bool(out, e.context_flag != 0);
        put_i32(out, e.n_added_tokens);
        put_i32(out, e.suffix_kind);
        put_i32(out, e.tile_grid_x);
        put_i32(out, e.tile_grid_y);
        put_i32(out, e.orig_nx);
        put_i32(out, e.orig_ny);
        put_i32(out, e.nx());
        put_i32(out, e.ny());
        put_i32(out, e.audio_n_ctx);
    }
}

void mtmd_input_chunk_write_body(std::vector<uint8_t> & out, const mtmd_input_chunk & chunk) {
    put_u32(out, (uint32_t) chunk.type);
    put_u64(out, chunk.tokens_text.size());
    for (tarn_token t : chunk.tokens_text) {
        put_i32(out, t);
    }
    // One byte tells the reader whether an image part follows. It depends on the pointer and not
    // on the chunk type, as does the audio flag below.
    put_bool(out, chunk.tokens_image != nullptr);
    if (chunk.tokens_image) {
        const mtmd_image_tokens & img = *chunk.tokens_image;
        put_u32(out, img.nx);
        put_u32(out, img.ny);
        put_u32(out, img.pos_type);
        put_u32(out, img.image_index);
        put_u32(out, img.n_merge_frames);
        mtmd_chunk_writer_write_string(out, img.id);
        mtmd_image_f32_batch_write(out, img.batch_f32);
    }
    put_bool(out, chunk.tokens_audio != nullptr);
    if (chunk.tokens_audio) {
        const mtmd_audio_tokens & aud = *chunk.tokens_audio;
        put_u32(out, aud.n_tokens);
        mtmd_chunk_writer_write_string(out, aud.id);
        mtmd_image_f32_batch_write(out, aud.batch_f32);
        // The whole track is written with each chunk that refers to it, and loading builds a new
        // track object per chunk, so chunks that shared one track have separate copies after a
        // reload.
        put_bool(out, aud.audio_track != nullptr);
        if (aud.audio_track) {
            put_u32(out, aud.track_offset);
            put_u32(out, (uint32_t) aud.audio_track->n_tokens_total);
            mtmd_image_f32_batch_write(out, aud.audio_track->batch_f32);
        }
    }
}

// A cursor over its own copy of the data. pos moves only after a length check, so it stays at or
// below bytes.size() and remaining() cannot wrap around.
struct mtmd_chunk_reader {
    uint64_t version = 0;
    std::vector<uint8_t> bytes;
    size_t pos = 0;

    size_t remaining() const { return bytes.size() - pos; }

    // Reverses put_bytes, for n up to 8. Short input throws before pos moves, and
    // mtmd_input_chunk_load turns the exception into a null result.
    uint64_t read_bytes(size_t n) {
        if (remaining() < n) {
            throw std::runtime_error("read OOB");
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) {
            v |= (uint64_t) bytes[pos + i] << (8 * i);
        }
        pos += n;
        return v;
    }
};

uint32_t mtmd_chunk_reader_read_u32(mtmd_chunk_reader & r) { return (uint32_t) r.read_bytes(4); }
int32_t read_i32(mtmd_chunk_reader & r) { return (int32_t) mtmd_chunk_reader_read_u32(r); }
uint64_t read_u64(mtmd_chunk_reader & r) { return r.read_bytes(8); }
bool read_bool(mtmd_chunk_reader & r) { return r.read_bytes(1) != 0; }

std::string read_string(mtmd_chunk_reader & r) {
    const uint64_t n = read_u64(r);
    // The length comes from the data, so it is compared with what is left before a string of that
    // size is made. Comparing with remaining() also avoids a sum pos + n that could overflow.
    if (n > r.remaining()) {
        throw std::runtime_error("read_string OOB");
    }
    std::string s((const char *) r.bytes.data() + r.pos, (size_t) n);
    r.pos += (size_t) n;
    return s;
}

// Fields that the data's version does not have keep the values the entry was constructed with.
void mtmd_image_f32_read(mtmd_chunk_reader & r, mtmd_image_f32 & e) {
    e.is_overview = read_bool(r) ? 1 : 0;
    e.context_flag = read_bool(r) ? 1 : 0;
    e.n_added_tokens = read_i32(r);
    if (r.version >= 3) {
        e.suffix_kind = read_i32(r);
        // The kind later indexes the list in mtmd_suffix_ids, which aborts the process on a bad
        // value; throwing here makes it a failed load instead.
        if (e.suffix_kind < MTMD_SUFFIX_NONE || e.suffix_kind > MTMD_SUFFIX_LAST) {
            throw std::runtime_error("invalid suffix type");
        }
        e.tile_grid_x = read_i32(r);
        e.tile_grid_y = read_i32(r);
        e.orig_nx = read_i32(r);
        e.orig_ny = read_i32(r);
    }
    e.size_x = read_i32(r);
    e.size_y = read_i32(r);
    // a negative size could not be saved again (the context frames are bounded by it)
    if (e.size_x < 0 || e.size_y < 0) {
        throw std::runtime_error("invalid entry size");
    }
    if (r.version >= 5) {
        e.audio_n_ctx = read_i32(r);
        if (e.audio_n_ctx < 0 || e.audio_n_ctx > e.size_x) {
            throw std::runtime_error("invalid audio_n_ctx");
        }
    }
}

void mtmd_image_f32_batch_read(mtmd_chunk_reader & r, mtmd_image_f32_batch & batch) {
    batch.is_audio = read_bool(r);
    const uint64_t n = read_u64(r);
    // Bounds the count before memory is reserved for it: with 100 bytes left, at most 10 entries
    // are accepted. Dividing the rest avoids the overflow that multiplying a huge n could cause.
    if (n > r.remaining() / MIN_ENTRY_BYTES) {
        throw std::runtime_error("entries count exceeds buffer size");
    }
    batch.entries.clear();
    batch.entries.reserve((size_t) n);
    for (uint64_t i = 0; i < n; i++) {
        batch.entries.emplace_back();
        mtmd_image_f32_read(r, batch.entries.back());
    }
}

// Geometry the token count and position rules cannot take: a division by zero, a slice walk
// without columns, or counts past 32 bits. A saved prompt holding one must not reach them.
void check_image_geometry(const mtmd_image_tokens & img) {
    const std::vector<mtmd_image_f32> & e = img.batch_f32.entries;
    uint64_t n = 0;
    if (img.pos_type == MTMD_POS_TYPE_ROWS) {
        // Each row counts one more than nx, and two are added for the whole image: nx 4 and ny 3
        // give 5 * 3 + 2 = 17. The cast keeps nx + 1 from wrapping in 32 bits.
        n = ((uint64_t) img.nx + 1) * img.ny + 2;
    } else if (img.pos_type == MTMD_POS_TYPE_GROUPED) {
        if (!e.empty()) {
            // The last entry's size is the divisor for all entries in the loop below.
            if (e.back().nx() <= 0 || e.back().ny() <= 0) {
                throw std::runtime_error("grouped image has an empty last entry");
            }
            if (e.size() > 1 && e[0].tile_grid_x <= 0) {
                throw std::runtime_error("grouped image has slices but no grid columns");
            }
        }
        for (const mtmd_image_f32 & x : e) {
            // A negative grid value would turn into a huge number in the unsigned casts further
            // down.
            if (x.tile_grid_x < 0 || x.tile_grid_y < 0) {
                throw std::runtime_error("grouped image has a negative grid");
            }
            const uint64_t cx = (uint64_t) x.nx() * img.nx;
            const uint64_t cy = (uint64_t) x.ny() * img.ny;
            if (cx > UINT32_MAX || cy > UINT32_MAX) {
                throw std::runtime_error("image token count exceeds 32 bits");
            }
            // Scales an entry by the last one. With img.nx and img.ny 16, a last entry of 448 x
            // 448 and an entry of 896 x 448, this is 32 * 16 = 512, plus two rows for suffix kind
            // 2 and one more, 515 in all.
            n += (cx / (uint64_t) e.back().nx()) * (cy / (uint64_t) e.back().ny()) +
                 mtmd_suffix_ids(x.suffix_kind).size() + 1;
        }
        // The first entry's grid spans w by h positions. This is checked apart from n, since a
        // large grid need not show up in the token count.
        const uint64_t w = (uint64_t) (e.empty() ? 0 : e[0].tile_grid_x) * img.nx;
        const uint64_t h = (uint64_t) (e.empty() ? 0 : e[0].tile_grid_y) * img.ny;
        if (w > UINT32_MAX || h > UINT32_MAX) {
            throw std::runtime_error("image token count exceeds 32 bits");
        }
    } else {
        uint64_t groups = e.size();
        if (img.n_merge_frames > 1) {
            // Rounds up, so a last incomplete group counts in full: 5 entries merged by 2 make 3
            // groups. With 0 or 1 merge frames each entry is its own group, which also avoids
            // dividing by zero.
            groups = (groups + img.n_merge_frames - 1) / img.n_merge_frames;
        }
        n = (uint64_t) img.nx * img.ny;
        // Checked before the multiplication, so that the product starts from a value within 32
        // bits.
        if (n > UINT32_MAX) {
            throw std::runtime_error("image token count exceeds 32 bits");
        }
        n *= groups;
    }
    // positions are signed 32-bit in the text model
    if (n > (uint64_t) INT32_MAX) {
        throw std::runtime_error("image token count exceeds 32 bits");
    }
}

std::unique_ptr<mtmd_image_tokens> mtmd_image_tokens_read(mtmd_chunk_reader & r) {
    auto img = std::make_unique<mtmd_image_tokens>();
    img->nx = mtmd_chunk_reader_read_u32(r);
    img->ny = mtmd_chunk_reader_read_u32(r);
    img->pos_type = mtmd_chunk_reader_read_u32(r);
    // Has to be rejected here, because check_image_geometry treats whatever is neither ROWS nor
    // GROUPED as a plain grid.
    if (img->pos_type >= MTMD_POS_TYPE_COUNT) {
        throw std::runtime_error("invalid pos type");
    }
    img->image_index = mtmd_chunk_reader_read_u32(r);
    img->n_merge_frames = mtmd_chunk_reader_read_u32(r);
    img->id = read_string(r);
    mtmd_image_f32_batch_read(r, img->batch_f32);
    // Runs last because the geometry depends on the entries as well as on the fields read before
    // them.
    check_image_geometry(*img);
    return img;
}

std::unique_ptr<mtmd_audio_tokens> mtmd_audio_tokens_read(mtmd_chunk_reader & r) {
    auto aud = std::make_unique<mtmd_audio_tokens>();
    aud->n_tokens = mtmd_chunk_reader_read_u32(r);
    if (aud->n_tokens > (uint32_t) INT32_MAX) {
        throw std::runtime_error("audio token count exceeds 32 bits");
    }
    aud->id = read_string(r);
    mtmd_image_f32_batch_read(r, aud->batch_f32);
    // The order of the two conditions matters: for versions 2 and 3 read_bool is not called, so no
    // byte is taken for a flag that was never written.
    if (r.version >= 4 && read_bool(r)) {
        aud->track_offset = mtmd_chunk_reader_read_u32(r);
        auto track = std::make_shared<mtmd_audio_track>();
        track->n_tokens_total = read_i32(r);
        mtmd_image_f32_batch_read(r, track->batch_f32);
        aud->audio_track = std::move(track);
    }
    return aud;
}

void mtmd_input_chunk_read_body(mtmd_chunk_reader & r, mtmd_input_chunk & chunk) {
    const uint32_t type = mtmd_chunk_reader_read_u32(r);
    if (type > MTMD_INPUT_CHUNK_TYPE_AUDIO) {
        throw std::runtime_error("invalid chunk type");
    }
    chunk.type = (int32_t) type;
    const uint64_t n = read_u64(r);
    // Keeps a false length from making resize allocate far more than the data could fill.
    if (n > r.remaining() / sizeof(tarn_token)) {
        throw std::runtime_error("tokens_text length exceeds buffer size");
    }
    chunk.tokens_text.resize((size_t) n);
    for (tarn_token & t : chunk.tokens_text) {
        t = read_i32(r);
    }
    if (read_bool(r)) {
        chunk.tokens_image = mtmd_image_tokens_read(r);
    }
    if (read_bool(r)) {
        chunk.tokens_audio = mtmd_audio_tokens_read(r);
    }
    // A media chunk must carry the part its type names. The test waits until both flags and their
    // parts are read, as the type comes first in the data.
    if (type == MTMD_INPUT_CHUNK_TYPE_IMAGE && !chunk.tokens_image) {
        throw std::runtime_error("type is IMAGE but tokens_image is missing");
    }
    if (type == MTMD_INPUT_CHUNK_TYPE_AUDIO && !chunk.tokens_audio) {
        throw std::runtime_error("type is AUDIO but tokens_audio is missing");
    }
}

}   // namespace

// Replaces the contents of out. Exceptions, such as a failed allocation, end here as a logged -1,
// and out may then hold a partial chunk.
int32_t mtmd_input_chunk_save_impl(const mtmd_input_chunk & chunk, std::vector<uint8_t> & out) {
    try {
        out.clear();
        put_u64(out, CHUNK_FORMAT_VERSION);
        mtmd_input_chunk_write_body(out, chunk);
        return 0;
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: %s\n", "mtmd_input_chunk_save_impl", e.what());
        return -1;
    }
}

// Meant for two calls: with a null buf it only reports the size, then the caller passes a buffer
// of that size. Each call serializes the chunk anew. size_out is set before the buffer is checked,
// so a caller whose buffer was too small still learns the size needed.
int32_t mtmd_input_chunk_save(const mtmd_input_chunk * chunk, uint8_t * buf, size_t buf_size, size_t * size_out) {
    std::vector<uint8_t> bytes;
    if (chunk == nullptr || mtmd_input_chunk_save_impl(*chunk, bytes) != 0) {
        return -1;
    }
    if (size_out != nullptr) {
        *size_out = bytes.size();
    }
    if (buf == nullptr) {
        return 0;
    }
    if (buf_size < bytes.size()) {
        MTMD_LOG_ERROR("%s: out_buf is too small, need %zu bytes, got %zu\n", "mtmd_input_chunk_save", bytes.size(),
                       buf_size);
        return -1;
    }
    std::memcpy(buf, bytes.data(), bytes.size());
    return 0;
}

// The caller owns the returned chunk. If reading throws midway, the unique_ptr frees the partly
// filled chunk and the result is null after a logged error.
mtmd_input_chunk * mtmd_input_chunk_load(const uint8_t * data, size_t length) {
    try {
        mtmd_chunk_reader r;
        // Empty input, even with null data, is left to the version read below, which throws for
        // lack of bytes.
        if (length > 0) {
            if (data == nullptr) {
                throw std::runtime_error("read OOB");
            }
            r.bytes.assign(data, data + length);
        }
        // Must come first: the entry and audio readers look at r.version to know which fields are
        // present.
        r.version = read_u64(r);
        if (r.version < CHUNK_FORMAT_MIN_VERSION || r.version > CHUNK_FORMAT_VERSION) {
            throw std::runtime_error("version mismatch");
        }
        auto chunk = std::make_unique<mtmd_input_chunk>();
        mtmd_input_chunk_read_body(r, *chunk);
        return chunk.release();
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: %s\n", "mtmd_input_chunk_load", e.what());
        return nullptr;
    }
}
