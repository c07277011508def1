#pragma once
// Runs a function on a thread of its own with a small stack, so that a test of deep nesting shows
// a recursion per level (as a crash) at a depth it can afford, whatever the main thread's stack.
// Header-only (POSIX threads).
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tarn_test {

// Runs fn to its end on a thread with a stack of `bytes`; false when no such thread could be made.
// An exception leaving fn ends the process, so fn catches what it expects.
inline bool run_on_small_stack(size_t bytes, const std::function<void()> & fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    bool made = pthread_attr_setstacksize(&attr, bytes) == 0;
    pthread_t th;
    if (made) {
        void * (*body)(void *) = [](void * p) -> void * {
            (*static_cast<const std::function<void()> *>(p))();
            return nullptr;
        };
        made = pthread_create(&th, &attr, body, const_cast<std::function<void()> *>(&fn)) == 0;
    }
    pthread_attr_destroy(&attr);
    if (made) {
        pthread_join(th, nullptr);
    }
    return made;
}

}   // namespace tarn_test
