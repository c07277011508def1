// In-place replacement of every occurrence of a pattern; shared by the model library and the
// common library, so it lives in the small helper library below both.
#pragma once

#include <string>

// Replaces every occurrence of `search`, scanning left to right from the end of the previous
// replacement without overlaps; replacement text is never searched again. An empty `search`
// leaves the text unchanged.
void string_replace_each(std::string & text, const std::string & search, const std::string & replacement);
