/* The three log callbacks a host hands to a plug-in, with a thread-safe
 * record of every line they receive. The callbacks carry no context, so
 * there is a small fixed set of channels: each channel is its own triple
 * of functions, which lets a test tell the callbacks of two host users
 * apart. */
#ifndef VELTRA_HOST_LOG_CAPTURE_H
#define VELTRA_HOST_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "vixDiskLibNasPlugin.h"

namespace veltra_host {

enum class LogLevel { Log, Warning, Panic };

const char *log_level_name(LogLevel level); /* "log", "warning", "panic" */

struct LogLine {
    unsigned channel;
    LogLevel level;
    std::string text; /* exactly as formatted, line end included if any */
};

struct HostCallbacks {
    VixDiskLibGenericLogFunc log;
    VixDiskLibGenericLogFunc warning;
    VixDiskLibGenericLogFunc panic;
};

constexpr unsigned kCaptureChannels = 4;

/* The callbacks of `channel` (0 to kCaptureChannels - 1). */
HostCallbacks capture_callbacks(unsigned channel = 0);

/* Copy of the lines captured so far, in the order they arrived. */
std::vector<LogLine> captured_lines();
/* Only the texts, optionally of one channel or level. */
std::vector<std::string> captured_texts(unsigned channel, LogLevel level);
void clear_captured_lines();

/* When on, each line is also written to stdout as it arrives:
 * "[log] text", "[warning] text", "[panic] text" (channel 0) or
 * "[log:N] text" (channel N), with one line end added if it has none. */
void set_capture_echo(bool on);

/* The echo with choices: lines of the Log level and of the Warning level
 * can be left out, and a text can be added after each line (before its
 * line end). */
struct EchoOptions {
    bool on = false;
    bool logLevel = true;
    bool warningLevel = true;
    std::string (*suffix)(const LogLine &line) = nullptr;
};
void set_capture_echo(const EchoOptions &options);

/* Writes a captured line to stdout as the echo does (with the echo's
 * suffix), whatever its level: for a line the echo held back and that
 * turns out to matter. */
void echo_captured_line(const LogLine &line);

} // namespace veltra_host

#endif
