/* fuzz_seed_corpus41 DIR: writes the seeds of the NFSv4.1 targets into
 * DIR/<target>/, all encoded by the plug-in's own routines: the plug-in's
 * NFSv4.1 requests run against a scripted array that answers each
 * operation (the replies are the seeds of the offload and session-start
 * targets, the requests, as call messages, the simulator's), a reply and a
 * request of each operation, attribute sets, and a value of each
 * hand-shaped record. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "nfs41_client_runs.h"
#include "nfs41_stateful_run.h"
#include "nfs41_shape_table.h"
#include "target_session.h"

namespace {

namespace fs = std::filesystem;

// Root of the output tree. main sets it before the first seed is written, because write_seed
// builds each path from it.
fs::path gOut;
// Sticky failure flag. A seed that cannot be built or written sets it and the run goes on, so one
// bad seed does not hide the others; main turns it into exit status 1.
bool gFailed = false;
using Bytes = std::string;

// Writes one seed to gOut/target/name, creating the directory when needed. An existing file is
// truncated, so a rerun replaces it, and two seeds with the same target and name would leave just
// the later one. Files from earlier runs that are no longer produced stay in place.
void write_seed(const std::string &target, const std::string &name, const Bytes &bytes) {
    fs::create_directories(gOut / target);
    std::ofstream f(gOut / target / name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    if (!f) {
        fprintf(stderr, "fuzz_seed_corpus41: cannot write %s/%s\n", target.c_str(), name.c_str());
        gFailed = true;
    }
}

/* The encoding of obj, or empty (said once) when it does not encode. */
Bytes encode(xdrproc_t proc, void *obj, const std::string &what, bool quiet = false) {
    // One mebibyte bounds the size of an encoding. The memory stream does not grow, so a larger
    // object makes proc fail and is treated like any other object that does not encode.
    std::vector<char> buf(1 << 20);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    bool ok = proc(&xdrs, obj, 0);
    // The stream position after a successful run is the encoded length. After a failure the bytes
    // already written are dropped, so a caller sees an empty string and not half a record.
    Bytes out(buf.data(), ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    // quiet is for callers that try zero-filled objects and expect some to fail: they test for an
    // empty result themselves, with no message and no effect on the exit status.
    if (!ok && !quiet) {
        fprintf(stderr, "fuzz_seed_corpus41: %s does not encode\n", what.c_str());
        gFailed = true;
    }
    return out;
}

// Appends v in XDR byte order, highest byte first: 0x80000040 becomes 80 00 00 40. The shift must
// be signed, as the loop ends when it goes from 0 to -8.
void put32(Bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back((char)(v >> shift));
}

/* An accepted, successful RPC reply carrying results, as one TCP record. */
Bytes reply_record(const Bytes &results) {
    Bytes msg;
    // Each reply carries this same XID; nothing here matches it to the XID of a call.
    put32(msg, 0x5eed4100); /* XID */
    put32(msg, 1);          /* REPLY */
    put32(msg, 0);          /* MSG_ACCEPTED */
    put32(msg, 0);          /* verifier AUTH_NONE, empty */
    put32(msg, 0);
    put32(msg, 0); /* SUCCESS */
    msg += results;
    Bytes rec;
    // TCP record mark: the top bit says last fragment and the low 31 bits give the length without
    // the mark itself. With 40 bytes of results the message is 24 + 40 = 64 bytes and the mark is
    // 0x80000040.
    put32(rec, 0x80000000u | (uint32_t)msg.size());
    return rec + msg;
}

// Gives the one-byte prefix that tells the shapes target which XDR routine the rest of the seed is
// for. It is the index in the shape table, so reordering that table changes the meaning of seeds
// already written.
Bytes selector(const char *shape) {
    int i = nfs41_shape_index(shape);
    if (i < 0) {
        fprintf(stderr, "fuzz_seed_corpus41: no shape %s\n", shape);
        gFailed = true;
        // An unknown shape has already failed the run; index 0 just keeps the return value a valid
        // selector.
        i = 0;
    }
    return Bytes(1, (char)i);
}

// Stores a heap copy, because the records that hold these texts are later released with xdr_free,
// which must not be handed a string literal. The length leaves out the terminating null. Text
// already in t is not freed.
void set_text(utf8string &t, const char *text) {
    t.utf8string_val = strdup(text);
    t.utf8string_len = (u_int)strlen(text);
}

/* ---- attribute sets ---- */

struct Attribute {
    // The FATTR4 number, which is also the bit position in the attribute bitmap.
    uint32_t number;
    Bytes value; /* its XDR encoding */
};

Bytes u32_value(uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}

// An XDR hyper is two words, the high one first: 16 MiB (0x1000000) becomes 00 00 00 00 01 00 00
// 00.
Bytes u64_value(uint64_t v) {
    return u32_value((uint32_t)(v >> 32)) + u32_value((uint32_t)v);
}

Bytes text_value(const std::string &s) {
    Bytes b = u32_value((uint32_t)s.size()) + s;
    // Pads to a multiple of four, as XDR requires for variable-length data. "vm" gets two zero
    // bytes, (4 - 2) % 4; "1001" gets none, because the outer % 4 turns 4 into 0.
    b.append((4 - s.size() % 4) % 4, '\0');
    return b;
}

// Layout of nfstime4: eight bytes of seconds, then four of nanoseconds, 12 bytes in all.
Bytes time_value(uint64_t seconds, uint32_t nanoseconds) {
    return u64_value(seconds) + u32_value(nanoseconds);
}

/* The attributes in bit order, as the bitmap and value list of fattr4. */
void fill_fattr(fattr4 &f, std::vector<Attribute> attrs) {
    // The value list carries no attribute numbers: a reader pairs values with bitmap bits from the
    // lowest upwards. Values out of that order would be read as the wrong attributes. attrs is
    // taken by value so that sorting leaves the caller's set alone.
    std::sort(attrs.begin(), attrs.end(),
              [](const Attribute &a, const Attribute &b) { return a.number < b.number; });
    memset(&f, 0, sizeof f);
    Bytes values;
    for (const Attribute &a : attrs) {
        // FATTR4_SIZE is 4, so it sets bit 4 of word 0; FATTR4_SPACE_USED is 45, so it sets bit 13
        // of word 1 and raises the bitmap length to 2. Attribute numbers must stay within the
        // words that bitmap4 holds.
        u_int word = a.number / 32;
        f.attrmask.bitmap4_len = std::max(f.attrmask.bitmap4_len, word + 1);
        f.attrmask.bitmap4_val[word] |= 1u << (a.number % 32);
        values += a.value;
    }
    f.attr_vals.attrlist4_len = (u_int)values.size();
    // The values go into storage inside the fattr4 itself, so nothing has to be freed for them,
    // but the sets must stay small enough to fit.
    memcpy(f.attr_vals.attrlist4_val, values.data(), values.size());
}

// The sets are built once and shared. Set 0, a size of 16 MiB with 8192 bytes used, is also what
// the vendor operation's results and the directory entries carry, so it must stay first, or those
// seeds change too.
const std::vector<std::vector<Attribute>> &attribute_sets() {
    static const std::vector<std::vector<Attribute>> sets = {
        {{FATTR4_SIZE, u64_value(16u << 20)}, {FATTR4_SPACE_USED, u64_value(8192)}},
        {{FATTR4_TYPE, u32_value(NF4REG)},
         {FATTR4_CHANGE, u64_value(7)},
         {FATTR4_SIZE, u64_value(8192)},
         {FATTR4_FSID, u64_value(1) + u64_value(2)},
         {FATTR4_FILEID, u64_value(1234)},
         {FATTR4_MODE, u32_value(0644)},
         {FATTR4_NUMLINKS, u32_value(1)},
         {FATTR4_OWNER, text_value("1001")},
         {FATTR4_OWNER_GROUP, text_value("2002")},
         {FATTR4_SPACE_USED, u64_value(8192)},
         {FATTR4_TIME_ACCESS, time_value(1700000000, 5)},
         {FATTR4_TIME_METADATA, time_value(1700000001, 6)},
         {FATTR4_TIME_MODIFY, time_value(1700000002, 7)}},
        /* An attribute the walk does not know, ahead of the size. */
        {{FATTR4_ACL, u32_value(0)}, {FATTR4_SIZE, u64_value(1)}},
    };
    return sets;
}

void fattr_seeds() {
    int n = 0;
    for (const auto &set : attribute_sets()) {
        static fattr4 f;
        fill_fattr(f, set);
        Bytes b = encode(XDRPROC(xdr_fattr4), &f, "fattr4");
        // The same bytes serve two targets: bare for the one that reads just attributes, and
        // behind a selector byte for the one that handles many shapes.
        write_seed("fattr41", "attrs-" + std::to_string(++n), b);
        write_seed("nfs41_shapes", "fattr4-" + std::to_string(n), selector("fattr4") + b);
    }
}

/* ---- requests the kit builds ---- */

exNasPluginSession &seed_session() {
    static exNasPluginSession session = target_session("NFS41");
    return session;
}

// Builds three COMPOUND requests with the plug-in's own helpers. They share one index, the next
// free slot of the operation array, so the order of the calls is the order of the operations, and
// finish_compound_args takes the final count. A slot filled in by hand has to advance the index
// itself.
void request_seeds() {
    struct Request {
        const char *name;
        bool clone, estats, reserve;
    };
    for (const Request &r :
         {Request{"estat", false, true, false}, Request{"reserve", false, false, true},
          Request{"clone", true, false, false}}) {
        COMPOUND4args *a = alloc_compound_args();
        if (a == nullptr) {
            gFailed = true;
            return;
        }
        populate_compound_args(a);
        int index = 0;
        populate_sequence_args(&seed_session(), a, &index);
        a->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
        // A writable array, made afresh in each pass, so that a change made to the path during the
        // lookup cannot reach the next request.
        char path[] = "vm/sub/disk.vmdk";
        recursive_lookup_with_vmdk_check(a, path, &index);
        if (r.clone)
            a->argarray.argarray_val[index++].argop = OP_SAVEFH;
        populate_vaai_args(a, "/ds1", &index, r.clone, r.estats, r.reserve);
        a->argarray.argarray_val[index++].argop = OP_GETFH;
        finish_compound_args(a, index);
        // The request has to be encoded before cleanup_compound_args takes the block back.
        write_seed("nfs41_shapes", std::string("request-") + r.name,
                   selector("COMPOUND4args") + encode(XDRPROC(xdr_COMPOUND4args), a, r.name));
        cleanup_compound_args(a);
    }
}

/* ---- replies ---- */

/* A reply of the given results (records the caller allocated). */
Bytes compound_reply(uint32_t status, std::vector<nfs_resop4 *> results, const std::string &what,
                     bool quiet = false) {
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    res.status = (nfsstat4)status;
    set_text(res.tag, "NAS_plugin");
    res.resarray.resarray_len = (u_int)results.size();
    for (size_t i = 0; i < results.size(); i++)
        res.resarray.resarray_val[i] = results[i];
    Bytes b = encode(XDRPROC(xdr_COMPOUND4res), &res, what, quiet);
    xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res);
    return b;
}

// A zeroed result already means success, since NFS4_OK is 0, and its pointers are null, so it can
// be freed at any stage. Running out of memory ends the program here, which is why callers use the
// pointer unchecked.
nfs_resop4 *result(uint32_t op) {
    nfs_resop4 *r = (nfs_resop4 *)calloc(1, sizeof *r);
    if (r == nullptr) {
        fprintf(stderr, "fuzz_seed_corpus41: out of memory\n");
        exit(1);
    }
    r->resop = (nfs_opnum4)op;
    return r;
}

/* The first word of every result arm is its status. */
void set_status(nfs_resop4 *r, uint32_t status) {
    memcpy(&r->nfs_resop4_u, &status, sizeof status);
}

void estat_reply_seeds() {
    // These helpers allocate a new result on each call, because compound_reply frees what it is
    // given; one SEQUENCE result could not serve the three replies below.
    auto sequence = [] {
        nfs_resop4 *r = result(OP_SEQUENCE);
        SEQUENCE4resok &ok = r->nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
        ok.sr_sessionid = seed_session().sessionid;
        ok.sr_sequenceid = 5;
        // Slots are numbered from 0, so 63 stands for 64 slots.
        ok.sr_highest_slotid = ok.sr_target_highest_slotid = 63;
        return r;
    };
    auto vaai = [](uint32_t status) {
        nfs_resop4 *r = result(OP_VAAI_EXTENSION);
        VAAI_EXTENSION4res &v = r->nfs_resop4_u.opvaai_extension;
        v.status = (nfsstat4)status;
        fill_fattr(v.attributes, attribute_sets()[0]);
        v.allocation_type = (VixDiskLibNasPluginAllocType)2;
        return r;
    };
    auto getfh = [] {
        nfs_resop4 *r = result(OP_GETFH);
        nfs_fh4 &fh = r->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
        // 39 is not a multiple of four, so the encoded handle also has a padding byte.
        fh.nfs_fh4_len = 39;
        memset(fh.nfs_fh4_val, 0x01, 39);
        return r;
    };
    Bytes ok = compound_reply(NFS4_OK,
                              {sequence(), result(OP_PUTROOTFH), result(OP_LOOKUP),
                               result(OP_LOOKUP), vaai(NFS4_OK), getfh()},
                              "estat reply");
    write_seed("compound41_res", "estat", reply_record(ok));
    write_seed("nfs41_shapes", "reply-estat", selector("COMPOUND4res") + ok);

    // A server stops a COMPOUND at the first operation that fails. The failed result is therefore
    // the last one in the reply, and the status of the whole reply repeats its status.
    nfs_resop4 *missing = result(OP_LOOKUP);
    set_status(missing, NFS4ERR_NOENT);
    write_seed("compound41_res", "lookup-noent",
               reply_record(compound_reply(
                   NFS4ERR_NOENT, {sequence(), result(OP_PUTROOTFH), missing}, "noent reply")));
    write_seed("compound41_res", "vaai-failed",
               reply_record(compound_reply(
                   NFS4ERR_NOTSUPP,
                   {sequence(), result(OP_PUTROOTFH), result(OP_LOOKUP), vaai(NFS4ERR_NOTSUPP)},
                   "vaai reply")));
}

/* One reply per operation: its result zero-filled (NFS4_OK with zero
 * values), and failed, where such results encode. */
void operation_reply_seeds() {
    std::vector<uint32_t> ops;
    for (uint32_t op = OP_ACCESS; op <= OP_REMOVEXATTR; op++)
        ops.push_back(op);
    // These two numbers lie outside the loop's range and are added by hand.
    ops.push_back(OP_ILLEGAL);
    ops.push_back(OP_VAAI_EXTENSION);
    int written = 0;
    for (uint32_t op : ops) {
        for (uint32_t status : {(uint32_t)NFS4_OK, (uint32_t)NFS4ERR_DELAY}) {
            nfs_resop4 *r = result(op);
            set_status(r, status);
            Bytes b = compound_reply(status, {r}, "", true);
            // Some zero-filled results cannot be encoded, for example where a null pointer stands
            // in a place that needs data. Such a pair of operation and status is passed over
            // without failing the run.
            if (b.empty())
                continue;
            std::string name = "op" + std::to_string(op) + (status == NFS4_OK ? "-ok" : "-failed");
            write_seed("compound41_res", name, reply_record(b));
            written++;
        }
    }
    // Each operation can give two seeds, so this asks for at least half of the possible ones. It
    // catches a broad breakage of the encoders; it does not prove that each operation has a seed.
    if (written < (int)ops.size()) {
        fprintf(stderr, "fuzz_seed_corpus41: only %d operation replies encode\n", written);
        gFailed = true;
    }
}

/* ---- the plug-in's requests against a scripted array ---- */

/* An RPC call message as the plug-in's transport sends it (AUTH_UNIX). */
Bytes call_message(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args) {
    // Raised before use, so the first call has XID 0x5eed4001 and each later message its own.
    static uint32_t xid = 0x5eed4000;
    Bytes m;
    // The call header: XID, 0 for CALL, RPC version 2, then program, version and procedure. No
    // record mark is put in front, unlike in reply_record.
    for (uint32_t w : {++xid, 0u, 2u, prog, vers, proc})
        put32(m, w);
    // Built apart from the message because its length comes first: 4 bytes of stamp, 8 for "vm"
    // with length and padding, and 12 for the three zero words make 24.
    Bytes cred;
    put32(cred, 0x65000000); /* stamp */
    cred += text_value("vm");
    for (uint32_t w : {0u, 0u, 0u}) /* uid, gid, no more groups */
        put32(cred, w);
    put32(m, AUTH_UNIX);
    m += u32_value((uint32_t)cred.size()) + cred;
    put32(m, AUTH_NONE);
    put32(m, 0);
    return m + args;
}

void write_call(const std::string &name, const Bytes &args) {
    // Numbers the calls across the whole run, so the several requests of one case, which share a
    // name, do not overwrite each other.
    static int n = 0;
    write_seed("array_call", "nfs41-" + name + "-" + std::to_string(++n),
               call_message(100003, 4, 1, args));
}

/* What the scripted array answers: every operation succeeds, but the
 * failAt-th one (counted over the whole run) answers failStatus. */
struct Script {
    // Compared with seen, which starts at 0 and only grows, so -1 means no operation fails this
    // way.
    int failAt = -1;
    uint32_t failStatus = NFS4_OK;
    bool illegalVendor = false; /* the vendor operation as unknown (OP_ILLEGAL) */
    int seen = 0;
    /* Or: the failNth-th operation failOp of the run (counted from 0). */
    uint32_t failOp = 0;
    // Used only when failOp is not 0. With failNth 1 the second failOp of the run fails; the first
    // and the later ones succeed, so a retry can get through.
    int failNth = -1;
    // Counts the operations that match failOp; others are not entered.
    std::map<uint32_t, int> opSeen;
    Bytes replies; /* every reply, as TCP records */
    std::string name;
};

/* A successful result of the operation the request names. */
nfs_resop4 *answer(const nfs_argop4 &op) {
    uint32_t code = wire_value(op.argop);
    nfs_resop4 *r = result(code);
    switch (code) {
    case OP_SEQUENCE: {
        SEQUENCE4resok &ok = r->nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
        const SEQUENCE4args &a = op.nfs_argop4_u.opsequence;
        // Session, sequence and slot are repeated from the request, since a client may check that
        // a SEQUENCE reply belongs to the call it sent.
        ok.sr_sessionid = a.sa_sessionid;
        ok.sr_sequenceid = a.sa_sequenceid;
        ok.sr_slotid = a.sa_slotid;
        ok.sr_highest_slotid = ok.sr_target_highest_slotid = a.sa_highest_slotid;
        break;
    }
    case OP_GETFH: {
        nfs_fh4 &fh = r->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
        fh.nfs_fh4_len = 39;
        memset(fh.nfs_fh4_val, 0x01, 39);
        break;
    }
    case OP_OPEN: {
        OPEN4resok &ok = r->nfs_resop4_u.opopen.OPEN4res_u.resok4;
        ok.stateid = {1, {0x11, 0x22}, 7};
        ok.rflags = OPEN4_RESULT_LOCKTYPE_POSIX;
        break;
    }
    case OP_CLOSE:
        // The same state as OPEN returned, with its sequence number moved from 1 to 2, as a server
        // does when the state changes.
        r->nfs_resop4_u.opclose.CLOSE4res_u.open_stateid = {2, {0x11, 0x22}, 7};
        break;
    case OP_EXCHANGE_ID: {
        EXCHANGE_ID4resok &ok = r->nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
        ok.eir_clientid = {0x11, 0x22};
        ok.eir_sequenceid = 1;
        ok.eir_flags = EXCHGID4_FLAG_USE_NON_PNFS;
        ok.eir_server_owner.so_minor_id = 1;
        ok.eir_server_owner.so_major_id.so_major_id_len = 12;
        // Copies 13 bytes, the text with its terminating null, while the length says 12: the null
        // is there for code that reads the name as a C string and is not encoded.
        memcpy(ok.eir_server_owner.so_major_id.so_major_id_val, "veltra-array", 13);
        ok.eir_server_scope.eir_server_scope_len = 12;
        memcpy(ok.eir_server_scope.eir_server_scope_val, "veltra-array", 13);
        ok.eir_server_impl_id.eir_server_impl_id_len = 1;
        set_text(ok.eir_server_impl_id.eir_server_impl_id_val[0].nii_domain, "example.org");
        set_text(ok.eir_server_impl_id.eir_server_impl_id_val[0].nii_name, "veltra-array");
        break;
    }
    case OP_CREATE_SESSION: {
        CREATE_SESSION4resok &ok = r->nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4;
        const CREATE_SESSION4args &a = op.nfs_argop4_u.opcreate_session;
        static uint64_t sessions = 0; /* each session its own ID */
        // The counter runs on across cases: the first session gets 0x3344, the next 0x3345. The
        // session ID also includes the client ID from the request.
        ok.csr_sessionid = {a.csa_clientid, 0x3344 + sessions++};
        ok.csr_sequence = a.csa_sequence;
        // Copying the channel attributes also copies the pointer in ca_rdma_ird. It has to be
        // cleared below, or freeing the reply would free memory that belongs to the request.
        ok.csr_fore_chan_attrs = a.csa_fore_chan_attrs;
        ok.csr_back_chan_attrs = a.csa_back_chan_attrs;
        /* The requested lists are the request's: the reply has none. */
        ok.csr_fore_chan_attrs.ca_rdma_ird = {0, nullptr};
        ok.csr_back_chan_attrs.ca_rdma_ird = {0, nullptr};
        break;
    }
    case OP_VAAI_EXTENSION: {
        VAAI_EXTENSION4res &v = r->nfs_resop4_u.opvaai_extension;
        fill_fattr(v.attributes, attribute_sets()[0]);
        v.allocation_type = (VixDiskLibNasPluginAllocType)2;
        break;
    }
    }
    return r;
}

// The script of the case being run. scripted_call has no other way to reach it and does not test
// it, so it must be set before a call goes through a scripted client.
Script *gScript = nullptr;

// Stands in for the transport of a CLIENT. It saves the request as a call seed, answers its
// operations in order, encodes the reply, adds it to the script's replies, and decodes the same
// bytes into resp. The plug-in thus acts on exactly what the seed holds. The procedure number and
// the timeout are ignored.
enum clnt_stat scripted_call(CLIENT *, rpcproc_t, xdrproc_t xargs, void *argsp, xdrproc_t xres,
                             void *resp, struct timeval) {
    Script &sc = *gScript;
    const COMPOUND4args &args = *(const COMPOUND4args *)argsp;
    write_call(sc.name, encode(xargs, argsp, "a request"));
    std::vector<nfs_resop4 *> results;
    uint32_t status = NFS4_OK;
    // The status test ends the loop after the first failure, so later operations get no result and
    // are not counted in seen.
    for (u_int i = 0; i < args.argarray.argarray_len && status == NFS4_OK; i++) {
        nfs_resop4 *r;
        if (sc.illegalVendor &&
            wire_value(args.argarray.argarray_val[i].argop) == OP_VAAI_EXTENSION) {
            r = result(OP_ILLEGAL);
            status = NFS4ERR_OP_ILLEGAL;
        } else {
            r = answer(args.argarray.argarray_val[i]);
        }
        uint32_t code = wire_value(args.argarray.argarray_val[i].argop);
        // The counter moves only when the operation is failOp, because the && stops earlier for
        // others. This is worked out before the failAt test so that a match there cannot skip the
        // count.
        bool failHere = sc.failOp != 0 && code == sc.failOp && sc.opSeen[code]++ == sc.failNth;
        if (sc.seen++ == sc.failAt || failHere) {
            /* A failed result carries nothing of the successful one. */
            xdr_free(XDRPROC(xdr_nfs_resop4), (char *)r);
            memset(&r->nfs_resop4_u, 0, sizeof r->nfs_resop4_u);
            status = sc.failStatus;
        }
        set_status(r, status);
        results.push_back(r);
    }
    Bytes reply = compound_reply(status, results, "a reply");
    // Recorded before decoding, so a reply that the plug-in's routines refuse is still part of the
    // seed.
    sc.replies += reply_record(reply);
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)reply.data(), (u_int)reply.size(), XDR_DECODE);
    bool ok = xres(&xdrs, resp, 0);
    xdr_destroy(&xdrs);
    // An NFS error is still RPC_SUCCESS, because the status is in the decoded reply; only a reply
    // that does not decode is reported as an RPC failure.
    return ok ? RPC_SUCCESS : RPC_CANTDECODERES;
}

bool_t scripted_freeres(CLIENT *, xdrproc_t xres, void *resp) {
    xdr_free(xres, (char *)resp);
    return TRUE;
}

/* The operations of the offload target, by its selector. */
void run_offload(uint8_t which, exNasPluginSession *session) {
    uint64_t size = 0, used = 0;
    VixDiskLibNasPluginAllocType alloc;
    switch (which) {
    case 0:
        veltra_lookup_41("vm/disk.vmdk", session, &size, &used, &alloc);
        break;
    case 1:
        veltra_reserve_space_41("vm/disk.vmdk", session);
        break;
    case 2:
        veltra_clonefile_41("vm/disk.vmdk", "vm/disk-clone.vmdk", session, "/ds1");
        break;
    case 3:
        veltra_clonefile_41("vm/disk.vmdk", "vm2/disk.vmdk", session, "/ds1");
        break;
    default:
        veltra_vaai_support_41(session);
        break;
    }
}

void offload_seeds() {
    // Only call and freeres are provided. The other entries are null, so the code run with this
    // client must not ask for error details, control or destruction.
    static CLIENT::clnt_ops ops = {scripted_call,    nullptr, nullptr,
                                   scripted_freeres, nullptr, nullptr};
    CLIENT clnt;
    memset(&clnt, 0, sizeof clnt);
    clnt.cl_ops = &ops;
    struct Case {
        const char *name;
        uint8_t which;
        // Counted from 0 over all the COMPOUNDs of the case: 4 is the fifth operation answered. If
        // the plug-in sends one operation more or less before that point, the failure lands
        // elsewhere and the number has to be adjusted.
        int failAt;
        uint32_t failStatus;
        bool illegalVendor;
    };
    const Case cases[] = {
        {"estat", 0, -1, NFS4_OK, false},
        {"estat-noent", 0, 4, NFS4ERR_NOENT, false},
        {"reserve", 1, -1, NFS4_OK, false},
        {"reserve-nospc", 1, 5, NFS4ERR_NOSPC, false},
        {"clone-create", 2, -1, NFS4_OK, false},
        /* The vendor operation fails after OPEN and GETFH: the target is closed. */
        {"clone-create-vaai-fails", 2, 11, NFS4ERR_NOTSUPP, false},
        {"clone-existing", 3, -1, NFS4_OK, false},
        /* Only the target is missing: the clone falls back to creating it. */
        {"clone-fallback", 3, 9, NFS4ERR_NOENT, false},
        {"support", 4, -1, NFS4_OK, false},
        {"support-illegal", 4, -1, NFS4_OK, true},
    };
    for (const Case &c : cases) {
        // A new script for each case, so counters and collected replies start from nothing.
        Script sc;
        sc.failAt = c.failAt;
        sc.failStatus = c.failStatus;
        sc.illegalVendor = c.illegalVendor;
        sc.name = c.name;
        gScript = &sc;
        exNasPluginSession session = target_session("NFS41", &clnt);
        run_offload(c.which, &session);
        // Cleared before sc goes out of scope, so no pointer to a dead script remains.
        gScript = nullptr;
        // Seed layout: one byte that selects the operation, then the replies in the order they
        // were given, each with its own record mark.
        write_seed("nfs41_offload", c.name, Bytes(1, (char)c.which) + sc.replies);
    }
}

/* ---- the client state's exchanges against the scripted array ---- */

void session_start_seeds() {
    static CLIENT::clnt_ops ops = {scripted_call,    nullptr, nullptr,
                                   scripted_freeres, nullptr, nullptr};
    CLIENT clnt;
    memset(&clnt, 0, sizeof clnt);
    clnt.cl_ops = &ops;
    struct Case {
        const char *name;
        uint8_t which;
        int failAt;
        uint32_t failStatus;
    };
    // which is 0 for EXCHANGE_ID, 1 for CREATE_SESSION and 2 for DESTROY_SESSION. For
    // "reclaim-already" the count is CREATE_SESSION 0, SEQUENCE 1, RECLAIM_COMPLETE 2, hence
    // failAt 2.
    const Case cases[] = {
        {"exchange-id", 0, -1, NFS4_OK},
        {"exchange-id-refused", 0, 0, NFS4ERR_CLID_INUSE},
        {"create-session", 1, -1, NFS4_OK},
        {"create-session-stale", 1, 0, NFS4ERR_STALE_CLIENTID},
        /* RECLAIM_COMPLETE comes after the SEQUENCE of the second COMPOUND. */
        {"reclaim-already", 1, 2, NFS4ERR_COMPLETE_ALREADY},
        {"destroy-session", 2, -1, NFS4_OK},
    };
    for (const Case &c : cases) {
        Script sc;
        sc.failAt = c.failAt;
        sc.failStatus = c.failStatus;
        sc.name = c.name;
        gScript = &sc;
        if (c.which == 0)
            run_exchange_id(&clnt);
        else if (c.which == 1)
            run_create_session(&clnt);
        else
            run_destroy_session(&clnt);
        gScript = nullptr;
        write_seed("nfs41_session_start", c.name, Bytes(1, (char)c.which) + sc.replies);
    }
}

/* ---- whole runs of host calls against the scripted array ---- */

struct rpc_err gScriptedErr;

void scripted_geterr(CLIENT *, struct rpc_err *err) {
    *err = gScriptedErr;
}
// Matches the new in make_array_client. The clients on the stack in the functions above have no
// destroy entry, so they never come here.
void scripted_destroy(CLIENT *clnt) {
    delete clnt;
}
bool_t scripted_control(CLIENT *, u_int, void *) {
    return FALSE;
}

/* VELTRA_SEED_ECHO=1 shows the plug-in's lines of the stateful runs. */
void log_nothing(const char *fmt, va_list args) {
    if (getenv("VELTRA_SEED_ECHO") != nullptr)
        vfprintf(stderr, fmt, args);
}

/* Seeds of the stateful target: the plan, then every reply of a run in
 * which the scripted array answers one chosen operation with a status. */
void stateful_seeds() {
    struct Case {
        const char *name;
        uint8_t plan[kPlanBytes];
        // 0 stands for no planned failure; failNth and failStatus then have no effect.
        uint32_t failOp;
        int failNth;
        uint32_t failStatus;
    };
    /* plan[0]: primitives after the first start (low bits), after the
     * second; then stat 0, reserve 1, clone 2, dry-run clone 3, support 4. */
    const Case cases[] = {
        {"all-well", {0x9, 0, 2, 3}, 0, -1, NFS4_OK},
        {"create-session-delay", {0x5, 0, 1, 0}, OP_CREATE_SESSION, 1, NFS4ERR_DELAY},
        {"confirmation-delay", {0x1, 0, 0, 0}, OP_CREATE_SESSION, 0, NFS4ERR_DELAY},
        {"create-session-stale-clientid",
         {0x5, 0, 0, 0},
         OP_CREATE_SESSION,
         1,
         NFS4ERR_STALE_CLIENTID},
        {"create-session-clid-inuse", {0x5, 0, 0, 0}, OP_CREATE_SESSION, 1, NFS4ERR_CLID_INUSE},
        {"create-session-seq-misordered",
         {0x5, 0, 0, 0},
         OP_CREATE_SESSION,
         1,
         NFS4ERR_SEQ_MISORDERED},
        {"reclaim-complete-fails", {0x1, 0, 0, 0}, OP_RECLAIM_COMPLETE, 0, NFS4ERR_SERVERFAULT},
        {"reclaim-complete-already",
         {0x1, 0, 0, 0},
         OP_RECLAIM_COMPLETE,
         0,
         NFS4ERR_COMPLETE_ALREADY},
        /* The SEQUENCE of the first primitive (the first SEQUENCE goes with
         * RECLAIM_COMPLETE): re-established, then sent again. */
        {"lost-session-resent", {0x2, 0, 1, 0}, OP_SEQUENCE, 1, NFS4ERR_BADSESSION},
        {"lost-client-resent", {0x2, 1, 0, 0}, OP_SEQUENCE, 1, NFS4ERR_STALE_CLIENTID},
        {"misordered-slot", {0x2, 0, 0, 0}, OP_SEQUENCE, 1, NFS4ERR_SEQ_MISORDERED},
        {"destroy-clientid-busy", {0x1, 1, 0, 0}, OP_DESTROY_CLIENTID, 0, NFS4ERR_CLIENTID_BUSY},
        {"destroy-session-fails", {0x1, 4, 0, 0}, OP_DESTROY_SESSION, 0, NFS4ERR_SERVERFAULT},
        {"dry-run-clone", {0x1, 3, 0, 0}, 0, -1, NFS4_OK},
        {"dry-run-clone-refused", {0x1, 3, 0, 0}, OP_VAAI_EXTENSION, 0, NFS4ERR_NOTSUPP},
        {"clone-and-stat", {0x6, 2, 0, 4}, 0, -1, NFS4_OK},
    };
    for (const Case &c : cases) {
        Script sc;
        sc.failOp = c.failOp;
        sc.failNth = c.failNth;
        sc.failStatus = c.failStatus;
        sc.name = std::string("stateful-") + c.name;
        gScript = &sc;
        // No client is passed in. The clients made at the end of the file bring the calls of the
        // run back to scripted_call, which is why gScript is set around it.
        run_plan(c.plan, log_nothing);
        gScript = nullptr;
        // The plan holds zero bytes, so its length is given explicitly; as a C string it would be
        // cut at the first zero. All kPlanBytes are written, since the replies start right after
        // them.
        write_seed("nfs41_stateful", c.name, Bytes((const char *)c.plan, kPlanBytes) + sc.replies);
    }
}

/* A request of each operation after SEQUENCE, its arguments zero-filled,
 * where such arguments encode (SETCLIENTID's hold a string, which a null
 * pointer cannot stand for; NFSv4.1 does not have that operation). */
void operation_call_seeds() {
    for (uint32_t op = OP_ACCESS; op <= OP_REMOVEXATTR; op++) {
        if (op == OP_SETCLIENTID)
            continue;
        static nfs_argop4 sequence, other;
        sequence.argop = OP_SEQUENCE;
        // Clears what the previous operation left in the union. sequence needs no such step, as
        // only its operation number is ever set.
        memset(&other, 0, sizeof other);
        other.argop = (nfs_opnum4)op;
        COMPOUND4args *a = alloc_compound_args();
        if (a == nullptr) {
            gFailed = true;
            return;
        }
        populate_compound_args(a);
        a->argarray.argarray_val[0] = sequence;
        a->argarray.argarray_val[1] = other;
        // The count is set directly, as the two operations were placed by hand and no helper kept
        // an index.
        a->argarray.argarray_len = 2;
        Bytes b = encode(XDRPROC(xdr_COMPOUND4args), a, "", true);
        // The zero-filled arguments own no memory, so only the text of the tag is released before
        // the block is given back.
        free_compound_text(a, &a->tag);
        recycle_compound_args(a);
        if (!b.empty())
            write_call("op" + std::to_string(op), b);
    }
}

/* ---- the hand-shaped records ---- */

void shape_seeds() {
    // shape serves as table key, file name and label in error messages, so it must be a name that
    // the shape table contains.
    auto seed = [](const char *shape, void *obj) {
        write_seed("nfs41_shapes", shape,
                   selector(shape) +
                       encode(kNfs41Shapes[nfs41_shape_index(shape)].proc, obj, shape));
    };
    clientid4 cid = {0x11, 0x22};
    seed("clientid4", &cid);
    sessionid4 sid = {{0x11, 0x22}, 0x3344};
    seed("sessionid4", &sid);
    stateid4 st = {1, {0x11, 0x22}, 0x33};
    seed("stateid4", &st);
    verifier4 verf = 0x0102030405060708ull;
    seed("verifier4", &verf);
    static nfs_fh4 fh;
    fh.nfs_fh4_len = 39;
    memset(fh.nfs_fh4_val, 0x01, 39);
    seed("nfs_fh4", &fh);
    static bitmap4 bm;
    bm.bitmap4_len = 2;
    bm.bitmap4_val[0] = 1u << FATTR4_SIZE;
    // The second word covers attributes 32 to 63, so number 45 becomes bit 13.
    bm.bitmap4_val[1] = 1u << (FATTR4_SPACE_USED - 32);
    seed("bitmap4", &bm);
    static attrlist4 al;
    al.attrlist4_len = 16;
    memset(al.attrlist4_val, 0x5a, 16);
    seed("attrlist4", &al);
    static linktext4 lt;
    lt.linktext4_len = 9;
    // Ten bytes are copied, the nine of the text and the null; only the nine counted by the length
    // are encoded. The names further down are copied in the same way.
    memcpy(lt.linktext4_val, "../target", 10);
    seed("linktext4", &lt);
    static client_owner4 co;
    co.co_verifier = verf;
    co.co_ownerid.co_ownerid_len = 9;
    memcpy(co.co_ownerid.co_ownerid_val, "127.0.0.1", 10);
    seed("client_owner4", &co);
    static server_owner4 so;
    so.so_minor_id = 7;
    so.so_major_id.so_major_id_len = 6;
    memcpy(so.so_major_id.so_major_id_val, "array1", 7);
    seed("server_owner4", &so);
    static server_scope4 sc;
    sc.eir_server_scope_len = 5;
    memcpy(sc.eir_server_scope_val, "scope", 6);
    seed("server_scope4", &sc);
    VixDiskLibNasPluginAllocType alloc = (VixDiskLibNasPluginAllocType)2;
    seed("VixDiskLibNasPluginAllocType", &alloc);

    static client_impl_id4 impl;
    impl.eia_client_impl_id_len = 1;
    set_text(impl.eia_client_impl_id_val[0].nii_domain, "example.org");
    set_text(impl.eia_client_impl_id_val[0].nii_name, "veltra 1.2.0");
    impl.eia_client_impl_id_val[0].nii_date.seconds = 1700000000;
    seed("client_impl_id4", &impl);
    // Releases the texts that set_text allocated. The records before this one hold their data
    // inline and need no such call.
    xdr_free(XDRPROC(xdr_client_impl_id4), (char *)&impl);
    static server_impl_id4 server;
    server.eir_server_impl_id_len = 1;
    set_text(server.eir_server_impl_id_val[0].nii_domain, "example.org");
    set_text(server.eir_server_impl_id_val[0].nii_name, "veltra-array");
    seed("server_impl_id4", &server);
    xdr_free(XDRPROC(xdr_server_impl_id4), (char *)&server);

    /* Two entries, each with a name and attributes. */
    entry4 *second = (entry4 *)calloc(1, sizeof(entry4));
    // Each entry is its own allocation, because freeing the list goes along nextentry and releases
    // the entries one by one.
    entry4 *first = (entry4 *)calloc(1, sizeof(entry4));
    if (first == nullptr || second == nullptr) {
        fprintf(stderr, "fuzz_seed_corpus41: out of memory\n");
        exit(1);
    }
    first->cookie = 1;
    set_text(first->name, "disk.vmdk");
    fill_fattr(first->attrs, attribute_sets()[0]);
    // Links the chain first to second. The null nextentry that calloc left in the second entry
    // ends it, and TRUE in the list says that the directory has no more entries.
    first->nextentry = second;
    second->cookie = 2;
    set_text(second->name, "disk-flat.vmdk");
    fill_fattr(second->attrs, attribute_sets()[0]);
    dirlist4 list = {first, TRUE};
    seed("dirlist4", &list);
    xdr_free(XDRPROC(xdr_dirlist4), (char *)&list);
}

} // namespace

/* Retry waits of the stateful runs (a minute after NFS4ERR_DELAY) are not
 * waited out. */
extern "C" unsigned int sleep(unsigned int) {
    return 0;
}

// Unlike the clients on the stack, this one fills the whole operation table, since a complete run
// may also ask for errors, set options and destroy its client. It lies outside the unnamed
// namespace so that other source files can link to it. The caller owns the result and releases it
// through the destroy entry.
CLIENT *make_array_client() {
    static CLIENT::clnt_ops ops = {scripted_call,    nullptr,          scripted_geterr,
                                   scripted_freeres, scripted_destroy, scripted_control};
    CLIENT *c = new CLIENT;
    memset(c, 0, sizeof *c);
    c->cl_ops = &ops;
    // A real handle and not null, for code that uses or destroys the client's authentication.
    c->cl_auth = authnone_create();
    return c;
}

// The linker's wrap option sends calls of ClntCreateWithin here, so no connection is made. The
// symbol contains the mangled parameter types: if the signature of that function changes, this
// name has to change with it.
extern "C" CLIENT *__wrap__Z16ClntCreateWithinPKcmmPiii(const char *, unsigned long, unsigned long,
                                                        int *in_sock, bool_t, int) {
    *in_sock = -1;
    return make_array_client();
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seed_corpus41 DIR\n");
        return 2;
    }
    gOut = argv[1];
    // The order matters for the names: call numbers, XIDs and session IDs come from counters that
    // run across these functions, so moving one renames or alters the seeds of those after it.
    fattr_seeds();
    request_seeds();
    estat_reply_seeds();
    operation_reply_seeds();
    offload_seeds();
    session_start_seeds();
    operation_call_seeds();
    shape_seeds();
    stateful_seeds();
    return gFailed ? 1 : 0;
}
