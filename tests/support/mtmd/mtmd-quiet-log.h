#pragma once
// A test environment that drops the multimodal library's log for the whole program, for tests
// whose many loads would each print their steps:
//
//   const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

#include "base/mtmd-log.h"

#include <gtest/gtest.h>

namespace tarn_test {

class mtmd_quiet_log : public ::testing::Environment {
public:
    void SetUp() override {
        mtmd_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    }
    void TearDown() override { mtmd_log_set(nullptr, nullptr); }
};

}   // namespace tarn_test
