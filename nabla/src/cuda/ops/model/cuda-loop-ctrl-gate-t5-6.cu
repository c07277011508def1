// Gate instances for token counts 5 and 6.
#include "cuda-loop-ctrl-kernels.cuh"

NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(5)
NABLA_CUDA_LOOP_CTRL_GATE_INSTANCES(6)
