// libFuzzer target for the JSON-schema converter: schemas come from requests, so any bytes that
// parse as JSON, and any bytes used as a string pattern, must convert or fail with
// std::invalid_argument, never crash or throw anything else; and the grammar written must be one
// the grammar parser reads, with a root rule.

#include "grammar/json-schema-to-grammar.h"
#include "sampling/tarn-grammar.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void convert(const common_json & schema) {
    try {
        const std::string text = common_schema_to_grammar(schema);
        if (text.find("space ::= ") == std::string::npos) {
            abort();
        }
        tarn_grammar_parser parser;
        if (!parser.parse(text.c_str()) || parser.symbol_ids.count("root") == 0) {
            abort();
        }
    } catch (const std::invalid_argument &) {
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    common_json schema;
    try {
        schema = common_json::parse(input);
    } catch (const common_json_error &) {
        // not JSON: use the bytes as an anchored pattern instead
        common_json s = common_json::parse(R"({"type": "string"})");
        s["pattern"] = "^" + input + "$";
        try {
            (void) s.dump();
        } catch (const common_json_error &) {
            return 0;   // not UTF-8: a request's pattern never is, as its JSON would not parse
        }
        convert(s);
        return 0;
    }
    convert(schema);
    return 0;
}
