/* Names for the status numbers that reach the host's screen: RPC call
 * statuses, NFSv3, NFSv4.1 and MOUNT v3 statuses. */
#ifndef VELTRA_HOST_STATUS_NAMES_H
#define VELTRA_HOST_STATUS_NAMES_H

#include <string>

namespace veltra_host {

/* "RPC_PROCUNAVAIL"; -1 (a local failure) gives "LOCAL_FAILURE"; any
 * other number "RPC_UNKNOWN(n)". The same fallback shape for the others. */
std::string rpc_status_name(int status);
std::string nfs3_status_name(int status);
std::string nfs4_status_name(int status);
std::string mount_status_name(int status);

} // namespace veltra_host

#endif
