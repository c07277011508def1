// The spectral core of the log-mel spectrogram as a graph on the projector's scheduler: the power
// spectrum of every frame by the real FFT in one node whose frames the CPU backend's threads share,
// then the mel projection of all frames as one product, the floor and the logarithm.
#include "mtmd-audio-mel.h"
#include "base/mtmd-log.h"

#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "nabla-custom.h"
#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Chunks bound the graph's buffers.
constexpr int64_t LOG_MEL_CHUNK_FRAMES = 8192;
// The 32-bit float precision hint of a product's source.
constexpr int32_t PREC_F32 = 10;

void set_cpu_threads(nabla_backend_sched_t sched, int32_t n_threads) {
    const int n = nabla_backend_sched_get_n_backends(sched);
    if (n < 1) {
        return;
    }
    nabla_backend_t cpu = nabla_backend_sched_get_backend(sched, n - 1);
    nabla_backend_dev_t dev = cpu ? nabla_backend_get_device(cpu) : nullptr;
    nabla_backend_reg_t reg = dev ? nabla_backend_dev_backend_reg(dev) : nullptr;
    auto * set_n_threads =
        reg ? (nabla_backend_set_n_threads_t) nabla_backend_reg_get_proc_address(reg, "nabla_backend_set_n_threads")
            : nullptr;
    if (set_n_threads != nullptr) {
        set_n_threads(cpu, std::max(1, n_threads));
    }
}

// What the power-spectrum node reads: the caller's samples in place (the node runs on the CPU, so
// they need no copy into the graph), the window and the transform's tables.
struct power_spectrum {
    const float * samples = nullptr;
    const mtmd_audio_cache * cache = nullptr;
    const float * window = nullptr;
    int64_t frame_size = 0;
    int64_t n_bins = 0;
    int64_t hop = 0;
};

// The CPU compute of the power-spectrum node: thread ith of nth takes its run of frames, each
// windowed into the thread's buffers (sized once per thread, not per frame) and transformed by
// the real FFT, and writes re^2 + im^2 of its bins as one row of the result.
void power_spectrum_rows(nabla_tensor * dst, int ith, int nth, void * userdata) {
    const power_spectrum & ps = *(const power_spectrum *) userdata;
    const int64_t F = ps.frame_size;
    const int64_t B = ps.n_bins;
    const int64_t n = dst->ne[1];
    const int64_t f0 = n * ith / nth;
    const int64_t f1 = n * (ith + 1) / nth;
    if (f1 <= f0) {
        return;
    }
    thread_local std::vector<float> in;
    thread_local std::vector<float> spectrum;
    in.resize((size_t) (2 * F));
    spectrum.resize((size_t) (6 * F));
    const float * samples = ps.samples;
    for (int64_t t = f0; t < f1; ++t) {
        const float * fr = samples + t * ps.hop;
        for (int64_t j = 0; j < F; ++j) {
            in[(size_t) j] = fr[j] * ps.window[j];
        }
        fft_real(*ps.cache, in.data(), (int) F, spectrum.data());
        float * row = (float *) ((char *) dst->data + t * dst->nb[1]);
        for (int64_t k = 0; k < B; ++k) {
            const float re = spectrum[2 * (size_t) k];
            const float im = spectrum[2 * (size_t) k + 1];
            row[k] = re * re + im * im;
        }
    }
}

// Where the bands of a chunk go: the caller's band-major matrix of n_len frames, from frame s.
struct band_rows {
    float * out = nullptr;
    int64_t n_len = 0;
    int64_t s = 0;
};

// The CPU compute of the node that writes the chunk's [n_mel, n] frame-major result band-major
// straight into the caller's matrix (in place of a transposed copy and a download of every band):
// thread ith of nth takes its run of bands.
void write_band_rows(nabla_tensor * dst, int ith, int nth, void * userdata) {
    const band_rows & br = *(const band_rows *) userdata;
    const nabla_tensor * src = dst->src[0];
    const int64_t n_mel = src->ne[0];
    const int64_t n = src->ne[1];
    const int64_t m0 = n_mel * ith / nth;
    const int64_t m1 = n_mel * (ith + 1) / nth;
    const char * base = (const char *) src->data;
    for (int64_t m = m0; m < m1; ++m) {
        float * row = br.out + m * br.n_len + br.s;
        for (int64_t t = 0; t < n; ++t) {
            row[t] = *(const float *) (base + t * src->nb[1] + m * src->nb[0]);
        }
    }
}

struct context_deleter {
    void operator()(nabla_context * ctx) const { nabla_free(ctx); }
};

}   // namespace

bool mtmd_audio_log_mel(const mtmd_log_mel_params & params, const float * signal, const float * window, int64_t n_len,
                        float * out) {
    const char * func = "mtmd_audio_log_mel";
    NABLA_ASSERT(params.cache != nullptr && params.sched != nullptr);
    const mtmd_audio_cache & cache = *params.cache;
    const int64_t B = params.n_fft_bins;
    const int64_t F = 2 * B - 2;
    const int64_t n_mel = params.n_mel;
    const int64_t hop = params.hop_length;
    NABLA_ASSERT(B > 1 && n_mel > 0 && hop > 0);
    const std::vector<float> & filters = cache.filters.data;
    NABLA_ASSERT(filters.size() == (size_t) (n_mel * B));
    const int64_t frame_size = F;
    NABLA_ASSERT(cache.cos_vals.size() == (size_t) frame_size && cache.sin_vals.size() == (size_t) frame_size);
    if (n_len <= 0) {
        return true;
    }
    set_cpu_threads(params.sched, params.n_threads);

    power_spectrum spec;
    spec.cache = &cache;
    spec.window = window;
    spec.frame_size = F;
    spec.n_bins = B;
    spec.hop = hop;
    const float inv_ln10 = 1.0f / logf(10.0f);
    band_rows bands;

    for (int64_t s = 0; s < n_len; s += LOG_MEL_CHUNK_FRAMES) {
        const int64_t n = std::min(n_len - s, LOG_MEL_CHUNK_FRAMES);
        nabla_init_params ip = {};
        ip.mem_size = 32 * nabla_tensor_overhead() + nabla_graph_overhead();
        ip.mem_buffer = nullptr;
        ip.no_alloc = true;
        std::unique_ptr<nabla_context, context_deleter> ctx(nabla_init(ip));
        NABLA_ASSERT(ctx != nullptr);
        nabla_context * c = ctx.get();

        nabla_tensor * t_filters = nabla_new_tensor_2d(c, NABLA_TYPE_F32, B, n_mel);
        nabla_set_name(t_filters, "filters");
        nabla_set_input(t_filters);

        // [B, n]: re^2 + im^2 of every frame's bins, the frames shared among the backend's threads
        spec.samples = signal + s * hop;
        nabla_tensor * power =
            nabla_custom_4d(c, NABLA_TYPE_F32, B, n, 1, 1, nullptr, 0, power_spectrum_rows, -1, &spec);
        if (params.spec_floor > 0.0f) {
            power = nabla_clamp(c, power, params.spec_floor, std::numeric_limits<float>::max());
        }
        if (params.magnitude) {
            power = nabla_sqrt(c, power);
        }
        // bands as the product's rows ([n_mel, n], frame-major): the bank is the better-shaped side
        nabla_tensor * mel = nabla_mul_mat(c, t_filters, power);
        nabla_set_src_prec(mel, PREC_F32, 1);
        if (params.log_add_floor) {
            mel = nabla_scale_bias(c, mel, 1.0f, params.log_floor);
        } else {
            mel = nabla_clamp(c, mel, params.log_floor, std::numeric_limits<float>::max());
        }
        nabla_tensor * result = nabla_log(c, mel);
        if (!params.natural_log) {
            result = nabla_scale(c, result, inv_ln10);
        }
        // band-major into the caller's matrix; the node's own one value is never read
        bands.out = out;
        bands.n_len = n_len;
        bands.s = s;
        nabla_tensor * band_args[1] = {result};
        result = nabla_custom_4d(c, NABLA_TYPE_F32, 1, 1, 1, 1, band_args, 1, write_band_rows, -1, &bands);
        nabla_set_output(result);
        nabla_cgraph * gf = nabla_new_graph(c);
        nabla_graph_expand(gf, result);

        nabla_backend_sched_reset(params.sched);
        if (!nabla_backend_sched_alloc_graph(params.sched, gf)) {
            MTMD_LOG_ERROR("%s: failed to allocate compute graph\n", func);
            return false;
        }
        nabla_backend_tensor_set(t_filters, filters.data(), 0, nabla_nbytes(t_filters));
        const nabla_status status = nabla_backend_sched_graph_compute(params.sched, gf);
        if (status != NABLA_STATUS_SUCCESS) {
            MTMD_LOG_ERROR("%s: nabla_backend_sched_graph_compute failed with error %d\n", func, (int) status);
            return false;
        }
    }
    return true;
}
