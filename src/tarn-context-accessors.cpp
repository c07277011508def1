// Public accessors of an inference context.
#include "tarn-context.h"

const struct tarn_model * tarn_get_model(const struct tarn_context * ctx) { return ctx->model; }

void tarn_synchronize(struct tarn_context * ctx) { ctx->synchronize(); }
