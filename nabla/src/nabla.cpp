// Tensor core.
