// The slot engine's audio input over the multimodal library's stream.
#include "server-mtmd-audio-stream.h"

#include "context/mtmd-context.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

// The library's streaming audio input as the slot engine steps it. A kind whose audio is a chat
// turn takes no prompt: the prompt's token rows then go out ahead of its first rows, so the
// recognition instructions still precede the audio.
class mtmd_server_audio_stream : public server_audio_stream {
public:
    mtmd_server_audio_stream(mtmd_audio_stream * s, std::vector<float> && lead, int32_t n_embd) :
        s_(s), lead_(std::move(lead)), n_embd_(n_embd) {}
    ~mtmd_server_audio_stream() override { mtmd_audio_stream_free(s_); }
    mtmd_server_audio_stream(const mtmd_server_audio_stream &) = delete;
    mtmd_server_audio_stream & operator=(const mtmd_server_audio_stream &) = delete;

    int32_t step(int32_t last_token) override {
        const int32_t n = mtmd_audio_stream_step(s_, last_token);
        embd_ = mtmd_audio_stream_get_embd(s_);
        if (n <= 0 || lead_.empty()) {
            return n;
        }
        out_ = std::move(lead_);
        lead_.clear();
        out_.insert(out_.end(), embd_, embd_ + (size_t) n * (size_t) n_embd_);
        embd_ = out_.data();
        return (int32_t) (out_.size() / (size_t) n_embd_);
    }
    int64_t n_consumed() const override { return mtmd_audio_stream_get_n_consumed(s_); }
    bool is_finished() const override { return finished_; }
    const float * embd() const override { return embd_; }
    void add_samples(const std::vector<float> & samples) override {
        mtmd_audio_stream_add_samples(s_, samples.data(), samples.size());
    }
    int32_t flush(bool final) override {
        const int32_t rc = mtmd_audio_stream_flush(s_, final);
        finished_ = finished_ || (final && rc == 0);
        return rc;
    }
    int64_t n_final() const override { return mtmd_audio_stream_get_n_final(s_); }

private:
    mtmd_audio_stream * s_;
    std::vector<float> lead_;   // prompt rows still to go out ahead of the audio
    int32_t n_embd_;
    std::vector<float> out_;
    const float * embd_ = nullptr;
    bool finished_ = false;
};

}   // namespace

std::unique_ptr<server_audio_stream> server_mtmd_audio_stream_open(mtmd_context * mctx,
                                                                   const std::vector<tarn_token> & prompt) {
    if (mctx == nullptr || !mtmd_support_audio_stream(mctx)) {
        return nullptr;
    }
    mtmd_audio_stream_params p = mtmd_audio_stream_params_default();
    // only lfm3a reads a prompt itself (its live mode)
    const bool own_prompt = mctx->model_a->proj_type == PROJECTOR_TYPE_LFM3A;
    std::vector<float> lead;
    if (own_prompt) {
        p.prompt_tokens = prompt.data();
        p.n_prompt_tokens = prompt.size();
    } else if (!prompt.empty()) {
        lead.resize(prompt.size() * (size_t) mctx->n_embd_text);
        tarn_model_copy_tok_embd_rows(mctx->text_model, prompt.data(), (uint32_t) prompt.size(), lead.data());
    }
    mtmd_audio_stream * s = mtmd_audio_stream_init(mctx, p);
    if (s == nullptr) {
        return nullptr;
    }
    return std::make_unique<mtmd_server_audio_stream>(s, std::move(lead), mctx->n_embd_text);
}
