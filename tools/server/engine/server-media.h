// Media references of requests (http(s) URLs, file:// paths under the media directory, data URIs,
// bare base64) turned into raw bytes, with downloads restricted to public addresses.
#pragma once

#include "hub/http-client.h"
#include "base/json.h"
#include "base/server-common.h"
#include "server-chat-request.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The raw bytes a media reference names. Throws std::invalid_argument for refused references and
// undecodable base64, std::runtime_error for failed downloads.
std::vector<uint8_t> handle_media(const std::string & ref, const std::string & media_path, bool allow_private);

// Resolves the host, refuses it unless every address is public (or private ones are allowed) and
// gives the first address, the one to connect to. Throws std::invalid_argument.
std::string check_public_host(const std::string & host, bool allow_private);

bool is_public_ip(const std::string & address);
bool is_public_ipv4(const uint8_t bytes[4]);

// What handle_media hands to common_http_get: 10 s time-outs, a 10 MiB body limit and a resolution
// hook that checks every host contacted, redirects included.
common_http_get_params media_download_options(bool allow_private);

// Seams for tests: the resolver (host -> numeric addresses, in order) and the connect hook
// (checked address -> address actually connected to). Empty functions restore the defaults.
using media_host_resolver = std::function<std::vector<std::string>(const std::string & host)>;
using media_connect_hook = std::function<std::string(const std::string & address)>;
void media_set_network_hooks(media_host_resolver resolver, media_connect_hook connect);

// Rewrites one message's "content" array in place: every image, audio or video part is fetched
// into `media` (in order) and becomes a "media_marker" part carrying the media marker text.
// Unsupported media kinds and unknown part types throw std::invalid_argument.
void server_chat_content_parts(common_json & content, const server_chat_parse_options & opt,
                               std::vector<std::vector<uint8_t>> & media);

// Whether the built-in video decoder's programs, ffmpeg and ffprobe, can be run: from the folder
// given (--video-ffmpeg-dir), else from PATH.
bool server_video_programs_found(const std::string & ffmpeg_dir);

// A chat-style "content" array of parts (media parts are fetched) as one prompt.
server_tokens parse_content_array(const tarn_vocab * vocab, mtmd_context * mctx, const server_chat_parse_options & opt,
                                  const common_json & content, bool add_special, bool parse_special,
                                  const mtmd_helper_params * media_params);
