// The graph-builder class of each projector type, by name: the loader refuses a type without one,
// and the graph factory makes the class's builder.
#pragma once

#include <cstdint>

// The builder class of a projector type, or null for a type that has none (gemma3na, qwen2.5o
// and any id above 101).
const char * mtmd_graph_class_name(int32_t proj_type);
