/* The NFSv4.1 COMPOUND kit: argument records, the builders of each
 * operation, the check of a reply's SEQUENCE, the reading and release of
 * replies, and the decoding of attributes. */
#ifndef COMPOUND41_H
#define COMPOUND41_H

#include "nas_session.h"

/* ---- NFSv4.1 COMPOUND kit (compound41.cpp, compound41_record.cpp) ----
 *
 * One request: alloc_compound_args; populate_compound_args; index 0; the
 * builders in operation order; finish_compound_args; nfsproc4_compound_4;
 * read the reply; release_compound_res; cleanup_compound_args. A request
 * built but not sent goes to abandon_compound_args instead, which gives
 * its SEQUENCE value back to the session.
 *
 * Builders write at *index and advance it. One that cannot fit its
 * operations into the 128 slots, or cannot copy a text, writes nothing
 * more and sets *index to COMPOUND_REFUSED_INDEX, which every later
 * builder keeps; finish_compound_args then refuses the request. */
#define COMPOUND_REFUSED_INDEX (NFS41_COMPOUND_MAX_OPS + 1)

/* A zero-filled argument record, or null when memory is short. */
COMPOUND4args *alloc_compound_args(void);
void populate_compound_args(COMPOUND4args *argp);
/* The session's SEQUENCE on the request's slot: that slot's next value
 * (consumed now), sa_highest_slotid the highest slot in use when it was
 * taken. Without a slot: slot 0, highest 0 (a session no other request
 * uses yet: its start, its re-establishment). */
void populate_sequence_args(exNasPluginSession *srcSession, COMPOUND4args *argp, int *index,
                            const SlotTaken41 &slot);
void populate_sequence_args(exNasPluginSession *srcSession, COMPOUND4args *argp, int *index);
void recursive_lookup(COMPOUND4args *argp, char *srcPath, const char *fileName, int *index);
char *recursive_lookup_with_vmdk_check(COMPOUND4args *argp, char *srcPath, int *index);
void populate_vaai_args(COMPOUND4args *argp, const char *srcMountPoint, int *index, bool_t clone,
                        bool_t estats, bool_t reserve_space);
/* Sets argarray_len for sending: true when the tag and every operation
 * were built. False: the request must not be sent (the caller answers
 * {-1, 0, 0} and abandons it); argarray_len then covers every slot a
 * builder may have filled, for the release. */
/* The single operations of the offload requests. A single LOOKUP names
 * one component; OPEN creates fileName (UNCHECKED4, write access, deny
 * both, CLAIM_NULL); CLOSE sends seqid 0 and the stateid as given. */
void populate_lookup_args(COMPOUND4args *argp, const char *name, int *index);
void populate_putrootfh_args(COMPOUND4args *argp, int *index);
void populate_savefh_args(COMPOUND4args *argp, int *index);
void populate_getfh_args(COMPOUND4args *argp, int *index);
void populate_putfh_args(COMPOUND4args *argp, const nfs_fh4 &fh, int *index);
void populate_open_create_args(COMPOUND4args *argp, const char *fileName, int *index);
void populate_close_args(COMPOUND4args *argp, const stateid4 &openStateid, int *index);
bool finish_compound_args(COMPOUND4args *argp, int index);
/* Releases the texts the kit put in (tag, LOOKUP, OPEN and vendor names)
 * and the record. Null does nothing. */
void cleanup_compound_args(COMPOUND4args *argp);
/* For a request that was built but not sent: when its first operation is
 * the latest SEQUENCE built on its slot of session, that slot (in the
 * table sequence_id) takes the value back; then cleanup_compound_args. */
void abandon_compound_args(exNasPluginSession *session, COMPOUND4args *argp);
/* What a reply says of the SEQUENCE of the request it answers (a request
 * built SEQUENCE first; any other is Accepted). Nothing else in a reply is
 * believed before this:
 *  - Accepted: the SEQUENCE result names the request's session, sequence
 *    value and slot, within the server's highest slot; the rest of the
 *    reply answers the request.
 *  - Refused: the SEQUENCE (or the whole COMPOUND, without any result)
 *    failed with status and nothing ran. proven: the reply shows the slot
 *    untouched (one result, the SEQUENCE's, whose status is the
 *    COMPOUND's), so its value may be used again.
 *  - Contradicted: the reply cannot answer the request (a result for
 *    another session, value or slot, a refusal beside a COMPOUND status
 *    that differs or further results, success without the SEQUENCE's
 *    result); the array may have run the request and used the value, so
 *    the slot is not used again. why says what was wrong; status is the
 *    SEQUENCE's (or the COMPOUND's) status. */
enum class SequenceVerdict { Accepted, Refused, Contradicted };
struct SequenceCheck {
    SequenceVerdict verdict;
    int32_t status;
    bool proven;
    const char *why;
};
SequenceCheck check_sequence_result(const COMPOUND4args &args, const COMPOUND4res &res);
/* For a request that got a reply: when the reply proves the SEQUENCE's
 * value unused (refused, proven, no loss of the session, which is
 * re-established by the sending, and the call went out once: sentTwice,
 * the transport sent it again after its connection ended, leaves the
 * value consumed), its slot takes the value again, as for an unsent
 * request, and the next request on the slot is in order. A reply the
 * array ran (accepted) sets how many slots it wants in use
 * (sr_target_highest_slotid, within sr_highest_slotid). */
void settle_sequence(exNasPluginSession *session, const COMPOUND4args *argp,
                     const COMPOUND4res &res, bool sentTwice);
/* For a request that got no reply (its call timed out or its connection
 * ended): whether the array ran its SEQUENCE's value is unknown, so its
 * slot is used again only when no other serves (SlotTable41::interrupt). */
void interrupt_sequence(exNasPluginSession *session, const COMPOUND4args *argp);
/* For a request that never reached the array: when its SEQUENCE holds the
 * latest value taken on session, the slot takes that value again. */
void give_back_sequence(exNasPluginSession *session, const COMPOUND4args *argp);
/* The statuses of a SEQUENCE that say the array no longer knows the
 * session or its client. */
bool is_session_loss_status(int32_t status);
/* Reading a reply: the status every result begins with; the result at
 * position when it is there and answers operation opnum (else null);
 * whether the COMPOUND succeeded with one successful result per operation
 * sent, in the order sent. */
int32_t compound_result_status(const nfs_resop4 &result);
const nfs_resop4 *compound_result(const COMPOUND4res &res, u_int position, int32_t opnum);
bool compound_reply_complete(const COMPOUND4args &args, const COMPOUND4res &res);
/* Room for a text of the request of argp (from alloc_compound_args) of
 * size bytes with its NUL: in the request record while it has room, else
 * allocated; null when memory is short. The text goes with
 * free_compound_text (cleanup_compound_args releases the kit's texts), never
 * with free or the XDR free direction, which would free the record's space. */
char *new_compound_text(COMPOUND4args *argp, size_t size);
void free_compound_text(const COMPOUND4args *argp, utf8string *text);
/* An empty reply to the request of argp (from alloc_compound_args), its
 * results to be decoded into the request record's space: the reply is
 * released before the record. */
void clear_compound_res(const COMPOUND4args *argp, COMPOUND4res *res);
/* Releases everything the decoder allocated in a reply (every result). */
void release_compound_res(CLIENT *clnt, COMPOUND4res *res);
void print_failed_statuses(exNasPluginSession *session, const char *context,
                           const COMPOUND4res &res);
void veltra_printfh4(nfs_fh4 theFh);
/* Clears a record whose texts are released and keeps it for the next
 * alloc_compound_args (or frees it when enough are kept). */
void recycle_compound_args(COMPOUND4args *argp);
/* Returns the kept argument records to the heap (plug-in shutdown). */
void release_compound_args_cache(void);

/* ---- NFSv4.1 attribute decoding (fattr41.cpp) ---- */
nfsstat4 read_attributes_41(const fattr4 &attr, uint64_t *size, uint64_t *used);
nfsstat4 decode_attributes_41(XDR *xdrs, uint32_t theAttrType, uint64_t *size, uint64_t *used);
/* Whether the set's bitmap names attribute number. */
bool fattr4_has_attribute(const fattr4 &attr, uint32_t number);

#endif
