/* Inside the NFSv4.1 server: the state of one COMPOUND as it runs (current
 * and saved file handle, session and slot, current stateid), the table of
 * operations indexed by number, and the pieces the operation files share.
 * Requests and results are held in the standard shapes of nfs41_prot.x. */
#ifndef VELTRA_ARRAY_NFS41_COMPOUND_H
#define VELTRA_ARRAY_NFS41_COMPOUND_H

#include <stdint.h>
#include <sys/stat.h>

#include <deque>
#include <optional>
#include <string>

#include "dispatch.h"
#include "handles.h"
#include "nfs41_prot.h"
#include "nfs41_state.h"
#include "simulator.h"
#include "wire_value.h"

/* A file handle of the COMPOUND: none yet, the pseudo root, or a file. */
struct Fh41 {
    enum class Kind { None, PseudoRoot, File };
    Kind kind = Kind::None;
    FileRef ref;
    std::string handle;
};

struct Compound41 {
    CallEnv &env;
    Nfs41State &state;
    uint32_t opCount = 0; /* operations in the request */
    uint32_t opIndex = 0; /* the one running */
    Fh41 current, saved;
    bool inSession = false;
    SessionId41 session{};
    uint32_t slot = 0;
    uint64_t clientId = 0;
    /* SEQUENCE's sa_cachethis, and the session's limits on the reply. */
    bool cacheThis = false;
    Channel41 fore;
    bool haveCurrentStateid = false, haveSavedStateid = false;
    stateid4 currentStateid{}, savedStateid{};
    /* Set by SEQUENCE on a replay: the reply to send as it is. */
    bool replay = false;
    std::string replayReply, replayRecord;
    /* Set by an operation whose result the standard encoder refuses (a
     * handle beyond 128 bytes, asked for by a fault): its bytes as they are. */
    std::optional<std::string> rawResult;
    /* Texts and buffers that results point into, alive until encoded. */
    std::deque<std::string> keep;

    Compound41(CallEnv &e, Nfs41State &s) : env(e), state(s) {}
    Simulator &sim() const { return env.sim; }
    /* A lasting copy of bytes for a result to point at. */
    char *hold(const std::string &bytes);
};

/* One operation: fills res (resop set, the rest zero) and returns its
 * status, also written into res. */
using OpRun41 = nfsstat4 (*)(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res);

struct OpDef41 {
    uint32_t op;
    OpRun41 run;
    /* May come without SEQUENCE, as the only operation. */
    bool sessionless;
    /* The arguments as a JSON object for the call record; nullptr: {}. */
    std::string (*argsJson)(const nfs_argop4 &arg);
};

/* The operations this server implements; nullptr for any other number. */
const OpDef41 *findOp41(uint32_t op);

/* The operation tables of each file. */
extern const OpDef41 kSessionOps41[];
extern const size_t kSessionOpCount41;
extern const OpDef41 kFileOps41[];
extern const size_t kFileOpCount41;
extern const OpDef41 kVendorOp41;

/* The status that every result begins with. */
void setResultStatus(nfs_resop4 &res, nfsstat4 status);

/* The NFSv4 status of an errno. */
nfsstat4 errnoToNfs4(int err);

/* Handles: the pseudo root's, and the resolution of any handle. */
std::string pseudoRootHandle(Simulator &sim);
nfsstat4 resolveFh41(Simulator &sim, const std::string &handle, Fh41 &fh, struct stat &st);
/* The current file: NFS4ERR_NOFILEHANDLE without one; st filled for a file. */
nfsstat4 currentFile(Compound41 &c, struct stat &st);

/* Hex text of bytes, for the call record. */
std::string hexOf(const void *data, size_t len);
std::string textOf(const utf8string &s);
std::string stateidJson(const stateid4 &s);

#endif
