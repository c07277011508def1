#pragma once
// Whether the model library takes a grammar text the way a request's sampler chain will: through
// the public grammar sampler, which runs the NBNF parser and the rule preparation (no vocabulary
// needed). Written grammars must pass this, not only the tests' own lenient acceptor. The reason
// of a refusal is logged by the library. Header-only, for programs that link the model library.
#include "tarn.h"

#include <string>

namespace tarn_test {

// The rule a sampler would start from: "root" when the text has it, else its first rule.
inline std::string grammar_start_rule(const std::string & text) {
    if (text.compare(0, 9, "root ::= ") == 0 || text.find("\nroot ::= ") != std::string::npos) {
        return "root";
    }
    return text.substr(0, text.find(" ::= "));
}

inline bool grammar_sampler_takes(const std::string & text) {
    tarn_sampler * s = tarn_sampler_init_grammar(nullptr, text.c_str(), grammar_start_rule(text).c_str());
    if (s == nullptr) {
        return false;
    }
    tarn_sampler_free(s);
    return true;
}

}   // namespace tarn_test
