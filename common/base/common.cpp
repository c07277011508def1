/*
 * Collects helpers for text, metadata overrides, glob matching, file names, user directories, file
 * writing and model file lists. The functions keep no state between calls; what they depend on
 * outside their arguments is the environment, the file system and the system's random source. Bad
 * input is reported in different ways: the override parser logs and returns false, the path join
 * returns an empty string, and the directory and writing functions throw. The path join relies on
 * the file-name check before it touches the file system.
 */
#include "common.h"

#include "log.h"
#include "unicode-utf8.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

// ---- text ----

std::string string_vformat(const char * fmt, va_list args) {
    va_list ap2;
    // vsnprintf consumes its argument list, so the measuring pass uses one and the writing pass
    // needs this copy, taken before the first call.
    va_copy(ap2, args);
    const int size = vsnprintf(nullptr, 0, fmt, args);
    NABLA_ASSERT(size >= 0 && size < INT_MAX);
    // The extra byte holds the terminator that vsnprintf writes: "ab" needs a buffer of 3, which
    // is cut back to 2 at the end.
    std::string buf((size_t) size + 1, '\0');
    const int size2 = vsnprintf(&buf[0], (size_t) size + 1, fmt, ap2);
    NABLA_ASSERT(size2 == size);
    va_end(ap2);
    buf.resize((size_t) size);
    return buf;
}

std::string string_format(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = string_vformat(fmt, ap);
    va_end(ap);
    return out;
}

std::string string_join_sep(const std::vector<std::string> & values, const std::string & separator) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += values[i];
    }
    return out;
}

std::vector<std::string> string_split_on(const std::string & text, const std::string & delimiter) {
    if (delimiter.empty()) {
        return {text};   // an empty delimiter would be found at every position forever
    }
    std::vector<std::string> parts;
    size_t start = 0;
    size_t hit = text.find(delimiter);
    // The search resumes behind each match, so matches never overlap: "a---b" split on "--" gives
    // "a" and "-b". Neighbouring delimiters give empty parts, and empty text gives one empty part.
    while (hit != std::string::npos) {
        parts.push_back(text.substr(start, hit - start));
        start = hit + delimiter.size();
        hit = text.find(delimiter, start);
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::vector<std::string> string_split_char(const std::string & text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string string_trim_space(const std::string & text) {
    size_t b = 0;
    size_t e = text.size();
    // The cast matters for bytes above 0x7F: where char is signed they would be negative, and
    // std::isspace is undefined for such values.
    while (b < e && std::isspace((unsigned char) text[b])) {
        ++b;
    }
    while (e > b && std::isspace((unsigned char) text[e - 1])) {
        --e;
    }
    return text.substr(b, e - b);
}

std::string string_repeat_n(const std::string & text, size_t count) {
    std::string out;
    if (count == 0) {
        return out;
    }
    out.reserve(count * text.size());
    for (size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// Rewrites the text within its own buffer. Each step writes at most as many bytes as it reads, so
// the write index w can't overtake the read index r, and the final resize drops the leftover tail.
void string_unescape_inplace(std::string & text) {
    const size_t n = text.size();
    size_t w = 0;
    for (size_t r = 0; r < n; ++r) {
        // A backslash that is the last character has nothing to escape and is copied as it stands.
        if (text[r] != '\\' || r + 1 >= n) {
            text[w++] = text[r];
            continue;
        }
        const char e = text[r + 1];
        switch (e) {
            case 'n':
                text[w++] = '\n';
                ++r;
                break;
            case 'r':
                text[w++] = '\r';
                ++r;
                break;
            case 't':
                text[w++] = '\t';
                ++r;
                break;
            case '\'':
                text[w++] = '\'';
                ++r;
                break;
            case '"':
                text[w++] = '"';
                ++r;
                break;
            case '\\':
                text[w++] = '\\';
                ++r;
                break;
            case 'x':
                // Both hex digits must be present: \x41 becomes 4 * 16 + 1 = 65, the letter A.
                // With fewer digits, as in \x4, control falls through and the backslash and x are
                // kept literally.
                if (r + 3 < n && hex_digit_value(text[r + 2]) >= 0 && hex_digit_value(text[r + 3]) >= 0) {
                    text[w++] = (char) (hex_digit_value(text[r + 2]) * 16 + hex_digit_value(text[r + 3]));
                    r += 3;
                    break;
                }
                [[fallthrough]];
            default:
                text[w++] = '\\';
                text[w++] = e;
                ++r;
                break;
        }
    }
    text.resize(w);
}

std::string regex_escape_string(const std::string & text) {
    // the special set is a constant table, built once at compile time
    static const char special[] = ".^$|()*+?[]{}\\";
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        // std::strchr also finds the terminator of the set, so without the first test a zero byte
        // in the text would be taken for a special character.
        if (c != '\0' && std::strchr(special, c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string utf16_to_utf8(const std::u16string & text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half of a pair carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600, and the extra increment skips the second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t) (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;   // unpaired surrogate
        }
        out += utf8_append_codepoint(cp);
    }
    return out;
}

// ---- metadata overrides ----

bool string_parse_kv_override(const char * data, std::vector<tarn_model_kv_override> & overrides) {
    const char * sep = std::strchr(data, '=');
    // The key may be at most 127 characters long, which puts its terminator no further than index
    // 127.
    if (sep == nullptr || sep - data >= 128) {
        LOG_TAGGED(LOG_ERR, "cmn  ", "%s: malformed KV override '%s'\n", __func__, data);
        return false;
    }
    tarn_model_kv_override kvo;
    std::memset(&kvo, 0, sizeof(kvo));
    std::memcpy(kvo.key, data, (size_t) (sep - data));
    kvo.key[sep - data] = '\0';
    const char * v = sep + 1;

    if (std::strncmp(v, "int:", 4) == 0) {
        kvo.tag = TARN_KV_OVERRIDE_TYPE_INT;
        kvo.val_i64 = std::strtoll(v + 4, nullptr, 10);
    } else if (std::strncmp(v, "float:", 6) == 0) {
        kvo.tag = TARN_KV_OVERRIDE_TYPE_FLOAT;
        kvo.val_f64 = std::strtod(v + 6, nullptr);
    } else if (std::strncmp(v, "bool:", 5) == 0) {
        kvo.tag = TARN_KV_OVERRIDE_TYPE_BOOL;
        if (std::strcmp(v + 5, "true") == 0) {
            kvo.val_bool = true;
        } else if (std::strcmp(v + 5, "false") == 0) {
            kvo.val_bool = false;
        } else {
            LOG_TAGGED(LOG_ERR, "cmn  ", "%s: invalid boolean value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (std::strncmp(v, "str:", 4) == 0) {
        kvo.tag = TARN_KV_OVERRIDE_TYPE_STR;
        // Longer values are refused here, since the bounded copy below would otherwise cut them
        // short without notice.
        if (std::strlen(v + 4) > 127) {
            LOG_TAGGED(LOG_ERR, "cmn  ", "%s: malformed KV override '%s', value cannot exceed 127 chars\n", __func__,
                       data);
            return false;
        }
        std::strncpy(kvo.val_str, v + 4, 127);
        kvo.val_str[127] = '\0';
    } else {
        LOG_TAGGED(LOG_ERR, "cmn  ", "%s: invalid type for KV override '%s'\n", __func__, data);
        return false;
    }
    // Reached only after a successful parse, so a refused override leaves the caller's list
    // unchanged.
    overrides.push_back(kvo);
    return true;
}

// ---- glob ----

static constexpr int GLOB_MAX_DEPTH = 128;

// Matches the pattern from pi against the text from ti, and both must be used up together. Plain
// characters, "?" and bracket sets advance inside the loop, while stars try their candidates by
// recursion. Every star or double star passed adds one to depth, and at GLOB_MAX_DEPTH the answer
// is no match, which bounds the stack.
static bool glob_match_at(const std::string & p, size_t pi, const std::string & t, size_t ti, int depth) {
    if (depth >= GLOB_MAX_DEPTH) {
        return false;
    }
    const size_t pn = p.size();
    const size_t tn = t.size();
    while (true) {
        if (pi >= pn) {
            return ti >= tn;
        }
        const char pc = p[pi];
        if (pc == '*' && pi + 1 < pn && p[pi + 1] == '*') {
            for (size_t k = ti; k <= tn; ++k) {
                if (glob_match_at(p, pi + 2, t, k, depth + 1)) {
                    return true;
                }
            }
            return false;
        }
        if (pc == '*') {
            size_t k = ti;
            // A single star stops at "/", so "*.c" does not match "a/b.c". Shorter spans are tried
            // by recursion; the longest one continues in this loop, and depth is raised by hand to
            // count it like the others.
            for (; k < tn && t[k] != '/'; ++k) {
                if (glob_match_at(p, pi + 1, t, k, depth + 1)) {
                    return true;
                }
            }
            if (++depth >= GLOB_MAX_DEPTH) {
                return false;
            }
            pi += 1;
            ti = k;
            continue;
        }
        // Matching works on bytes, so a two-byte UTF-8 letter needs two question marks.
        if (pc == '?') {
            if (ti >= tn || t[ti] == '/') {
                return false;
            }
            ++pi;
            ++ti;
            continue;
        }
        if (pc == '[') {
            size_t search = pi + 1;
            // A "]" or "-" right after the opening bracket is a member of the set, so the search
            // for the closing bracket starts behind it: "[]a]" accepts "]" and "a".
            if (search < pn && (p[search] == ']' || p[search] == '-')) {
                ++search;
            }
            const size_t close = search < pn ? p.find(']', search) : std::string::npos;
            if (close != std::string::npos) {
                if (ti >= tn) {
                    return false;
                }
                const signed char c = (signed char) t[ti];
                size_t q = pi + 1;
                bool neg = false;
                if (q < close && p[q] == '!') {
                    neg = true;
                    ++q;
                }
                bool hit = false;
                if (q < close && (p[q] == ']' || p[q] == '-')) {
                    hit = hit || (signed char) p[q] == c;
                    ++q;
                }
                while (q < close) {
                    // A range needs a character on both sides of the dash before the closing
                    // bracket. In "[a-]" there is none on the right, so "a" and "-" are taken as
                    // single members.
                    if (q + 2 < close && p[q + 1] == '-') {
                        const signed char lo = (signed char) p[q];
                        const signed char hi = (signed char) p[q + 2];
                        hit = hit || (lo <= c && c <= hi);
                        q += 3;
                    } else {
                        hit = hit || (signed char) p[q] == c;
                        ++q;
                    }
                }
                // Covers both kinds of set: a plain one fails without a hit, a negated one fails
                // with a hit.
                if (hit == neg) {
                    return false;
                }
                pi = close + 1;
                ++ti;
                continue;
            }
            // no closing bracket: an ordinary character
        }
        if (ti >= tn || t[ti] != pc) {
            return false;
        }
        ++pi;
        ++ti;
    }
}

bool glob_match(const std::string & pattern, const std::string & text) { return glob_match_at(pattern, 0, text, 0, 0); }

// ---- file names ----

static bool filename_codepoint_refused(uint32_t cp, bool allow_subdirs) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
        return true;
    }
    switch (cp) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
        // These code points are the division slash, the set minus sign and the fullwidth full
        // stop, which resemble "/", "\" and ".", followed by the byte order mark and the
        // replacement character.
        case 0x2215:
        case 0x2216:
        case 0xFF0E:
        case 0xFEFF:
        case 0xFFFD: return true;
        case '/':
        case '\\': return !allow_subdirs;
        default: break;
    }
    return (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
}

bool common_filename_is_valid(const std::string & name, bool allow_subdirs) {
    const size_t n = name.size();
    // The limit counts bytes, not characters, so a name of two-byte letters can have at most 127
    // of them.
    if (n < 1 || n > 255) {
        return false;
    }
    for (size_t pos = 0; pos < n;) {
        const utf8_decode_result r = utf8_decode_at(name, pos);
        if (r.status != utf8_decode_status::ok) {
            return false;
        }
        const uint32_t cp = r.codepoint;
        // Each encoded length has a smallest code point that needs it; a "/" (0x2F) spelled in two
        // bytes is refused here.
        if ((r.length == 2 && cp < 0x80) || (r.length == 3 && cp < 0x800) || (r.length == 4 && cp < 0x10000)) {
            return false;   // overlong form
        }
        if (filename_codepoint_refused(cp, allow_subdirs)) {
            return false;
        }
        pos += r.length;
    }
    if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') {
        return false;
    }
    // Two dots are refused anywhere, so "a..b" fails as well as a parent step; a leading single
    // dot, as in ".cache", passes.
    if (name.find("..") != std::string::npos || name == ".") {
        return false;
    }
    return true;
}

// Returns an empty string on every failure, so callers must test for it. The name is checked as
// text first, then the resolved paths are compared, because a symbolic link below the base can
// lead elsewhere. The result is the joined text, not the resolved path.
std::string common_path_join_under(const std::string & base, const std::string & name) {
    if (base.empty() || !common_filename_is_valid(name, true)) {
        return "";
    }
    // Plain text concatenation: a leading "/" in the name stays under the base.
    std::string joined = base;
    if (joined.back() != '/') {
        joined += '/';
    }
    joined += name;

    std::error_code ec;
    // weakly_canonical resolves the part of a path that exists and accepts a missing tail, so a
    // file that is yet to be created can be checked too.
    const fs::path root = fs::weakly_canonical(fs::path(base), ec);
    if (ec) {
        return "";
    }
    const fs::path full = fs::weakly_canonical(fs::path(joined), ec);
    if (ec) {
        return "";
    }
    // the resolved path must be the base itself or lie beneath it, component by component
    auto r = root.begin();
    auto f = full.begin();
    // Comparing whole components tells "/data/models2" from "/data/models", which a test on the
    // leading characters would accept.
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) {
            continue;   // a trailing separator of the base
        }
        if (f == full.end() || *r != *f) {
            return "";
        }
    }
    return joined;
}

// ---- directories and files ----

static std::string env_nonempty(const char * name) {
    const char * v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string();
}

static std::string path_join_text(std::string dir, const std::string & leaf) {
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir + leaf;
}

// $<xdg_var>, else $HOME/<home_sub>; throws when neither is set.
static std::string user_base_directory(const char * xdg_var, const char * home_sub) {
    // env_nonempty treats a variable that is set but empty like an unset one, so the fallback to
    // HOME applies in both cases.
    std::string dir = env_nonempty(xdg_var);
    if (!dir.empty()) {
        return dir;
    }
    const std::string home = env_nonempty("HOME");
    if (home.empty()) {
        throw std::runtime_error("Failed to find $HOME directory");
    }
    return path_join_text(home, home_sub);
}

std::string common_cache_directory() {
    // This directory is used exactly as given, while the fallback below appends its own
    // subdirectory, as in "/home/u/.cache/Tarnkit".
    const std::string own = env_nonempty("TARN_CACHE");
    if (!own.empty()) {
        return own;
    }
    return path_join_text(user_base_directory("XDG_CACHE_HOME", ".cache"), "Tarnkit");
}

std::string common_cache_file_path(const std::string & filename) {
    // names come from hub listings: a separator is bad input, not a programming error
    if (filename.find('/') != std::string::npos) {
        throw std::runtime_error("invalid cache file name (contains a directory separator): " + filename);
    }
    const std::string dir = common_cache_directory();
    std::error_code ec;
    fs::create_directories(fs::path(dir), ec);
    if (ec || !fs::is_directory(fs::path(dir))) {
        throw std::runtime_error("failed to create cache directory: " + dir);
    }
    return path_join_text(dir, filename);
}

std::string common_appdata_directory() {
    return path_join_text(user_base_directory("XDG_CONFIG_HOME", ".config"), "Tarnkit");
}

static uint32_t random_u32() {
    uint32_t v = 0;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already received.
    while (got < sizeof(v)) {
        const ssize_t r = getrandom(reinterpret_cast<char *>(&v) + got, sizeof(v) - got, 0);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += (size_t) r;
    }
    return v;
}

// Writes to a temporary file beside the target and then renames it, so readers find either the old
// content or the new. The random 64-bit id keeps concurrent writers of one path from sharing a
// temporary file. Any failure ends in an exception.
void common_write_file_atomic(const std::string & path, const std::string & content) {
    const uint64_t id = ((uint64_t) random_u32() << 32) | (uint64_t) random_u32();
    const std::string tmp = path + "." + std::to_string(id) + ".tmp";

    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;   // only matters if the write below fails
        fs::create_directories(parent, ec);
    }

    bool ok = false;
    FILE * f = std::fopen(tmp.c_str(), "wb");
    if (f != nullptr) {
        ok = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
        // fclose stands first so that the file is closed even after a failed write. Its result
        // counts because buffered data may only reach the disk, and fail, at this point.
        ok = (std::fclose(f) == 0) && ok;
        if (ok) {
            // rename(2) replaces the target atomically within one file system
            ok = std::rename(tmp.c_str(), path.c_str()) == 0;
        }
        // A failed write or rename must not leave the temporary file behind.
        if (!ok) {
            std::remove(tmp.c_str());
        }
    }
    if (!ok) {
        throw std::runtime_error("failed to write file: " + path);
    }
}

// ---- model sources ----

std::vector<std::string> common_model_file_paths(const common_model_source & source) {
    // The main path comes first, even when it is empty, and shards follow in their given order. A
    // path already listed is skipped: main "a" with shards "a", "b", "b" gives "a", "b".
    std::vector<std::string> paths;
    paths.push_back(source.path);
    for (const auto & p : source.shard_paths) {
        bool seen = false;
        for (const auto & q : paths) {
            if (q == p) {
                seen = true;
                break;
            }
        }
        if (!seen) {
            paths.push_back(p);
        }
    }
    return paths;
}
