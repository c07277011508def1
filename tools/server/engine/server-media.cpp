/*
 * Fetches the media named in chat content and turns the content into a prompt.
 * server_chat_content_parts checks each part's kind, has handle_media load the bytes according to
 * the reference's prefix, and leaves a text marker in the part's place. parse_content_array then
 * joins all texts and tokenizes them with the files, which works only because files and markers
 * are in the same order. Downloads go through a resolve hook that looks the host up, checks its
 * addresses and passes on the one to connect to. The two replaceable network functions are shared
 * by all threads behind a mutex.
 */
#include "server-media.h"

#include "base/common-tokens.h"
#include "base/common.h"
#include "base/log.h"
#include "nabla.h"
#include "base/server-common.h"
#include "base/server-json-value.h"
#include "base/server-program-path.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#ifdef _WIN32
#define DIRECTORY_SEPARATOR '\\'
#else
#define DIRECTORY_SEPARATOR '/'
#endif

namespace {

// Guards both functions below. Users copy a function under the lock and call the copy after
// releasing it, so a slow lookup blocks nobody and a hook may itself install new hooks without a
// deadlock.
std::mutex g_hooks_mutex;
media_host_resolver g_resolver;
media_connect_hook g_connect;

// Lists IPv4 and IPv6 addresses in numeric form, in the order the system gives them. A failed
// lookup yields an empty list, which check_public_host turns into an exception.
std::vector<std::string> system_resolve(const std::string & host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo * res = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) {
        return out;
    }
    for (addrinfo * p = res; p != nullptr; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        // NI_NUMERICHOST prints the address itself and avoids a reverse name lookup.
        if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST) == 0) {
            out.emplace_back(buf);
        }
    }
    freeaddrinfo(res);
    return out;
}

std::vector<std::string> resolve_host(const std::string & host) {
    media_host_resolver r;
    {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
        r = g_resolver;
    }
    return r ? r(host) : system_resolve(host);
}

// Applied after the address check. Without a hook the checked address is used unchanged.
std::string connect_address(const std::string & address) {
    media_connect_hook c;
    {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
        c = g_connect;
    }
    return c ? c(address) : address;
}

// A string shorter than the prefix compares unequal and does not throw, because compare cuts the
// range at the string's end.
bool starts_with(const std::string & s, const char * prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = std::strlen(suffix);
    // The length test must come first: for a shorter string the subtraction would wrap around and
    // compare would throw.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}   // namespace

void media_set_network_hooks(media_host_resolver resolver, media_connect_hook connect) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_resolver = std::move(resolver);
    g_connect = std::move(connect);
}

// Expects the octets in network order, b[0] being the leftmost. The masks below test only the bits
// of the second octet that belong to the network prefix.
bool is_public_ipv4(const uint8_t b[4]) {
    if (b[0] == 0 || b[0] == 10 || b[0] == 127) {
        return false;
    }
    // Matches second octets 64 to 127: 100 & 0xC0 is 64 and is refused, 128 & 0xC0 is 128 and
    // passes.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) {   // 100.64.0.0/10
        return false;
    }
    if (b[0] == 169 && b[1] == 254) {
        return false;
    }
    // Matches second octets 16 to 31, for example 20 & 0xF0 = 16.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) {   // 172.16.0.0/12
        return false;
    }
    if (b[0] == 192 && b[1] == 168) {
        return false;
    }
    if (b[0] == 192 && b[1] == 0 && b[2] == 0) {
        return false;
    }
    // Clearing the lowest bit makes 18 and 19 both match.
    if (b[0] == 198 && (b[1] & 0xFE) == 18) {   // 198.18.0.0/15
        return false;
    }
    // First octets from 224 up are multicast, reserved or broadcast, so 223 is the last one
    // accepted.
    return b[0] < 224;
}

// Text that parses neither as IPv4 nor as IPv6, such as a host name, counts as not public.
bool is_public_ip(const std::string & address) {
    uint8_t v4[4];
    if (inet_pton(AF_INET, address.c_str(), v4) == 1) {
        return is_public_ipv4(v4);
    }
    uint8_t v6[16];
    if (inet_pton(AF_INET6, address.c_str(), v6) != 1) {
        return false;
    }
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t nat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // Under these two prefixes the last four bytes hold an IPv4 address, and that one decides. A
    // mapped address ending in the octets 10, 0, 0, 1 is therefore refused like its plain IPv4
    // form.
    if (std::memcmp(v6, mapped, 12) == 0 || std::memcmp(v6, nat64, 12) == 0) {
        return is_public_ipv4(v6 + 12);
    }
    static const uint8_t zero[12] = {};
    // Twelve leading zero bytes cover the unspecified and the loopback address.
    if (std::memcmp(v6, zero, 12) == 0) {
        return false;
    }
    // FC and FD are the unique local addresses, FF is multicast.
    if (v6[0] == 0xFC || v6[0] == 0xFD || v6[0] == 0xFF) {
        return false;
    }
    if (v6[0] == 0xFE) {
        // Refuses second bytes from 0x80 up, which includes the link-local range.
        return v6[1] < 0x80;
    }
    return true;
}

std::string check_public_host(const std::string & host, bool allow_private) {
    const std::vector<std::string> addresses = resolve_host(host);
    if (addresses.empty()) {
        throw std::invalid_argument("cannot resolve host: " + host);
    }
    if (!allow_private) {
        // One address that is not public refuses the host, even when the others are public and
        // whatever their order.
        for (const auto & a : addresses) {
            if (!is_public_ip(a)) {
                throw std::invalid_argument("host is not a public address: " + host);
            }
        }
    }
    // Handing on an address instead of the name ties the connection to what was checked, as
    // another lookup could give a different answer.
    return addresses.front();
}

common_http_get_params media_download_options(bool allow_private) {
    common_http_get_params p;
    p.timeout = 10;
    p.max_size = 10 * 1024 * 1024;
    // Captures the flag by value because the hook outlives this call inside the returned
    // parameters.
    p.resolve = [allow_private](const std::string & host) {
        return connect_address(check_public_host(host, allow_private));
    };
    return p;
}

std::vector<uint8_t> handle_media(const std::string & ref, const std::string & media_path, bool allow_private) {
    // The file branch joins directory and path by plain concatenation, so a directory without its
    // trailing separator would give wrong names.
    NABLA_ASSERT(media_path.empty() || media_path.back() == DIRECTORY_SEPARATOR);
    // The short prefix covers both http and https.
    if (starts_with(ref, "http")) {
        LOG_INF("downloading image from '%s'\n", ref.c_str());
        common_http_get_result res = common_http_get(ref, media_download_options(allow_private));
        if (res.status < 200 || res.status >= 300) {
            throw std::runtime_error("Failed to download image");
        }
        LOG_INF("downloaded %zu bytes\n", res.body.size());
        // The body is a member of res and would be copied without the explicit move.
        return std::move(res.body);
    }
    if (starts_with(ref, "file://")) {
        if (media_path.empty()) {
            throw std::invalid_argument("file:// URLs are not allowed unless --media-path is specified");
        }
        const std::string path = ref.substr(7);
        // The path is checked before it is joined and opened. The exceptions name the path as the
        // caller gave it, without the media directory.
        if (!common_filename_is_valid(path, true)) {
            throw std::invalid_argument("file path is not allowed: " + path);
        }
        const std::string full = media_path + path;
        LOG_INF("loading image from local file '%s'\n", full.c_str());
        std::ifstream in(full, std::ios::binary);
        if (!in) {
            throw std::invalid_argument("file does not exist or cannot be opened: " + path);
        }
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (starts_with(ref, "data:")) {
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            const size_t comma = ref.find(',', start);
            pieces.push_back(ref.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        // Exactly one comma must separate header and payload. "data:image/png;base64,QUJD" gives
        // two pieces, while a URI with no comma gives one and with two commas three, and both are
        // refused.
        if (pieces.size() != 2) {
            throw std::invalid_argument("Invalid uri-encoded base64 value");
        }
        const std::string & head = pieces[0];
        if (!starts_with(head, "data:image/") && !starts_with(head, "data:video/") &&
            !starts_with(head, "data:audio/")) {
            throw std::invalid_argument("Invalid uri format: " + head);
        }
        if (!ends_with(head, "base64")) {
            throw std::invalid_argument("uri must be base64 encoded");
        }
        return base64_decode(pieces[1]);
    }
    // Whatever has no known prefix is taken as bare base64, and a result without bytes counts as
    // invalid.
    std::vector<uint8_t> bytes = base64_decode(ref);
    if (bytes.empty()) {
        throw std::invalid_argument("Invalid base64 value");
    }
    return bytes;
}

namespace {

// The reference of a media part: the string under `key` of the part's object, or its "url" when
// that is absent or null (when `url_fallback`).
std::string media_reference(const common_json & part, const std::string & object_key, const char * key,
                            bool url_fallback) {
    const common_json obj = json_value_or_default(part, object_key, common_json(common_json::object()));
    // The object test comes first so that contains and at run only on an object. A null under the
    // key counts as absent.
    if (url_fallback && (!obj.is_object() || !obj.contains(key) || obj.at(key).is_null())) {
        return json_value_or_default(obj, "url", "");
    }
    return json_value_or_default(obj, key, "");
}

// Media the server cannot take are the caller's mistake, answered as such.
void require_media_kind(bool allowed, const char * kind) {
    // Called before the reference is read, so media of a refused kind is not fetched.
    if (!allowed) {
        throw std::invalid_argument(std::string(kind) +
                                    " input is not supported - hint: if this is unexpected, you may need to provide "
                                    "the mmproj");
    }
}

}   // namespace

void server_chat_content_parts(common_json & content, const server_chat_parse_options & opt,
                               std::vector<std::vector<uint8_t>> & media) {
    for (auto & part : content) {
        const std::string type = json_value_or_default(part, "type", "");
        std::string ref;
        std::vector<const char *> remove;
        if (type == "image_url") {
            require_media_kind(opt.allow_image, "image");
            ref = media_reference(part, "image_url", "url", false);
            remove = {"image_url"};
        } else if (type == "input_audio") {
            require_media_kind(opt.allow_audio, "audio");
            ref = media_reference(part, "input_audio", "data", true);
            remove = {"input_audio"};
        } else if (type == "input_video" || type == "video_url") {
            require_media_kind(opt.allow_video, "video");
            // The type doubles as the name of the object, so a "video_url" part is read from its
            // own "video_url" field.
            ref = media_reference(part, type, "data", true);
            remove = {"input_video", "video_url"};
        } else if (type == "text" || type == "tool_reference") {
            continue;
        } else {
            throw std::invalid_argument("unsupported content[].type");
        }
        // A part is changed only after its bytes have arrived. If a later part throws, the earlier
        // ones stay rewritten, so the content should be dropped then.
        media.push_back(handle_media(ref, opt.media_path, opt.allow_private_media_hosts));
        part["type"] = "media_marker";
        part["text"] = server_media_marker();
        for (const char * k : remove) {
            part.erase(k);
        }
    }
}

bool server_video_programs_found(const std::string & ffmpeg_dir) {
    for (const char * name : {"ffmpeg", "ffprobe"}) {
        // back() needs a non-empty string, which the PATH case ahead of it ensures. A slash is
        // added only when the folder does not end in one.
        const bool found = ffmpeg_dir.empty()
                               ? !server_find_program(name).empty()
                               : server_is_executable_file(ffmpeg_dir + (ffmpeg_dir.back() == '/' ? "" : "/") + name);
        if (!found) {
            return false;
        }
    }
    return true;
}

server_tokens parse_content_array(const tarn_vocab * vocab, mtmd_context * mctx, const server_chat_parse_options & opt,
                                  const common_json & content, bool add_special, bool parse_special,
                                  const mtmd_helper_params * media_params) {
    if (!content.is_array()) {
        throw std::invalid_argument("\"content\" must be an array");
    }
    // Works on a copy because the rewriting changes the array in place and content is const.
    common_json parts = content;
    std::vector<std::vector<uint8_t>> files;
    server_chat_content_parts(parts, opt, files);
    std::string text;
    for (const auto & part : parts) {
        if (part.is_object() && part.contains("text")) {
            // Texts are joined without a separator, and the markers land exactly where the media
            // parts stood.
            text += part.at("text").get<std::string>();
        }
    }
    // A prompt without files never touches mctx. add_special and parse_special have an effect on
    // this path only.
    if (files.empty()) {
        return server_tokens(common_text_to_tokens(vocab, text, add_special, parse_special), false);
    }
    return tokenize_prompt_with_media(mctx, text, files, media_params, false);
}
