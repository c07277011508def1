#pragma once
// A tiny synchronous reference backend over host ("CPU" buffer type) memory, for tests only.
// It computes f32 ADD, MUL (second operand broadcast by repetition), SCALE (a*s + b), MUL_MAT and
// CPY; view operations and NONE are skipped. Strides are honoured, so views work as operands.
#include "nabla-backend.h"

namespace tarn_test {

// The reference device (type CPU, name "REF"); its default buffer type is the "CPU" one.
nabla_backend_dev_t ref_backend_device();
// A new reference backend; release it with nabla_backend_free.
nabla_backend_t     ref_backend_init();
// Whether the reference backend can compute this node.
bool                ref_backend_supports_op(const struct nabla_tensor * node);

} // namespace tarn_test
