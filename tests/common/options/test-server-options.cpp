// The server's option rows, given on the command line of a program that parses like the server
// and prints the resulting record: addresses, CORS, UI, tools, keys, time-outs, caching,
// endpoints, folders and router settings, with their refusals.
#include "options/arg.h"
#include "arg-cases.h"
#include "child-run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

tarn_test::child_result run_parse(const std::vector<std::string> & args,
                                  const std::map<std::string, std::string> & env = {}) {
    return tarn_test::run_arg_parse(args, env);
}

struct temp_dir {
    fs::path path;
    temp_dir() {
        char tmpl[] = "/tmp/server-options-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct row_case {
    std::vector<std::string> args;
    std::vector<std::string> record;   // parts the printed record must contain; empty: the parse fails
    std::string err;                   // part standard error must contain
    std::string not_err;               // text standard error must not contain

    row_case(std::vector<std::string> args, std::vector<std::string> record, std::string err,
             std::string not_err = "") :
        args(std::move(args)),
        record(std::move(record)), err(std::move(err)), not_err(std::move(not_err)) {}
};

void run_cases(const std::vector<row_case> & cases, const std::map<std::string, std::string> & env = {}) {
    for (const auto & c : cases) {
        std::string label;
        for (const auto & a : c.args) {
            label += "[" + a + "]";
        }
        const auto r = run_parse(c.args, env);
        if (c.record.empty()) {
            EXPECT_EQ(r.exit_code, 1) << label;
            EXPECT_EQ(r.out, "") << label;
        } else {
            ASSERT_EQ(r.exit_code, 0) << label << "\n" << r.err;
            for (const auto & part : c.record) {
                EXPECT_NE(r.out.find(part), std::string::npos) << label << " lacks " << part;
            }
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
        if (!c.not_err.empty()) {
            EXPECT_EQ(r.err.find(c.not_err), std::string::npos) << label << "\n" << r.err;
        }
    }
}

const std::string code40 = "0123456789abcdefghij0123456789ABCDEFGHIJ";

}   // namespace

TEST(ServerOptions, AddressesKeysCodesAndModes) {
    const std::string host_error = "error while handling argument \"--host\": --host requires at least one address\n";
    const std::string dashed = code40.substr(0, 10) + "-" + code40.substr(10, 10) + " - " + code40.substr(20);
    const std::string code39 = code40.substr(1);
    const std::string code41 = code40 + "x";
    run_cases({
        // hosts: trimmed pieces; a quoted piece keeps its comma
        {{"--host", " 127.0.0.1 , ::1 "}, {"\"hosts\":[\"127.0.0.1\",\"::1\"]"}, ""},
        {{"--host", "\"a,b\",c"}, {"\"hosts\":[\"a,b\",\"c\"]"}, ""},
        {{"--host", ","}, {}, host_error},
        {{"--host", ""}, {}, host_error},
        {{}, {"\"hosts\":[\"127.0.0.1\"]", "\"port\":9931,"}, ""},
        {{"--port", "8080", "--reuse-port", "--path", "/srv/www", "--api-prefix", "/v"},
         {"\"port\":8080,", "\"reuse_port\":true,", "\"path\":\"/srv/www\",", "\"api_prefix\":\"/v\","},
         ""},
        // keys add up over repeated rows; empty pieces are skipped
        {{"--api-key", "a,,b", "--api-key", "c"}, {"\"api_keys\":[\"a\",\"b\",\"c\"]"}, ""},
        // share codes: dashes and spaces removed; a wrong length quotes the length, never the code
        {{"--connect-code", dashed}, {"\"connect_code\":\"" + code40 + "\""}, ""},
        {{"--connect-code", code39}, {}, "error: invalid connect code (39 characters", code39},
        {{"--connect-code", code41}, {}, "error: invalid connect code (41 characters", code41},
        // reranking sets the rank pooling; embeddings alone leave pooling alone
        {{"--rerank"}, {"\"pooling\":4,", "\"embedding\":true,"}, ""},
        {{"--embedding"}, {"\"pooling\":-1,", "\"embedding\":true,"}, ""},
        {{"-to", "7", "--sse-ping-interval", "-1", "--threads-http", "3"},
         {"\"timeout_read\":7,", "\"timeout_write\":7,", "\"sse_ping_interval\":-1,", "\"threads_http\":3,"},
         ""},
        // request bodies: 128 MiB unless set, at least 1
        {{}, {"\"max_body_size\":128,"}, ""},
        {{"--max-body-size", "1"}, {"\"max_body_size\":1,"}, ""},
        {{"--max-body-size", "0"}, {}, "invalid value: must be at least 1"},
        {{"--no-cache-prompt", "--cache-reuse", "256", "--metrics", "--props", "--no-slots"},
         {"\"cache_prompt\":false,", "\"cache_reuse\":256,", "\"metrics\":true,", "\"props\":true,",
          "\"slots\":false,"},
         ""},
        {{"--models-dir", "/m", "--models-preset", "p.ini", "--models-max", "0", "--models-memory-margin", "512",
          "--no-models-autoload"},
         {"\"models_dir\":\"/m\",", "\"models_preset\":\"p.ini\",", "\"models_max\":0,",
          "\"models_memory_margin\":512,", "\"models_autoload\":false,"},
         ""},
        {{"--no-prefill-assistant", "-sps", " 0.5x", "--lora-init-without-apply", "--no-webui"},
         {"\"prefill_assistant\":false,", "\"slot_prompt_similarity\":0.5,", "\"lora_init_without_apply\":true,",
          "\"ui\":false,"},
         ""},
        {{"-sps", "x"}, {}, "invalid stof argument"},
        {{"-sps", "1e99"}, {}, "stof argument out of range"},
        // idle sleep: -1 or a positive number
        {{"--sleep-idle-seconds", "-1"}, {"\"sleep_idle_seconds\":-1,"}, ""},
        {{"--sleep-idle-seconds", "5"}, {"\"sleep_idle_seconds\":5,"}, ""},
        {{"--sleep-idle-seconds", "0"}, {}, "invalid value: cannot be 0 or less than -1"},
        {{"--sleep-idle-seconds", "-2"}, {}, "invalid value: cannot be 0 or less than -1"},
        // rows of other programs are not offered
        {{"--simple-io"}, {}, "error: invalid argument: --simple-io"},
        {{"--method", "pca"}, {}, "error: invalid argument: --method"},
    });
}

TEST(ServerOptions, CorsToolsAndAgent) {
    run_cases({
        // credentials are off by default, so the "*" default never comes with them
        {{}, {"\"cors_origins\":\"*\",", "\"cors_credentials\":false,", "\"cors_origins_set\":false,"}, ""},
        {{"--cors-credentials", "--cors-methods", "GET", "--cors-headers", "X-A"},
         {"\"cors_credentials\":true,", "\"cors_methods\":\"GET\",", "\"cors_headers\":\"X-A\","},
         ""},
        // tools limit CORS to localhost unless the origins were given, even as "*"
        {{"--tools", "all"},
         {"\"tools\":[\"all\"]", "\"cors_origins\":\"localhost\","},
         "using localhost as default CORS origin"},
        {{"--tools", "all", "--cors-origins", "*"}, {"\"cors_origins\":\"*\",", "\"cors_origins_set\":true,"}, ""},
        {{"--mcp-servers-json", "{}"}, {"\"cors_origins\":\"localhost\","}, ""},
        {{"--ui-mcp-proxy"}, {"\"ui_mcp_proxy\":true,", "\"cors_origins\":\"localhost\","}, ""},
        // tool names are stored as split, empty pieces kept
        {{"--tools", "read_file,,grep_search"}, {"\"tools\":[\"read_file\",\"\",\"grep_search\"]"}, ""},
        // the agent switch sets both; later rows win
        {{"--agent"}, {"\"tools\":[\"all\"]", "\"ui_mcp_proxy\":true,"}, ""},
        {{"--agent", "--tools", "read_file"}, {"\"tools\":[\"read_file\"]", "\"ui_mcp_proxy\":true,"}, ""},
        {{"--tools", "read_file", "--no-agent"},
         {"\"tools\":[]", "\"ui_mcp_proxy\":false,", "\"cors_origins\":\"*\","},
         ""},
        {{"-ag", "-no-ag"}, {"\"tools\":[]", "\"ui_mcp_proxy\":false,"}, ""},
    });
}

TEST(ServerOptions, FilesAndFolders) {
    temp_dir tmp;
    const std::string keys = (tmp.path / "keys.txt").string();
    {
        std::ofstream f(keys, std::ios::binary);
        f << "\r\n#x\r\n k\r\n";
    }
    const std::string ui = (tmp.path / "ui.json").string();
    {
        std::ofstream f(ui, std::ios::binary);
        f << "{\"file\":1}";
    }
    const std::string dir = (tmp.path / "slots").string();
    fs::create_directory(dir);
    const std::string missing = (tmp.path / "nothing").string();

    run_cases({
        // a key file adds its non-comment lines as they stand; CR LF ends are line ends
        {{"--api-key", "a", "--api-key-file", keys}, {"\"api_keys\":[\"a\",\" k\"]"}, ""},
        {{"--api-key-file", missing}, {}, "error: failed to open file '" + missing + "'"},
        // the later of the two UI settings rows wins
        {{"--ui-config", "{\"inline\":1}", "--ui-config-file", ui}, {"\"ui_config\":\"{\\\"file\\\":1}\","}, ""},
        {{"--ui-config-file", ui, "--webui-config", "{\"inline\":1}"}, {"\"ui_config\":\"{\\\"inline\\\":1}\","}, ""},
        // folder options end with a separator; a file or a missing folder is refused
        {{"--slot-save-path", dir}, {"\"slot_save_path\":\"" + dir + "/\","}, ""},
        {{"--slot-save-path", dir + "/"}, {"\"slot_save_path\":\"" + dir + "/\","}, ""},
        {{"--media-path", dir}, {"\"media_path\":\"" + dir + "/\","}, ""},
        {{"--slot-save-path", keys}, {}, "not a directory: " + keys + "\n"},
        {{"--media-path", missing}, {}, "not a directory: " + missing + "\n"},
    });
}

TEST(ServerOptions, EnvironmentMirrors) {
    run_cases({{{}, {"\"api_keys\":[\"e1\",\"e2\"]", "\"hosts\":[\"0.0.0.0\"]", "\"cors_credentials\":true,"}, ""}},
              {{"TARN_API_KEY", "e1,e2"}, {"TARN_ARG_HOST", "0.0.0.0"}, {"TARN_ARG_CORS_CREDENTIALS", "1"}});
    run_cases({{{}, {"\"cors_credentials\":false,"}, ""}},
              {{"TARN_ARG_CORS_CREDENTIALS", "1"}, {"TARN_ARG_NO_CORS_CREDENTIALS", "1"}});
}

TEST(ServerOptions, HelpShowsTheDefaults) {
    common_params params;
    const common_options_context ctx = common_options_build(params, COMMON_PROGRAM_SERVER, nullptr);
    std::map<std::string, std::string> help;
    for (const auto & opt : ctx.options) {
        help[opt.names.front()] = opt.help;
    }
    EXPECT_EQ(help.at("--host").find("(default: 127.0.0.1)\n(env: TARN_ARG_HOST)"), help.at("--host").size() - 41);
    EXPECT_NE(help.at("--cors-credentials").find("(default: disabled)"), std::string::npos);
    EXPECT_NE(help.at("--sleep-idle-seconds").find("(default: -1; -1 = disabled)"), std::string::npos);
    EXPECT_NE(help.at("-sps").find("(default: 0.10, 0.0 = disabled)\n"), std::string::npos);
    EXPECT_EQ(help.count("--media-path"), 1u);
    EXPECT_EQ(help.at("--media-path").find("(env:"), std::string::npos);
    EXPECT_EQ(help.count("--positive-file"), 0u);
    EXPECT_EQ(help.count("--simple-io"), 0u);
}
