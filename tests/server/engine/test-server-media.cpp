// Media references to bytes: the public-address check, downloads through a loopback server that a
// test resolver and connect hook present as a public host, file:// paths, data URIs and base64.
#include "http-fixture.h"
#include "engine/server-media.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The public test address pub.test resolves to; the connect hook sends it to loopback.
const char * PUBLIC_TEST_ADDRESS = "203.0.113.7";

void install_test_network() {
    media_set_network_hooks(
        [](const std::string & host) -> std::vector<std::string> {
            if (host == "pub.test") {
                return {PUBLIC_TEST_ADDRESS};
            }
            if (host == "loop.test") {
                return {"127.0.0.1"};
            }
            // The public address comes first on purpose: with private addresses permitted,
            // check_public_host returns the first entry of the list, which ResolutionRules
            // compares.
            if (host == "mixed.test") {
                return {PUBLIC_TEST_ADDRESS, "10.1.2.3"};
            }
            // Numeric hosts pass through the hook too. Without this entry the loopback URLs below
            // would fail with "cannot resolve host" instead of reaching the public-address check.
            if (host == "127.0.0.1") {
                return {"127.0.0.1"};
            }
            // An empty list stands for a name that does not resolve; nowhere.test ends here.
            return {};
        },
        [](const std::string & address) {
            return address == PUBLIC_TEST_ADDRESS ? std::string("127.0.0.1") : address;
        });
}

std::string bytes_text(const std::vector<uint8_t> & v) { return std::string(v.begin(), v.end()); }

// Turns the outcome of fn into text, so one comparison covers both the exception class and its
// message. The handler for E has to come first, because the std::exception handler would also
// catch it. A normal return gives "no error", which then shows up as the mismatch.
template <typename E> std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const E & e) {
        return e.what();
    } catch (const std::exception & e) {
        return std::string("wrong class: ") + e.what();
    }
    return "no error";
}

class MediaNetwork : public ::testing::Test {
protected:
    // Runs once for the suite. The proxy variables are removed in both spellings because a client
    // that honours them would connect to the proxy, and the address chosen by the hooks would no
    // longer decide where the request goes.
    static void SetUpTestSuite() {
        for (const char * v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(v);
        }
        install_test_network();
        // One server is shared by the whole suite, so files and routes added by one test remain
        // for the next. The tests use distinct paths for that reason.
        fixture = new tarn_test::http_fixture();
    }
    // Putting the default hooks back matters to tests outside this suite, which would otherwise
    // still resolve through the test table.
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
        media_set_network_hooks(nullptr, nullptr);
    }
    // The fixture's real port has to be part of the URL, since the connect hook replaces just the
    // address.
    static std::string pub(const std::string & path) {
        return "http://pub.test:" + std::to_string(fixture->port("http")) + path;
    }
    static tarn_test::http_fixture * fixture;
};

tarn_test::http_fixture * MediaNetwork::fixture = nullptr;

}   // namespace

TEST(MediaPublicIp, Table) {
    struct row {
        const char * address;
        bool is_public;
    };
    const row rows[] = {
        // the named addresses
        {"100.64.0.1", false},
        {"169.254.1.1", false},
        {"172.31.0.1", false},
        {"192.0.0.1", false},
        {"198.19.0.1", false},
        {"100.128.0.1", true},
        {"172.32.0.1", true},
        {"192.0.1.1", true},
        {"198.20.0.1", true},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"fe80::1", false},
        {"fd00::1", false},
        {"fe00::1", true},
        // each refused IPv4 range: first, last, and the neighbours just outside
        {"0.0.0.0", false},
        {"0.255.255.255", false},
        {"1.0.0.0", true},
        {"9.255.255.255", true},
        {"10.0.0.0", false},
        {"10.255.255.255", false},
        {"11.0.0.0", true},
        {"126.255.255.255", true},
        {"127.0.0.0", false},
        {"127.255.255.255", false},
        {"128.0.0.0", true},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"169.253.255.255", true},
        {"169.254.0.0", false},
        {"169.254.255.255", false},
        {"169.255.0.0", true},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.167.255.255", true},
        {"192.168.0.0", false},
        {"192.168.255.255", false},
        {"192.169.0.0", true},
        {"191.255.255.255", true},
        {"192.0.0.0", false},
        {"192.0.0.255", false},
        {"192.0.1.0", true},
        {"198.17.255.255", true},
        {"198.18.0.0", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"223.255.255.255", true},
        {"224.0.0.0", false},
        {"255.255.255.255", false},
        // IPv6
        {"::", false},
        {"::1", false},
        {"::8.8.8.8", false},
        {"0:0:0:0:0:1::", true},
        {"fbff:ffff::", true},
        {"fc00::", false},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fe00::", true},
        {"fe7f:ffff::", true},
        {"fe80::", false},
        {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"ff00::", false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"2001:db8::1", true},
        {"::ffff:127.0.0.1", false},
        {"::ffff:223.255.255.255", true},
        {"::fffe:8.8.8.8", true},
        {"64:ff9b::10.0.0.1", false},
        {"64:ff9b::8.8.8.8", true},
        {"64:ff9b:1::8.8.8.8", true},
        // not addresses
        {"", false},
        {"localhost", false},
        {"1.2.3", false},
        {"256.1.1.1", false},
        {"fe80::1%eth0", false},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(is_public_ip(r.address), r.is_public) << r.address;
    }
}

TEST(MediaPublicHost, ResolutionRules) {
    // This is a plain TEST without the MediaNetwork setup, so it has to install the hooks itself
    // and remove them again.
    install_test_network();
    EXPECT_EQ(check_public_host("pub.test", false), PUBLIC_TEST_ADDRESS);
    EXPECT_EQ(error_of<std::invalid_argument>([] { check_public_host("loop.test", false); }),
              "host is not a public address: loop.test");
    // one private address among public ones is enough
    EXPECT_EQ(error_of<std::invalid_argument>([] { check_public_host("mixed.test", false); }),
              "host is not a public address: mixed.test");
    // The permission lifts the refusal but not the need for an address: mixed.test and loop.test
    // now give their first entry, whereas the unresolvable name below still throws.
    EXPECT_EQ(check_public_host("mixed.test", true), PUBLIC_TEST_ADDRESS);
    EXPECT_EQ(check_public_host("loop.test", true), "127.0.0.1");
    EXPECT_EQ(error_of<std::invalid_argument>([] { check_public_host("nowhere.test", true); }),
              "cannot resolve host: nowhere.test");
    // Removing the hooks here serves two ends: the remaining checks use real resolution, and later
    // tests do not inherit the test table.
    media_set_network_hooks(nullptr, nullptr);
    // the system resolver with a numeric host
    EXPECT_EQ(error_of<std::invalid_argument>([] { check_public_host("127.0.0.1", false); }),
              "host is not a public address: 127.0.0.1");
    EXPECT_EQ(check_public_host("127.0.0.1", true), "127.0.0.1");
}

TEST(MediaDownloadOptions, Values) {
    // The size limit is 10 * 1024 * 1024 = 10485760 bytes, the same edge that BodyLimit probes
    // with real downloads.
    const common_http_get_params p = media_download_options(false);
    EXPECT_TRUE(p.headers.empty());
    EXPECT_EQ(p.timeout, 10);
    EXPECT_EQ(p.max_size, 10485760);
    EXPECT_TRUE((bool) p.resolve);
}

TEST_F(MediaNetwork, PlainDownload) {
    fixture->file("a.png", "PNGDATA");
    fixture->route("/a.png", {{"file", "a.png"}});
    EXPECT_EQ(bytes_text(handle_media(pub("/a.png"), "", false)), "PNGDATA");
}

TEST_F(MediaNetwork, RedirectsToPrivateAreRefused) {
    fixture->file("b.png", "B");
    fixture->route("/b.png", {{"file", "b.png"}});
    // The redirects point at the fixture's own port, so their targets really serve "B". A refusal
    // can then not be mistaken for an unreachable server, and the permitted run has bytes to
    // compare.
    const std::string port = std::to_string(fixture->port("http"));
    fixture->route("/to-ip", {{"redirect", "http://127.0.0.1:" + port + "/b.png"}});
    fixture->route("/to-name", {{"redirect", "http://loop.test:" + port + "/b.png"}});
    // pub.test itself passes the check, so a refusal here proves that the redirect target is
    // checked again, both as a literal address and as a name resolving to one. The message names
    // the target host, not the host first asked for.
    for (const char * path : {"/to-ip", "/to-name"}) {
        const std::string host = std::string(path) == "/to-ip" ? "127.0.0.1" : "loop.test";
        EXPECT_EQ(error_of<std::invalid_argument>([&] { handle_media(pub(path), "", false); }),
                  "host is not a public address: " + host)
            << path;
        // allowed with the private-address permission
        EXPECT_EQ(bytes_text(handle_media(pub(path), "", true)), "B") << path;
    }
    // a direct private URL likewise
    EXPECT_EQ(error_of<std::invalid_argument>([&] { handle_media(fixture->url("/b.png"), "", false); }),
              "host is not a public address: 127.0.0.1");
    EXPECT_EQ(bytes_text(handle_media(fixture->url("/b.png"), "", true)), "B");
}

TEST_F(MediaNetwork, BodyLimit) {
    // The limit is inclusive: 10485760 bytes arrive in full, one more byte fails the request. The
    // oversized body ends in the same message as a failed TLS handshake, so that text alone does
    // not tell the cause.
    const size_t limit = 10 * 1024 * 1024;
    fixture->file("limit.bin", std::string(limit, 'x'));
    fixture->file("over.bin", std::string(limit + 1, 'x'));
    fixture->route("/limit.bin", {{"file", "limit.bin"}});
    fixture->route("/over.bin", {{"file", "over.bin"}});
    EXPECT_EQ(handle_media(pub("/limit.bin"), "", false).size(), limit);
    EXPECT_EQ(error_of<std::runtime_error>([&] { handle_media(pub("/over.bin"), "", false); }),
              "error: cannot make GET request");
}

TEST_F(MediaNetwork, StatusAndRedirectCount) {
    // No route exists for this path, so the server does answer, but not with success. That case
    // has its own message, apart from the one for a request that could not be completed.
    EXPECT_EQ(error_of<std::runtime_error>([&] { handle_media(pub("/missing.png"), "", false); }),
              "Failed to download image");
    // Five is the last chain length that is followed to its end; six already exceeds the redirect
    // limit.
    EXPECT_EQ(bytes_text(handle_media(pub("/chain/5"), "", false)), "end");
    EXPECT_EQ(error_of<std::runtime_error>([&] { handle_media(pub("/chain/6"), "", false); }),
              "error: too many redirects");
}

// The connection goes to the checked address, yet TLS still names and verifies the original host.
TEST(MediaTls, CertificateIsCheckedAgainstTheRequestedName) {
    for (const char * v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(v);
    }
    install_test_network();
    struct row {
        const char * names;
        bool ok;
    };
    // Both rows reach the same loopback address and differ just in the name inside the
    // certificate, so the failure of the second row comes from the name check.
    for (const row r : {row{"DNS:pub.test", true}, row{"DNS:other.test", false}}) {
        // The certificate names are fixed at construction, hence a new server per row. Its CA file
        // must be in SSL_CERT_FILE before the request; otherwise the first row would fail as well,
        // on an unknown issuer.
        tarn_test::http_fixture tls(true, r.names);
        tls.file("t.png", "TLS");
        tls.route("/t.png", {{"file", "t.png"}});
        ::setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
        const std::string url = "https://pub.test:" + std::to_string(tls.port("tls")) + "/t.png";
        if (r.ok) {
            EXPECT_EQ(bytes_text(handle_media(url, "", false)), "TLS");
        } else {
            EXPECT_EQ(error_of<std::runtime_error>([&] { handle_media(url, "", false); }),
                      "error: cannot make GET request");
        }
    }
    ::unsetenv("SSL_CERT_FILE");
    media_set_network_hooks(nullptr, nullptr);
}

TEST(MediaFile, Table) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. Afterwards it holds the real directory name, which the cleanup uses.
    char tmpl[] = "/tmp/media-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    std::filesystem::create_directories(dir + "sub");
    tarn_test::write_text_file(dir + "img.png", "IMG");
    tarn_test::write_text_file(dir + "sub/x.wav", "WAV");

    struct row {
        std::string ref;
        std::string dir;
        std::string expect;   // bytes, or the error text
        bool ok;
    };
    // The path is judged by its text before any file is opened: sub/../img.png would lead to an
    // existing file and is still refused, as are a control character, a colon and an empty path. A
    // missing file passes that check and fails later with a different message. In \x01g the escape
    // ends at g because g is no hex digit; a letter from a to f there would be swallowed.
    const std::vector<row> rows = {
        {"file://img.png", dir, "IMG", true},
        {"file://sub/x.wav", dir, "WAV", true},
        {"file://img.png", "", "file:// URLs are not allowed unless --media-path is specified", false},
        {"file://../img.png", dir, "file path is not allowed: ../img.png", false},
        {"file://sub/../img.png", dir, "file path is not allowed: sub/../img.png", false},
        {std::string("file://im\x01g.png"), dir, std::string("file path is not allowed: im\x01g.png"), false},
        {"file://a:b.png", dir, "file path is not allowed: a:b.png", false},
        {"file://", dir, "file path is not allowed: ", false},
        {"file://missing.png", dir, "file does not exist or cannot be opened: missing.png", false},
    };
    for (const auto & r : rows) {
        if (r.ok) {
            EXPECT_EQ(bytes_text(handle_media(r.ref, r.dir, false)), r.expect) << r.ref;
        } else {
            EXPECT_EQ(error_of<std::invalid_argument>([&] { handle_media(r.ref, r.dir, false); }), r.expect) << r.ref;
        }
    }
    std::filesystem::remove_all(tmpl);
}

TEST(MediaDataUri, Table) {
    struct row {
        std::string ref;
        std::string expect;
        bool ok;
    };
    // The URI must have exactly one comma: none and two give the same error. The media type must
    // be image, audio or video, and the error for another type quotes the part before the comma.
    // An empty payload is accepted and yields zero bytes.
    const std::vector<row> rows = {
        {"data:image/png;base64,aGVsbG8=", "hello", true},
        {"data:audio/wav;base64,aGk=", "hi", true},
        {"data:video/mp4;base64,", "", true},
        {"data:text/plain;base64,aGk=", "Invalid uri format: data:text/plain;base64", false},
        {"data:image/png,aGk=", "uri must be base64 encoded", false},
        {"data:image/png;base64,aGk=,aGk=", "Invalid uri-encoded base64 value", false},
        {"data:image/png;base64", "Invalid uri-encoded base64 value", false},
    };
    for (const auto & r : rows) {
        if (r.ok) {
            EXPECT_EQ(bytes_text(handle_media(r.ref, "", false)), r.expect) << r.ref;
        } else {
            EXPECT_EQ(error_of<std::invalid_argument>([&] { handle_media(r.ref, "", false); }), r.expect) << r.ref;
        }
    }
}

TEST(MediaBareBase64, Table) {
    EXPECT_EQ(bytes_text(handle_media("aGVsbG8=", "", false)), "hello");
    // case-sensitive prefixes: "HTTP..." and "File://" are base64 text
    EXPECT_EQ(handle_media("HTTPabcd", "", false).size(), 6u);
    // Here the empty string is an error, unlike the empty payload of a data URI above.
    for (const char * bad : {"!!!!", "", "%%%%"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { handle_media(bad, "", false); }), "Invalid base64 value")
            << bad;
    }
}
