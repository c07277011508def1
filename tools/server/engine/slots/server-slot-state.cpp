// The tokens-state blob that carries a slot's cached prompt (ids and media chunks) inside a
// sequence-state file.
#include "engine/server-context.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// The reader accepts this value alone, so a change of the layout needs a new number or older blobs
// would be misread.
constexpr uint32_t STATE_VERSION = 1;

// Shifts put the lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<uint8_t> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((uint8_t) (v >> (8 * i)));
    }
}

// Sizes and positions are 64-bit in memory but 32-bit in the blob; too large a value throws
// instead of being cut short.
uint32_t checked_u32(uint64_t v) {
    if (v > std::numeric_limits<uint32_t>::max()) {
        throw std::runtime_error("Server tokens state is too large");
    }
    return (uint32_t) v;
}

// Little-endian cursor over the words' bytes; every read is bounds-checked.
struct blob_reader {
    // Borrowed: the byte buffer has to outlive the reader.
    const uint8_t * data;
    size_t size;
    size_t off = 0;

    // Cannot wrap below zero as long as `off` moves only after a check against left(), which holds
    // for u32() and for the chunk loop in server_tokens_state_read.
    size_t left() const { return size - off; }
    uint32_t u32() {
        if (left() < 4) {
            throw std::runtime_error("Unexpected end of server tokens state");
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= (uint32_t) data[off + i] << (8 * i);
        }
        off += 4;
        return v;
    }
};

}   // namespace

// Layout: marker, version, token count, ids, media count, all start positions, then each chunk as
// length and bytes, then padding. Two tokens without media take 6 words, 24 bytes.
std::vector<uint8_t> server_tokens_state_write(const server_tokens & t) {
    std::vector<uint8_t> out;
    // Read back as a signed word this is -1, by which the reader tells a blob from a plain token
    // list.
    put_u32(out, 0xFFFFFFFFu);
    put_u32(out, STATE_VERSION);
    const uint32_t n_tokens = checked_u32(t.tokens.size());
    // The last 8 bytes are the two counts, so a blob without media fits without growing again.
    out.reserve(out.size() + 4 * (size_t) n_tokens + 8);
    put_u32(out, n_tokens);
    for (tarn_token id : t.tokens) {
        put_u32(out, (uint32_t) id);
    }
    // std::map keeps the start positions in ascending order.
    std::vector<uint32_t> positions;
    for (const auto & [pos, chunk] : t.media_chunks) {
        (void) chunk;
        positions.push_back(checked_u32(pos));
    }
    put_u32(out, (uint32_t) positions.size());
    for (uint32_t p : positions) {
        put_u32(out, p);
    }
    // Same map, same order as the positions above; the reader pairs the two by index alone.
    for (const auto & [pos, chunk] : t.media_chunks) {
        (void) pos;
        size_t n = 0;
        // The first call only asks for the size, the second fills the buffer. A size of 0 is
        // refused here because the reader rejects such a chunk.
        if (mtmd_input_chunk_save(chunk.get(), nullptr, 0, &n) != 0 || n == 0) {
            throw std::runtime_error("Cannot serialize media chunk in server tokens");
        }
        const uint32_t len = checked_u32(n);
        std::vector<uint8_t> buf(n);
        if (mtmd_input_chunk_save(chunk.get(), buf.data(), buf.size(), &n) != 0) {
            throw std::runtime_error("Cannot serialize media chunk in server tokens");
        }
        put_u32(out, len);
        out.insert(out.end(), buf.begin(), buf.end());
    }
    // The reader takes whole 32-bit words. Only chunk bytes can break the alignment: a single
    // 5-byte chunk needs 3 zeros.
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

server_tokens server_tokens_state_read(const std::vector<int32_t> & words, bool has_mtmd) {
    // Without the marker the words are the token ids themselves, and an empty list gives empty
    // tokens.
    if (words.empty() || words[0] != -1) {
        return server_tokens(std::vector<tarn_token>(words.begin(), words.end()), has_mtmd);
    }
    // Bytes in little-endian order whatever the host.
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t w = (uint32_t) words[i];
        for (int k = 0; k < 4; ++k) {
            bytes[4 * i + k] = (uint8_t) (w >> (8 * k));
        }
    }
    blob_reader r{bytes.data(), bytes.size()};
    r.u32();   // magic
    if (r.u32() != STATE_VERSION) {
        throw std::runtime_error("Unsupported server tokens state version");
    }
    const uint32_t n_tokens = r.u32();
    // Checked before the allocation, and by division so nothing can overflow: a count of 10 with
    // 20 bytes left is refused, as 10 > 5.
    if (n_tokens > r.left() / 4) {
        throw std::runtime_error("Unexpected end of server tokens state");
    }
    std::vector<tarn_token> ids(n_tokens);
    for (uint32_t i = 0; i < n_tokens; ++i) {
        ids[i] = (tarn_token) r.u32();
    }
    const uint32_t n_media = r.u32();
    // Each chunk needs at least its position word, which bounds this count the same way.
    if (n_media > r.left() / 4) {
        throw std::runtime_error("Unexpected end of server tokens state");
    }
    std::vector<uint32_t> positions(n_media);
    for (uint32_t i = 0; i < n_media; ++i) {
        positions[i] = r.u32();
    }
    // A blob with tokens only still loads without media support.
    if (n_media > 0 && !has_mtmd) {
        throw std::runtime_error("Cannot restore media tokens without an mmproj");
    }
    // Chunks loaded so far are owned by the result and freed with it on any throw.
    server_tokens result(ids, has_mtmd);
    for (uint32_t pos : positions) {
        // Chunks follow each other unpadded, so this length may start at any offset; u32() reads
        // byte by byte and copes with that.
        const uint32_t len = r.u32();
        if (len > r.left()) {
            throw std::runtime_error("Unexpected end of server tokens state");
        }
        mtmd_input_chunk * chunk = len == 0 ? nullptr : mtmd_input_chunk_load(r.data + r.off, len);
        if (chunk == nullptr) {
            throw std::runtime_error("Cannot load media chunk from server tokens state");
        }
        r.off += len;
        // The result takes ownership here. If a position occurs twice, the later chunk replaces
        // the earlier one.
        result.media_chunks[pos] = mtmd_input_chunk_ptr(chunk);
    }
    // The chunks were not there yet when the result was constructed, so the hashes are built anew
    // once all are in place.
    result.block_hashes.clear();
    server_tokens_update_block_hashes(result);
    // Up to 3 bytes may remain, the most the writer pads.
    if (r.left() > 3) {
        throw std::runtime_error("Trailing data in server tokens state");
    }
    return result;
}
