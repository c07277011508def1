/*
 * Resolves a Docker registry reference to a model file in the local cache.
 * common_docker_resolve_model drives the steps: the reference is parsed, a pull token is fetched,
 * the manifest is read with it, and the first NABF layer is downloaded by its digest. Offline, it
 * stops after working out the cache path and accepts only a file already there. Reference and
 * digest are checked before they enter a URL or a file name, and a failure while resolving is
 * logged and thrown on to the caller.
 */
#include "registry.h"

#include "base/common.h"
#include "download.h"
#include "http-client.h"
#include "base/json.h"
#include "base/log.h"

#include <cctype>
#include <cstdlib>
#include <regex>
#include <stdexcept>

static const char * const fn_resolve = "common_docker_resolve_model";

static std::string setting(const char * name, const char * fallback) {
    const char * v = std::getenv(name);
    // A variable set to an empty string counts as unset. Trailing slashes go because callers
    // append paths such as "/v2/", which would otherwise start with a double slash.
    std::string s = (v != nullptr && *v != '\0') ? v : fallback;
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

std::string common_docker_registry_endpoint() {
    return setting("TARN_REGISTRY_ENDPOINT", "https://registry-1.docker.io");
}

std::string common_docker_token_endpoint() { return setting("TARN_REGISTRY_TOKEN_ENDPOINT", "https://auth.docker.io"); }

std::string common_docker_registry_service() { return setting("TARN_REGISTRY_SERVICE", "registry.docker.io"); }

common_docker_ref common_docker_parse_ref(const std::string & reference) {
    common_docker_ref ref;
    // The first colon splits the reference: "smollm2" becomes repo "ai/smollm2" with tag "latest",
    // and "org/m:7b" becomes "org/m" with "7b". A reference with a host and port puts a slash into
    // the tag and is rejected below.
    const size_t colon = reference.find(':');
    ref.repo = reference.substr(0, colon);
    ref.tag = colon == std::string::npos ? "latest" : reference.substr(colon + 1);
    if (ref.repo.find('/') == std::string::npos) {
        ref.repo = "ai/" + ref.repo;
    }
    // Both parts become a URL path, a token scope and a file name: only the OCI grammar passes.
    static const std::regex repo_re("^[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*(/[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*)*$");
    static const std::regex tag_re("^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$");
    // Runs after the "ai/" prefix is added, so the prefix counts towards the 255 characters. Each
    // path piece starts and ends with a letter or digit, which rules out "..".
    if (ref.repo.size() > 255 || !std::regex_match(ref.repo, repo_re) || !std::regex_match(ref.tag, tag_re)) {
        throw std::runtime_error("Invalid Docker model reference: " + reference);
    }
    return ref;
}

static std::string body_text(const common_http_get_result & r) { return std::string(r.body.begin(), r.body.end()); }

std::string common_docker_get_token(const std::string & repo) {
    // repo goes into the query unescaped, so it has to come from common_docker_parse_ref.
    const std::string url = common_docker_token_endpoint() + "/token?service=" + common_docker_registry_service() +
                            "&scope=repository:" + repo + ":pull";
    const common_http_get_result r = common_http_get(url);
    if (r.status != 200) {
        throw std::runtime_error("Failed to get Docker registry token, HTTP code: " + std::to_string(r.status));
    }
    const common_json body = common_json::parse(body_text(r));
    if (!body.contains("token")) {
        throw std::runtime_error("Docker registry token response missing 'token' field");
    }
    return body.at("token").get<std::string>();
}

std::string common_docker_check_digest(const std::string & digest) {
    static const std::regex re("^sha256:([a-fA-F0-9]{64})$");
    if (!std::regex_match(digest, re)) {
        throw std::runtime_error("Invalid OCI digest format received in manifest: " + digest);
    }
    std::string out = digest;
    // Index 7 is the first digit after "sha256:". Lower case gives the hash one spelling for the
    // blob URL and for the expected hash.
    for (size_t i = 7; i < out.size(); ++i) {
        out[i] = (char) std::tolower((unsigned char) out[i]);
    }
    return out;
}

static bool layer_qualifies(const std::string & media_type) {
    return media_type == "application/vnd.docker.ai.nabf.v3" ||
           (media_type.size() > 3 && media_type.find("nabf") != std::string::npos);
}

static std::string local_file_name(const common_docker_ref & ref) {
    std::string name = ref.repo;
    for (char & c : name) {
        // Without slashes the name stays a single file of the cache folder: "ai/smollm2" with tag
        // "latest" gives "ai_smollm2_latest.nabf".
        if (c == '/') {
            c = '_';
        }
    }
    return name + "_" + ref.tag + ".nabf";
}

std::string common_docker_resolve_model(const std::string & reference, bool offline) {
    try {
        const common_docker_ref ref = common_docker_parse_ref(reference);
        LOG_INF("%s: Downloading Docker Model: %s:%s\n", fn_resolve, ref.repo.c_str(), ref.tag.c_str());
        const std::string path = common_cache_file_path(local_file_name(ref));
        if (offline) {
            // offline means no network: only a file a previous run left is used
            common_download_opts opts;
            opts.offline = true;
            // Status 304 stands for a cached file that is usable as it is; any other result is
            // treated as a missing file.
            if (common_download_file_single("", path, opts) != 304) {
                throw std::runtime_error("required file is not available in cache (offline mode): " + path);
            }
            return path;
        }
        const std::string token = common_docker_get_token(ref.repo);
        common_http_get_params params;
        params.headers.push_back({"Authorization", "Bearer " + token});
        params.headers.push_back({"Accept", "application/vnd.docker.distribution.manifest.v2+json,"
                                            "application/vnd.oci.image.manifest.v1+json"});
        const std::string base = common_docker_registry_endpoint() + "/v2/" + ref.repo;
        const common_http_get_result r = common_http_get(base + "/manifests/" + ref.tag, params);
        if (r.status != 200) {
            throw std::runtime_error("Failed to get Docker manifest, HTTP code: " + std::to_string(r.status));
        }
        const common_json manifest = common_json::parse(body_text(r));
        std::string taken;
        bool found = false;
        if (manifest.contains("layers")) {
            for (const auto & layer : manifest.at("layers")) {
                if (!layer.contains("mediaType")) {
                    continue;
                }
                // The first matching layer wins; if it has no digest, at() throws and the resolve
                // ends.
                if (layer_qualifies(layer.at("mediaType").get<std::string>())) {
                    taken = layer.at("digest").get<std::string>();
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            throw std::runtime_error("No NABF layer found in Docker manifest");
        }
        // Checked before use because the digest comes from the response and is about to become
        // part of a URL.
        const std::string digest = common_docker_check_digest(taken);
        LOG_DBG("%s: Using validated digest: %s\n", fn_resolve, digest.c_str());

        common_download_opts opts;
        opts.bearer_token = token;
        // the blob is hashed while it arrives and refused (deleted) when it differs from its digest
        opts.expected_sha256 = digest.substr(7);
        const int status = common_download_file_single(base + "/blobs/" + digest, path, opts);
        // The range includes 304, so a file already in the cache counts as success.
        if (status < 200 || status >= 400) {
            throw std::runtime_error("Failed to download Docker Model");
        }
        LOG_INF("%s: Downloaded Docker Model to: %s\n", fn_resolve, path.c_str());
        return path;
    } catch (const std::exception & e) {
        LOG_ERR("%s: Docker Model download failed: %s\n", fn_resolve, e.what());
        throw;
    }
}
