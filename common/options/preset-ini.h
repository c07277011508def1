// The INI text of preset files and of the configuration file: sections of "key = value" lines,
// read into sorted maps and written back for display.
#pragma once

#include <map>
#include <string>

struct common_option;
struct common_preset;
class common_peg_parser_builder;
struct common_peg_parser;

// section name -> (key -> value); byte order, case-sensitive.
using common_preset_ini = std::map<std::string, std::map<std::string, std::string>>;

// Adds the INI rules to the builder and returns the root rule.
common_peg_parser common_preset_ini_grammar(common_peg_parser_builder & builder);

// Parses INI text (already read) as a whole; false when the text does not match the grammar.
bool common_preset_parse_ini_text(const std::string & text, common_preset_ini & out);

// Reads and parses a file. Throws std::runtime_error for a missing file, one that cannot be
// opened (a directory, say) and text that does not parse; nothing partial is returned.
common_preset_ini common_preset_read_ini(const std::string & path);

// The value to store for a key resolved to the option: given under the negated name or the
// negated variable, an on-word becomes "false" and anything else "true"; otherwise unchanged.
std::string common_preset_value_for_key(const common_option & option, const std::string & key,
                                        const std::string & value);

// Options whose values are credentials (API keys, hub token, connect code): never written to
// logs, INI text or a child's command line.
bool common_preset_option_is_secret(const common_option & option);
// The value as shown in logs and INI text: "****" for credentials.
std::string common_preset_shown_value(const common_option & option, const std::string & value);

// "[name]", one "key = value" line per option (last name without dashes, line feeds written as a
// backslash and a line feed, credentials masked) and a blank line.
std::string common_preset_to_ini(const common_preset & preset);
