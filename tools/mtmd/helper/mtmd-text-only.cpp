// The multimodal entries the server calls, text only, for as long as the multimodal library does
// not build. No projector can be made here, so the server never holds a multimodal context: media
// requests are refused before they reach these entries. The chunks, the bitmaps, tokenizing,
// encoding and the decode helper come from the library.
#include "mtmd-helper-gen.h"
#include "mtmd.h"
