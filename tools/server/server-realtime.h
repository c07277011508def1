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

// Runs one conversation session on the connection until it ends (installed as the realtime
// route's run_session).
void server_realtime_run(server_routes & r, server_http_context::ws_conn & conn);

// Serves realtime conversation sessions: the route's session runner and the slot engine's side.
void server_realtime_install(server_context & ctx);
