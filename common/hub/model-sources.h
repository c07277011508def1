// The models named in the parameters (main, draft, projector) turned into local files before
// loading: hub repositories are planned first, then every file is downloaded in one parallel
// batch and the parameters' paths are rewritten once the whole batch succeeded.
#pragma once

#include "params/common-params.h"
#include "download-tasks.h"
#include "hub-plan.h"

#include <string>
#include <vector>

struct common_model_plans {
    common_download_plan model;   // main model's hub repository; empty when none is named
    common_download_plan draft;   // draft model's hub repository; empty when none is named
    common_download_opts opts;    // what every download of the batch starts from
};

// Lists the hub repositories of the main and draft sources and chooses their files; downloads no
// model file. Throws std::invalid_argument for a malformed repository name.
common_model_plans common_params_fetch_model_meta(const common_params & params, common_program_id program);

// Downloads everything the plans and the sources' URLs name (nothing when offline), then sets
// model.path, mmproj.path and speculative.draft.model.path to local files. The plans, params and
// callback must stay alive during the call. Throws on the first failure, with no plan path set.
void common_params_download_models(const common_model_plans & plans, common_params & params,
                                   common_download_callback * callback);

// The download tasks of a source's URL: every part of a split URL, else the URL alone.
std::vector<common_download_task> common_model_url_tasks(const common_model_source & source,
                                                         const common_download_opts & opts);

// A copy of opts whose bearer token is kept only for the hub endpoint and a token of the hub's form.
common_download_opts common_download_opts_for_url(const common_download_opts & opts, const std::string & url);

// The cache file a URL downloads to, named by its last path component. Throws
// std::invalid_argument when that component is no usable file name.
std::string common_url_cache_path(const std::string & url);

// A source with a URL and no path gets the URL's cache path.
void common_model_source_default_path(common_model_source & source);

// Whether the speculative types are exactly {none}.
bool common_speculative_types_unset(const common_params & params);

// One task per file of the plan; the file the plan chose as its model also sets *target to its
// finalized path, the others are only finalized.
void common_download_tasks_add_files(const common_download_plan & plan, std::string * target,
                                     std::vector<common_download_task> & tasks, const common_download_opts & opts);
