// Source positions, excerpts and debug trace output of the template engine.
// Every position is a byte offset into the normalised template text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace jinja {

// Process-wide trace switch; nothing turns it on (set it from a debugger or a test).
extern bool trace_enabled;

// "line L, column C" for a byte position (columns count bytes).
std::string format_position(const std::string & text, size_t pos);

// "..." + up to `width` bytes on each side of `pos` + "...\n" + blanks + "^".
std::string source_excerpt(const std::string & text, size_t pos, size_t width);

} // namespace jinja

// One trace line: "<tag>:<line> : <message>". Formats nothing while tracing is off.
#define JINJA_TRACE(tag, fmt, ...)                                                   \
    do {                                                                             \
        if (::jinja::trace_enabled) {                                                \
            printf("%s:%-3d : " fmt "\n", tag, __LINE__, ##__VA_ARGS__);             \
        }                                                                            \
    } while (0)
