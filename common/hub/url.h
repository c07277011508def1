// URL text: splitting an http(s) URL into its parts, resolving a redirect target against the
// URL it came from, bracketing IPv6 hosts for an authority, and percent-encoding path segments.
#pragma once

#include <string>

struct parsed_url {
    std::string scheme;     // "http" or "https"
    std::string user;       // empty when absent
    std::string password;   // empty when absent
    std::string host;       // without the brackets of an IPv6 literal
    int port = 0;           // 80 or 443 when the URL names none
    std::string path;       // the rest after the authority, query and fragment included; always begins with "/"
};

// The authority ends at the first "/", "?" or "#"; user information is looked for only inside it.
// Throws std::runtime_error for a malformed URL, std::invalid_argument / std::out_of_range (the
// standard integer conversion's) for a bad port text, and std::invalid_argument
// "invalid URL port: " + text for a port outside 1..65535.
parsed_url parse_url(const std::string & url);

// The absolute URL that `reference` names when met in a document at `base`. No "." or ".."
// segment is removed. Throws what parse_url throws for a bad base.
std::string resolve_url(const std::string & base, const std::string & reference);

// "[host]" when the host holds ':', else the host.
std::string bracket_ipv6_host(const std::string & host);

// Percent-encodes one path segment: unreserved characters stay, every other byte is "%XX".
std::string url_encode_path_segment(const std::string & segment);

// Percent-encodes each "/"-separated segment of a relative path, keeping the separators.
std::string url_encode_path(const std::string & path);
