/*
 * Parses JSON text and turns tagged initializers into documents. Nested brace lists become shared
 * documents inside an initializer, and converting it back copies them out by kind.
 */
#include "json.h"

common_json common_json::parse(const std::string & text) {
    try {
        // exceptions on, comments not accepted
        return common_json(base::parse(text, nullptr, true, false));
    } catch (const nlohmann::ordered_json::exception & e) {
        // Callers can catch one error type without depending on the library's exceptions.
        throw common_json_error(e.what());
    }
}

common_json common_json::object_of(std::initializer_list<common_json_init_pair> pairs) {
    // Starting from an object makes an empty list give {} rather than null. A repeated key keeps
    // its first position and takes the last value.
    common_json out = base::object();
    for (const auto & p : pairs) {
        out[p.key] = p.val.to_json();
    }
    return out;
}

common_json common_json::array_of(std::initializer_list<common_json_init> items) {
    common_json out = base::array();
    for (const auto & it : items) {
        out.push_back(it.to_json());
    }
    return out;
}

common_json_init common_json_init::from_cstring(const char * s) {
    common_json_init r;
    // A null pointer yields JSON null, not an empty string.
    if (s != nullptr) {
        r.kind = KIND_STRING;
        r.str  = s;
    }
    return r;
}

common_json_init common_json_init::from_string(const std::string & s) {
    common_json_init r;
    r.kind = KIND_STRING;
    r.str  = s;
    return r;
}

common_json_init common_json_init::from_pairs(std::initializer_list<common_json_init_pair> pairs) {
    common_json_init r;
    r.kind = KIND_DOC;
    r.doc  = std::make_shared<common_json>(common_json::object_of(pairs));
    return r;
}

void common_json_init::destroy(common_json_init & init) {
    // Swapping with a temporary releases the string's storage, which clear() may keep. The
    // initializer stays usable and converts to null.
    std::string().swap(init.str);
    init.doc.reset();
    init.kind = KIND_NULL;
}

void common_json_init::pair_destroy(common_json_init_pair & pair) {
    std::string().swap(pair.key);
    destroy(pair.val);
}

common_json common_json_init::to_json() const {
    switch (kind) {
        case KIND_BOOL:   return common_json(scalar.b);
        case KIND_INT:    return common_json(scalar.i);
        case KIND_UINT:   return common_json(scalar.u);
        case KIND_DOUBLE: return common_json(scalar.d);
        case KIND_STRING: return common_json(str);
        // Copies of an initializer share one document, so the result is a copy that can be changed
        // independently.
        case KIND_DOC:    return doc ? *doc : common_json();
        default:          return common_json();
    }
}
