// Models published as image layers of an OCI container registry: an anonymous pull token, the
// image manifest, the model layer and its digest-checked blob in the cache directory.
//
// Settings (environment): TARN_REGISTRY_ENDPOINT (registry, requests go to "/v2/"),
// TARN_REGISTRY_TOKEN_ENDPOINT (token service, requests go to "/token") and
// TARN_REGISTRY_SERVICE (the token request's service name); a public registry when unset.
#pragma once

#include <string>

struct common_docker_ref {
    std::string repo;   // "ai/" added when the reference has no "/"
    std::string tag;    // "latest" when the reference has none
};

// Splits "namespace/name:tag" at its first ":". Throws std::runtime_error "Invalid Docker model
// reference: ..." unless repository and tag follow the OCI reference grammar.
common_docker_ref common_docker_parse_ref(const std::string & reference);

std::string common_docker_registry_endpoint();
std::string common_docker_token_endpoint();
std::string common_docker_registry_service();

// The local path of the model file, downloaded unless offline (then only a cached file is used).
// Throws std::runtime_error (or common_json_error) after logging the failure.
std::string common_docker_resolve_model(const std::string & reference, bool offline = false);

// An anonymous pull token for the repository.
std::string common_docker_get_token(const std::string & repo);

// "sha256:" and 64 hexadecimal digits, returned with the digits in lower case; throws otherwise.
std::string common_docker_check_digest(const std::string & digest);
