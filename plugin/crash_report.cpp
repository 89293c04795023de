/* SIGSEGV report through the host's warning log. */
#include <signal.h>
#include <unistd.h>

#include "pluginInt.h"

void signal_segv(int, siginfo_t *, void *) {
    Warning("VeltraQZNasPlugin: Segmentation Fault!");
    _exit(-1);
}
