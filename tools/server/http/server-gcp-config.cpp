// The cloud prediction settings, in a unit of their own: the HTTP layer reads them at start-up
// without taking in the prediction handler and what it links.
#include "server-gcp-config.h"

#include <cstdlib>
#include <string>

// The value of an environment variable, with "" counting as unset.
static const char * env_value(const char * name) {
    const char * v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string get_env_route(const char * name, const std::string & def, bool leading_slash) {
    const char * v = env_value(name);
    if (!v) {
        return def;
    }
    std::string route = v;
    if (leading_slash && route[0] != '/') {
        route.insert(route.begin(), '/');
    }
    return route;
}

gcp_compat_config read_gcp_compat_config() {
    gcp_compat_config cfg;
    const char * mode = env_value("AIP_MODE");
    cfg.enabled = mode && std::string(mode) == "PREDICTION";
    cfg.health_route = get_env_route("AIP_HEALTH_ROUTE", "", true);
    cfg.predict_route = get_env_route("AIP_PREDICT_ROUTE", "/predict", true);
    if (const char * port = env_value("AIP_HTTP_PORT")) {
        cfg.port = std::stoi(port);
    }
    return cfg;
}
