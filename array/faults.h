/* Misbehaviour on request: fault rules matched against incoming calls, plus
 * the two switches "no vendor extension" and "program unregistered".
 *
 * Rule text (command line --fault and the control command "fault"):
 *   PROG[:VERS] PROC ACTION [ARGS] [op=OP] [every=N] [times=N]
 * PROG is a number (any version unless :VERS names one) or a name, which
 * names its versions too: mount (100005 v3), nfs (100003 v3), nfs4
 * (100003 v4), portmap (100000 v2), rpcbind (100000 v3 and v4). PROC is a
 * number or "*". op=OP (an NFSv4.1 operation's number or name, e.g.
 * op=create_session) makes a COMPOUND rule apply where that operation is
 * reached: a status is that operation's answer, any other action the
 * whole reply's. The first rule that matches a call (in the order given)
 * applies; with times=N it applies to the next N matching calls (or
 * operations) and is then dropped. With every=N it applies to each N-th
 * matching call only (the N-th, the 2N-th, ...); the others go on to the
 * rules after it, and only the calls it applies to count for times=N.
 *
 * "slots N" (N at least 1) limits the fore channel's slots: CREATE_SESSION
 * grants at most N (ca_maxrequests), and SEQUENCE answers N-1 (at most the
 * session's highest slot) as sr_target_highest_slotid, asking the client
 * to use fewer slots while sr_highest_slotid stays the session's. With
 * op=create_session or op=sequence it applies to that operation only. */
#ifndef VELTRA_ARRAY_FAULTS_H
#define VELTRA_ARRAY_FAULTS_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

enum class FaultAction {
    Status,
    Rpc,
    Delay,
    Close,
    NoReply,
    Malformed,
    AllocType,
    CloseAfter, /* answer, then close */
    Reset,      /* reset the connection without answering */
    ResetAfter, /* answer, then reset */
    Trickle,    /* the reply one byte at a time */
    Dup,        /* the reply twice */
    Stray,      /* replies with other XIDs instead of the reply */
    Endless,    /* non-last fragments instead of the reply */
    NoAttrs,    /* LOOKUP without attributes */
    BigPort,    /* GETPORT/GETADDR with a port above 65535 */
    MaxOps,     /* CREATE_SESSION grants at most N operations per request */
    Slots,      /* CREATE_SESSION grants at most N slots; SEQUENCE asks for N */
};

/* RPC-level refusals a rule can force. */
enum class RpcKind {
    ProgUnavail,
    ProgMismatch,
    ProcUnavail,
    GarbageArgs,
    SystemErr,
    RpcMismatch,
    AuthBadCred,
    AuthRejectedCred,
    AuthBadVerf,
    AuthRejectedVerf,
    AuthTooWeak,
};

/* Broken replies a rule can force. */
enum class MalformedKind {
    Truncate,
    BadLen,
    HugeCount,
    Garbage,
    LongFh,
    ShortFh,
    LongMark,   /* record mark 64 bytes longer than the reply, then silence */
    ShortMark,  /* record mark 12 bytes shorter than the reply */
    ZeroFrag,   /* an empty non-last fragment before the reply */
    CallType,   /* msg_type CALL */
    ReplyStat,  /* reply_stat out of range */
    AcceptStat, /* accept_stat out of range */
    BigVerf,    /* verifier body over the 400-byte maximum */
    ZeroFh,     /* MNT/LOOKUP handle of length zero */
    /* NFSv4.1 COMPOUND replies, spoilt by the procedure itself: */
    ResultCount, /* a result count of 129 */
    NoResults,   /* the COMPOUND's status without any result */
    LongOwner,   /* EXCHANGE_ID: owner and scope of 1024 bytes, the maximum */
    BadAttr,     /* vendor result: an attribute a client cannot step over */
    ShortAttrs,  /* vendor result: the attribute list cut in the size */
    EmptyAttrs,  /* vendor result: an empty attribute set */
    NoSizeAttrs, /* vendor result: the set without size and space used */
    SeqRefused,  /* run and cached, but answered OK with SEQUENCE refused (BADSESSION) */
    SeqStale,    /* the SEQUENCE result names the sequence value before the one sent */
};

struct FaultRule {
    uint32_t prog = 0;
    uint32_t lowVers = 0, highVers = UINT32_MAX; /* versions it applies to */
    std::optional<uint32_t> proc;                /* empty: every procedure */
    std::optional<uint32_t> op;                  /* a COMPOUND operation */
    FaultAction action = FaultAction::Close;
    uint32_t value = 0; /* status, milliseconds, allocation type, port, or the kind's enum value */
    bool verf = false;  /* rpc, stray: replies carry a 400-byte verifier */
    long times = -1;    /* -1: until reset */
    uint32_t every = 1; /* applies to each every-th matching call */
    uint64_t seen = 0;  /* matching calls so far, for every= */
    std::string text{}; /* the rule as given, without times= (for "faults") */
};

/* Parses "PROG PROC ACTION [ARGS] [times=N]" (already split into words). */
bool parseFaultRule(const std::vector<std::string> &words, FaultRule &rule, std::string &err);

/* Program number from a number or one of the names above. */
bool parseProgram(const std::string &word, uint32_t &prog);

class FaultTable {
  public:
    void add(const FaultRule &rule);
    /* The first rule matching the call, used up by one (a rule whose count
     * reaches zero is removed). Rules naming an operation are not taken. */
    std::optional<FaultRule> take(uint32_t prog, uint32_t vers, uint32_t proc);
    /* The same for one operation of a COMPOUND call: rules naming it. */
    std::optional<FaultRule> takeOp(uint32_t prog, uint32_t vers, uint32_t proc, uint32_t op);

    void setNoExtension(bool on);
    bool noExtension() const;

    void setUnregistered(uint32_t prog, bool on);
    bool unregistered(uint32_t prog) const;

    /* What is active, for the control command "faults": the rules in order
     * ("nfs 48732 status 28 (2 more)"), "noext", "unregistered 100005";
     * "none" when nothing is. */
    std::string describe() const;

    /* Back to normal service: no rules, extension present, all registered. */
    void reset();

  private:
    std::optional<FaultRule> takeMatching(uint32_t prog, uint32_t vers, uint32_t proc,
                                          std::optional<uint32_t> op);

    mutable std::mutex lock_;
    std::vector<FaultRule> rules_;
    std::atomic<bool> anyRules_{false}; /* !rules_.empty(), read without the lock */
    std::atomic<bool> noExtension_{false};
    std::set<uint32_t> unregistered_;
};

#endif
