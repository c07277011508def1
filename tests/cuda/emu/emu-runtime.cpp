// The emulator's scheduler: the blocks of a launch one after another in the schedule's order (all of
// them live at once in a cooperative launch), the threads of a block as fibers that run in that
// order until a barrier or a warp collective, which completes once every thread it names has
// arrived. Under AddressSanitizer every switch is announced, so its reports on the fibers' stacks
// and the shared memory stay true.
#include "emu-runtime.h"

#include <cxxabi.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fenv.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NABLA_EMU_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NABLA_EMU_ASAN 1
#endif
#if defined(NABLA_EMU_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NABLA_EMU_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NABLA_EMU_TSAN 1
#endif

// A fiber switch on x86-64 is the emulator's own: swapcontext also saves and restores the signal
// mask, a system call on every switch. It keeps what the ABI makes a callee keep (rbx, rbp,
// r12-r15 and the control words of MXCSR and the x87 unit, as swapcontext does) on the stack it
// leaves, stores that stack pointer and takes the other one. ThreadSanitizer would have to be told
// of every fiber, and other machines have no such switch here: they keep ucontext.
#if defined(__x86_64__) && !defined(NABLA_EMU_TSAN)
#define NABLA_EMU_OWN_SWITCH 1
extern "C" void nabla_emu_fiber_switch(void ** save_sp, void * next_sp);
asm(R"(
    .text
    .globl nabla_emu_fiber_switch
    .hidden nabla_emu_fiber_switch
    .type nabla_emu_fiber_switch, @function
    .p2align 4
nabla_emu_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size nabla_emu_fiber_switch, .-nabla_emu_fiber_switch
)");
#endif

// The static shared variables of every emulated unit (the section the device header puts them in);
// weak, so a program without any links too.
extern "C" char __start_nabla_emu_shared[] __attribute__((weak));
extern "C" char __stop_nabla_emu_shared[] __attribute__((weak));
// The running test's name for the launch log (emu-launch-log.cpp, linked into the test programs);
// weak, so that the runtime does not depend on the test framework.
extern "C" const char * nabla_emu_current_test() __attribute__((weak));

namespace nabla_emu {

namespace {

#if defined(NABLA_EMU_ASAN)
constexpr size_t stack_bytes = 256 << 10;
constexpr size_t shared_guard = 0;
#else
constexpr size_t shared_guard = 64;
constexpr size_t stack_bytes = 64 << 10;
#endif

// Where a fiber (or the scheduler) resumes.
#if defined(NABLA_EMU_OWN_SWITCH)
struct fiber_context {
    void * sp = nullptr;
};
#else
struct fiber_context {
    ucontext_t uc;
};
#endif

enum class state {
    ready,
    at_barrier,
    at_collective,
    at_grid_sync,
    done
};

}   // namespace

struct thread_state {
    uint3 tid;
    int linear = 0;
    state st = state::ready;
    fiber_context ctx;
    char * stack = nullptr;
    void * fake_stack = nullptr;
    // at a barrier
    bar bar_kind = bar::sync;
    int predicate = 0;
    const char * file = "";
    int line = 0;
    // at a collective
    coll kind = coll::syncwarp;
    unsigned mask = 0;
    uint64_t value = 0;
    int src = 0;   // the lane a shuffle reads
    uint64_t result = 0;
};

// per host thread: two emulated devices' grids may run at once, one on each (run_together)
thread_local thread_state * current = nullptr;

namespace {

struct launch_state {
    const void * kernel = nullptr;
    launch_config cfg;
    const std::function<void()> * body = nullptr;
    uint3 block;
    int nthreads = 0;
    std::vector<thread_state> threads;
    void * shared = nullptr;
    bool failed = false;
    fiber_context sched_ctx;
    const void * sched_stack = nullptr;
    size_t sched_stack_size = 0;
};

thread_local launch_state * active = nullptr;
schedule the_schedule;
// shared by the host threads of run_together
std::mutex records_mutex;
std::vector<std::string> failures;
int launches = 0;
// how many host threads of run_together are running
int together = 0;

// Saves the running context in from and resumes to.
void switch_fiber(fiber_context & from, fiber_context & to) {
#if defined(NABLA_EMU_OWN_SWITCH)
    nabla_emu_fiber_switch(&from.sp, to.sp);
#else
    swapcontext(&from.uc, &to.uc);
#endif
}

// Switches from the scheduler into t, until t blocks or ends.
void enter(thread_state & t) {
    current = &t;
#if defined(NABLA_EMU_ASAN)
    void * fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, t.stack, stack_bytes);
    switch_fiber(active->sched_ctx, t.ctx);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    switch_fiber(active->sched_ctx, t.ctx);
#endif
    current = nullptr;
}

// Switches from the running thread back to the scheduler; returns when the scheduler resumes it.
void leave() {
    thread_state & t = *current;
#if defined(NABLA_EMU_ASAN)
    __sanitizer_start_switch_fiber(t.st == state::done ? nullptr : &t.fake_stack, active->sched_stack,
                                   active->sched_stack_size);
    switch_fiber(t.ctx, active->sched_ctx);
    __sanitizer_finish_switch_fiber(t.fake_stack, &active->sched_stack, &active->sched_stack_size);
#else
    switch_fiber(t.ctx, active->sched_ctx);
#endif
}

// Ends the running thread of a failed launch (nothing of it is resumed; whatever its stack holds
// must already be destroyed).
[[noreturn]] void end_thread() {
    current->st = state::done;
    leave();
    std::abort();
}

void fiber_entry() {
#if defined(NABLA_EMU_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &active->sched_stack, &active->sched_stack_size);
#endif
    (*active->body)();
    current->st = state::done;
    leave();
}

// NABLA_EMU_LAUNCH_LOG=<file>: every launch appends "<kernel>\t<program>\t<test>" to it (which
// kernels the tests run). Read at every launch, so that a test may set it; unset, a launch pays one
// getenv. One write of the whole line to a file opened for appending, so that programs run at once
// may share the file.
void log_launch(const void * kernel) {
    const char * path = std::getenv("NABLA_EMU_LAUNCH_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    static std::mutex log_mutex;
    static std::map<const void *, std::string> names;
    const std::lock_guard<std::mutex> lock(log_mutex);
    auto it = names.find(kernel);
    if (it == names.end()) {
        it = names.emplace(kernel, kernel_name(kernel)).first;
    }
    const char * test = nabla_emu_current_test != nullptr ? nabla_emu_current_test() : nullptr;
    const std::string line =
        it->second + "\t" + program_invocation_short_name + "\t" + (test != nullptr ? test : "") + "\n";
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != (ssize_t) line.size()) {
        std::fprintf(stderr, "nabla_emu: cannot append to the launch log %s\n", path);
    }
    if (fd >= 0) {
        close(fd);
    }
}

std::string dim_text(uint3 v) {
    std::ostringstream s;
    s << "(" << v.x << "," << v.y << "," << v.z << ")";
    return s.str();
}

std::string where() {
    std::ostringstream s;
    s << "kernel " << kernel_name(active->kernel) << " launched at " << active->cfg.file << ":" << active->cfg.line
      << ", block " << dim_text(active->block);
    return s.str();
}

void fail(const std::string & what) {
    if (!active->failed) {
        active->failed = true;
        const std::string line = where() + ": " + what;
        const std::lock_guard<std::mutex> lock(records_mutex);
        failures.push_back(line);
    }
}

std::string thread_text(const thread_state & t) { return "thread " + dim_text(t.tid); }

std::string state_text(const thread_state & t) {
    std::ostringstream s;
    switch (t.st) {
        case state::ready: s << "running"; break;
        case state::done: s << "exited"; break;
        case state::at_barrier: s << "at the barrier of " << t.file << ":" << t.line; break;
        case state::at_collective:
            s << "at a warp collective (kind " << (int) t.kind << ", mask 0x" << std::hex << t.mask << ")";
            break;
        case state::at_grid_sync: s << "at the grid-wide sync"; break;
    }
    return s.str();
}

int lane_of(const thread_state & t) { return t.linear % 32; }

// The lanes of this thread's warp that exist in the block.
unsigned warp_lanes(int linear) {
    const int base = linear / 32 * 32;
    const int n = std::min(32, active->nthreads - base);
    return n == 32 ? 0xffffffffu : (1u << n) - 1u;
}

// Completes every collective whose lanes have all arrived; returns whether one did.
bool complete_collectives() {
    bool progress = false;
    std::vector<thread_state> & ts = active->threads;
    for (int w = 0; w * 32 < active->nthreads; ++w) {
        thread_state * lane[32] = {};
        for (int l = 0; l < 32 && w * 32 + l < active->nthreads; ++l) {
            lane[l] = &ts[w * 32 + l];
        }
        for (int l = 0; l < 32; ++l) {
            thread_state * t = lane[l];
            if (t == nullptr || t->st != state::at_collective) {
                continue;
            }
            const unsigned mask = t->mask;
            bool all = true;
            for (int m = 0; m < 32; ++m) {
                if ((mask >> m) & 1u) {
                    thread_state * o = lane[m];
                    if (o == nullptr || o->st != state::at_collective || o->mask != mask || o->kind != t->kind) {
                        all = false;
                        break;
                    }
                }
            }
            if (!all) {
                continue;
            }
            uint64_t ballot = 0, any = 0, every = 1, sum = 0, vmin = UINT32_MAX, vmax = 0, vand = UINT32_MAX, vor = 0,
                     vxor = 0;
            int64_t smin = INT32_MAX, smax = INT32_MIN;
            for (int m = 0; m < 32; ++m) {
                if ((mask >> m) & 1u) {
                    const uint64_t v = lane[m]->value;
                    ballot |= (uint64_t) (v != 0) << m;
                    any |= v != 0;
                    every &= v != 0;
                    sum += (uint32_t) v;
                    vmin = std::min<uint64_t>(vmin, (uint32_t) v);
                    vmax = std::max<uint64_t>(vmax, (uint32_t) v);
                    vand &= v;
                    vor |= v;
                    vxor ^= v;
                    smin = std::min<int64_t>(smin, (int32_t) (uint32_t) v);
                    smax = std::max<int64_t>(smax, (int32_t) (uint32_t) v);
                }
            }
            for (int m = 0; m < 32; ++m) {
                if (!((mask >> m) & 1u)) {
                    continue;
                }
                thread_state & o = *lane[m];
                switch (o.kind) {
                    case coll::shfl_idx:
                    case coll::shfl_up:
                    case coll::shfl_down:
                    case coll::shfl_xor: o.result = lane[o.src]->value; break;
                    case coll::ballot: o.result = ballot; break;
                    case coll::any: o.result = any; break;
                    case coll::all: o.result = every; break;
                    case coll::match_any: {
                        uint64_t r = 0;
                        for (int k = 0; k < 32; ++k) {
                            if (((mask >> k) & 1u) && lane[k]->value == o.value) {
                                r |= 1ull << k;
                            }
                        }
                        o.result = r;
                        break;
                    }
                    case coll::reduce_add: o.result = (uint32_t) sum; break;
                    case coll::reduce_min: o.result = vmin; break;
                    case coll::reduce_max: o.result = vmax; break;
                    case coll::reduce_min_signed: o.result = (uint32_t) (int32_t) smin; break;
                    case coll::reduce_max_signed: o.result = (uint32_t) (int32_t) smax; break;
                    case coll::reduce_and: o.result = (uint32_t) vand; break;
                    case coll::reduce_or: o.result = (uint32_t) vor; break;
                    case coll::reduce_xor: o.result = (uint32_t) vxor; break;
                    case coll::syncwarp: o.result = 0; break;
                }
            }
            for (int m = 0; m < 32; ++m) {
                if ((mask >> m) & 1u) {
                    lane[m]->st = state::ready;
                }
            }
            progress = true;
        }
    }
    return progress;
}

// Completes the block barrier once every thread of the block waits at the same one.
bool complete_barrier() {
    std::vector<thread_state> & ts = active->threads;
    const thread_state * first = nullptr;
    int count = 0;
    for (const thread_state & t : ts) {
        if (t.st != state::at_barrier) {
            return false;
        }
        if (first == nullptr) {
            first = &t;
        } else if (t.line != first->line || std::strcmp(t.file, first->file) != 0) {
            return false;
        }
        count += t.predicate;
    }
    const int n = (int) ts.size();
    for (thread_state & t : ts) {
        switch (t.bar_kind) {
            case bar::sync: t.result = 0; break;
            case bar::count: t.result = (uint64_t) count; break;
            case bar::all: t.result = count == n; break;
            case bar::any: t.result = count > 0; break;
        }
        t.st = state::ready;
    }
    return true;
}

// No thread can go on: says which threads wait for which missing ones.
void describe_deadlock() {
    std::vector<thread_state> & ts = active->threads;
    std::ostringstream s;
    // a collective that names a lane that is elsewhere
    for (const thread_state & t : ts) {
        if (t.st != state::at_collective) {
            continue;
        }
        const int base = t.linear / 32 * 32;
        for (int m = 0; m < 32; ++m) {
            if (!((t.mask >> m) & 1u)) {
                continue;
            }
            if (base + m >= active->nthreads) {
                s << "the warp collective of " << thread_text(t) << " names lane " << m
                  << ", which the block does not have";
                fail(s.str());
                return;
            }
            const thread_state & o = ts[base + m];
            if (o.st != state::at_collective || o.mask != t.mask || o.kind != t.kind) {
                s << "the warp collective (mask 0x" << std::hex << t.mask << std::dec << ") of " << thread_text(t)
                  << " names lane " << m << " (" << thread_text(o) << "), which never arrives: it is " << state_text(o);
                fail(s.str());
                return;
            }
        }
    }
    // a barrier that some thread never reaches
    for (const thread_state & t : ts) {
        if (t.st != state::at_barrier) {
            continue;
        }
        for (const thread_state & o : ts) {
            if (o.st != state::at_barrier || o.line != t.line || std::strcmp(o.file, t.file) != 0) {
                s << "the barrier at " << t.file << ":" << t.line << " (" << thread_text(t)
                  << " waits) is never reached by " << thread_text(o) << ", which is " << state_text(o);
                fail(s.str());
                return;
            }
        }
    }
    fail("no thread can go on");
}

void poison_static_shared() {
    if (__start_nabla_emu_shared != nullptr && __stop_nabla_emu_shared != nullptr) {
        std::memset(__start_nabla_emu_shared, 0xff, (size_t) (__stop_nabla_emu_shared - __start_nabla_emu_shared));
    }
}

std::vector<int> order_of(int n, order o, uint64_t seed) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = i;
    }
    if (o == order::reverse) {
        std::reverse(v.begin(), v.end());
    } else if (o == order::shuffled) {
        std::mt19937_64 rng(seed);
        std::shuffle(v.begin(), v.end(), rng);
    }
    return v;
}

size_t static_shared_bytes() {
    return __start_nabla_emu_shared != nullptr && __stop_nabla_emu_shared != nullptr
               ? (size_t) (__stop_nabla_emu_shared - __start_nabla_emu_shared)
               : 0;
}

uint3 block_of(uint64_t b, dim3 grid) {
    return make_uint3((unsigned) (b % grid.x), (unsigned) (b / grid.x % grid.y),
                      (unsigned) (b / ((uint64_t) grid.x * grid.y)));
}

// Makes c start fiber_entry on the stack_bytes at stack when it is first resumed.
void make_fiber(fiber_context & c, char * stack) {
#if defined(NABLA_EMU_OWN_SWITCH)
    // what the switch pops: the control words (the running ones: the launch's flush-to-zero
    // setting), six callee-saved registers and fiber_entry as the return address, above which a
    // zero return address of fiber_entry ends stack walks and leaves the stack aligned as after a
    // call
    uint64_t * top = (uint64_t *) (stack + stack_bytes);
    uint64_t * sp = top - 9;
    uint16_t x87 = 0;
    asm volatile("fnstcw %0" : "=m"(x87));
    sp[0] = (uint64_t) _mm_getcsr() | (uint64_t) x87 << 32;
    for (int i = 1; i <= 6; ++i) {
        sp[i] = 0;
    }
    sp[7] = (uint64_t) (uintptr_t) &fiber_entry;
    sp[8] = 0;
    c.sp = sp;
#else
    getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = stack;
    c.uc.uc_stack.ss_size = stack_bytes;
    c.uc.uc_link = nullptr;
    makecontext(&c.uc, fiber_entry, 0);
#endif
}

// Makes the threads of the running block fibers at the start of the kernel, on the given stacks.
void start_threads(char * stacks) {
    launch_state & ls = *active;
    const dim3 bd = ls.cfg.block;
    for (int i = 0; i < ls.nthreads; ++i) {
        thread_state & t = ls.threads[i];
        t = thread_state();
        t.linear = i;
        t.tid = make_uint3(i % bd.x, i / bd.x % bd.y, i / (bd.x * bd.y));
        t.stack = stacks + (size_t) i * stack_bytes;
#if defined(NABLA_EMU_ASAN)
        __asan_unpoison_memory_region(t.stack, stack_bytes);
#endif
        make_fiber(t.ctx, t.stack);
    }
}

bool dynamic_guard_intact() {
    const launch_state & ls = *active;
    for (size_t i = 0; i < shared_guard; ++i) {
        if (((const unsigned char *) ls.shared)[ls.cfg.shared_bytes + i] != 0x5a) {
            fail("a thread wrote past the launch's " + std::to_string(ls.cfg.shared_bytes) +
                 " bytes of dynamic shared memory");
            return false;
        }
    }
    return true;
}

// Runs one block to its end; false when it broke a rule.
bool run_block(uint3 block, char * stacks, const schedule & sch, uint64_t block_seed) {
    launch_state & ls = *active;
    ls.block = block;
    start_threads(stacks);
    poison_static_shared();
    std::memset(ls.shared, 0xff, ls.cfg.shared_bytes);
    std::memset((char *) ls.shared + ls.cfg.shared_bytes, 0x5a, shared_guard);
    const std::vector<int> perm = order_of(ls.nthreads, sch.ord, block_seed);
    const bool by_warps = sch.ord == order::warps || sch.ord == order::warps_reverse;
    const int n_warps = (ls.nthreads + 31) / 32;
    for (;;) {
        bool ran = false;
        for (int k = 0; by_warps && k < n_warps; ++k) {
            // a warp's shared-memory reads after a collective see only what the warps before it
            // wrote: a missing barrier between another warp's writes and them shows
            const int w0 = 32 * (sch.ord == order::warps ? k : n_warps - 1 - k);
            for (bool again = true; again;) {
                again = false;
                for (int i = w0; i < std::min(w0 + 32, ls.nthreads); ++i) {
                    if (ls.threads[i].st == state::ready) {
                        enter(ls.threads[i]);
                        ran = again = true;
                        if (ls.failed) {
                            return false;
                        }
                    }
                }
                again = again && complete_collectives();
            }
        }
        for (int i : perm) {
            thread_state & t = ls.threads[i];
            if (!by_warps && t.st == state::ready) {
                enter(t);
                ran = true;
                if (ls.failed) {
                    return false;
                }
            }
        }
        bool all_done = true;
        for (const thread_state & t : ls.threads) {
            all_done = all_done && t.st == state::done;
        }
        if (all_done) {
            return dynamic_guard_intact();
        }
        bool done_any = false;
        for (const thread_state & t : ls.threads) {
            if (t.st == state::done) {
                done_any = true;
            }
        }
        if (complete_collectives()) {
            continue;
        }
        if (!done_any && complete_barrier()) {
            continue;
        }
        if (!ran) {
            describe_deadlock();
            return false;
        }
    }
}

// A block of a cooperative launch while another one runs: its threads, its dynamic shared memory
// and its copy of the static shared section.
struct live_block {
    uint3 block;
    std::vector<thread_state> threads;
    std::unique_ptr<char[]> shared;
    std::vector<char> static_shared;
    std::vector<int> perm;
};

// Makes b the running block (the launch state's threads, block id and shared memory are its own).
void enter_block(live_block & b) {
    launch_state & ls = *active;
    ls.threads.swap(b.threads);   // the elements stay where they are: the fibers' states keep their address
    ls.block = b.block;
    ls.shared = b.shared.get();
    if (!b.static_shared.empty()) {
        std::memcpy(__start_nabla_emu_shared, b.static_shared.data(), b.static_shared.size());
    }
}

void leave_block(live_block & b) {
    launch_state & ls = *active;
    if (!b.static_shared.empty()) {
        std::memcpy(b.static_shared.data(), __start_nabla_emu_shared, b.static_shared.size());
    }
    ls.threads.swap(b.threads);
}

// Runs the running block until none of its threads can go on (each waits at the grid-wide sync, has
// exited, or waits for what never comes); false when it broke a rule. moved says whether any thread
// moved.
bool run_live_block(const std::vector<int> & perm, bool & moved) {
    launch_state & ls = *active;
    for (;;) {
        bool ran = false;
        for (int i : perm) {
            thread_state & t = ls.threads[i];
            if (t.st == state::ready) {
                enter(t);
                ran = moved = true;
                if (ls.failed) {
                    return false;
                }
            }
        }
        bool done_any = false;
        for (const thread_state & t : ls.threads) {
            done_any = done_any || t.st == state::done;
        }
        if (complete_collectives() || (!done_any && complete_barrier())) {
            moved = true;
            continue;
        }
        if (!ran) {
            return true;
        }
    }
}

// A cooperative launch: every block live, each run in the schedule's order until its threads wait at
// the grid-wide sync (blocks switch only there), which completes once every live thread of the grid
// waits at it.
bool run_cooperative(char * stacks, const schedule & sch, uint64_t nblocks) {
    launch_state & ls = *active;
    const size_t section = static_shared_bytes();
    std::vector<live_block> blocks(nblocks);
    for (uint64_t b = 0; b < nblocks; ++b) {
        live_block & lb = blocks[b];
        lb.block = block_of(b, ls.cfg.grid);
        lb.threads.resize(ls.nthreads);
        lb.shared.reset(new char[ls.cfg.shared_bytes + shared_guard]);
        std::memset(lb.shared.get(), 0xff, ls.cfg.shared_bytes);
        std::memset(lb.shared.get() + ls.cfg.shared_bytes, 0x5a, shared_guard);
        lb.static_shared.assign(section, (char) 0xff);
        lb.perm = order_of(ls.nthreads, sch.ord, sch.seed * 0x9E3779B97F4A7C15ull + b);
        enter_block(lb);
        start_threads(stacks + b * (uint64_t) ls.nthreads * stack_bytes);
        leave_block(lb);
    }
    const std::vector<int> block_order = order_of((int) nblocks, sch.ord, sch.seed);
    for (;;) {
        bool moved = false;
        for (int b : block_order) {
            enter_block(blocks[b]);
            const bool ok = run_live_block(blocks[b].perm, moved);
            leave_block(blocks[b]);
            if (!ok) {
                return false;
            }
        }
        bool all_done = true, all_arrived = true;
        for (const live_block & lb : blocks) {
            for (const thread_state & t : lb.threads) {
                all_done = all_done && t.st == state::done;
                all_arrived = all_arrived && (t.st == state::done || t.st == state::at_grid_sync);
            }
        }
        if (all_done) {
            for (live_block & lb : blocks) {
                enter_block(lb);
                const bool intact = dynamic_guard_intact();
                leave_block(lb);
                if (!intact) {
                    return false;
                }
            }
            return true;
        }
        if (all_arrived) {
            for (live_block & lb : blocks) {
                for (thread_state & t : lb.threads) {
                    if (t.st == state::at_grid_sync) {
                        t.st = state::ready;
                    }
                }
            }
            continue;
        }
        if (!moved) {
            // a block whose threads wait for one another: say which
            for (live_block & lb : blocks) {
                bool stuck = false;
                for (const thread_state & t : lb.threads) {
                    stuck = stuck || (t.st != state::done && t.st != state::at_grid_sync);
                }
                if (stuck) {
                    enter_block(lb);
                    describe_deadlock();
                    leave_block(lb);
                    return false;
                }
            }
            fail("no thread can go on");
            return false;
        }
    }
}

struct ftz_scope {
    unsigned saved;
    explicit ftz_scope(bool on) : saved(_mm_getcsr()) {
        if (on) {
            _mm_setcsr(saved | 0x8040u);   // flush-to-zero and denormals-are-zero
        }
    }
    ~ftz_scope() { _mm_setcsr(saved); }
};

}   // namespace

const char * order_name(order o) {
    switch (o) {
        case order::forward: return "forward";
        case order::reverse: return "reverse";
        case order::shuffled: return "shuffled";
        case order::warps: return "warp by warp";
        case order::warps_reverse: return "warp by warp, the last first";
    }
    return "?";
}

void set_schedule(const schedule & s) { the_schedule = s; }
schedule get_schedule() { return the_schedule; }

std::vector<std::string> take_failures() {
    const std::lock_guard<std::mutex> lock(records_mutex);
    std::vector<std::string> f;
    f.swap(failures);
    return f;
}

int take_launch_count() {
    const std::lock_guard<std::mutex> lock(records_mutex);
    const int n = launches;
    launches = 0;
    return n;
}

void run_together(const std::vector<std::function<void()>> & hosts) {
    {
        const std::lock_guard<std::mutex> lock(records_mutex);
        together = (int) hosts.size();
    }
    std::vector<std::thread> threads;
    for (const std::function<void()> & h : hosts) {
        threads.emplace_back(h);
    }
    for (std::thread & t : threads) {
        t.join();
    }
    const std::lock_guard<std::mutex> lock(records_mutex);
    together = 0;
}

bool run(const void * kernel, const launch_config & cfg, const std::function<void()> & body) {
    log_launch(kernel);
    bool concurrent = false;
    {
        const std::lock_guard<std::mutex> lock(records_mutex);
        ++launches;
        concurrent = together > 1;
    }
    launch_state ls;
    ls.kernel = kernel;
    ls.cfg = cfg;
    ls.body = &body;
    ls.nthreads = (int) (cfg.block.x * cfg.block.y * cfg.block.z);
    launch_state * outer = active;
    active = &ls;
    if (ls.nthreads <= 0 || ls.nthreads > 1024 || cfg.grid.x == 0 || cfg.grid.y == 0 || cfg.grid.z == 0 ||
        cfg.grid.y > 65535 || cfg.grid.z > 65535 || cfg.block.z > 64) {
        std::ostringstream s;
        s << "invalid launch geometry: grid (" << cfg.grid.x << "," << cfg.grid.y << "," << cfg.grid.z << "), block ("
          << cfg.block.x << "," << cfg.block.y << "," << cfg.block.z << ")";
        ls.block = make_uint3(0, 0, 0);
        fail(s.str());
        active = outer;
        return false;
    }
    // the section is swapped in per block: two host threads would swap the same bytes
    if (concurrent && static_shared_bytes() > 0) {
        ls.block = make_uint3(0, 0, 0);
        fail("grids that run at once (run_together) in a program whose kernels keep static shared memory");
        active = outer;
        return false;
    }
    const uint64_t nblocks = (uint64_t) cfg.grid.x * cfg.grid.y * cfg.grid.z;
    if (cfg.cooperative && nblocks > (uint64_t) max_resident_blocks(cfg.block, cfg.shared_bytes)) {
        std::ostringstream s;
        s << "a cooperative launch of " << nblocks << " blocks, more than the "
          << max_resident_blocks(cfg.block, cfg.shared_bytes) << " that can be resident at once";
        ls.block = make_uint3(0, 0, 0);
        fail(s.str());
        active = outer;
        return false;
    }
    ls.threads.resize(ls.nthreads);
    // a cooperative launch has every block's threads live
    const size_t bytes = (size_t) ls.nthreads * stack_bytes * (cfg.cooperative ? nblocks : 1);
    char * stacks =
        (char *) mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stacks == MAP_FAILED) {
        std::fprintf(stderr, "nabla_emu: no memory for %d fiber stacks\n", ls.nthreads);
        std::abort();
    }
    // exactly the launch's bytes (none: an allocation of no bytes), so that AddressSanitizer reports
    // an access past them; without it, guard bytes after them show a write there
    std::unique_ptr<char[]> shared(new char[cfg.shared_bytes + shared_guard]);
    ls.shared = shared.get();
    const schedule sch = the_schedule;
    bool ok = true;
    if (cfg.cooperative) {
        ftz_scope ftz(cfg.ftz);
        ok = run_cooperative(stacks, sch, nblocks);
    } else {
        ftz_scope ftz(cfg.ftz);
        std::mt19937_64 rng(sch.seed);
        std::vector<uint64_t> perm;
        if (sch.ord == order::shuffled) {
            perm.resize(nblocks);
            for (uint64_t i = 0; i < nblocks; ++i) {
                perm[i] = i;
            }
            std::shuffle(perm.begin(), perm.end(), rng);
        }
        for (uint64_t i = 0; i < nblocks && ok; ++i) {
            const uint64_t b = sch.ord == order::reverse ? nblocks - 1 - i : sch.ord == order::shuffled ? perm[i] : i;
            ok = run_block(block_of(b, cfg.grid), stacks, sch, sch.seed * 0x9E3779B97F4A7C15ull + b);
        }
    }
#if defined(NABLA_EMU_ASAN)
    __asan_unpoison_memory_region(stacks, bytes);
#endif
    munmap(stacks, bytes);
    active = outer;
    return ok;
}

uint3 thread_idx() { return current->tid; }
uint3 block_idx() { return active->block; }
dim3 block_dim() { return active->cfg.block; }
dim3 grid_dim() { return active->cfg.grid; }
void * dynamic_shared() { return active->shared; }

uint64_t collective(coll kind, unsigned mask, uint64_t value, int arg, int width) {
    thread_state & t = *current;
    const int lane = lane_of(t);
    if (!((mask >> lane) & 1u)) {
        {
            std::ostringstream s;
            s << thread_text(t) << " (lane " << lane << ") calls a warp collective with mask 0x" << std::hex << mask
              << ", which does not name it";
            fail(s.str());
        }
        end_thread();
    }
    t.kind = kind;
    t.mask = mask;
    t.value = value;
    t.src = lane;
    if (kind == coll::shfl_idx || kind == coll::shfl_up || kind == coll::shfl_down || kind == coll::shfl_xor) {
        if (width <= 0 || width > 32 || (width & (width - 1)) != 0) {
            fail(thread_text(t) + " shuffles with a width that is no power of two up to 32");
            end_thread();
        }
        const int base = lane / width * width;
        int src = lane;
        switch (kind) {
            case coll::shfl_idx: src = base + (arg % width + width) % width; break;
            case coll::shfl_up: src = lane - arg >= base ? lane - arg : lane; break;
            case coll::shfl_down: src = lane + arg < base + width ? lane + arg : lane; break;
            default: src = (lane ^ arg) < base + width ? lane ^ arg : lane; break;
        }
        if (!((mask >> src) & 1u)) {
            {
                std::ostringstream s;
                s << thread_text(t) << " (lane " << lane << ") shuffles from lane " << src << ", outside its mask 0x"
                  << std::hex << mask;
                fail(s.str());
            }
            end_thread();
        }
        t.src = src;
    }
    t.st = state::at_collective;
    leave();
    return t.result;
}

unsigned active_mask() {
    // lanes do not run in lockstep here: the lanes of the warp that have not exited
    const thread_state & t = *current;
    const int base = t.linear / 32 * 32;
    unsigned m = 0;
    for (int l = 0; l < 32 && base + l < active->nthreads; ++l) {
        if (active->threads[base + l].st != state::done) {
            m |= 1u << l;
        }
    }
    return m & warp_lanes(t.linear);
}

void grid_sync() {
    thread_state & t = *current;
    if (!active->cfg.cooperative) {
        fail(thread_text(t) + " waits at a grid-wide sync in a launch that is not cooperative");
        end_thread();
    }
    t.st = state::at_grid_sync;
    leave();
}

int max_resident_blocks(dim3 block, size_t shared_bytes) {
    // a multiprocessor of compute capability 8.9: 1536 threads (whole warps), 24 blocks, 100 KiB
    // of shared memory of which each block takes 1 KiB for the system besides its own
    const int threads = (int) (block.x * block.y * block.z);
    if (threads <= 0) {
        return 0;
    }
    const int warps = (threads + 31) / 32;
    const int by_threads = 1536 / 32 / warps;
    const int by_shared = (int) ((100u << 10) / (shared_bytes + (1u << 10)));
    return std::min({24, by_threads, by_shared}) * device_multiprocessors;
}

int barrier(bar kind, int predicate, const char * file, int line) {
    thread_state & t = *current;
    t.bar_kind = kind;
    t.predicate = predicate;
    t.file = file;
    t.line = line;
    t.st = state::at_barrier;
    leave();
    return (int) t.result;
}

void trap(const char * why) {
    fail(thread_text(*current) + " stops the kernel: " + why);
    end_thread();
}

// Kernel names from the program's own symbol table (static kernels are not in the dynamic one).
std::string kernel_name(const void * kernel) {
    static std::map<uintptr_t, std::string> symbols;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        uintptr_t bias = 0;
        dl_iterate_phdr(
            [](dl_phdr_info * info, size_t, void * data) {
                *(uintptr_t *) data = info->dlpi_addr;
                return 1;   // the first object is the program
            },
            &bias);
        std::ifstream f("/proc/self/exe", std::ios::binary);
        const std::string img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (img.size() > sizeof(Elf64_Ehdr)) {
            const auto * eh = (const Elf64_Ehdr *) img.data();
            const auto * sh = (const Elf64_Shdr *) (img.data() + eh->e_shoff);
            for (int i = 0; i < eh->e_shnum; ++i) {
                if (sh[i].sh_type != SHT_SYMTAB) {
                    continue;
                }
                const char * strtab = img.data() + sh[sh[i].sh_link].sh_offset;
                const auto * sym = (const Elf64_Sym *) (img.data() + sh[i].sh_offset);
                const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
                for (size_t k = 0; k < n; ++k) {
                    if (ELF64_ST_TYPE(sym[k].st_info) == STT_FUNC && sym[k].st_value != 0) {
                        symbols[bias + sym[k].st_value] = strtab + sym[k].st_name;
                    }
                }
            }
        }
    }
    const auto it = symbols.find((uintptr_t) kernel);
    if (it == symbols.end()) {
        std::ostringstream s;
        s << kernel;
        return s.str();
    }
    int status = 0;
    char * d = abi::__cxa_demangle(it->second.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && d != nullptr ? d : it->second;
    std::free(d);
    return name;
}

}   // namespace nabla_emu
