// Realtime conversation sessions on the realtime WebSocket: the turn format cut from the chat
// template, and the connection side of a session, which turns client events into conversation
// input for the slot that holds the session and answers them with server events.
#pragma once

#include "api/server-routes.h"
#include "chat/chat.h"
#include "engine/server-chat-request.h"
#include "http/server-http.h"

#include <string>
#include <vector>

// The texts that open and close the turns of a conversation that grows in the slot's memory.
struct realtime_turn_format {
    std::string head;   // start of the conversation up to the first user content
    std::string user_open;
    std::string user_close;
    std::string assistant_open;   // the generation prompt
    std::string assistant_close;
    std::string tool_open;   // around a function call output
    std::string tool_close;
};

// The prompt text of the base conversation (a system message with the instructions, when there
// are any) followed by the messages, rendered through the server's chat templates. Template
// errors propagate.
std::string server_realtime_render_probe(const server_chat_parse_options & chat, const std::string & instructions,
                                         const std::vector<common_chat_tool> & tools,
                                         const std::vector<common_chat_message> & messages, bool add_generation_prompt);

// Cuts the turn format out of probe conversations rendered with marker contents. False when the
// renderings do not extend one another as a growing conversation must; the pieces cut before a
// failure stay replaced (the tool pieces are cut last, only when there are tools).
bool server_realtime_analyze_turn_format(const server_chat_parse_options & chat, const std::string & instructions,
                                         const std::vector<common_chat_tool> & tools, realtime_turn_format & fmt);

// Session settings read from client events ("session.update" and "response.create"). Each returns
// true on success; on failure the output is unchanged and `error` says why.
// null gives 0; otherwise a non-empty array of "text" and "audio": 1 text, 2 audio, 3 both.
bool realtime_parse_output_modalities(const common_json & value, int32_t & mask, std::string & error);
// "inf" gives -1; an integer of at least 1 gives itself, capped at the int32 range.
bool realtime_parse_max_output_tokens(const common_json & value, int32_t & out);
// "auto" 0, "required" 1, "none" 2.
bool realtime_parse_tool_choice(const common_json & value, int32_t & choice, std::string & error);
// Responses-form function tools; every parameter schema must convert to a grammar.
bool realtime_parse_tools(const common_json & value, std::vector<common_chat_tool> & tools, std::string & error);
// ["text"], ["audio"], ["text", "audio"], or null for any other mask.
common_json realtime_modalities_to_json(int32_t mask);

// Runs one conversation session on the connection until it ends (installed as the realtime
// route's run_session).
void server_realtime_run(server_routes & r, server_http_context::ws_conn & conn);

// Serves realtime conversation sessions: the route's session runner and the slot engine's side.
void server_realtime_install(server_context & ctx);
