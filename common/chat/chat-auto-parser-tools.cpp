// Tool-call format of the template analysis: JSON or tagged calls, their section and per-call
// markers, JSON field names, and the function, argument and call-id markers of tagged calls.
#include "chat-auto-parser-probes.h"
#include "chat-auto-parser-steps.h"
#include "chat-auto-parser.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace autoparser {

namespace {

// Finds out how a template writes tool calls by rendering probe conversations in pairs, with a
// different call, argument, value or id on each side, and reading markers from what is common and
// what differs. analyze_tool_calls runs first: it sets the tool mode and the outer markers at
// which later steps cut their text. JSON calls are finished there, while tagged calls go on to the
// function, argument and id steps, which build on fields stored before them. The id step runs last
// and corrects the name markers and the per-call end. A failed rendering leaves that step's fields
// unchanged.
const std::string value_y = "YYYY";

std::string after_first(const std::string & text, const std::string & needle) {
    const size_t at = text.find(needle);
    return at == std::string::npos ? std::string() : text.substr(at + needle.size());
}

// The text before the first occurrence of the needle, or all of it.
std::string before_first(const std::string & text, const std::string & needle) {
    const size_t at = text.find(needle);
    return at == std::string::npos ? text : text.substr(0, at);
}

bool starts_with(const std::string & text, const std::string & head) {
    return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// Counts without overlap. The needle must not be empty, because the search would then find it at
// the same place for ever; check_per_call_markers tests for that before it calls.
size_t count_occurrences(const std::string & text, const std::string & needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

void remove_first(std::string & text, const std::string & needle) {
    if (needle.empty()) {
        return;
    }
    const size_t at = text.find(needle);
    if (at != std::string::npos) {
        text.erase(at, needle.size());
    }
}

// Whether the name occurs as a JSON string right after "{" or ":".
bool name_is_json_string(const std::string & text, const std::string & name) {
    // A name behind a brace is a key and one behind a colon is a value, so both {"f": ...} and
    // {"name": "f"} match, while <function="f"> does not.
    return run_search(
               [&name](common_peg_parser_builder & b) {
                   return b.choice({b.literal("{"), b.literal(":")}) + b.space() +
                          b.tag("dq", b.literal("\"" + name + "\""));
               },
               text)
        .matched;
}

// The last marker of the text with everything after it (a text ending in its last marker).
common_peg_parser last_marker_with_tail(common_peg_parser_builder & b, const std::string & tag) {
    // Characters are skipped as long as the rest is not one marker followed by marker-free text to
    // the end. For "<a>x<b>y" that stops at "<b>", and the tag holds "<b>y".
    return b.zero_or_more(b.negate(final_marker_and_tail(b)) + b.any()) + b.tag(tag, final_marker_and_tail(b));
}

// Builds the base side of a comparison; tool_variant builds the other side from the same user
// message, so only the calls differ.
template_params tool_probe(const common_json & calls) {
    return probe_params(messages_of({probe_user_message, tool_call_message(calls)}), true);
}

params_modifier tool_variant(const common_json & calls) {
    return replace_messages(messages_of({probe_user_message, tool_call_message(calls)}));
}

std::optional<variant_comparison> compare_calls(const common_chat_template & tmpl, const common_json & base_call,
                                                const common_json & variant_call) {
    return compare_variants(tmpl, tool_probe(messages_of({base_call})), tool_variant(messages_of({variant_call})));
}

}   // namespace

// Runs the steps in the order they depend on: the function step cuts at the section and per-call
// markers, the value step needs the name suffix and func_close, and the id step edits what the
// function step stored. In another order a step would read fields that are still empty.
analyze_tools::analyze_tools(const common_chat_template * tmpl, const autoparser & record,
                             const analyze_reasoning & reasoning) :
    analyze_base(tmpl) {
    log_phase("Phase 3: Tool call analysis");
    analyze_tool_calls(reasoning, record.caps.supports_parallel_tool_calls);
    if (format.tool_mode != tool_mode_kind::TAG_WITH_JSON && format.tool_mode != tool_mode_kind::TAG_WITH_TAGGED) {
        return;
    }
    if (record.caps.supports_parallel_tool_calls) {
        check_per_call_markers();
    }
    log_phase("Phase 3a: Function call analysis");
    extract_function_markers();
    log_phase("Phase 3b: Argument analysis");
    if (format.tool_mode == tool_mode_kind::TAG_WITH_TAGGED) {
        extract_argument_name_markers();
        extract_argument_value_markers();
    }
    extract_argument_separator();
    extract_args_markers();
    log_phase("Phase 3c: Call id analysis");
    extract_call_id_markers();
}

// Compares a plain answer with one full call; the text that only the call has decides the mode and
// yields the outer markers. If the rendering fails or the call adds nothing, tool_mode is not set.
void analyze_tools::analyze_tool_calls(const analyze_reasoning & reasoning, bool parallel_calls) {
    const auto cmp = compare_variants(*tmpl, probe_params(messages_of({probe_user_message, assistant_message()}), true),
                                      tool_variant(messages_of({probe_call_full})));
    if (!cmp) {
        log_step("%s: Template application failed", "analyze_tool_calls");
        return;
    }
    std::string s = cmp->diff.right;
    if (s.empty()) {
        return;
    }
    // The function name is tested first, since in {"name": "f", "arguments": {"a": 1}} the
    // argument name is a JSON string too. <function=f>{"a": 1} fails the first test and passes the
    // second; <function=f><arg=a>1 fails both and counts as tagged.
    if (name_is_json_string(s, probe_function_1)) {
        format.tool_mode = tool_mode_kind::JSON_NATIVE;
    } else if (name_is_json_string(s, probe_argument_1)) {
        format.tool_mode = tool_mode_kind::TAG_WITH_JSON;
    } else {
        format.tool_mode = tool_mode_kind::TAG_WITH_TAGGED;
    }
    // A template may write a reasoning block in front of a call; left in, its markers could be
    // taken for those of the tool section. Only the first occurrence of each is removed.
    remove_first(s, reasoning.reasoning_start);
    remove_first(s, reasoning.reasoning_end);

    if (format.tool_mode == tool_mode_kind::JSON_NATIVE) {
        analyze_json_call(s);
        if (parallel_calls) {
            analyze_json_native_parallel_calls();
        }
    } else {
        analyze_tagged_sections(s);
    }
    format.tool_section_end = trim_space(format.tool_section_end);
    format.per_call_end = trim_space(format.per_call_end);
}

// Takes the text from the first "{" to the last "}" as the one probe call, finds the field names
// by the values they hold, and treats what surrounds the call as section markers. Without such a
// pair of braces it throws, and neither analyze_tool_calls nor the constructor catches that.
void analyze_tools::analyze_json_call(const std::string & s) {
    const size_t open = s.find('{');
    const size_t close = s.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        throw std::runtime_error("the tool call of the template holds no JSON object");
    }
    const std::string j = s.substr(open, close - open + 1);
    const common_json call = common_json::parse(j);

    // Recognises a field by its value: the probe id, the probe function name, or anything that
    // contains the probe argument, even as an encoded string. Only after these does a key
    // containing "id" count, as gen_id_field, because its value is not the probe's id. A nested
    // key is stored as "prefix.key", and a later match replaces an earlier one.
    auto classify = [this](const std::string & key, const common_json & value, const std::string & prefix) {
        const std::string path = prefix.empty() ? key : prefix + "." + key;
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            if (text.size() >= 8 && text.find("call0000") != std::string::npos) {
                format.id_field = path;
                return;
            }
            if (text == probe_function_1) {
                format.name_field = path;
                return;
            }
        }
        if (value.dump().find(probe_argument_1) != std::string::npos) {
            format.args_field = path;
        } else if (key.size() >= 2 && key.find("id") != std::string::npos) {
            format.gen_id_field = path;
        }
    };
    if (call.is_object()) {
        for (const auto & [key, value] : call.items()) {
            // In a call such as {"f": {"a": 1}} the name is the key and its value the arguments,
            // so neither has a field name to store.
            if (key == probe_function_1) {
                format.fun_name_is_key = true;
                format.name_field.clear();
                format.args_field.clear();
                continue;
            }
            if (value.is_object() && value.dump().find(probe_argument_1) == std::string::npos) {
                format.function_wrapper_key = key;
                for (const auto & [inner_key, inner_value] : value.items()) {
                    classify(inner_key, inner_value, key);
                }
            }
            classify(key, value, "");
        }
    }

    size_t start = open;
    size_t end = close + 1;   // one past the call
    // Brackets around the object belong to the list of calls, not to the section markers. In
    // <tc>[{...}]</tc> the object starts at offset 5; start moves back to 4 and end moves past the
    // "]", which leaves "<tc>" and "</tc>" as the section markers.
    const marker_match array = run_search(
        [&j](common_peg_parser_builder & b) {
            return b.tag("pre", b.literal("[") + b.space()) + b.literal(j) + b.tag("post", b.space() + b.literal("]"));
        },
        s);
    if (array.matched) {
        format.calls_in_array = true;
        start -= std::min(start, array.tag("pre").size());
        end = std::min(s.size(), end + array.tag("post").size());
    }

    std::vector<std::pair<size_t, std::string>> order;
    for (const std::string * field : {&format.name_field, &format.args_field, &format.id_field, &format.gen_id_field}) {
        if (!field->empty()) {
            order.emplace_back(s.find(*field), *field);
        }
    }
    // Sorting by offset gives the order in which the template writes the fields. A path that does
    // not occur in the text as such has the offset npos, the largest value, and goes last.
    std::sort(order.begin(), order.end());
    format.parameter_order.clear();
    for (auto & entry : order) {
        format.parameter_order.push_back(std::move(entry.second));
    }

    format.tool_section_start = trim_leading_space(s.substr(0, start));
    format.tool_section_end = trim_space(s.substr(end));
    if (format.calls_in_array && format.tool_section_end == "]") {
        format.tool_section_end.clear();
    }
}

// Adds a second call to see which markers are repeated. If the added text holds the whole section
// start, the markers belong to each call and move to the per-call fields; otherwise
// split_outer_section looks for a repeated part.
void analyze_tools::analyze_json_native_parallel_calls() {
    const auto cmp = compare_variants(*tmpl, tool_probe(messages_of({probe_call_full})),
                                      tool_variant(messages_of({probe_call_full, probe_call_second})));
    if (!cmp) {
        log_step("%s: Template application failed", "analyze_json_native_parallel_calls");
        return;
    }
    const std::string & second = cmp->diff.right;
    if (!format.tool_section_start.empty() && second.find(format.tool_section_start) != std::string::npos) {
        format.per_call_start = std::move(format.tool_section_start);
        format.per_call_end = std::move(format.tool_section_end);
        // Moving from a string leaves it valid but with unspecified content, so it has to be
        // cleared to read as empty.
        format.tool_section_start.clear();
        format.tool_section_end.clear();
        return;
    }
    split_outer_section(second);
}

// An outer section around per-call markers ("<calls><call>{...}</call></calls>") comes out of the
// one-call text as a single opening and closing; the second call repeats only the inner markers.
// The longest tail of the opening that starts at a marker and that the second call repeats is the
// per-call start; the longest head of the closing that ends before a marker and is repeated is the
// per-call end.
void analyze_tools::split_outer_section(const std::string & second) {
    const std::vector<segment> open = segmentize(format.tool_section_start);
    // k starts at 1 to leave at least one segment for the section start. For "<calls><call>" and a
    // second call that repeats only "<call>", k = 1 gives the head "<calls>" and the tail
    // "<call>".
    for (size_t k = 1; k < open.size(); ++k) {
        if (open[k].kind != segment::MARKER) {
            continue;
        }
        const std::string head = trim_space(join_segments(open.begin(), open.begin() + k));
        const std::string tail = join_segments(open.begin() + k, open.end());
        if (head.empty() || second.find(trim_space(tail)) == std::string::npos) {
            continue;
        }
        std::string call_end;
        std::string section_end = format.tool_section_end;
        const std::vector<segment> close = segmentize(format.tool_section_end);
        // j runs down from the last segment to 1, so the longest head is tried first and at least
        // one segment remains for the section end. "</call></calls>" splits at j = 1 into
        // "</call>" and "</calls>". If nothing fits, the whole closing stays the section end.
        for (size_t j = close.size(); j-- > 1;) {
            if (close[j].kind != segment::MARKER) {
                continue;
            }
            const std::string inner = trim_space(join_segments(close.begin(), close.begin() + j));
            if (!inner.empty() && second.find(inner) != std::string::npos) {
                call_end = inner;
                section_end = trim_space(join_segments(close.begin() + j, close.end()));
                break;
            }
        }
        format.tool_section_start = head;
        format.per_call_start = tail;
        format.tool_section_end = section_end;
        format.per_call_end = call_end;
        return;
    }
}

// Does for tagged calls what analyze_json_native_parallel_calls does for JSON ones: the markers
// found around one call move to the per-call fields if the second call begins with them.
void analyze_tools::check_per_call_markers() {
    const auto cmp = compare_variants(*tmpl, tool_probe(messages_of({probe_call_full})),
                                      tool_variant(messages_of({probe_call_full, probe_call_second})));
    if (!cmp) {
        log_step("%s: Generating double tool call comparison failed", "check_per_call_markers");
        return;
    }
    const render_diff d2 = diff_renders(cmp->diff.suffix, cmp->diff.right);
    const std::string second = trim_leading_space(d2.right);
    if (!format.tool_section_start.empty() && starts_with(second, format.tool_section_start)) {
        format.per_call_start = std::move(format.tool_section_start);
        format.per_call_end = std::move(format.tool_section_end);
        format.tool_section_start.clear();
        format.tool_section_end.clear();
    }
    if (!format.per_call_end.empty()) {
        const size_t one = count_occurrences(cmp->output_a, format.per_call_end);
        const size_t two = count_occurrences(cmp->output_b, format.per_call_end);
        // An end marker that belongs to each call appears more often with two calls than with one.
        // Equal counts, such as 1 and 1, show that it closes the section; a count of zero shows
        // nothing, so the marker stays where it is.
        if (one != 0 && one == two) {
            format.tool_section_end = std::move(format.per_call_end);
            format.per_call_end.clear();
        }
    }
}

// Reads the outer markers in three steps: the marker that holds the function name, the markers in
// front of it, and the closing ones at the end of the text. Two markers in front are read as
// section start and call start. A single one goes to the section fields, from where
// check_per_call_markers can move it if it repeats with each call.
void analyze_tools::analyze_tagged_sections(const std::string & s) {
    const std::string & name = probe_function_1;
    const marker_match fun = run_search(
        [&name](common_peg_parser_builder & b) {
            const common_peg_parser angle =
                b.tag("fun_pre", b.literal("<") + b.until({">", name})) + b.literal(name) +
                b.tag("fun_post", b.negate(b.space() + b.literal("<")) + b.until(">") + b.literal(">")) + b.space();
            const common_peg_parser square =
                b.tag("fun_pre", b.literal("[") + b.until({"]", name})) + b.literal(name) +
                b.tag("fun_post", b.negate(b.space() + b.literal("[") + b.until("]") + b.literal("]")) + b.space());
            return b.tag("fun_marker", b.choice({angle, square}));
        },
        s);
    const std::string m = fun.matched ? fun.tag("fun_marker") : name;

    marker_match open = run_search(
        [&m](common_peg_parser_builder & b) {
            return b.tag("sec_start", b.marker() + b.space()) + b.tag("call_start", b.marker() + b.space()) +
                   b.tag("fun_pre", b.until(m)) + b.literal(m) + b.tag("rest", b.until());
        },
        s);
    marker_match close;
    if (open.matched) {
        function.func_name_prefix = fun.tag("fun_pre") + function.func_name_prefix;
        // b.end() ties the match to the end of the text, so the search stops at the offset where
        // just two closing markers remain, the inner one for the call and the outer one for the
        // section.
        close = run_search(
            [](common_peg_parser_builder & b) {
                return b.tag("call_end", b.marker() + b.space()) + b.tag("sec_end", b.marker() + b.space()) + b.end();
            },
            open.tag("rest"));
        if (!close.matched) {
            // one marker closes the call although two open it (an id marker before the name)
            close = run_search(
                [](common_peg_parser_builder & b) { return b.tag("sec_end", b.marker() + b.space()) + b.end(); },
                open.tag("rest"));
        }
    } else {
        open = run_search(
            [&m](common_peg_parser_builder & b) {
                return b.tag("sec_start", b.marker() + b.space()) + b.literal(m) + b.tag("rest", b.until());
            },
            s);
        close =
            run_search([](common_peg_parser_builder & b) { return b.tag("sec_end", b.marker() + b.space()) + b.end(); },
                       open.tag("rest"));
    }
    format.per_call_start = open.tag("call_start");
    format.tool_section_start = open.tag("sec_start");
    format.per_call_end = close.tag("call_end");
    format.tool_section_end = close.tag("sec_end");
}

// Compares two calls with different function names. The name prefix is read from the end of the
// common start, while the name suffix, the separator before the arguments and the function close
// come from the text behind the name.
void analyze_tools::extract_function_markers() {
    const char * tag = "extract_function_markers";
    const auto cmp = compare_calls(*tmpl, probe_call_full, probe_call_second);
    if (!cmp) {
        log_step("%s: Template application failed", tag);
        return;
    }
    const render_diff & d = cmp->diff;
    if (d.left.find(probe_function_1) == std::string::npos || d.right.find(probe_function_2) == std::string::npos) {
        return;
    }

    const std::string & opener = !format.per_call_start.empty() ? format.per_call_start : format.tool_section_start;
    if (!opener.empty()) {
        const size_t at = d.prefix.rfind(opener);
        if (at != std::string::npos) {
            // The last opener before the name belongs to this call. If the opener is "<call>" and
            // the common start ends in "<call><function=", the prefix becomes "<function="; text
            // in d.left before the name is added below.
            function.func_name_prefix = d.prefix.substr(at + opener.size());
        }
    }

    const marker_match name = run_anchored(
        [](common_peg_parser_builder & b) {
            return b.tag("pre", b.until(probe_function_1)) + b.literal(probe_function_1) +
                   b.tag("post", non_marker_chars(b));
        },
        d.left);
    // a call id written after the arguments differs between the two probe calls too, so the
    // difference runs on over the arguments: the name suffix ends where they begin
    bool past_arguments = false;
    if (name.matched) {
        function.func_name_prefix += name.tag("pre");
        function.func_name_suffix = name.tag("post");
        const size_t brace = function.func_name_suffix.find('{');
        if (format.tool_mode == tool_mode_kind::TAG_WITH_JSON && brace != std::string::npos) {
            function.func_name_suffix.erase(brace);
            past_arguments = true;
        }
    }

    if (past_arguments) {
        // the common end follows the arguments: nothing in it continues the name suffix
    } else if (format.tool_mode == tool_mode_kind::TAG_WITH_JSON) {
        // The suffix may run on into the common end. Whole markers are accepted first, and single
        // characters only if they are not "{" or "[", so a marker in brackets passes while JSON
        // stops the run. For >{"a": 1}</function> the added part is ">"; without a marker after
        // the arguments nothing is added.
        const marker_match ext = run_anchored(
            [](common_peg_parser_builder & b) {
                return b.tag("ext", b.zero_or_more(b.choice(
                                        {b.marker(), b.negate(b.literal("{")) + b.negate(b.literal("[")) + b.any()}))) +
                       non_marker_chars(b) + b.marker();
            },
            d.suffix);
        if (ext.matched) {
            function.func_name_suffix += ext.tag("ext");
        }
    } else if (format.tool_mode == tool_mode_kind::TAG_WITH_TAGGED) {
        const marker_match ext =
            run_anchored([](common_peg_parser_builder & b) { return b.tag("ext", non_marker_chars(b)); }, d.suffix);
        if (ext.matched) {
            const std::string text = ext.tag("ext");
            function.func_name_suffix += text;
            // Looks for a marker directly in front of an argument name and takes what lies between
            // the name suffix and that marker. In ">\n<args>\n<key>a" the suffix is ">\n" and the
            // separator, once trimmed, is "<args>".
            const marker_match sep = run_anchored(
                [](common_peg_parser_builder & b) {
                    const common_peg_parser arg_name =
                        b.choice({b.literal(probe_argument_1), b.literal(probe_argument_2)});
                    return b.tag("sep", b.zero_or_more(b.negate(b.marker() + b.space() + arg_name) + b.any())) +
                           b.marker() + b.space() +
                           b.choice({b.literal(probe_argument_1), b.literal(probe_argument_2)});
                },
                d.suffix.substr(std::min(text.size(), d.suffix.size())));
            if (sep.matched) {
                function.func_args_separator = trim_space(sep.tag("sep"));
            }
        }
    }

    std::string close_text;
    // The closing text is cut at the call's end marker, or at the section end if the call has
    // none, so that this marker does not become part of func_close.
    const std::string & closer = !format.per_call_end.empty() ? format.per_call_end : format.tool_section_end;
    if (!closer.empty()) {
        close_text = before_first(d.suffix, closer);
    } else {
        const auto content = compare_variants(*tmpl, tool_probe(messages_of({probe_call_full})),
                                              replace_messages(messages_of({probe_user_message, assistant_message()})));
        if (content) {
            close_text = after_first(content->diff.left, value_y);
        }
    }
    if (!close_text.empty()) {
        if (format.tool_mode == tool_mode_kind::TAG_WITH_TAGGED) {
            // The first marker after the value is taken as the close of the last argument and the
            // rest as the close of the function: YYYY</arg></function> gives "</function>".
            const marker_match close = run_anchored(
                [](common_peg_parser_builder & b) {
                    return b.until(value_y) + b.literal(value_y) + b.space() + b.marker() + b.space() +
                           b.tag("close", b.until());
                },
                close_text);
            if (close.matched) {
                function.func_close = close.tag("close");
            }
        } else if (format.tool_mode == tool_mode_kind::TAG_WITH_JSON) {
            const marker_match close = run_anchored(
                [](common_peg_parser_builder & b) {
                    return b.until(value_y) + b.literal(value_y) + b.tag("post_val", b.until());
                },
                close_text);
            const std::string v = close.matched ? close.tag("post_val") : std::string();
            // The JSON ends at the last brace or bracket, and the text behind it closes the
            // function. For YYYY"}</function> that is "</function>".
            const size_t last = v.find_last_of("}]");
            if (!v.empty() && last != std::string::npos && last + 1 < v.size()) {
                function.func_close = trim_leading_space(v.substr(last + 1));
            }
        }
    }
    function.func_close = trim_leading_space(function.func_close);
}

// Compares calls with one argument each, different in name and value. If the difference opens
// before the names, both sides must agree on the text around them: <arg=a>XXXX and <arg=b>YYYY
// give the prefix "<arg=" and the suffix ">". If it opens at the names, the prefix comes from the
// common start instead.
void analyze_tools::extract_argument_name_markers() {
    const auto cmp = compare_calls(*tmpl, probe_call_arg1_x, probe_call_arg2_y);
    if (!cmp) {
        log_step("%s: Template application failed", "extract_argument_name_markers");
        return;
    }
    const render_diff & d = cmp->diff;
    if (d.left.empty() || d.right.empty()) {
        return;
    }
    auto name_parser = [](const std::string & arg, const std::string & value_start) {
        return [arg, value_start](common_peg_parser_builder & b) {
            return b.tag("pre", b.until(arg)) + b.literal(arg) + b.tag("suffix", b.until({"\"", value_start}));
        };
    };
    const marker_match n1 = run_search(name_parser(probe_argument_1, "X"), d.left);
    const marker_match n2 = run_search(name_parser(probe_argument_2, "Y"), d.right);
    if (n1.matched && n2.matched && !n1.tag("pre").empty() && n1.tag("pre") == n2.tag("pre") &&
        n1.tag("suffix") == n2.tag("suffix")) {
        arguments.arg_name_prefix = n1.tag("pre");
        arguments.arg_name_suffix = n1.tag("suffix");
        return;
    }
    if (!starts_with(d.left, probe_argument_1) || !starts_with(d.right, probe_argument_2)) {
        return;
    }
    // the names follow the common start directly: the name prefix is the end of that start
    const marker_match prefix =
        run_anchored([](common_peg_parser_builder & b) { return last_marker_with_tail(b, "name_prefix"); }, d.prefix);
    arguments.arg_name_prefix = prefix.matched ? prefix.tag("name_prefix") : d.prefix;
    // The marker that closes the name may reach into the common end, so d.suffix is joined to the
    // rest of d.left before the search.
    const marker_match suffix = run_search(
        [](common_peg_parser_builder & b) { return b.tag("suffix", non_marker_chars(b) + b.marker() + b.space()); },
        d.left.substr(probe_argument_1.size()) + d.suffix);
    if (suffix.matched) {
        arguments.arg_name_suffix = suffix.tag("suffix");
    }
}

// Compares calls that differ in one argument's value. The text between the name suffix and the
// value gives the value prefix, and the text from the value to the function or call close gives
// the value suffix, so arg_name_suffix and func_close must be known by now.
void analyze_tools::extract_argument_value_markers() {
    const auto cmp = compare_calls(*tmpl, probe_call_arg1_x, probe_call_arg1_y);
    if (!cmp) {
        log_step("%s: Template application failed", "extract_argument_value_markers");
        return;
    }
    const render_diff & d = cmp->diff;
    if (d.left != "XXXX" || d.right != value_y) {
        return;
    }
    const std::string h = probe_argument_1 + arguments.arg_name_suffix;
    const size_t at = d.prefix.rfind(h);
    const std::string p = at == std::string::npos ? d.prefix : d.prefix.substr(at + h.size());
    if (!p.empty()) {
        const marker_match m =
            run_anchored([](common_peg_parser_builder & b) { return last_marker_with_tail(b, "val_prefix"); }, p);
        arguments.arg_value_prefix = m.matched ? m.tag("val_prefix") : p;
    }

    std::string q = d.suffix;
    // With "</value></function></call>" after the value and "</function>" as func_close, the value
    // suffix is "</value>". Without func_close the per-call end serves as the cut, and failing
    // that the section end.
    if (!function.func_close.empty()) {
        q = before_first(q, function.func_close);
    } else if (!format.per_call_end.empty() || !format.tool_section_end.empty()) {
        const std::string & end = !format.per_call_end.empty() ? format.per_call_end : format.tool_section_end;
        q = before_first(q, end);
    }
    if (!trim_space(q).empty()) {
        arguments.arg_value_suffix = q;
    }
}

void analyze_tools::extract_argument_separator() {
    const auto cmp = compare_calls(*tmpl, probe_call_arg1_x, probe_call_full);
    if (!cmp) {
        log_step("%s: Template application failed", "extract_argument_separator");
        return;
    }
    if (!cmp->diff.right.empty()) {
        arguments.arg_separator = text_before_common_prefix(cmp->diff.right, probe_argument_1, probe_argument_2);
    }
}

void analyze_tools::extract_args_markers() {
    const auto cmp = compare_calls(*tmpl, probe_call_no_args, probe_call_arg1_x);
    if (!cmp) {
        log_step("%s: Template application failed", "extract_args_markers");
        return;
    }
    // the text around the arguments is read only for JSON calls
    if (format.tool_mode != tool_mode_kind::JSON_NATIVE) {
        return;
    }
    const render_diff & d = cmp->diff;
    const std::string & opener = !format.tool_section_start.empty() ? format.tool_section_start : format.per_call_start;
    const std::string & closer = !format.tool_section_end.empty() ? format.tool_section_end : format.per_call_end;
    std::string head = d.prefix;
    if (!opener.empty() && head.rfind(opener) != std::string::npos) {
        head = head.substr(head.rfind(opener) + opener.size());
    }
    const std::string tail = closer.empty() ? d.suffix : before_first(d.suffix, closer);
    std::string start = text_before_common_prefix(head, "{a", "{b");
    for (const std::string * skip : {&probe_function_1, &probe_call_id_1}) {
        const size_t at = start.find(*skip);
        if (at != std::string::npos) {
            start = start.substr(at + skip->size());
        }
    }
    const std::string end = text_after_common_suffix(tail, "a}", "b}");
    if (!start.empty() || !end.empty()) {
        arguments.args_start = start;
        arguments.args_end = end;
    }
}

// Compares two calls with different ids and places the id by where the function name and the first
// "{" lie relative to it. If the renderings do not differ, the template writes no id and
// call_id_pos is not set.
void analyze_tools::extract_call_id_markers() {
    const auto cmp = compare_calls(*tmpl, probe_call_full, probe_call_full_alt_id);
    if (!cmp) {
        log_step("%s: Template application failed for call_id detection", "extract_call_id_markers");
        return;
    }
    const render_diff & d = cmp->diff;
    if (d.left.empty() && d.right.empty()) {
        return;
    }
    // The two ids may begin alike, and that shared part lands in d.prefix rather than in the
    // difference. Ids abc1 and abc2, for instance, leave abc at the end of the prefix.
    size_t c_len = 0;
    while (c_len < probe_call_id_1.size() && c_len < probe_call_id_alt.size() &&
           probe_call_id_1[c_len] == probe_call_id_alt[c_len]) {
        ++c_len;
    }
    const std::string c = probe_call_id_1.substr(0, c_len);
    const size_t pp = d.prefix.rfind(probe_function_1);
    const size_t ps = d.suffix.find(probe_function_1);

    if (pp == std::string::npos && ps != std::string::npos) {
        call_id_pos = call_id_position::PRE_FUNC_NAME;
        call_id_prefix = last_marker(d.prefix);
        call_id_suffix = first_marker(d.suffix.substr(0, ps));
        // the name's common start ran through the probe's id: the name prefix begins after it
        if (!call_id_suffix.empty()) {
            const size_t at = function.func_name_prefix.rfind(call_id_suffix);
            if (at != std::string::npos) {
                function.func_name_prefix.erase(0, at + call_id_suffix.size());
            }
        }
    } else if (pp != std::string::npos && ps == std::string::npos) {
        const size_t brace = d.prefix.find('{', pp);
        // With no brace between name and id but one after the id, the id stands between name and
        // arguments. A brace already found before the id, tested further down, means that the
        // arguments come first.
        if (!d.suffix.empty() && d.suffix.find('{') != std::string::npos && brace == std::string::npos) {
            call_id_pos = call_id_position::BETWEEN_FUNC_AND_ARGS;
            const std::string z = d.prefix.substr(pp + probe_function_1.size());
            // Finds the marker after which the id begins, with no other marker between the two.
            // The shared start of the ids shows where that is; if the search fails, the last
            // marker before the difference is taken.
            const marker_match pre = run_search(
                [&c](common_peg_parser_builder & b) {
                    return b.tag("prefix", b.marker()) +
                           b.zero_or_more(b.negate(b.marker()) + b.negate(b.literal(c)) + b.any()) + b.literal(c);
                },
                z);
            call_id_prefix = pre.matched ? pre.tag("prefix") : last_marker(z);
            const marker_match post = run_search(
                [](common_peg_parser_builder & b) {
                    return b.zero_or_more(b.negate(b.marker()) + b.negate(b.literal("{")) + b.any()) +
                           b.tag("suffix", b.marker());
                },
                d.suffix);
            if (post.matched) {
                call_id_suffix = post.tag("suffix");
            }
            // the second probe call has another id too, so the name's common end starts inside the
            // id and the id's closing marker was read as the name suffix
            if (!call_id_suffix.empty()) {
                const size_t at = function.func_name_suffix.find(call_id_suffix);
                if (at != std::string::npos) {
                    function.func_name_suffix.erase(at);
                }
            }
        } else if (brace != std::string::npos) {
            call_id_pos = call_id_position::POST_ARGS;
            const std::string z = d.prefix.substr(brace);
            const size_t last_close = z.rfind('}');
            // The last closing brace in the common start ends the arguments, so the marker behind
            // it opens the id.
            if (last_close != std::string::npos) {
                call_id_prefix = last_marker(z.substr(last_close + 1));
            }
            call_id_suffix = first_marker(d.suffix);
        }
    }

    if (call_id_prefix == arguments.args_end) {
        call_id_prefix.clear();
    }
    if (call_id_suffix == arguments.args_start) {
        call_id_suffix.clear();
    }
    // An end marker that begins with the id's own suffix closes the id, not the call. If it were
    // kept, the parsers built from these fields would expect the same text twice.
    if (call_id_pos != call_id_position::NONE && !call_id_suffix.empty() &&
        starts_with(format.per_call_end, call_id_suffix)) {
        format.per_call_end.clear();
    }
}

}   // namespace autoparser
