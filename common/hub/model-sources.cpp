/*
 * Turns the model sources in the parameters into local files in two calls.
 * common_params_fetch_model_meta derives from the program and the speculative types which extra
 * files to ask for and plans the hub repositories. common_params_download_models takes those
 * plans, settles which source supplies the draft model, collects the download tasks and runs them
 * as one batch. Paths from hub plans are written by the tasks' on_downloaded actions, which run in
 * task order after the batch. The other functions mostly map URLs to cache paths and keep the hub
 * token away from other hosts.
 */
#include "model-sources.h"

#include "runtime/build-info.h"
#include "base/common.h"
#include "http-client.h"
#include "base/log.h"
#include "registry.h"
#include "url.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

// Prefix of the model hub's access tokens.
static const char * const hub_token_prefix = "hf_";

bool common_speculative_types_unset(const common_params & params) {
    const auto & t = params.speculative.types;
    return t.size() == 1 && t[0] == COMMON_SPECULATIVE_TYPE_NONE;
}

static bool has_type(const common_params & params, std::initializer_list<common_speculative_type> types) {
    const auto & t = params.speculative.types;
    return std::any_of(t.begin(), t.end(), [&](common_speculative_type x) {
        return std::find(types.begin(), types.end(), x) != types.end();
    });
}

common_model_plans common_params_fetch_model_meta(const common_params & params, common_program_id program) {
    common_model_plans plans;
    common_download_opts & opts = plans.opts;
    opts.bearer_token = params.hf_token;
    opts.offline = params.offline;
    opts.callback = nullptr;
    const bool multimodal = program == COMMON_PROGRAM_MTMD || program == COMMON_PROGRAM_SERVER ||
                            program == COMMON_PROGRAM_CLI || program == COMMON_PROGRAM_TTS ||
                            program == COMMON_PROGRAM_DOWNLOAD;
    // A projector already named by path or URL takes precedence, so the repository's own is not
    // requested.
    opts.want_mmproj = multimodal && !params.no_mmproj && params.mmproj.path.empty() && params.mmproj.url.empty();
    opts.want_mtp = has_type(params, {COMMON_SPECULATIVE_TYPE_DRAFT_MTP});
    opts.want_eagle3 = has_type(params, {COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3});
    opts.want_dflash = has_type(params, {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2,
                                         COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR});
    opts.want_dspark = has_type(params, {COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK});

    if (!params.model.hf_repo.empty()) {
        plans.model = common_download_get_hf_plan(params.model, opts);
    }
    const common_model_source & draft = params.speculative.draft.model;
    if (!draft.hf_repo.empty()) {
        common_download_opts dopts = opts;
        // With no type chosen, each speculative kind is requested, because the sidecar that turns
        // up decides the type in common_params_download_models. The flags are set on a copy, so
        // plans.opts keeps the user's choice.
        if (common_speculative_types_unset(params)) {
            dopts.want_mtp = dopts.want_eagle3 = dopts.want_dflash = dopts.want_dspark = true;
        }
        plans.draft = common_download_get_hf_plan(draft, dopts);
    }
    return plans;
}

common_download_opts common_download_opts_for_url(const common_download_opts & opts, const std::string & url) {
    common_download_opts out = opts;
    bool keep = false;
    try {
        const parsed_url hub = parse_url(common_model_endpoint());
        const parsed_url target = parse_url(url);
        // Scheme, host and port all have to match the hub endpoint, so the same host over another
        // scheme or port loses the token. A token shorter than the prefix, or an empty one,
        // compares unequal and is cleared.
        keep = hub.scheme == target.scheme && hub.host == target.host && hub.port == target.port &&
               opts.bearer_token.compare(0, 3, hub_token_prefix) == 0;
    } catch (const std::exception &) {
        keep = false;
    }
    if (!keep) {
        out.bearer_token.clear();
    }
    return out;
}

std::string common_url_cache_path(const std::string & url) {
    // Fragment and query are cut before the last slash is looked for, since a slash inside them
    // would otherwise be taken as the separator: "dir/m.nabf?x=a/b#top" gives "m.nabf".
    std::string text = url.substr(0, url.find('#'));
    text = text.substr(0, text.find('?'));
    const size_t slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    // the name becomes a file of the cache directory: nothing that could leave it or name it
    const bool bad_char = std::any_of(name.begin(), name.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':';
    });
    if (name.empty() || name == "." || name == ".." || bad_char) {
        throw std::invalid_argument("cannot name a cache file after the URL: " + url);
    }
    return common_cache_file_path(name);
}

void common_model_source_default_path(common_model_source & source) {
    if (!source.url.empty() && source.path.empty()) {
        source.path = common_url_cache_path(source.url);
    }
}

std::vector<common_download_task> common_model_url_tasks(const common_model_source & source,
                                                         const common_download_opts & opts) {
    const common_download_opts o = common_download_opts_for_url(opts, source.url);
    const std::vector<std::string> names = common_split_file_names(source.url);
    std::vector<common_download_task> tasks;
    if (names.size() == 1) {
        common_download_task t;
        t.opts = o;
        t.url = names[0];
        t.path = source.path.empty() ? common_url_cache_path(source.url) : source.path;
        tasks.push_back(std::move(t));
        return tasks;
    }
    // For a split URL only the folder of source.path is used, and each part keeps its own name
    // from the URL: path "models/x.nabf" puts part 2 of 3 at "models/m-00002-of-00003.nabf". A
    // path without a slash means the current folder.
    std::string dir = ".";
    const size_t slash = source.path.rfind('/');
    if (slash != std::string::npos) {
        dir = source.path.substr(0, slash);
    }
    for (const std::string & name : names) {
        common_download_task t;
        t.opts = o;
        t.url = name;
        const std::string cache_path = common_url_cache_path(name);
        if (source.path.empty()) {
            t.path = cache_path;
        } else {
            const size_t s = cache_path.rfind('/');
            t.path = dir + "/" + (s == std::string::npos ? cache_path : cache_path.substr(s + 1));
        }
        tasks.push_back(std::move(t));
    }
    return tasks;
}

// The URL with its credentials hidden, for logs.
static std::string masked_url(const std::string & url) {
    try {
        return common_http_mask_url(parse_url(url));
    } catch (const std::exception &) {
        return "(invalid URL)";
    }
}

// Makes the planned file visible in its snapshot, unless the callback cancels first.
static std::string finalize_with(const common_hub_file & file, common_download_callback * cb) {
    // The predicate returns true to go on, so a null callback never cancels.
    return finalize_file(file, [cb]() { return !(cb != nullptr && cb->is_cancelled()); });
}

void common_download_tasks_add_files(const common_download_plan & plan, std::string * target,
                                     std::vector<common_download_task> & tasks, const common_download_opts & opts) {
    const std::string chosen = plan.model.path;
    for (const common_hub_file & f : plan.files) {
        common_download_task t = common_download_task_from_hub_file(f, opts);
        common_download_callback * cb = opts.callback;
        // The action runs after this function has returned, so it copies the file and the chosen
        // path. target stays a bare pointer, and the string behind it has to outlive the tasks.
        t.on_downloaded = [f, target, chosen, cb]() {
            const std::string path = finalize_with(f, cb);
            if (f.path == chosen) {
                *target = path;
            }
        };
        tasks.push_back(std::move(t));
    }
}

void common_params_download_models(const common_model_plans & plans, common_params & params,
                                   common_download_callback * callback) {
    common_download_opts s = plans.opts;
    s.callback = callback;

    common_model_source & model = params.model;
    common_model_source & draft = params.speculative.draft.model;
    common_model_source & mmproj = params.mmproj;
    common_model_source_default_path(model);
    common_model_source_default_path(mmproj);
    common_model_source_default_path(draft);

    std::vector<common_download_task> tasks;
    // A Docker source wins over model.url and is resolved at once, outside the batch, so its
    // failure ends the call before any batch download starts.
    if (!model.docker_repo.empty()) {
        const std::string path = common_docker_resolve_model(model.docker_repo, params.offline);
        model.url = path;
        model.path = path;
    } else if (!model.url.empty()) {
        std::vector<common_download_task> url_tasks = common_model_url_tasks(model, s);
        // model.path moves to the first part only after the batch; for a split URL that part's
        // name can differ from the path the user gave.
        const std::string first = url_tasks.front().path;
        url_tasks.front().on_downloaded = [&model, first]() { model.path = first; };
        tasks.insert(tasks.end(), url_tasks.begin(), url_tasks.end());
    }
    if (!mmproj.url.empty()) {
        common_download_task t;
        t.opts = common_download_opts_for_url(s, mmproj.url);
        t.url = mmproj.url;
        t.path = mmproj.path;
        tasks.push_back(std::move(t));
    }
    // Tracks whether the draft model already has a source. The order of precedence is the draft
    // URL, sidecars of the draft repository, that repository's model files, then sidecars of the
    // main model's repository.
    bool draft_done = false;
    if (!draft.url.empty()) {
        common_download_task t;
        t.opts = common_download_opts_for_url(s, draft.url);
        t.url = draft.url;
        t.path = draft.path;
        tasks.push_back(std::move(t));
        draft_done = true;
    }

    common_download_plan dp = plans.draft;   // its sidecars are narrowed below
    // A draft file named explicitly is the draft itself, so the repository's sidecars must not
    // displace it.
    if (!draft.hf_file.empty()) {
        dp.mtp = dp.eagle3 = dp.dflash = dp.dspark = common_hub_file{};
    }
    auto present = [](const common_hub_file & f) { return !f.local_path.empty(); };
    if (common_speculative_types_unset(params)) {
        auto & types = params.speculative.types;
        // With the type left open, the first kind found in this order becomes the type, and the
        // ones after it are cleared so that only one sidecar is downloaded. Types set by the user
        // leave the plan as it is.
        if (present(dp.mtp)) {
            types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
            dp.dspark = dp.dflash = dp.eagle3 = common_hub_file{};
        } else if (present(dp.dspark)) {
            types = {COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK};
            dp.dflash = dp.eagle3 = common_hub_file{};
        } else if (present(dp.dflash)) {
            types = {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH};
            dp.eagle3 = common_hub_file{};
        } else if (present(dp.eagle3)) {
            types = {COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3};
        }
    }
    // Asked again because a sidecar found above has already set the type. Otherwise the draft file
    // itself is inspected, and an empty answer leaves the types unset.
    if (common_speculative_types_unset(params) && !draft.path.empty()) {
        std::vector<common_speculative_type> detected = common_speculative_types_from_nabf(draft.path);
        if (!detected.empty()) {
            params.speculative.types = detected;
        }
    }

    // A sidecar task sets the draft path when `only_if` allows it at the time the action runs.
    auto add_sidecar = [&](const common_hub_file & f, std::function<bool()> only_if) {
        common_download_task t = common_download_task_from_hub_file(f, s);
        t.on_downloaded = [f, callback, &draft, only_if]() {
            const std::string path = finalize_with(f, callback);
            if (only_if()) {
                draft.path = path;
            }
        };
        tasks.push_back(std::move(t));
    };
    const bool sidecars = present(dp.mtp) || present(dp.dflash) || present(dp.eagle3) || present(dp.dspark);
    if (!draft_done) {
        for (const common_hub_file * f : {&dp.mtp, &dp.dflash, &dp.eagle3, &dp.dspark}) {
            if (present(*f)) {
                // Read when the action runs, not now: the first sidecar fills draft.path, and
                // later ones find it taken and are only finalized.
                add_sidecar(*f, [&draft]() { return draft.path.empty(); });
            }
        }
    }
    draft_done = draft_done || sidecars;
    if (!dp.files.empty() && !draft_done) {
        common_download_tasks_add_files(dp, &draft.path, tasks, s);
        draft_done = true;
    }

    const common_download_plan & mp = plans.model;
    if (!mp.files.empty()) {
        common_download_tasks_add_files(mp, &model.path, tasks, s);
    }
    if (present(mp.mmproj)) {
        common_download_task t = common_download_task_from_hub_file(mp.mmproj, s);
        const common_hub_file f = mp.mmproj;
        t.on_downloaded = [f, callback, &mmproj]() { mmproj.path = finalize_with(f, callback); };
        tasks.push_back(std::move(t));
    }
    if (!draft_done) {
        for (const common_hub_file * f : {&mp.mtp, &mp.dflash, &mp.eagle3, &mp.dspark}) {
            if (present(*f)) {
                add_sidecar(*f, [&draft]() {
                    // Sidecars of the main repository serve only when the user named no draft of
                    // their own; a draft URL is already excluded by draft_done.
                    return draft.hf_repo.empty() && draft.docker_repo.empty() && draft.path.empty();
                });
            }
        }
    }
    if (present(mp.preset)) {
        common_download_task t = common_download_task_from_hub_file(mp.preset, s);
        const common_hub_file f = mp.preset;
        t.on_downloaded = [f, callback, &params]() {
            // the repository stays the preset's mark, so the preset is read through the allow-list
            params.models_preset_hf_repo = params.model.hf_repo;
            params.models_preset = finalize_with(f, callback);
            // hf_repo may be cleared only after it was copied to models_preset_hf_repo above.
            params.model.path.clear();
            params.model.hf_repo.clear();
            params.model.docker_repo.clear();
        };
        tasks.push_back(std::move(t));
    }

    if (!params.offline) {
        std::vector<common_download_task> kept;
        std::unordered_set<std::string> seen;
        for (const common_download_task & t : tasks) {
            // Two sources can share a destination, for example when main and draft name the same
            // file, and parallel downloads must not write one file twice. The first task is kept
            // for the transfer.
            if (seen.insert(t.path).second) {
                LOG_DBG("download task: %s -> %s\n", masked_url(t.url).c_str(), t.path.c_str());
                kept.push_back(t);
            }
        }
        common_download_tasks_run(kept);
    }
    // This walks tasks, not kept, so a dropped duplicate still sets its path. Offline, the actions
    // run as well, without any transfer before them. Task order decides which sidecar claims
    // draft.path.
    for (const common_download_task & t : tasks) {
        if (t.on_downloaded) {
            t.on_downloaded();
        }
    }
}
