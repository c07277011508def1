#pragma once
// The host emulator's launch interface: a kernel runs over (grid, block, dynamic shared bytes,
// arguments), every thread of a block a fiber of its own that runs until a barrier or a warp
// collective. A launch that breaks CUDA's execution rules (a barrier some live thread never reaches,
// a collective whose mask names a lane that never arrives, a shuffle from a lane outside its mask)
// is recorded as a failure naming the kernel, block and thread; tests read them with take_failures().
// See README in this folder.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nabla_emu {

// The order in which blocks of the grid run, and threads of a block between two barriers.
enum class order {
    forward,
    reverse,
    shuffled,
    warps,           // blocks forward; one warp at a time runs, its collectives completing as its
                     // lanes arrive, until each of its lanes waits at a barrier or has ended
    warps_reverse,   // the same, the last warp first: a warp that goes on past a missing barrier
                     // overwrites shared memory before the warps below it read it
};
const char * order_name(order o);

// What every launch that does not give its own uses (chevron launches inside the backend's launchers).
struct schedule {
    order ord = order::forward;
    uint64_t seed = 1;
};
void set_schedule(const schedule & s);
schedule get_schedule();

struct launch_config {
    dim3 grid;
    dim3 block;
    size_t shared_bytes = 0;
    bool ftz = false;   // the unit was compiled with flush-to-zero: subnormal inputs and results are zero
    const char * file = "";
    int line = 0;
    // cudaLaunchCooperativeKernel: every block of the grid is live at once, so that they can meet at
    // grid-wide barriers
    bool cooperative = false;
};

// The emulated device's multiprocessors (what nabla_emu_device() reports).
constexpr int device_multiprocessors = 2;
// How many blocks of this geometry could be resident on the emulated device at once, as its
// occupancy would allow (threads, blocks and shared memory of a multiprocessor of compute
// capability 8.9; registers are not counted): a cooperative launch of more blocks fails.
int max_resident_blocks(dim3 block, size_t shared_bytes);

// Runs body once for every thread of every block. Returns false (and records the failure) when the
// launch broke an execution rule; a launch that fails stops at the failing block.
bool run(const void * kernel, const launch_config & cfg, const std::function<void()> & body);

// Runs each of hosts on its own host thread at once and waits for all: the launches of two emulated
// devices whose grids meet each other (flags one writes and the other spins on, in host memory both
// see). Each launch runs as run() does, its blocks one at a time in the schedule's order, so that
// under one schedule block b of one device's grid runs while block b of the other's does; a spin
// gives up the host thread (__nanosleep), fences are the host's. The kernels may not keep static
// shared memory (its section is swapped per block) or use the tensor-core emulation.
void run_together(const std::vector<std::function<void()>> & hosts);

// The failures recorded since the last call, oldest first.
std::vector<std::string> take_failures();
// How many launches ran since the last call (so a test sees that its launcher launched at all).
int take_launch_count();

// The kernel's name from the program's symbol table (demangled), else its address.
std::string kernel_name(const void * kernel);

// Calls made from emulated device code.
struct thread_state;
extern thread_local thread_state * current;
uint3 thread_idx();
uint3 block_idx();
dim3 block_dim();
dim3 grid_dim();
void * dynamic_shared();

enum class coll : int {
    shfl_idx,
    shfl_up,
    shfl_down,
    shfl_xor,
    ballot,
    any,
    all,
    match_any,
    reduce_add,
    reduce_min,
    reduce_max,
    reduce_min_signed,
    reduce_max_signed,
    reduce_and,
    reduce_or,
    reduce_xor,
    syncwarp,
};
// Blocks the calling thread until every lane of mask has arrived at a collective of the same kind
// and mask; returns this lane's result.
uint64_t collective(coll kind, unsigned mask, uint64_t value, int arg, int width);
unsigned active_mask();

enum class bar : int {
    sync,
    count,
    all,
    any
};
int barrier(bar kind, int predicate, const char * file, int line);
// cooperative_groups::this_grid().sync(): completes once every live thread of every block of a
// cooperative launch has arrived; in any other launch it fails the launch.
void grid_sync();

// Device code's stop (__trap, a failed device assert): fails the launch and ends the thread.
[[noreturn]] void trap(const char * why);

// A launch written with the chevron syntax, K<<<grid, block, shared, stream>>>(args): the emulated
// units have it rewritten to K | chevron(...) | launch_args(args).
struct chevron_cfg {
    launch_config cfg;
};
inline chevron_cfg chevron(bool ftz, const char * file, int line, dim3 grid, dim3 block, size_t shared = 0,
                           cudaStream_t stream = nullptr) {
    (void) stream;
    chevron_cfg c;
    c.cfg.grid = grid;
    c.cfg.block = block;
    c.cfg.shared_bytes = shared;
    c.cfg.ftz = ftz;
    c.cfg.file = file;
    c.cfg.line = line;
    return c;
}

template <typename... P> struct pending_launch {
    void (*kernel)(P...);
    launch_config cfg;
};

template <typename... P> pending_launch<P...> operator|(void (*kernel)(P...), const chevron_cfg & c) {
    return {kernel, c.cfg};
}

template <typename... A> struct launch_args_t { std::tuple<A...> args; };
template <typename... A> launch_args_t<A &&...> launch_args(A &&... a) {
    return {std::forward_as_tuple(std::forward<A>(a)...)};
}

// Launches kernel with its parameters copied once, as the device takes them.
template <typename... P, typename... A> bool launch(void (*kernel)(P...), const launch_config & cfg, A &&... a) {
    static_assert(sizeof...(P) == sizeof...(A), "a kernel takes exactly its parameters");
    std::tuple<std::decay_t<P>...> params(std::forward<A>(a)...);
    return run((const void *) kernel, cfg, [&]() { std::apply(kernel, params); });
}

template <typename... P, typename... A> void operator|(const pending_launch<P...> & p, launch_args_t<A...> && a) {
    std::apply([&](auto &&... x) { launch(p.kernel, p.cfg, std::forward<decltype(x)>(x)...); }, std::move(a.args));
}

// cudaLaunchCooperativeKernel(kernel, grid, block, args, shared, stream) in an emulated unit: the
// parameters read from args as the runtime reads them. A grid larger than could be resident is
// refused as the runtime refuses it; a rule broken while running is a recorded failure.
template <typename... P, size_t... I>
bool launch_from_pointers(void (*kernel)(P...), const launch_config & cfg, void ** args, std::index_sequence<I...>) {
    std::tuple<std::decay_t<P>...> params(*(const std::decay_t<P> *) args[I]...);
    return run((const void *) kernel, cfg, [&]() { std::apply(kernel, params); });
}
template <typename... P>
cudaError_t cooperative_launch(bool ftz, const char * file, int line, void (*kernel)(P...), dim3 grid, dim3 block,
                               void ** args, size_t shared = 0, cudaStream_t stream = nullptr) {
    launch_config cfg = chevron(ftz, file, line, grid, block, shared, stream).cfg;
    cfg.cooperative = true;
    const bool fits = (uint64_t) grid.x * grid.y * grid.z <= (uint64_t) max_resident_blocks(block, shared);
    launch_from_pointers(kernel, cfg, args, std::index_sequence_for<P...>());
    return fits ? cudaSuccess : cudaErrorCooperativeLaunchTooLarge;
}

// A launch with its geometry from the caller (the emulator's own tests).
template <typename... P, typename... A>
bool launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared, A &&... a) {
    launch_config cfg;
    cfg.grid = grid;
    cfg.block = block;
    cfg.shared_bytes = shared;
    return launch(kernel, cfg, std::forward<A>(a)...);
}

}   // namespace nabla_emu

// The emulated device (emu-cudart.cpp): what nabla_cuda_info() reports for device 0, for planners
// that take a device entry.
struct nabla_cuda_device_entry;
nabla_cuda_device_entry nabla_emu_device();
// The table nabla_cuda_info() returns, for a test that runs a launch on a device with more
// multiprocessors (grids sized by them, such as stream-k's); a test restores what it changes.
struct nabla_cuda_device_info;
nabla_cuda_device_info & nabla_emu_device_info();
