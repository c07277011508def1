// INTERIM: what the router's start-up still includes under this name: the real server context,
// the stream registry and the command channel.
#pragma once

#include "server-child-channel.h"
#include "server-context.h"
#include "server-stream.h"
