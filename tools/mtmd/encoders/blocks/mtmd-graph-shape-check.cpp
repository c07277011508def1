// A graph build whose failed operand checks refuse the projector's weights instead of aborting.
#include "mtmd-graph-shape-check.h"

#include "mtmd-graph.h"
#include "base/mtmd-log.h"

#include <cstring>
#include <string>

namespace {

bool is_weight(const mtmd_model & model, const nabla_tensor * t) {
    if (t == nullptr || model.ctx_data == nullptr || t->name[0] == '\0') {
        return false;
    }
    return nabla_get_tensor(model.ctx_data.get(), t->name) == t;
}

// The model weight t is, views or is computed from along its first operands: the weight whose
// product made its rows; null when the chain reaches none.
const nabla_tensor * weight_behind(const mtmd_model & model, const nabla_tensor * t) {
    // bounded: the report needs the nearest weight, not a walk of the whole graph
    for (int i = 0; t != nullptr && i < 256; ++i) {
        if (is_weight(model, t)) {
            return t;
        }
        t = t->view_src != nullptr ? t->view_src : t->src[0];
    }
    return nullptr;
}

std::string shape_of(const nabla_tensor * t) {
    int n = NABLA_MAX_DIMS;
    while (n > 1 && t->ne[n - 1] == 1) {
        --n;
    }
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        s += (i ? ", " : "") + std::to_string((long long) t->ne[i]);
    }
    return s + "]";
}

// The check's text without the source position the report starts with.
std::string check_text(const char * report) {
    const char * p = std::strstr(report, ": NABLA_");
    return p != nullptr ? std::string(p + 2) : std::string(report);
}

// Only a failed check of an operation's operands is the weights' fault; a builder's own contract
// checks (the caller's batch layout) still stop the process.
void throw_shape_error(const char * report, const nabla_tensor * a, const nabla_tensor * b, void * user_data) {
    if (a == nullptr && b == nullptr) {
        return;
    }
    throw mtmd_shape_error(mtmd_shape_fault_message(*(const mtmd_model *) user_data, report, a, b));
}

// Sets the throwing hook for one build and puts the one before back however the build ends.
struct abort_hook_scope {
    nabla_abort_hook prev;
    void * prev_data = nullptr;
    explicit abort_hook_scope(const mtmd_model & model) :
        prev(nabla_set_thread_abort_hook(throw_shape_error, (void *) &model, &prev_data)) {}
    ~abort_hook_scope() { nabla_set_thread_abort_hook(prev, prev_data, nullptr); }
    abort_hook_scope(const abort_hook_scope &) = delete;
    abort_hook_scope & operator=(const abort_hook_scope &) = delete;
};

}   // namespace

std::string mtmd_shape_fault_message(const mtmd_model & model, const char * report, const nabla_tensor * a,
                                     const nabla_tensor * b) {
    const std::string check = check_text(report);
    // the operand that is a weight itself is the one to name; else the weight an operand comes from
    const nabla_tensor * named = is_weight(model, a) ? a : is_weight(model, b) ? b : nullptr;
    const nabla_tensor * other = named == a ? b : a;
    if (named == nullptr) {
        named = weight_behind(model, a);
        other = b;
        if (named == nullptr) {
            named = weight_behind(model, b);
            other = a;
        }
    }
    if (named == nullptr) {
        return "the projector's graph cannot be built: " + check;
    }
    std::string msg = mtmd_string_format("projector tensor %s has shape %s", named->name, shape_of(named).c_str());
    if (other != nullptr) {
        if (is_weight(model, other)) {
            msg +=
                mtmd_string_format(", which does not fit tensor %s of shape %s", other->name, shape_of(other).c_str());
        } else {
            msg += ", which does not fit the graph's " + shape_of(other);
            const nabla_tensor * from = weight_behind(model, other);
            if (from != nullptr && from != named) {
                msg += mtmd_string_format(" (computed from %s of shape %s)", from->name, shape_of(from).c_str());
            }
        }
    }
    return msg + " (" + check + ")";
}

void mtmd_refuse_weight(const nabla_tensor * t, const std::string & need) {
    throw mtmd_shape_error(
        mtmd_string_format("projector tensor %s has shape %s, which does not fit the graph's need of %s", t->name,
                           shape_of(t).c_str(), need.c_str()));
}

nabla_cgraph * mtmd_graph_build_checked(mtmd_graph & builder, const mtmd_model & model) {
    const abort_hook_scope scope(model);
    return builder.build();
}
