// JSON schemas to grammar text: time per KB of schema for generated schemas of 1 KB, 64 KB and
// 1 MB (nested objects of at most 20 properties with strings, patterns, integer ranges, enums,
// formats and arrays). The per-KB time should stay flat as schemas grow.
#include "grammar/json-schema-to-grammar.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

common_json leaf(int i) {
    switch (i % 8) {
        case 0: return common_json::parse(R"({"type": "string"})");
        case 1: return common_json::parse(R"({"type": "string", "pattern": "^[a-z]{2,8}(-[0-9]+)?$"})");
        case 2: return common_json::parse(R"({"type": "integer", "minimum": -250, "maximum": 1800})");
        case 3: return common_json::parse(R"({"enum": ["low", "medium", "high"]})");
        case 4: return common_json::parse(R"({"type": "number"})");
        case 5: return common_json::parse(R"({"type": "string", "format": "date-time"})");
        case 6: return common_json::parse(R"({"type": "array", "items": {"type": "string"}, "maxItems": 4})");
        default: return common_json::parse(R"({"type": "boolean"})");
    }
}

// An object of at most 20 properties whose JSON text is about `bytes` long: leaves while 20 of
// them can fill it, nested objects otherwise.
common_json object_of(size_t bytes, int & counter) {
    common_json props = common_json::object();
    common_json required = common_json::array();
    const bool nest = bytes > 1200;
    size_t size = 60;   // the object's own keys
    for (int i = 0; i < 20 && size < bytes; ++i) {
        const std::string name = "p" + std::to_string(counter++);
        common_json child = nest ? object_of(bytes / 20, counter) : leaf(counter);
        size += child.dump().size() + name.size() + 4;
        props[name] = std::move(child);
        if (i % 3 != 2) {
            required.push_back(name);
        }
    }
    common_json out = common_json::object();
    out["type"] = "object";
    out["properties"] = props;
    out["required"] = required;
    return out;
}

void BM_SchemaToGrammar(benchmark::State & state) {
    int counter = 0;
    const common_json schema = object_of((size_t) state.range(0) * 1024, counter);
    const double kb = (double) schema.dump().size() / 1024.0;
    size_t out = 0;
    for (auto _ : state) {
        const std::string text = common_schema_to_grammar(schema);
        out += text.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["schema_KB"] = kb;
    // seconds per KB of schema (shown with an SI prefix, e.g. "12u" = 12 us per KB)
    state.counters["time_per_KB"] =
        benchmark::Counter(kb, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}   // namespace

BENCHMARK(BM_SchemaToGrammar)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
