// The program's JSON value: an insertion-ordered JSON document over nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

// Exception of failed JSON parses, conversions and accesses; carries the library's message.
struct common_json_error : std::runtime_error {
    explicit common_json_error(const std::string & msg) : std::runtime_error(msg) {}
};

struct common_json_init;
struct common_json_init_pair;
struct common_json;

// The document type derives from the library's ordered JSON; tell the library it is one of its
// own JSON types so that its generic "compatible type" constructors and conversions leave it alone.
namespace nlohmann {
namespace detail {
template <> struct is_basic_json<::common_json> : std::true_type {};
} // namespace detail
} // namespace nlohmann

// Object members keep the order in which they were inserted (or written in parsed text).
struct common_json : nlohmann::ordered_json {
    using base = nlohmann::ordered_json;
    using base::basic_json;

    common_json() = default;
    common_json(const base & other) : base(other) {}
    common_json(base && other) noexcept : base(std::move(other)) {}

    // Strict parse (no comments); a syntax error becomes common_json_error with the library's text.
    static common_json parse(const std::string & text);

    // An object built from {key, initializer} pairs, members in list order.
    static common_json object_of(std::initializer_list<common_json_init_pair> pairs);
    // An array built from plain initializers, in list order.
    static common_json array_of(std::initializer_list<common_json_init> items);
};

// Tagged initializer from which documents are built in brace lists.
struct common_json_init {
    enum : int32_t {
        KIND_NULL   = 0,
        KIND_BOOL   = 1,
        KIND_INT    = 2,
        KIND_UINT   = 3,
        KIND_DOUBLE = 4,
        KIND_STRING = 5,
        KIND_DOC    = 6,
    };

    int32_t kind = KIND_NULL;
    union {
        bool     b;
        int64_t  i;
        uint64_t u;
        double   d;
    } scalar{};
    std::string                  str;
    std::shared_ptr<common_json> doc;

    common_json_init() = default;
    common_json_init(std::nullptr_t) {}
    common_json_init(bool v) : kind(KIND_BOOL) { scalar.b = v; }
    common_json_init(int v) : kind(KIND_INT) { scalar.i = v; }
    common_json_init(long v) : kind(KIND_INT) { scalar.i = v; }
    common_json_init(long long v) : kind(KIND_INT) { scalar.i = v; }
    common_json_init(unsigned v) : kind(KIND_UINT) { scalar.u = v; }
    common_json_init(unsigned long v) : kind(KIND_UINT) { scalar.u = v; }
    common_json_init(unsigned long long v) : kind(KIND_UINT) { scalar.u = v; }
    common_json_init(double v) : kind(KIND_DOUBLE) { scalar.d = v; }
    common_json_init(const char * s) { *this = from_cstring(s); }
    common_json_init(const std::string & s) : kind(KIND_STRING), str(s) {}
    common_json_init(const common_json & j) : kind(KIND_DOC), doc(std::make_shared<common_json>(j)) {}
    // exact-match overloads keep the document's own conversion operators out of overload resolution
    common_json_init(common_json & j) : kind(KIND_DOC), doc(std::make_shared<common_json>(j)) {}
    common_json_init(common_json && j) : kind(KIND_DOC), doc(std::make_shared<common_json>(std::move(j))) {}

    static common_json_init from_cstring(const char * s);
    static common_json_init from_string(const std::string & s);
    static common_json_init from_pairs(std::initializer_list<common_json_init_pair> pairs);
    static void             destroy(common_json_init & init);
    static void             pair_destroy(common_json_init_pair & pair);

    common_json to_json() const;
};

struct common_json_init_pair {
    std::string      key;
    common_json_init val;

    common_json_init_pair(std::string k, common_json_init v) : key(std::move(k)), val(std::move(v)) {}
};
