/*
 * Holds the helpers the request handlers share, centred on the token sequence of a prompt. A JSON
 * prompt goes through tokenize_input_prompts and parse_prompt_input, which hand it to
 * tokenize_mixed or tokenize_prompt_with_media and get server_tokens back. In that sequence a
 * media chunk fills one TARN_TOKEN_NULL entry per token, and the chunk itself sits in media_chunks
 * under the index of its first entry. Full blocks of entries also have chained digests, which code
 * that appends must extend and code that cuts or edits must shorten, since the prefix comparison
 * trusts them. The remaining helpers encode base64, UTF-8 and audio samples, report timings and
 * frame errors and events.
 */
#include "server-common.h"

#include "params/common-params.h"
#include "base/common-tokens.h"
#include "base/common.h"
#include "hub/sha256.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <unistd.h>

// ---- prompt tokens ----

static void put_u64_le(sha256_context * c, uint64_t v) {
    // Writes the low byte first whatever the byte order of the host: 258 becomes 2, 1 and six
    // zeros.
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = (uint8_t) (v >> (8 * i));
    }
    sha256_update(c, b, sizeof(b));
}

// Digest i: SHA-256 of digest i-1 (zeros for block 0), the block's 64 entries as 32-bit LE
// integers, then start, token count and id length (64-bit LE) and id bytes of every media chunk
// that starts inside the block.
static server_tokens_digest block_digest(const server_tokens & t, size_t i) {
    // previous digest and the block's entries in one buffer: one update call per block
    uint8_t head[32 + SERVER_TOKENS_BLOCK * sizeof(tarn_token)];
    if (i == 0) {
        std::memset(head, 0, 32);
    } else {
        // Feeding in the previous digest makes digest i stand for everything up to the end of
        // block i, not for that block alone. server_tokens_hashed_prefix can search by halves only
        // because of this.
        std::memcpy(head, t.block_hashes[i - 1].data(), 32);
    }
    const size_t first = i * SERVER_TOKENS_BLOCK;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian host the entries already lie in memory in the byte order the loop below
    // produces, so one copy gives the same digest.
    std::memcpy(head + 32, t.tokens.data() + first, SERVER_TOKENS_BLOCK * sizeof(tarn_token));
#else
    for (size_t j = 0; j < SERVER_TOKENS_BLOCK; ++j) {
        const uint32_t v = (uint32_t) t.tokens[first + j];
        for (int k = 0; k < 4; ++k) {
            head[32 + 4 * j + k] = (uint8_t) (v >> (8 * k));
        }
    }
#endif
    sha256_context c;
    sha256_init(&c);
    sha256_update(&c, head, sizeof(head));

    // Placeholders are all the same value, so two prompts with different images of equal length
    // have identical entries; the chunk ids are what tells them apart. A chunk that began in an
    // earlier block is not hashed again, as the chained digest already covers it.
    for (auto it = t.media_chunks.lower_bound(first);
         it != t.media_chunks.end() && it->first < first + SERVER_TOKENS_BLOCK; ++it) {
        const char * id = mtmd_input_chunk_get_id(it->second.get());
        // A chunk without an id is hashed like one with an empty id. The length goes in before the
        // bytes, so the end of an id cannot be mistaken for the start of what follows.
        const size_t len = id ? std::strlen(id) : 0;
        put_u64_le(&c, it->first);
        put_u64_le(&c, mtmd_input_chunk_get_n_tokens(it->second.get()));
        put_u64_le(&c, len);
        sha256_update(&c, id, len);
    }

    server_tokens_digest out;
    sha256_final(&c, out.data());
    return out;
}

// Only full blocks get a digest, and existing digests are kept as they are. With two digests
// present and room for three blocks and a few entries more, just block 2 is computed. This is
// right after an append; code that changes hashed entries must first cut block_hashes, as
// server_tokens_keep_first and server_tokens_set_token do. Chunks have to be in media_chunks
// before the call, because the digest reads them.
void server_tokens_update_block_hashes(server_tokens & t) {
    const size_t m = t.tokens.size() / SERVER_TOKENS_BLOCK;
    t.block_hashes.reserve(m);
    for (size_t i = t.block_hashes.size(); i < m; ++i) {
        t.block_hashes.push_back(block_digest(t, i));
    }
}

server_tokens::server_tokens(const std::vector<tarn_token> & ids, bool has_mtmd) : has_mtmd(has_mtmd), tokens(ids) {
    server_tokens_update_block_hashes(*this);
}

// A moved-from container may hold anything, so all three are cleared: the source is left as an
// empty sequence whose digests match its entries. Its has_mtmd flag stays.
server_tokens::server_tokens(server_tokens && other) noexcept :
    has_mtmd(other.has_mtmd), media_chunks(std::move(other.media_chunks)), tokens(std::move(other.tokens)),
    block_hashes(std::move(other.block_hashes)) {
    other.media_chunks.clear();
    other.tokens.clear();
    other.block_hashes.clear();
}

server_tokens & server_tokens::operator=(server_tokens && other) noexcept {
    // Without this test a self-assignment would reach the clear() calls below and empty the
    // object.
    if (this != &other) {
        has_mtmd = other.has_mtmd;
        media_chunks = std::move(other.media_chunks);
        tokens = std::move(other.tokens);
        block_hashes = std::move(other.block_hashes);
        other.media_chunks.clear();
        other.tokens.clear();
        other.block_hashes.clear();
    }
    return *this;
}

// The chunks are held by owning pointers, so a copy has to duplicate each one. The digests can be
// taken over unchanged, since entries and chunk ids are the same.
server_tokens server_tokens_clone(const server_tokens & t) {
    server_tokens out;
    out.has_mtmd = t.has_mtmd;
    out.tokens = t.tokens;
    out.block_hashes = t.block_hashes;
    for (const auto & [start, chunk] : t.media_chunks) {
        out.media_chunks[start] = mtmd_input_chunk_ptr(mtmd_input_chunk_copy(chunk.get()));
    }
    return out;
}

// Counts entries, with a media chunk counted by its placeholders. For positions use
// server_tokens_count_pos.
size_t server_tokens_size(const server_tokens & t) { return t.tokens.size(); }

// The index must be the first entry of a chunk; an index inside a chunk throws just like one that
// points at text.
const mtmd_input_chunk_ptr & server_tokens_find_chunk(const server_tokens & t, size_t index) {
    auto it = t.media_chunks.find(index);
    if (it == t.media_chunks.end()) {
        throw std::runtime_error("Chunk not found");
    }
    return it->second;
}

// Strictly after: with chunks at 3 and 10, index 3 gives the one at 10. A null pointer, not the 0
// beside it, marks that there is none.
std::pair<const mtmd_input_chunk *, size_t> server_tokens_next_media_after(const server_tokens & t, size_t index) {
    auto it = t.media_chunks.upper_bound(index);
    if (it == t.media_chunks.end()) {
        return {nullptr, 0};
    }
    return {it->second.get(), it->first};
}

// Leaves out the placeholders, so with media present the result is shorter than the sequence and
// its indices no longer match.
std::vector<tarn_token> server_tokens_text_tokens(const server_tokens & t) {
    std::vector<tarn_token> out;
    out.reserve(t.tokens.size());
    for (tarn_token id : t.tokens) {
        if (id != TARN_TOKEN_NULL) {
            out.push_back(id);
        }
    }
    return out;
}

// The assertion looks at the flag, not at the chunks: a sequence marked has_mtmd is refused even
// if it holds text alone. The result refers into t and ends with it.
const std::vector<tarn_token> & server_tokens_get_text_tokens(const server_tokens & t) {
    const bool has_mtmd = t.has_mtmd;
    NABLA_ASSERT(!has_mtmd);
    return t.tokens;
}

std::string server_tokens_detokenize(const server_tokens & t, const tarn_context * ctx, bool special) {
    return common_tokens_to_text(ctx, server_tokens_text_tokens(t), special);
}

// Translates a number of entries into a number of positions; a negative n_tokens means the whole
// sequence. The two differ only through media. Take 5 text entries, a chunk of 100 tokens with 10
// positions, and 5 more text entries: 110 entries, but 110 + 10 - 100 = 20 positions.
int32_t server_tokens_count_pos(const server_tokens & t, int64_t n_tokens) {
    const auto & tokens = t.tokens;
    if (!t.has_mtmd) {
        return (int32_t) (n_tokens < 0 ? (int64_t) tokens.size() : n_tokens);
    }
    if (n_tokens < 0) {
        int64_t pos = (int64_t) tokens.size();
        for (const auto & [start, chunk] : t.media_chunks) {
            pos += (int64_t) mtmd_input_chunk_get_n_pos(chunk.get()) -
                   (int64_t) mtmd_input_chunk_get_n_tokens(chunk.get());
        }
        return (int32_t) pos;
    }
    // clang-format off
    NABLA_ASSERT(n_tokens <= (int64_t)tokens.size());   // the text is part of the fatal report
    // clang-format on
    // entries between chunks count one position each; a chunk counts its own positions
    int64_t pos = 0;
    // A chunk that starts before n counts in full even when n falls inside it. In the example
    // above, n = 50 adds 5 for the text, then 10 for the chunk, and i jumps to 105, which ends the
    // loop with 15.
    size_t i = 0;
    auto it = t.media_chunks.begin();
    const size_t n = (size_t) n_tokens;
    while (i < n) {
        while (it != t.media_chunks.end() && it->first < i) {
            ++it;
        }
        if (it != t.media_chunks.end() && it->first == i) {
            pos += mtmd_input_chunk_get_n_pos(it->second.get());
            i += mtmd_input_chunk_get_n_tokens(it->second.get());
            ++it;
        } else {
            const size_t next = it != t.media_chunks.end() ? std::min(it->first, n) : n;
            pos += (int64_t) (next - i);
            i = next;
        }
    }
    return (int32_t) pos;
}

// The way back from positions to entries: for n_pos of 1 or more, how many leading entries are
// needed to reach it, or all of them if the sequence is shorter. A chunk is taken whole. With 5
// text entries followed by a chunk of 100 tokens and 10 positions, n_pos = 12 gives 105 entries,
// which cover 15 positions.
size_t server_tokens_size_up_to(const server_tokens & t, int32_t n_pos) {
    const size_t size = t.tokens.size();
    if (!t.has_mtmd) {
        return n_pos < 0 ? size : std::min(size, (size_t) n_pos);
    }
    if (size == 0) {
        return 0;
    }
    size_t i = 0;
    int64_t total = 0;
    auto it = t.media_chunks.begin();
    do {
        while (it != t.media_chunks.end() && it->first < i) {
            ++it;
        }
        if (it != t.media_chunks.end() && it->first == i) {
            total += mtmd_input_chunk_get_n_pos(it->second.get());
            i += mtmd_input_chunk_get_n_tokens(it->second.get());
            ++it;
        } else {
            total += 1;
            i += 1;
        }
    } while (total < n_pos && i < size);
    return i;
}

// Finds by halving how many leading blocks have equal digests, and returns that as a number of
// entries. With four blocks of which the first three agree, block 2 matches and lo becomes 3,
// block 3 differs and hi becomes 3, so the result is three blocks. Entries beyond the last full
// block are not looked at.
size_t server_tokens_hashed_prefix(const server_tokens & a, const server_tokens & b) {
    size_t lo = 0;
    size_t hi = std::min(a.block_hashes.size(), b.block_hashes.size());
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (a.block_hashes[mid] == b.block_hashes[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo * SERVER_TOKENS_BLOCK;
}

// A missing id equals an empty one, in line with how block_digest hashes it.
static bool chunk_ids_equal(const mtmd_input_chunk * a, const mtmd_input_chunk * b) {
    const char * ia = mtmd_input_chunk_get_id(a);
    const char * ib = mtmd_input_chunk_get_id(b);
    return std::strcmp(ia ? ia : "", ib ? ib : "") == 0;
}

// Skips what the digests already prove equal and compares only the remainder entry by entry. The
// result does not fall inside a media chunk: when two chunks differ, the index of their first
// entry is returned.
size_t server_tokens_common_prefix(const server_tokens & a, const server_tokens & b) {
    const size_t limit = std::min(a.tokens.size(), b.tokens.size());
    size_t start = server_tokens_hashed_prefix(a, b);

    // a chunk straddling the block border is compared again as a whole
    auto cover = a.media_chunks.lower_bound(start);
    // Of the chunks that begin before the border, only the last can reach across it. Starting
    // inside it would make server_tokens_find_chunk throw below, as that index begins no chunk. A
    // chunk of 30 tokens that begins 10 entries before the border moves start back by those 10.
    if (cover != a.media_chunks.begin()) {
        --cover;
        const size_t end = cover->first + mtmd_input_chunk_get_n_tokens(cover->second.get());
        if (cover->first < start && start < end) {
            start = cover->first;
        }
    }

    // Without media in a, plain comparison is enough: a placeholder in b simply differs from a
    // text id. limit keeps both ranges inside their vectors.
    if (!a.has_mtmd) {
        const auto first_diff =
            std::mismatch(a.tokens.begin() + start, a.tokens.begin() + limit, b.tokens.begin() + start);
        return (size_t) (first_diff.first - a.tokens.begin());
    }

    size_t i = start;
    while (true) {
        if (i >= limit) {
            return limit;
        }
        const tarn_token ta = a.tokens[i];
        const tarn_token tb = b.tokens[i];
        // Two placeholders say nothing about the media behind them, so the chunks are compared by
        // id and token count; their content is not read. Equal chunks are stepped over as a whole,
        // which keeps i on a chunk start or a text entry.
        if (ta == TARN_TOKEN_NULL && tb == TARN_TOKEN_NULL) {
            const mtmd_input_chunk * a_chunk = server_tokens_find_chunk(a, i).get();
            const mtmd_input_chunk * b_chunk = server_tokens_find_chunk(b, i).get();
            NABLA_ASSERT(a_chunk && b_chunk);
            const size_t n_tok_a = mtmd_input_chunk_get_n_tokens(a_chunk);
            const size_t n_tok_b = mtmd_input_chunk_get_n_tokens(b_chunk);
            if (!chunk_ids_equal(a_chunk, b_chunk) || n_tok_a != n_tok_b) {
                return i;
            }
            NABLA_ASSERT(n_tok_a > 0 && "Invalid media chunk");
            i += n_tok_a;
        } else if (ta != TARN_TOKEN_NULL && ta == tb) {
            ++i;
        } else {
            return i;
        }
    }
}

bool server_tokens_validate(const server_tokens & t, const tarn_context * ctx) {
    const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx)));
    return server_tokens_validate(t, n_vocab);
}

// Walks text entries and chunks in turn. A text id must lie in 0 to n_vocab - 1, and a placeholder
// must begin a chunk that is not text, has at least one token and one position, and is covered by
// placeholders over its full length.
bool server_tokens_validate(const server_tokens & t, int32_t n_vocab) {
    const size_t size = t.tokens.size();
    size_t n_chunks = 0;
    size_t i = 0;
    while (i < size) {
        const tarn_token id = t.tokens[i];
        if (id != TARN_TOKEN_NULL) {
            if (id < 0 || id >= n_vocab) {
                return false;
            }
            ++i;
            continue;
        }
        // A placeholder that starts no chunk is a malformed prompt, not a fault of the server.
        auto it = t.media_chunks.find(i);
        if (it == t.media_chunks.end()) {
            return false;
        }
        const mtmd_input_chunk * chunk = it->second.get();
        if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            return false;
        }
        const size_t n_tok = mtmd_input_chunk_get_n_tokens(chunk);
        // Testing against size - i keeps the loop below within the vector, and the subtraction
        // cannot wrap because i is less than size here.
        if (n_tok == 0 || mtmd_input_chunk_get_n_pos(chunk) <= 0 || n_tok > size - i) {
            return false;
        }
        for (size_t j = i; j < i + n_tok; ++j) {
            if (t.tokens[j] != TARN_TOKEN_NULL) {
                return false;
            }
        }
        ++n_chunks;
        i += n_tok;
    }
    // Catches map entries the walk did not meet, such as a chunk registered at a text entry,
    // inside another chunk or past the end.
    return n_chunks == t.media_chunks.size();
}

// Hands the scan each media chunk as start index and token count, beside the raw entries with
// their placeholders.
std::vector<common_chat_marker_span> server_tokens_find_marker_spans(
    const server_tokens & t, const std::vector<common_chat_role_marker> & markers) {
    std::map<size_t, size_t> media_runs;
    for (const auto & [start, chunk] : t.media_chunks) {
        media_runs[start] = mtmd_input_chunk_get_n_tokens(chunk.get());
    }
    return chat_marker_scan(markers, t.tokens, media_runs);
}

// A lone TARN_TOKEN_NULL would be a placeholder with no chunk behind it, and later lookups at that
// index would throw.
void server_tokens_push_back(server_tokens & t, tarn_token id) {
    if (id == TARN_TOKEN_NULL) {
        throw std::runtime_error("Invalid token");
    }
    t.tokens.push_back(id);
    server_tokens_update_block_hashes(t);
}

void server_tokens_insert(server_tokens & t, const std::vector<tarn_token> & ids) {
    t.tokens.insert(t.tokens.end(), ids.begin(), ids.end());
    server_tokens_update_block_hashes(t);
}

static void push_back_text_chunk(server_tokens & t, const mtmd_input_chunk * chunk) {
    size_t n = 0;
    const tarn_token * ids = mtmd_input_chunk_get_tokens_text(chunk, &n);
    // checked before anything is appended, so a refused chunk leaves the sequence as it was
    for (size_t j = 0; j < n; ++j) {
        if (ids[j] == TARN_TOKEN_NULL) {
            throw std::runtime_error("Invalid token");
        }
    }
    t.tokens.insert(t.tokens.end(), ids, ids + n);
    server_tokens_update_block_hashes(t);
}

static void push_back_media_chunk(server_tokens & t, mtmd_input_chunk_ptr owned) {
    const size_t start = t.tokens.size();
    const size_t n = mtmd_input_chunk_get_n_tokens(owned.get());
    t.tokens.resize(start + n, TARN_TOKEN_NULL);
    // Has to happen before the digests are updated: block_digest looks the chunk up here, and a
    // block completed without it would be hashed as if it held no media.
    t.media_chunks[start] = std::move(owned);
    server_tokens_update_block_hashes(t);
}

// Text chunks dissolve into plain ids and leave no entry in media_chunks. Image and audio chunks
// are copied, so the caller keeps its own, and they need a sequence with has_mtmd set.
void server_tokens_push_back_chunk_copy(server_tokens & t, const mtmd_input_chunk * chunk) {
    const auto type = mtmd_input_chunk_get_type(chunk);
    if (type == MTMD_INPUT_CHUNK_TYPE_IMAGE || type == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
        const bool has_mtmd = t.has_mtmd;
        NABLA_ASSERT(has_mtmd);
        push_back_media_chunk(t, mtmd_input_chunk_ptr(mtmd_input_chunk_copy(chunk)));
    } else if (type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        push_back_text_chunk(t, chunk);
    } else {
        NABLA_ABORT("Invalid chunk type");
    }
}

// Differs from server_tokens_push_back_chunk_copy only for image and audio, which are stored
// through mtmd_input_chunk_clone. The number of placeholders is read from that clone.
void server_tokens_push_back_chunk(server_tokens & t, const mtmd_input_chunk * chunk) {
    const auto type = mtmd_input_chunk_get_type(chunk);
    if (type != MTMD_INPUT_CHUNK_TYPE_IMAGE && type != MTMD_INPUT_CHUNK_TYPE_AUDIO) {
        server_tokens_push_back_chunk_copy(t, chunk);
        return;
    }
    const bool has_mtmd = t.has_mtmd;
    NABLA_ASSERT(has_mtmd);
    mtmd_input_chunk * new_chunk = mtmd_input_chunk_clone(chunk);
    NABLA_ASSERT(new_chunk != nullptr && "failed to create placeholder chunk");
    push_back_media_chunk(t, mtmd_input_chunk_ptr(new_chunk));
}

// Chunk starts are shifted by the old length: a chunk at 4 appended to 10 entries lands at 14. The
// digests of other cannot be reused, since they are chained from its own beginning and its blocks
// fall on different borders. other must not be t itself, because vector::insert does not accept a
// range of its own elements.
void server_tokens_push_back_tokens(server_tokens & t, const server_tokens & other) {
    const size_t s = t.tokens.size();
    if (other.has_mtmd) {
        const bool has_mtmd = t.has_mtmd;
        NABLA_ASSERT(has_mtmd);
    }
    t.tokens.insert(t.tokens.end(), other.tokens.begin(), other.tokens.end());
    for (const auto & [start, chunk] : other.media_chunks) {
        t.media_chunks[s + start] = mtmd_input_chunk_ptr(mtmd_input_chunk_copy(chunk.get()));
    }
    server_tokens_update_block_hashes(t);
}

// Cuts the sequence to its first n entries. When the cut would split a chunk, the lookup throws
// before anything is changed: with a chunk of 100 tokens at 5, n = 50 throws while n = 5 and n =
// 105 are fine.
void server_tokens_keep_first(server_tokens & t, size_t n) {
    auto & tokens = t.tokens;
    NABLA_ASSERT(n <= tokens.size());
    if (t.has_mtmd) {
        // Leaving here also keeps the next test from reading tokens[n] past the end.
        if (n == tokens.size()) {
            return;
        }
        if (n > 0 && tokens[n - 1] == TARN_TOKEN_NULL && tokens[n] == TARN_TOKEN_NULL) {
            server_tokens_find_chunk(t, n);   // a cut between placeholders must fall at a chunk start
        }
        t.media_chunks.erase(t.media_chunks.lower_bound(n), t.media_chunks.end());
    }
    tokens.resize(n);
    // Only blocks that lie wholly within n keep their digest. The min stops resize from growing
    // the list with blank digests when fewer blocks are hashed than n would allow.
    t.block_hashes.resize(std::min(n / SERVER_TOKENS_BLOCK, t.block_hashes.size()));
}

void server_tokens_set_token(server_tokens & t, size_t index, tarn_token id) {
    const bool has_mtmd = t.has_mtmd;
    NABLA_ASSERT(!has_mtmd);
    NABLA_ASSERT(index < t.tokens.size());
    t.tokens[index] = id;
    // The block holding index loses its digest, and so do all later ones, since each is built on
    // the one before. They are computed again by the next append.
    t.block_hashes.resize(std::min(index / SERVER_TOKENS_BLOCK, t.block_hashes.size()));
}

// ---- base64 ----

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const uint8_t * bytes, size_t length, int32_t charset) {
    static const char url_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char * set = charset == 2 ? url_chars : base64_chars.c_str();
    std::string out;
    // Every started group of three bytes takes four characters, so 4 bytes reserve (4 + 2) / 3 * 4
    // = 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t) bytes[i] << 16 | (uint32_t) bytes[i + 1] << 8 | bytes[i + 2];
        out += set[v >> 18 & 63];
        out += set[v >> 12 & 63];
        out += set[v >> 6 & 63];
        out += set[v & 63];
    }
    const size_t rest = length - i;
    // The last one or two bytes are padded to a full group of four characters in both character
    // sets. The single byte 77 gives the values 19 and 16, hence "TQ==".
    if (rest == 1) {
        const uint32_t v = (uint32_t) bytes[i] << 16;
        out += set[v >> 18 & 63];
        out += set[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (uint32_t) bytes[i] << 16 | (uint32_t) bytes[i + 1] << 8;
        out += set[v >> 18 & 63];
        out += set[v >> 12 & 63];
        out += set[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// 6-bit value of a letter or digit (the part both character sets share), else -1.
static int base64_alnum_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return -1;
}

// The lenient decoder: it does not throw, stops at the first character outside the standard set
// and returns what it has up to there. That includes line breaks and the "-" and "_" of the URL
// set.
std::vector<uint8_t> base64_decode(const std::string & text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint8_t quad[4];
    int r = 0;
    for (char c : text) {
        int v = base64_alnum_value(c);
        if (v < 0) {
            if (c != '+' && c != '/') {
                break;   // "=" or any other character ends the input
            }
            v = (int) base64_chars.find(c);
        }
        quad[r++] = (uint8_t) v;
        if (r == 4) {
            // The casts to uint8_t drop the bits that already went into the byte before.
            out.push_back((uint8_t) (quad[0] << 2 | quad[1] >> 4));
            out.push_back((uint8_t) (quad[1] << 4 | quad[2] >> 2));
            out.push_back((uint8_t) (quad[2] << 6 | quad[3]));
            r = 0;
        }
    }
    if (r > 0) {
        for (int j = r; j < 4; ++j) {
            quad[j] = 0;
        }
        const uint8_t tail[3] = {(uint8_t) (quad[0] << 2 | quad[1] >> 4), (uint8_t) (quad[1] << 4 | quad[2] >> 2),
                                 (uint8_t) (quad[2] << 6 | quad[3])};
        // r characters left over carry r - 1 whole bytes: "TQ" yields one byte, 19 << 2 | 16 >> 4
        // = 77. A single left-over character has only 6 bits and yields none.
        out.insert(out.end(), tail, tail + (r - 1));
    }
    return out;
}

// Appends to out and throws base64_error on a character it does not accept; bytes decoded before
// that stay in out. charset 1 or 2 fixes the alphabet. With other values, the first special
// character decides it and the other pair is refused from then on, so "-+" throws at the "+".
void base64_decode_strict(const char * chars, size_t length, int32_t charset, int32_t trailing, std::string & out) {
    int32_t mode = charset == 1 || charset == 2 ? charset : 0;
    uint32_t acc = 0;
    int bits = 0;
    size_t i = 0;
    bool padded = false;
    for (; i < length; ++i) {
        const char c = chars[i];
        if (c == '=') {
            padded = true;
            ++i;
            break;
        }
        int v = base64_alnum_value(c);
        if (v < 0) {
            if ((c == '+' || c == '/') && mode != 2) {
                mode = 1;
                v = c == '+' ? 62 : 63;
            } else if ((c == '-' || c == '_') && mode != 1) {
                mode = 2;
                v = c == '-' ? 62 : 63;
            } else {
                throw base64_error("invalid base64 character.");
            }
        }
        // At most 6 bits wait from earlier characters, so 12 are in use at once; the mask merely
        // clears bits that have already been written out. Bits left at the end of the text are
        // dropped.
        acc = (acc << 6 | (uint32_t) v) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char) (acc >> bits & 0xFF));
        }
    }
    // After the first "=" only more of them may follow, unless trailing is 1, in which case the
    // rest is ignored. Text with no padding at all is accepted.
    if (padded && trailing != 1) {
        for (; i < length; ++i) {
            if (chars[i] != '=') {
                throw base64_error("invalid base64 character.");
            }
        }
    }
}

// ---- identifiers ----

std::string random_string() {
    static const std::string chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // one device per thread: opening it costs tens of microseconds, and a request makes four of
    // these strings before its task is posted
    thread_local std::random_device rd;
    std::mt19937 gen(rd());
    std::string out(32, ' ');
    for (char & c : out) {
        c = chars[gen() % chars.size()];
    }
    return out;
}

std::string make_chatcmpl_id() { return "chatcmpl-" + random_string(); }

// ---- text and audio ----

bool is_valid_utf8(const std::string & text) {
    // Tests the byte structure, a lead byte followed by the right number of continuation bytes,
    // and not the code point they encode. C3 A9 passes, C3 alone does not. Empty text is valid.
    const auto * s = (const unsigned char *) text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        size_t extra;
        if (s[i] < 0x80) {
            extra = 0;
        } else if ((s[i] & 0xE0) == 0xC0) {
            extra = 1;
        } else if ((s[i] & 0xF0) == 0xE0) {
            extra = 2;
        } else if ((s[i] & 0xF8) == 0xF0) {
            extra = 3;
        } else {
            return false;
        }
        // i is less than n here, so the subtraction cannot wrap, and the reads below stay inside
        // the text.
        if (extra > n - i - 1) {
            return false;
        }
        for (size_t j = 1; j <= extra; ++j) {
            if ((s[i + j] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Tells how much of a growing text can be sent without splitting a character. It looks back over
// at most four bytes for a lead byte whose sequence is still short. Text ending in E2 82 returns
// len - 2, as E2 announces three bytes and only two are there. Malformed bytes are not held back.
size_t utf8_complete_prefix_len(const std::string & text) {
    const size_t len = text.size();
    for (size_t i = 1; i <= std::min<size_t>(4, len); ++i) {
        const unsigned char c = (unsigned char) text[len - i];
        if (((c & 0xE0) == 0xC0 && i < 2) || ((c & 0xF0) == 0xE0 && i < 3) || ((c & 0xF8) == 0xF0 && i < 4)) {
            return len - i;
        }
    }
    return len;
}

// Reads little-endian samples regardless of the host; an odd last byte is ignored. Dividing by
// 32768 maps the bytes 00 80, which are -32768, to exactly -1.0, while the largest sample stays
// just below 1.0.
std::vector<float> pcm16_to_float(const std::string & bytes) {
    std::vector<float> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const auto lo = (uint16_t) (uint8_t) bytes[2 * i];
        const auto hi = (uint16_t) (uint8_t) bytes[2 * i + 1];
        pcm[i] = (float) (int16_t) (uint16_t) (lo | (uint16_t) (hi << 8)) / 32768.0f;
    }
    return pcm;
}

std::string float_to_pcm16(const float * samples, size_t count) {
    std::string out(2 * count, '\0');
    for (size_t i = 0; i < count; ++i) {
        float v = samples[i];
        // Written as a negated comparison because every comparison with NaN is false.
        if (!(v <= 1.0f)) {   // NaN as well
            v = 1.0f;
        } else if (v < -1.0f) {
            v = -1.0f;
        }
        // Scaling by 32767 keeps 1.0 within 16 bits. Both ends are symmetric: -1.0 becomes -32767,
        // so -32768 is not produced. Halves round away from zero, so 0.5 gives 16384.
        const int16_t s = (int16_t) std::lround((double) v * 32767.0);
        out[2 * i] = (char) (s & 0xFF);
        out[2 * i + 1] = (char) ((uint16_t) s >> 8 & 0xFF);
    }
    return out;
}

// Appends the converted samples to out, so one buffer can collect several calls. On a negative
// count it returns false and leaves out as it was.
bool server_audio_resample(mtmd_helper_resampler * r, const float * in, size_t n, std::vector<float> & out) {
    const float * converted = nullptr;
    const int64_t made = mtmd_helper_resampler_process(r, in, n, &converted);
    if (made < 0) {
        return false;
    }
    out.insert(out.end(), converted, converted + made);
    return true;
}

// ---- timings ----

static double timings_prompt_ms(const server_timings & t) {
    // Times are in microseconds. A prompt whose end has not been marked reports 0 instead of a
    // negative duration.
    return t.t_prompt_last != 0 ? (double) (t.t_prompt_last - t.t_start) / 1000.0 : 0.0;
}

static double timings_gen_ms(const server_timings & t) {
    // At least one microsecond once a token is marked, so a first token within the same clock tick
    // as the end of the prompt does not make the time 0.
    return t.t_gen_last != 0 ? (double) std::max<int64_t>(t.t_gen_last - t.t_prompt_last, 1) / 1000.0 : 0.0;
}

// 11 tokens in 500 ms give 1000 / 500 * 10 = 20 tokens per second.
double server_timings_gen_speed(const server_timings & t) {
    const double g = timings_gen_ms(t);
    // the first token is not counted: generation time runs from the end of the prompt
    return g > 0 ? 1000.0 / g * (double) std::max<int64_t>(t.predicted_n - 1, 0) : 0.0;
}

// Each rate falls back to 0 where its divisor would be 0, so no infinity or NaN gets into the
// JSON. The time per generated token divides by predicted_n - 1, matching the speed, and needs two
// tokens to be more than 0. The draft fields appear only when something was drafted.
common_json server_timings_to_json(const server_timings & t) {
    const double p = timings_prompt_ms(t);
    const double g = timings_gen_ms(t);
    common_json j = common_json::object();
    j["cache_n"] = t.cache_n;
    j["prompt_n"] = t.prompt_n;
    j["prompt_ms"] = p;
    j["prompt_per_token_ms"] = t.prompt_n != 0 ? p / (double) t.prompt_n : 0.0;
    j["prompt_per_second"] = p > 0 ? 1000.0 / p * (double) t.prompt_n : 0.0;
    j["predicted_n"] = t.predicted_n;
    j["predicted_ms"] = g;
    j["predicted_per_token_ms"] = t.predicted_n >= 2 ? g / (double) (t.predicted_n - 1) : 0.0;
    j["predicted_per_second"] = server_timings_gen_speed(t);
    if (t.draft_n != 0) {
        j["draft_n"] = t.draft_n;
        j["draft_n_accepted"] = t.draft_n_accepted;
    }
    return j;
}

// The three marks have to be set in the order prompt start, prompt end, token; each asserts that
// the one before it is there. The start can be marked only once per server_timings, while every
// token moves t_gen_last forward.
void server_timings_mark_prompt_start(server_timings & t) {
    const int64_t t_start = t.t_start;
    NABLA_ASSERT(t_start == 0);
    t.t_start = nabla_time_us();
}

void server_timings_mark_prompt_end(server_timings & t) {
    const int64_t t_start = t.t_start;
    NABLA_ASSERT(t_start > 0);
    t.t_prompt_last = nabla_time_us();
}

void server_timings_mark_token(server_timings & t) {
    const int64_t t_prompt_last = t.t_prompt_last;
    NABLA_ASSERT(t_prompt_last > 0);
    t.t_gen_last = nabla_time_us();
}

// ---- model description ----

common_json server_model_info_json(bool image, bool audio, bool video,
                                   const std::vector<std::string> & output_modalities) {
    common_json in = common_json::array();
    in.push_back("text");
    if (image) {
        in.push_back("image");
    }
    if (audio) {
        in.push_back("audio");
    }
    if (video) {
        in.push_back("video");
    }
    common_json out = common_json::array();
    for (const auto & m : output_modalities) {
        out.push_back(m);
    }
    common_json j = common_json::object();
    j["input_modalities"] = std::move(in);
    j["output_modalities"] = std::move(out);
    return j;
}

// A decision type from 1 to 16 overrides the text flag; of these, 12 alone keeps "text". Otherwise
// "text" is listed unless the model has audio alone, so the list is not empty even when both flags
// are false.
std::vector<std::string> server_model_capabilities(int32_t decision_type, bool text, bool audio) {
    std::vector<std::string> caps;
    if (decision_type >= 1 && decision_type <= 16) {
        if (decision_type == 12) {
            caps = {"text", "decisions"};
        } else {
            caps = {"decisions"};
        }
    } else if (text || !audio) {
        caps = {"text"};
    }
    if (audio) {
        caps.push_back("audio");
    }
    return caps;
}

std::vector<std::string> server_model_capabilities_for(const tarn_model * model, bool text, bool audio) {
    return server_model_capabilities(common_decision_type_of_model(model), text, audio);
}

// ---- process ----

std::string get_executable_path() {
    std::vector<char> buf(32768);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts a long path without an error and adds no terminator. A result that fills the
    // buffer therefore counts as too long, and the string is built from the returned length.
    if (n <= 0 || (size_t) n >= buf.size()) {
        throw std::runtime_error("GetModuleFileNameW failed or path too long");
    }
    return std::string(buf.data(), (size_t) n);
}

// ---- token probabilities ----

std::vector<server_token_prob> get_token_probabilities(const float * logits, const tarn_token * candidates, size_t n,
                                                       size_t k) {
    std::vector<server_token_prob> cur(n);
    for (size_t j = 0; j < n; ++j) {
        // Without a candidate list the logits cover the vocabulary in order, and the index is the
        // token id.
        cur[j] = {candidates ? candidates[j] : (tarn_token) j, logits[j], 0.0f};
    }
    const size_t top = std::min(k, n);
    // Only the first k entries end up in descending order; the order of those after them is
    // unspecified.
    std::partial_sort(cur.begin(), cur.begin() + top, cur.end(),
                      [](const server_token_prob & a, const server_token_prob & b) { return a.logit > b.logit; });
    float max_l = -std::numeric_limits<float>::infinity();
    // The largest logit is subtracted before exp so that the highest term is 1 and none overflows.
    // After the partial sort it stands first; with k = 0 nothing was sorted and it has to be
    // searched for.
    if (top > 0) {
        max_l = cur[0].logit;
    } else {
        for (const auto & e : cur) {
            max_l = std::max(max_l, e.logit);
        }
    }
    // the softmax covers every entry, not only the first k
    float sum = 0.0f;
    for (auto & e : cur) {
        e.prob = std::exp(e.logit - max_l);
        sum += e.prob;
    }
    for (auto & e : cur) {
        e.prob /= sum;
    }
    return cur;
}

// Returns an empty list when the context has no logits for idx, so callers must not take a first
// entry for granted.
std::vector<server_token_prob> get_token_probabilities(tarn_context * ctx, int32_t idx, size_t k) {
    const float * logits = tarn_get_logits_ith(ctx, idx);
    const tarn_token * candidates = tarn_get_sampled_candidates_ith(ctx, idx);
    const uint32_t n = tarn_get_sampled_logits_count_ith(ctx, idx);
    if (logits == nullptr) {
        return {};
    }
    return get_token_probabilities(logits, candidates, n, k);
}

// ---- JSON helpers ----

common_json json_select_fields(const std::vector<std::string> & paths, const common_json & value) {
    // The result is flat, with the full path as key: "a/b" applied to {"a":{"b":1}} gives
    // {"a/b":1}. Paths that lead nowhere or through something other than an object are left out
    // without an error.
    common_json out = common_json::object();
    for (const auto & path : paths) {
        const common_json::base * cur = &value;
        bool found = true;
        for (const auto & key : string_split_char(path, '/')) {
            if (!cur->is_object() || !cur->contains(key)) {
                found = false;
                break;
            }
            cur = &(*cur)[key];
        }
        if (found) {
            out[path] = *cur;
        }
    }
    return out;
}

bool json_array_has_integer(const common_json & value) {
    if (!value.is_array()) {
        return false;
    }
    for (const auto & e : value) {
        if (e.is_number_integer()) {
            return true;
        }
    }
    return false;
}

// ---- LoRA adapter lists ----

std::vector<size_t> lora_active_indices(const std::vector<common_lora_spec> & list) {
    // Active here means a scale above 0. lora_only_alora_active counts any scale other than 0, so
    // a negative one is active there but not in this list.
    std::vector<size_t> out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].scale > 0.0f) {
            out.push_back(i);
        }
    }
    return out;
}

// True only if at least one adapter is active and each active one has invocation tokens. An empty
// list, or one with all scales 0, gives false.
bool lora_only_alora_active(const std::vector<common_lora_spec> & list) {
    bool any = false;
    for (const auto & e : list) {
        if (e.scale != 0.0f) {   // NaN counts as active
            if (tarn_adapter_get_alora_n_invocation_tokens(e.ptr) == 0) {
                return false;
            }
            any = true;
        }
    }
    return any;
}

// True when cached results made with current cannot serve requested. Equal lists, compared
// position by position, are compatible. Otherwise the old set must have had no active adapter or
// only ones with invocation tokens, and the new set must consist of the latter. Going from no
// adapter to such a one keeps the cache; switching it off again does not, as the requested list
// then has none active.
bool lora_cache_incompatible(const std::vector<common_lora_spec> & current,
                             const std::vector<common_lora_spec> & requested) {
    if (current.size() == requested.size()) {
        bool same = true;
        for (size_t i = 0; i < current.size() && same; ++i) {
            same = current[i].scale == requested[i].scale && current[i].ptr == requested[i].ptr;
        }
        if (same) {
            return false;
        }
    }
    const bool current_plain = lora_active_indices(current).empty() || lora_only_alora_active(current);
    return !(current_plain && lora_only_alora_active(requested));
}

// ---- errors and event framing ----

common_json server_error_json(const std::string & message, error_type type) {
    // These values stand if type is none of the cases below. The numbers are not unique, 400
    // serves two types, so a client has to tell errors apart by "type".
    int32_t code = 500;
    const char * word = "";
    switch (type) {
        case ERROR_TYPE_INVALID_REQUEST:
            code = 400;
            word = "invalid_request_error";
            break;
        case ERROR_TYPE_AUTHENTICATION:
            code = 401;
            word = "authentication_error";
            break;
        case ERROR_TYPE_SERVER:
            code = 500;
            word = "server_error";
            break;
        case ERROR_TYPE_NOT_FOUND:
            code = 404;
            word = "not_found_error";
            break;
        case ERROR_TYPE_PERMISSION:
            code = 403;
            word = "permission_error";
            break;
        case ERROR_TYPE_UNAVAILABLE:
            code = 503;
            word = "unavailable_error";
            break;
        case ERROR_TYPE_NOT_SUPPORTED:
            code = 501;
            word = "not_supported_error";
            break;
        case ERROR_TYPE_EXCEED_CONTEXT_SIZE:
            code = 400;
            word = "exceed_context_size_error";
            break;
    }
    common_json j = common_json::object();
    j["code"] = code;
    j["message"] = message;
    j["type"] = word;
    return j;
}

// Bytes that are not valid UTF-8 are replaced instead of making dump throw, so model output cut
// inside a character can still be sent. The text is a single line with newlines in strings
// escaped, which the "data:" framing depends on.
std::string json_dump_safe(const common_json & value) {
    return value.dump(-1, ' ', false, common_json::error_handler_t::replace);
}

// An array becomes one event per element, not one event holding the array; an empty array gives an
// empty string.
std::string server_sse_data(const common_json & value) {
    std::string out;
    auto add = [&out](const common_json::base & v) {
        out += "data: ";
        out += v.dump(-1, ' ', false, common_json::error_handler_t::replace);
        out += "\n\n";
    };
    if (value.is_array()) {
        for (const auto & e : value) {
            add(e);
        }
    } else {
        add(value);
    }
    return out;
}

// Each element must have "event" and "data", since at() throws otherwise. Only the value of "data"
// is sent as the payload, and the event name goes on a line of its own before it.
std::string server_stream_lines(const common_json & value) {
    std::string out;
    auto add = [&out](const common_json::base & v) {
        const std::string event = v.at("event").get<std::string>();
        const auto & data = v.at("data");
        out += "event: ";
        out += event;
        out += "\ndata: ";
        out += data.dump(-1, ' ', false, common_json::error_handler_t::replace);
        out += "\n\n";
    };
    if (value.is_array()) {
        for (const auto & e : value) {
            add(e);
        }
    } else {
        add(value);
    }
    return out;
}

// ---- prompt inputs ----

const std::string & server_media_marker() {
    // Chosen on the first call and kept for the life of the process, so later changes to the
    // variable have no effect. The initialisation of a local static is thread-safe. A variable set
    // to nothing counts as unset and gives a random marker.
    static const std::string marker = [] {
        const char * env = std::getenv("TARN_MEDIA_MARKER");
        if (env != nullptr && env[0] != '\0') {
            return std::string(env);
        }
        return "<__media_" + random_string() + "__>";
    }();
    return marker;
}

// Special tokens are added at most once, with the first element, and only if that element is a
// string: for [12, "hi"] none are added. A value that is not an array has to be a string.
std::vector<tarn_token> tokenize_mixed(const tarn_vocab * vocab, const common_json & value, bool add_special,
                                       bool parse_special) {
    std::vector<tarn_token> out;
    if (!value.is_array()) {
        return common_text_to_tokens(vocab, value.get<std::string>(), add_special, parse_special);
    }
    bool first = true;
    for (const auto & el : value) {
        if (el.is_string()) {
            const auto ids = common_text_to_tokens(vocab, el.get<std::string>(), first && add_special, parse_special);
            out.insert(out.end(), ids.begin(), ids.end());
        } else {
            // a fraction is read as the id it truncates to; one beyond the id range has no such id,
            // and converting it would be undefined
            constexpr double lo = (double) std::numeric_limits<int32_t>::min() - 1.0;
            // Both bounds are exclusive because of the truncation: 2147483647.5 still becomes
            // 2147483647, while 2147483648.0 is refused. The negated test refuses NaN too.
            constexpr double hi = (double) std::numeric_limits<int32_t>::max() + 1.0;
            if (el.is_number_float() && !(el.get<double>() > lo && el.get<double>() < hi)) {
                throw std::invalid_argument("\"prompt\" token ids must be 32-bit integers");
            }
            out.push_back(el.get<int32_t>());
        }
        first = false;
    }
    return out;
}

// Turns one prompt into tokens. A string, a list of ids, a list that mixes both, or an object with
// "prompt_string" is accepted. A list of strings alone is refused here, because
// tokenize_input_prompts takes such a list apart into separate prompts first. An empty list has no
// element that is not an integer and so gives an empty sequence.
server_tokens parse_prompt_input(const tarn_vocab * vocab, mtmd_context * mctx, const common_json & value,
                                 bool add_special, bool parse_special, const mtmd_helper_params * media_params) {
    if (value.is_string()) {
        return server_tokens(tokenize_mixed(vocab, value, add_special, parse_special), false);
    }
    if (value.is_array()) {
        bool has_int = false;
        bool has_str = false;
        bool all_int = true;
        for (const auto & el : value) {
            const bool is_int = el.is_number_integer();
            has_int |= is_int;
            has_str |= el.is_string();
            all_int &= is_int;
        }
        if (has_int && has_str) {
            return server_tokens(tokenize_mixed(vocab, value, add_special, parse_special), false);
        }
        if (all_int) {
            return server_tokens(value.get<std::vector<tarn_token>>(), false);
        }
    }
    if (!value.is_object() || !value.contains("prompt_string")) {
        throw std::invalid_argument(
            "\"prompt\" elements must be a string, a list of tokens, a JSON object containing a prompt string, or a "
            "list of mixed strings & tokens.");
    }
    // The presence of the key decides, even with an empty list. On this path add_special and
    // parse_special have no effect, and the result has has_mtmd set, unlike the others.
    if (value.contains("multimodal_data")) {
        if (mctx == nullptr) {
            throw std::invalid_argument("Multimodal data provided, but model does not support multimodal requests.");
        }
        std::vector<std::vector<uint8_t>> files;
        for (const auto & el : value.at("multimodal_data")) {
            files.push_back(base64_decode(el.get<std::string>()));
        }
        return tokenize_prompt_with_media(mctx, value.at("prompt_string").get<std::string>(), files, media_params,
                                          false);
    }
    return server_tokens(tokenize_mixed(vocab, value.at("prompt_string"), add_special, parse_special), false);
}

std::vector<server_tokens> tokenize_input_prompts(const tarn_vocab * vocab, mtmd_context * mctx,
                                                  const common_json & prompt, bool add_special, bool parse_special,
                                                  const mtmd_helper_params * media_params) {
    std::vector<server_tokens> out;
    // One integer among the elements makes the whole array a single prompt. So [1, 2, 3] and ["a",
    // 5] are one prompt each, while ["a", "b"] and [[1, 2], [3]] are two. An empty array counts as
    // many with no elements and ends at the exception below.
    const bool many = prompt.is_array() && std::none_of(prompt.begin(), prompt.end(),
                                                        [](const common_json & el) { return el.is_number_integer(); });
    if (many) {
        for (const auto & el : prompt) {
            out.push_back(parse_prompt_input(vocab, mctx, el, add_special, parse_special, media_params));
        }
    } else {
        out.push_back(parse_prompt_input(vocab, mctx, prompt, add_special, parse_special, media_params));
    }
    if (out.empty()) {
        throw std::invalid_argument("\"prompt\" must not be empty");
    }
    return out;
}

namespace {

// With these deleters the library's objects are freed on the throwing paths of
// tokenize_prompt_with_media as well.
struct mtmd_bitmap_deleter {
    void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
};

struct mtmd_input_chunks_deleter {
    void operator()(mtmd_input_chunks * c) const { mtmd_input_chunks_free(c); }
};

}   // namespace

// Decodes all files, tokenizes text and media together, and copies the resulting chunks into one
// sequence. Faults in the input are thrown as std::invalid_argument.
server_tokens tokenize_prompt_with_media(mtmd_context * mctx, const std::string & text,
                                         const std::vector<std::vector<uint8_t>> & files,
                                         const mtmd_helper_params * media_params, bool size_only) {
    std::vector<std::unique_ptr<mtmd_bitmap, mtmd_bitmap_deleter>> bitmaps;
    std::vector<std::shared_ptr<mtmd_helper_video>> videos;   // kept alive until the chunks are made
    for (const auto & f : files) {
        mtmd_helper_bitmap_result b =
            mtmd_helper_bitmap_init_from_buf(mctx, f.data(), f.size(), size_only, media_params);
        if (b.bitmap == nullptr) {
            // a bound of the upload or its decoding time, bytes the decoders cannot read, or
            // markers that do not match the media: the request's mistake
            if (!b.error.empty()) {
                throw std::invalid_argument(b.error);
            }
            throw std::invalid_argument("Failed to load image or audio file");
        }
        bitmaps.emplace_back(b.bitmap);
        videos.push_back(std::move(b.video));
    }
    // Borrowed pointers in the order of the files; bitmaps keeps ownership and has to outlive the
    // tokenizing.
    std::vector<const mtmd_bitmap *> raw;
    for (const auto & b : bitmaps) {
        raw.push_back(b.get());
    }
    std::unique_ptr<mtmd_input_chunks, mtmd_input_chunks_deleter> chunks(mtmd_input_chunks_init());
    const mtmd_input_text input = {text.c_str(), text.size(), true, true};
    if (mtmd_tokenize(mctx, chunks.get(), &input, raw.data(), raw.size()) != 0) {
        // A video's own error, if it has one, is reported in preference to the general message.
        for (const auto & v : videos) {
            const std::string why = v ? mtmd_helper_video_error(v.get()) : "";
            if (!why.empty()) {
                throw std::invalid_argument(why);
            }
        }
        throw std::invalid_argument("Failed to tokenize prompt");
    }
    server_tokens out;
    // Set before the chunks are added, because adding an image or audio chunk asserts it. The
    // chunks are copied, as the list they come from is freed on return.
    out.has_mtmd = true;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
        server_tokens_push_back_chunk_copy(out, mtmd_input_chunks_get(chunks.get(), i));
    }
    return out;
}

std::string server_tokens_to_str(const tarn_vocab * vocab, const std::vector<tarn_token> & tokens) {
    std::string out;
    for (const tarn_token t : tokens) {
        out += common_token_to_text(vocab, t, true);
    }
    return out;
}
