// The server context's side of the task queue's idle sleep: the models are unloaded on entry and
// loaded again, with the parameters of the first load, on exit.
#include "nabla.h"
#include "server-context.h"
#include "base/server-log.h"

void handle_sleeping_state(server_context & ctx, bool new_state) {
    if (ctx.sleeping == new_state) {
        NABLA_ABORT("sleeping != new_state");
    }
    if (new_state) {
        // a router sees the child as sleeping before its memory goes
        if (ctx.state_callback) {
            ctx.state_callback(SERVER_STATE_SLEEPING, common_json());
        }
        SRV_LOG_AS(LOG_INF, "handle_sleeping_state", "%s", "server is entering sleeping state\n");
        ctx.destroy();
    } else {
        SRV_LOG_AS(LOG_INF, "handle_sleeping_state", "%s", "server is exiting sleeping state\n");
        // runs under the queue lock: the loader must not post to the queue
        if (!ctx.load_model || !ctx.load_model(ctx, ctx.params_base)) {
            NABLA_ABORT("failed to reload model after sleeping");
        }
    }
    ctx.sleeping = new_state;
}
