/*
 * Each overload hands the object, the key and its default to read_member together with a small
 * converter, so lookup and fallback live in one place and only the strictness differs by type.
 * Number readers check the JSON type with require_number first, and the integer ones then convert
 * through integer_of. A converter refuses a value by throwing, which read_member turns into the
 * default.
 */
#include "server-json-value.h"

#include "base/log.h"

#include <limits>

// Converts the member, or returns the default: silently when it is absent or null, with a
// warning when its type does not fit.
template <typename T, typename Convert>
static T read_member(const common_json & obj, const std::string & key, const T & def, Convert convert) {
    // Something that is not an object, such as an array, gives the default without a warning, like
    // an absent key.
    if (!obj.is_object()) {
        return def;
    }
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        return def;
    }
    try {
        try {
            // The inner try turns the library's own exception into common_json_error, so one
            // handler below serves both it and the errors the converters throw themselves.
            return convert(*it);
        } catch (const nlohmann::ordered_json::exception & e) {
            throw common_json_error(e.what());
        }
    } catch (const common_json_error & e) {
        LOG_WRN("Wrong type supplied for parameter '%s', using default value: %s\n", key.c_str(), e.what());
        return def;
    }
}

// Numbers (and for some readers booleans) only: the library would also accept other types here.
static void require_number(const common_json & v, bool allow_bool) {
    if (v.is_number() || (allow_bool && v.is_boolean())) {
        return;
    }
    throw common_json_error(std::string("[json.exception.type_error.302] type must be number, but is ") +
                            v.type_name());
}

// A fraction converted to an integer type must lie within its range, as the conversion is
// undefined outside it: a value beyond counts as wrongly typed.
template <typename T> static T integer_of(const common_json & v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Written as a negated test so that NaN fails it too. The limits are one wider because the
        // conversion cuts the fraction off: for int32_t, 2147483647.5 passes and becomes
        // 2147483647, while 2147483648.0 is refused.
        if (!(d > (double) std::numeric_limits<T>::lowest() - 1.0 &&
              d < (double) std::numeric_limits<T>::max() + 1.0)) {
            throw common_json_error("number " + v.dump() + " is out of range");
        }
    }
    return v.get<T>();
}

int32_t json_value_or_default(const common_json & obj, const std::string & key, int32_t def) {
    return read_member(obj, key, def, [](const common_json & v) {
        // A boolean passes here, so true reads as 1 and false as 0.
        require_number(v, true);
        return integer_of<int32_t>(v);
    });
}

float json_value_or_default(const common_json & obj, const std::string & key, float def) {
    return read_member(obj, key, def, [](const common_json & v) {
        require_number(v, true);
        return v.get<float>();
    });
}

double json_value_or_default(const common_json & obj, const std::string & key, double def) {
    return read_member(obj, key, def, [](const common_json & v) {
        require_number(v, false);
        return v.get<double>();
    });
}

uint64_t json_value_or_default(const common_json & obj, const std::string & key, uint64_t def) {
    return read_member(obj, key, def, [](const common_json & v) {
        require_number(v, false);
        return integer_of<uint64_t>(v);
    });
}

bool json_value_or_default(const common_json & obj, const std::string & key, bool def) {
    return read_member(obj, key, def, [](const common_json & v) { return v.get<bool>(); });
}

std::string json_value_or_default(const common_json & obj, const std::string & key, const std::string & def) {
    return read_member(obj, key, def, [](const common_json & v) { return v.get<std::string>(); });
}

std::string json_value_or_default(const common_json & obj, const std::string & key, const char * def) {
    // Building the std::string selects the string overload; passing def on unchanged would call
    // this overload again without end.
    return json_value_or_default(obj, key, std::string(def));
}

std::vector<std::string> json_value_or_default(const common_json & obj, const std::string & key,
                                               const std::vector<std::string> & def) {
    // One element that is not a string refuses the whole list, so ["a", 1] gives def and not a
    // shortened list.
    return read_member(obj, key, def, [](const common_json & v) { return v.get<std::vector<std::string>>(); });
}

common_json json_value_or_default(const common_json & obj, const std::string & key, const common_json & def) {
    return read_member(obj, key, def, [](const common_json & v) { return v; });
}
