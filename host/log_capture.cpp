/*
 * Turns a plug-in's printf-style log calls into stored lines and, if asked, echoes them to stdout.
 * Each callback is a template instance with its channel and level built in; all of them go through
 * record, which formats the text, then echoes and stores it under gCaptureLock. That one lock
 * guards both the stored lines and the echo options, so echoed and stored lines keep the same
 * order.
 */
#include "log_capture.h"

#include <cstdio>
#include <mutex>

namespace veltra_host {

namespace {

std::mutex gCaptureLock;
std::vector<LogLine> gCaptured;
EchoOptions gEcho;

std::string format_line(const char *fmt, va_list args) {
    if (fmt == nullptr)
        return "(null format)";
    va_list sizing;
    // The sizing pass uses up its argument list, so it works on a copy and leaves args for the
    // real formatting.
    va_copy(sizing, args);
    int length = vsnprintf(nullptr, 0, fmt, sizing);
    va_end(sizing);
    if (length < 0)
        return std::string("(unformattable) ") + fmt;
    // One extra byte holds the terminating zero vsnprintf writes; the resize below drops it again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// The caller must hold gCaptureLock, since gEcho is read here. The suffix function runs under that
// lock too, so it must not call the capture functions that take it: std::mutex is not recursive.
void write_line(const LogLine &line) {
    std::string text = line.text;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string suffix = gEcho.suffix ? gEcho.suffix(line) : "";
    if (!suffix.empty())
        text += "  " + suffix;
    if (line.channel == 0)
        printf("[%s] %s\n", log_level_name(line.level), text.c_str());
    else
        printf("[%s:%u] %s\n", log_level_name(line.level), line.channel, text.c_str());
    fflush(stdout);
}

void echo_line(const LogLine &line) {
    // Panic lines pass both tests, so neither option can hide them.
    if ((line.level == LogLevel::Log && !gEcho.logLevel) ||
        (line.level == LogLevel::Warning && !gEcho.warningLevel))
        return;
    write_line(line);
}

void record(unsigned channel, LogLevel level, const char *fmt, va_list args) {
    LogLine line{channel, level, format_line(fmt, args)};
    std::lock_guard<std::mutex> guard(gCaptureLock);
    if (gEcho.on)
        echo_line(line);
    // Storing comes after the echo because the move empties line.
    gCaptured.push_back(std::move(line));
}

template <unsigned Channel> void log_callback(const char *fmt, va_list args) {
    record(Channel, LogLevel::Log, fmt, args);
}
template <unsigned Channel> void warning_callback(const char *fmt, va_list args) {
    record(Channel, LogLevel::Warning, fmt, args);
}
template <unsigned Channel> void panic_callback(const char *fmt, va_list args) {
    record(Channel, LogLevel::Panic, fmt, args);
}

template <unsigned Channel> constexpr HostCallbacks callbacks_of() {
    return {log_callback<Channel>, warning_callback<Channel>, panic_callback<Channel>};
}

// Needs one entry per channel: if kCaptureChannels grows without a new entry here, the added
// channels get null callbacks.
constexpr HostCallbacks kChannels[kCaptureChannels] = {callbacks_of<0>(), callbacks_of<1>(),
                                                       callbacks_of<2>(), callbacks_of<3>()};

} // namespace

const char *log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Log:
        return "log";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Panic:
        return "panic";
    }
    return "?";
}

HostCallbacks capture_callbacks(unsigned channel) {
    // A channel out of range, such as 4, gets the callbacks of channel 0.
    return kChannels[channel < kCaptureChannels ? channel : 0];
}

std::vector<LogLine> captured_lines() {
    std::lock_guard<std::mutex> guard(gCaptureLock);
    return gCaptured;
}

std::vector<std::string> captured_texts(unsigned channel, LogLevel level) {
    std::vector<std::string> texts;
    std::lock_guard<std::mutex> guard(gCaptureLock);
    for (const LogLine &line : gCaptured)
        if (line.channel == channel && line.level == level)
            texts.push_back(line.text);
    return texts;
}

void clear_captured_lines() {
    std::lock_guard<std::mutex> guard(gCaptureLock);
    gCaptured.clear();
}

void set_capture_echo(bool on) {
    EchoOptions options;
    options.on = on;
    set_capture_echo(options);
}

void set_capture_echo(const EchoOptions &options) {
    std::lock_guard<std::mutex> guard(gCaptureLock);
    gEcho = options;
}

void echo_captured_line(const LogLine &line) {
    std::lock_guard<std::mutex> guard(gCaptureLock);
    write_line(line);
}

} // namespace veltra_host
