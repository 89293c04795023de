/* How a program version plugs into the shared RPC handling: a table of
 * procedures, each with its argument decoder, its record form and its
 * implementation. A program version is one ProgramDef in its own file,
 * added to a Service in main.cpp. */
#ifndef VELTRA_ARRAY_DISPATCH_H
#define VELTRA_ARRAY_DISPATCH_H

#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "faults.h"

struct Simulator;

/* Handle shapes forced by the malformed longfh/shortfh/zerofh faults. */
enum class FhMangle { None, Long, Short, Zero };

/* What a procedure sees of its call, and where it writes its results. */
struct CallEnv {
    CallEnv(Simulator &s, uint32_t pg, uint32_t vs, uint32_t pc)
        : sim(s), prog(pg), vers(vs), proc(pc) {}

    Simulator &sim;
    uint32_t prog;
    uint32_t vers;
    uint32_t proc;
    /* The connection the call came on (a new number per TCP connection,
     * one per datagram), the call's size without record marking, and its
     * principal: the credential's flavor with, for AUTH_SYS, uid and gid
     * (what stays the same across a client's connections). */
    uint64_t conn = 0;
    size_t callSize = 0;
    std::string principal;
    FhMangle fhMangle = FhMangle::None;
    std::optional<uint32_t> forcedAllocType;
    /* Fault maxops: the most operations per request CREATE_SESSION grants. */
    std::optional<uint32_t> grantedMaxOps;
    /* Fault slots: the most slots CREATE_SESSION grants, and the slot
     * count SEQUENCE asks the client to keep to. */
    std::optional<uint32_t> slotLimit;
    std::string results; /* XDR-encoded results */
    /* Offset in results of the first length word (a handle's or a string's),
     * or -1: where the badlen and hugecount faults lie. */
    long lenOffset = -1;
    /* Fault noattrs: LOOKUP leaves out both post_op_attr. */
    bool noAttrs = false;
    /* Fault bigport: the port GETPORT and GETADDR answer, whatever is registered. */
    std::optional<uint32_t> forcedPort;
    /* The malformed-reply fault of this call, for the kinds a procedure
     * applies itself (those of NFSv4.1 results). */
    std::optional<MalformedKind> malformed;
    /* Set by a procedure that records its call once it has run (COMPOUND:
     * the status of each operation): the "args" of the call record. */
    std::optional<std::string> recordArgs;
    /* A fault rule matched inside the call (one naming a COMPOUND
     * operation), applied to the reply as a rule of the call would be. */
    std::optional<FaultRule> lateFault;
};

/* A malformed-reply fault for this call: its kind, and the handle shape
 * that the handle kinds ask for. */
inline void setMalformed(CallEnv &env, MalformedKind kind) {
    env.malformed = kind;
    if (kind == MalformedKind::LongFh)
        env.fhMangle = FhMangle::Long;
    if (kind == MalformedKind::ShortFh)
        env.fhMangle = FhMangle::Short;
    if (kind == MalformedKind::ZeroFh)
        env.fhMangle = FhMangle::Zero;
}

struct ProcDef {
    uint32_t proc;
    xdrproc_t xdrArgs; /* xdr_void for procedures without arguments */
    size_t argsSize;   /* size of the decoded argument record */
    /* The decoded arguments as a JSON object, for the call record. */
    std::string (*argsJson)(const void *args);
    /* Runs the procedure and encodes its results; false means SYSTEM_ERR. */
    bool (*run)(CallEnv &env, void *args);
    /* Encodes a failure reply with the given status (fault "status N");
     * nullptr where the procedure's results carry no status. */
    bool (*runStatus)(CallEnv &env, void *args, uint32_t status);
    /* Checks the lengths of unbounded strings before decoding (see
     * arg_bounds.h); nullptr where every length has a small bound. */
    bool (*argsFit)(const uint8_t *data, size_t len);
    /* The call is recorded after it has run, with CallEnv::recordArgs. */
    bool recordsAfterRun = false;
};

struct ProgramDef {
    uint32_t prog;
    uint32_t vers;
    const ProcDef *procs;
    size_t count;

    const ProcDef *find(uint32_t proc) const {
        for (size_t i = 0; i < count; i++) {
            if (procs[i].proc == proc)
                return &procs[i];
        }
        return nullptr;
    }
};

/* The program versions this array serves. */
extern const ProgramDef PORTMAP_V2;
extern const ProgramDef RPCBIND_V3;
extern const ProgramDef RPCBIND_V4;
extern const ProgramDef MOUNT_V3_PROGRAM;
extern const ProgramDef NFS_V3_PROGRAM;
extern const ProgramDef NFS_V4_PROGRAM;

/* Helpers shared by the procedure files. */
inline std::string emptyArgsJson(const void *) {
    return "{}";
}
inline bool runVoid(CallEnv &, void *) {
    return true;
}

#endif
