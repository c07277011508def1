/*
 * Builds parsers for tool calls written as JSON or as Python-style calls, and turns the syntax
 * tree of a parsed reply back into a chat message. The two halves meet in the node tags: the
 * builders mark names, ids and arguments, and the mappers choose what to do by comparing those
 * tags. A mapper walks the tree in order and writes reasoning, content and tool calls into its
 * message, with arguments as JSON text. A reply may be parsed while it is still incomplete, so
 * closing quotes and brackets often depend on whether a node is partial. Small tag-capture helpers
 * at the end run a parser on a text and return what each tag matched.
 */
#include "chat-peg-parser.h"

#include "grammar/json-schema.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace {

// The cast is needed because isspace is undefined for negative values, which bytes of 0x80 and
// above are where char is signed.
bool is_c_space(char c) { return std::isspace((unsigned char) c) != 0; }

// With a pieces record, only what an earlier parse has not yet put into the field is added;
// without one, the node's whole text is.
void append_text(common_chat_text_pieces * pieces, std::string & field, const common_peg_ast_node & node) {
    if (pieces != nullptr) {
        pieces->append(field, node);
    } else {
        field += node.text_utf8();
    }
}

std::string trim_trailing(std::string s) {
    while (!s.empty() && is_c_space(s.back())) {
        s.pop_back();
    }
    return s;
}

std::string quoted(const std::string & text) { return "\"" + text + "\""; }

}   // namespace

// ---- helpers ----

common_peg_parser common_peg_literal_prefix(common_peg_parser_builder & b, const std::string & text,
                                            const std::string & stop) {
    if (text.empty()) {
        return b.eps();
    }
    if (stop.empty()) {
        return b.literal(text);
    }
    // Cuts at the first occurrence of the stop: "<a>|<b>" with stop "|" gives the literal "<a>". A
    // text that begins with the stop gives an empty literal.
    const size_t at = text.find(stop);
    return b.literal(at == std::string::npos ? text : text.substr(0, at));
}

// Makes each whitespace byte at either end optional by itself and keeps inner whitespace exact.
// For "\n<tool> " this is an optional newline, "<tool>" and an optional space. In a text of
// whitespace alone, lead reaches the end and the middle literal is empty.
common_peg_parser common_peg_literal_optional_ws(common_peg_parser_builder & b, const std::string & text) {
    common_peg_parser p = b.eps();
    size_t lead = 0;
    while (lead < text.size() && is_c_space(text[lead])) {
        ++lead;
    }
    size_t tail = text.size();
    while (tail > lead && is_c_space(text[tail - 1])) {
        --tail;
    }
    for (size_t i = 0; i < lead; ++i) {
        p += b.optional(b.literal(std::string(1, text[i])));
    }
    p += b.literal(text.substr(lead, tail - lead));
    for (size_t i = tail; i < text.size(); ++i) {
        p += b.optional(b.literal(std::string(1, text[i])));
    }
    return p;
}

common_peg_parser common_peg_any_order(common_peg_parser_builder & b, const std::string & prefix,
                                       const std::vector<common_peg_parser> & parsers) {
    const size_t n = parsers.size();
    if (n == 0) {
        return b.eps();
    }
    // Rules are made per set of missing parsers, up to 63 for six, and the number doubles with
    // each one more. Beyond six the parsers are therefore accepted in list order only.
    if (n == 1 || n > 6) {
        return b.seq(parsers);
    }
    // R(m): the parsers still missing in bit set m, each followed by the rest in any order
    std::map<uint32_t, common_peg_parser> made;
    std::function<common_peg_parser(uint32_t)> rest = [&](uint32_t m) -> common_peg_parser {
        if (m == 0) {
            return b.eps();
        }
        // For two parsers, set 3 offers the first followed by set 2, or the second followed by set
        // 1. With more of them a set is reached along several orders, and the map makes those
        // share one rule.
        const auto it = made.find(m);
        if (it != made.end()) {
            return it->second;
        }
        common_peg_parser c = b.choice();
        for (size_t i = 0; i < n; ++i) {
            if (m & (1u << i)) {
                c |= parsers[i] + rest(m & ~(1u << i));
            }
        }
        const common_peg_parser r = b.rule(prefix + "-" + std::to_string(m), c);
        made[m] = r;
        return r;
    };
    return rest((1u << n) - 1);
}

common_peg_parser common_peg_python_or_json_value(common_peg_parser_builder & b) {
    // The bodies are passed as callables because a value contains values: the inner calls of this
    // function have to meet a rule already under way, or building would never end.
    return b.rule("python-or-json-value", [&b]() {
        const auto dict = b.rule("python-or-json-dict", [&b]() {
            auto member = [&b]() {
                return b.seq(
                    {b.python_string(), b.space(), b.literal(":"), b.space(), common_peg_python_or_json_value(b)});
            };
            const auto first = member();
            const auto more = b.zero_or_more(b.seq({b.space(), b.literal(","), b.space(), member()}));
            return b.seq({b.literal("{"), b.space(),
                          b.choice({b.literal("}"), b.seq({first, more, b.space(), b.literal("}")})}), b.space()});
        });
        const auto array = b.rule("python-or-json-array", [&b]() {
            const auto first = common_peg_python_or_json_value(b);
            const auto more = b.zero_or_more(b.seq({b.literal(","), b.space(), common_peg_python_or_json_value(b)}));
            return b.seq({b.literal("["), b.space(),
                          b.choice({b.literal("]"), b.seq({first, more, b.space(), b.literal("]")})}), b.space()});
        });
        return b.choice({dict, array, b.python_string(), b.json_number(), b.python_bool(), b.python_none(),
                         b.json_bool(), b.json_null()});
    });
}

common_chat_peg_probe_parser common_chat_peg_build_arena(
    const std::function<common_peg_parser(common_peg_parser_builder &)> & fn) {
    common_chat_peg_probe_parser out;
    out.arena = common_peg_build(fn);
    out.flags = 0;
    return out;
}

// ---- tool-call sections ----

namespace {

// KEY(k): "k" followed by ws ":" ws
common_peg_parser json_key(common_chat_peg_builder & b, const std::string & key) {
    return b.seq({b.literal(quoted(key)), b.space(), b.literal(":"), b.space()});
}

common_peg_parser name_value(common_chat_peg_builder & b, const std::string & name) {
    // The closing quote is part of the match, so a tool named "get" does not match the start of
    // "get_all".
    return b.atomic(b.seq({b.literal("\""), b.tool_name(b.literal(name)), b.literal("\"")}));
}

common_peg_parser args_value(common_chat_peg_builder & b, size_t i, const common_json & params) {
    // The tool's index makes the schema's rule name unique, so the parameters of two tools do not
    // share a rule.
    return b.tool_args(b.schema_from_json(b.json_value(), "tool-" + std::to_string(i) + "-schema", params, false));
}

common_peg_parser id_string(common_chat_peg_builder & b) {
    return b.seq({b.literal("\""), b.tool_id(b.string_content('"')), b.literal("\"")});
}

// Admits a number without quotes besides a quoted string, as in "id": 7.
common_peg_parser id_any(common_chat_peg_builder & b) { return b.choice({id_string(b), b.tool_id(b.json_number())}); }

// Calls `fn(i, function)` for every element with a "function" member.
void for_each_function(const common_json & tools, const std::function<void(size_t, const common_json &)> & fn) {
    // The index passed on is the position in the whole array, gaps included, and becomes part of
    // the rule names. The "type" member is not looked at.
    for (size_t i = 0; i < tools.size(); ++i) {
        const auto & tool = tools.at(i);
        if (tool.is_object() && tool.contains("function")) {
            fn(i, tool.at("function"));
        }
    }
}

std::string function_name(const common_json & function) { return function.at("name").get<std::string>(); }

common_peg_parser comma(common_chat_peg_builder & b) { return b.seq({b.space(), b.literal(","), b.space()}); }

}   // namespace

// Splits at the first dot: "function.name" gives "function" and "name", "a.b.c" gives "a" and
// "b.c". Without a dot the first half is empty, which callers read as a key that is not nested.
std::pair<std::string, std::string> common_chat_peg_split_key(const std::string & key) {
    const size_t dot = key.find('.');
    if (dot == std::string::npos) {
        return {"", key};
    }
    return {key.substr(0, dot), key.substr(dot + 1)};
}

// Parses calls whose name and arguments are members of one object, such as {"name": "f",
// "arguments": {}}. Each tool gets its own alternative, which ties its name to its own argument
// schema. Members are expected in one fixed order; the ids may be left out.
common_peg_parser common_chat_peg_tool_call_json_flat(common_chat_peg_builder & b, const common_json & tools,
                                                      const std::string & name_key, const std::string & args_key,
                                                      const std::string & id_key, const std::string & gen_id_key,
                                                      const std::vector<std::string> & key_order, bool with_type) {
    common_peg_parser calls = b.choice();
    for_each_function(tools, [&](size_t i, const common_json & function) {
        struct field {
            std::string key;
            bool is_id;
            common_peg_parser parser;
        };
        std::vector<field> fields;
        fields.push_back({name_key, false, json_key(b, name_key) + name_value(b, function_name(function))});
        fields.push_back(
            {args_key, false, json_key(b, args_key) + args_value(b, i, common_chat_tool_params_json(function))});
        for (const std::string & k : {id_key, gen_id_key}) {
            if (!k.empty()) {
                fields.push_back({k, true, b.atomic(json_key(b, k) + id_any(b))});
            }
        }
        auto rank = [&](const std::string & k) {
            const auto it = std::find(key_order.begin(), key_order.end(), k);
            // A key missing from key_order ranks behind all listed ones. The sort is stable, so
            // with an empty list the order stays as inserted: name, arguments, then the ids.
            return (size_t) (it - key_order.begin());
        };
        std::stable_sort(fields.begin(), fields.end(),
                         [&](const field & x, const field & y) { return rank(x.key) < rank(y.key); });
        // Finds the last mandatory field, which decides where commas go. An optional id before it
        // brings its own trailing comma, one after it a leading comma. For name, id, arguments the
        // id parses as (id ,)? between the two, so leaving it out leaves no stray comma.
        size_t last_main = 0;
        for (size_t j = 0; j < fields.size(); ++j) {
            if (!fields[j].is_id) {
                last_main = j;
            }
        }
        common_peg_parser body = b.seq({b.tool_open(b.literal("{")), b.space()});
        // The "type" member is accepted only in front of the other fields, and it takes its comma
        // along because a mandatory field always follows.
        if (with_type) {
            body += b.optional(b.seq({b.literal(quoted("type")), b.space(), b.literal(":"), b.space(),
                                      b.literal(quoted("function")), comma(b)}));
        }
        for (size_t j = 0; j < fields.size(); ++j) {
            if (!fields[j].is_id) {
                body += fields[j].parser;
                if (j < last_main) {
                    body += comma(b);
                }
            } else if (j < last_main) {
                body += b.optional(fields[j].parser + comma(b));
            } else {
                body += b.optional(comma(b) + fields[j].parser);
            }
        }
        body += b.space();
        body += b.tool_close(b.literal("}"));
        calls |= b.rule("tool-" + std::to_string(i), b.tool(body));
    });
    return calls;
}

// Parses calls in which the tool's name is itself the key, such as {"f": {"x": 1}}. The ids, where
// configured, sit in the object under that key and precede the arguments.
common_peg_parser common_chat_peg_tool_call_json_name_key(common_chat_peg_builder & b, const common_json & tools,
                                                          const std::string & args_key, const std::string & id_key,
                                                          const std::string & gen_id_key) {
    common_peg_parser calls = b.choice();
    for_each_function(tools, [&](size_t i, const common_json & function) {
        std::vector<common_peg_parser> parts;
        if (!id_key.empty()) {
            parts.push_back(b.optional(b.seq(
                {b.atomic(json_key(b, id_key) + id_string(b)), b.space(), b.optional(b.literal(",") + b.space())})));
        }
        if (!gen_id_key.empty()) {
            parts.push_back(b.optional(b.seq(
                {b.atomic(json_key(b, gen_id_key) + id_any(b)), b.space(), b.optional(b.literal(",") + b.space())})));
        }
        const auto args = args_value(b, i, common_chat_tool_params_json(function));
        parts.push_back(args_key.empty() ? args : json_key(b, args_key) + args);
        common_peg_parser value = parts.back();
        // Without an arguments key and ids the value is the arguments object itself, which brings
        // its own braces. Otherwise a wrapping object is written around the parts, as in {"f":
        // {"arguments": {"x": 1}}}.
        if (!args_key.empty() || parts.size() > 1) {
            value = b.seq({b.literal("{"), b.space()});
            for (size_t j = 0; j < parts.size(); ++j) {
                if (j > 0) {
                    value += b.space();
                }
                value += parts[j];
            }
            value += b.space();
            value += b.literal("}");
        }
        const auto body = b.seq({b.tool_open(b.literal("{")), b.space(), b.literal("\""),
                                 b.tool_name(b.literal(function_name(function))), b.literal("\""), b.space(),
                                 b.literal(":"), b.space(), value, b.space(), b.tool_close(b.literal("}"))});
        calls |= b.rule("tool-" + std::to_string(i), b.tool(body));
    });
    return calls;
}

// Parses calls whose name and arguments sit one object deeper. The keys "function.name" and
// "function.arguments" give {"function": {"name": "f", "arguments": {}}}, with the name ahead of
// the arguments.
common_peg_parser common_chat_peg_tool_call_json_nested(common_chat_peg_builder & b, const common_json & tools,
                                                        const std::string & name_key, const std::string & args_key,
                                                        const std::string & id_key, const std::string & gen_id_key) {
    const auto name_split = common_chat_peg_split_key(name_key);
    const auto args_split = common_chat_peg_split_key(args_key);
    // There is one outer object for both members: its key comes from the name key, and from the
    // arguments key only when the name key has no dot.
    const std::string outer = !name_split.first.empty() ? name_split.first : args_split.first;
    const std::string inner_name = name_split.second;
    const std::string inner_args = args_split.second;
    common_peg_parser calls = b.choice();
    for_each_function(tools, [&](size_t i, const common_json & function) {
        const auto inner = b.seq({b.literal("{"), b.space(), json_key(b, inner_name),
                                  name_value(b, function_name(function)), comma(b), json_key(b, inner_args),
                                  args_value(b, i, common_chat_tool_params_json(function)), b.space(), b.literal("}")});
        common_peg_parser body = b.seq({b.tool_open(b.literal("{")), b.space()});
        // Only an id key without a dot belongs to the outer object, where it precedes the nested
        // one; a dotted id key gets no parser here.
        if (!id_key.empty() && id_key.find('.') == std::string::npos) {
            body += b.optional(b.atomic(json_key(b, id_key) + id_string(b)) + comma(b));
        }
        if (!gen_id_key.empty() && gen_id_key.find('.') == std::string::npos) {
            body += b.optional(b.atomic(json_key(b, gen_id_key) + id_any(b)) + comma(b));
        }
        body += json_key(b, outer);
        body += inner;
        body += b.space();
        body += b.tool_close(b.literal("}"));
        calls |= b.rule("tool-" + std::to_string(i), b.tool(body));
    });
    return calls;
}

// Picks the JSON layout of the calls and wraps them into a section between its two markers.
// Without tools it matches nothing, even when a call is required.
common_peg_parser common_chat_peg_tool_call_json(common_chat_peg_builder & b, const std::string & section_start,
                                                 const std::string & section_end, const common_json & tools,
                                                 bool parallel, bool required, const std::string & name_key,
                                                 const std::string & args_key, bool in_array, bool name_as_key,
                                                 const std::string & id_key, const std::string & gen_id_key,
                                                 const std::vector<std::string> & key_order, bool with_type) {
    if (!tools.is_array() || tools.empty()) {
        return b.eps();
    }
    const std::string nk = name_key.empty() ? "name" : name_key;
    const std::string ak = args_key.empty() ? "arguments" : args_key;
    common_peg_parser call;
    if (name_as_key) {
        // Passes args_key rather than the defaulted ak: in this layout an empty key means that the
        // arguments stand directly under the tool's name, and the default "arguments" would demand
        // a wrapper.
        call = common_chat_peg_tool_call_json_name_key(b, tools, args_key, id_key, gen_id_key);
    } else if (!common_chat_peg_split_key(nk).first.empty() || !common_chat_peg_split_key(ak).first.empty()) {
        call = common_chat_peg_tool_call_json_nested(b, tools, nk, ak, id_key, gen_id_key);
    } else {
        call = common_chat_peg_tool_call_json_flat(b, tools, nk, ak, id_key, gen_id_key, key_order, with_type);
    }
    common_peg_parser p = call;
    if (parallel) {
        // Further calls are separated by commas inside the same section, whether or not brackets
        // surround the list.
        p = call + b.zero_or_more(comma(b) + call);
    }
    if (in_array) {
        p = b.seq({b.literal("["), b.space(), p, b.space(), b.literal("]")});
    }
    // The start marker lies inside the trigger rule, so a lazy grammar, which begins at its
    // trigger rules, covers the marker as well as the calls.
    const auto section =
        b.trigger_rule("tool-call", b.seq({b.literal(section_start), b.space(), p, b.space(), b.literal(section_end)}));
    return required ? section : b.optional(section);
}

namespace {

// Comma-separated arguments of a Python-style call: every required one once, in any order (in the
// list order beyond six), optional ones any number of times around them.
common_peg_parser python_call_args(common_chat_peg_builder & b, const std::string & prefix,
                                   const std::vector<common_peg_parser> & required,
                                   const std::vector<common_peg_parser> & optional) {
    // Each tracked argument takes one bit of a 64-bit set. Those past the 63rd get no bit and are
    // added below beside the optional ones.
    const size_t n = std::min<size_t>(required.size(), 63);
    const bool any_order = n <= 6;
    std::map<std::pair<uint64_t, bool>, common_peg_parser> made;
    // R(m, first): the arguments still to come while the required ones in m are missing
    std::function<common_peg_parser(uint64_t, bool)> rest = [&](uint64_t m, bool first) -> common_peg_parser {
        // The flag belongs to the key because a first argument has no comma before it. The same
        // set therefore exists as two rules, such as "tool-0-args-3-first" and "tool-0-args-3".
        const auto it = made.find({m, first});
        if (it != made.end()) {
            return it->second;
        }
        const std::string name = prefix + "-" + std::to_string(m) + (first ? "-first" : "");
        // registered before its body, which refers back to it through the optional arguments
        made.emplace(std::make_pair(m, first), b.ref(name));
        const common_peg_parser sep = first ? b.eps() : b.seq({b.literal(","), b.space()});
        common_peg_parser c = b.choice();
        for (size_t k = 0; k < n; ++k) {
            if (m & (uint64_t(1) << k)) {
                c |= sep + required[k] + rest(m & ~(uint64_t(1) << k), false);
                // Beyond six required arguments only the lowest missing one may come next. This
                // forces list order and keeps the sets reached at n + 1 instead of 2^n.
                if (!any_order) {
                    break;
                }
            }
        }
        for (const auto & o : optional) {
            // An optional argument leaves the set unchanged, so it leads back to the rule for the
            // same set without the first flag; that loop is what allows any number of them.
            c |= sep + o + rest(m, false);
        }
        for (size_t k = n; k < required.size(); ++k) {
            c |= sep + required[k] + rest(m, false);
        }
        // a call of a tool with parameters takes at least one argument
        if (m == 0 && !first) {
            c |= b.eps();
        }
        return b.rule(name, c);
    };
    return rest(n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1, true);
}

}   // namespace

// Parses a bracketed list of Python-style calls, such as [f(a=1), g(b="x")]. Each tool's keyword
// arguments come from its parameters schema, and the values follow Python syntax or, on request, a
// mix of Python and JSON.
common_peg_parser common_chat_peg_tool_args_from_schema(common_chat_peg_builder & b, const common_json & tools,
                                                        bool parallel, bool python_or_json_values,
                                                        bool allow_undeclared) {
    if (!tools.is_array() || tools.empty()) {
        return b.eps();
    }
    auto any_value = [&]() { return python_or_json_values ? b.python_or_json_value() : b.python_value(); };
    common_peg_parser calls = b.choice();
    for_each_function(tools, [&](size_t i, const common_json & function) {
        const std::string id = "tool-" + std::to_string(i);
        std::vector<common_peg_parser> required;
        std::vector<common_peg_parser> optional;
        const common_json params = common_chat_tool_params_json(function);
        const auto doc = std::make_shared<const common_chat_schema_document>(common_chat_schema_document_parse(params));
        // Points into doc, which has to stay alive while it is used. Parameters whose root is not
        // an object schema leave it null, and the tool then takes no arguments.
        const auto * object = doc->root && doc->root->kind() == common_chat_schema_kind::SCHEMA_OBJECT
                                  ? &doc->root->as<common_chat_schema_object>()
                                  : nullptr;
        for (size_t k = 0; object != nullptr && k < object->properties.size(); ++k) {
            const common_chat_schema_property & prop = object->properties[k];
            const common_json & schema = params.at("properties").at(prop.name);
            // Only a "type" that is the single word "string" selects the quoted form with either
            // kind of quote. A list such as ["string", "null"] goes through the schema like other
            // values.
            const bool is_string = schema.is_object() && schema.contains("type") && schema.at("type").is_string() &&
                                   schema.at("type") == "string";
            // any value of the syntax parses; the grammar holds it to the property's schema (in JSON)
            const common_peg_parser value =
                is_string ? b.choice({b.seq({b.literal("\""), b.string_content('"'), b.literal("\"")}),
                                      b.seq({b.literal("'"), b.string_content('\''), b.literal("'")})})
                          : b.schema(any_value(), id + "-arg-" + std::to_string(k) + "-schema", doc, prop.schema.get());
            (prop.required ? required : optional)
                .push_back(b.tool_arg(b.seq({b.tool_arg_open(b.tool_arg_name(b.literal(prop.name)) + "="),
                                             b.tool_arg_value(value), b.tool_arg_close(b.eps())})));
        }
        // A tool without properties needs the empty parser here, because python_call_args demands
        // at least one argument and would reject f().
        const common_peg_parser args =
            required.empty() && optional.empty() ? b.eps() : python_call_args(b, id + "-args", required, optional);
        const auto body = b.seq({b.tool_open(b.tool_name(b.literal(function_name(function))) + "("), b.space(),
                                 b.tool_args(args), b.space(), b.tool_close(b.literal(")"))});
        calls |= b.rule(id, b.tool(body));
    });
    if (allow_undeclared) {
        // The first character excludes digits and dots, the later ones allow them, so a dotted
        // name such as math.sqrt is read as one identifier. The alternative is added last, so
        // declared tools are tried first.
        const auto ident =
            b.rule("tool-undeclared-ident", b.chars("[a-zA-Z_]", 1, 1) + b.chars("[a-zA-Z0-9_.]", 0, -1));
        const auto arg = b.tool_arg(b.seq(
            {b.tool_arg_open(b.tool_arg_name(ident) + "="), b.tool_arg_value(any_value()), b.tool_arg_close(b.eps())}));
        const auto body = b.seq({b.tool_open(b.tool_name(ident) + "("), b.space(),
                                 b.tool_args(b.optional(arg + b.zero_or_more(b.seq({b.literal(","), b.space(), arg})))),
                                 b.space(), b.tool_close(b.literal(")"))});
        // read, but never offered to the model: the grammar matches nothing here
        calls |= b.nbnf(b.rule("tool-undeclared", b.tool(body)), "[^\\x00-\\U0010FFFF]");
    }
    common_peg_parser list = b.seq({b.literal("["), b.space(), calls});
    if (parallel) {
        list += b.zero_or_more(b.seq({b.literal(","), b.space(), calls}));
    }
    list += b.space();
    list += b.literal("]");
    return list;
}

// ---- mappers ----

std::string json_escape_string_content(const std::string & text) {
    // Lets the JSON writer do the escaping and strips the two quotes it adds: a"b is dumped as
    // "a\"b" and returned as a\"b.
    const std::string s = common_json(text).dump(-1);
    return s.substr(1, s.size() - 2);
}

// Completes JSON text that broke off by adding the closing quote and braces still owed. The text
// {"a":{"b":"x gets one quote and two braces. Braces inside strings are not counted, and a
// balanced text stays as it is.
void common_chat_close_json_text(std::string & text) {
    bool in_string = false;
    bool escaped = false;
    int64_t depth = 0;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}') {
            depth--;
        }
    }
    if (in_string) {
        // A text ending in a lone backslash would turn the added quote into an escaped one.
        // Another backslash first completes the pair, and then the quote closes the string.
        text += escaped ? "\\\"" : "\"";
    }
    for (; depth > 0; depth--) {
        text += "}";
    }
}

// Adds a node's text to a field that already holds the result of an earlier parse. The k-th node
// of this parse is compared with the k-th entry of `last`, and only text beyond that entry is
// written. As soon as the two disagree, `diverged` is set and later calls leave the field alone.
void common_chat_text_pieces::append(std::string & field, const common_peg_ast_node & node) {
    if (diverged) {
        return;
    }
    piece p;
    p.start = node.start;
    p.end = node.end;
    p.spans = node.invalid_spans.size();
    const size_t k = now.size();
    if (k < last.size()) {
        const piece & old = last[k];
        const bool last_one = k + 1 == last.size();
        size_t spans_before = 0;
        // Counts the invalid byte spans that begin within the part already written. If their
        // number changed, that part would now convert differently, and the text in the field could
        // not be kept.
        for (const auto & sp : node.invalid_spans) {
            spans_before += sp.position < old.end ? 1 : 0;
        }
        // Reuse requires the same start and an end that has not moved back. Only the last earlier
        // piece may grow, because text of later pieces already follows the others in the field.
        if (p.start != old.start || spans_before != old.spans || p.end < old.end || (p.end > old.end && !last_one)) {
            diverged = true;
            return;
        }
        if (p.end > old.end) {
            if (node.invalid_spans.empty()) {
                // Without invalid bytes raw and written lengths agree: a piece that went from
                // 10..14 to 10..20 adds the six bytes from offset 4 on.
                field.append(node.text.substr(old.end - old.start));
            } else {
                // Replacing invalid bytes can change the length, so the offset has to come from
                // the output: the end of this piece in the field minus the end of the one before
                // it.
                const size_t old_len = old.out_end - (k > 0 ? last[k - 1].out_end : 0);
                field.append(node.text_utf8(), old_len, std::string::npos);
            }
        }
        p.out_end = last_one ? field.size() : old.out_end;
        now.push_back(p);
        return;
    }
    // Nodes beyond the earlier parse are new and are added whole. The recorded field size lets the
    // next comparison work out how much each piece wrote.
    field += node.text_utf8();
    p.out_end = field.size();
    now.push_back(p);
}

// Returns matches in document order and does not look inside a match. For nested objects this
// yields the members of the outer one only; those of an inner object stay below the member that
// holds them.
std::vector<common_peg_ast_id> common_peg_ast_collect_by_tag(const common_peg_ast_arena & ast,
                                                             const common_peg_ast_node & node,
                                                             const std::string & tag) {
    std::vector<common_peg_ast_id> out;
    std::function<void(const common_peg_ast_node &)> walk = [&](const common_peg_ast_node & n) {
        for (const auto id : n.children) {
            const auto & child = ast.at(id);
            if (child.tag == tag) {
                out.push_back(id);
            } else {
                walk(child);
            }
        }
    };
    walk(node);
    return out;
}

// Says which call the tags now refer to: the pending one until its name is known, then the last
// one in the message. The pointer may lead into the message's vector, so fetch it again after a
// call has been added.
common_chat_tool_call * common_chat_peg_mapper::current() {
    switch (current_call) {
        case call_ref::pending: return pending_call ? &*pending_call : nullptr;
        case call_ref::last: return message.tool_calls.empty() ? nullptr : &message.tool_calls.back();
        case call_ref::none: break;
    }
    return nullptr;
}

// Arguments that arrive before the tool's name collect in args_buffer; map_node moves them into
// the call when the name comes. After that, pieces go straight to the call.
std::string & common_chat_peg_mapper::call_target() {
    common_chat_tool_call * call = current();
    return call != nullptr && !call->name.empty() ? call->arguments : args_buffer;
}

// Needs a pending call. Afterwards the call lives in the message, and the tags that follow reach
// it through call_ref::last.
void common_chat_peg_mapper::append_pending() {
    message.tool_calls.push_back(std::move(*pending_call));
    pending_call.reset();
    current_call = call_ref::last;
}

void common_chat_peg_mapper::from_ast(const common_peg_ast_arena & ast, const common_peg_parse_result & result) {
    ast.visit(result, [this](const common_peg_ast_node & node) { map_node(node); });
    if (pending_call && !pending_call->name.empty()) {
        if (!args_buffer.empty()) {
            pending_call->arguments = args_buffer;
        }
        if (string_open && !pending_call->arguments.empty()) {
            pending_call->arguments += "\"";
        }
        append_pending();
    }
    const std::string & r = message.reasoning_content;
    // Checked after the whole walk because reasoning may come from several nodes, and a blank
    // first piece can still be followed by text.
    if (!r.empty() && r.find_first_not_of(" \t\n\r") == std::string::npos) {
        message.reasoning_content.clear();
    }
}

namespace {

// A complete tool-args text that is not an object: the object a JSON string holds, as written in
// it; any other value is an error, because reporting empty arguments would lose what the model wrote.
std::optional<std::string> non_object_arguments(const std::string & text) {
    common_json value;
    try {
        value = common_json::parse(text);
    } catch (const common_json_error &) {
        return std::nullopt;   // not JSON at all: assembled from the argument nodes
    }
    if (value.is_string()) {
        const std::string inner = value.get<std::string>();
        try {
            if (common_json::parse(inner).is_object()) {
                // The inner text has parsed as an object, so a first non-blank byte exists. Its
                // own spelling is kept and only blanks around it are dropped: the JSON string
                // "{\"a\":1}" yields {"a":1}.
                const size_t first = inner.find_first_not_of(" \t\n\r");
                return trim_trailing(inner.substr(first));
            }
        } catch (const common_json_error &) {
        }
    }
    throw std::runtime_error("tool call arguments are not a JSON object: " + text);
}

}   // namespace

// Handles one node as a step of a small state machine. A tool-open node resets the state, the name
// moves the call into the message, argument nodes append JSON pieces, and tool-close completes the
// text. It relies on nodes arriving in document order, because argument_count, string_open and
// args_buffer describe what came before.
void common_chat_peg_mapper::map_node(const common_peg_ast_node & node) {
    const std::string & tag = node.tag;
    if (tag.empty()) {
        return;
    }
    if (tag == "reasoning") {
        append_text(reuse != nullptr ? &reuse->reasoning : nullptr, message.reasoning_content, node);
    } else if (tag == "content") {
        append_text(reuse != nullptr ? &reuse->content : nullptr, message.content, node);
    } else if (tag == "tool-open") {
        // The call is held back here and not yet added to the message, so one that never gets a
        // name does not appear there.
        pending_call = common_chat_tool_call{};
        current_call = call_ref::pending;
        arg_count = 0;
        args_buffer.clear();
        string_open = false;
    } else if (tag == "tool-id") {
        common_chat_tool_call * call = current();
        if (call == nullptr) {
            return;
        }
        std::string id = trim_trailing(node.text_utf8());
        // Removes the quotes of an id whose node still includes them; an id written as a number
        // stays as its digits.
        if (id.size() > 1 && id.front() == '"' && id.back() == '"') {
            id = id.substr(1, id.size() - 2);
        }
        call->id = id;
    } else if (tag == "tool-name") {
        common_chat_tool_call * call = current();
        if (call == nullptr) {
            return;
        }
        call->name = trim_trailing(std::string(node.text));
        // Arguments read before the name become the call's own. Otherwise the text starts as an
        // open brace to which argument nodes append. A call without arguments keeps that brace,
        // and tool-close turns it into {}.
        if (!args_buffer.empty()) {
            call->arguments = args_buffer;
            args_buffer.clear();
        } else if (call->arguments.empty()) {
            call->arguments = "{";
        }
        // Adding the call as soon as it is named lets a reply that is still being written show it
        // before its arguments are complete.
        if (pending_call) {
            append_pending();
        }
    } else if (tag == "tool-args") {
        if (current() == nullptr || node.text.empty()) {
            return;
        }
        const std::string text = trim_trailing(std::string(node.text));
        if (text.empty()) {
            return;
        }
        if (text.front() == '{') {
            // Assigns instead of appending, because JSON arguments arrive as one text with its own
            // opening brace and must replace the brace written with the name.
            call_target() = text;
        } else if (!node.is_partial) {
            // Only a complete text is judged. Text that is not JSON, such as a=1, b=2, yields
            // nothing here, and its argument nodes build the object instead.
            if (auto inner = non_object_arguments(text)) {
                call_target() = *inner;
            }
        }
    } else if (tag == "tool-arg-open") {
        string_open = false;
    } else if (tag == "tool-arg-name") {
        if (current() == nullptr) {
            return;
        }
        std::string name(node.text);
        if (!name.empty() && is_c_space(name.front())) {
            name.erase(0, 1);
        }
        name = trim_trailing(name);
        // The count puts a comma before every argument but the first: a and b become "a": and
        // ,"b": in turn. Dumping the name escapes it as a JSON key.
        std::string piece = (arg_count > 0 ? "," : "") + common_json(name).dump(-1) + ":";
        arg_count++;
        std::string & target = call_target();
        // Empty when the arguments come before the tool's name, since the opening brace written
        // along with the name is not there yet.
        if (target.empty()) {
            target = "{";
        }
        target += piece;
    } else if (tag == "tool-arg-value" || tag == "tool-arg-string-value") {
        if (current() == nullptr) {
            return;
        }
        const std::string t = node.text_utf8();
        std::string piece;
        if (tag == "tool-arg-string-value") {
            // One string value may be spread over several nodes. string_open makes sure that the
            // opening quote is written once, and the closing one waits for tool-arg-close.
            if (!string_open) {
                piece = "\"";
                string_open = true;
            }
            if (!t.empty()) {
                piece += json_escape_string_content(t);
            }
        } else if (!t.empty()) {
            piece = value_to_json(t);
        }
        call_target() += piece;
    } else if (tag == "tool-arg-close") {
        if (current() == nullptr) {
            return;
        }
        if (string_open) {
            call_target() += "\"";
            string_open = false;
        }
    } else if (tag == "tool-close") {
        common_chat_tool_call * call = current();
        if (call == nullptr) {
            return;
        }
        if (call->name.empty() && !args_buffer.empty()) {
            call->arguments = args_buffer;
            args_buffer.clear();
        }
        if (string_open) {
            call->arguments += "\"";
            string_open = false;
        }
        // Supplies the braces the argument pieces never write: {"a":1 becomes {"a":1}. Arguments
        // copied whole from complete JSON are balanced and do not change.
        common_chat_close_json_text(call->arguments);
        if (pending_call) {
            // A call still pending at its close is dropped if it has no name.
            if (!pending_call->name.empty()) {
                message.tool_calls.push_back(std::move(*pending_call));
            }
            pending_call.reset();
            current_call = call_ref::none;
        }
    }
}

// Rewrites a Python-style literal as JSON in one pass: {'a': True, 'b': None} becomes {"a": true,
// "b": null}. It does not check the syntax, and text that breaks off gives the matching beginning
// of the JSON.
std::string common_chat_peg_mapper::value_to_json(const std::string & text) {
    static const std::pair<const char *, const char *> words[] = {
        {"True", "true"},
        {"False", "false"},
        {"None", "null"},
    };
    auto is_word_byte = [](char c) { return std::isalnum((unsigned char) c) != 0 || c == '_'; };
    std::string out;
    out.reserve(text.size() + 16);
    bool in_single = false;
    bool in_double = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Takes an escape inside a string as a pair, so that an escaped quote does not end the
        // string. A backslash that is the last byte has no partner and is copied by the code
        // further down.
        if (c == '\\' && i + 1 < text.size()) {
            const char n = text[i + 1];
            if (in_single) {
                // JSON knows no escape for the apostrophe, so \' from a single-quoted string
                // becomes a bare one. An escaped double quote keeps its backslash because the
                // output string is delimited by double quotes.
                if (n == '\'') {
                    out += '\'';
                } else if (n == '"') {
                    out += "\\\"";
                } else {
                    out += '\\';
                    out += n;
                }
                i += 2;
            } else if (in_double) {
                out += '\\';
                out += n;
                i += 2;
            } else {
                out += '\\';
                i += 1;
            }
            continue;
        }
        // JSON forbids raw control characters inside strings, so a real line break there becomes
        // \n. Outside strings it is plain whitespace and is copied.
        if ((in_single || in_double) && (unsigned char) c < 0x20) {
            out += json_escape_string_content(std::string(1, c));
        } else if (c == '"') {
            if (in_single) {
                // The string's delimiters turn into double quotes, so a double quote inside it
                // needs an escape: 'say "hi"' becomes "say \"hi\"".
                out += "\\\"";
            } else {
                in_double = !in_double;
                out += c;
            }
        } else if (c == '\'') {
            if (!in_double) {
                in_single = !in_single;
                out += '"';
            } else {
                out += c;
            }
        } else if (!in_single && !in_double && (c == 'F' || c == 'N' || c == 'T') &&
                   (i == 0 || !is_word_byte(text[i - 1]))) {
            // Reads the whole word before deciding, so that only a full word is compared: Tokyo is
            // copied unchanged, although it starts like True.
            size_t end = i;
            while (end < text.size() && is_word_byte(text[end])) {
                ++end;
            }
            const std::string run = text.substr(i, end - i);
            bool replaced = false;
            for (const auto & [word, json] : words) {
                const std::string w = word;
                // An unfinished word is translated to the same length. N, No, Non and None give n,
                // nu, nul and null, so each longer text extends the one before it instead of
                // changing letters already written.
                if (run.size() <= w.size() && w.compare(0, run.size(), run) == 0) {
                    out += std::string(json).substr(0, run.size());
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                out += run;
            }
            i = end;
            continue;
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

// ---- gemma4 and minimax_m3 ----

namespace {

// How far below a node tagged() lets the search go. A parser that wraps a name or its arguments
// more deeply needs a larger value, or the mappers will not find them.
constexpr int FIND_DEPTH = 3;

const common_peg_ast_node * tagged(const common_peg_ast_arena & ast, const common_peg_ast_node & node,
                                   const std::string & tag) {
    const auto id = ast.find_by_tag(node, tag, FIND_DEPTH);
    return id == COMMON_PEG_INVALID_ID ? nullptr : &ast.at(id);
}

// Writes a Gemma4 value as JSON by recursing over its nodes. A partial node leaves out its closing
// quote or bracket, so an unfinished value gives the beginning of the final text, such as {"a":"x.
std::string gemma4_value_to_json(const common_peg_ast_arena & ast, const common_peg_ast_node & node) {
    if (node.text.empty()) {
        return "";
    }
    const bool closed = !node.is_partial;
    const std::string & tag = node.tag;
    if (tag == "gemma4-number" || tag == "gemma4-bool" || tag == "gemma4-null") {
        return std::string(node.text);
    }
    if (tag == "gemma4-string-content") {
        return json_escape_string_content(node.text_utf8());
    }
    auto children_joined = [&](const std::vector<common_peg_ast_id> & ids, const std::string & sep) {
        std::string s;
        for (size_t k = 0; k < ids.size(); ++k) {
            if (k > 0) {
                s += sep;
            }
            s += gemma4_value_to_json(ast, ast.at(ids[k]));
        }
        return s;
    };
    if (tag == "gemma4-string") {
        return "\"" + children_joined(node.children, "") + (closed ? "\"" : "");
    }
    if (tag == "gemma4-array") {
        return "[" + children_joined(node.children, ",") + (closed ? "]" : "");
    }
    if (tag == "gemma4-dict-key") {
        std::string s = "\"";
        if (const auto * name = tagged(ast, node, "gemma4-dict-key-name")) {
            s += json_escape_string_content(std::string(name->text));
        }
        // The closing quote and colon wait until the key is complete, since more letters of the
        // name may still follow.
        if (closed) {
            s += "\":";
        }
        return s;
    }
    if (tag == "gemma4-dict") {
        // Collecting by tag stops at each member found, so the members of a nested dictionary are
        // not listed a second time in the outer one.
        return "{" + children_joined(common_peg_ast_collect_by_tag(ast, node, "gemma4-dict-kv"), ",") +
               (closed ? "}" : "");
    }
    // Other tags are plain wrappers and add nothing themselves: for a member, the key "a": and the
    // value 1 join to "a":1.
    return children_joined(node.children, "");
}

// Reasoning and content anywhere outside a tool node; `on_tool` handles each "tool" node.
void walk_top_level(const common_peg_ast_arena & ast, const common_peg_parse_result & result,
                    common_chat_message & message, common_chat_text_reuse * reuse,
                    const std::function<void(const common_peg_ast_node &)> & on_tool) {
    // Descends only through nodes with other tags. Content inside a tool node is left to on_tool
    // and does not reach the message's content, and tools are reported in document order.
    std::function<void(const common_peg_ast_node &)> walk = [&](const common_peg_ast_node & node) {
        if (node.tag == "reasoning") {
            append_text(reuse != nullptr ? &reuse->reasoning : nullptr, message.reasoning_content, node);
        } else if (node.tag == "content") {
            append_text(reuse != nullptr ? &reuse->content : nullptr, message.content, node);
        } else if (node.tag == "tool") {
            on_tool(node);
        } else {
            for (const auto id : node.children) {
                walk(ast.at(id));
            }
        }
    };
    for (const auto id : result.nodes) {
        walk(ast.at(id));
    }
}

// Declared ahead because containers, members and values call one another: a member's value may
// itself be an object or an array.
std::string minimax_m3_container_to_json(const common_peg_ast_arena & ast, const common_peg_ast_node & node,
                                         bool object, bool closed);

const common_peg_ast_node * minimax_m3_value_child(const common_peg_ast_arena & ast, const common_peg_ast_node & item) {
    for (const auto id : item.children) {
        const auto & c = ast.at(id);
        if (c.tag == "tool-arg-value" || c.tag == "tool-arg-string-value" || c.tag == "tool-arg-object" ||
            c.tag == "tool-arg-array") {
            return &c;
        }
    }
    // An item whose value has not begun yet has no such child; the null becomes empty text in
    // minimax_m3_value_to_json.
    return nullptr;
}

std::string minimax_m3_value_to_json(const common_peg_ast_arena & ast, const common_peg_ast_node * node, bool closed) {
    if (node == nullptr) {
        return "";
    }
    if (node->tag == "tool-arg-object" || node->tag == "tool-arg-array") {
        return minimax_m3_container_to_json(ast, *node, node->tag == "tool-arg-object", closed);
    }
    if (node->tag == "tool-arg-string-value") {
        return "\"" + json_escape_string_content(node->text_utf8()) + (closed ? "\"" : "");
    }
    // Other values are taken over letter for letter, without the word translation that
    // value_to_json does.
    return std::string(node->text);
}

std::string minimax_m3_member_to_json(const common_peg_ast_arena & ast, const common_peg_ast_node & item) {
    const auto * name = tagged(ast, item, "tool-arg-name");
    if (name == nullptr) {
        return "";
    }
    // The closing quote or bracket depends on whether this item is complete, not the call around
    // it. A finished string stays closed while later arguments are still being written.
    return common_json(std::string(name->text)).dump(-1) + ":" +
           minimax_m3_value_to_json(ast, minimax_m3_value_child(ast, item), !item.is_partial);
}

std::string minimax_m3_container_to_json(const common_peg_ast_arena & ast, const common_peg_ast_node & node,
                                         bool object, bool closed) {
    const std::string item_tag = object ? "tool-arg" : "tool-arg-item";
    std::vector<common_peg_ast_id> items;
    for (const auto id : node.children) {
        const auto & c = ast.at(id);
        // The child's own tag is tested first because the collecting helper looks only below the
        // node it is given; without this test a direct item would be missed.
        if (c.tag == item_tag) {
            items.push_back(id);
        } else {
            const auto below = common_peg_ast_collect_by_tag(ast, c, item_tag);
            items.insert(items.end(), below.begin(), below.end());
        }
    }
    std::string out = object ? "{" : "[";
    bool first = true;
    for (const auto id : items) {
        const auto & item = ast.at(id);
        const std::string piece =
            object ? minimax_m3_member_to_json(ast, item)
                   : minimax_m3_value_to_json(ast, minimax_m3_value_child(ast, item), !item.is_partial);
        // An item without a usable name or value gives empty text. Skipping it before the comma is
        // written avoids stray commas such as {"a":1,}.
        if (piece.empty()) {
            continue;
        }
        if (!first) {
            out += ",";
        }
        out += piece;
        first = false;
    }
    if (closed) {
        out += object ? "}" : "]";
    }
    return out;
}

}   // namespace

void common_chat_peg_gemma4_mapper::from_ast(const common_peg_ast_arena & ast, const common_peg_parse_result & result) {
    walk_top_level(ast, result, message, reuse, [&](const common_peg_ast_node & node) {
        const auto * name = tagged(ast, node, "tool-name");
        const auto * args = tagged(ast, node, "tool-args");
        // A call is reported only when its name is complete and an arguments node exists, so a
        // half-read name never shows up in the message.
        if (name == nullptr || args == nullptr || name->is_partial) {
            return;
        }
        common_chat_tool_call call;
        call.name = std::string(name->text);
        // The arguments node wraps a single value, so its first child is the one to convert;
        // without a child the arguments stay empty.
        call.arguments = args->children.empty() ? "" : gemma4_value_to_json(ast, ast.at(args->children.front()));
        message.tool_calls.push_back(std::move(call));
    });
}

void common_chat_peg_minimax_m3_mapper::from_ast(const common_peg_ast_arena & ast,
                                                 const common_peg_parse_result & result) {
    walk_top_level(ast, result, message, reuse, [&](const common_peg_ast_node & node) {
        const auto * name = tagged(ast, node, "tool-name");
        if (name == nullptr) {
            return;
        }
        common_chat_tool_call call;
        call.name = std::string(name->text);
        // The tool node itself serves as the object that holds the arguments: one string argument
        // a with text x gives {"a":"x"}. The final brace appears once the tool node is complete,
        // while the name is reported even when partial.
        call.arguments = minimax_m3_container_to_json(ast, node, true, !node.is_partial);
        message.tool_calls.push_back(std::move(call));
    });
}

// ---- tag capture ----

namespace {

common_chat_peg_tag_result parse_tags_at(const common_chat_peg_probe_parser & probe, const std::string & text,
                                         int32_t flags, size_t start) {
    common_peg_parse_context ctx(text, {}, flags);
    common_chat_peg_tag_result out;
    out.result = probe.arena.parse(ctx, start);
    if (out.result.fail()) {
        return out;
    }
    ctx.ast.visit(out.result, [&](const common_peg_ast_node & node) {
        if (!node.tag.empty()) {
            // When a tag occurs more than once, the node visited last wins. The text is copied, so
            // the result does not depend on the parse context of this call.
            out.tags[node.tag] = std::string(node.text);
        }
    });
    return out;
}

}   // namespace

common_chat_peg_tag_result common_chat_peg_parse_tags(const common_chat_peg_probe_parser & probe,
                                                      const std::string & text, int32_t extra_flags) {
    return parse_tags_at(probe, text, extra_flags | probe.flags, 0);
}

common_chat_peg_tag_result common_chat_peg_parse_tags_anywhere(const common_chat_peg_probe_parser & probe,
                                                               const std::string & text) {
    // The loop below would not run for an empty text, so the parser gets its one attempt here and
    // can still match nothing.
    if (text.empty()) {
        return common_chat_peg_parse_tags(probe, text, 0);
    }
    common_chat_peg_tag_result out;
    // Tries every byte offset from the left and stops at the first full success; a result that is
    // merely not a failure does not stop it. If no offset succeeds, the result of the last attempt
    // is returned.
    for (size_t start = 0; start < text.size(); ++start) {
        out = parse_tags_at(probe, text, probe.flags, start);
        if (out.result.success()) {
            break;
        }
    }
    return out;
}
