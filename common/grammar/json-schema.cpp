/*
 * Turns a JSON schema into a tree of typed nodes and answers questions about finished trees. The
 * reader descends recursively from the root, picks one node type for each schema object by the
 * first keyword that decides it, and reads the target of each distinct $ref once into a shared
 * table. References get their target pointers only after the whole tree is read, which is what
 * lets schemas refer to themselves. The two visitors then walk such a linked tree, following
 * references, to find out whether a string can match and which JSON types are possible. Reading
 * and visiting share one nesting limit.
 */
#include "json-schema.h"

#include "nabla.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

// Bounds the recursion both when reading and when visiting: level 128 is still accepted, level 129
// throws. Steps through references count as levels too.
static constexpr int COMMON_CHAT_SCHEMA_MAX_DEPTH = 128;

// The names are indexed by the numeric kind, so the table must stay in the order of the kind enum,
// and a new kind needs its entry at the same position. A number outside the table gives "?"
// instead of reading past its end.
const char * common_chat_schema_kind_name(int32_t kind) {
    static const char * const names[] = {
        "any",     "ref",    "anyOf",   "allOf",  "const", "enum",  "null",
        "boolean", "number", "integer", "string", "array", "tuple", "object",
    };
    if (kind < 0 || kind >= (int32_t) (sizeof(names) / sizeof(names[0]))) {
        return "?";
    }
    return names[kind];
}

// Takes the line from its caller, so the message points at the failed check and not at this
// function; the wording copies a failed NABLA_ASSERT on kind() == T::KIND.
void common_chat_schema_kind_mismatch(int line) {
    nabla_abort("common/json-schema", line, "NABLA_ASSERT(%s) failed", "kind() == T::KIND");
}

// Nesting errors are std::invalid_argument, whereas the reader's own schema errors are
// std::runtime_error, so a caller that tells them apart must handle both.
static std::invalid_argument common_chat_schema_nesting_error() {
    return std::invalid_argument("JSON schema is nested more than " + std::to_string(COMMON_CHAT_SCHEMA_MAX_DEPTH) +
                                 " levels deep");
}

namespace {

// Bounds are read from JSON numbers that may lie outside int64; they saturate instead of overflowing.
int64_t saturate_i64(double v) {
    // NaN compares false with both limits below and would reach the cast, whose result is
    // undefined for it.
    if (std::isnan(v)) {
        return 0;
    }
    if (v <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    // The limit is 2^63 and not the int64 maximum, because 2^63 - 1 has no exact double. Anything
    // from 2^63 up saturates here, so the cast at the end only sees values that fit.
    if (v >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    return (int64_t) v;
}

// Expects a number stored as an integer. The unsigned case comes first because a value above the
// int64 maximum would turn negative when read as int64_t; it is clamped to the maximum instead.
int64_t integer_of(const nlohmann::ordered_json & v) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > (uint64_t) std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : (int64_t) u;
    }
    return v.get<int64_t>();
}

int64_t add_saturating(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        // An overflow can only go in the direction of b, so the sign of b picks the end: the
        // maximum plus 1 stays the maximum, and the minimum plus -1 stays the minimum.
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

}   // namespace

// Serves one parse: the definitions and reference nodes gathered while reading are handed over or
// linked at the end of parse(). The JSON type keeps object keys in insertion order, so properties
// come out in the order in which the schema lists them.
class common_chat_schema_reader {
    using json = nlohmann::ordered_json;

public:
    explicit common_chat_schema_reader(const json & input) : input(input) {}

    common_chat_schema_document parse() {
        common_chat_schema_document doc;
        doc.root = read(input, "#");
        for (auto & [key, schema] : definitions) {
            doc.definitions[key] = std::move(schema);
        }
        // Linking has to wait until here, because a reference inside its own target is met while
        // that target is still unfinished. The target pointers refer to nodes owned by
        // doc.definitions, so they are valid only as long as those nodes live.
        for (common_chat_schema_ref * r : refs) {
            auto it = doc.definitions.find(r->ref);
            r->target = it != doc.definitions.end() ? it->second.get() : nullptr;
        }
        return doc;
    }

private:
    // Held by reference, so the schema value must outlive the reader; resolve_pointer also hands
    // out references into it.
    const json & input;
    std::map<std::string, common_chat_schema_ptr> definitions;
    // Plain pointers to nodes owned by the tree. Moving the owning pointers leaves the nodes in
    // place, but a node that was read must not be dropped before parse() has linked it.
    std::vector<common_chat_schema_ref *> refs;
    int depth = 0;

    struct depth_guard {
        int & d;
        explicit depth_guard(int & d) : d(d) {
            if (++d > COMMON_CHAT_SCHEMA_MAX_DEPTH) {
                // The destructor does not run when the constructor throws, so the count is taken
                // back by hand.
                --d;
                throw common_chat_schema_nesting_error();
            }
        }
        ~depth_guard() { --d; }
    };

    [[noreturn]] static void fail(const std::string & path, const std::string & msg) {
        throw std::runtime_error("JSON schema error at " + path + ": " + msg);
    }

    // Chooses the node type in a fixed order: $ref, oneOf, anyOf, a list of types, const, enum, a
    // single type, and finally a guess from the other keywords. The first match wins and the
    // keywords beside it are mostly not looked at. The path serves error messages, and inside a
    // referenced definition it starts from the reference text.
    common_chat_schema_ptr read(const json & value, const std::string & path) {
        depth_guard guard(depth);

        if (!value.is_object()) {
            fail(path, "schema must be an object");
        }
        if (value.contains("$ref")) {
            return read_ref(value.at("$ref"), path);
        }
        // Yields the same node as anyOf, so a value that matches several members is not ruled out.
        if (value.contains("oneOf")) {
            return read_list<common_chat_schema_any_of>(value.at("oneOf"), path + "/oneOf");
        }
        if (value.contains("anyOf")) {
            return read_list<common_chat_schema_any_of>(value.at("anyOf"), path + "/anyOf");
        }

        const json type = value.contains("type") ? value.at("type") : json();
        if (type.is_array()) {
            if (type.empty()) {
                fail(path, "type must not be empty");
            }
            // Each listed type gets a copy of the whole schema with that single type, and the
            // copies become alternatives. {"type": ["string", "null"], "minLength": 2} turns into
            // a string of at least 2 characters or null; the null copy still carries minLength,
            // but its branch never reads it.
            auto out = std::make_unique<common_chat_schema_any_of>();
            for (size_t i = 0; i < type.size(); ++i) {
                json copy = value;
                copy["type"] = type.at(i);
                out->schemas.push_back(read(copy, path + "/type/" + std::to_string(i)));
            }
            return out;
        }
        if (value.contains("const")) {
            auto out = std::make_unique<common_chat_schema_const>();
            out->value = value.at("const");
            return out;
        }
        if (value.contains("enum")) {
            const auto & e = value.at("enum");
            if (!e.is_array() || e.empty()) {
                fail(path, "enum must be a non-empty array");
            }
            auto out = std::make_unique<common_chat_schema_enum>();
            for (const auto & v : e) {
                out->values.emplace_back(v);
            }
            return out;
        }
        // A missing type was replaced by a null value above, so it passes here, as does an
        // explicit null; both leave t empty and go on to the guess from other keywords.
        if (!type.is_null() && !type.is_string()) {
            fail(path, "type must be a string or an array of strings");
        }
        const std::string t = type.is_string() ? type.get<std::string>() : std::string();

        // Tells whether the schema itself describes object members. "additionalProperties": true
        // adds no restriction and does not count, so with allOf beside it the allOf members are
        // read, and alone without a type it ends as "any".
        bool object_like = value.contains("properties");
        if (!object_like && value.contains("additionalProperties")) {
            const auto & ap = value.at("additionalProperties");
            object_like = !(ap.is_boolean() && ap.get<bool>());
        }
        const bool has_all_of = value.contains("allOf");

        if (!t.empty()) {
            if (t == "object") {
                if (!object_like && has_all_of) {
                    return read_list<common_chat_schema_all_of>(value.at("allOf"), path + "/allOf");
                }
                return read_object(value, path);
            }
            if (t == "string") {
                if (has_all_of) {
                    return read_list<common_chat_schema_all_of>(value.at("allOf"), path + "/allOf");
                }
                return read_string(value, path);
            }
            if (t == "array") {
                return read_array(value, path);
            }
            if (t == "integer") {
                return read_integer(value, path);
            }
            if (t == "number") {
                return std::make_unique<common_chat_schema_number>();
            }
            if (t == "boolean") {
                return std::make_unique<common_chat_schema_boolean>();
            }
            if (t == "null") {
                return std::make_unique<common_chat_schema_null>();
            }
            // Needed before the guesses below: a misspelled type is reported instead of being
            // taken for a schema without a type.
            fail(path, "unrecognized type " + t);
        }

        // From here on there is no type, so the keywords decide. Object keywords come before
        // allOf, as in the typed case, and a schema with none of the known keywords accepts any
        // value.
        if (object_like) {
            return read_object(value, path);
        }
        if (has_all_of) {
            return read_list<common_chat_schema_all_of>(value.at("allOf"), path + "/allOf");
        }
        if (value.contains("items") || value.contains("prefixItems")) {
            return read_array(value, path);
        }
        // read_format also throws when the format is not a string, so even a schema without a type
        // is checked for that. An unknown format name alone does not make the schema a string.
        if (value.contains("pattern") || value.contains("minLength") || value.contains("maxLength") ||
            read_format(value, path) != common_chat_schema_format::none) {
            return read_string(value, path);
        }
        return std::make_unique<common_chat_schema_any>();
    }

    // anyOf / allOf member lists
    template <typename T> common_chat_schema_ptr read_list(const json & value, const std::string & path) {
        if (!value.is_array()) {
            fail(path, "must be an array of schemas");
        }
        if (value.empty()) {
            fail(path, "must not be empty");
        }
        auto out = std::make_unique<T>();
        for (size_t i = 0; i < value.size(); ++i) {
            out->schemas.push_back(read(value.at(i), path + "/" + std::to_string(i)));
        }
        return out;
    }

    // Returns a new reference node for every use, while the target is read only for the first use
    // of a given reference text. The node's target stays unset until parse() links it.
    common_chat_schema_ptr read_ref(const json & value, const std::string & path) {
        if (!value.is_string()) {
            fail(path, "$ref must be a string");
        }
        const std::string ref = value.get<std::string>();
        // Only "#/..." passes; a bare "#" for the whole document is rejected, as are references to
        // other documents.
        if (ref.compare(0, 2, "#/") != 0) {
            fail(path, "unsupported $ref " + ref + ", only references into the same document are supported");
        }
        if (definitions.find(ref) == definitions.end()) {
            // entered first, so that a reference back to it met while reading the target stops here
            definitions[ref] = nullptr;
            const json & target = resolve_pointer(ref, path);
            common_chat_schema_ptr read_target = read(target, ref);
            definitions[ref] = std::move(read_target);
        }
        auto out = std::make_unique<common_chat_schema_ref>();
        out->ref = ref;
        refs.push_back(out.get());
        return out;
    }

    // Walks from the root of the input along the slash-separated pieces and returns a reference
    // into the input, not a copy.
    const json & resolve_pointer(const std::string & ref, const std::string & path) const {
        std::vector<std::string> pieces;
        // Dropping the "#" leaves a leading slash, so the first piece is always empty: "#/$defs/a"
        // gives "", "$defs" and "a". The walk below therefore starts at piece 1.
        const std::string rest = ref.substr(1);
        size_t from = 0;
        while (true) {
            const size_t at = rest.find('/', from);
            if (at == std::string::npos) {
                pieces.push_back(rest.substr(from));
                break;
            }
            pieces.push_back(rest.substr(from, at - from));
            from = at + 1;
        }
        const json * cur = &input;
        for (size_t i = 1; i < pieces.size(); ++i) {
            const std::string & piece = pieces[i];
            if (cur->is_object() && cur->contains(piece)) {
                cur = &cur->at(piece);
            } else if (cur->is_array()) {
                // Starts out of range, so a piece without leading digits, or one too large for
                // strtoull, ends in the same error as an index past the end.
                size_t index = cur->size();
                errno = 0;
                char * end = nullptr;
                const unsigned long long n = std::strtoull(piece.c_str(), &end, 10);
                if (end != piece.c_str() && errno != ERANGE) {
                    index = (size_t) n;
                }
                if (index >= cur->size()) {
                    fail(path, "cannot resolve $ref " + ref + ", " + piece + " is out of range");
                }
                cur = &cur->at(index);
            } else {
                fail(path, "cannot resolve $ref " + ref + ", " + piece + " not found");
            }
        }
        return *cur;
    }

    common_chat_schema_ptr read_object(const json & value, const std::string & path) {
        // A set, so repeated names do no harm. Entries that are not strings are skipped, and a
        // required name that is missing from properties has no effect, since the set is only
        // consulted for listed properties.
        std::set<std::string> required;
        if (value.contains("required") && value.at("required").is_array()) {
            for (const auto & r : value.at("required")) {
                if (r.is_string()) {
                    required.insert(r.get<std::string>());
                }
            }
        }
        auto out = std::make_unique<common_chat_schema_object>();
        const bool has_properties = value.contains("properties");
        if (has_properties) {
            const auto & props = value.at("properties");
            if (!props.is_object()) {
                fail(path, "properties must be an object");
            }
            for (const auto & item : props.items()) {
                common_chat_schema_property prop;
                prop.name = item.key();
                prop.schema = read(item.value(), path + "/properties/" + item.key());
                prop.required = required.count(item.key()) != 0;
                out->properties.push_back(std::move(prop));
            }
        }
        // Three outcomes: true gives an "any" schema for other keys, an object gives its own
        // schema, and false leaves the field unset. When the keyword is missing, other keys are
        // admitted only if there are no properties either; {"properties": {...}} alone leaves the
        // field unset, just like false.
        if (value.contains("additionalProperties")) {
            const auto & ap = value.at("additionalProperties");
            if (ap.is_boolean()) {
                if (ap.get<bool>()) {
                    out->additional_properties = std::make_unique<common_chat_schema_any>();
                }
            } else if (ap.is_object()) {
                out->additional_properties = read(ap, path + "/additionalProperties");
            } else {
                fail(path, "additionalProperties must be a boolean or a schema");
            }
        } else if (!has_properties) {
            out->additional_properties = std::make_unique<common_chat_schema_any>();
        }
        return out;
    }

    // minItems, maxItems, minLength, maxLength: integers that are not negative as signed 32-bit values.
    static int32_t read_count(const json & value, const char * key, int32_t def, const std::string & path) {
        // The default is returned unchecked, which lets callers pass -1 to mark a missing maximum,
        // although -1 written in the schema is an error.
        if (!value.contains(key)) {
            return def;
        }
        const auto & v = value.at(key);
        // Stays -1 for anything not stored as an integer, so 3.0 and "3" are rejected along with
        // negative numbers.
        int32_t n = -1;
        if (v.is_number_integer()) {
            const uint64_t bits = v.is_number_unsigned() ? v.get<uint64_t>() : (uint64_t) v.get<int64_t>();
            n = (int32_t) (uint32_t) bits;
        }
        if (n < 0) {
            fail(path, std::string(key) + " must be a non-negative integer");
        }
        return n;
    }

    common_chat_schema_ptr read_array(const json & value, const std::string & path) {
        const char * key = value.contains("items") ? "items" : value.contains("prefixItems") ? "prefixItems" : nullptr;
        // "prefixItems" closed by "items": false is the usual form of a fixed-length tuple
        if (value.contains("prefixItems") && value.at("prefixItems").is_array() && value.contains("items") &&
            value.at("items").is_boolean() && !value.at("items").get<bool>()) {
            key = "prefixItems";
        }
        // A list under the chosen keyword makes a tuple with one schema per position, whichever
        // keyword it was. {"prefixItems": [A, B], "items": false} becomes the tuple A, B; without
        // the switch above, false would be read as a schema and fail.
        if (key != nullptr && value.at(key).is_array()) {
            const auto & list = value.at(key);
            auto out = std::make_unique<common_chat_schema_tuple>();
            for (size_t i = 0; i < list.size(); ++i) {
                out->items.push_back(read(list.at(i), path + "/" + key + "/" + std::to_string(i)));
            }
            return out;
        }
        auto out = std::make_unique<common_chat_schema_array>();
        if (key != nullptr) {
            out->items = read(value.at(key), path + "/" + key);
        } else {
            out->items = std::make_unique<common_chat_schema_any>();
        }
        out->min_items = read_count(value, "minItems", 0, path);
        out->max_items = read_count(value, "maxItems", -1, path);
        return out;
    }

    common_chat_schema_ptr read_string(const json & value, const std::string & path) {
        auto out = std::make_unique<common_chat_schema_string>();
        if (value.contains("pattern")) {
            const auto & p = value.at("pattern");
            if (!p.is_string()) {
                fail(path, "pattern must be a string");
            }
            out->pattern = p.get<std::string>();
        }
        out->format = read_format(value, path);
        out->min_length = read_count(value, "minLength", 0, path);
        out->max_length = read_count(value, "maxLength", -1, path);
        return out;
    }

    // Names outside the list are not errors: they give none, and the string is then read as if it
    // had no format.
    static common_chat_schema_format read_format(const json & value, const std::string & path) {
        if (!value.contains("format")) {
            return common_chat_schema_format::none;
        }
        const auto & f = value.at("format");
        if (!f.is_string()) {
            fail(path, "format must be a string");
        }
        const std::string s = f.get<std::string>();
        if (s == "date") {
            return common_chat_schema_format::date;
        }
        if (s == "time") {
            return common_chat_schema_format::time;
        }
        if (s == "date-time") {
            return common_chat_schema_format::date_time;
        }
        // "uuid" and "uuid1" to "uuid5" share one format; the length test comes first, so s[4]
        // exists when it is read.
        if (s == "uuid" || (s.size() == 5 && s.compare(0, 4, "uuid") == 0 && s[4] >= '1' && s[4] <= '5')) {
            return common_chat_schema_format::uuid;
        }
        return common_chat_schema_format::none;
    }

    // Reduces all bounds to inclusive int64 limits. The inclusive keyword wins when its exclusive
    // partner is also present, and a bound that is not given keeps the node's default.
    common_chat_schema_ptr read_integer(const json & value, const std::string & path) {
        auto out = std::make_unique<common_chat_schema_integer>();
        auto num = [&](const char * key) -> const json & {
            const auto & v = value.at(key);
            if (!v.is_number()) {
                fail(path, std::string(key) + " must be a number");
            }
            return v;
        };
        if (value.contains("minimum")) {
            const auto & v = num("minimum");
            // Fractions round inwards: a minimum of 2.5 becomes 3, and a maximum of 7.5 below
            // becomes 7. Integers skip the double, which could not hold large ones exactly.
            out->minimum = v.is_number_integer() ? integer_of(v) : saturate_i64(std::ceil(v.get<double>()));
        } else if (value.contains("exclusiveMinimum")) {
            const auto & v = num("exclusiveMinimum");
            // Rounds down before adding 1, so that both 2.0 and 2.5 give 3, the smallest integer
            // above them; rounding 2.5 up first would give 4.
            out->minimum = v.is_number_integer() ? add_saturating(integer_of(v), 1)
                                                 : add_saturating(saturate_i64(std::floor(v.get<double>())), 1);
        }
        if (value.contains("maximum")) {
            const auto & v = num("maximum");
            out->maximum = v.is_number_integer() ? integer_of(v) : saturate_i64(std::floor(v.get<double>()));
        } else if (value.contains("exclusiveMaximum")) {
            const auto & v = num("exclusiveMaximum");
            // The mirror image: rounding up before subtracting 1 turns both 8.0 and 7.5 into 7.
            out->maximum = v.is_number_integer() ? add_saturating(integer_of(v), -1)
                                                 : add_saturating(saturate_i64(std::ceil(v.get<double>())), -1);
        }
        return out;
    }
};

common_chat_schema_document common_chat_schema_document_parse(const common_json & schema) {
    return common_chat_schema_reader(schema).parse();
}

namespace {

// Shared state of the two visitors: the ref nodes on the current path and the nesting depth.
struct schema_visit {
    // Holds reference nodes, not their targets, and only those currently being followed. Each is
    // removed on the way back, so a definition used in two sibling branches is evaluated in both,
    // while a loop stops at the second visit to the same node.
    std::set<const common_chat_schema *> refs_on_path;
    int depth = 0;

    struct enter {
        int & d;
        explicit enter(int & d) : d(d) {
            if (++d > COMMON_CHAT_SCHEMA_MAX_DEPTH) {
                --d;
                throw common_chat_schema_nesting_error();
            }
        }
        ~enter() { --d; }
    };

    // True when some alternative can be a string. "any" falls to the default branch and gives
    // false, although value_types reports the string type for it.
    bool accepts_string(const common_chat_schema & s) {
        enter guard(depth);
        using K = common_chat_schema_kind;
        switch (s.kind()) {
            case K::SCHEMA_STRING: return true;
            case K::SCHEMA_CONST: return s.as<common_chat_schema_const>().value.is_string();
            case K::SCHEMA_ENUM:
                for (const auto & v : s.as<common_chat_schema_enum>().values) {
                    if (v.is_string()) {
                        return true;
                    }
                }
                return false;
            case K::SCHEMA_ANY_OF:
                for (const auto & m : s.as<common_chat_schema_any_of>().schemas) {
                    if (accepts_string(*m)) {
                        return true;
                    }
                }
                return false;
            case K::SCHEMA_ALL_OF: {
                // "any" members say nothing and are skipped, but at least one other member must
                // exist: allOf of "any" and a string gives true, allOf of "any" alone gives false.
                bool constrained = false;
                for (const auto & m : s.as<common_chat_schema_all_of>().schemas) {
                    if (m->kind() == K::SCHEMA_ANY) {
                        continue;
                    }
                    constrained = true;
                    if (!accepts_string(*m)) {
                        return false;
                    }
                }
                return constrained;
            }
            case K::SCHEMA_REF: {
                const auto & r = s.as<common_chat_schema_ref>();
                // A loop adds no string of its own, so false is neutral inside anyOf: in a
                // definition that is a string or itself, the string member still decides.
                if (r.target == nullptr || refs_on_path.count(&s) != 0) {
                    return false;
                }
                refs_on_path.insert(&s);
                const bool res = accepts_string(*r.target);
                refs_on_path.erase(&s);
                return res;
            }
            default: return false;
        }
    }

    // Sorts a literal value into exactly one type bit.
    static uint32_t category(const common_json & v) {
        if (v.is_null()) {
            return COMMON_CHAT_SCHEMA_TYPE_NULL;
        }
        if (v.is_boolean()) {
            return COMMON_CHAT_SCHEMA_TYPE_BOOLEAN;
        }
        // Must come before the is_number test, which is also true for integers. The stored form
        // counts: 1 is an integer, 1.0 a number.
        if (v.is_number_integer()) {
            return COMMON_CHAT_SCHEMA_TYPE_INTEGER;
        }
        if (v.is_number()) {
            return COMMON_CHAT_SCHEMA_TYPE_NUMBER;
        }
        if (v.is_string()) {
            return COMMON_CHAT_SCHEMA_TYPE_STRING;
        }
        if (v.is_array()) {
            return COMMON_CHAT_SCHEMA_TYPE_ARRAY;
        }
        return COMMON_CHAT_SCHEMA_TYPE_OBJECT;
    }

    // Returns a bit set of the JSON types a matching value may have. Alternatives are joined and
    // allOf members intersected; string lengths, patterns, number bounds and the like are ignored.
    uint32_t value_types(const common_chat_schema & s) {
        enter guard(depth);
        using K = common_chat_schema_kind;
        switch (s.kind()) {
            case K::SCHEMA_ANY: return COMMON_CHAT_SCHEMA_TYPE_ALL;
            case K::SCHEMA_NULL: return COMMON_CHAT_SCHEMA_TYPE_NULL;
            case K::SCHEMA_BOOLEAN: return COMMON_CHAT_SCHEMA_TYPE_BOOLEAN;
            // Both bits are needed for the intersection in allOf: number with integer leaves
            // integer instead of nothing.
            case K::SCHEMA_NUMBER: return COMMON_CHAT_SCHEMA_TYPE_NUMBER | COMMON_CHAT_SCHEMA_TYPE_INTEGER;
            case K::SCHEMA_INTEGER: return COMMON_CHAT_SCHEMA_TYPE_INTEGER;
            case K::SCHEMA_STRING: return COMMON_CHAT_SCHEMA_TYPE_STRING;
            case K::SCHEMA_ARRAY:
            case K::SCHEMA_TUPLE: return COMMON_CHAT_SCHEMA_TYPE_ARRAY;
            case K::SCHEMA_OBJECT: return COMMON_CHAT_SCHEMA_TYPE_OBJECT;
            case K::SCHEMA_CONST: return category(s.as<common_chat_schema_const>().value);
            case K::SCHEMA_ENUM: {
                uint32_t bits = 0;
                for (const auto & v : s.as<common_chat_schema_enum>().values) {
                    bits |= category(v);
                }
                return bits;
            }
            case K::SCHEMA_ANY_OF: {
                uint32_t bits = 0;
                for (const auto & m : s.as<common_chat_schema_any_of>().schemas) {
                    bits |= value_types(*m);
                }
                return bits;
            }
            case K::SCHEMA_ALL_OF: {
                uint32_t bits = COMMON_CHAT_SCHEMA_TYPE_ALL;
                for (const auto & m : s.as<common_chat_schema_all_of>().schemas) {
                    bits &= value_types(*m);
                }
                return bits;
            }
            case K::SCHEMA_REF: {
                const auto & r = s.as<common_chat_schema_ref>();
                // An empty set is neutral when joined in anyOf, but inside allOf it clears the
                // whole result.
                if (r.target == nullptr || refs_on_path.count(&s) != 0) {
                    return 0;
                }
                refs_on_path.insert(&s);
                const uint32_t bits = value_types(*r.target);
                refs_on_path.erase(&s);
                return bits;
            }
        }
        return 0;
    }
};

}   // namespace

// Each call starts with a fresh visitor, so nothing remains from a visit that ended in an
// exception. A document that was read without error can still exceed the nesting limit here: the
// reader stops at a definition it already knows, whereas the visitor walks into it again at the
// current depth.
bool common_chat_schema_accepts_string(const common_chat_schema & schema) {
    return schema_visit().accepts_string(schema);
}

// Follows references like the string check above, so it needs a linked document and can throw the
// same nesting error.
uint32_t common_chat_schema_value_types(const common_chat_schema & schema) {
    return schema_visit().value_types(schema);
}
