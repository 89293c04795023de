/* An in-process NFSv4.1 server stand-in for unit tests of the offload
 * requests: a CLIENT whose COMPOUND calls are encoded (a request that
 * would not encode fails as over a real connection), recorded operation
 * by operation, and answered from a script. The answer is built as a
 * reply record, encoded and decoded again through the plug-in's own XDR
 * routines, so the operation reads a reply exactly as from the wire. */
#ifndef VELTRA_TEST_SCRIPTED_COMPOUND_H
#define VELTRA_TEST_SCRIPTED_COMPOUND_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "vaai_utils.h"

/* One operation of a recorded request, with what the tests look at. */
struct SentOp {
    int32_t op = 0;
    std::string text;        /* LOOKUP name, OPEN file name, vendor version text */
    uint32_t sequenceid = 0; /* SEQUENCE */
    uint32_t slotid = 0;     /* SEQUENCE */
    sessionid4 sessionid{};  /* SEQUENCE */
    bool clone = false, estats = false, reserve = false; /* vendor flags */
    OPEN4args open{};                                    /* OPEN, its file name pointer cleared */
    CLOSE4args close{};                                  /* CLOSE */
    std::string handle;                                  /* PUTFH */
};
using SentCompound = std::vector<SentOp>;

/* The reply being made for one request: one result per operation (resop
 * set, the rest zero) up to where it stops, and the COMPOUND's status. */
struct ScriptedReply {
    int32_t status = 0;
    std::vector<nfs_resop4> results;
    enum clnt_stat rpc = RPC_SUCCESS; /* anything else: no reply decoded */

    /* Every operation answered with success; the SEQUENCE's result names
     * the request's session, sequence value and slot, as a server's does. */
    static ScriptedReply allOk(const SentCompound &request);
    /* The results up to position, whose status becomes status (also the
     * COMPOUND's). */
    void failAt(size_t position, int32_t status);
    nfs_resop4 &at(size_t position) { return results.at(position); }
};

/* Turns the default answer into the scripted one. */
using Answer = std::function<void(const SentCompound &request, ScriptedReply &reply)>;

struct ScriptedCompoundClient {
    CLIENT clnt;
    std::vector<SentCompound> calls;
    std::deque<Answer> script;    /* empty: every operation succeeds */
    std::function<void()> onCall; /* run first in every call, when set */

    ScriptedCompoundClient();
    CLIENT *client() { return &clnt; }
    /* Operation numbers of call i. */
    std::vector<int32_t> ops(size_t i) const;
    /* LOOKUP names of call i, in order. */
    std::vector<std::string> lookups(size_t i) const;
};

/* A session record of the NFSv4.1 unit tests on the scripted client: live
 * (magic value), with the given texts (the caller's, which outlive it),
 * sequence 1 and a fixed session ID. */
void init_scripted_session(exNasPluginSession *session, CLIENT *clnt, char *fsType,
                           char *remoteIP, char *mountPoint, char *localMountPoint);

/* Answers for the tests' common cases. */
Answer answer_rpc(enum clnt_stat rpc);
Answer answer_fail_at(size_t position, int32_t status);
/* The vendor result (last operation) with an attribute set of size and
 * space used, and an allocation type. */
Answer answer_estats(uint64_t size, uint64_t used, uint32_t allocType);

#endif
