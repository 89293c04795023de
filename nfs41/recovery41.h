/* NFSv4.1 sessions that the array has forgotten: after a lease expiry or a
 * restart it answers a request's SEQUENCE with NFS4ERR_BADSESSION,
 * NFS4ERR_DEADSESSION, NFS4ERR_STALE_CLIENTID or NFS4ERR_EXPIRED, and with
 * NFS4ERR_SEQ_MISORDERED once the plug-in has lost track of its slot. The
 * session is then re-established (a new session under the client record,
 * or under a newly registered client when the array has forgotten the
 * client too) and the request is sent once more.
 *
 * Only a request whose SEQUENCE itself was refused, in a reply that says
 * nothing else, is sent again: the array ran none of its operations. A
 * reply that contradicts its request (see check_sequence_result) fails the
 * request, and the session is re-established before anything else is sent
 * on it, so that a value the array may have used is never sent again.
 *
 * Requests on one session run side by side, each on a slot of its own.
 * The first request that finds the loss re-establishes the session with
 * the record alone (the others that use it step out first); the others
 * that find the same loss wait for it and are sent again on the new
 * session; one that finds the loss of a session replaced since it was
 * built is just sent again. The session's generation tells them apart.
 *
 * A re-establishment that fails is tried again, i seconds after attempt i,
 * up to SESSION_RECOVERY_ATTEMPT_LIMIT attempts while the request's
 * deadline (this thread's request deadline, or LOCK_TIMEOUT_SECONDS from
 * the sending when the caller set none) allows the wait; the request is
 * sent again only before that deadline. The caller holds the session
 * (SessionGate::enter, using it). */
#ifndef RECOVERY41_H
#define RECOVERY41_H

#include "lock_guard.h"
#include "nas_session.h"
#include "tunables.h"


/* The status that says the array no longer knows the session of the
 * request args (built SEQUENCE first) or its client, read from its reply:
 * a SEQUENCE result refused with a loss status, whatever the COMPOUND's
 * status, or such a COMPOUND status without any result; NFS4_OK for any
 * other reply. */
int32_t session_loss_status_41(const COMPOUND4args &args, const COMPOUND4res &res);

/* The request's deadline: the one its dispatcher set for this thread,
 * else LOCK_TIMEOUT_SECONDS from now. */
LockDeadline request_deadline_41(const exNasPluginSession *session);

/* Before a request is built on session: when a reply has ended the use of
 * its slots, the session is re-established now (within the request's
 * deadline; once for all the requests that find it so). {0, 0, 0} when
 * the session can be used. */
ret_code_t ensure_session_usable_41(exNasPluginSession *session);

/* A free slot of session's table for the request named what (which holds
 * the session), waited for until the request's deadline; the session made
 * usable first, and again when it was found to need a new one while the
 * request waited (outside the session's gate, so that a re-establishment
 * is not held up by it). {0, 0, 0} with the slot held; else nothing held
 * and the failure: the re-establishment's, or RPC_TIMEDOUT after the
 * warning that the session is still busy (nothing is sent). */
ret_code_t take_slot_41(exNasPluginSession *session, const char *what, SlotTaken41 *slot);

/* The session's records replaced after a loss with status lost that the
 * request saw on the session of generation seen: by this request, with
 * the record alone, when no other request has replaced them since; else
 * the outcome of the one that did. The caller uses the session and holds
 * no slot; it uses the session again on return. */
ret_code_t reestablish_once_41(exNasPluginSession *session, uint32_t seen, int32_t lost,
                               bool destroyOld, const LockDeadline &deadline);

/* Sends args (built on *slot of the session of *generation) and, when the
 * reply shows the session lost, re-establishes it (once for all), takes a
 * slot of the new session, rebuilds the SEQUENCE on it and sends the
 * request again. *res (zeroed here) holds the last reply whenever the
 * result is RPC_SUCCESS; the caller releases it. *recovery is {0, 0, 0}
 * unless the re-establishment (or the wait for a new slot) failed: then
 * it holds that failure, which is the request's result, and *res the
 * reply that showed the loss. *slot is the slot held on return (none
 * after a loss that was not sent again), *generation that of the session
 * the last sending went to. */
enum clnt_stat send_session_compound_41(exNasPluginSession *session, COMPOUND4args *args,
                                        COMPOUND4res *res, ret_code_t *recovery,
                                        SlotTaken41 *slot, uint32_t *generation);

/* A new session for session's record after a loss: under the client
 * record of its server address, or, when the array no longer accepts that
 * client ID, after its eviction under the client registered anew (once for
 * all the sessions that find the loss together). With destroyOld the old
 * session, which the array may still hold, is destroyed first. The session
 * keeps its RPC client; its session ID and sequence become the new
 * session's. Lock waits end by deadline. {0, 0, 0} on success, otherwise
 * the failing step's result. */
ret_code_t RecoverSession41(exNasPluginSession *session, bool destroyOld,
                            const LockDeadline &deadline);

/* RecoverSession41 after a loss with status lost, tried again while the
 * deadline allows (see above); the old session is destroyed before the
 * first attempt when destroyOld or the slot was misordered. Clears
 * needsNewSession on success. */
ret_code_t ReestablishSession41(exNasPluginSession *session, int32_t lost, bool destroyOld,
                                const LockDeadline &deadline);

#endif
