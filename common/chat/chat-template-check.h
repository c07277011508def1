// Whether a chat template given by the user can render a one-message test conversation.
#pragma once

#include <string>

// With use_jinja the template engine renders the text; otherwise it must name or be the source of
// a built-in format. False after logging "failed to apply template".
bool common_chat_verify_template(const std::string & tmpl, bool use_jinja);
