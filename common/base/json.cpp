#include "json.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define JSON_COPY_NOINLINE __attribute__((noinline))
#else
#define JSON_COPY_NOINLINE
#endif

namespace {

using base_json = nlohmann::ordered_json;
using member_list = std::vector<std::pair<const std::string, base_json>>;

// Nesting depth below which a copy may recurse on the calling thread's stack.
constexpr int COPY_RECURSION_LIMIT = 128;

// The container set-up lives out of line so that the recursive frame stays small (sanitizer
// builds pad every temporary of the library's inline code).

// dst becomes an array of src's size holding nulls; returns both element lists.
JSON_COPY_NOINLINE std::pair<const base_json::array_t *, base_json::array_t *> copy_array_shell(const base_json & src,
                                                                                                base_json & dst) {
    const auto & in = src.get_ref<const base_json::array_t &>();
    dst = base_json::array();
    auto & out = dst.get_ref<base_json::array_t &>();
    out.resize(in.size());
    return {&in, &out};
}

// dst becomes an object with src's keys in src's order, every value null. The source's keys are
// unique, so members are appended without the map's linear key search.
JSON_COPY_NOINLINE std::pair<const member_list *, member_list *> copy_object_shell(const base_json & src,
                                                                                   base_json & dst) {
    const auto & in = static_cast<const member_list &>(src.get_ref<const base_json::object_t &>());
    dst = base_json::object();
    auto & out = static_cast<member_list &>(dst.get_ref<base_json::object_t &>());
    out.reserve(in.size());
    for (const auto & kv : in) {
        out.emplace_back(kv.first, nullptr);
    }
    return {&in, &out};
}

JSON_COPY_NOINLINE void copy_leaf(const base_json & src, base_json & dst) { dst = src; }

// The same copy with an explicit stack of (source, destination) pairs. Each container is sized
// before its children are queued, so queued destination pointers stay valid.
JSON_COPY_NOINLINE void copy_iterative(const base_json & src, base_json & dst) {
    std::vector<std::pair<const base_json *, base_json *>> stack;
    stack.emplace_back(&src, &dst);
    while (!stack.empty()) {
        const auto [s, d] = stack.back();
        stack.pop_back();
        if (s->is_array()) {
            const auto shell = copy_array_shell(*s, *d);
            for (size_t i = 0; i < shell.first->size(); ++i) {
                stack.emplace_back(&(*shell.first)[i], &(*shell.second)[i]);
            }
        } else if (s->is_object()) {
            const auto shell = copy_object_shell(*s, *d);
            for (size_t i = 0; i < shell.first->size(); ++i) {
                stack.emplace_back(&(*shell.first)[i].second, &(*shell.second)[i].second);
            }
        } else {
            copy_leaf(*s, *d);
        }
    }
}

// Recursive copy while the nesting depth is below the limit, explicit stack from there on.
void copy_recursive(const base_json & src, base_json & dst, int depth) {
    if (depth >= COPY_RECURSION_LIMIT) {
        copy_iterative(src, dst);
    } else if (src.is_array()) {
        const auto shell = copy_array_shell(src, dst);
        for (size_t i = 0; i < shell.first->size(); ++i) {
            copy_recursive((*shell.first)[i], (*shell.second)[i], depth + 1);
        }
    } else if (src.is_object()) {
        const auto shell = copy_object_shell(src, dst);
        for (size_t i = 0; i < shell.first->size(); ++i) {
            copy_recursive((*shell.first)[i].second, (*shell.second)[i].second, depth + 1);
        }
    } else {
        copy_leaf(src, dst);
    }
}

// Builds a parsed document from the library's parse events. The library's own builder adds each
// object member with a linear search of the members before it, and nests without a bound; this one
// refuses too deep nesting as soon as the container opens and finds repeated keys of large objects
// once they are complete.
class dom_builder {
public:
    explicit dom_builder(base_json & root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(base_json::number_integer_t v) { return put(v); }
    bool number_unsigned(base_json::number_unsigned_t v) { return put(v); }
    bool number_float(base_json::number_float_t v, const base_json::string_t &) { return put(v); }
    bool string(base_json::string_t & v) { return put(std::move(v)); }
    bool binary(base_json::binary_t & v) { return put(std::move(v)); }
    bool start_object(std::size_t) { return open(base_json::value_t::object); }
    bool end_object();
    bool start_array(std::size_t) { return open(base_json::value_t::array); }
    bool end_array() { return close(); }
    bool key(base_json::string_t & k);

    template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception & ex) {
        throw common_json_error(ex.what());
    }

private:
    // The first members of an object are checked for a repeated key as they come; the rest are
    // added unchecked and checked all at once at the object's end.
    static constexpr size_t LINEAR_KEY_SEARCH_MAX = 16;

    struct open_container {
        base_json * value;
        bool unchecked;   // an object with members added without looking for their key
    };

    base_json & root_;
    std::vector<open_container> open_;   // innermost last; only it grows, so these pointers stay valid
    base_json * member_ = nullptr;       // the value slot of the key just read

    // Places a value where the text is: the root, the end of the open array, or the member just keyed.
    template <typename V> bool put(V && v) {
        place(base_json(std::forward<V>(v)));
        return true;
    }

    base_json * place(base_json && v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        base_json & top = *open_.back().value;
        if (top.is_array()) {
            auto & items = top.get_ref<base_json::array_t &>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    bool open(base_json::value_t type) {
        if (open_.size() >= (size_t) COMMON_JSON_MAX_DEPTH) {
            throw common_json_error("JSON text is nested more than " + std::to_string(COMMON_JSON_MAX_DEPTH) +
                                    " levels deep");
        }
        open_.push_back({place(base_json(type)), false});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }
};

bool dom_builder::key(base_json::string_t & k) {
    open_container & top = open_.back();
    auto & members = static_cast<member_list &>(top.value->get_ref<base_json::object_t &>());
    if (members.size() < LINEAR_KEY_SEARCH_MAX) {
        for (auto & kv : members) {
            if (kv.first == k) {
                member_ = &kv.second;
                return true;
            }
        }
    } else {
        top.unchecked = true;
    }
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
}

// A repeated key keeps its first position and takes the last value, as member assignment does.
// The member positions sorted by key bring the repeats together in n log n steps.
bool dom_builder::end_object() {
    if (!open_.back().unchecked) {
        return close();
    }
    auto & members = static_cast<member_list &>(open_.back().value->get_ref<base_json::object_t &>());
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].first < members[b].first; });
    std::vector<bool> repeated(members.size(), false);
    bool any = false;
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && members[order[j]].first == members[order[i]].first) {
            repeated[order[j++]] = true;
        }
        if (j - i > 1) {
            members[order[i]].second = std::move(members[order[j - 1]].second);
            any = true;
        }
        i = j;
    }
    if (any) {
        member_list kept;
        kept.reserve(members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            if (!repeated[i]) {
                kept.emplace_back(members[i].first, std::move(members[i].second));
            }
        }
        members.swap(kept);
    }
    return close();
}

}   // namespace

common_json::common_json(const common_json & other) : base() { copy_recursive(other, *this, 0); }

common_json::common_json(const base & other) : base() { copy_recursive(other, *this, 0); }

common_json & common_json::operator=(const common_json & other) {
    if (this != &other) {
        common_json tmp(other);
        base::operator=(std::move(static_cast<base &>(tmp)));
    }
    return *this;
}

common_json common_json::parse(const std::string & text) {
    // strict (nothing after the value), comments not accepted; errors arrive as common_json_error
    common_json out;
    dom_builder builder(out);
    base::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
    return out;
}

common_json::base common_json::to_library(const common_json_init & init) {
    switch (init.kind) {
        case common_json_init::KIND_BOOL: return base(init.scalar.b);
        case common_json_init::KIND_INT: return base(init.scalar.i);
        case common_json_init::KIND_UINT: return base(init.scalar.u);
        case common_json_init::KIND_DOUBLE: return base(init.scalar.d);
        case common_json_init::KIND_STRING: return base(init.text);
        case common_json_init::KIND_DOC:
            if (!init.nested) {
                return base();
            }
            if (init.nested.use_count() == 1) {
                // nobody else sees this document: move it instead of copying a deep tree
                return base(std::move(static_cast<base &>(*init.nested)));
            }
            return base(common_json(*init.nested));
        default: return base();
    }
}

common_json_init common_json::from_init(std::initializer_list<common_json_init_pair> pairs) {
    common_json_init r;
    r.kind = common_json_init::KIND_DOC;
    r.nested = std::make_shared<common_json>(object_from_pairs(pairs));
    return r;
}

common_json common_json::from_string(std::string text) { return common_json(base(std::move(text))); }

common_json common_json::from_init_value(const common_json_init & init) { return common_json(to_library(init)); }

common_json common_json::from_bool(bool value) { return common_json(base(value)); }

common_json common_json::object_from_pairs(std::initializer_list<common_json_init_pair> pairs) {
    common_json out = base::object();
    for (const auto & p : pairs) {
        out[p.key] = to_library(p.value);
    }
    return out;
}

common_json common_json::array_from_values(std::initializer_list<common_json_init> values) {
    common_json out = base::array();
    for (const auto & v : values) {
        out.push_back(to_library(v));
    }
    return out;
}

common_json common_json::empty_object() { return common_json(base::object()); }

void common_json::assign_init(const common_json_init & init) { base::operator=(to_library(init)); }

void common_json::assign_string(std::string text) { base::operator=(base(std::move(text))); }

void common_json::push_back_init(const common_json_init & init) { push_back(to_library(init)); }

bool common_json::equals_init(const common_json_init & init) const {
    if (init.kind == common_json_init::KIND_DOC && init.nested) {
        return static_cast<const base &>(*this) == static_cast<const base &>(*init.nested);
    }
    return static_cast<const base &>(*this) == to_library(init);
}

common_json::base & common_json::at_key(const char * key) {
    if (is_null()) {
        base::operator=(base::object());
    }
    return (*this)[key];
}

common_json_init common_json_init::from_c_string(const char * s) {
    common_json_init r;
    if (s != nullptr) {
        r.kind = KIND_STRING;
        r.text = s;
    }
    return r;
}

common_json_init common_json_init::from_string(std::string s) {
    common_json_init r;
    r.kind = KIND_STRING;
    r.text = std::move(s);
    return r;
}

common_json_init common_json_init::from_json(const common_json & j) {
    common_json_init r;
    r.kind = KIND_DOC;
    r.nested = std::make_shared<common_json>(j);
    return r;
}

common_json_init_pair common_json_init::pair_from_c_string(std::string key, const char * s) {
    return common_json_init_pair(std::move(key), from_c_string(s));
}

common_json_init_pair common_json_init::pair_from_string(std::string key, std::string s) {
    return common_json_init_pair(std::move(key), from_string(std::move(s)));
}

common_json_init_pair common_json_init::pair_from_int(std::string key, int32_t v) {
    common_json_init val;
    val.kind = KIND_INT;
    val.scalar.i = v;
    return common_json_init_pair(std::move(key), std::move(val));
}

common_json_init_pair common_json_init::pair_from_list(std::string key,
                                                       std::initializer_list<common_json_init_pair> pairs) {
    return common_json_init_pair(std::move(key), common_json::from_init(pairs));
}

common_json_init_pair common_json_init::pair_from_json(std::string key, common_json && j) {
    return common_json_init_pair(std::move(key), common_json_init(std::move(j)));
}

void common_json_init::destroy(common_json_init & init) {
    std::string().swap(init.text);
    init.nested.reset();
    init.kind = KIND_NULL;
    init.scalar.u = 0;
}

void common_json_init::pair_destroy(common_json_init_pair & pair) {
    std::string().swap(pair.key);
    destroy(pair.value);
}
