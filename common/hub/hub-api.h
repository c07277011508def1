// The model hub's JSON API: an authenticated JSON GET, a repository's commit (recorded in the
// cache's refs) and its file list at that commit as cache records.
#pragma once

#include "hub-cache.h"
#include "base/json.h"

#include <string>
#include <vector>

// Whether a token has the form of a hub access token: 37 to 256 characters, two lower-case
// letters and "_", then only ASCII letters and digits.
bool common_hub_token_valid(const std::string & token);

// The parsed JSON of a 200 answer. Throws std::runtime_error "HTTPLIB failed: ..." without an
// answer, "GET failed (<status>): <message>" for another status, common_json_error for a body
// that is not JSON, and what the client throws for a malformed URL. A token of another form is
// not sent (warning).
common_json api_get(const std::string & url, const std::string & token);

// The commit of the "main" branch, else of the first valid branch, written to the repository's
// refs/<branch>; "" (logged) when none can be had.
std::string get_repo_commit(const std::string & repo, const std::string & token);

// The repository's files at its commit, in the API's order; empty or partial (logged) when the
// listing fails.
std::vector<common_hub_file> get_repo_files(const std::string & repo, const std::string & token);
