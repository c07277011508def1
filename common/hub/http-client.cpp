// The downloader's HTTP access: clients bound to a URL's origin with the proxy of the
// environment, the local-host and no-proxy rules, masked URLs and the whole-body GET.

#include "runtime/build-info.h"
#include "http-client.h"
#include "base/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

// Each char goes through unsigned char because tolower is undefined for negative values other than
// EOF, which bytes above 127 become where char is signed.
static std::string ascii_lower(std::string s) {
    for (char & c : s) {
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

// The first variable's value when it is set at all (even empty), else the second's.
static std::string env_pair(const char * upper, const char * lower) {
    const char * v = std::getenv(upper);
    // Only an unset variable falls through, so an empty HTTPS_PROXY yields no proxy even when
    // https_proxy names one.
    if (v == nullptr) {
        v = std::getenv(lower);
    }
    return v != nullptr ? std::string(v) : std::string();
}

static bool is_dotted_quad(const std::string & host, int & first) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        while (i < host.size() && std::isdigit((unsigned char) host[i])) {
            value = value * 10 + (host[i] - '0');
            digits++;
            i++;
            // Stopping at the fourth digit also keeps value at 9999 or below, so a long run of
            // digits cannot overflow it.
            if (digits > 3) {
                return false;
            }
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        if (parts == 0) {
            first = value;
        }
        parts++;
        if (i == host.size()) {
            break;
        }
        if (host[i] != '.') {
            return false;
        }
        i++;
    }
    return parts == 4;
}

bool common_http_is_local_host(const std::string & host) {
    const std::string h = ascii_lower(host);
    if (h == "localhost" || h == "::1" || h == "0.0.0.0") {
        return true;
    }
    const std::string suffix = ".localhost";
    // The suffix is 10 characters long, so a bare .localhost with no label in front does not
    // count.
    if (h.size() > 10 && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
    }
    int first = -1;
    return is_dotted_quad(h, first) && first == 127;
}

bool common_http_no_proxy_match(const std::string & list, const std::string & host) {
    const std::string h = ascii_lower(host);
    size_t start = 0;
    // With <=, an empty list or the piece after a trailing comma gives one empty entry, which is
    // skipped; after the last entry start is list.size() + 1 and the loop ends.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        std::string entry = ascii_lower(list.substr(start, comma - start));
        start = comma + 1;
        const size_t b = entry.find_first_not_of(" \t");
        const size_t e = entry.find_last_not_of(" \t");
        entry = b == std::string::npos ? std::string() : entry.substr(b, e - b + 1);
        if (entry == "*") {
            return true;
        }
        if (!entry.empty() && entry[0] == '.') {
            entry.erase(0, 1);
        }
        if (entry.empty()) {
            continue;
        }
        if (entry == h) {
            return true;
        }
        // The character before the suffix must be a dot: example.com covers api.example.com (index
        // 15 - 11 - 1 = 3 is the dot) but not myexample.com (index 1 is y).
        if (entry.size() < h.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
            h[h.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::string common_http_mask_url(const parsed_url & url) {
    return url.scheme + "://" + (url.user.empty() ? "" : "****:****@") + bracket_ipv6_host(url.host) + url.path;
}

std::string common_http_user_agent() { return std::string("tarnkit/") + common_build_info_str(); }

common_http_client_pair common_http_client(const std::string & url) {
    common_http_client_pair out;
    out.parts = parse_url(url);
    const parsed_url & u = out.parts;
    if (u.host.empty()) {
        throw std::runtime_error("error: invalid URL format");
    }
    out.client = std::make_unique<common_http_transport>(u.scheme, u.host, u.port);
    if (!u.user.empty()) {
        // the transport drops them (with a warning) unless the connection is TLS or loopback
        out.client->set_basic_auth(u.user, u.password);
    }
    out.client->set_follow_location(true);

    // The target's scheme picks the variable, not the proxy's own scheme.
    const std::string proxy =
        u.scheme == "https" ? env_pair("HTTPS_PROXY", "https_proxy") : env_pair("HTTP_PROXY", "http_proxy");
    if (proxy.empty() || common_http_is_local_host(u.host) ||
        common_http_no_proxy_match(env_pair("NO_PROXY", "no_proxy"), u.host)) {
        return out;
    }
    // A proxy value that does not parse leaves the client without a proxy: the request then goes
    // direct, with a warning.
    try {
        const parsed_url p = parse_url(proxy);
        out.client->set_proxy(p.host, p.port);
        if (!p.user.empty()) {
            out.client->set_proxy_basic_auth(p.user, p.password);
        }
    } catch (const std::exception & e) {
        LOG_WRN("%s: ignoring malformed proxy URL from the environment: %s\n", "common_http_client", e.what());
    }
    return out;
}

common_http_get_result common_http_get(const std::string & url, const common_http_get_params & params) {
    std::string current = url;
    common_http_headers headers = params.headers;
    const bool has_ua = std::any_of(headers.begin(), headers.end(),
                                    [](const auto & h) { return ascii_lower(h.first) == "user-agent"; });
    if (!has_ua) {
        headers.emplace_back("User-Agent", common_http_user_agent());
    }
    // Goes round again only for redirects with params.resolve; otherwise the transport follows
    // them itself and the first pass returns or throws.
    for (int redirects = 0;; redirects++) {
        auto cli = common_http_client(current);
        if (params.timeout > 0) {
            cli.client->set_connection_timeout(params.timeout, 0);
            cli.client->set_read_timeout(params.timeout, 0);
        }
        // Following is switched off in the transport so that each redirect target comes back to
        // this loop and its host goes through resolve too.
        if (params.resolve) {
            const std::string address = params.resolve(cli.parts.host);
            cli.client->set_hostname_addr_map({{cli.parts.host, address}});
            cli.client->set_follow_location(false);
        }
        common_http_get_result result;
        // Sign extension turns a negative max_size into a huge limit: -1 becomes 2^64 - 1. With
        // max_size 1000, a body of 1000 bytes passes; at 1001 the receiver returns false, the
        // transport gives no response and the call throws instead of returning a cut body.
        const uint64_t limit = (uint64_t) (int64_t) params.max_size;
        auto res = cli.client->Get(cli.parts.path, headers, nullptr, [&](const char * data, size_t size) {
            result.body.insert(result.body.end(), (const uint8_t *) data, (const uint8_t *) data + size);
            return params.max_size == 0 || (uint64_t) result.body.size() <= limit;
        });
        if (!res) {
            throw std::runtime_error("error: cannot make GET request");
        }
        const int st = res->status;
        if (params.resolve && st >= 300 && st < 400 && res->has_header("Location")) {
            // redirects counts the hops already taken: 0 to 4 go on, and the sixth redirect
            // arrives with 5 and throws.
            if (redirects >= 5) {
                throw std::runtime_error("error: too many redirects");
            }
            const std::string next = resolve_url(current, res->get_header_value("Location"));
            const parsed_url n = parse_url(next);
            if (cli.parts.scheme == "https" && n.scheme == "http") {
                throw std::runtime_error("error: redirect from https to http refused");
            }
            // headers outlives the loop pass, so an authorization removed here stays away on later
            // hops, even back at the first origin.
            if (n.scheme != cli.parts.scheme || n.host != cli.parts.host || n.port != cli.parts.port) {
                // the caller's credentials were meant for the first origin only
                headers.erase(std::remove_if(headers.begin(), headers.end(),
                                             [](const auto & h) { return ascii_lower(h.first) == "authorization"; }),
                              headers.end());
            }
            current = next;
            continue;
        }
        result.status = st;
        return result;
    }
}
