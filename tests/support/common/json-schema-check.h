/*
 * Walks a schema and a value side by side and returns the first mismatch as text, or an empty
 * string when none is found. A node is tested for type, enum and const first, then for the limits
 * of its own kind; array items and object members go back through the same function with a longer
 * path. The first non-empty answer from below is passed straight up, so one message names one
 * place.
 */
#pragma once
// A plain JSON-schema checker for the keywords the tests' schemas use: type (one or a list),
// enum, const, properties, required, additionalProperties (false or a schema), items, minItems,
// maxItems, minLength, maxLength, minimum and maximum. Written out independently of the
// schema-to-grammar converter so that output made under a converted grammar can be checked
// against the schema itself. Header-only.
#include "base/json.h"

#include <string>

namespace tarn_test {

// A name outside this chain falls through to false, so a misspelt type in a schema rejects the
// value instead of letting it pass.
inline bool json_type_matches(const std::string & type, const common_json & v) {
    if (type == "object") {
        return v.is_object();
    }
    if (type == "array") {
        return v.is_array();
    }
    if (type == "string") {
        return v.is_string();
    }
    if (type == "boolean") {
        return v.is_boolean();
    }
    if (type == "null") {
        return v.is_null();
    }
    if (type == "integer") {
        return v.is_number_integer();   // grammars write integers without a fraction
    }
    if (type == "number") {
        return v.is_number();
    }
    return false;
}

// Empty when `v` satisfies `schema`, else the first reason it does not (with a JSON-pointer-like path).
inline std::string json_schema_violation(const common_json & schema, const common_json & v,
                                         const std::string & path = "") {
    // The root's empty path is shown as "/", while path itself stays empty, so a child of the root
    // becomes "/0" and not "//0".
    const std::string at = path.empty() ? "/" : path;
    // This branch is what makes additionalProperties: false work: the extra member is checked
    // against the schema false and comes back with a message.
    if (schema.is_boolean()) {
        return schema.get<bool>() ? "" : at + ": no value is allowed";
    }
    if (!schema.is_object()) {
        return "";
    }
    if (schema.contains("type")) {
        const common_json & t = schema["type"];
        bool ok = false;
        if (t.is_array()) {
            for (const auto & one : t) {
                ok = ok || json_type_matches(one.get<std::string>(), v);
            }
        } else {
            ok = json_type_matches(t.get<std::string>(), v);
        }
        if (!ok) {
            return at + ": " + v.dump() + " is not of type " + t.dump();
        }
    }
    if (schema.contains("enum")) {
        bool found = false;
        for (const auto & e : schema["enum"]) {
            found = found || e == v;
        }
        if (!found) {
            return at + ": " + v.dump() + " is not one of " + schema["enum"].dump();
        }
    }
    if (schema.contains("const") && schema["const"] != v) {
        return at + ": " + v.dump() + " is not " + schema["const"].dump();
    }
    if (v.is_string()) {
        size_t n = 0;   // code points, as the grammar counts them
        for (const char c : v.get<std::string>()) {
            // A UTF-8 continuation byte has the top bits 10 and is not counted. For the bytes C3
            // A9, one accented letter, C3 & C0 is C0 and adds one, A9 & C0 is 80 and adds none, so
            // n is 1.
            n += ((unsigned char) c & 0xC0) != 0x80;
        }
        if (schema.contains("minLength") && n < schema["minLength"].get<size_t>()) {
            return at + ": string shorter than minLength";
        }
        if (schema.contains("maxLength") && n > schema["maxLength"].get<size_t>()) {
            return at + ": string longer than maxLength";
        }
    }
    if (v.is_number()) {
        // Both bounds are inclusive: a value equal to minimum or maximum passes.
        if (schema.contains("minimum") && v.get<double>() < schema["minimum"].get<double>()) {
            return at + ": below minimum";
        }
        if (schema.contains("maximum") && v.get<double>() > schema["maximum"].get<double>()) {
            return at + ": above maximum";
        }
    }
    if (v.is_array()) {
        if (schema.contains("minItems") && v.size() < schema["minItems"].get<size_t>()) {
            return at + ": fewer items than minItems";
        }
        if (schema.contains("maxItems") && v.size() > schema["maxItems"].get<size_t>()) {
            return at + ": more items than maxItems";
        }
        if (schema.contains("items")) {
            for (size_t i = 0; i < v.size(); ++i) {
                const std::string why = json_schema_violation(schema["items"], v[i], path + "/" + std::to_string(i));
                if (!why.empty()) {
                    return why;
                }
            }
        }
    }
    if (v.is_object()) {
        // An absent properties becomes an empty object, so the lookups below need no separate
        // case.
        const common_json props = schema.contains("properties") ? schema["properties"] : common_json::object();
        if (schema.contains("required")) {
            for (const auto & r : schema["required"]) {
                if (!v.contains(r.get<std::string>())) {
                    return at + ": missing required " + r.dump();
                }
            }
        }
        // A member named in properties is checked by its own schema alone; additionalProperties
        // covers the rest, and without that keyword an extra member is accepted.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string sub = path + "/" + it.key();
            if (props.contains(it.key())) {
                const std::string why = json_schema_violation(props[it.key()], it.value(), sub);
                if (!why.empty()) {
                    return why;
                }
            } else if (schema.contains("additionalProperties")) {
                const std::string why = json_schema_violation(schema["additionalProperties"], it.value(), sub);
                if (!why.empty()) {
                    return why;
                }
            }
        }
    }
    // Keywords not read above are ignored without notice, so an empty result speaks for the
    // handled ones alone.
    return "";
}

}   // namespace tarn_test
