// The state of one tensor load of a projector model: hands out the model's tensors by file name
// and reads small tensors straight from the file into host vectors.
#pragma once

#include "mtmd-model.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

class mtmd_tensor_loader {
public:
    // Opens the loader's file for reading; throws std::runtime_error when it cannot.
    mtmd_tensor_loader(mtmd_model_loader & loader, mtmd_model & model, nabla_backend_buffer_type_t buft);
    ~mtmd_tensor_loader();
    mtmd_tensor_loader(const mtmd_tensor_loader &) = delete;
    mtmd_tensor_loader & operator=(const mtmd_tensor_loader &) = delete;

    // The model tensor twin of the file tensor `name`, created in the model's data context and
    // queued for reading; null for an absent optional tensor. A name is handed out once.
    nabla_tensor * request_tensor(const std::string & name, bool required = false);
    // request_tensor of a required tensor: its absence fails the load, naming it.
    nabla_tensor * require(const std::string & name) { return request_tensor(name, true); }
    // As request_tensor, required only when both `cond` and `required` hold.
    nabla_tensor * request_tensor_if(bool cond, const std::string & name, bool required);
    bool has_tensor(const std::string & name) const;

    // Host copies of f32 file tensors, no model tensor made.
    std::vector<float> read_f32_vector(const std::string & name);
    float read_f32_scalar(const std::string & name, float def);
    void read_f32_matrix(const std::string & name, std::vector<float> & out, int64_t ne0, int64_t ne1);
    const nabla_tensor * read_f32_2d(const std::string & name, std::vector<float> & out);

    // Allocates the weights buffer and, unless no_alloc, reads every requested tensor.
    void load_data(bool no_alloc);

    const std::vector<nabla_tensor *> & load_list() const { return load_list_; }
    const nabf_context * file() const { return loader_.ctx_nabf.get(); }
    nabla_context * meta() const { return loader_.ctx_meta.get(); }

private:
    // Positions the stream; false when it cannot.
    bool seek(size_t offset);
    // Reads n bytes; false on a short read.
    bool read_exact(void * dst, size_t n);
    // Whether n bytes at the offset lie inside the file as it was opened.
    bool in_file(size_t offset, size_t n) const;

    mtmd_model_loader & loader_;
    mtmd_model & model_;
    nabla_backend_buffer_type_t buft_;
    std::FILE * file_ = nullptr;
    size_t file_size_ = 0;
    std::map<std::string, size_t> tensor_offsets_;
    std::set<std::string> requested_names_;
    std::vector<nabla_tensor *> load_list_;
    std::vector<uint8_t> read_buf_;
};

// The tensors of an audio encoder type beyond the prelude and the layers; false for a type it does
// not cover.
bool mtmd_load_audio_tensors(mtmd_tensor_loader & tl, mtmd_model & model);

// Removes `suffix` from the end of a longer `name`; true when it did.
bool strip_suffix(std::string & name, const std::string & suffix);

// The tensors of the vision projector types (inkling only as a vision model) after the prelude and
// layer loop; false for any other type. Throws std::runtime_error on a bad file.
bool mtmd_load_vision_tensors(mtmd_tensor_loader & tl, mtmd_model & model);

// Loaders of the speech generators' building blocks. Each requests the block's tensors under its
// prefix in a fixed order; lists of unknown length end at the first missing marker tensor.
void load_batch_norm(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_batch_norm & out);
mtmd_snake load_snake(mtmd_tensor_loader & tl, const std::string & prefix);
void load_conv_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_conv_block & out);
void load_res_conv_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_res_conv_block & out);
void load_cam_dense_block(mtmd_tensor_loader & tl, const std::string & block_prefix, const std::string & transit_prefix,
                          mtmd_cam_dense_block & out);
mtmd_dw_conv_block load_dw_conv_block(mtmd_tensor_loader & tl, const std::string & prefix);
// The ConvNeXt block "<prefix>.blk.<index>": with_conv first its convolution, then its depthwise
// convolution, norm and two pointwise layers (weight and bias each) and its gamma.
void load_convnext_block(mtmd_tensor_loader & tl, const char * prefix, size_t index, bool with_conv,
                         mtmd_codec_up_block & out);
void load_conformer_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_conformer_block & out);
void load_snake_resblock(mtmd_tensor_loader & tl, const std::string & prefix,
                         std::vector<mtmd_snake_resblock_unit> & out);
mtmd_snake_res_unit load_snake_res_unit(mtmd_tensor_loader & tl, const std::string & prefix);
void load_basic_transformer_block(mtmd_tensor_loader & tl, const std::string & prefix,
                                  mtmd_basic_transformer_block & out);
void load_resnet_block(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_resnet_block & out);
void load_unet_stage(mtmd_tensor_loader & tl, const std::string & prefix, mtmd_unet_stage & out, bool has_sampler);
// Under "a.gen.vae" into the model's vae_dec_* slots; a decoder without block 0 is refused.
void load_snake_vae_decoder(mtmd_tensor_loader & tl, mtmd_model & model);
// Under "a.gen.wav.seanet" when `decoder`, else under "a.seanet"; hparams.seanet_n_stage blocks.
void load_seanet(mtmd_tensor_loader & tl, const mtmd_hparams & hparams, mtmd_seanet & out, bool decoder);
// The quantizer, transformer, upsampling and DAC stacks under "a.gen.wav" into the model's slots.
void load_codec_decoder(mtmd_tensor_loader & tl, mtmd_model & model, bool projections_required);
// The upsampling convolution, the decoder SEANet stack and n_layer transformer layers.
void load_codec_upsample(mtmd_tensor_loader & tl, mtmd_model & model, int32_t n_layer);

// The tensors of the speech generators, their speaker and codec encoders and the table-driven front
// ends; false for a type it does not cover. Throws std::runtime_error on a bad file.
bool mtmd_load_gen_tensors(mtmd_tensor_loader & tl, mtmd_model & model);
// The speaker and codec encoders of the generators; false for another type.
bool mtmd_load_spkenc_tensors(mtmd_tensor_loader & tl, mtmd_model & model);
// soprano, kokoro and tiny_voca; false for another type.
bool mtmd_load_front_end_tensors(mtmd_tensor_loader & tl, mtmd_model & model);
// yue2_gen, voxcpm2_gen, minimax_music3_gen and chatterbox with its voices of four tensors; false for
// another type.
bool mtmd_load_flow_tensors(mtmd_tensor_loader & tl, mtmd_model & model);

// Built-in voices kept as backend tensors: the "voice." tensor is requested, stored in
// named_tensors under its name and an empty voice under the name without "voice.".
bool mtmd_is_voice_tensor(const char * name);
void mtmd_register_voice(mtmd_tensor_loader & tl, mtmd_model & model, const char * name);
// Logs "<n> predefined voices" at information level.
void mtmd_log_voice_count(const mtmd_model & model);
