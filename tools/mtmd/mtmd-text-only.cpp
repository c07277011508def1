// The multimodal entries the server calls, text only, for as long as the multimodal library does
// not build. No projector can be made here, so the server never holds a multimodal context: media
// requests are refused before they reach these entries; every media operation fails. The chunks,
// the bitmaps and tokenizing come from the library.
#include "mtmd-helper-gen.h"
#include "mtmd.h"

#include <cstdint>

struct mtmd_batch {};

mtmd_batch * mtmd_batch_init(mtmd_context *) { return nullptr; }

void mtmd_batch_free(mtmd_batch * batch) { delete batch; }

int32_t mtmd_batch_add_chunk(mtmd_batch *, const mtmd_input_chunk *) { return 1; }

int32_t mtmd_batch_encode(mtmd_batch *) { return 1; }

const float * mtmd_batch_get_output_embd(mtmd_batch *, const mtmd_input_chunk *) { return nullptr; }

int32_t mtmd_helper_decode_media_chunk(tarn_context *, mtmd_context *, const mtmd_input_chunk *, const float *,
                                       tarn_pos, tarn_seq_id, int32_t, tarn_pos *, mtmd_helper_decode_callback,
                                       void *) {
    return 1;
}
