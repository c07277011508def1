#pragma once
// Stand-ins for what the server's prompt tokens and utilities call in neighbouring libraries that
// may not define it yet: media chunks of the multimodal library, the inference context's output
// reads, adapter invocation tokens and token text.
//
// server-stand-in-*.cpp define them, one neighbour per object, in their own archive that links
// after the libraries: an entry a library defines is taken from it, and the stand-in's object is
// never linked.
#include "mtmd.h"
#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct tarn_adapter_lora;

// A media chunk is what the tests need of one: type, id, entry and position counts, text ids.
struct mtmd_input_chunk {
    mtmd_input_chunk_type type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    std::string id;
    size_t n_tokens = 0;
    tarn_pos n_pos = 0;
    std::vector<tarn_token> text;
};

// Decoded media: only an id, to tell objects apart.
struct mtmd_bitmap {
    std::string id;
};

// The fake tokeniser: text between markers becomes one id per byte; each marker one media chunk
// of 4 entries whose id is the bitmap's; "FAIL" in the text makes it fail.
struct mtmd_context {
    std::string marker;
};
struct mtmd_input_chunks {
    std::vector<mtmd_input_chunk *> chunks;
};

namespace tarn_test {

// Owned by the caller (free with mtmd_input_chunk_free).
mtmd_input_chunk * stand_in_media_chunk(mtmd_input_chunk_type type, const std::string & id, size_t n_tokens,
                                        tarn_pos n_pos);
mtmd_input_chunk * stand_in_text_chunk(const std::vector<tarn_token> & ids);

struct stand_in_chunk_calls {
    int copies = 0;
    int clones = 0;
    int frees = 0;
    bool fail_clone = false;   // clone gives null
};
stand_in_chunk_calls & stand_in_chunks();

// Owned by the caller (free with mtmd_bitmap_free, which counts the non-null objects it frees).
mtmd_bitmap * stand_in_bitmap(const std::string & id);
int & stand_in_bitmap_frees();

// The fake projector behind media batches: embedding rows of n_embd floats per media token whose
// values name the chunk and the token (1000 * chunk number + token index, chunks numbered by their
// first encoding), M-RoPE positions base + i + component, and recorded encodes and decodes.
struct stand_in_projector {
    int32_t n_embd = 4;
    std::vector<std::string> refuse_ids;   // refused as a later add to a batch
    bool fail_encode = false;
    bool fail_decode = false;
    bool mrope = false;
    std::vector<std::vector<std::string>> encoded;          // chunk ids of each encode
    std::vector<std::pair<std::string, int32_t>> decoded;   // chunk id, starting position
};
stand_in_projector & stand_in_mtmd_projector();

}   // namespace tarn_test
