/* NFSv4.1 sessions that the array has forgotten: after a lease expiry or a
 * restart it answers a request's SEQUENCE with NFS4ERR_BADSESSION,
 * NFS4ERR_DEADSESSION, NFS4ERR_STALE_CLIENTID or NFS4ERR_EXPIRED, and with
 * NFS4ERR_SEQ_MISORDERED once the plug-in has lost track of its slot. The
 * session is then re-established (a new session under the client record,
 * or under a newly registered client when the array has forgotten the
 * client too) and the request is sent once more.
 *
 * Only a request whose SEQUENCE itself was refused is sent again: the array
 * ran none of its operations. The caller holds the session's lock. */
#ifndef SESSION_RECOVERY41_H
#define SESSION_RECOVERY41_H

#include "pluginInt.h"

/* The status that says the array no longer knows the session of the
 * request args (built SEQUENCE first) or its client, read from its reply;
 * NFS4_OK for any other reply. */
int32_t session_loss_status_41(const COMPOUND4args &args, const COMPOUND4res &res);

/* Sends args on session and, when the reply shows the session lost,
 * re-establishes it, rebuilds the SEQUENCE on the new session and sends
 * the request again. *res (zeroed here) holds the last reply whenever the
 * result is RPC_SUCCESS; the caller releases it. *recovery is {0, 0, 0}
 * unless the re-establishment failed: then it holds that failure, which is
 * the request's result, and *res the reply that showed the loss. */
enum clnt_stat send_session_compound_41(exNasPluginSession *session, COMPOUND4args *args,
                                        COMPOUND4res *res, ret_code_t *recovery);

/* A new session for session's record after a loss with status lost: under
 * the client record of its server address, or, when the array no longer
 * accepts that client ID, after its eviction under the client registered
 * anew (once for all the sessions that find the loss together). The
 * session keeps its RPC client; its session ID and sequence become the new
 * session's. {0, 0, 0} on success, otherwise the failing step's result. */
ret_code_t RecoverSession41(exNasPluginSession *session, int32_t lost);

#endif
