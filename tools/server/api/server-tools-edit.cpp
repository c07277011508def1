// The edit_file tool: several replacements, each located in the file as it was before the call,
// unique and disjoint, applied all together or not at all. A text not found byte for byte is looked
// for again with line-end blanks and typographic characters ignored; the lines such an edit touches
// come back in that normalised form, every other line keeps its bytes.
#include "base/common.h"
#include "server-tools-builtin.h"

#include <algorithm>
#include <utility>

namespace {

struct edit_request {
    std::string old_text;
    std::string new_text;
};

struct edit_match {
    size_t index = 0;   // in the request
    size_t position = 0;
    size_t length = 0;
    std::string replacement;
};

struct edit_line_group {
    size_t first_line = 0;
    size_t end_line = 0;   // exclusive
    std::vector<edit_match> matches;
};

struct line_span {
    size_t begin = 0;
    size_t end = 0;   // just past the line's '\n'
};

// The ASCII stand-in of the typographic character whose UTF-8 bytes start at s[i], with its length.
// None of these sequences can begin inside another, so one left-to-right pass replaces them all.
bool typographic_at(const std::string & s, size_t i, char & ascii, size_t & length) {
    const auto b = [&](size_t k) { return i + k < s.size() ? (unsigned char) s[i + k] : 0u; };
    if (b(0) == 0xC2 && b(1) == 0xA0) {
        ascii = ' ';
        length = 2;
        return true;
    }
    length = 3;
    if (b(0) == 0xE2 && b(1) == 0x80) {
        const unsigned c = b(2);
        if (c >= 0x98 && c <= 0x9B) {
            ascii = '\'';
        } else if (c >= 0x9C && c <= 0x9F) {
            ascii = '"';
        } else if (c >= 0x90 && c <= 0x95) {
            ascii = '-';
        } else if ((c >= 0x82 && c <= 0x8A) || c == 0xAF) {
            ascii = ' ';
        } else {
            return false;
        }
        return true;
    }
    if (b(0) == 0xE2 && b(1) == 0x88 && b(2) == 0x92) {
        ascii = '-';
        return true;
    }
    if ((b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) || (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80)) {
        ascii = ' ';
        return true;
    }
    return false;
}

std::vector<std::string> split_lines_keep_eol(const std::string & text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

std::vector<line_span> line_spans(const std::string & text) {
    std::vector<line_span> spans;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        spans.push_back({at, end});
        at = end;
    }
    return spans;
}

// Non-overlapping occurrences, each search resuming just after the previous one; none for "".
size_t count_occurrences(const std::string & haystack, const std::string & needle) {
    if (needle.empty()) {
        return 0;
    }
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// Replaces each match's bytes of text, text[0] standing for position base; matches in position order.
std::string apply_edits(std::string text, const std::vector<edit_match> & matches, size_t base) {
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        text.replace(it->position - base, it->length, it->replacement);
    }
    return text;
}

// The tolerant result: the lines the matches touch from the working content with the matches
// applied, every other line from the file as it was.
std::string apply_edits_by_lines(const std::string & content, const std::string & working,
                                 const std::vector<edit_match> & matches) {
    const std::vector<std::string> lines = split_lines_keep_eol(content);
    std::vector<line_span> spans = line_spans(working);
    // a last line of blanks without '\n' normalises to nothing, yet is still a line of the file
    while (spans.size() < lines.size()) {
        spans.push_back({working.size(), working.size()});
    }
    std::vector<edit_line_group> groups;
    for (const edit_match & m : matches) {
        const auto first = std::upper_bound(spans.begin(), spans.end(), m.position,
                                            [](size_t pos, const line_span & s) { return pos < s.end; });
        const auto last = std::lower_bound(first, spans.end(), m.position + m.length,
                                           [](const line_span & s, size_t end) { return s.end < end; });
        const size_t first_line = (size_t) (first - spans.begin());
        const size_t end_line = std::min((size_t) (last - spans.begin()), spans.size() - 1) + 1;
        if (groups.empty() || first_line >= groups.back().end_line) {
            groups.push_back({first_line, end_line, {m}});
        } else {
            groups.back().end_line = std::max(groups.back().end_line, end_line);
            groups.back().matches.push_back(m);
        }
    }
    std::string out;
    out.reserve(content.size());
    size_t next_line = 0;
    for (const edit_line_group & g : groups) {
        for (; next_line < g.first_line; ++next_line) {
            out += lines[next_line];
        }
        const size_t begin = spans[g.first_line].begin;
        const size_t end = spans[g.end_line - 1].end;
        out += apply_edits(working.substr(begin, end - begin), g.matches, begin);
        next_line = g.end_line;
    }
    for (; next_line < lines.size(); ++next_line) {
        out += lines[next_line];
    }
    return out;
}

std::string not_found(size_t k, const std::string & path) {
    return string_format("could not find edits[%zu].old_text in %s, it must match the file's current content exactly",
                         k, path.c_str());
}

}   // namespace

std::string normalize_line_for_match(const std::string & line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) {
        --end;
    }
    std::string out;
    out.reserve(end);
    for (size_t i = 0; i < end;) {
        char ascii = 0;
        size_t length = 0;
        // a sequence cut by the trim is left as it is
        if (typographic_at(line, i, ascii, length) && i + length <= end) {
            out += ascii;
            i += length;
        } else {
            out += line[i++];
        }
    }
    return out;
}

std::string normalize_text_for_match(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (true) {
        const size_t nl = text.find('\n', at);
        out += normalize_line_for_match(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) {
            break;
        }
        out += '\n';
        at = nl + 1;
    }
    return out;
}

server_tool_edit_file::server_tool_edit_file() {
    name = "edit_file";
    display_name = "Edit file";
    write = true;
    uses_cwd = true;
}

common_json server_tool_edit_file::definition() {
    common_json item_props = common_json::object();
    item_props["old_text"] = server_tool_param(
        "string", "Exact text to find; must be unique in the file and must not overlap with other edits");
    item_props["new_text"] = server_tool_param("string", "Text to replace old_text with");
    common_json items = common_json::object();
    items["type"] = "object";
    items["properties"] = std::move(item_props);
    items["required"] = common_json::array({"old_text", "new_text"});
    common_json edits = server_tool_param("array", "One or more exact text replacements to apply");
    edits["items"] = std::move(items);
    common_json props = common_json::object();
    props["path"] = server_tool_param("string", "Path to the file to edit");
    props["edits"] = std::move(edits);
    return server_tool_definition(
        name,
        "Edit a file using exact text replacement. Each edits[].old_text must be unique in the file and is matched "
        "against the original content, not incrementally. Merge nearby changes into one edit instead of overlapping "
        "edits. Use write_file to replace the whole file.",
        std::move(props), {"path", "edits"});
}

common_json server_tool_edit_file::execute(common_json args, const server_tool_stream * stream,
                                           const std::function<bool()> & should_stop) {
    (void) stream;
    (void) should_stop;
    const std::string path = args.at("path").get<std::string>();
    const common_json & list = args.at("edits");
    if (!list.is_array() || list.empty()) {
        return server_tool_error("\"edits\" must be a non-empty array");
    }
    std::vector<edit_request> edits;
    for (size_t k = 0; k < list.size(); ++k) {
        const common_json & e = list.at(k);
        edit_request r;
        r.old_text = e.at("old_text").get<std::string>();
        r.new_text = e.at("new_text").get<std::string>();
        if (r.old_text.empty()) {
            return server_tool_error(string_format("edits[%zu].old_text must not be empty", k));
        }
        edits.push_back(std::move(r));
    }

    std::unique_ptr<tools_io> io = tools_io_for_call(args);
    std::string content;
    if (!io->read_all(path, content)) {
        return server_tool_error("failed to open file: " + path);
    }
    const std::string normalized = normalize_text_for_match(content);
    std::vector<std::string> normalized_old;
    bool tolerant = false;
    for (size_t k = 0; k < edits.size(); ++k) {
        normalized_old.push_back(normalize_text_for_match(edits[k].old_text));
        if (content.find(edits[k].old_text) != std::string::npos) {
            continue;
        }
        // blanks alone normalise to nothing, which would stand for the start of the file
        if (normalized_old[k].empty() || normalized.find(normalized_old[k]) == std::string::npos) {
            return server_tool_error(not_found(k, path));
        }
        tolerant = true;
    }
    const std::string & working = tolerant ? normalized : content;

    std::vector<edit_match> matches;
    for (size_t k = 0; k < edits.size(); ++k) {
        const std::string & search = tolerant ? normalized_old[k] : edits[k].old_text;
        const size_t count = count_occurrences(normalized, normalized_old[k]);
        if (count > 1) {
            return server_tool_error(string_format(
                "found %zu occurrences of edits[%zu].old_text in %s, it must be unique", count, k, path.c_str()));
        }
        // an edit found byte for byte may still have no place in the normalised text (blanks alone,
        // or a character cut in half)
        const size_t position = search.empty() ? std::string::npos : working.find(search);
        if (position == std::string::npos) {
            return server_tool_error(not_found(k, path));
        }
        matches.push_back({k, position, search.size(), edits[k].new_text});
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const edit_match & a, const edit_match & b) { return a.position < b.position; });
    for (size_t i = 1; i < matches.size(); ++i) {
        if (matches[i].position < matches[i - 1].position + matches[i - 1].length) {
            return server_tool_error(string_format(
                "edits[%zu] and edits[%zu] overlap in %s; merge them into one edit or target disjoint regions",
                matches[i - 1].index, matches[i].index, path.c_str()));
        }
    }

    const std::string result =
        tolerant ? apply_edits_by_lines(content, working, matches) : apply_edits(content, matches, 0);
    if (result == content) {
        return server_tool_error("no changes made: the replacement(s) produced identical content");
    }
    if (!io->write_all(path, result)) {
        return server_tool_error("failed to write file: " + path);
    }
    common_json out = common_json::object();
    out["result"] = "file edited successfully";
    out["path"] = path;
    out["edits_applied"] = (uint64_t) edits.size();
    return out;
}
