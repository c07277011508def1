// Typed model of the JSON-schema subset used for tool parameters and response formats, and
// its reader. Users switch on the kind instead of walking raw JSON.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum class common_chat_schema_kind : int32_t {
    SCHEMA_ANY = 0,
    SCHEMA_REF = 1,
    SCHEMA_ANY_OF = 2,
    SCHEMA_ALL_OF = 3,
    SCHEMA_CONST = 4,
    SCHEMA_ENUM = 5,
    SCHEMA_NULL = 6,
    SCHEMA_BOOLEAN = 7,
    SCHEMA_NUMBER = 8,
    SCHEMA_INTEGER = 9,
    SCHEMA_STRING = 10,
    SCHEMA_ARRAY = 11,
    SCHEMA_TUPLE = 12,
    SCHEMA_OBJECT = 13,
};

// "any", "ref", "anyOf", ... ; "?" for any other number.
const char * common_chat_schema_kind_name(int32_t kind);
inline const char * common_chat_schema_kind_name(common_chat_schema_kind kind) {
    return common_chat_schema_kind_name((int32_t) kind);
}

enum class common_chat_schema_format : int32_t {
    none = 0,
    uuid = 1,
    date = 2,
    time = 3,
    date_time = 4,
};

// Stops the program: a schema was viewed as a kind it does not have.
[[noreturn]] void common_chat_schema_kind_mismatch(int line);

struct common_chat_schema {
    virtual ~common_chat_schema() = default;
    virtual common_chat_schema_kind kind() const = 0;

    // The schema as its subclass; only for callers that have switched on the kind.
    template <typename T> const T & as() const {
        if (kind() != T::KIND) {
            common_chat_schema_kind_mismatch(__LINE__);
        }
        return static_cast<const T &>(*this);
    }
    template <typename T> T & as() {
        if (kind() != T::KIND) {
            common_chat_schema_kind_mismatch(__LINE__);
        }
        return static_cast<T &>(*this);
    }
};

using common_chat_schema_ptr = std::unique_ptr<common_chat_schema>;

template <common_chat_schema_kind K> struct common_chat_schema_of_kind : common_chat_schema {
    static constexpr common_chat_schema_kind KIND = K;
    common_chat_schema_kind kind() const override { return K; }
};

struct common_chat_schema_any : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_ANY> {};

struct common_chat_schema_ref : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_REF> {
    std::string ref;                               // as written, begins with "#/"
    const common_chat_schema * target = nullptr;   // lives in the document's definitions
};

struct common_chat_schema_any_of : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_ANY_OF> {
    std::vector<common_chat_schema_ptr> schemas;
};

struct common_chat_schema_all_of : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_ALL_OF> {
    std::vector<common_chat_schema_ptr> schemas;
};

struct common_chat_schema_const : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_CONST> {
    common_json value;
};

struct common_chat_schema_enum : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_ENUM> {
    std::vector<common_json> values;
};

struct common_chat_schema_null : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_NULL> {};

struct common_chat_schema_boolean : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_BOOLEAN> {};

// Bounds are not kept for numbers.
struct common_chat_schema_number : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_NUMBER> {};

struct common_chat_schema_integer : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_INTEGER> {
    int64_t minimum = std::numeric_limits<int64_t>::min();   // inclusive
    int64_t maximum = std::numeric_limits<int64_t>::max();   // inclusive
};

struct common_chat_schema_string : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_STRING> {
    std::string pattern;   // empty when absent; not compiled here
    common_chat_schema_format format = common_chat_schema_format::none;
    int32_t min_length = 0;
    int32_t max_length = -1;   // -1: unbounded
};

struct common_chat_schema_array : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_ARRAY> {
    common_chat_schema_ptr items;   // an any when absent
    int32_t min_items = 0;
    int32_t max_items = -1;   // -1: unbounded
};

struct common_chat_schema_tuple : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_TUPLE> {
    std::vector<common_chat_schema_ptr> items;   // one per position
};

struct common_chat_schema_property {
    std::string name;
    common_chat_schema_ptr schema;
    bool required = false;
};

struct common_chat_schema_object : common_chat_schema_of_kind<common_chat_schema_kind::SCHEMA_OBJECT> {
    std::vector<common_chat_schema_property> properties;   // document order
    common_chat_schema_ptr additional_properties;          // null: no further properties allowed
};

// A read schema with the targets of its references. Immutable after reading; shared as
// std::shared_ptr<const common_chat_schema_document>, and schema pointers stay valid while it lives.
struct common_chat_schema_document {
    common_chat_schema_ptr root;
    std::map<std::string, common_chat_schema_ptr> definitions;   // key: the reference as written
};

// Reads a whole schema document. Invalid schemas throw std::runtime_error
// "JSON schema error at <path>: <message>"; nesting beyond 128 levels throws std::invalid_argument.
common_chat_schema_document common_chat_schema_document_parse(const common_json & schema);

// JSON value categories, as bit numbers of common_chat_schema_value_types.
enum : uint32_t {
    COMMON_CHAT_SCHEMA_TYPE_NULL = 1u << 0,
    COMMON_CHAT_SCHEMA_TYPE_BOOLEAN = 1u << 1,
    COMMON_CHAT_SCHEMA_TYPE_NUMBER = 1u << 2,   // not integral
    COMMON_CHAT_SCHEMA_TYPE_INTEGER = 1u << 3,
    COMMON_CHAT_SCHEMA_TYPE_STRING = 1u << 4,
    COMMON_CHAT_SCHEMA_TYPE_ARRAY = 1u << 5,
    COMMON_CHAT_SCHEMA_TYPE_OBJECT = 1u << 6,
    COMMON_CHAT_SCHEMA_TYPE_ALL = 0x7F,
};

// Whether the schema explicitly admits string values.
bool common_chat_schema_accepts_string(const common_chat_schema & schema);

// Bit set of the JSON value categories the schema admits.
uint32_t common_chat_schema_value_types(const common_chat_schema & schema);
