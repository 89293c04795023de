/* Log for the programs that link the protocol code outside the plug-in
 * (the simulator, nashost): the protocol code reports a handle it cannot
 * encode or decode, written to stderr after the program's name. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include "nfs_fh3.h"

extern "C" void Log(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fprintf(stderr, "%s: ", program_invocation_short_name);
    vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
    va_end(args);
}
