// Template values: the shared, typed data that templates read, compute and print.
#pragma once

#include "string.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jinja {

struct context; // per-render scope record (runtime)

struct value_t;
using value = std::shared_ptr<value_t>;

enum value_kind : int32_t {
    KIND_INT       = 0,
    KIND_FLOAT     = 1,
    KIND_STRING    = 2,
    KIND_BOOL      = 3,
    KIND_ARRAY     = 4,
    KIND_TUPLE     = 5,
    KIND_OBJECT    = 6,
    KIND_NONE      = 7,
    KIND_UNDEFINED = 8,
    KIND_FUNC      = 9,
    KIND_KWARG     = 10,
};

// Nesting limit shared by usage marking, printing, flattening and JSON conversion.
constexpr int VALUE_MAX_DEPTH = 128;

//
// Exceptions that carry a message
//

struct raised_exception : std::exception {
    std::string message;
    explicit raised_exception(std::string msg) : message(std::move(msg)) {}
    const char * what() const noexcept override { return message.c_str(); }
};

struct rethrown_exception : std::exception {
    std::string message;
    explicit rethrown_exception(std::string msg) : message(std::move(msg)) {}
    const char * what() const noexcept override { return message.c_str(); }
};

struct not_implemented_exception : std::runtime_error {
    explicit not_implemented_exception(const std::string & text) : std::runtime_error("NotImplemented: " + text) {}
};

//
// Native functions and their argument record
//

struct func_args;
using func_handler  = std::function<value(const func_args &)>;
// Built-in table: name -> native function, ordered by byte-wise name.
using func_builtins = std::map<std::string, func_handler>;

struct func_args {
    std::string        func_name; // used only in error texts
    context *          ctx = nullptr;
    std::vector<value> args;      // keyword arguments travel here as KwArg values

    size_t count() const { return args.size(); }
    // "Function '<name>' expected between <min> and <max> arguments, got <count>"
    void   ensure_count(size_t min, size_t max) const;
    // raised_exception "Function '<name>' expected at least <i+1> arguments, got <count>"
    value  get_pos(size_t i) const;
    value  get_pos_or(size_t i, const value & def) const;
    value  get_kwarg(const std::string & key, const value & def) const;
    value  get_kwarg_or_pos(const std::string & key, size_t i) const;
    void   ensure_kwargs(const std::vector<std::string> & accepted) const;
    void   ensure_first(value_kind kind) const;
};

// "Function '<name>' expected value of type <handle type text>, got <type name>".
// KIND_ARRAY accepts tuples too; every other kind accepts exactly itself.
void ensure_kind(const func_args & args, const value & v, value_kind kind);
// The handle type text of a kind as it appears in the message above.
std::string kind_handle_type_text(value_kind kind);

//
// Values
//

using object_entry   = std::pair<value, value>;
using object_entries = std::vector<object_entry>;

struct value_t;
// std::runtime_error "<type name> <phrase>"
std::runtime_error value_type_error(const value_t & v, const std::string & phrase);

struct value_t {
    value_kind            kind;
    bool                  used = false;
    std::set<std::string> ops;

    explicit value_t(value_kind k) : kind(k) {}
    value_t(const value_t &) = default;
    value_t & operator=(const value_t &) = delete;
    virtual ~value_t() = default;

    virtual std::string            type_name() const { return ""; }
    virtual int64_t                as_int() const;
    virtual double                 as_float() const;
    virtual string_parts           as_string() const;
    virtual bool                   as_bool() const;
    virtual const std::vector<value> & as_array() const;
    virtual const object_entries & as_object() const;
    virtual value                  invoke(const func_args & args) const;
    virtual bool                   is_none() const { return false; }
    virtual bool                   is_undefined() const { return false; }
    virtual const func_builtins &  get_builtins() const;
    // `at` by key value with a null fallback; null when absent.
    value                          get(const value & key);
    virtual bool                   has_key(const value & key);
    virtual void                   insert(const value & key, const value & val);
    // Wraps the key in a template-part String and calls the virtual insert.
    void                           insert(const std::string & key, const value & val);
    virtual value &                at(int64_t index);
    virtual const value &          at(int64_t index, const value & fallback);
    virtual value &                at(const std::string & key);
    virtual const value &          at(const std::string & key, const value & fallback);
    virtual value &                at(const value & key);
    virtual const value &          at(const value & key, const value & fallback);
    virtual bool                   is_numeric() const { return false; }
    virtual bool                   is_hashable() const { return false; }
    virtual bool                   is_immutable() const { return true; }
    virtual value_hasher           hash() const = 0;
    bool                           equals(const value_t & other) const { return equivalent(other); }
    bool                           equals(const value & other) const { return other && equivalent(*other); }
    bool                           differs(const value_t & other) const { return nonequal(other); }
    bool                           differs(const value & other) const { return !other || nonequal(*other); }
    virtual std::string            dump() const;
    virtual bool                   equivalent(const value_t & other) const = 0;
    virtual bool                   nonequal(const value_t & other) const { return !equivalent(other); }

    bool is_container() const { return kind == KIND_ARRAY || kind == KIND_TUPLE || kind == KIND_OBJECT; }
    bool is_array_like() const { return kind == KIND_ARRAY || kind == KIND_TUPLE; }
    bool accepted_as_key() const { return is_immutable() && is_hashable(); }
};

// Saturating double -> int64: NaN 0, >= 2^63 max, <= -2^63 min, else truncation.
int64_t value_to_int64(double x);

struct value_int_t : value_t {
    int64_t val_int;
    double  val_flt;
    explicit value_int_t(int64_t v);

    std::string  type_name() const override { return "Integer"; }
    int64_t      as_int() const override { return val_int; }
    double       as_float() const override { return val_flt; }
    string_parts as_string() const override;
    bool         as_bool() const override { return val_int != 0; }
    const func_builtins & get_builtins() const override;
    bool         is_numeric() const override { return true; }
    bool         is_hashable() const override { return true; }
    value_hasher hash() const override;
    bool         equivalent(const value_t & other) const override;
    bool         nonequal(const value_t & other) const override;
};

struct value_float_t : value_t {
    int64_t val_int;
    double  val_flt;
    explicit value_float_t(double x);

    std::string  type_name() const override { return "Float"; }
    int64_t      as_int() const override { return val_int; }
    double       as_float() const override { return val_flt; }
    string_parts as_string() const override;
    bool         as_bool() const override;
    const func_builtins & get_builtins() const override;
    bool         is_numeric() const override { return true; }
    bool         is_hashable() const override { return true; }
    value_hasher hash() const override;
    bool         equivalent(const value_t & other) const override;
    bool         nonequal(const value_t & other) const override;
};

struct value_bool_t : value_t {
    int64_t val_int;
    double  val_flt;
    explicit value_bool_t(bool b);

    std::string  type_name() const override { return "Boolean"; }
    int64_t      as_int() const override { return val_int; }
    double       as_float() const override { return val_flt; }
    string_parts as_string() const override;
    bool         as_bool() const override { return val_int != 0; }
    const func_builtins & get_builtins() const override;
    bool         is_numeric() const override { return true; }
    bool         is_hashable() const override { return true; }
    value_hasher hash() const override;
    bool         equivalent(const value_t & other) const override;
    bool         nonequal(const value_t & other) const override;
};

struct value_string_t : value_t {
    string_parts parts;
    value_string_t() : value_t(KIND_STRING) {}
    explicit value_string_t(string_parts p) : value_t(KIND_STRING), parts(std::move(p)) {}
    value_string_t(std::string text, bool is_input);

    std::string  type_name() const override { return "String"; }
    string_parts as_string() const override { return parts; }
    bool         as_bool() const override { return !string_parts_empty(parts); }
    const func_builtins & get_builtins() const override;
    bool         is_hashable() const override { return true; }
    value_hasher hash() const override;
    std::string  dump() const override;
    bool         equivalent(const value_t & other) const override;

    std::string  text() const { return string_parts_text(parts); }
};

struct value_array_t : value_t {
    std::vector<value> items;
    value_array_t() : value_t(KIND_ARRAY) {}
    explicit value_array_t(std::vector<value> v) : value_t(KIND_ARRAY), items(std::move(v)) {}
    ~value_array_t() override;

    std::string  type_name() const override { return "Array"; }
    string_parts as_string() const override;
    bool         as_bool() const override { return !items.empty(); }
    const std::vector<value> & as_array() const override { return items; }
    const func_builtins & get_builtins() const override;
    using value_t::at;
    value &       at(int64_t index) override;
    const value & at(int64_t index, const value & fallback) override;
    const value & at(const value & key, const value & fallback) override;
    bool         is_hashable() const override;
    bool         is_immutable() const override { return false; }
    value_hasher hash() const override;
    bool         equivalent(const value_t & other) const override;

    void  push_back(const value & item) { items.push_back(item); }
    // Removes and returns the item at a (possibly negative) index; tuples refuse.
    value pop_at(int64_t index);

  protected:
    explicit value_array_t(value_kind k) : value_t(k) {}
    value_array_t(value_kind k, std::vector<value> v) : value_t(k), items(std::move(v)) {}
    // Resolves a possibly negative index; -1 (after adding count) stays negative when out of range.
    bool resolve_index(int64_t & index) const;
};

struct value_tuple_t : value_array_t {
    value_tuple_t() : value_array_t(KIND_TUPLE) {}
    explicit value_tuple_t(std::vector<value> v) : value_array_t(KIND_TUPLE, std::move(v)) {}

    std::string  type_name() const override { return "Tuple"; }
    bool         is_immutable() const override { return true; }
};

struct value_key_hash {
    size_t operator()(const value & v) const;
};
struct value_key_equal {
    bool operator()(const value & a, const value & b) const { return a->equals(b); }
};

struct value_object_t : value_t {
    object_entries entries;
    std::unordered_map<value, size_t, value_key_hash, value_key_equal> index;
    bool has_builtins = true;

    value_object_t() : value_t(KIND_OBJECT) {}
    ~value_object_t() override;

    std::string  type_name() const override { return "Object"; }
    string_parts as_string() const override;
    bool         as_bool() const override { return !entries.empty(); }
    const object_entries & as_object() const override { return entries; }
    const func_builtins & get_builtins() const override;
    bool         has_key(const value & key) override;
    using value_t::insert;
    void         insert(const value & key, const value & val) override;
    using value_t::at;
    value &       at(const std::string & key) override;
    const value & at(const std::string & key, const value & fallback) override;
    value &       at(const value & key) override;
    const value & at(const value & key, const value & fallback) override;
    bool         is_hashable() const override;
    bool         is_immutable() const override { return false; }
    value_hasher hash() const override;
    bool         equivalent(const value_t & other) const override;

    // Rebuilds `index` from `entries` (for code that edits `entries` directly).
    void reindex();
    // Position of the key in `entries`, or -1; the key must be accepted as a key.
    int64_t find(const value & key);
};

struct value_none_t : value_t {
    value_none_t() : value_t(KIND_NONE) {}
    std::string  type_name() const override { return "None"; }
    string_parts as_string() const override;
    bool         as_bool() const override { return false; }
    bool         is_none() const override { return true; }
    const func_builtins & get_builtins() const override;
    bool         is_hashable() const override { return true; }
    value_hasher hash() const override;
    std::string  dump() const override { return type_name(); }
    bool         equivalent(const value_t & other) const override { return other.kind == KIND_NONE; }
};

struct value_undefined_t : value_t {
    std::string hint;
    explicit value_undefined_t(std::string h = "") : value_t(KIND_UNDEFINED), hint(std::move(h)) {}
    std::string  type_name() const override;
    bool         as_bool() const override { return false; }
    bool         is_undefined() const override { return true; }
    const func_builtins & get_builtins() const override;
    value_hasher hash() const override;
    std::string  dump() const override { return type_name(); }
    bool         equivalent(const value_t & other) const override { return other.kind == KIND_UNDEFINED; }
};

struct value_func_t : value_t {
    func_handler callable;
    std::string  name;
    value        bound; // the value a built-in method was fetched from, else null

    value_func_t(std::string n, func_handler fn) : value_t(KIND_FUNC), callable(std::move(fn)), name(std::move(n)) {}
    std::string  type_name() const override { return "Function"; }
    value        invoke(const func_args & args) const override;
    value_hasher hash() const override;
    std::string  dump() const override;
    bool         equivalent(const value_t & other) const override { return other.kind == KIND_FUNC; }
};

struct value_kwarg_t : value_t {
    std::string key;
    value       val;
    value_kwarg_t(std::string k, value v) : value_t(KIND_KWARG), key(std::move(k)), val(std::move(v)) {}
    ~value_kwarg_t() override;
    std::string  type_name() const override { return "KwArg"; }
    bool         is_hashable() const override { return true; }
    value_hasher hash() const override;
    std::string  dump() const override { return type_name(); }
    bool         equivalent(const value_t & other) const override;
};

//
// Factories
//

value mk_array();
value mk_array(std::vector<value> items);
value mk_tuple(std::vector<value> items = {});
value mk_object(); // has_builtins true
value mk_string();
value mk_string(const std::string & text); // one template part
value mk_string(const std::string & text, bool is_input);
value mk_string(string_parts parts);
value mk_bool(bool b);
value mk_int(int64_t v);
value mk_float(double x);
value mk_none();
value mk_undefined(const std::string & hint = "");
value mk_func(const std::string & name, func_handler fn);
value mk_kwarg(const std::string & key, const value & val);

// Copy of an Integer, Float, Boolean or String value (kind, usage marks and payload);
// any other kind is returned as the same handle.
value value_copy(const value & v);

//
// Comparison, ordering, printing, usage marks
//

enum class compare_op : int32_t { EQ = 0, GE = 1, GT = 2, LT = 3, NE = 4 };

bool value_compare(const value & a, const value & b, compare_op op);

// Exact three-way comparison of two numbers (Integer or Float; other kinds are read as Float):
// -1 less, 0 equal, 1 greater, 2 unordered (NaN). Integers are never rounded to doubles.
int compare_numbers(const value_t & a, const value_t & b);

// Attribute lookup with a default (sequence built-ins, sorting): digit-only String keys
// index arrays; objects look the key up; anything else gives the default.
value get_attr_or(const value & container, const value & key, const value & def);

// Ordering of the sort built-ins: compares key(a) < key(b) (or > when reversed), where key
// is the value itself or its attribute when `attribute` is not undefined.
struct value_sort_less {
    value attribute; // undefined (or null) when the sort has none
    bool  reverse = false;
    value_sort_less() = default;
    value_sort_less(value attr, bool rev) : attribute(std::move(attr)), reverse(rev) {}
    bool operator()(const value & a, const value & b) const;
};

// Text of one container item in the string form of arrays, tuples and objects.
std::string value_repr(const value & v);

// Sets `used`, and with `deep` on every item, key and entry value below it.
// "value is nested more than 128 levels deep" past the limit.
void mark_used(const value & v, bool deep = false, int depth = 0);

// "value is nested more than 128 levels deep"
std::string value_nesting_message();

//
// Per-kind built-in tables. Each is a function-local static built on first use by the
// built-in libraries; tuples share the array table, objects without built-ins answer an empty one.
//

const func_builtins & builtins_int();
const func_builtins & builtins_float();
const func_builtins & builtins_bool();
const func_builtins & builtins_string();
const func_builtins & builtins_array();
const func_builtins & builtins_object();
const func_builtins & builtins_none();
const func_builtins & builtins_undefined();

} // namespace jinja
