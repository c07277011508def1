#pragma once
// Model files for the loader's tests: a temporary folder removed with its owner, metadata
// overrides, and a loader opened over files made with the NABF writer. Header-only: only programs
// linked with the model library use it.
#include "nabf-writer.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model-loader.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

class model_dir {
public:
    model_dir() {
        char tmpl[] = "/tmp/tarn-model-XXXXXX";
        const char * made = mkdtemp(tmpl);
        if (made == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        dir_ = made;
    }
    ~model_dir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    model_dir(const model_dir &) = delete;
    model_dir & operator=(const model_dir &) = delete;

    std::string path(const std::string & name) const { return dir_ + "/" + name; }

    std::string write(const nabf_writer & w, const std::string & name) const { return write_bytes(w.bytes(), name); }
    std::string write_bytes(const std::vector<uint8_t> & bytes, const std::string & name) const {
        const std::string p = path(name);
        if (!write_file(p, bytes)) {
            throw std::runtime_error("cannot write " + p);
        }
        return p;
    }

private:
    std::string dir_;
};

inline tarn_kv_override kv_override_int(const std::string & key, int64_t v) {
    tarn_kv_override o = {};
    o.tag = TARN_KV_OVERRIDE_TYPE_INT;
    strncpy(o.key, key.c_str(), sizeof(o.key) - 1);
    o.val_i64 = v;
    return o;
}

inline tarn_kv_override kv_override_float(const std::string & key, double v) {
    tarn_kv_override o = kv_override_int(key, 0);
    o.tag = TARN_KV_OVERRIDE_TYPE_FLOAT;
    o.val_f64 = v;
    return o;
}

inline tarn_kv_override kv_override_bool(const std::string & key, bool v) {
    tarn_kv_override o = kv_override_int(key, 0);
    o.tag = TARN_KV_OVERRIDE_TYPE_BOOL;
    o.val_bool = v;
    return o;
}

inline tarn_kv_override kv_override_str(const std::string & key, const std::string & v) {
    tarn_kv_override o = kv_override_int(key, 0);
    o.tag = TARN_KV_OVERRIDE_TYPE_STR;
    memset(o.val_str, 0, sizeof(o.val_str));
    strncpy(o.val_str, v.c_str(), sizeof(o.val_str) - 1);
    return o;
}

// A loader over a path and the caller's further files; load mode 0 reads without mappings.
inline std::unique_ptr<tarn_model_loader> open_model(const std::string & path,
                                                     const std::vector<std::string> & splits = {},
                                                     std::vector<tarn_kv_override> overrides = {},
                                                     int32_t load_mode = 0) {
    overrides.push_back(tarn_kv_override{});   // an empty key ends the list
    return std::make_unique<tarn_model_loader>(nullptr, nullptr, nullptr, path, splits, nullptr, load_mode, false,
                                               false, false, overrides.data(), nullptr);
}

// The message of the std::runtime_error that `fn` throws, or "(no error)".
template <typename F> std::string error_of(F && fn) {
    try {
        fn();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(no error)";
}

struct stand_in_model_free {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using stand_in_model_handle = std::unique_ptr<tarn_model, stand_in_model_free>;
struct stand_in_context_free {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using stand_in_context_handle = std::unique_ptr<tarn_context, stand_in_context_free>;

// Writes `w` to a temporary folder and loads it with default parameters, its log kept out of the
// test's output; null when the load fails.
inline stand_in_model_handle load_model_quietly(const nabf_writer & w) {
    model_dir dir;
    const std::string path = dir.write(w, "m.nabf");
    tarn_log_capture quiet;
    return stand_in_model_handle(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
}

}   // namespace tarn_test
