// The program's JSON value: an insertion-ordered JSON document over nlohmann-json.
//
// Every error the library raises (parse, type, access, serialisation) leaves it as a
// common_json_error carrying the library's own message, so callers catch one type. This header
// must be the only way the library is included, so that every translation unit agrees on that.
#pragma once

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "include json.h instead of nlohmann/json.hpp"
#endif

#include "nabla.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

// Exception of failed JSON parses, conversions and accesses; carries the library's message.
struct common_json_error : std::runtime_error {
    explicit common_json_error(const std::string & msg) : std::runtime_error(msg) {}
    explicit common_json_error(const char * msg) : std::runtime_error(msg) {}
};

// The library raises its errors as common_json_error at the point of the throw. Its two internal
// catches (defaults of pointer-addressed value() and the "test" patch step) then catch that type.
#define JSON_THROW_USER(exception)          throw ::common_json_error((exception).what())
#define JSON_INTERNAL_CATCH_USER(exception) catch (const ::common_json_error &)
// The library's invariant checks stay on in release builds and end the process like ours.
#define JSON_ASSERT(x) NABLA_ASSERT(x)

#include <nlohmann/json.hpp>

// Deepest nesting of arrays and objects accepted in a parsed text (the outermost container is level 1).
constexpr int COMMON_JSON_MAX_DEPTH = 256;

struct common_json_init;
struct common_json_init_pair;
struct common_json;

// The document type derives from the library's ordered JSON; tell the library it is one of its
// own JSON types so that its generic "compatible type" constructors and conversions leave it alone.
namespace nlohmann {
namespace detail {
template <> struct is_basic_json<::common_json> : std::true_type {};
}   // namespace detail
}   // namespace nlohmann

// Object members keep the order in which they were inserted (or written in parsed text).
struct common_json : nlohmann::ordered_json {
    using base = nlohmann::ordered_json;
    using base::basic_json;

    common_json() = default;
    // Copies never recurse deeper than a fixed nesting depth per thread (explicit stack beyond).
    common_json(const common_json & other);
    common_json(const base & other);
    common_json(common_json && other) noexcept = default;
    common_json(base && other) noexcept : base(std::move(other)) {}
    common_json & operator=(const common_json & other);
    common_json & operator=(common_json && other) noexcept = default;
    ~common_json() = default;

    // Strict parse (no comments); a syntax error becomes common_json_error with the library's text.
    // Containers nested deeper than COMMON_JSON_MAX_DEPTH are refused while the text is read, before
    // anything recursive sees the document, and object members are added in linear time.
    static common_json parse(const std::string & text);

    // Library value of one initializer (kind table; a solely owned nested document is moved).
    static base to_library(const common_json_init & init);
    // Initializer of kind 6 whose nested document is the object built from the pairs.
    static common_json_init from_init(std::initializer_list<common_json_init_pair> pairs);

    static common_json from_string(std::string text);
    static common_json from_init_value(const common_json_init & init);
    static common_json from_bool(bool value);
    // Members in list order; a repeated key keeps its first position and takes the later value.
    static common_json object_from_pairs(std::initializer_list<common_json_init_pair> pairs);
    static common_json array_from_values(std::initializer_list<common_json_init> values);
    static common_json empty_object();

    void assign_init(const common_json_init & init);
    void assign_string(std::string text);
    // Appends to an array; a null document first becomes an empty array.
    void push_back_init(const common_json_init & init);
    bool equals_init(const common_json_init & init) const;
    bool not_equals_init(const common_json_init & init) const { return !equals_init(init); }
    // Member reference; a null document becomes an object and a missing member is inserted as null.
    base & at_key(const char * key);

    std::string get_string() const { return get<std::string>(); }
};

// Tagged initializer from which documents are built in brace lists.
struct common_json_init {
    enum : int32_t {
        KIND_NULL = 0,
        KIND_BOOL = 1,
        KIND_INT = 2,
        KIND_UINT = 3,
        KIND_DOUBLE = 4,
        KIND_STRING = 5,
        KIND_DOC = 6,
    };

    int32_t kind = KIND_NULL;
    union {
        bool b;
        int64_t i;
        uint64_t u;
        double d;
    } scalar{};
    std::string text;
    std::shared_ptr<common_json> nested;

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
    common_json_init(const char * s) { *this = from_c_string(s); }
    common_json_init(std::string s) : kind(KIND_STRING), text(std::move(s)) {}
    common_json_init(const common_json & j) : kind(KIND_DOC), nested(std::make_shared<common_json>(j)) {}
    // exact-match overloads keep the document's own conversion operators out of overload resolution
    common_json_init(common_json & j) : kind(KIND_DOC), nested(std::make_shared<common_json>(j)) {}
    common_json_init(common_json && j) : kind(KIND_DOC), nested(std::make_shared<common_json>(std::move(j))) {}

    static common_json_init from_c_string(const char * s);
    static common_json_init from_string(std::string s);
    static common_json_init from_json(const common_json & j);

    static common_json_init_pair pair_from_c_string(std::string key, const char * s);
    static common_json_init_pair pair_from_string(std::string key, std::string s);
    static common_json_init_pair pair_from_int(std::string key, int32_t v);
    static common_json_init_pair pair_from_list(std::string key, std::initializer_list<common_json_init_pair> pairs);
    static common_json_init_pair pair_from_json(std::string key, common_json && j);

    static void destroy(common_json_init & init);
    static void pair_destroy(common_json_init_pair & pair);
};

struct common_json_init_pair {
    std::string key;
    common_json_init value;

    common_json_init_pair(std::string k, common_json_init v) : key(std::move(k)), value(std::move(v)) {}
};
