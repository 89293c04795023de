/* The protocol code reports a file handle it cannot encode or decode
 * through Log, which every program linking it provides; the bench's
 * direct client writes it to stderr. */
#include <stdarg.h>
#include <stdio.h>

#include "nfs_fh3.h"

extern "C" void Log(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fputs("veltra_bench: ", stderr);
    vfprintf(stderr, fmt, args);
    fputc('\n', stderr);
    va_end(args);
}
