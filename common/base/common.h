// Small shared utilities of the common library: text formatting, splitting, joining and
// unescaping, metadata overrides, a path glob, file-name checks, the cache and per-user data
// directories, an atomic whole-file write and the file list of a model.
#pragma once

#include "nabla.h"
#include "tarn.h"
#include "text-replace.h"   // string_replace_each, shared with the model library

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- text ----

std::string string_format(const char * fmt, ...) NABLA_ATTRIBUTE_FORMAT(1, 2);
// string_format over an argument list the caller has started (and ends).
std::string string_vformat(const char * fmt, va_list args);

// The values with the separator between neighbours; an empty list gives "".
std::string string_join_sep(const std::vector<std::string> & values, const std::string & separator);

// Pieces between occurrences of a non-empty delimiter, empty pieces kept, the rest after the last
// occurrence always appended ("" gives one empty piece). An empty delimiter gives the whole text.
std::vector<std::string> string_split_on(const std::string & text, const std::string & delimiter);

// The same split at every occurrence of one character.
std::vector<std::string> string_split_char(const std::string & text, char separator);

// Copy without the leading and trailing characters for which isspace holds.
std::string string_trim_space(const std::string & text);

// The text repeated `count` times.
std::string string_repeat_n(const std::string & text, size_t count);

// Resolves \n \r \t \' \" \\ and \xHH; any other escape is kept as written.
void string_unescape_inplace(std::string & text);

// Backslash before every character that a regular expression treats specially.
std::string regex_escape_string(const std::string & text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const std::u16string & text);

// ---- metadata overrides ----

// Parses "KEY=TYPE:VALUE" (TYPE one of int, float, bool, str); appends one entry and returns true,
// or logs why and returns false.
bool string_parse_kv_override(const char * data, std::vector<tarn_model_kv_override> & overrides);

// ---- paths and files ----

// Whole-text glob over bytes: "*" and "?" stop at "/", "**" crosses it, "[...]" classes with "!".
bool glob_match(const std::string & pattern, const std::string & text);

// Whether a client-sent file name may be used: 1..255 bytes of well-formed UTF-8, no control,
// reserved or look-alike characters, no "..", and no separators unless allow_subdirs.
bool common_filename_is_valid(const std::string & name, bool allow_subdirs = false);

// `name` joined under the directory `base`, or "" when the name is not valid with subdirectories
// or its resolved location (symbolic links followed) leaves `base`. The name is appended as text,
// so a leading "/" stays inside `base`.
std::string common_path_join_under(const std::string & base, const std::string & name);

// TARN_CACHE, else $XDG_CACHE_HOME or ~/.cache followed by "Tarnkit". Throws std::runtime_error.
std::string common_cache_directory();
// Path of a file in the cache directory, which is created. A name holding "/" throws.
std::string common_cache_file_path(const std::string & filename);
// $XDG_CONFIG_HOME or ~/.config followed by "Tarnkit". Throws std::runtime_error.
std::string common_appdata_directory();

// Writes the content to a uniquely named temporary file beside the target and renames it over
// the target; the target is either the old or the complete new file. Throws std::runtime_error.
void common_write_file_atomic(const std::string & path, const std::string & content);

// ---- model sources ----

// Where a model comes from: a local path, a URL, a hub repository and file, a registry
// reference, and extra shard files ("--shard", "--ple").
struct common_model_source {
    std::string path;
    std::string url;
    std::string hf_repo;
    std::string hf_file;
    std::string docker_repo;
    std::vector<std::string> shard_paths;
};

// The main path followed by the shard paths, each text listed once (first occurrence wins).
std::vector<std::string> common_model_file_paths(const common_model_source & source);

// ---- tokens and model kinds ----

// Text of the ids with the vocabulary of the context's model; special tokens rendered when set.
std::string common_tokens_to_text(const struct tarn_context * ctx, const std::vector<tarn_token> & tokens,
                                  bool special);

// Decision-model type from the model's metadata: 1 to 16 for the decision families, 17 for none.
int32_t common_decision_type_of_model(const struct tarn_model * model);
