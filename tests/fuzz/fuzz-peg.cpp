// libFuzzer target for the PEG engine: any bytes, parsed as complete or growing text by an arena
// of JSON and Python values, literals, character classes and Until, must never crash, and every
// span reported must lie inside the input.

#include "grammar/peg-parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const common_peg_arena & fuzz_arena() {
    static const common_peg_arena arena = common_peg_build([](common_peg_parser_builder & b) {
        const auto call = b.literal("<call>") + b.tag("name", b.atomic(b.chars("[a-zA-Z_]", 1, 32))) +
                          b.tag("args", b.until({"</call>", "\n"})) + b.optional(b.literal("</call>"));
        const auto item = b.choice({b.json_value(), b.python_value(), call, b.marker(), b.string_content('"'),
                                    b.tag("text", b.chars("[^<{\\[]", 1, -1)), b.any()});
        return b.zero_or_more(b.space() + item) + b.end();
    });
    return arena;
}

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // the first byte chooses the flags (the trace flag is left out: it only writes to stderr)
    const int32_t flags = data[0] & (COMMON_PEG_PARSE_FLAG_LENIENT | COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE);
    const std::string text((const char *) data + 1, size - 1);

    common_peg_parse_context ctx(text, {}, flags);
    try {
        const common_peg_parse_result r = fuzz_arena().parse(ctx);
        check(r.start <= r.end && r.end <= text.size());
        for (const auto & span : r.invalid_spans) {
            check(span.position + span.length <= text.size());
        }
        for (size_t i = 0; i < ctx.ast.size(); ++i) {
            const common_peg_ast_node & n = ctx.ast.at(i);
            check(n.start <= n.end && n.start + n.text.size() <= text.size());
            (void) n.text_utf8();
        }
    } catch (const common_peg_recursion_error &) {
        // too deep nesting is reported, not a fault
    }
    return 0;
}
