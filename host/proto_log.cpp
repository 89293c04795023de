/* The protocol code reports a handle it cannot encode or decode through
 * Log; in nashost (the probe's own calls) that goes to stderr. */
#include <cstdarg>
#include <cstdio>

extern "C" void Log(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("nashost: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}
