/* Names for the status numbers inside a plug-in log line. The plug-in's
 * texts stay as they are; nashost shows the names beside them. */
#ifndef VELTRA_HOST_LOG_ANNOTATE_H
#define VELTRA_HOST_LOG_ANNOTATE_H

#include <string>
#include <vector>

namespace veltra_host {

struct StatusMention {
    std::string kind; /* "RPC", "NFS3", "NFS4", "MOUNT", "VIX" */
    long long number;
    std::string name; /* "RPC_PROCUNAVAIL" */
};

/* The statuses a line mentions, in the order they appear: "RPC status N",
 * "NFS status N", "(RPC=N NFS=M)" (M a MOUNT status in a mount failure),
 * "with result N" and "with ret N". NFS statuses are NFSv4.1 ones in lines
 * tagged "[NFSv4.1]". In "(RPC=N NFS=M)" a zero RPC value and an NFS value
 * of zero or less are not mentioned (no failure at that level). */
std::vector<StatusMention> status_mentions(const std::string &line);

/* "[RPC 10 = RPC_PROCUNAVAIL, ...]", or "" when there is none. */
std::string mentions_text(const std::vector<StatusMention> &mentions);

} // namespace veltra_host

#endif
