#pragma once
// A toy vocabulary for the decision prompt tests: "<unk>", "▁", every printable ASCII character
// as one token, then the texts a test adds (a text of several characters is then one token), with
// a decision configuration over it whose "kairos" template the test gives. Header-only: only
// programs given the model library's private headers use it.
#include "chat/chat-templates.h"
#include "engine/decision/server-decision-config.h"
#include "server-tiny-models.h"

#include <memory>
#include <string>
#include <vector>

namespace tarn_test {

inline sampling_model_spec decision_vocab_of(const std::vector<std::string> & extra,
                                             const std::vector<std::string> & control = {}) {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("\xE2\x96\x81");
    for (char c = 0x21; c < 0x7F; c++) {
        s.add(std::string(1, c));
    }
    for (const auto & t : extra) {
        s.add(t);
    }
    for (const auto & t : control) {
        s.add(t, SAMPLING_TOKEN_CONTROL);
    }
    return s;
}

class decision_test_model {
public:
    decision_test_model(const std::vector<std::string> & extra, const std::vector<std::string> & control = {}) :
        model_(decision_vocab_of(extra, control)) {}

    // A configuration of the type over this vocabulary with the template source.
    decision_model_config config(decision_type type, const std::string & kairos) const {
        decision_model_config c;
        c.type = type;
        c.vocab = model_.vocab();
        c.chat_template = std::make_shared<const common_chat_template>(kairos, "", "");
        return c;
    }

    tarn_token token(const std::string & text) const {
        const tarn_vocab * v = model_.vocab();
        for (int32_t id = 0; id < tarn_vocab_n_tokens(v); id++) {
            if (text == tarn_vocab_get_text(v, id)) {
                return id;
            }
        }
        return -1;
    }

    const server_tiny_model & model() const { return model_; }

private:
    server_tiny_model model_;
};

}   // namespace tarn_test
