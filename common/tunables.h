/* The plug-in's compiled-in limits and its time budget: attempts, waits
 * and sizes shared by every layer, each in this one place with the reason
 * for its value. */
#ifndef TUNABLES_H
#define TUNABLES_H

/* ---- attempts ---- */
/* RPC client creations for one start (a port look-up and a connection
 * each), with a pause that grows by the start's factor between them: an
 * array that is coming up gets several seconds to answer. */
#define CREATE_CLIENT_SESSION_RETRY_LIMIT 10
/* Timed waits for one lock (they share one deadline), and session
 * registrations of one NFSv4.1 start. */
#define RETRY_LIMIT 5
/* Passes of an NFSv4.1 start: the second cures what waiting or a fresh
 * registration can cure. */
#define RETRY_WITH_ERROR 2
/* Re-establishments of a lost NFSv4.1 session within one request, with a
 * pause of one second more before each (45 s in all at most). */
#define SESSION_RECOVERY_ATTEMPT_LIMIT 10
/* DESTROY_CLIENTID sendings while the array answers that the client is
 * still busy (its sessions going). */
#define DESTROY_CLIENT_RETRY_LIMIT 2

/* ---- the time budget ---- */
/* A request's locks (session, client list, client record) are all waited
 * for within this many seconds of its start: beyond it the host's own
 * time-out has given up on the request. */
#define LOCK_TIMEOUT_SECONDS 60
/* The pause before a start tries again after the array asked it to wait
 * (NFS4ERR_DELAY): the array is busy, an immediate retry would be refused
 * the same way. */
#define REQUEST_RETRY_DELAY 60
/* The pause before the one second try of an allocation that failed: memory
 * freed by the host's other threads in the meantime lets it succeed. */
#define ALLOC_RETRY_DELAY 1
/* An RPC call's time-out when the host gives none: long enough for an
 * array under load, short beside the host's own time-outs. */
#define DEFAULT_RPC_TIMEOUT_SECONDS 10
/* The portmapper look-up's UDP resend interval, the one the library's own
 * look-up uses; the look-up as a whole ends with the caller's time-out. */
#define PMAP_RESEND_SECONDS 5
/* How long this host's address is kept once resolved: a look-up (a read of
 * the hosts file) per request would cost more than the request's own work,
 * and a change of address still shows within these seconds. */
#define HOST_ADDRESS_TTL_SECONDS 10
/* The most the host's shutdown waits for the arrays to forget this
 * process's NFSv4.1 clients; an array that is silent must not hold the
 * host's exit longer. */
#define SHUTDOWN_DESTROY_SECONDS 30
/* What the shutdown waits beyond that deadline for the jobs that are
 * bounded by it to report, before it leaves them to their threads. */
#define SHUTDOWN_JOB_GRACE_MS 1000

/* ---- connections ---- */
/* Connections one datastore session may have to its array at once. Calls
 * that share a connection hand their replies to each other, a thread
 * wake-up each, which caps a connection at about one call per wake-up
 * time; with a connection each, requests side by side go as fast as on
 * sessions of their own. 16, the most an NFS client's nconnect allows,
 * covers the host threads that work on one datastore at once. */
#define SESSION_CONNECTION_LIMIT 16

/* ---- versions and sizes ---- */
#define PLUGIN_VERSION "1.2.0"
#define PLUGIN_RELEASE_DATE "2023-08-31T00:00:00-00:00"
#define STATS_LOG_SIZE 5540

#endif
