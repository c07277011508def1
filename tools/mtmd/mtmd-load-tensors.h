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
