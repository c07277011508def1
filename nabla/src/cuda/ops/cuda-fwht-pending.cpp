// The transform is not in this build: no product takes it, and the front goes on to the next path.
#include "cuda-fwht.h"

bool nabla_cuda_mul_mat_fwht_applies(const nabla_tensor *) { return false; }

bool nabla_cuda_mul_mat_fwht(nabla_backend_cuda_context &, const nabla_tensor *, nabla_tensor *) { return false; }
