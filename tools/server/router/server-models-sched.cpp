// The router's load scheduler over the model registry: count and memory limits, per-device
// calibration and accounting, the least-recently-used eviction, the join queue of waiting
// requests and the measurement children; plus the memory breakdowns' JSON forms.
#include "server-models-sched.h"

#include "runtime/memory-breakdown.h"
#include "nabla.h"
#include "base/server-log.h"
#include "server-models.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

// ---- breakdowns ----

static const char * memory_status_to_string(int32_t status) {
    switch (status) {
        case SERVER_MODEL_MEMORY_UNMEASURED: return "unmeasured";
        case SERVER_MODEL_MEMORY_MEASURING: return "measuring";
        case SERVER_MODEL_MEMORY_MEASURED: return "measured";
        case SERVER_MODEL_MEMORY_FAILED: return "failed";
        default: return "unknown";
    }
}

// Counts only what the model takes on the row; total and free describe the device and stay out of
// the sum.
static uint64_t row_need(const server_memory_device & row) { return row.model + row.context + row.compute; }

// Only compute devices with a known size take part in calibration, accounting and the limits.
static bool row_counts(const server_memory_device & row) { return row.kind == "device" && row.total != 0; }

// Host and buffer type rows go out without "total" and "free"; memory_breakdown_from_json reads
// the missing members back as 0.
common_json memory_breakdown_to_json(const server_memory_breakdown & b) {
    common_json devices = common_json::array();
    for (const server_memory_device & row : b.devices) {
        common_json d = common_json::object();
        d["kind"] = row.kind;
        d["name"] = row.name;
        d["model"] = row.model;
        d["context"] = row.context;
        d["compute"] = row.compute;
        if (row.kind == "device") {
            d["total"] = row.total;
            d["free"] = row.free;
        }
        devices.push_back(std::move(d));
    }
    common_json out = common_json::object();
    out["n_ctx"] = b.n_ctx;
    out["devices"] = std::move(devices);
    return out;
}

// A size of the report: a whole number from 0 to T's largest. The conversion of a number beyond
// T's range is undefined, and a negative one would wrap round to a huge size.
template <typename T> static bool whole_size(const common_json & v, T * out) {
    // A non-negative integer is compared as uint64_t, so for a 32-bit T the value 4294967296 is
    // refused. *out is written even then, so a caller must not use it after a false return.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        *out = (T) u;
        return u <= (uint64_t) std::numeric_limits<T>::max();
    }
    if (!v.is_number_float()) {
        return false;   // a negative integer
    }
    // A whole float such as 4096.0 is accepted, while 0.5 fails the floor test. The limit is
    // written as "below max + 1" because the largest uint64_t has no exact double: it rounds to
    // 2^64, and d must stay strictly below that for the cast to be defined. The negated form also
    // turns away NaN, for which both comparisons are false.
    const double d = v.get<double>();
    if (!(d >= 0.0 && d < (double) std::numeric_limits<T>::max() + 1.0) || d != std::floor(d)) {
        return false;
    }
    *out = (T) d;
    return true;
}

server_memory_breakdown memory_breakdown_from_json(const common_json & j) {
    // Throws on every call, so the code after each check may rely on what was checked. Nothing
    // partial reaches the caller, since the result is a local until the return.
    auto fail = [](const char * what) { throw std::runtime_error(std::string("memory breakdown: ") + what); };
    if (!j.is_object()) {
        fail("not an object");
    }
    server_memory_breakdown out;
    if (!j.contains("n_ctx") || !j.at("n_ctx").is_number()) {
        fail("\"n_ctx\" must be a number");
    }
    if (!whole_size(j.at("n_ctx"), &out.n_ctx)) {
        fail("\"n_ctx\" must be a whole number from 0 to 4294967295");
    }
    if (!j.contains("devices") || !j.at("devices").is_array()) {
        fail("\"devices\" must be an array");
    }
    for (const auto & d : j.at("devices")) {
        if (!d.is_object()) {
            fail("a device row is not an object");
        }
        for (const char * key : {"kind", "name"}) {
            if (!d.contains(key) || !d.at(key).is_string()) {
                fail("\"kind\" and \"name\" must be strings");
            }
        }
        for (const char * key : {"model", "context", "compute"}) {
            if (!d.contains(key) || !d.at(key).is_number()) {
                fail("\"model\", \"context\" and \"compute\" must be numbers");
            }
        }
        server_memory_device row;
        row.kind = d.at("kind").get<std::string>();
        row.name = d.at("name").get<std::string>();
        if (!whole_size(d.at("model"), &row.model) || !whole_size(d.at("context"), &row.context) ||
            !whole_size(d.at("compute"), &row.compute)) {
            fail("\"model\", \"context\" and \"compute\" must be whole numbers of bytes");
        }
        // Both are optional, as only device rows carry them. A device row without "total" gets 0,
        // and row_counts then leaves it out of calibration, accounting and limits.
        row.total = json_value_or_default(d, "total", (uint64_t) 0);
        row.free = json_value_or_default(d, "free", (uint64_t) 0);
        out.devices.push_back(row);
    }
    return out;
}

// Copies the rows in their given order. A kind outside the three cases keeps an empty string,
// which row_counts does not take for a device, so such a row is reported but never limits a load.
server_memory_breakdown memory_breakdown_from_data(uint32_t n_ctx, const std::vector<common_memory_row> & rows) {
    server_memory_breakdown out;
    out.n_ctx = n_ctx;
    for (const common_memory_row & r : rows) {
        server_memory_device row;
        switch (r.kind) {
            case COMMON_MEMORY_ROW_DEVICE: row.kind = "device"; break;
            case COMMON_MEMORY_ROW_HOST: row.kind = "host"; break;
            case COMMON_MEMORY_ROW_BUFFER_TYPE: row.kind = "buffer_type"; break;
            default: break;
        }
        row.name = r.name;
        row.total = r.total;
        row.free = r.free;
        row.model = r.model;
        row.context = r.context;
        row.compute = r.compute;
        out.devices.push_back(row);
    }
    return out;
}

common_json model_memory_to_json(const server_model_memory & m) {
    // An absent breakdown becomes an explicit null, so the three members are present whatever the
    // status.
    auto opt = [](const std::optional<server_memory_breakdown> & b) {
        return b ? memory_breakdown_to_json(*b) : common_json(nullptr);
    };
    common_json out = common_json::object();
    out["status"] = memory_status_to_string(m.status);
    out["min"] = opt(m.min);
    out["max"] = opt(m.max);
    out["effective"] = opt(m.effective);
    return out;
}

// ---- helpers ----

void server_models_sched::check_lock(const lock_t & lk) const {
    // Owning some lock is not enough: it must be a lock on the registry's own mutex, which guards
    // the state read and changed by the callers.
    NABLA_ASSERT(lk.owns_lock() && lk.mutex() == &models.mutex);
}

// A margin of 0 or less turns off measuring and the memory check together; the count limit of
// below_models_max still applies.
bool server_models_sched::memory_limits_enabled() const { return models.base_params.models_memory_margin > 0; }

static int64_t margin_bytes(const server_models & models) {
    // The margin is in MiB. It is widened before the multiplication because 4096 MiB is already
    // 4294967296 bytes, one more than 32 bits can hold.
    return (int64_t) models.base_params.models_memory_margin * ((int64_t) 1 << 20);
}

// Reads the registry, so the mutex must be held. A name no longer registered sends nothing.
void server_models_sched::send_memory_event(const std::string & name) {
    auto it = models.models.find(name);
    if (it != models.models.end()) {
        models.notify_sse("model_memory", name, model_memory_to_json(it->second.meta.memory));
    }
}

// ---- accounting ----

int64_t server_models_sched::available(const std::string & device) const {
    // Starts from the device total, takes off the external use and then the accounted bytes of
    // every model. With a total of 24 GiB, 2 GiB external and models at 9 and 3 GiB, 10 GiB
    // remain. The result can be negative when the accounts exceed the device. A device that was
    // never calibrated is unknown, not full, and gets INT64_MAX.
    auto cal = calibration.find(device);
    if (cal == calibration.end()) {
        return INT64_MAX;
    }
    int64_t avail = cal->second.total - cal->second.external;
    for (const auto & u : usage) {
        auto d = u.second.find(device);
        if (d != u.second.end()) {
            avail -= (int64_t) d->second;
        }
    }
    return avail;
}

// Works out how much of each device is used by something outside the accounts. `name` is the
// running model that sent the report, or empty when the report does not come from an accounted
// instance. The figure replaces the previous one, so the latest report decides.
void server_models_sched::calibrate(const server_memory_breakdown & b, const std::string & name) {
    for (const server_memory_device & row : b.devices) {
        if (!row_counts(row)) {
            continue;
        }
        int64_t others = 0;
        for (const auto & u : usage) {
            // The reporting model is left out here because its fresh figures are added as `own`;
            // counting its usage entry too would subtract it twice.
            if (!name.empty() && u.first == name) {
                continue;
            }
            auto d = u.second.find(row.name);
            if (d != u.second.end()) {
                others += (int64_t) d->second;
            }
        }
        const int64_t own = name.empty() ? 0 : (int64_t) row_need(row);
        device_calibration & cal = calibration[row.name];
        cal.total = (int64_t) row.total;
        // With total 24, free 10, own 3 and others 9 GiB, external is 24 - 10 - 3 - 9 = 2 GiB.
        // Accounts may be larger than what is really in use, for example for a model still
        // loading, so a negative result is raised to 0; otherwise available would exceed the
        // device total.
        cal.external = std::max<int64_t>(0, (int64_t) row.total - (int64_t) row.free - own - others);
        SRV_LOG_AS(LOG_DBG, "calibrate", "device %s: total=%lld MiB, external=%lld MiB, available=%lld MiB\n",
                   row.name.c_str(), (long long) (cal.total / (1 << 20)), (long long) (cal.external / (1 << 20)),
                   (long long) (available(row.name) / (1 << 20)));
    }
}

// Books the model's bytes per device once. An existing entry is left as it is, so a caller with
// newer figures must erase the entry first, as on_model_loaded does.
void server_models_sched::account(const std::string & name) {
    auto it = models.models.find(name);
    if (it == models.models.end() || usage.count(name) != 0) {
        return;
    }
    const server_model_memory & mem = it->second.meta.memory;
    // The running instance's own report is preferred. Before there is one, the need at the
    // smallest context stands in; with neither, the model goes unaccounted.
    const std::optional<server_memory_breakdown> & source = mem.effective ? mem.effective : mem.min;
    if (!source) {
        return;
    }
    std::map<std::string, uint64_t> & per_device = usage[name];
    for (const server_memory_device & row : source->devices) {
        if (row_counts(row)) {
            per_device[row.name] = row_need(row);
        }
    }
}

// Bytes missing per device for the model at its smallest context; an empty map means it fits or
// nothing is known about it. The model's own usage entry is not set aside, so a call after reserve
// would count the model twice.
std::map<std::string, uint64_t> server_models_sched::shortfalls(const std::string & name) const {
    std::map<std::string, uint64_t> out;
    auto it = models.models.find(name);
    if (it == models.models.end() || !it->second.meta.memory.min) {
        return out;
    }
    const int64_t margin = margin_bytes(models);
    for (const server_memory_device & row : it->second.meta.memory.min->devices) {
        // A device without calibration is skipped, which also keeps the INT64_MAX of available out
        // of the sum below.
        if (!row_counts(row) || calibration.count(row.name) == 0) {
            continue;
        }
        // With 6 GiB available, a margin of 1 GiB and a need of 7 GiB, room is 5 GiB and the
        // shortfall 2 GiB. Room may be negative, which is why the comparison is signed.
        const int64_t room = available(row.name) - margin;
        const int64_t need = (int64_t) row_need(row);
        if (need > room) {
            out[row.name] = (uint64_t) (need - room);
        }
    }
    return out;
}

// Tells whether one more model may become active: with a maximum of 4, three active models pass
// and four do not. A maximum of 0 or less means no count limit.
bool server_models_sched::below_models_max() const {
    const int32_t max = models.base_params.models_max;
    if (max <= 0) {
        return true;
    }
    int32_t active = 0;
    for (const auto & e : models.models) {
        active += e.second.meta.is_active() ? 1 : 0;
    }
    return active < max;
}

// Returns an empty name when no model may be evicted. A candidate must be loaded or sleeping,
// serve no request and not be stopping already. A model in the join queue is passed over as well,
// since requests are waiting for it.
std::string server_models_sched::pick_lru() const {
    std::string best;
    int64_t best_time = 0;
    for (const auto & e : models.models) {
        const server_model_instance & inst = e.second;
        const int32_t status = inst.meta.status;
        if (inst.active_requests != 0 ||
            (status != SERVER_MODEL_STATUS_LOADED && status != SERVER_MODEL_STATUS_SLEEPING) ||
            models.stopping.count(e.first) != 0 ||
            std::any_of(join_queue.begin(), join_queue.end(),
                        [&](const join_entry & j) { return j.name == e.first; })) {
            continue;
        }
        // strictly smaller: on equal times the first name wins (the map is in name order)
        if (best.empty() || inst.meta.last_used < best_time) {
            best = e.first;
            best_time = inst.meta.last_used;
        }
    }
    return best;
}

// Combines the count limit and the memory limit for a load of `name`. The count is tested first,
// so true may mean either; a caller that needs to tell them apart must call below_models_max
// itself.
bool server_models_sched::limits_exceeded(lock_t & lk, const std::string & name, bool log) {
    check_lock(lk);
    if (!below_models_max()) {
        return true;
    }
    if (!memory_limits_enabled()) {
        return false;
    }
    const std::map<std::string, uint64_t> shorts = shortfalls(name);
    if (shorts.empty()) {
        return false;
    }
    const bool any_active = std::any_of(models.models.begin(), models.models.end(),
                                        [](const auto & e) { return e.second.meta.is_active(); });
    if (log) {
        for (const auto & s : shorts) {
            if (any_active) {
                SRV_LOG_AS(LOG_DBG, "limits_exceeded", "model name=%s is short by %zu MiB on %s\n", name.c_str(),
                           (size_t) (s.second >> 20), s.first.c_str());
            } else {
                SRV_LOG_AS(LOG_WRN, "limits_exceeded",
                           "model name=%s is projected to be short by %zu MiB on %s with nothing else loaded, "
                           "loading anyway\n",
                           name.c_str(), (size_t) (s.second >> 20), s.first.c_str());
            }
        }
    }
    // With no active model there is nothing to evict, so a shortage is only logged and the load
    // goes ahead. Otherwise a model larger than the device's free memory could never be tried.
    return any_active;
}

void server_models_sched::reserve(lock_t & lk, const std::string & name) {
    check_lock(lk);
    account(name);
}

void server_models_sched::on_model_loaded(lock_t & lk, const std::string & name,
                                          const std::optional<server_memory_breakdown> & reported) {
    check_lock(lk);
    auto it = models.models.find(name);
    if (!memory_limits_enabled() || it == models.models.end()) {
        return;
    }
    if (!reported) {
        // Without a report, a reservation made before the load stays; if there was none, the model
        // is booked from its stored figures.
        account(name);
        return;
    }
    server_model_memory & mem = it->second.meta.memory;
    mem.effective = reported;
    // The entry must go first, because account does nothing for a model that already has one and
    // the estimate from `min` would stay in place of the reported figures.
    usage.erase(name);
    account(name);
    calibrate(*reported, name);
    // a failed measurement gets one more chance once the model has shown it can load
    if (mem.status == SERVER_MODEL_MEMORY_FAILED && mem.attempts < 2) {
        // request_measurement accepts unmeasured models only, so the status is set back first.
        // `attempts` counts children that were started, so after a second one has failed the model
        // stays failed.
        mem.status = SERVER_MODEL_MEMORY_UNMEASURED;
        request_measurement(lk, name, false);
    }
}

void server_models_sched::release_usage(lock_t & lk, const std::string & name) {
    check_lock(lk);
    usage.erase(name);
}

void server_models_sched::on_model_unloaded(lock_t & lk, const std::string & name) {
    check_lock(lk);
    usage.erase(name);
    auto it = models.models.find(name);
    if (it != models.models.end()) {
        // The instance's figures end with it, so the next reservation falls back to `min`.
        // release_usage, in contrast, drops only the booking.
        it->second.meta.memory.effective.reset();
    }
}

// ---- making room ----

static bool measurement_settled(const server_models & models, const std::string & name) {
    // A model removed from the registry counts as settled; a waiter in make_room would otherwise
    // have nothing left to wake it.
    auto it = models.models.find(name);
    if (it == models.models.end()) {
        return true;
    }
    const int32_t s = it->second.meta.memory.status;
    return s == SERVER_MODEL_MEMORY_MEASURED || s == SERVER_MODEL_MEMORY_FAILED;
}

void server_models_sched::make_room(const std::string & name) {
    if (memory_limits_enabled()) {
        lock_t lk(models.mutex);
        // Urgent puts the model at the head of the queue, but a measurement already running is not
        // interrupted. Waiting releases the mutex, so handle_measured and on_measure_exit can take
        // it and settle the status.
        request_measurement(lk, name, true);
        if (!measurement_settled(models, name)) {
            SRV_LOG_AS(LOG_INF, "make_room", "waiting for the memory measurement of model name=%s\n", name.c_str());
            // no time limit here: the measurement child's own limit ends every measurement
            models.cv.wait(lk, [&] { return measurement_settled(models, name); });
        }
    }
    // Each round removes at most one model and then judges the limits again from the start,
    // because the registry may have changed while the mutex was free. The victim is picked under
    // the lock but unloaded after the inner block has released it.
    for (;;) {
        std::string victim;
        {
            lock_t lk(models.mutex);
            if (!limits_exceeded(lk, name, true)) {
                return;
            }
            victim = pick_lru();
        }
        if (victim.empty()) {
            return;   // the load refuses itself
        }
        SRV_LOG_AS(LOG_INF, "make_room", "limits reached, removing LRU name=%s\n", victim.c_str());
        models.unload(victim);
        lock_t lk(models.mutex);
        // Going round again before the victim is unloaded would find the limits still exceeded and
        // pick a further victim. A victim that has left the registry counts as gone.
        models.cv.wait(lk, [&] {
            auto it = models.models.find(victim);
            return it == models.models.end() || it->second.meta.status == SERVER_MODEL_STATUS_UNLOADED;
        });
    }
}

// ---- join queue ----

void server_models_sched::join(lock_t & lk, const std::string & name) {
    check_lock(lk);
    for (join_entry & e : join_queue) {
        if (e.name == name) {
            ++e.waiting;
            SRV_LOG_AS(LOG_INF, "join", "request for name=%s joined the queue, %d waiting\n", name.c_str(), e.waiting);
            return;
        }
    }
    join_queue.push_back({name, 1, false});
    SRV_LOG_AS(LOG_INF, "join", "request for name=%s queued at position %zu\n", name.c_str(), join_queue.size());
}

void server_models_sched::leave(lock_t & lk, const std::string & name) {
    check_lock(lk);
    for (auto it = join_queue.begin(); it != join_queue.end(); ++it) {
        if (it->name == name) {
            // The entry, with its admission, goes when the last waiter leaves, which lets the next
            // model reach the front. The loop must end here because erase invalidates the
            // iterator.
            if (--it->waiting <= 0) {
                join_queue.erase(it);
            }
            return;
        }
    }
}

bool server_models_sched::try_admit(lock_t & lk, const std::string & name) {
    check_lock(lk);
    // An entry already admitted is refused, so of several requests waiting for the same model only
    // one gets to load it.
    if (join_queue.empty() || join_queue.front().name != name || join_queue.front().admitted || !below_models_max()) {
        return false;
    }
    // short on memory: admitted only when an idle model can make room
    if (memory_limits_enabled() && limits_exceeded(lk, name, false) && pick_lru().empty()) {
        return false;
    }
    join_queue.front().admitted = true;
    return true;
}

void server_models_sched::unadmit(lock_t & lk, const std::string & name, bool load_went_through) {
    check_lock(lk);
    // After a successful load the admission stays until the waiters have left. After a failed one
    // it is withdrawn, so that another waiter can be admitted and try again.
    if (load_went_through) {
        return;
    }
    for (join_entry & e : join_queue) {
        if (e.name == name) {
            e.admitted = false;
            return;
        }
    }
}

void server_models_sched::tick(lock_t & lk) {
    check_lock(lk);
    const int32_t max = models.base_params.models_max;
    // Only the count limit is served here. Without one, room for queued models comes from
    // make_room alone.
    if (max <= 0 || join_queue.empty()) {
        return;
    }
    int64_t loaded = 0;
    int64_t leaving = 0;
    for (const auto & e : models.models) {
        if (e.second.meta.is_active()) {
            ++loaded;
            leaving += models.stopping.count(e.first) != 0 ? 1 : 0;
        }
    }
    int64_t waiting = 0;
    int64_t pending = 0;
    for (const join_entry & j : join_queue) {
        if (!j.admitted) {
            ++waiting;
            continue;
        }
        // An admitted model that is not active yet is missing from `loaded`, though it will take a
        // place. Without `pending`, that place would be promised a second time.
        auto it = models.models.find(j.name);
        if (it != models.models.end() && !it->second.meta.is_active()) {
            ++pending;
        }
    }
    // With a maximum of 4, four loaded of which one is stopping, none pending and two waiting,
    // free is 4 - 0 - 4 + 1 = 1. That is one short of two, so one idle model is stopped. The stop
    // counts at once through ++free, while try_admit still waits for below_models_max to agree.
    int64_t free = (int64_t) max - pending - loaded + leaving;
    while (free < waiting) {
        const std::string victim = pick_lru();
        if (victim.empty()) {
            break;
        }
        SRV_LOG_AS(LOG_INF, "tick", "evicting idle LRU name=%s for a queued request\n", victim.c_str());
        models.request_stop(victim, true);
        ++free;
    }
}

// ---- measurements ----

void server_models_sched::request_measurement(lock_t & lk, const std::string & name, bool urgent) {
    check_lock(lk);
    if (!memory_limits_enabled()) {
        return;
    }
    auto it = models.models.find(name);
    if (it == models.models.end() || it->second.meta.memory.status != SERVER_MODEL_MEMORY_UNMEASURED) {
        return;
    }
    auto queued = std::find(measure_queue.begin(), measure_queue.end(), name);
    if (queued != measure_queue.end()) {
        if (!urgent) {
            return;
        }
        measure_queue.erase(queued);
    }
    if (urgent) {
        measure_queue.push_front(name);
    } else {
        measure_queue.push_back(name);
    }
    measure_next();
}

void server_models_sched::measure_all(lock_t & lk) {
    check_lock(lk);
    // The names are copied first, so the registry is not being iterated while request_measurement
    // starts a child.
    std::vector<std::string> names;
    for (const auto & e : models.models) {
        names.push_back(e.first);
    }
    for (const std::string & name : names) {
        request_measurement(lk, name, false);
    }
}

void server_models_sched::measure_next() {
    // One child at a time. on_measure_exit clears the process and calls this again, which keeps
    // the queue moving.
    if (measuring_process) {
        return;
    }
    // Goes on until a child has started or the queue is empty. The status is tested again because
    // the model may have been removed or settled since it was queued.
    while (!measure_queue.empty()) {
        const std::string name = measure_queue.front();
        measure_queue.pop_front();
        auto it = models.models.find(name);
        if (it == models.models.end() || it->second.meta.memory.status != SERVER_MODEL_MEMORY_UNMEASURED) {
            continue;
        }
        server_model_meta & meta = it->second.meta;
        std::vector<std::string> args = meta.args;
        args.push_back("--offline");
        // the instances' base environment without the router's key or a child token: a measure
        // child answers no request
        std::vector<std::string> env = models.base_environment;
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [](const std::string & e) {
                                     // The lengths include the equals sign, so only these exact
                                     // variables are removed and not longer names that begin the
                                     // same way. They must be kept in step with the strings.
                                     return e.compare(0, 13, "TARN_API_KEY=") == 0 ||
                                            e.compare(0, 24, "TARN_SERVER_CHILD_TOKEN=") == 0;
                                 }),
                  env.end());
        std::vector<std::string> secrets;
        meta.preset.to_args("", &secrets);
        // Each entry is split at its first equals sign, so a value may contain more of them:
        // "A=b=c" sets A to "b=c".
        for (const std::string & s : secrets) {
            env_set(env, s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
        }
        env_set(env, "TARN_SERVER_ROUTER_PORT", std::to_string(models.base_params.port));
        env_set(env, "TARN_SERVER_CHILD_ROLE", "measure");

        auto process = std::make_shared<server_subproc>();
        if (!subprocess_create(process->proc, args, SUBPROCESS_OPTION_NO_WINDOW, env)) {
            SRV_LOG_AS(LOG_ERR, "measure_next", "failed to spawn measure process for model name=%s\n", name.c_str());
            // A child that never started is not counted in `attempts`, and the loop moves on to
            // the next queued model.
            meta.memory.status = SERVER_MODEL_MEMORY_FAILED;
            continue;
        }
        SRV_LOG_AS(LOG_INF, "measure_next", "measuring memory for model name=%s\n", name.c_str());
        meta.memory.status = SERVER_MODEL_MEMORY_MEASURING;
        meta.memory.attempts += 1;
        measuring = name;
        // Recorded before the watch begins, because on_measure_exit ignores a process that is not
        // the recorded one.
        measuring_process = process;
        models.watch_child(name, process, 3 /* measure */, 0, measure_timeout_seconds);
        return;
    }
}

// Stores the child's report and settles the model's status, which ends the wait in make_room.
// `measuring_process` stays set, so the next measurement starts only when this child has exited.
void server_models_sched::handle_measured(const std::string & name, const common_json & payload) {
    lock_t lk(models.mutex);
    auto it = models.models.find(name);
    if (it == models.models.end()) {
        return;
    }
    server_model_memory & mem = it->second.meta.memory;
    const std::string result = json_value_or_default(payload, "result", std::string());
    if (result == "measured") {
        try {
            // Both breakdowns are parsed into locals before either is stored, so a bad "max"
            // cannot leave a new "min" beside an old one. A missing member throws as well and ends
            // in the same handler.
            server_memory_breakdown min = memory_breakdown_from_json(payload.at("min"));
            server_memory_breakdown max = memory_breakdown_from_json(payload.at("max"));
            mem.min = std::move(min);
            mem.max = std::move(max);
            mem.status = SERVER_MODEL_MEMORY_MEASURED;
        } catch (const std::exception & e) {
            SRV_LOG_AS(LOG_ERR, "handle_measured", "malformed memory measurement for model name=%s: %s\n", name.c_str(),
                       e.what());
            mem.min.reset();
            mem.max.reset();
            mem.status = SERVER_MODEL_MEMORY_FAILED;
        }
        if (mem.status == SERVER_MODEL_MEMORY_MEASURED) {
            // The empty name means the measured model has no share of its own in the device's use,
            // so all booked models count as others.
            calibrate(*mem.max, "");
            const auto & lo = mem.min->devices;
            const auto & hi = mem.max->devices;
            for (size_t i = 0; i < lo.size() && i < hi.size(); ++i) {
                // Rows are paired by position, and a pair is logged only when both name the same
                // device.
                if (lo[i].kind != "device" || lo[i].name != hi[i].name) {
                    continue;
                }
                SRV_LOG_AS(LOG_INF, "handle_measured",
                           "model name=%s needs on %s: %zu MiB at n_ctx=%u (min), %zu MiB at n_ctx=%u (max), %zu MiB "
                           "free\n",
                           name.c_str(), hi[i].name.c_str(), (size_t) (row_need(lo[i]) >> 20), mem.min->n_ctx,
                           (size_t) (row_need(hi[i]) >> 20), mem.max->n_ctx, (size_t) (hi[i].free >> 20));
            }
        }
    } else {
        const std::string error = json_value_or_default(payload, "error", std::string("unknown error"));
        SRV_LOG_AS(LOG_WRN, "handle_measured", "measuring memory for model name=%s failed: %s\n", name.c_str(),
                   error.c_str());
        // a failed report leaves no figures behind, whatever an earlier report said
        mem.min.reset();
        mem.max.reset();
        mem.status = SERVER_MODEL_MEMORY_FAILED;
    }
    send_memory_event(name);
    models.cv.notify_all();
}

void server_models_sched::on_measure_exit(const std::string & name, const std::shared_ptr<server_subproc> & process,
                                          int status) {
    lock_t lk(models.mutex);
    // Comparing the process, not the name, keeps a late exit from clearing the record of a newer
    // child for the same model.
    if (!process || process != measuring_process) {
        return;
    }
    measuring.clear();
    measuring_process.reset();
    auto it = models.models.find(name);
    // Still measuring means that the child ended without a report. After a report the status is
    // already settled and must not be overwritten by the exit.
    if (it != models.models.end() && it->second.meta.memory.status == SERVER_MODEL_MEMORY_MEASURING) {
        SRV_LOG_AS(LOG_WRN, "on_measure_exit",
                   "measure process for model name=%s exited with status %d before reporting, memory limits will not "
                   "apply to it\n",
                   name.c_str(), status);
        it->second.meta.memory.status = SERVER_MODEL_MEMORY_FAILED;
        send_memory_event(name);
    }
    // The mutex is held until the return, so woken waiters also see the statuses that measure_next
    // sets. The process was reset above because measure_next does nothing while one is recorded.
    models.cv.notify_all();
    measure_next();
}

void server_models_sched::cancel_measurements(lock_t & lk) {
    check_lock(lk);
    // Emptied before the child is stopped, so that the measure_next call on its exit finds nothing
    // to start.
    measure_queue.clear();
    if (measuring_process) {
        SRV_LOG_AS(LOG_INF, "cancel_measurements", "stopping measure process for model name=%s\n", measuring.c_str());
        std::lock_guard<std::mutex> plock(measuring_process->mtx);
        // Once a child is reaped, its process id may belong to another process, so the flag is
        // tested under the process's own lock. The record is not cleared here: is_measuring stays
        // true until on_measure_exit has run.
        if (!measuring_process->reaped) {
            subprocess_terminate(measuring_process->proc);
        }
    }
}

bool server_models_sched::is_measuring(lock_t & lk) const {
    check_lock(lk);
    return measuring_process != nullptr;
}
