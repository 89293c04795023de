// Every write the plug-in makes to a stream socket must carry MSG_NOSIGNAL:
// without it, a write to a connection the array has just closed raises
// SIGPIPE and ends the host process. The executable exports its own send(),
// which the loaded plug-in binds to; it counts the stream-socket sends that
// lack the flag.
#pragma once

#include <stddef.h>

namespace send_guard {

size_t unguardedStreamSends();

} // namespace send_guard
