// The running test's name for the emulator's launch log (NABLA_EMU_LAUNCH_LOG, emu-runtime.cpp):
// the runtime asks for it through a weak symbol, so that it does not depend on the test framework.
#include <gtest/gtest.h>

#include <string>

extern "C" const char * nabla_emu_current_test() {
    const ::testing::TestInfo * info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return "";
    }
    thread_local std::string name;
    name = std::string(info->test_suite_name()) + "." + info->name();
    return name.c_str();
}
