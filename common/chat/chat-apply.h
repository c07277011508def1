// Applying a model's chat templates to a request: the template-engine path (messages and tools
// adjusted to what the template digests, rendered into input-marked prompt segments, with the
// output format, parser and grammar of the template's handler) and the legacy path through the
// model library's built-in templates. The renderer also serves the format handlers.
#pragma once

#include "chat-params.h"
#include "base/json.h"

#include <ctime>
#include <string>
#include <vector>

struct common_chat_template;
struct common_chat_templates;

// The template-engine path when inputs.use_jinja is set, else the legacy path. A null set is fatal.
common_chat_params common_chat_templates_apply(const common_chat_templates * tmpls, const common_chat_inputs & inputs);

// Throws std::runtime_error "Cannot specify grammar with tools" and std::invalid_argument
// "Unable to generate parser for this template. ..."; template and JSON errors propagate.
common_chat_params common_chat_templates_apply_jinja(const common_chat_templates * tmpls,
                                                     const common_chat_inputs & inputs);

// Plain role/content pairs through the built-in templates; a content-only result.
common_chat_params common_chat_templates_apply_legacy(const common_chat_templates * tmpls,
                                                      const common_chat_inputs & inputs);

// Renders the template with the params. A non-null override replaces the messages (used as
// given), the tools, or adds variables after the params' extra context.
common_chat_prompt_parts common_chat_template_render(const common_chat_template & tmpl,
                                                     const common_chat_render_params & params,
                                                     const common_json * messages_override,
                                                     const common_json * tools_override,
                                                     const common_json * extra_override);
common_chat_prompt_parts common_chat_template_render(const common_chat_template & tmpl,
                                                     const common_chat_render_params & params);

// The text that opening the assistant turn adds to the rendered prompt.
std::string common_chat_template_generation_prompt(const common_chat_template & tmpl,
                                                   const common_chat_render_params & params,
                                                   const common_json * messages_override,
                                                   const common_json * tools_override,
                                                   const common_json * extra_override);
std::string common_chat_template_generation_prompt(const common_chat_template & tmpl,
                                                   const common_chat_render_params & params);

// ---- message adjustments (in place, on the messages as the template sees them) ----

// "developer" roles become "system".
void common_chat_developer_to_system(common_json & messages);
// A leading system message is merged into the next message's content, or dropped when alone.
void common_chat_merge_system_message(common_json & messages);
// Messages with tool calls and no content get an empty content.
void common_chat_fill_tool_call_content(common_json & messages);
// Tool-call arguments given as JSON text become JSON values. Throws std::runtime_error
// "Failed to parse tool call arguments as JSON: ...".
void common_chat_parse_tool_call_arguments(common_json & messages);
// Content, reasoning and text parts lose their surrounding white space.
void common_chat_trim_messages(std::vector<common_chat_message> & messages);

// {"datetime": "%b %d %Y", "date_string": "%d %b %Y"} of the local time now, or of `now`.
common_json common_chat_date_context();
common_json common_chat_date_context(std::time_t now);
