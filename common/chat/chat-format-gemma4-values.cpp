// Gemma4 writes tool arguments in a value syntax of its own: strings between a five-byte
// delimiter with no escapes, bare or quoted dictionary keys, JSON numbers, booleans and null.
// The generic rules accept any value; the schema parser narrows a tool's arguments to its
// parameters schema. Both tag what the gemma4 mapper rebuilds as JSON.
#include "chat-handlers.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The same marker opens and closes a string and nothing can escape it, so string content ends at
// the first repeat of these bytes and cannot hold them itself.
const std::string DELIM = "<|\"|>";

// Tags the bare name alone. Callers put quotes or delimiters outside p, so every spelling of a key
// yields the same name text.
common_peg_parser key_name(common_peg_parser_builder & b, const common_peg_parser & p) {
    return b.tag("gemma4-dict-key-name", p);
}

// Comparison of property names: ASCII capitals folded, a prefix first.
bool name_less(const std::string & a, const std::string & b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned bytes, so non-ASCII names sort after ASCII ones whether or not char
        // is signed on the platform.
        unsigned char x = (unsigned char) a[i];
        unsigned char y = (unsigned char) b[i];
        if (x >= 'A' && x <= 'Z') {
            x = (unsigned char) (x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = (unsigned char) (y - 'A' + 'a');
        }
        if (x != y) {
            return x < y;
        }
    }
    // Reached when one folded name begins the other: "ab" sorts before "abc", while "Ab" and "ab"
    // are equal in both directions.
    return a.size() < b.size();
}

// True for ASCII letters, digits and underscores with no leading digit: "user_id" passes; "2nd",
// "a-b" and the empty name do not.
bool is_plain_identifier(const std::string & name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The key of a named property with the forms its name can be written in, followed by ":".
common_peg_parser property_key(common_peg_parser_builder & b, const std::string & name) {
    const common_peg_parser n = key_name(b, b.literal(name));
    // A plain identifier is matched bare, with no quoted alternative. The forms below are for the
    // remaining names.
    if (is_plain_identifier(name)) {
        return b.tag("gemma4-dict-key", n + ":");
    }
    std::vector<common_peg_parser> forms;
    // A bare key must not hold ":" or "}", where the generic key rule stops, nor begin with a
    // character that starts one of the quoted forms. "x-y" may be written bare, "a:b" may not.
    const bool bare_ok = !name.empty() && name.find(':') == std::string::npos && name.find('}') == std::string::npos &&
                         name[0] != '\'' && name[0] != '"' && name[0] != '<';
    if (bare_ok) {
        forms.push_back(n);
    }
    // Offered without a condition, so the list of forms cannot end up empty. The name "it's" gets
    // the bare, delimited and double-quoted forms, and the single-quoted one is left out because
    // the name would end it early.
    forms.push_back(DELIM + n + DELIM);
    if (name.find('\'') == std::string::npos) {
        forms.push_back("'" + n + "'");
    }
    if (name.find('"') == std::string::npos) {
        forms.push_back("\"" + n + "\"");
    }
    return b.tag("gemma4-dict-key", b.choice(forms) + ":");
}

// Restores the nesting count however build leaves.
struct depth_guard {
    int32_t & depth;
    explicit depth_guard(int32_t & d) : depth(d) { ++depth; }
    ~depth_guard() { --depth; }
};

}   // namespace

// Registers the generic rules under fixed names. The schema parser below falls back to them
// through ref, so they have to be registered on the same builder.
void common_chat_gemma4_value_rules(common_peg_parser_builder & b) {
    b.rule("gemma4-string", b.tag("gemma4-string", DELIM + b.tag("gemma4-string-content", b.until(DELIM)) + DELIM));
    b.rule("gemma4-bool", b.tag("gemma4-bool", b.json_bool()));
    b.rule("gemma4-null", b.tag("gemma4-null", b.json_null()));
    b.rule("gemma4-number", b.tag("gemma4-number", b.json_number()));
    // The bare form comes last because its character class would also take an opening quote or
    // delimiter. For "a:b" in double quotes the quoted form reads the whole name, where the bare
    // one would stop at the inner colon.
    const common_peg_parser key = b.choice({
        DELIM + key_name(b, b.until(DELIM)) + DELIM,
        "\"" + key_name(b, b.chars("[^\"]", 1, -1)) + "\"",
        "'" + key_name(b, b.chars("[^']", 1, -1)) + "'",
        key_name(b, b.chars("[^:}]", 1, -1)),
    });
    b.rule("gemma4-dict-key", b.tag("gemma4-dict-key", key + ":"));
    b.rule("gemma4-dict-kv", b.tag("gemma4-dict-kv", b.ref("gemma4-dict-key") + b.space() + b.ref("gemma4-value")));
    // Dictionary, array and value refer to each other by name, which lets values nest without the
    // parser being expanded endlessly here.
    b.rule("gemma4-dict", [&b]() {
        const common_peg_parser kv = b.ref("gemma4-dict-kv");
        return b.tag("gemma4-dict",
                     "{" + b.space() +
                         b.choice({b.literal("}"), kv + b.zero_or_more("," + b.space() + kv) + b.space() + "}"}));
    });
    b.rule("gemma4-array", [&b]() {
        const common_peg_parser v = b.ref("gemma4-value");
        return b.tag("gemma4-array",
                     "[" + b.space() +
                         b.choice({b.literal("]"), v + b.zero_or_more("," + b.space() + v) + b.space() + "]"}));
    });
    // The alternatives begin with different characters ("<", "{", "[", a digit or minus, t or f,
    // n), so the first one settles which can match.
    b.rule("gemma4-value", [&b]() {
        return b.choice({b.ref("gemma4-string"), b.ref("gemma4-dict"), b.ref("gemma4-array"), b.ref("gemma4-number"),
                         b.ref("gemma4-bool"), b.ref("gemma4-null")});
    });
}

// Tells whether a schema has a shape worth narrowing. Scalars count as unstructured, and so does
// an any-of made up of scalars.
bool common_chat_schema_is_structured(const common_chat_schema & schema) {
    switch (schema.kind()) {
        case common_chat_schema_kind::SCHEMA_ARRAY:
        case common_chat_schema_kind::SCHEMA_TUPLE:
        case common_chat_schema_kind::SCHEMA_OBJECT: return true;
        // A resolved reference counts without being followed, so a schema that refers to itself
        // cannot make this function recurse forever.
        case common_chat_schema_kind::SCHEMA_REF: return schema.as<common_chat_schema_ref>().target != nullptr;
        case common_chat_schema_kind::SCHEMA_ANY_OF:
            for (const auto & alt : schema.as<common_chat_schema_any_of>().schemas) {
                if (alt && common_chat_schema_is_structured(*alt)) {
                    return true;
                }
            }
            return false;
        case common_chat_schema_kind::SCHEMA_ALL_OF: {
            const auto & all = schema.as<common_chat_schema_all_of>().schemas;
            // Several all-of members would have to be merged, which is not attempted: they count
            // as unstructured, just as build accepts any value for them.
            return all.size() == 1 && all[0] && common_chat_schema_is_structured(*all[0]);
        }
        default: return false;
    }
}

// The prefix names the rules made for references, as in "tool-0-args-ref-0". The document may be
// null, in which case numbers are not held to their schema.
common_chat_gemma4_schema_parser::common_chat_gemma4_schema_parser(
    common_peg_parser_builder & builder, std::string prefix,
    std::shared_ptr<const common_chat_schema_document> document) :
    builder(builder),
    prefix(std::move(prefix)), document(std::move(document)) {}

// Turns one schema node into a parser, calling itself for nested nodes. Each nested call extends
// name with a suffix so that rule names stay distinct: the items of the second property in sorted
// order get "tool-0-args-1-item".
common_peg_parser common_chat_gemma4_schema_parser::build(const common_chat_schema & schema, const std::string & name) {
    // Counted before the check, so this call is included: a count of 128 goes on, 129 throws. The
    // guard exists before the throw, so unwinding brings the count back down. The Gemma4 handler
    // catches the exception and uses the generic dictionary.
    depth_guard guard(depth);
    if (depth > 128) {
        throw std::invalid_argument("JSON schema is nested more than 128 levels deep");
    }
    common_peg_parser_builder & b = builder;
    switch (schema.kind()) {
        case common_chat_schema_kind::SCHEMA_REF: return build_ref(schema.as<common_chat_schema_ref>());
        case common_chat_schema_kind::SCHEMA_ANY_OF: return build_any_of(schema.as<common_chat_schema_any_of>(), name);
        case common_chat_schema_kind::SCHEMA_ALL_OF: {
            const auto & all = schema.as<common_chat_schema_all_of>().schemas;
            if (all.size() == 1 && all[0]) {
                return build(*all[0], name);
            }
            return b.ref("gemma4-value");
        }
        case common_chat_schema_kind::SCHEMA_ARRAY: {
            const auto & arr = schema.as<common_chat_schema_array>();
            const common_peg_parser item = arr.items ? build(*arr.items, name + "-item") : b.ref("gemma4-value");
            return b.rule(name, b.tag("gemma4-array",
                                      "[" + b.space() +
                                          b.choice({b.literal("]"),
                                                    item + b.zero_or_more("," + b.space() + item) + b.space() + "]"})));
        }
        case common_chat_schema_kind::SCHEMA_TUPLE: {
            const auto & tuple = schema.as<common_chat_schema_tuple>();
            // Stands for an empty tuple, which then matches just the brackets. The first item
            // replaces it and later ones are joined with commas, so every position must be present
            // and in order.
            common_peg_parser body = b.eps();
            for (size_t k = 0; k < tuple.items.size(); ++k) {
                const common_peg_parser item =
                    tuple.items[k] ? build(*tuple.items[k], name + "-" + std::to_string(k)) : b.ref("gemma4-value");
                body = k == 0 ? item : body + "," + b.space() + item;
            }
            return b.rule(name, b.tag("gemma4-array", "[" + b.space() + body + b.space() + "]"));
        }
        case common_chat_schema_kind::SCHEMA_OBJECT: return build_object(schema.as<common_chat_schema_object>(), name);
        // a typed value takes only its type: the grammar must not let an array stand for a string
        case common_chat_schema_kind::SCHEMA_STRING: return b.ref("gemma4-string");
        case common_chat_schema_kind::SCHEMA_BOOLEAN: return b.ref("gemma4-bool");
        case common_chat_schema_kind::SCHEMA_NULL: return b.ref("gemma4-null");
        case common_chat_schema_kind::SCHEMA_NUMBER:
        case common_chat_schema_kind::SCHEMA_INTEGER:
            // numbers are JSON numbers here, so the grammar holds them to their schema (an
            // integer, a range); any number parses
            if (document) {
                return b.tag("gemma4-number", b.schema(b.json_number(), name + "-schema", document, &schema));
            }
            return b.ref("gemma4-number");
        default:
            // value constraints (enums, patterns, lengths of strings) are not enforced in this syntax
            return b.ref("gemma4-value");
    }
}

// Gives each referenced schema one rule, keyed by the address of its target, so repeated
// references share it. An unresolved reference accepts any value.
common_peg_parser common_chat_gemma4_schema_parser::build_ref(const common_chat_schema_ref & ref) {
    common_peg_parser_builder & b = builder;
    if (ref.target == nullptr) {
        return b.ref("gemma4-value");
    }
    const auto it = references.find(ref.target);
    if (it != references.end()) {
        return b.ref(it->second);
    }
    const std::string rule_name = prefix + "-ref-" + std::to_string(references.size());
    // Recorded before the body is built: when a tree node's children refer back to the node, the
    // inner visit finds the name and returns a ref instead of recursing. The number is the map's
    // size before insertion, so names run -ref-0, -ref-1.
    references.emplace(ref.target, rule_name);
    const common_chat_schema * target = ref.target;
    // The "-value" suffix keeps the rule made for the body from taking the name of the reference
    // rule around it.
    return b.rule(rule_name, [this, target, rule_name]() { return build(*target, rule_name + "-value"); });
}

common_peg_parser common_chat_gemma4_schema_parser::build_any_of(const common_chat_schema_any_of & any_of,
                                                                 const std::string & name) {
    common_peg_parser_builder & b = builder;
    if (!common_chat_schema_is_structured(any_of)) {
        return b.ref("gemma4-value");
    }
    // The check above found a structured alternative, so a lone one cannot be null here.
    if (any_of.schemas.size() == 1) {
        return build(*any_of.schemas[0], name);
    }
    common_peg_parser alts = b.choice();
    bool generic = false;
    for (size_t i = 0; i < any_of.schemas.size(); ++i) {
        const common_chat_schema & alt = *any_of.schemas[i];
        if (common_chat_schema_is_structured(alt)) {
            alts |= build(alt, name + "-" + std::to_string(i));
        } else {
            // Unstructured alternatives share one generic value, added after the loop because it
            // would accept any object before a narrowed alternative was tried. For string, object,
            // null the choice is name-1, then the generic value.
            generic = true;
        }
    }
    if (generic) {
        alts |= b.ref("gemma4-value");
    }
    return b.rule(name, alts);
}

// Matches the declared properties in name order, with undeclared pairs allowed just after them
// when the object is open. Without declared properties, an open object is the generic dictionary
// and a closed one matches empty braces.
common_peg_parser common_chat_gemma4_schema_parser::build_object(const common_chat_schema_object & obj,
                                                                 const std::string & name) {
    common_peg_parser_builder & b = builder;
    const bool open = obj.additional_properties != nullptr;
    if (obj.properties.empty()) {
        if (open) {
            return b.ref("gemma4-dict");
        }
        return b.rule(name, b.tag("gemma4-dict", "{" + b.space() + "}"));
    }
    std::vector<const common_chat_schema_property *> props;
    for (const auto & p : obj.properties) {
        props.push_back(&p);
    }
    // Sorts pointers, leaving the schema untouched. Being stable, it keeps schema order for names
    // that differ only in case.
    std::stable_sort(props.begin(), props.end(),
                     [](const common_chat_schema_property * x, const common_chat_schema_property * y) {
                         return name_less(x->name, y->name);
                     });

    // rest: what may follow property k; first: the list from property k on
    bool have = open;
    common_peg_parser rest;
    common_peg_parser first;
    if (open) {
        rest = b.zero_or_more("," + b.space() + b.ref("gemma4-dict-kv"));
        first = b.optional(b.ref("gemma4-dict-kv") + rest);
    }
    // Runs from the last property back, since each step needs what follows it. rest begins with a
    // comma and first does not, because any leading optional property may be absent. With a
    // optional and b required in a closed object, first ends as "a,b" or "b", so {} and {a:1} are
    // refused.
    for (size_t k = props.size(); k-- > 0;) {
        const common_chat_schema_property & prop = *props[k];
        const common_peg_parser value =
            prop.schema ? build(*prop.schema, name + "-" + std::to_string(k)) : b.ref("gemma4-value");
        const common_peg_parser kv = b.tag("gemma4-dict-kv", property_key(b, prop.name) + b.space() + value);
        common_peg_parser new_rest = have ? "," + b.space() + kv + rest : "," + b.space() + kv;
        common_peg_parser new_first = have ? kv + rest : kv;
        // Skipping an optional property must not skip what follows, so only its own pair is
        // optional in rest, and first falls back to the list that starts at the next property.
        if (!prop.required) {
            new_rest = have ? b.optional("," + b.space() + kv) + rest : b.optional("," + b.space() + kv);
            new_first = have ? b.choice({new_first, first}) : b.optional(new_first);
        }
        // Nothing comes before property 0, so its rest would have no user and no rule is made for
        // it.
        if (k == 0) {
            first = new_first;
            break;
        }
        // Named as a rule because the previous property uses this tail twice, in its own rest and
        // in its first.
        rest = b.rule(name + "-rest-" + std::to_string(k), new_rest);
        first = new_first;
        have = true;
    }
    return b.rule(name, b.tag("gemma4-dict", "{" + b.space() + first + b.space() + "}"));
}
