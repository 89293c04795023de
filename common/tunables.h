/* The plug-in's compiled-in limits and its time budget: attempts, waits
 * and sizes shared by every layer. */
#ifndef TUNABLES_H
#define TUNABLES_H

#define CREATE_CLIENT_SESSION_RETRY_LIMIT 10
#define RETRY_LIMIT 5
#define LOCK_TIMEOUT_SECONDS 60
#define REQUEST_RETRY_DELAY 60
#define RETRY_WITH_ERROR 2
#define ALLOC_RETRY_DELAY 1

#define PLUGIN_VERSION "1.2.0"
#define PLUGIN_RELEASE_DATE "2023-08-31T00:00:00-00:00"
#define STATS_LOG_SIZE 5540

#endif
