// Small text helpers shared by the model library, the common library and the server, so they live
// in the small helper library below all of them.
#pragma once

#include <string>

// Replaces every occurrence of `search`, scanning left to right from the end of the previous
// replacement without overlaps; replacement text is never searched again. An empty `search`
// leaves the text unchanged.
void string_replace_each(std::string & text, const std::string & search, const std::string & replacement);

// Value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
