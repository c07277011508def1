/*
 * Turns hub API answers into cache records for a repository's files. Work runs from get_repo_files
 * to get_repo_commit, and both fetch through api_get, which reports failure by throwing; the two
 * callers catch that, log it and return what they have. The commit found first then fixes the
 * listing URL, the snapshot folder and the download URLs, so the records agree even if the branch
 * moves meanwhile. Names, commits and object ids from the server are checked before they become
 * parts of cache paths.
 */
#include "hub-api.h"

#include "runtime/build-info.h"
#include "base/common.h"
#include "http-client.h"
#include "base/log.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

bool common_hub_token_valid(const std::string & token) {
    // Must come first: the checks below index characters 0 to 2 and start iterating at offset 3.
    // The shortest accepted token is 3 prefix characters plus 34 letters or digits.
    if (token.size() < 37 || token.size() > 256) {
        return false;
    }
    // The casts matter because the cctype functions have undefined behaviour for negative char
    // values.
    if (!std::islower((unsigned char) token[0]) || !std::islower((unsigned char) token[1]) || token[2] != '_') {
        return false;
    }
    return std::all_of(token.begin() + 3, token.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

common_json api_get(const std::string & url, const std::string & token) {
    auto cli = common_http_client(url);
    common_http_headers headers = {
        {"User-Agent", common_http_user_agent()},
        {"Accept", "application/json"},
    };
    // An empty token means an anonymous request and gives no warning. A malformed one is left out
    // too, but the request still goes ahead, and the warning does not print the token.
    if (common_hub_token_valid(token)) {
        headers.emplace_back("Authorization", "Bearer " + token);
    } else if (!token.empty()) {
        LOG_WRN("%s: invalid token, authentication disabled\n", __func__);
    }
    const auto res = cli.client->Get(cli.parts.path, headers);
    if (!res) {
        throw std::runtime_error("HTTPLIB failed: " + res.error_text());
    }
    if (res->status == 200) {
        return common_json::parse(res->body);
    }
    std::string message = res->body;
    // This parse has its own try so that a body that isn't JSON still ends in the status error
    // below, not in a JSON error. JSON without a string "error" leaves the whole body as the
    // message.
    try {
        const common_json j = common_json::parse(res->body);
        if (j.is_object() && j.contains("error") && j["error"].is_string()) {
            message = j["error"].get<std::string>();
        }
    } catch (...) {
        // a plain-text body is the message itself
    }
    throw std::runtime_error("GET failed (" + std::to_string(res->status) + "): " + message);
}

static bool is_commit(const std::string & s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

static bool is_string_member(const common_json & obj, const char * name) {
    // The order matters: the key is looked up only once it is known to exist.
    return obj.contains(name) && obj[name].is_string();
}

// A name that stays inside the folder and names something below it (not the folder itself).
static bool names_entry_inside(const fs::path & folder, const std::string & name) {
    if (name.empty() || !common_hub_path_inside(folder, name)) {
        return false;
    }
    // Two comparisons are needed because lexically_normal keeps a trailing separator. For folder
    // "refs" and name ".", the joined path becomes "refs/", which differs from "refs" but equals
    // the second form.
    return (folder / name).lexically_normal() != folder.lexically_normal() &&
           (folder / name).lexically_normal() != (folder / "").lexically_normal();
}

std::string get_repo_commit(const std::string & repo, const std::string & token) {
    try {
        const common_json j = api_get(common_model_endpoint() + "api/models/" + repo + "/refs", token);
        if (!j.is_object() || !j.contains("branches") || !j["branches"].is_array()) {
            LOG_WRN("%s: missing 'branches' for '%s'\n", __func__, repo.c_str());
            return "";
        }
        const fs::path refs = common_hub_repo_dir(repo) / "refs";
        std::string branch;
        std::string commit;
        for (const auto & b : j["branches"]) {
            if (!b.is_object() || !is_string_member(b, "name") || !is_string_member(b, "targetCommit")) {
                continue;
            }
            const std::string name = b["name"].get<std::string>();
            const std::string target = b["targetCommit"].get<std::string>();
            if (!is_commit(target)) {
                LOG_WRN("%s: skip invalid commit: %s\n", __func__, target.c_str());
                continue;
            }
            if (!names_entry_inside(refs, name)) {
                LOG_WRN("%s: skip invalid branch: %s\n", __func__, name.c_str());
                continue;
            }
            // "main" wins wherever it stands, so the scan can stop. For dev, test, main the result
            // is main; for dev, test it is dev, since later names don't replace the first.
            if (name == "main") {
                branch = name;
                commit = target;
                break;
            }
            if (branch.empty()) {
                branch = name;
                commit = target;
            }
        }
        if (branch.empty()) {
            LOG_WRN("%s: no valid branch for '%s'\n", __func__, repo.c_str());
            return "";
        }
        // Still inside the try, so an exception while writing the ref makes the result "" even
        // though the commit was found.
        common_write_file_atomic((refs / branch).string(), commit);
        return commit;
    } catch (const common_json_error & e) {
        LOG_ERR("%s: JSON error: %s\n", __func__, e.what());
    } catch (const std::exception & e) {
        LOG_ERR("%s: error: %s\n", __func__, e.what());
    }
    return "";
}

std::vector<common_hub_file> get_repo_files(const std::string & repo, const std::string & token) {
    std::vector<common_hub_file> files;
    if (!common_hub_repo_valid(repo)) {
        LOG_WRN("%s: invalid repository: %s\n", __func__, repo.c_str());
        return files;
    }
    const std::string commit = get_repo_commit(repo, token);
    if (commit.empty()) {
        LOG_WRN("%s: failed to resolve commit for %s\n", __func__, repo.c_str());
        return files;
    }
    // Paths are appended without a separator, so the endpoint has to end in "/".
    const std::string endpoint = common_model_endpoint();
    const fs::path repo_dir = common_hub_repo_dir(repo);
    const fs::path blobs = repo_dir / "blobs";
    const fs::path snapshot = repo_dir / "snapshots" / commit;
    try {
        const common_json j = api_get(endpoint + "api/models/" + repo + "/tree/" + commit + "?recursive=true", token);
        if (!j.is_array()) {
            LOG_WRN("%s: response is not an array for '%s'\n", __func__, repo.c_str());
            return files;
        }
        for (const auto & e : j) {
            if (!e.is_object() || !is_string_member(e, "type") || e["type"].get<std::string>() != "file" ||
                !is_string_member(e, "path")) {
                continue;
            }
            const std::string path = e["path"].get<std::string>();
            if (!names_entry_inside(snapshot, path)) {
                LOG_WRN("%s: skip invalid path: %s\n", __func__, path.c_str());
                continue;
            }
            std::string oid;
            // When an "lfs" object is present, only its oid counts. If that is missing, oid stays
            // empty and the entry's own oid is not used instead.
            if (e.contains("lfs") && e["lfs"].is_object()) {
                if (is_string_member(e["lfs"], "oid")) {
                    oid = e["lfs"]["oid"].get<std::string>();
                }
            } else if (is_string_member(e, "oid")) {
                oid = e["oid"].get<std::string>();
            }
            // An empty oid passes: the file is still listed, just without a blob path.
            if (!oid.empty() && !common_hub_oid_valid(oid)) {
                LOG_WRN("%s: skip invalid oid: %s\n", __func__, oid.c_str());
                continue;
            }
            common_hub_file f;
            f.path = path;
            f.url = endpoint + repo + "/resolve/" + commit + "/" + url_encode_path(path);
            f.final_path = (snapshot / path).string();
            // With an oid and no snapshot file yet, local_path is blobs/<oid>. If the snapshot
            // file exists, or there is no oid to name a blob, it equals final_path.
            f.local_path = (!oid.empty() && !fs::exists(f.final_path)) ? (blobs / oid).string() : f.final_path;
            f.oid = oid;
            f.repo = repo;
            files.push_back(std::move(f));
        }
    } catch (const common_json_error & e) {
        LOG_ERR("%s: JSON error: %s\n", __func__, e.what());
    } catch (const std::exception & e) {
        LOG_ERR("%s: error: %s\n", __func__, e.what());
    }
    return files;
}
