// The tokenizer and chat-template routes: they post no task and only read the vocabulary and
// the chat templates on the calling HTTP thread. Errors leave as exceptions for the route wrapper.
#include "chat/chat-stream.h"
#include "base/common-tokens.h"
#include "engine/server-chat-request.h"
#include "base/server-common.h"
#include "server-res-generator.h"
#include "server-routes.h"

#include <memory>
#include <vector>

namespace {

// A missing, null or wrongly typed value gives the default.
bool flag_or(const common_json & body, const char * key, bool def) {
    // A body that is an array, string or number has no keys, so every flag keeps its default.
    if (!body.is_object()) {
        return def;
    }
    auto it = body.find(key);
    // Nothing is converted: with a default of true, a value of 0 or "false" still gives true, and
    // only a JSON false turns the flag off.
    return it != body.end() && it->is_boolean() ? it->get<bool>() : def;
}

// Unlike flag_or, this looks only at presence, so {"content": null} counts as having the key and
// the null reaches the caller's code.
bool has_key(const common_json & body, const char * key) { return body.is_object() && body.contains(key); }

std::unique_ptr<server_res_generator> make_res(server_routes & r) {
    return std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
}

}   // namespace

server_routes::handler_t server_route_tokenize(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto res = make_res(r);
        const common_json body = common_json::parse(req.body);
        common_json out = common_json::array();
        // Without "content" the answer is still a success, with an empty "tokens" array.
        if (has_key(body, "content")) {
            const bool add_special = flag_or(body, "add_special", false);
            const bool parse_special = flag_or(body, "parse_special", true);
            const bool with_pieces = flag_or(body, "with_pieces", false);
            const tarn_vocab * vocab = r.ctx_server.vocab;
            const auto ids = tokenize_mixed(vocab, body.at("content"), add_special, parse_special);
            for (tarn_token id : ids) {
                // The flag decides the shape of the elements: plain ids without it, objects with
                // "id" and "piece" with it.
                if (!with_pieces) {
                    out.push_back(id);
                    continue;
                }
                const std::string text = common_token_to_text(vocab, id, true);
                common_json piece;
                // A token can hold just part of a multi-byte character, and JSON strings must be
                // valid Unicode. Such a piece is sent as an array of byte values instead: the
                // first two bytes of the euro sign, E2 82, become [226, 130]. Clients therefore
                // have to accept both forms of "piece".
                if (is_valid_utf8(text)) {
                    piece = text;
                } else {
                    piece = common_json::array();
                    // Reading the bytes as unsigned keeps them in 0 to 255; through a signed char,
                    // E2 would come out as -30 instead of 226.
                    for (unsigned char ch : text) {
                        piece.push_back((int) ch);
                    }
                }
                out.push_back({{"id", id}, {"piece", piece}});
            }
        }
        res->res_ok({{"tokens", out}});
        return res;
    };
}

server_routes::handler_t server_route_detokenize(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto res = make_res(r);
        const common_json body = common_json::parse(req.body);
        std::string content;
        // As in the tokenize route, a missing key is no error: the answer then carries an empty
        // "content".
        if (has_key(body, "tokens")) {
            const auto ids = body.at("tokens").get<std::vector<int32_t>>();
            content = server_tokens_to_str(r.ctx_server.vocab, std::vector<tarn_token>(ids.begin(), ids.end()));
        }
        res->res_ok({{"content", content}});
        return res;
    };
}

server_routes::handler_t server_route_apply_template(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto res = make_res(r);
        common_json body = common_json::parse(req.body);
        std::vector<std::vector<uint8_t>> media;   // fetched by the parse, not needed here
        // The parse needs somewhere to put its chat parameters, but this route reads nothing back
        // from them.
        common_chat_msg_stream chat_params;
        const common_json parsed =
            server_chat_request_parse(body, r.ctx_server.chat_options, r.ctx_server.vocab, media, chat_params);
        // Only the prompt goes back to the client; whatever else the parse produced is dropped
        // when the handler returns.
        res->res_ok({{"prompt", parsed.at("prompt")}});
        return res;
    };
}
