/*
 * Gives template values their behaviour at run time: conversion, text, hashing, equality,
 * ordering, indexing, release and the checks on call arguments. The base class throws for
 * operations a kind does not support, and the concrete classes override what they can answer.
 * Objects keep an ordered entry list plus a hash index into it, so hashing and equality must agree
 * and the two structures must change together. Walks over nested containers carry a depth and
 * throw at VALUE_MAX_DEPTH, while destruction uses a per-thread queue in place of recursion.
 * Built-in functions receive a func_args record whose first argument is the bound value.
 */
#include "value.h"

#include "json-convert.h"
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <vector>

namespace jinja {

// Fixed per-class identity words that seed every hash. Booleans and integral floats reuse the
// integer's word so that 1, 1.0 and True name the same object key.
static constexpr uint64_t TYPE_ID_INT       = 0x8a5cd789635d2dffULL;
// Used only for floats that differ from their integer view, such as 1.5, infinity or NaN.
static constexpr uint64_t TYPE_ID_FLOAT     = 0x121fd2155c472f96ULL;
static constexpr uint64_t TYPE_ID_STRING    = 0x3b5d3c7d207e37dcULL;
static constexpr uint64_t TYPE_ID_ARRAY     = 0x4f2c31e7a4a9b1d3ULL;
// Separate from the array word because equivalent() does not match an array with a tuple, even
// with the same items.
static constexpr uint64_t TYPE_ID_TUPLE     = 0x6c8e9cf570932bd5ULL;
static constexpr uint64_t TYPE_ID_OBJECT    = 0x7b7d1b2a35f6e2a1ULL;
static constexpr uint64_t TYPE_ID_NONE      = 0x9c3f6a1e84b0d5c7ULL;
static constexpr uint64_t TYPE_ID_UNDEFINED = 0xa4e1f2c3b5d69788ULL;
static constexpr uint64_t TYPE_ID_FUNC      = 0xb7c8d9eaf1023465ULL;
static constexpr uint64_t TYPE_ID_KWARG     = 0xd2e3f4a5b6c7d8e9ULL;

std::string value_nesting_message() {
    return "value is nested more than " + std::to_string(VALUE_MAX_DEPTH) + " levels deep";
}

std::runtime_error value_type_error(const value_t & v, const std::string & phrase) {
    return std::runtime_error(v.type_name() + " " + phrase);
}

// Converts without leaving the int64 range, since casting an out-of-range double is undefined
// behaviour in C++. NaN is handled first because it would fail both range tests and reach the
// cast.
int64_t value_to_int64(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    // This limit is 2^63. The largest int64, 2^63 - 1, has no exact double, so the test has to be
    // "at or above 2^63".
    if (x >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (x <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return (int64_t) x; // truncation toward zero
}

//
// base operations
//

int64_t value_t::as_int() const { throw value_type_error(*this, "is not an int value"); }
double value_t::as_float() const { throw value_type_error(*this, "is not a float value"); }
string_parts value_t::as_string() const { throw value_type_error(*this, "is not a string value"); }
bool value_t::as_bool() const { throw value_type_error(*this, "is not a bool value"); }
const std::vector<value> & value_t::as_array() const { throw value_type_error(*this, "is not an array value"); }
const object_entries & value_t::as_object() const { throw value_type_error(*this, "is not an object value"); }
value value_t::invoke(const func_args &) const { throw value_type_error(*this, "is not a function value"); }
const func_builtins & value_t::get_builtins() const { throw value_type_error(*this, "has no builtins"); }

// A missing entry gives a null handle, not an exception. The null is static so that the reference
// passed as fallback stays valid while at() returns it.
value value_t::get(const value & key) {
    static const value null_value;
    return at(key, null_value);
}

bool value_t::has_key(const value &) { throw value_type_error(*this, "is not an object value"); }
void value_t::insert(const value &, const value &) { throw value_type_error(*this, "is not an object value"); }

void value_t::insert(const std::string & key, const value & val) {
    insert(mk_string(key), val);
}

value & value_t::at(int64_t) { throw value_type_error(*this, "is not an array value"); }
const value & value_t::at(int64_t, const value &) { throw value_type_error(*this, "is not an array value"); }
value & value_t::at(const std::string &) { throw value_type_error(*this, "is not an object value"); }
const value & value_t::at(const std::string &, const value &) { throw value_type_error(*this, "is not an object value"); }
value & value_t::at(const value &) { throw value_type_error(*this, "is not an object value"); }
const value & value_t::at(const value &, const value &) { throw value_type_error(*this, "is not an object value"); }

// The default debugging text is the plain string form; strings and functions replace it with their
// own.
std::string value_t::dump() const {
    return string_parts_text(as_string());
}

//
// numbers and booleans
//

value_int_t::value_int_t(int64_t v) : value_t(KIND_INT), val_int(v) {
    const double d = (double) v;
    // Checks whether the integer survives a round trip through double. 9007199254740993 (2^53 + 1)
    // rounds to 9007199254740992, so its float view becomes infinity, while 2^54 returns unchanged
    // and keeps a finite view. Code needing the real magnitude must start from val_int, as
    // compare_numbers does.
    if (value_to_int64(d) != v) {
        val_flt = v < 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else {
        val_flt = d;
    }
}

string_parts value_int_t::as_string() const {
    return string_parts_from(std::to_string(val_int), false);
}

// Hashes a boolean or an integral float exactly as the integer of that value. The temporary
// supplies the same float view an integer would have. The writes must stay in step with
// value_int_t::hash, or 1, 1.0 and True would stop finding the same key.
static value_hasher hash_as_int(int64_t v) {
    const value_int_t tmp(v);
    value_hasher h(TYPE_ID_INT);
    h.write_i64(tmp.val_int);
    h.write_f64(tmp.val_flt);
    return h;
}

value_hasher value_int_t::hash() const {
    value_hasher h(TYPE_ID_INT);
    h.write_i64(val_int);
    h.write_f64(val_flt);
    return h;
}

// Both views must match. 1.5 and 1 share the integer view 1, but 1.5 differs from 1.0, so they are
// not equivalent. NaN is not equivalent to anything, itself included, because the float comparison
// fails.
static bool numeric_equivalent(int64_t vi, double vf, const value_t & other) {
    if (!other.is_numeric()) {
        return false;
    }
    return vi == other.as_int() && vf == other.as_float();
}

bool value_int_t::equivalent(const value_t & other) const { return numeric_equivalent(val_int, val_flt, other); }

// Stricter than equivalent(): another kind is enough to be nonequal, so 1 against 1.0 is true for
// both methods. Neither may be replaced by the negation of the other.
bool value_int_t::nonequal(const value_t & other) const {
    return !(other.kind == kind && other.as_int() == val_int);
}

value_float_t::value_float_t(double x) : value_t(KIND_FLOAT), val_flt(x) {
    // Infinity and NaN get the integer view 0, other values outside the range are clamped: 1e300
    // gets the largest int64. The float view keeps them apart from real integers in hashing and
    // equality.
    val_int = (std::isinf(x) || std::isnan(x)) ? 0 : value_to_int64(x);
}

string_parts value_float_t::as_string() const {
    // The largest double needs 309 digits, a point, six decimals and perhaps a sign, 317
    // characters in all, so the buffer holds any value.
    char buf[512];
    int n = snprintf(buf, sizeof(buf), "%f", val_flt);
    std::string s(buf, n > 0 ? (size_t) std::min(n, (int) sizeof(buf) - 1) : 0);
    // "%f" writes six decimals. 1.5 starts as "1.500000" and ends as "1.5"; 2.0 shrinks to "2."
    // and gets one zero back, so a float still looks like one. The point stops the loop before
    // digits of the whole part are removed.
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s.push_back('0');
    }
    return string_parts_from(s, false);
}

// NaN counts as true; 0.0 and -0.0 count as false.
bool value_float_t::as_bool() const { return val_flt != 0.0 || std::isnan(val_flt); }

value_hasher value_float_t::hash() const {
    // 2.0 equals its integer view and hashes like the integer 2. 2.5 against 2.0 does not, and
    // neither does infinity against 0, so these take the float seed.
    if (val_flt == (double) val_int) {
        return hash_as_int(val_int);
    }
    value_hasher h(TYPE_ID_FLOAT);
    h.write_i64(val_int);
    h.write_f64(val_flt);
    return h;
}

bool value_float_t::equivalent(const value_t & other) const { return numeric_equivalent(val_int, val_flt, other); }

bool value_float_t::nonequal(const value_t & other) const {
    return !(other.kind == kind && other.as_float() == val_flt);
}

value_bool_t::value_bool_t(bool b) : value_t(KIND_BOOL), val_int(b ? 1 : 0), val_flt(b ? 1.0 : 0.0) {}

string_parts value_bool_t::as_string() const { return string_parts_from(val_int ? "True" : "False", false); }

value_hasher value_bool_t::hash() const { return hash_as_int(val_int); }

bool value_bool_t::equivalent(const value_t & other) const { return numeric_equivalent(val_int, val_flt, other); }

bool value_bool_t::nonequal(const value_t & other) const {
    return !(other.kind == kind && other.as_int() == val_int);
}

//
// strings
//

value_string_t::value_string_t(std::string text, bool is_input)
    : value_t(KIND_STRING), parts(string_parts_from(std::move(text), is_input)) {}

value_hasher value_string_t::hash() const {
    value_hasher h(TYPE_ID_STRING);
    string_parts_hash(parts, h);
    return h;
}

// Writes one line per part, tagged by whether the text came from input or from the template. This
// differs from as_string, so it does not suit output.
std::string value_string_t::dump() const {
    std::string r;
    for (const auto & p : parts) {
        r += p.is_input ? "INPUT: " : "TMPL:  ";
        r += p.text;
        r += "\n";
    }
    return r;
}

bool value_string_t::equivalent(const value_t & other) const {
    if (other.kind != KIND_STRING) {
        return false;
    }
    return string_parts_equal(parts, static_cast<const value_string_t &>(other).parts);
}

//
// container text forms (bounded so that a container holding itself cannot recurse forever)
//

static std::string container_text(const value_t & v, int depth);

// A function's display text names its bound value, which may be the very container being printed
// (an array holding its own append method): the bound value is printed one level deeper.
static std::string func_text_at(const value_func_t & f, int depth) {
    std::string bound;
    if (f.bound) {
        // A container must go through container_text with the depth carried on. Its dump() would
        // start again at depth 0, and an array holding its own method would then never reach the
        // limit.
        bound = f.bound->is_container() ? container_text(*f.bound, depth + 1) : f.bound->dump();
    }
    return f.type_name() + "<" + f.name + ">(" + bound + ")";
}

static std::string repr_at(const value & v, int depth) {
    if (v->kind == KIND_STRING) {
        const std::string text = string_parts_text(static_cast<const value_string_t &>(*v).parts);
        // Text without an apostrophe is wrapped in single quotes with nothing escaped. Text with
        // one, such as it's, goes through JSON quoting and comes out as "it's" in double quotes.
        if (text.find('\'') == std::string::npos) {
            return "'" + text + "'";
        }
        return json_quote_string(text);
    }
    if (v->is_container()) {
        return container_text(*v, depth + 1);
    }
    if (v->kind == KIND_FUNC) {
        // The depth is passed on unchanged because func_text_at adds the level itself when it
        // prints a bound container.
        return func_text_at(static_cast<const value_func_t &>(*v), depth);
    }
    return v->dump();
}

static std::string container_text(const value_t & v, int depth) {
    // The outermost container has depth 0, so exactly VALUE_MAX_DEPTH nested levels can be printed
    // and one more throws. This also ends the walk for a container that holds itself.
    if (depth >= VALUE_MAX_DEPTH) {
        throw std::runtime_error(value_nesting_message());
    }
    std::string r;
    // Objects must be dealt with before the cast below, which is right only for arrays and tuples.
    if (v.kind == KIND_OBJECT) {
        const auto & obj = static_cast<const value_object_t &>(v);
        r += "{";
        for (size_t i = 0; i < obj.entries.size(); ++i) {
            if (i > 0) r += ", ";
            r += repr_at(obj.entries[i].first, depth);
            r += ": ";
            r += repr_at(obj.entries[i].second, depth);
        }
        r += "}";
        return r;
    }
    const auto & arr  = static_cast<const value_array_t &>(v);
    const bool   immu = arr.is_immutable();
    r += immu ? "(" : "[";
    for (size_t i = 0; i < arr.items.size(); ++i) {
        if (i > 0) r += ", ";
        r += repr_at(arr.items[i], depth);
    }
    // A one-item tuple needs the trailing comma, as in Python: (1,) and not (1).
    if (immu && arr.items.size() == 1) {
        r += ",";
    }
    r += immu ? ")" : "]";
    return r;
}

// Unlike as_string, this quotes a string even at the top level.
std::string value_repr(const value & v) {
    return repr_at(v, 0);
}

//
// releasing containers
//

// A template can nest containers far deeper than any walk allows (a loop that wraps a value again
// and again), or chain keyword arguments the same way; releasing one must not recurse once per
// level. A container or keyword argument being destroyed hands such children to one list per
// thread, and only the outermost release empties that list.
namespace {
struct container_release {
    // True while the outermost release on this thread runs its loop. Destructors started from that
    // loop see it and only queue their children.
    bool active = false;
    std::vector<value> pending;
};
thread_local container_release release_list;

// Moves the handle out and leaves null behind, so the member destructor that follows has nothing
// to release. Other kinds stay in place and are released in the ordinary way.
void take_child(value & v) {
    if (v && (v->is_container() || v->kind == KIND_KWARG)) {
        release_list.pending.push_back(std::move(v));
    }
}
}   // namespace

// Empties the list unless an outer release on this thread is already doing so.
static void release_queued() {
    if (release_list.active) {
        return;
    }
    release_list.active = true;
    while (!release_list.pending.empty()) {
        // The handle is moved out before the slot is popped, because destroying the value pushes
        // its children onto this same vector. Destroying it inside pop_back() would change the
        // vector in the middle of that call.
        value last = std::move(release_list.pending.back());
        release_list.pending.pop_back();
        last.reset();   // its destructor queues its own container children
    }
    release_list.active = false;
}

// For [[[]]] the outer array queues the middle one and starts the loop. Releasing the middle array
// queues the inner one and returns at once, and the same loop then releases that, so the call
// depth stays constant however deep the nesting is.
value_array_t::~value_array_t() {
    for (auto & it : items) {
        take_child(it);
    }
    release_queued();
}

value_object_t::~value_object_t() {
    index.clear();   // its keys are the entries' keys
    for (auto & e : entries) {
        take_child(e.first);
        take_child(e.second);
    }
    release_queued();
}

// Needed as much as in containers, since a chain of keyword arguments holding one another would
// otherwise recurse once per link.
value_kwarg_t::~value_kwarg_t() {
    take_child(val);
    release_queued();
}

//
// arrays and tuples
//

string_parts value_array_t::as_string() const {
    return string_parts_from(container_text(*this, 0), false);
}

// Rewrites a negative index in place to count from the end. With three items, -1 becomes 2 and -3
// becomes 0, while -4 becomes -1 and fails. After success the caller can use index directly as a
// position.
bool value_array_t::resolve_index(int64_t & index) const {
    const int64_t n = (int64_t) items.size();
    if (index < 0) {
        index += n;
    }
    return index >= 0 && index < n;
}

static std::runtime_error index_error(int64_t index, size_t count) {
    return std::runtime_error("Index " + std::to_string(index) + " out of bounds for array of size " +
                              std::to_string(count));
}

value & value_array_t::at(int64_t index) {
    if (!resolve_index(index)) {
        throw index_error(index, items.size());
    }
    return items[(size_t) index];
}

// Returns a reference either into items or to the caller's fallback, so the fallback must outlive
// its use, and changing the array may invalidate the result.
const value & value_array_t::at(int64_t index, const value & fallback) {
    if (!resolve_index(index)) {
        return fallback;
    }
    return items[(size_t) index];
}

// Booleans work as positions 0 and 1. A key of another kind, strings included, gives the fallback
// and does not throw.
const value & value_array_t::at(const value & key, const value & fallback) {
    if (!key || (key->kind != KIND_INT && key->kind != KIND_BOOL)) {
        return fallback;
    }
    return at(key->as_int(), fallback);
}

// Whether every item (every value of an object) is immutable and hashable; past the nesting limit
// it fails with the nesting message rather than recursing without end.
static bool container_hashable(const value_t & v, int depth) {
    if (depth >= VALUE_MAX_DEPTH) {
        throw std::runtime_error(value_nesting_message());
    }
    const auto hashable = [depth](const value & it) {
        // Nested containers recurse here with the depth, since their own is_hashable() would
        // restart at 0. A mutable item fails before that: a tuple holding an array is not
        // hashable.
        return it->is_immutable() && (it->is_container() ? container_hashable(*it, depth + 1) : it->is_hashable());
    };
    if (v.kind == KIND_OBJECT) {
        // Only values are examined, because insert() has already passed each key through
        // check_key.
        for (const auto & e : static_cast<const value_object_t &>(v).entries) {
            if (!hashable(e.second)) {
                return false;
            }
        }
        return true;
    }
    for (const auto & it : static_cast<const value_array_t &>(v).items) {
        if (!hashable(it)) {
            return false;
        }
    }
    return true;
}

bool value_array_t::is_hashable() const { return container_hashable(*this, 0); }

static value_hasher hash_at(const value_t & v, int depth);

static uint64_t finished_hash(const value & v, int depth) { return hash_at(*v, depth).finish(); }

static value_hasher container_hash(const value_t & v, int depth) {
    if (depth >= VALUE_MAX_DEPTH) {
        throw std::runtime_error(value_nesting_message());
    }
    if (v.kind == KIND_OBJECT) {
        value_hasher h(TYPE_ID_OBJECT);
        // Entries are hashed in their stored order, so two objects with the same entries in
        // another order hash differently. equivalent() compares in order too, which keeps the two
        // consistent.
        for (const auto & e : static_cast<const value_object_t &>(v).entries) {
            h.write_u64(finished_hash(e.first, depth + 1));
            h.write_u64(finished_hash(e.second, depth + 1));
        }
        return h;
    }
    value_hasher h(v.kind == KIND_TUPLE ? TYPE_ID_TUPLE : TYPE_ID_ARRAY);
    for (const auto & it : static_cast<const value_array_t &>(v).items) {
        h.write_u64(finished_hash(it, depth + 1));
    }
    return h;
}

// A keyword argument hashes its value, which may hold the container being hashed (through a
// tuple key), so it counts as a level of nesting too.
static value_hasher hash_at(const value_t & v, int depth) {
    if (v.is_container()) {
        return container_hash(v, depth);
    }
    if (v.kind != KIND_KWARG) {
        return v.hash();
    }
    if (depth >= VALUE_MAX_DEPTH) {
        throw std::runtime_error(value_nesting_message());
    }
    const auto & kw = static_cast<const value_kwarg_t &>(v);
    // The hasher continues from the value's state and then adds the marker word and the name, so a
    // keyword argument hashes apart from its bare value. A null value starts from a default
    // hasher.
    value_hasher h = kw.val ? hash_at(*kw.val, depth + 1) : value_hasher();
    h.write_u64(TYPE_ID_KWARG);
    h.write(kw.key.data(), kw.key.size());
    return h;
}

value_hasher value_array_t::hash() const { return container_hash(*this, 0); }

bool value_array_t::equivalent(const value_t & other) const {
    // Equality is defined only for contents that are immutable and hashable. An array holding
    // another array therefore gives false here, even when compared with itself.
    if (other.kind != kind || !is_hashable() || !other.is_hashable()) {
        return false;
    }
    const auto & o = static_cast<const value_array_t &>(other);
    if (o.items.size() != items.size()) {
        return false;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i]->equals(o.items[i])) {
            return false;
        }
    }
    return true;
}

value value_array_t::pop_at(int64_t index) {
    if (is_immutable()) {
        // Tuples share this class, so mutability has to be checked at run time.
        throw std::runtime_error("Attempting to modify immutable type");
    }
    if (!resolve_index(index)) {
        throw index_error(index, items.size());
    }
    // Keeps a handle before erase() destroys the slot. The index is already non-negative at this
    // point, as resolve_index has adjusted it.
    value r = items[(size_t) index];
    items.erase(items.begin() + index);
    return r;
}

//
// objects
//

size_t value_key_hash::operator()(const value & v) const {
    // Serves the key index of objects. It dereferences the key, so null must be ruled out
    // beforehand, and it throws for a key nested past the limit.
    return (size_t) finished_hash(v, 0);
}

// Guards the object operations that take a key. Null is refused first because the next test
// dereferences the key.
static void check_key(const value & key) {
    if (!key) {
        throw std::runtime_error("Object key of unhashable type: null");
    }
    if (!key->accepted_as_key()) {
        throw std::runtime_error("Object key of unhashable type: " + key->type_name());
    }
}

string_parts value_object_t::as_string() const {
    return string_parts_from(container_text(*this, 0), false);
}

// Returns a position in entries, or -1 when the key is absent. Callers run check_key first, and
// the answer holds only while index and entries are in step.
int64_t value_object_t::find(const value & key) {
    auto it = index.find(key);
    return it == index.end() ? -1 : (int64_t) it->second;
}

// A key of an unacceptable kind throws and does not just answer false.
bool value_object_t::has_key(const value & key) {
    check_key(key);
    return find(key) >= 0;
}

void value_object_t::insert(const value & key, const value & val) {
    if (is_immutable()) {
        throw std::runtime_error("Attempting to modify immutable type");
    }
    check_key(key);
    const int64_t pos = find(key);
    if (pos >= 0) {
        // An existing entry keeps its position and its original key: setting 1.0 after 1 replaces
        // the value, and the key still prints as 1.
        entries[(size_t) pos].second = val;
        return;
    }
    entries.emplace_back(key, val);
    // Runs after the append, so size() - 1 is the position of the new entry. Existing positions do
    // not move, and the index needs no other change.
    index.emplace(key, entries.size() - 1);
}

value & value_object_t::at(const value & key) {
    check_key(key);
    const int64_t pos = find(key);
    if (pos < 0) {
        throw std::runtime_error("Key '" + string_parts_text(key->as_string()) + "' not found in value of type " +
                                 type_name());
    }
    // The reference points into the entry vector, so a later insert() that makes the vector grow
    // invalidates it.
    return entries[(size_t) pos].second;
}

const value & value_object_t::at(const value & key, const value & fallback) {
    check_key(key);
    const int64_t pos = find(key);
    return pos < 0 ? fallback : entries[(size_t) pos].second;
}

value & value_object_t::at(const std::string & key) {
    return at(mk_string(key));
}

// The temporary key ends with this call, but the returned reference points to an entry or to
// fallback, not to that key.
const value & value_object_t::at(const std::string & key, const value & fallback) {
    return at(mk_string(key), fallback);
}

bool value_object_t::is_hashable() const { return container_hashable(*this, 0); }

value_hasher value_object_t::hash() const { return container_hash(*this, 0); }

bool value_object_t::equivalent(const value_t & other) const {
    if (other.kind != kind || !is_hashable() || !other.is_hashable()) {
        return false;
    }
    const auto & o = static_cast<const value_object_t &>(other);
    // After the size check the entries are compared pairwise by position, so {'a': 1, 'b': 2} and
    // {'b': 2, 'a': 1} are not equivalent.
    if (o.entries.size() != entries.size()) {
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].first->equals(o.entries[i].first) || !entries[i].second->equals(o.entries[i].second)) {
            return false;
        }
    }
    return true;
}

// Must follow any direct change to entries, such as sorting, since the index stores positions.
// emplace() does not overwrite, so for keys a, b, a it records a at 0 and b at 1.
void value_object_t::reindex() {
    index.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        index.emplace(entries[i].first, i); // the first of equal keys wins
    }
}

//
// none, undefined, functions, keyword arguments
//

string_parts value_none_t::as_string() const { return string_parts_from("None", false); }

value_hasher value_none_t::hash() const { return value_hasher(TYPE_ID_NONE); }

// Errors built by value_type_error and ensure_kind use this name, so the hint appears in them.
std::string value_undefined_t::type_name() const {
    return hint.empty() ? "Undefined" : "Undefined (hint: '" + hint + "')";
}

value_hasher value_undefined_t::hash() const { return value_hasher(TYPE_ID_UNDEFINED); }

value value_func_t::invoke(const func_args & args) const {
    // Works on a copy so that the caller's record keeps its name and arguments.
    func_args copy = args;
    copy.func_name = name;
    if (bound) {
        // The bound value goes in front, which is why handlers find their subject at args[0] and
        // their options from position 1 on.
        copy.args.insert(copy.args.begin(), bound);
    }
    return callable(copy);
}

// Neither the name nor the bound value is hashed, so all functions share one hash and a bound
// container is not walked.
value_hasher value_func_t::hash() const {
    value_hasher h(TYPE_ID_FUNC);
    h.write_u64(0);
    return h;
}

std::string value_func_t::dump() const {
    return type_name() + "<" + name + ">(" + (bound ? bound->dump() : std::string()) + ")";
}

value_hasher value_kwarg_t::hash() const { return hash_at(*this, 0); }

bool value_kwarg_t::equivalent(const value_t & other) const {
    if (other.kind != KIND_KWARG) {
        return false;
    }
    const auto & o = static_cast<const value_kwarg_t &>(other);
    return o.key == key && o.val == val;
}

//
// built-in tables
//

const func_builtins & value_int_t::get_builtins() const { return builtins_int(); }
const func_builtins & value_float_t::get_builtins() const { return builtins_float(); }
const func_builtins & value_bool_t::get_builtins() const { return builtins_bool(); }
const func_builtins & value_string_t::get_builtins() const { return builtins_string(); }
const func_builtins & value_array_t::get_builtins() const { return builtins_array(); }
const func_builtins & value_none_t::get_builtins() const { return builtins_none(); }
const func_builtins & value_undefined_t::get_builtins() const { return builtins_undefined(); }

// With has_builtins off the object offers an empty table, and no built-in name is found on it.
const func_builtins & value_object_t::get_builtins() const {
    static const func_builtins empty;
    return has_builtins ? builtins_object() : empty;
}

//
// factories
//

value mk_array() { return std::make_shared<value_array_t>(); }
value mk_array(std::vector<value> items) { return std::make_shared<value_array_t>(std::move(items)); }
value mk_tuple(std::vector<value> items) { return std::make_shared<value_tuple_t>(std::move(items)); }
value mk_object() { return std::make_shared<value_object_t>(); }
value mk_string() { return std::make_shared<value_string_t>(); }
// Text made without the flag counts as template text; input text has to use the form below.
value mk_string(const std::string & text) { return std::make_shared<value_string_t>(text, false); }
value mk_string(const std::string & text, bool is_input) { return std::make_shared<value_string_t>(text, is_input); }
value mk_string(string_parts parts) { return std::make_shared<value_string_t>(std::move(parts)); }
value mk_bool(bool b) { return std::make_shared<value_bool_t>(b); }
value mk_int(int64_t v) { return std::make_shared<value_int_t>(v); }
value mk_float(double x) { return std::make_shared<value_float_t>(x); }
value mk_none() { return std::make_shared<value_none_t>(); }
value mk_undefined(const std::string & hint) { return std::make_shared<value_undefined_t>(hint); }
value mk_func(const std::string & name, func_handler fn) { return std::make_shared<value_func_t>(name, std::move(fn)); }
value mk_kwarg(const std::string & key, const value & val) { return std::make_shared<value_kwarg_t>(key, val); }

// Scalars and strings get an object of their own, so changing the copy leaves the original alone.
// Containers and the remaining kinds are returned as the same shared object, and a change to them
// shows through both handles. Null stays null.
value value_copy(const value & v) {
    if (!v) {
        return v;
    }
    switch (v->kind) {
        case KIND_INT:    return std::make_shared<value_int_t>(static_cast<const value_int_t &>(*v));
        case KIND_FLOAT:  return std::make_shared<value_float_t>(static_cast<const value_float_t &>(*v));
        case KIND_BOOL:   return std::make_shared<value_bool_t>(static_cast<const value_bool_t &>(*v));
        case KIND_STRING: return std::make_shared<value_string_t>(static_cast<const value_string_t &>(*v));
        default:          return v;
    }
}

//
// comparison
//

// Three-way comparison of an int64 with a double without rounding the integer; NaN is unordered (2).
static int compare_int_double(int64_t i, double d) {
    if (std::isnan(d)) {
        return 2;
    }
    if (d >= 9223372036854775808.0) {
        return -1;
    }
    // Strictly below, because -2^63 itself is a valid int64 and can go through the cast.
    if (d < -9223372036854775808.0) {
        return 1;
    }
    // Compares whole parts first, then lets the fraction decide. For 3 against 3.5 both whole
    // parts are 3 and the fraction makes the integer less. For -3 against -3.5 truncation gives
    // -3, and d below t makes the integer greater.
    const double  t  = std::trunc(d);
    const int64_t ti = (int64_t) t;
    if (i != ti) {
        return i < ti ? -1 : 1;
    }
    if (d > t) return -1;
    if (d < t) return 1;
    return 0;
}

int compare_numbers(const value_t & a, const value_t & b) {
    if (a.kind == KIND_INT && b.kind == KIND_INT) {
        const int64_t x = a.as_int(), y = b.as_int();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.kind == KIND_INT) {
        return compare_int_double(a.as_int(), b.as_float());
    }
    if (b.kind == KIND_INT) {
        const int c = compare_int_double(b.as_int(), a.as_float());
        // The operands were swapped, so the sign is turned back; 2 must stay 2, since -2 is not a
        // result apply_three_way knows.
        return c == 2 ? 2 : -c;
    }
    const double x = a.as_float(), y = b.as_float();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// An unordered result satisfies NE only, so NaN is different from all numbers and neither less
// than nor greater than any.
static bool apply_three_way(int c, compare_op op) {
    // c: -1 less, 0 equal, 1 greater, 2 unordered
    switch (op) {
        case compare_op::EQ: return c == 0;
        case compare_op::GE: return c == 0 || c == 1;
        case compare_op::GT: return c == 1;
        case compare_op::LT: return c == -1;
        case compare_op::NE: return c != 0;
    }
    return false;
}

static bool valid_op(compare_op op) {
    return op == compare_op::EQ || op == compare_op::GE || op == compare_op::GT || op == compare_op::LT ||
           op == compare_op::NE;
}

static bool value_compare_impl(const value & a, const value & b, compare_op op) {
    // Null on either side gives false for each operator, NE included. The same holds for pairs of
    // kinds that no branch below covers, such as a string with a boolean.
    if (!a || !b) {
        return false;
    }
    const bool a_num = a->kind == KIND_INT || a->kind == KIND_FLOAT;
    const bool b_num = b->kind == KIND_INT || b->kind == KIND_FLOAT;
    if (a_num && b_num) {
        if (!valid_op(op)) {
            throw std::runtime_error("Unsupported comparison operator for numeric types");
        }
        return apply_three_way(compare_numbers(*a, *b), op);
    }
    const bool a_str = a->kind == KIND_STRING;
    const bool b_str = b->kind == KIND_STRING;
    // As soon as one side is a string, a number on the other side is compared by its text. 10
    // against "9" is less, because '1' sorts before '9', and 2.0 does not equal "2" because its
    // text is "2.0".
    if ((a_str && (b_num || b_str)) || (b_str && a_num)) {
        if (!valid_op(op)) {
            throw std::runtime_error("Unsupported comparison operator for string/number types");
        }
        const std::string x = string_parts_text(a->as_string());
        const std::string y = string_parts_text(b->as_string());
        const int c = x.compare(y);
        return apply_three_way(c < 0 ? -1 : (c > 0 ? 1 : 0), op);
    }
    if (a->kind == KIND_BOOL && b->kind == KIND_BOOL) {
        switch (op) {
            case compare_op::EQ: return a->as_bool() == b->as_bool();
            case compare_op::NE: return a->as_bool() != b->as_bool();
            // Booleans can be tested for equality but have no order, so sorting a list of them
            // ends here.
            default: throw std::runtime_error("Unsupported comparison operator for bool type");
        }
    }
    return false;
}

bool value_compare(const value & a, const value & b, compare_op op) {
    const bool r = value_compare_impl(a, b, op);
    JINJA_TRACE("jinja-value", "Comparing types: %s and %s result=%d",
                a ? a->type_name().c_str() : "null", b ? b->type_name().c_str() : "null", r ? 1 : 0);
    return r;
}

value get_attr_or(const value & container, const value & key, const value & def) {
    if (!key || key->is_undefined() || !container) {
        return def;
    }
    // Arrays are indexed by number, but attribute paths arrive as text, so "2" is turned into the
    // integer 2. "-1" is not all digits, stays a string and therefore yields def.
    if (container->is_array_like()) {
        value k = key;
        if (key->kind == KIND_STRING) {
            const std::string text = string_parts_text(key->as_string());
            bool digits = !text.empty();
            for (char c : text) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
            }
            if (digits) {
                // digits only, so the only failure is overflow; then the String key stays
                errno = 0;
                char * end = nullptr;
                const long long n = std::strtoll(text.c_str(), &end, 10);
                if (errno == 0 && end == text.c_str() + text.size()) {
                    k = mk_int((int64_t) n);
                }
            }
        }
        return container->at(k, def);
    }
    if (container->kind == KIND_OBJECT) {
        // Absent keys give def, but a key that check_key refuses still throws.
        return container->at(key, def);
    }
    return def;
}

bool value_sort_less::operator()(const value & a, const value & b) const {
    value x = a, y = b;
    // With an attribute set, the items are compared by that attribute, and a missing one is
    // replaced by undefined. value_compare answers false for undefined both ways, so such items
    // tie with the others.
    if (attribute && !attribute->is_undefined()) {
        const value undef = mk_undefined();
        x = get_attr_or(a, attribute, undef);
        y = get_attr_or(b, attribute, undef);
    }
    // Descending order uses GT and not a negated LT, because equal items must compare false in
    // both directions.
    return value_compare(x, y, reverse ? compare_op::GT : compare_op::LT);
}

//
// usage marks
//

void mark_used(const value & v, bool deep, int depth) {
    if (!v) {
        return;
    }
    // Set before the depth check, so marks already made stay in place when a nested walk throws.
    v->used = true;
    if (!deep) {
        return;
    }
    // Stops a container that holds itself; scalars at this depth are still accepted.
    if (v->is_container() && depth >= VALUE_MAX_DEPTH) {
        throw std::runtime_error(value_nesting_message());
    }
    if (v->is_array_like()) {
        for (const auto & it : static_cast<const value_array_t &>(*v).items) {
            mark_used(it, true, depth + 1);
        }
    } else if (v->kind == KIND_OBJECT) {
        for (const auto & e : static_cast<const value_object_t &>(*v).entries) {
            mark_used(e.first, true, depth + 1);
            mark_used(e.second, true, depth + 1);
        }
    }
}

//
// argument record
//

void func_args::ensure_count(size_t min, size_t max) const {
    const size_t n = count();
    if (n < min || n > max) {
        throw std::runtime_error("Function '" + func_name + "' expected between " + std::to_string(min) + " and " +
                                 std::to_string(max) + " arguments, got " + std::to_string(n));
    }
}

// Returns whatever sits in the slot, which may be a keyword argument. Use get_kwarg_or_pos where
// an option can be given either way.
value func_args::get_pos(size_t i) const {
    if (i >= count()) {
        throw raised_exception("Function '" + func_name + "' expected at least " + std::to_string(i + 1) +
                               " arguments, got " + std::to_string(count()));
    }
    return args[i];
}

value func_args::get_pos_or(size_t i, const value & def) const {
    return i < count() ? args[i] : def;
}

// The first argument with the name wins. Its value is returned as stored, so a null value comes
// back as null and not as def.
value func_args::get_kwarg(const std::string & key, const value & def) const {
    for (const auto & a : args) {
        if (a && a->kind == KIND_KWARG) {
            const auto & kw = static_cast<const value_kwarg_t &>(*a);
            if (kw.key == key) {
                return kw.val;
            }
        }
    }
    return def;
}

// The keyword takes precedence over the position, and a slot occupied by some keyword argument is
// not taken for a positional one. In dictsort(reverse=true) slot 1 holds the keyword, so
// "case_sensitive" comes back undefined.
value func_args::get_kwarg_or_pos(const std::string & key, size_t i) const {
    value kw = get_kwarg(key, mk_undefined());
    if (kw && !kw->is_undefined()) {
        return kw;
    }
    if (i < count() && args[i] && args[i]->kind != KIND_KWARG) {
        return args[i];
    }
    return kw;
}

// Only keyword arguments are examined; positional ones are left to ensure_count. An empty list
// refuses all keywords.
void func_args::ensure_kwargs(const std::vector<std::string> & accepted) const {
    for (const auto & a : args) {
        if (a && a->kind == KIND_KWARG) {
            const auto & kw = static_cast<const value_kwarg_t &>(*a);
            bool ok = false;
            for (const auto & k : accepted) {
                if (k == kw.key) {
                    ok = true;
                    break;
                }
            }
            if (!ok) {
                throw raised_exception("Function '" + func_name + "' got an unexpected keyword argument '" + kw.key +
                                       "'");
            }
        }
    }
}

void func_args::ensure_first(value_kind kind) const {
    // The count check must come first, as args[0] does not exist in an empty call. The high
    // maximum leaves extra arguments to the handler.
    ensure_count(1, 999);
    ensure_kind(*this, args[0], kind);
}

std::string kind_handle_type_text(value_kind kind) {
    // Constant texts: messages must not depend on this compiler's type names.
    const char * cls = "value_t";
    switch (kind) {
        case KIND_INT:       cls = "value_int_t"; break;
        case KIND_FLOAT:     cls = "value_float_t"; break;
        case KIND_STRING:    cls = "value_string_t"; break;
        case KIND_BOOL:      cls = "value_bool_t"; break;
        case KIND_ARRAY:     cls = "value_array_t"; break;
        case KIND_TUPLE:     cls = "value_tuple_t"; break;
        case KIND_OBJECT:    cls = "value_object_t"; break;
        case KIND_NONE:      cls = "value_none_t"; break;
        case KIND_UNDEFINED: cls = "value_undefined_t"; break;
        case KIND_FUNC:      cls = "value_func_t"; break;
        case KIND_KWARG:     cls = "value_kwarg_t"; break;
    }
    return std::string("class std::shared_ptr<struct jinja::") + cls + ">";
}

void ensure_kind(const func_args & args, const value & v, value_kind kind) {
    // A tuple passes where an array is asked for, but an array does not pass for a tuple. Null
    // fails for each kind and is named "null" in the message.
    bool ok = v && (v->kind == kind || (kind == KIND_ARRAY && v->kind == KIND_TUPLE));
    if (!ok) {
        throw std::runtime_error("Function '" + args.func_name + "' expected value of type " +
                                 kind_handle_type_text(kind) + ", got " + (v ? v->type_name() : std::string("null")));
    }
}

} // namespace jinja
