// The downloader's HTTP client against the loopback fixture: credentials, proxies from the
// environment, local hosts, redirects, limits, time-outs and TLS.
#include "common-log-file.h"
#include "hub/http-client.h"
#include "http-fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace {

// Sets (or unsets, with nullopt) environment variables for one scope; every proxy variable is
// cleared first so that the machine's own settings never leak in.
class env_scope {
public:
    explicit env_scope(const std::map<std::string, std::optional<std::string>> & vars) {
        for (const char * name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                  "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            save(name);
            ::unsetenv(name);
        }
        for (const auto & kv : vars) {
            save(kv.first);
            if (kv.second) {
                ::setenv(kv.first.c_str(), kv.second->c_str(), 1);
            } else {
                ::unsetenv(kv.first.c_str());
            }
        }
    }
    ~env_scope() {
        for (const auto & kv : saved_) {
            if (kv.second) {
                ::setenv(kv.first.c_str(), kv.second->c_str(), 1);
            } else {
                ::unsetenv(kv.first.c_str());
            }
        }
    }

private:
    void save(const std::string & name) {
        if (saved_.count(name) == 0) {
            const char * v = std::getenv(name.c_str());
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string body_text(const common_http_get_result & r) { return std::string(r.body.begin(), r.body.end()); }

common_json echo_headers(const common_http_get_result & r) { return common_json::parse(body_text(r)); }

class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fx = new tarn_test::http_fixture(true, "DNS:localhost,DNS:127.1"); }
    static void TearDownTestSuite() {
        delete fx;
        fx = nullptr;
    }
    void SetUp() override { fx->clear_log(); }

    static std::string port_text(const std::string & listener = "http") { return std::to_string(fx->port(listener)); }

    static tarn_test::http_fixture * fx;
};

tarn_test::http_fixture * HttpClient::fx = nullptr;

TEST(HttpClientTables, LocalHostTable) {
    const std::pair<const char *, bool> cases[] = {
        {"localhost", true},    {"LocalHost", true},   {"127.0.0.1", true},    {"127.255.0.9", true},
        {"0.0.0.0", true},      {"::1", true},         {"my.localhost", true}, {"x.LOCALHOST", true},
        {".localhost", false},  {"127.1", false},      {"128.0.0.1", false},   {"127.0.0.256", false},
        {"127.0.0.1.5", false}, {"1127.0.0.1", false}, {"example.org", false}, {"localhost.org", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_http_is_local_host(c.first), c.second) << c.first;
    }
}

TEST(HttpClientTables, NoProxyTable) {
    struct row {
        const char * list;
        const char * host;
        bool match;
    };
    const row cases[] = {
        {"*", "anything.example", true},
        {"a.org, *", "b.org", true},
        {".example.org", "example.org", true},
        {".example.org", "hub.example.org", true},
        {"example.org", "hub.EXAMPLE.org", true},
        {"example.org", "badexample.org", false},
        {" \tEXAMPLE.org\t ", "example.org", true},
        {".", "example.org", false},
        {",,", "example.org", false},
        {"", "example.org", false},
        {"other.org,example.org", "example.org", true},
        {"hub.example.org", "example.org", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_http_no_proxy_match(c.list, c.host), c.match) << c.list << " / " << c.host;
    }
}

TEST(HttpClientTables, MaskHidesCredentialsAndPort) {
    EXPECT_EQ(common_http_mask_url(parse_url("http://user:secret@hub.example:8080/a/b?c=d")),
              "http://****:****@hub.example/a/b?c=d");
    EXPECT_EQ(common_http_mask_url(parse_url("https://[::1]:99/x")), "https://[::1]/x");
    EXPECT_EQ(common_http_mask_url(parse_url("http://h")), "http://h/");
}

TEST(HttpClientTables, ClientRefusesBadUrls) {
    EXPECT_THROW(
        {
            try {
                common_http_client("http:///path");
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "error: invalid URL format");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(common_http_client("ftp://host/x"), std::runtime_error);
    EXPECT_THROW(common_http_client("no-scheme"), std::runtime_error);
}

TEST_F(HttpClient, BasicAuthArrivesOnLoopback) {
    env_scope env({});
    const auto r = common_http_get("http://user:pa%3Ass@127.0.0.1:" + port_text() + "/echo");
    ASSERT_EQ(r.status, 200);
    // base64("user:pa%3Ass")
    EXPECT_EQ(echo_headers(r)["authorization"], "Basic dXNlcjpwYSUzQXNz");
    EXPECT_EQ(echo_headers(r)["user-agent"], common_http_user_agent());
}

TEST_F(HttpClient, ProxyChoiceFromEnvironment) {
    const std::string proxy = fx->proxy_url();
    struct row {
        const char * name;
        std::map<std::string, std::optional<std::string>> env;
        std::string host;
        bool via_proxy;
        bool warns;
    };
    const row cases[] = {
        {"upper-case variable", {{"HTTP_PROXY", proxy}}, "127.1", true, false},
        {"lower-case variable", {{"http_proxy", proxy}}, "127.1", true, false},
        {"empty HTTP_PROXY hides http_proxy", {{"HTTP_PROXY", ""}, {"http_proxy", proxy}}, "127.1", false, false},
        {"no scheme: warning, direct", {{"HTTP_PROXY", "127.0.0.1:" + port_text("proxy")}}, "127.1", false, true},
        {"NO_PROXY *", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "*"}}, "127.1", false, false},
        {"no_proxy .1", {{"HTTP_PROXY", proxy}, {"no_proxy", " .1 "}}, "127.1", false, false},
        {"empty NO_PROXY hides no_proxy",
         {{"HTTP_PROXY", proxy}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
         "127.1",
         true,
         false},
        {"decimal address form", {{"HTTP_PROXY", proxy}}, "2130706433", true, false},
        {"localhost", {{"HTTP_PROXY", proxy}}, "localhost", false, false},
        {"LOCALHOST", {{"HTTP_PROXY", proxy}}, "LOCALHOST", false, false},
        {"127.0.0.1", {{"HTTP_PROXY", proxy}}, "127.0.0.1", false, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        fx->clear_log();
        env_scope env(c.env);
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        const std::string path = std::string("/echo?case=") + std::to_string(&c - cases);
        const auto r = common_http_get("http://" + c.host + ":" + port_text() + path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(fx->requests("proxy", "GET").size(), c.via_proxy ? 1u : 0u);
        ASSERT_EQ(fx->requests("http", "GET").size(), 1u);
        if (c.via_proxy) {
            // absolute form to the proxy, origin form from the proxy to the server
            EXPECT_EQ(fx->requests("proxy", "GET")[0]["target"], "http://" + c.host + ":" + port_text() + path);
        }
        EXPECT_EQ(log.count("ignoring malformed proxy URL from the environment"), c.warns ? 1u : 0u);
    }
}

TEST_F(HttpClient, ProxyCredentialsGoToTheProxyOnly) {
    env_scope env({{"HTTP_PROXY", "http://pu:pp@127.0.0.1:" + port_text("proxy")}});
    const auto r = common_http_get("http://127.1:" + port_text() + "/echo");
    ASSERT_EQ(r.status, 200);
    const auto via = fx->requests("proxy", "GET");
    ASSERT_EQ(via.size(), 1u);
    EXPECT_EQ(via[0]["headers"]["proxy-authorization"], "Basic cHU6cHA=");
    EXPECT_FALSE(echo_headers(r).contains("proxy-authorization"));
}

TEST_F(HttpClient, RedirectChainsWithResolve) {
    env_scope env({});
    int resolves = 0;
    common_http_get_params params;
    params.resolve = [&](const std::string & host) {
        resolves++;
        EXPECT_EQ(host, "localhost");
        return std::string("127.0.0.1");
    };
    // five relative redirects, each resolved against the URL that answered it
    const auto ok = common_http_get("http://localhost:" + port_text() + "/chain/5", params);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(body_text(ok), "end");
    EXPECT_EQ(resolves, 6);
    EXPECT_EQ(fx->requests("http", "GET", "/chain/").size(), 6u);

    fx->clear_log();
    try {
        common_http_get("http://localhost:" + port_text() + "/chain/6", params);
        FAIL() << "six redirects must fail";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "error: too many redirects");
    }
    EXPECT_EQ(fx->requests("http", "GET", "/chain/").size(), 6u);
}

TEST_F(HttpClient, ResolveExceptionsPassThrough) {
    env_scope env({});
    common_http_get_params params;
    params.resolve = [](const std::string &) -> std::string { throw std::invalid_argument("not public"); };
    EXPECT_THROW(common_http_get(fx->url("/echo"), params), std::invalid_argument);
}

TEST_F(HttpClient, LibraryFollowsRedirectsWithoutResolve) {
    env_scope env({});
    const auto r = common_http_get(fx->url("/chain/3"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_text(r), "end");
    // beyond the transport's own limit the request fails
    EXPECT_THROW(common_http_get(fx->url("/chain/" + std::to_string(common_http_transport::max_redirects + 1))),
                 std::runtime_error);
}

TEST_F(HttpClient, StatusesAboveRedirectsAreReturned) {
    env_scope env({});
    fx->route("/missing-thing", {{"status", 404}, {"body", "no such thing"}});
    const auto r = common_http_get(fx->url("/missing-thing"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_text(r), "no such thing");
}

TEST_F(HttpClient, CallerUserAgentInAnyCaseWins) {
    env_scope env({});
    common_http_get_params params;
    params.headers = {{"user-agent", "caller/1"}, {"X-Extra", "yes"}};
    const auto r = common_http_get(fx->url("/echo"), params);
    const auto h = fx->requests("http", "GET", "/echo");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["headers"]["user-agent"], "caller/1");
    EXPECT_EQ(h[0]["headers"]["x-extra"], "yes");
    EXPECT_EQ(echo_headers(r)["user-agent"], "caller/1");
}

TEST_F(HttpClient, MaxSizeStopsALargerBody) {
    env_scope env({});
    fx->route("/thousand", {{"body", std::string(1000, 'x')}});
    common_http_get_params params;
    params.max_size = 1000;
    EXPECT_EQ(common_http_get(fx->url("/thousand"), params).body.size(), 1000u);
    params.max_size = -5;   // never reached
    EXPECT_EQ(common_http_get(fx->url("/thousand"), params).body.size(), 1000u);
    params.max_size = 999;
    try {
        common_http_get(fx->url("/thousand"), params);
        FAIL() << "a body beyond max_size must fail";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "error: cannot make GET request");
    }
}

TEST_F(HttpClient, StallTimesOut) {
    env_scope env({});
    fx->route("/stall", {{"stall", 8}, {"body", "late"}});
    common_http_get_params params;
    params.timeout = 1;
    EXPECT_THROW(common_http_get(fx->url("/stall"), params), std::runtime_error);

    auto cli = common_http_client(fx->url("/stall"));
    cli.client->set_read_timeout(0, 300000);
    const auto res = cli.client->Get(cli.parts.path);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), common_http_error::read_timeout);
}

TEST_F(HttpClient, RedirectToAnotherPortDropsCredentials) {
    env_scope env({});
    fx->route("/to-alt", {{"redirect", fx->url("/echo", "alt")}});
    fx->route("/to-same", {{"redirect", "/echo"}});

    // credentials of the URL and a bearer header, library following
    common_http_get_params params;
    params.headers = {{"Authorization", "Bearer abc"}};
    auto r = common_http_get("http://u:p@127.0.0.1:" + port_text() + "/to-alt", params);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(echo_headers(r).contains("authorization"));
    ASSERT_EQ(fx->requests("alt", "GET").size(), 1u);
    EXPECT_FALSE(fx->requests("alt", "GET")[0]["headers"].contains("authorization"));

    // the same origin keeps them
    r = common_http_get(fx->url("/to-same"), params);
    EXPECT_EQ(echo_headers(r)["authorization"], "Bearer abc");

    // following with resolve
    fx->clear_log();
    params.resolve = [](const std::string &) { return std::string("127.0.0.1"); };
    r = common_http_get(fx->url("/to-alt"), params);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(echo_headers(r).contains("authorization"));
    EXPECT_EQ(fx->requests("http", "GET", "/to-alt")[0]["headers"]["authorization"], "Bearer abc");
}

TEST_F(HttpClient, CredentialsNeverGoOverPlainHttpToOtherHosts) {
    // 127.1 is not a local host by name, so it stands for any remote plain-HTTP server here
    env_scope env({{"HTTP_PROXY", fx->proxy_url()}});
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    common_http_get_params params;
    params.headers = {{"Authorization", "Bearer abc"}};
    const auto r = common_http_get("http://u:p@127.1:" + port_text() + "/echo", params);
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(echo_headers(r).contains("authorization"));
    EXPECT_FALSE(fx->requests("proxy", "GET")[0]["headers"].contains("authorization"));
    EXPECT_EQ(log.count("not sending credentials over plain HTTP"), 1u);
}

TEST_F(HttpClient, TlsTrustedPasses) {
    env_scope env({{"SSL_CERT_FILE", fx->ca_file()}});
    common_http_get_params params;
    params.headers = {{"Authorization", "Bearer over-tls"}};
    const auto r = common_http_get("https://localhost:" + port_text("tls") + "/echo", params);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(echo_headers(r)["authorization"], "Bearer over-tls");
    EXPECT_EQ(fx->requests("tls", "GET").size(), 1u);
}

TEST_F(HttpClient, TlsThroughAConnectTunnel) {
    env_scope env({{"SSL_CERT_FILE", fx->ca_file()}, {"HTTPS_PROXY", fx->proxy_url()}, {"HTTP_PROXY", "http://x"}});
    const auto r = common_http_get("https://127.1:" + port_text("tls") + "/echo");
    ASSERT_EQ(r.status, 200);
    const auto tunnel = fx->requests("proxy", "CONNECT");
    ASSERT_EQ(tunnel.size(), 1u);
    EXPECT_EQ(tunnel[0]["target"], "127.1:" + port_text("tls"));
    // the request itself travelled encrypted: the proxy saw no GET
    EXPECT_TRUE(fx->requests("proxy", "GET").empty());
    EXPECT_EQ(fx->requests("tls", "GET").size(), 1u);
}

TEST_F(HttpClient, TlsFailuresHappenBeforeTheRequest) {
    struct row {
        const char * name;
        std::string ca;
        std::string host;
    };
    const row cases[] = {
        {"untrusted certificate", fx->other_ca_file(), "localhost"},
        {"wrong host", fx->ca_file(), "127.0.0.1"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        fx->clear_log();
        env_scope env({{"SSL_CERT_FILE", c.ca}});
        auto cli = common_http_client("https://" + c.host + ":" + port_text("tls") + "/echo");
        const auto res = cli.client->Get(cli.parts.path);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), common_http_error::ssl_verification) << res.error_text();
        EXPECT_THROW(common_http_get("https://" + c.host + ":" + port_text("tls") + "/echo"), std::runtime_error);
        EXPECT_TRUE(fx->requests("tls", "").empty());
    }
}

TEST_F(HttpClient, HttpsToHttpRedirectIsRefused) {
    env_scope env({{"SSL_CERT_FILE", fx->ca_file()}});
    fx->route("/downgrade", {{"redirect", fx->url("/echo")}});
    const std::string url = "https://localhost:" + port_text("tls") + "/downgrade";
    auto cli = common_http_client(url);
    const auto res = cli.client->Get(cli.parts.path);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), common_http_error::redirect_refused);

    common_http_get_params params;
    params.resolve = [](const std::string &) { return std::string("127.0.0.1"); };
    EXPECT_THROW(common_http_get(url, params), std::runtime_error);
    EXPECT_TRUE(fx->requests("http", "GET", "/echo").empty());
}

TEST_F(HttpClient, StreamedGetAndHead) {
    env_scope env({});
    std::string data;
    for (int i = 0; i < 300000; i++) {
        data += (char) (i * 7 + i / 251);
    }
    fx->file("stream.bin", data);
    fx->route("/stream.bin", {{"file", "stream.bin"}, {"etag", "\"v1\""}, {"accept_ranges", "bytes"}});
    auto cli = common_http_client(fx->url("/stream.bin"));
    const auto head = cli.client->Head(cli.parts.path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("etag"), "\"v1\"");
    EXPECT_EQ(head->get_header_value("CONTENT-LENGTH"), std::to_string(data.size()));

    std::string got;
    int seen_status = 0;
    const auto res = cli.client->Get(
        cli.parts.path, {{"Range", "bytes=1000-"}},
        [&](const common_http_response & r) {
            seen_status = r.status;
            return true;
        },
        [&](const char * p, size_t n) {
            got.append(p, n);
            return true;
        });
    ASSERT_TRUE(res);
    EXPECT_EQ(seen_status, 206);
    EXPECT_EQ(got, data.substr(1000));

    // the response handler stops the transfer: no response
    const auto stopped = cli.client->Get(
        cli.parts.path, {}, [](const common_http_response &) { return false; },
        [](const char *, size_t) { return true; });
    EXPECT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), common_http_error::canceled);
}

TEST_F(HttpClient, ConnectionFailureHasNoResponse) {
    env_scope env({});
    // a port that was just closed
    int port = 0;
    {
        tarn_test::http_fixture other;
        port = other.port("http");
    }
    auto cli = common_http_client("http://127.0.0.1:" + std::to_string(port) + "/x");
    const auto res = cli.client->Get(cli.parts.path);
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), common_http_error::connection);
}

}   // namespace
