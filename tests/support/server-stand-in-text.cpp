// Token text and the decision-model type: each id as "[id]", and no decision model.
#include "server-stand-ins.h"

#include <string>
#include <vector>

std::string common_tokens_to_text(const struct tarn_context * ctx, const std::vector<tarn_token> & tokens,
                                  bool special) {
    (void) ctx;
    (void) special;
    std::string out;
    for (tarn_token t : tokens) {
        out += "[" + std::to_string(t) + "]";
    }
    return out;
}

int32_t common_decision_type_of_model(const struct tarn_model * model) {
    (void) model;
    return 17;
}
