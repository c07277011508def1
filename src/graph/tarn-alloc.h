// Placing all tensors of a tensor context into one buffer of a buffer type.
#pragma once

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla.h"

// Empties holder, then gives it one buffer of buft holding every tensor of ctx. With no_alloc the
// buffer is empty and the tensors only point to it (sizes can be measured without reserving
// memory). Throws std::runtime_error "failed to allocate buffer for " + name when no buffer results.
nabla_backend_buffer_holder & tarn_alloc_ctx_buffer(nabla_backend_buffer_holder & holder, nabla_context * ctx,
                                                    nabla_backend_buffer_type_t buft, bool no_alloc, const char * name);
