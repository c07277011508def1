// A graph build under which a failed check of an operation's operands refuses the projector file,
// naming the file's tensor whose shape does not fit, instead of aborting the process.
#pragma once

#include "nabla.h"

#include <stdexcept>
#include <string>

class mtmd_graph;
struct mtmd_model;

// The graph of a projector cannot be built over its weights; the message names the tensor and
// both shapes.
class mtmd_shape_error : public std::runtime_error {
public:
    explicit mtmd_shape_error(const std::string & message) : std::runtime_error(message) {}
};

// The message for a failed check whose operands are a and b (either may be null): the first of
// them, or of the tensors they are computed from, that is one of the model's weights is named with
// its shape and the shape it met.
std::string mtmd_shape_fault_message(const mtmd_model & model, const char * report, const nabla_tensor * a,
                                     const nabla_tensor * b);

// Refuses a weight whose shape the graph cannot read, naming it, its shape and what the graph needs.
[[noreturn]] void mtmd_refuse_weight(const nabla_tensor * t, const std::string & need);

// builder.build(), throwing mtmd_shape_error where an operation's check fails.
nabla_cgraph * mtmd_graph_build_checked(mtmd_graph & builder, const mtmd_model & model);
