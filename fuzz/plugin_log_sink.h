/* The plug-in's log lines, formatted and thrown away: a fuzz target runs
 * every format the plug-in would hand to the host, arguments included. */
#ifndef VELTRA_FUZZ_PLUGIN_LOG_SINK_H
#define VELTRA_FUZZ_PLUGIN_LOG_SINK_H

/* Points Log, Warning and Panic at the sink. */
void capture_plugin_log();

#endif
