// Built-in methods and filters of string values. Text is bytes: case and white space follow the
// "C" locale, and lengths, positions and slices count bytes.
#include "builtins-common.h"
#include "builtins.h"
#include "json-convert.h"
#include "runtime.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

namespace jinja {

//
// helpers shared by every table
//

func_builtins make_builtin_table(builtin_list list) {
    // The list is a by-value parameter, so names and handlers can be moved out of it without
    // disturbing anything the caller still holds.
    func_builtins t;
    for (auto & kv : list) {
        t.emplace(std::move(kv.first), std::move(kv.second)); // the first of a repeated name wins
    }
    return t;
}

std::string value_text(const value & v) {
    // Flattens the parts, so the marks that say which text came from input are lost here. Callers
    // that need them keep the parts and hand them to mk_string_inherited afterwards.
    return string_parts_text(v->as_string());
}

value mk_string_inherited(std::string text, const string_parts & source) {
    return mk_string(string_parts_from(std::move(text), string_parts_all_input(source)));
}

void check_builtin_string_size(const func_args & args, size_t bytes) {
    // Both the context and its limits may be null; either case falls back to a default-constructed
    // render_limits.
    const int64_t limit = args.ctx != nullptr && args.ctx->limits ? args.ctx->limits->max_string_bytes :
                                                                    render_limits().max_string_bytes;
    // The comparison is unsigned so that a byte count above the int64_t range cannot turn negative
    // and slip under the limit. A result of exactly the limit passes.
    if ((uint64_t) bytes > (uint64_t) limit) {
        throw std::runtime_error("string result exceeds " + std::to_string(limit) + " bytes");
    }
}

void check_builtin_array_size(const func_args & args, size_t items) {
    const int64_t limit = args.ctx != nullptr && args.ctx->limits ? args.ctx->limits->max_array_items :
                                                                    render_limits().max_array_items;
    if ((uint64_t) items > (uint64_t) limit) {
        throw std::runtime_error("array result exceeds " + std::to_string(limit) + " items");
    }
}

namespace {

// The cast is unchecked, so a caller must have established KIND_STRING first. The result refers
// into the value itself and is valid only as long as that value lives.
const string_parts & parts_of(const value & v) {
    return static_cast<const value_string_t &>(*v).parts;
}

// keyword check {}, count 1..1, string check 0: the case filters
void check_case_filter(const func_args & args) {
    args.ensure_kwargs({});
    args.ensure_count(1, 1);
    ensure_kind(args, args.args[0], KIND_STRING);
}

value str_upper(const func_args & args) {
    check_case_filter(args);
    return mk_string(string_parts_upper(parts_of(args.args[0])));
}

value str_lower(const func_args & args) {
    check_case_filter(args);
    return mk_string(string_parts_lower(parts_of(args.args[0])));
}

value str_title(const func_args & args) {
    check_case_filter(args);
    return mk_string(string_parts_title(parts_of(args.args[0])));
}

value str_capitalize(const func_args & args) {
    check_case_filter(args);
    return mk_string(string_parts_capitalize(parts_of(args.args[0])));
}

// Reads the optional character set from the keyword "chars" or position 1. nullopt stands for "not
// given", which keeps that case distinct from a set that was passed but holds no characters.
std::optional<std::string> strip_chars(const func_args & args) {
    const value chars = args.get_kwarg_or_pos("chars", 1);
    if (chars->is_undefined()) {
        return std::nullopt;
    }
    return value_text(chars);
}

value str_strip(const func_args & args) {
    args.ensure_kwargs({ "chars" });
    args.ensure_count(1, 2);
    if (args.args[0]->kind != KIND_STRING) {
        throw raised_exception("strip() first argument must be a string");
    }
    // The two flags choose the left and the right end. The three strip functions share
    // string_parts_strip and differ only in these flags and in their argument checks.
    return mk_string(string_parts_strip(parts_of(args.args[0]), true, true, strip_chars(args)));
}

value str_lstrip(const func_args & args) {
    args.ensure_first(KIND_STRING);
    return mk_string(string_parts_strip(parts_of(args.args[0]), true, false, strip_chars(args)));
}

value str_rstrip(const func_args & args) {
    args.ensure_first(KIND_STRING);
    return mk_string(string_parts_strip(parts_of(args.args[0]), false, true, strip_chars(args)));
}

value str_length(const func_args & args) {
    args.ensure_first(KIND_STRING);
    return mk_int((int64_t) string_parts_length(parts_of(args.args[0])));
}

value str_startswith(const func_args & args) {
    // The high maximum leaves the count practically open; arguments after the second are accepted
    // but not read.
    args.ensure_count(2, 999);
    ensure_kind(args, args.args[0], KIND_STRING);
    ensure_kind(args, args.args[1], KIND_STRING);
    const std::string text   = value_text(args.args[0]);
    const std::string prefix = value_text(args.args[1]);
    // compare clips its range to the text, so a text shorter than the prefix is no error: "ab"
    // against "abc" simply compares unequal. An empty prefix matches every text.
    return mk_bool(text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size());
}

value str_endswith(const func_args & args) {
    args.ensure_count(2, 999);
    ensure_kind(args, args.args[0], KIND_STRING);
    ensure_kind(args, args.args[1], KIND_STRING);
    const std::string text   = value_text(args.args[0]);
    const std::string suffix = value_text(args.args[1]);
    // The size test has to come first: with a suffix longer than the text the subtraction would
    // wrap around, and compare would throw for a position past the end.
    return mk_bool(text.size() >= suffix.size() &&
                   text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Separator and split limit of split/rsplit (a negative limit means none).
void split_params(const func_args & args, const char * fn, std::string & sep, int64_t & limit) {
    args.ensure_count(1, 3);
    if (args.args[0]->kind != KIND_STRING) {
        throw raised_exception(std::string(fn) + "() first argument must be a string");
    }
    // The default is one literal space, not a run of white space, so "a  b" with two spaces splits
    // into "a", "" and "b".
    sep = args.count() < 2 ? std::string(" ") : value_text(args.args[1]);
    // An empty separator would match at the current position every time, and the loops in
    // str_split and str_rsplit would make no progress.
    if (sep.empty()) {
        throw raised_exception("empty separator");
    }
    limit = args.count() < 3 ? -1 : args.args[2]->as_int();
}

// Cuts from the left, at most limit times, and keeps whatever remains as the last item. "a,b,c"
// with separator "," and limit 1 gives "a" and "b,c".
value str_split(const func_args & args) {
    std::string sep;
    int64_t     limit = -1;
    split_params(args, "split", sep, limit);
    const string_parts & src  = parts_of(args.args[0]);
    const std::string    text = string_parts_text(src);
    auto                 out  = std::make_shared<value_array_t>();
    size_t               pos  = 0; // start of the remaining text
    // pos never passes text.size(), because it only moves to the end of a match, so the unsigned
    // subtraction cannot wrap.
    while (text.size() - pos >= sep.size()) {
        const size_t at = text.find(sep, pos);
        if (at == std::string::npos || limit == 0) {
            break;
        }
        out->items.push_back(mk_string(text.substr(pos, at - pos)));
        // The extra one accounts for the remainder that is pushed after the loop.
        check_builtin_array_size(args, out->items.size() + 1);
        pos = at + sep.size();
        if (limit > 0) {
            --limit;
        }
    }
    // The remainder is pushed even when it is empty, so the result has at least one item: "" gives
    // one empty string and "a," gives "a" and "".
    out->items.push_back(mk_string_inherited(text.substr(pos), src));
    return out;
}

// Mirror image of str_split: cuts from the right, so a limit leaves the uncut text in the first
// item. "a,b,c" with separator "," and limit 1 collects "c" and then "a,b", and the reversal at
// the end yields "a,b", "c".
value str_rsplit(const func_args & args) {
    std::string sep;
    int64_t     limit = -1;
    split_params(args, "rsplit", sep, limit);
    const string_parts & src  = parts_of(args.args[0]);
    const std::string    text = string_parts_text(src);
    std::vector<value>   pieces; // from the end of the text backwards
    size_t               end = text.size(); // the remaining text is text[0, end)
    // This condition also keeps end - sep.size() below from wrapping around.
    while (end >= sep.size()) {
        // end - sep.size() is the last position where a whole separator still fits into the
        // remaining text, so a match cannot overlap one already used. In "aaa" with separator "aa"
        // the match is at 1, giving "a" and "".
        const size_t at = text.rfind(sep, end - sep.size());
        if (at == std::string::npos || limit == 0) {
            break;
        }
        // The piece lies between the separator and the old end: in "a,b,c" with end 5 and a match
        // at 3 it starts at 4 and is 5 - 3 - 1 = 1 byte long.
        pieces.push_back(mk_string(text.substr(at + sep.size(), end - at - sep.size())));
        check_builtin_array_size(args, pieces.size() + 1);
        end = at;
        if (limit > 0) {
            --limit;
        }
    }
    pieces.push_back(mk_string_inherited(text.substr(0, end), src));
    return mk_array(std::vector<value>(pieces.rbegin(), pieces.rend()));
}

value str_replace(const func_args & args) {
    args.ensure_count(3, 999);
    ensure_kind(args, args.args[0], KIND_STRING);
    ensure_kind(args, args.args[1], KIND_STRING);
    ensure_kind(args, args.args[2], KIND_STRING);
    // A count of zero or below is accepted and means the same as no count: every occurrence is
    // replaced.
    if (args.count() >= 4 && args.args[3]->as_int() > 0) {
        throw not_implemented_exception("String replace with count argument not implemented");
    }
    const string_parts & src     = parts_of(args.args[0]);
    const std::string    subject = string_parts_text(src);
    const std::string    from    = value_text(args.args[1]);
    const std::string    to      = value_text(args.args[2]);
    // Replacing a text by itself changes nothing, so the subject is returned before any search.
    // This also covers the case where both are empty.
    if (from == to) {
        return mk_string_inherited(subject, src);
    }
    std::string out;
    if (!from.empty()) {
        size_t pos = 0;
        while (true) {
            // The search runs over the subject and never over the output, so inserted text is not
            // matched again. Matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
            const size_t at = subject.find(from, pos);
            if (at == std::string::npos) {
                break;
            }
            out.append(subject, pos, at - pos);
            out += to;
            // Checking after each replacement stops a growing result early, instead of after the
            // whole subject has been expanded.
            check_builtin_string_size(args, out.size());
            pos = at + from.size();
        }
        out.append(subject, pos, std::string::npos);
    } else {
        // new text before every byte and once at the end
        const uint64_t total = (uint64_t) to.size() * ((uint64_t) subject.size() + 1) + subject.size();
        // The final size is known in advance, so it is checked before memory is reserved. For
        // subject "ab" and new text "-" it is 1 * 3 + 2 = 5, the length of "-a-b-". The clamp
        // keeps a total too large for size_t from being cut down to a small number that would
        // pass.
        check_builtin_string_size(args, (size_t) std::min<uint64_t>(total, std::numeric_limits<size_t>::max()));
        out.reserve((size_t) total);
        for (char c : subject) {
            out += to;
            out += c;
        }
        out += to;
    }
    // The loop above does not check the tail that follows the last match, so the complete result
    // is checked once more.
    check_builtin_string_size(args, out.size());
    return mk_string_inherited(std::move(out), src);
}

// Builds the result part by part instead of as flat text, so each inserted argument keeps its own
// input marks. The literal pieces between placeholders share one mark, which is set only when the
// whole template is input.
value str_format(const func_args & args) {
    const value subject = args.get_pos(0);
    if (subject->kind != KIND_STRING) {
        throw raised_exception("format() first argument must be a string");
    }
    const string_parts & src       = parts_of(subject);
    const bool           all_input = string_parts_all_input(src);
    const std::string    text      = string_parts_text(src);
    string_parts         out;
    std::string          literal;
    // Position 0 is the template itself, so the first placeholder takes argument 1. Arguments left
    // over after the last placeholder are not looked at.
    size_t               next_arg = 1;
    size_t               bytes    = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '{') {
            literal += c;
            continue;
        }
        // Any '{' that is not directly followed by '}' is refused, including "{0}" and "{{". A '}'
        // on its own is copied as ordinary text.
        if (i + 1 >= text.size() || text[i + 1] != '}') {
            throw not_implemented_exception("format() only supports simple '{}' placeholders");
        }
        if (!literal.empty()) {
            bytes += literal.size();
            out.push_back(string_part{ all_input, std::move(literal) });
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // literal is gathered in it.
            literal.clear();
        }
        const string_parts inserted = args.get_pos(next_arg++)->as_string();
        bytes += string_parts_length(inserted);
        check_builtin_string_size(args, bytes);
        string_parts_append(out, inserted);
        ++i; // past the '}'
    }
    if (!literal.empty()) {
        out.push_back(string_part{ all_input, std::move(literal) });
    }
    return mk_string(std::move(out));
}

value str_int(const func_args & args) {
    const value subject = args.get_pos(0);
    const value def     = args.get_kwarg_or_pos("default", 1);
    const value base_v  = args.get_kwarg_or_pos("base", 2);
    const int64_t base  = base_v->is_undefined() ? 10 : base_v->as_int();
    // These are the bases strtoll accepts. With 0 it picks the base from the prefix, so "0x1F"
    // gives 31, while base 10 stops at the 'x' and gives 0.
    if (base != 0 && (base < 2 || base > 36)) {
        throw raised_exception("int() base must be 0 or between 2 and 36");
    }
    if (subject->kind != KIND_STRING) {
        throw raised_exception("int() first argument must be a string");
    }
    // 64-bit conversion: ids and token counts above 2^31 must not fall back to the default
    const std::string text = value_text(subject);
    // strtoll sets errno on failure but does not reset it on success, so an old ERANGE would
    // otherwise be taken for an overflow of this text.
    errno                  = 0;
    char *          end    = nullptr;
    const long long n      = std::strtoll(text.c_str(), &end, (int) base);
    // end stays at the start when no number was found, and ERANGE means it does not fit into 64
    // bits; both give the default, or 0 without one. Text after the digits is ignored, so "12abc"
    // gives 12.
    if (end == text.c_str() || errno == ERANGE) {
        return mk_int(def->is_undefined() ? 0 : def->as_int());
    }
    return mk_int((int64_t) n);
}

value str_float(const func_args & args) {
    args.ensure_first(KIND_STRING);
    const value       def  = args.get_kwarg_or_pos("default", 1);
    const std::string text = value_text(args.args[0]);
    errno                  = 0;
    char *       end       = nullptr;
    const double x         = std::strtod(text.c_str(), &end);
    // Same scheme as in str_int: "abc" and an overflowing "1e999" give the default, while "2.5kg"
    // gives 2.5.
    if (end == text.c_str() || errno == ERANGE) {
        return mk_float(def->is_undefined() ? 0.0 : def->as_float());
    }
    return mk_float(x);
}

value str_string(const func_args & args) {
    args.ensure_first(KIND_STRING);
    return mk_string(parts_of(args.args[0]));
}

value str_slice(const func_args & args) {
    args.ensure_count(2, 4);
    ensure_kind(args, args.args[0], KIND_STRING);
    ensure_kind(args, args.args[1], KIND_INT);
    const string_parts & src  = parts_of(args.args[0]);
    const std::string    text = string_parts_text(src);
    // A single argument is the stop, so "hello" with 3 gives "hel"; with 1, 4, 2 it takes bytes 1
    // and 3, "el". For a negative step a stop of -1 is kept as the place before the first byte: 4,
    // -1, -1 gives "olleh".
    const int_range      r    = slice_arguments(args, (int64_t) text.size());
    std::string out;
    // Each position is visited at most once, so the result is never longer than the subject and
    // needs no size check.
    for_each_slice_position(r, (int64_t) text.size(), [&](size_t i) { out += text[i]; });
    return mk_string_inherited(std::move(out), src);
}

value str_safe(const func_args & args) {
    args.ensure_first(KIND_STRING);
    // Hands back the very same value, with no new string and no change to its input marks.
    return args.args[0];
}

value str_indent(const func_args & args) {
    args.ensure_count(1, 4);
    const value width = args.get_kwarg_or_pos("width", 1);
    const bool  first = args.get_kwarg_or_pos("first", 2)->as_bool();
    const bool  blank = args.get_kwarg_or_pos("blank", 3)->as_bool();
    const value subject = args.get_pos(0);
    if (subject->kind != KIND_STRING) {
        throw raised_exception("indent() first argument must be a string");
    }
    // The width may be a number of spaces or a String used as the padding itself; with a value of
    // another kind these four spaces stay.
    std::string pad = "    ";
    if (width->kind == KIND_INT) {
        const int64_t n = width->as_int();
        // Has to precede the cast to unsigned below, which would turn a negative width into a huge
        // one.
        if (n < 0) {
            throw std::length_error("string too long");
        }
        check_builtin_string_size(args, (size_t) std::min<uint64_t>((uint64_t) n, std::numeric_limits<size_t>::max()));
        pad.assign((size_t) n, ' ');
    } else if (width->kind == KIND_STRING) {
        pad = value_text(width);
    }
    const string_parts & src  = parts_of(subject);
    const std::string    text = string_parts_text(src);

    std::vector<std::string> lines;
    size_t                   pos = 0;
    // A newline at the very end does not add an empty last line: "a\n" yields just "a", and the
    // newline is put back after the lines are joined.
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::string out;
    for (const auto & line : lines) {
        bool do_indent;
        if (out.empty()) {
            do_indent = first;
        } else {
            out += '\n';
            // Empty lines are padded only when blank is set. With width 2, "a\n\nb" becomes "a\n\n
            // b", or "a\n  \n  b" with blank.
            do_indent = !(line.empty() && !blank);
        }
        if (do_indent) {
            out += pad;
        }
        out += line;
        check_builtin_string_size(args, out.size());
    }
    if (!text.empty() && text.back() == '\n') {
        out += '\n';
        if (blank) {
            out += pad;
        }
    }
    // Covers the final newline and padding, which were added after the last check in the loop.
    check_builtin_string_size(args, out.size());
    return mk_string_inherited(std::move(out), src);
}

value str_join(const func_args &) {
    throw not_implemented_exception("String join builtin not implemented");
}

} // namespace

const func_builtins & builtins_string() {
    // Built on the first call and shared by all later ones; the language makes this initialization
    // thread-safe. Aliases such as "trim" are absent because filter_dispatch maps them to the
    // names used here.
    static const func_builtins table = make_builtin_table({
        { "default", builtin_default },
        { "upper", str_upper },
        { "lower", str_lower },
        { "strip", str_strip },
        { "rstrip", str_rstrip },
        { "lstrip", str_lstrip },
        { "title", str_title },
        { "capitalize", str_capitalize },
        { "length", str_length },
        { "startswith", str_startswith },
        { "endswith", str_endswith },
        { "split", str_split },
        { "rsplit", str_rsplit },
        { "replace", str_replace },
        { "format", str_format },
        { "int", str_int },
        { "float", str_float },
        { "string", str_string },
        { "default", builtin_default }, // repeated name: the first entry stays
        { "slice", str_slice },
        { "safe", str_safe },
        { "tojson", builtin_tojson },
        { "indent", str_indent },
        { "join", str_join },
    });
    return table;
}

} // namespace jinja
