/* The plug-in's three log callbacks writing into fixed buffers: logging
 * uses no heap, so tests can count heap bytes around code that logs. */
#ifndef VELTRA_TEST_FIXED_LOG_H
#define VELTRA_TEST_FIXED_LOG_H

#include <string>
#include <vector>

enum class FixedLogLevel { Log, Warning, Panic };

/* Points pluginLog, pluginWarning and pluginPanic at the buffers and
 * empties them; stop_fixed_log() points them at nothing again. */
void start_fixed_log();
void stop_fixed_log();
void clear_fixed_log();
/* The lines of one level so far, as formatted (line ends included). */
std::vector<std::string> fixed_log_lines(FixedLogLevel level);
/* Every line so far in the order written, each after its level's letter
 * and a blank: "L ...", "W ...", "P ...". */
std::vector<std::string> fixed_log_all();

#endif
