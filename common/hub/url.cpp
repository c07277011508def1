/*
 * Splits http and https URLs into parts, rebuilds absolute URLs from a base and a reference, and
 * percent-encodes paths. Resolution parses the base and reassembles its origin from the parts, so
 * brackets removed from an IPv6 host during parsing are put back there. The functions share no
 * state, and parsing does no percent-decoding.
 */
#include "url.h"

#include <stdexcept>

parsed_url parse_url(const std::string & url) {
    const size_t sep = url.find("://");
    if (url.size() < 3 || sep == std::string::npos) {
        throw std::runtime_error("invalid URL: no scheme");
    }
    parsed_url out;
    out.scheme = url.substr(0, sep);
    // The comparison is exact, so only the lower-case spellings pass.
    if (out.scheme != "http" && out.scheme != "https") {
        throw std::runtime_error("unsupported URL scheme: " + out.scheme);
    }
    const std::string rest = url.substr(sep + 3);

    // The authority ends at the first "/", "?" or "#": an "@" or ":" after it belongs to the path.
    const size_t authority_end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authority_end);
    if (authority_end == std::string::npos) {
        out.path = "/";
    } else {
        out.path = rest.substr(authority_end);
        if (out.path[0] != '/') {
            out.path.insert(0, "/");
        }
    }

    // User information is cut off before the port is looked for; otherwise the colon in
    // "user:pw@host:81" would be taken for the port separator.
    const size_t at = authority.find('@');
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const size_t colon = userinfo.find(':');
        if (colon == std::string::npos) {
            out.user = userinfo;
        } else {
            out.user = userinfo.substr(0, colon);
            out.password = userinfo.substr(colon + 1);
        }
    }
    const std::string & hostport = authority;

    std::string port_text;
    // An IPv6 literal has colons of its own, so the port colon counts only after the closing
    // bracket: "[::1]:8080" gives host "::1" and port 8080.
    if (!hostport.empty() && hostport[0] == '[') {
        const size_t close = hostport.find(']');
        if (close == std::string::npos) {
            throw std::runtime_error("invalid IPv6 URL authority: " + hostport);
        }
        out.host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size() && hostport[close + 1] == ':') {
            port_text = hostport.substr(close + 2);
        }
    } else {
        const size_t colon = hostport.find(':');
        if (colon == std::string::npos) {
            out.host = hostport;
        } else {
            out.host = hostport.substr(0, colon);
            port_text = hostport.substr(colon + 1);
        }
    }

    // An empty port text, as in "host:", falls back to the scheme's default like a missing one.
    if (!port_text.empty()) {
        out.port = std::stoi(port_text);
        if (out.port < 1 || out.port > 65535) {
            throw std::invalid_argument("invalid URL port: " + port_text);
        }
    } else {
        out.port = out.scheme == "https" ? 443 : 80;
    }
    return out;
}

std::string resolve_url(const std::string & base, const std::string & reference) {
    if (reference.size() > 2 && reference.find("://") != std::string::npos) {
        return reference;
    }
    const parsed_url b = parse_url(base);
    // A reference such as "//cdn/x" brings its own authority and takes only the scheme from the
    // base.
    if (reference.compare(0, 2, "//") == 0) {
        return b.scheme + ":" + reference;
    }
    const std::string origin = b.scheme + "://" + bracket_ipv6_host(b.host) + ":" + std::to_string(b.port);
    const std::string base_path = b.path.substr(0, b.path.find('?'));
    if (!reference.empty() && reference[0] == '/') {
        return origin + reference;
    }
    if (!reference.empty() && reference[0] == '?') {
        return origin + base_path + reference;
    }
    // The reference replaces what follows the last slash: "/a/b?x=1" with "c" becomes "/a/c".
    const size_t last_slash = base_path.rfind('/');
    const std::string base_dir = last_slash == std::string::npos ? std::string() : base_path.substr(0, last_slash + 1);
    return origin + base_dir + reference;
}

std::string bracket_ipv6_host(const std::string & host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string url_encode_path_segment(const std::string & segment) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    // The unsigned type keeps bytes above 127 from becoming negative table indexes. A slash inside
    // a segment is encoded as "%2F".
    for (unsigned char c : segment) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out += (char) c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Empty segments survive, so "a b//c" becomes "a%20b//c". Text that is already encoded is encoded
// again: "%20" turns into "%2520".
std::string url_encode_path(const std::string & path) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        out +=
            url_encode_path_segment(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        out += '/';
        start = slash + 1;
    }
    return out;
}
