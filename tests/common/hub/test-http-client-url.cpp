// URL splitting, redirect resolution, IPv6 bracketing and path-segment encoding.
#include "hub/url.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Url, ParseTable) {
    struct row {
        const char * url;
        const char * scheme;
        const char * user;
        const char * password;
        const char * host;
        int port;
        const char * path;
    };
    const row cases[] = {
        {"http://h", "http", "", "", "h", 80, "/"},
        {"https://h", "https", "", "", "h", 443, "/"},
        {"http://h:8080/a/b?c=d#f", "http", "", "", "h", 8080, "/a/b?c=d#f"},
        {"http://u:p:q@h/x", "http", "u", "p:q", "h", 80, "/x"},
        {"http://u@h/x", "http", "u", "", "h", 80, "/x"},
        {"http://[::1]:9/x", "http", "", "", "::1", 9, "/x"},
        {"http://[::1]junk/x", "http", "", "", "::1", 80, "/x"},
        {"https://[fe80::1]", "https", "", "", "fe80::1", 443, "/"},
        {"http://h: 12x/", "http", "", "", "h", 12, "/"},
        {"http://h:65535", "http", "", "", "h", 65535, "/"},
        // the authority ends at the first "/", "?" or "#": an "@" or ":" after it is the path's
        {"http://h/p@q", "http", "", "", "h", 80, "/p@q"},
        {"http://u:p@h:8/a@b", "http", "u", "p", "h", 8, "/a@b"},
        {"http://h?next=http://u:p@evil/", "http", "", "", "h", 80, "/?next=http://u:p@evil/"},
        {"http://h:8?q", "http", "", "", "h", 8, "/?q"},
        {"https://h#u@x:1", "https", "", "", "h", 443, "/#u@x:1"},
    };
    for (const auto & c : cases) {
        const parsed_url u = parse_url(c.url);
        EXPECT_EQ(u.scheme, c.scheme) << c.url;
        EXPECT_EQ(u.user, c.user) << c.url;
        EXPECT_EQ(u.password, c.password) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
    }
}

TEST(Url, ParseErrors) {
    struct row {
        const char * url;
        const char * message;
    };
    const row runtime_cases[] = {
        {"", "invalid URL: no scheme"},
        {"ab", "invalid URL: no scheme"},
        {"host/path", "invalid URL: no scheme"},
        {"ftp://h/x", "unsupported URL scheme: ftp"},
        {"HTTP://h/x", "unsupported URL scheme: HTTP"},
        {"http://[::1/x", "invalid IPv6 URL authority: [::1"},
    };
    for (const auto & c : runtime_cases) {
        try {
            parse_url(c.url);
            ADD_FAILURE() << c.url;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), c.message) << c.url;
        }
    }
    EXPECT_THROW(parse_url("http://h:x/"), std::invalid_argument);
    EXPECT_THROW(parse_url("http://h:99999999999/"), std::out_of_range);
    // a port must name one: 1 to 65535
    const row port_cases[] = {
        {"http://h:0/", "invalid URL port: 0"},
        {"http://h:65536/", "invalid URL port: 65536"},
        {"http://h:-80/", "invalid URL port: -80"},
        {"http://[::1]:0/", "invalid URL port: 0"},
    };
    for (const auto & c : port_cases) {
        try {
            parse_url(c.url);
            ADD_FAILURE() << c.url;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), c.message) << c.url;
        }
    }
}

TEST(Url, ResolveTable) {
    struct row {
        const char * base;
        const char * ref;
        const char * expected;
    };
    const row cases[] = {
        {"http://h/a/b?q=1", "c", "http://h:80/a/c"},
        {"http://h/a/b?q=1", "?z=2", "http://h:80/a/b?z=2"},
        {"http://h:81/a/b", "/root", "http://h:81/root"},
        {"http://h/a/b", "//other/x", "http://other/x"},
        {"https://h/a/b", "https://elsewhere/y", "https://elsewhere/y"},
        {"http://h/a/b", "", "http://h:80/a/"},
        {"http://h/a/b", "../c", "http://h:80/a/../c"},
        {"http://[::1]:5/a", "b", "http://[::1]:5/b"},
        {"https://h?q=1", "x", "https://h:443/x"},
        {"http://h/a@b/c", "/x", "http://h:80/x"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(resolve_url(c.base, c.ref), c.expected) << c.base << " + " << c.ref;
    }
    EXPECT_THROW(resolve_url("nourl", "x"), std::runtime_error);
}

TEST(Url, BracketsAndSegments) {
    EXPECT_EQ(bracket_ipv6_host("::1"), "[::1]");
    EXPECT_EQ(bracket_ipv6_host("[::1]"), "[[::1]]");
    EXPECT_EQ(bracket_ipv6_host("host"), "host");
    EXPECT_EQ(url_encode_path_segment("a b/c%?#é~-._"), "a%20b%2Fc%25%3F%23%C3%A9~-._");
    EXPECT_EQ(url_encode_path("dir one/file#1.nabf"), "dir%20one/file%231.nabf");
    EXPECT_EQ(url_encode_path("plain/Q4_K_M/model-00001.nabf"), "plain/Q4_K_M/model-00001.nabf");
}

}   // namespace
