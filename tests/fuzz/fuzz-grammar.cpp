// libFuzzer target for the grammar text: any bytes are parsed, and a text that parses is prepared
// and matched against a few fixed inputs; nothing may crash, and a parsed table must be consistent.
// Failed parses report on stderr: run with -close_fd_mask=2 to keep the output readable.
#include "sampling/tarn-grammar.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text((const char *) data, size);

    tarn_grammar_parser parser;
    if (!parser.parse(text.c_str())) {
        check(parser.rules.empty());
        return 0;
    }
    for (const tarn_grammar_rule & rule : parser.rules) {
        check(!rule.empty() && rule.back().type == TARN_GRETYPE_END);
        for (const tarn_grammar_element & e : rule) {
            check(e.type != TARN_GRETYPE_RULE_REF || e.value < parser.rules.size());
        }
    }
    if (parser.symbol_ids.count("root") == 0) {
        return 0;
    }
    tarn_grammar * g = tarn_grammar_init(nullptr, text.c_str(), "root", false, nullptr, 0, nullptr, 0);
    if (g == nullptr) {
        return 0;
    }
    for (const char * piece : {"a", "{\"", "\xC3", "\xA9", "0", " ", "\n", "}"}) {
        try {
            tarn_grammar_accept_token(*g, 1, piece);
        } catch (const std::runtime_error &) {
            break;
        }
    }
    tarn_grammar_free(g);
    return 0;
}
