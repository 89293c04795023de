/* fuzz_seed_corpus DIR: writes the seed corpus of every fuzz target into
 * DIR/<target>/ (and the array's tree into DIR/array_call.export), from
 * real exchanges with the in-process array: the calls
 * the plug-in makes (encoded with the same generated routines and the same
 * AUTH_UNIX credential shape) and the array's replies to them, correct
 * ones and the broken ones its faults produce. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include "control.h"
#include "inprocess_array.h"
#include "mount.h"
#include "reply_wire.h"
#include "transport_xid.h"
#include "nfs_prot.h"
#include "rpc_codes.h"
#include "xdr_io.h"

// Turns RPC calls into seed files by encoding each call, running it through an array in the same
// process and keeping both directions. Exchange::call stores the call as an array_call seed and
// returns the framed reply; the seed functions put a target's choice byte before such replies
// where it takes one, and write_seed stores them. Handles read from earlier replies feed later
// calls, so main mounts first for the root handle and walk() finds the files from there. The
// functions share the output root, the failure flag and the state of the two arrays, whose fault
// rules last for one exchange.
extern "C" bool_t xdr_rpcb(XDR *, rpcb *);

namespace {

namespace fs = std::filesystem;

// Root of the corpus; main has to set it before the first write_seed or exchange, since both write
// below it.
fs::path gOut;
// Set by a seed that cannot be written, an argument that does not encode, a refused fault rule or
// a missing root handle. The run goes on so that the other seeds still get written, and main turns
// the flag into exit status 1.
bool gFailed = false;

// Binary mode keeps the zero bytes and line-feed bytes of a message as they are, and truncation
// lets a second seed of the same target and name replace the first. A stream that fails is
// reported and noted in gFailed, while create_directories throws when it cannot make the
// directory.
void write_seed(const std::string &target, const std::string &name, const std::string &bytes) {
    fs::create_directories(gOut / target);
    std::ofstream f(gOut / target / name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    if (!f) {
        fprintf(stderr, "fuzz_seed_corpus: cannot write %s/%s\n", target.c_str(), name.c_str());
        gFailed = true;
    }
}

// Writes an XDR string or opaque: the length without padding, the bytes, then zeros up to a
// multiple of 4. For "vm" that is the length 2, two bytes and 4 - 2 = 2 zeros; the outer % 4 makes
// a size of 8 take none instead of 4.
void put_string(std::string &out, const std::string &s) {
    put32(out, (uint32_t)s.size());
    out += s;
    out.append((4 - s.size() % 4) % 4, '\0');
}

/* Call header with an AUTH_UNIX credential (as authunix_create_default
 * makes it) and a null verifier, then the encoded arguments. */
std::string call_message(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args) {
    // Counts on over the whole run, the first message getting 0x5eed0001. A caller that needs a
    // certain XID overwrites this one through with_xid.
    static uint32_t xid = 0x5eed0000;
    std::string m;
    put32(m, ++xid);
    put32(m, 0); /* CALL */
    // The RPC version, bytes 8 to 11 of the message; other_calls relies on this place when it
    // changes the version.
    put32(m, 2);
    put32(m, prog);
    put32(m, vers);
    put32(m, proc);
    // Built apart because its length goes before it. The stamp (4), the name (4 + 2 + 2 of
    // padding), uid, gid and group count (4 each) make 24 bytes, so no padding follows, and with
    // the verifier's 8 bytes the arguments begin at byte 64 of the message.
    std::string cred;
    put32(cred, 0x65000000); /* stamp */
    put_string(cred, "vm");
    put32(cred, 0); /* uid */
    put32(cred, 0); /* gid */
    put32(cred, 0); /* no more groups */
    put32(m, AUTH_UNIX);
    put_string(m, cred);
    put32(m, AUTH_NONE);
    put32(m, 0);
    return m + args;
}

// The strings and handles that value points to have to live only until this returns, when their
// bytes are in out. If the routine refuses the value, gFailed is set and the caller goes on with
// whatever out holds by then.
template <typename F, typename T> std::string encode(F routine, T &value) {
    std::string out;
    if (!xdrAppend(out, XDRPROC(routine), &value)) {
        fprintf(stderr, "fuzz_seed_corpus: an argument does not encode\n");
        gFailed = true;
    }
    return out;
}

/* One exchange with the array: the call (kept as a seed of the simulator's
 * own target) and its reply as a TCP record. A fault rule, when given,
 * applies to this call only. */
struct Exchange {
    // Borrowed, so the array has to outlive the Exchange. It is the same array from call to call,
    // which is why a handle from one reply can go into the next call.
    InProcessArray &array;

    // Returns the reply's copies as framed records, one after another, or an empty string when the
    // array does not plainly send one. The message is stored before the array sees it, so a call
    // made just for the array_call target can drop the result.
    std::string call(const std::string &msg, const std::string &fault = "") {
        // The use count is added here, so a rule passed as "nfs 3 malformed truncate" is run as
        // "nfs 3 malformed truncate times=1". A refused rule is reported, and the exchange still
        // takes place.
        if (!fault.empty() && runCommand(array.sim, fault + " times=1", true) != "ok") {
            fprintf(stderr, "fuzz_seed_corpus: bad fault rule %s\n", fault.c_str());
            gFailed = true;
        }
        // One counter for both Exchange objects, so the calls to the IPv4 and the IPv6 array do
        // not overwrite each other's files.
        static int n = 0;
        write_seed("array_call", "call-" + std::to_string(++n), msg);
        ReplyAction act = call_array(array, (const uint8_t *)msg.data(), msg.size());
        // Drops a rule that this call did not use up, which would otherwise wait in the array and
        // strike a later exchange.
        array.sim.faults.reset();
        /* Streams instead of the reply are no seed: none is made here. */
        std::string wire;
        if (act.kind == ReplyAction::Send && act.stream == ReplyAction::Stream::None) {
            // With more than one copy the same record stands on the wire several times, back to
            // back; with none the wire stays empty.
            for (unsigned i = 0; i < act.copies; i++)
                wire += framed(act);
        }
        return wire;
    }
};

/* The results of a reply record (after the 24 bytes of mark and accepted
 * header with a null verifier). */
std::string results_of(const std::string &record) {
    // 28 is the mark's 4 bytes plus six words of 4: XID, message type, reply status, verifier
    // flavor, verifier length and accept status. A record with nothing after them gives an empty
    // string, from which handle_of and answer_of return an empty result.
    return record.size() > 28 ? record.substr(28) : std::string();
}

/* ---- calls as the plug-in makes them ---- */

std::string mnt_call(const std::string &path) {
    // A named variable because encode() takes a reference. The cast only drops const for the
    // generated type; encoding reads the text and does not change it.
    dirpath p = (dirpath)path.c_str();
    return call_message(MOUNT_PROGRAM, 3, MOUNTPROC3_MNT, encode(xdr_dirpath, p));
}

// Lends the string's bytes without copying them. The result is good only while that string lives
// unchanged, and its data must not be freed through the XDR routines.
nfs_fh3 as_fh(const std::string &handle) {
    nfs_fh3 fh;
    fh.data.data_len = (u_int)handle.size();
    fh.data.data_val = (char *)handle.data();
    return fh;
}

std::string lookup_call(const std::string &dir, const std::string &name) {
    lookup3args a;
    a.what.dir = as_fh(dir);
    a.what.name = (char *)name.c_str();
    return call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_LOOKUP, encode(xdr_lookup3args, a));
}

std::string getattr_call(const std::string &handle) {
    getattr3args a;
    a.object = as_fh(handle);
    return call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_GETATTR, encode(xdr_getattr3args, a));
}

// Chooses which one of the three operation flags vendor_call sets; a Clone also fills in the
// attributes of the file to create.
enum class Vendor { Clone, Estats, Reserve };

std::string vendor_call(Vendor op, const std::string &dir, const std::string &name,
                        const std::string &src) {
    vaaiextension3v2args a;
    // Whatever is not assigned below is encoded as zero. In the attributes a zero set_it means
    // that no value is sent, and the uid and gid that Clone switches on are sent as 0.
    memset(&a, 0, sizeof a);
    a.file.where.dir = as_fh(dir);
    a.file.where.name = (char *)name.c_str();
    // Chooses the arm of the union that holds obj_attributes, without which the attributes set for
    // a Clone would not be encoded. Estats and Reserve send the same arm with no attribute set.
    a.file.how.mode = UNCHECKED;
    if (op == Vendor::Clone) {
        sattr3 &s = a.file.how.createhow3_u.obj_attributes;
        s.mode.set_it = TRUE;
        s.mode.set_mode3_u.mode = 0666;
        s.uid.set_it = TRUE;
        s.gid.set_it = TRUE;
        s.size.set_it = TRUE;
        s.size.set_size3_u.size = 8192;
    }
    a.src_file = as_fh(src);
    a.clone = op == Vendor::Clone;
    a.estats = op == Vendor::Estats;
    a.reserve_space = op == Vendor::Reserve;
    // A named string, since versioninfo only points into it and the bytes are read when encode()
    // runs.
    std::string version = "/ds1::(127.0.0.1, 1.2.0)";
    a.versioninfo = (char *)version.c_str();
    return call_message(NFS_PROGRAM_NUMBER, 3, VENDOR_PROC, encode(xdr_vaaiextension3v2args, a));
}

// vers is the RPCBIND version the message is addressed to; the version asked about stays 3 for any
// prog. The local strings live long enough, as the encoding is over before the return.
std::string rpcb_call(uint32_t vers, uint32_t proc, uint32_t prog, const std::string &netid) {
    std::string addr = "fd00::2.0.111";
    std::string owner = "veltraQZNasPlugin";
    rpcb r;
    r.r_prog = prog;
    r.r_vers = 3;
    r.r_netid = (char *)netid.c_str();
    r.r_addr = (char *)addr.c_str();
    r.r_owner = (char *)owner.c_str();
    return call_message(PMAP_PROGRAM, vers, proc, encode(xdr_rpcb, r));
}

// Speaks version 2, the portmapper's own argument layout, to the same program number that
// rpcb_call uses. The port is 0 because GETPORT asks for it; the SET call in portmap_seeds sends
// that 0 too.
std::string pmap_call(uint32_t proc, uint32_t prog, uint32_t prot) {
    struct pmap p;
    p.pm_prog = prog;
    p.pm_vers = 3;
    p.pm_prot = prot;
    p.pm_port = 0;
    return call_message(PMAP_PROGRAM, 2, proc, encode(xdr_pmap, p));
}

/* The handle in a MNT or LOOKUP reply record that succeeded. */
std::string handle_of(const std::string &record) {
    // A named copy, because the reader below points into it.
    std::string r = results_of(record);
    WireReader rd{(const uint8_t *)r.data(), r.size()};
    uint32_t status;
    std::string handle;
    // MNT and LOOKUP results both begin with a status and, when it is 0, the handle, for which
    // NFSv3 allows at most 64 bytes. Every failure ends in the empty string, which walk and main
    // take as having no handle.
    if (!rd.u32(status) || status != 0 || !rd.opaque(handle, 64))
        return "";
    return handle;
}

/* The call under another XID (the reply then carries it too). */
std::string with_xid(std::string msg, uint32_t xid) {
    // The XID is the first word of a call, hence offset 0. msg is a copy, so one encoded call can
    // be sent under many XIDs.
    set32(msg, 0, xid);
    return msg;
}

/* ---- the seeds of each target ---- */

const char *const kBrokenReplies[] = {"malformed truncate",
                                      "malformed badlen",
                                      "malformed hugecount",
                                      "malformed garbage",
                                      "malformed longmark",
                                      "malformed shortmark",
                                      "malformed zerofrag",
                                      "malformed calltype",
                                      "malformed replystat",
                                      "malformed acceptstat",
                                      "malformed bigverf",
                                      "rpc prog_mismatch",
                                      "rpc auth_badcred",
                                      "rpc system_err verf",
                                      "rpc garbage_args",
                                      "rpc rpc_mismatch",
                                      "dup"};

// Makes a fault rule fit for a file name: "rpc system_err verf" becomes "rpc-system_err-verf".
// Only spaces change.
std::string safe_name(std::string s) {
    for (char &c : s) {
        if (c == ' ')
            c = '-';
    }
    return s;
}

// A seed here is the reply alone, with no choice byte before it. The "mount 1" in the rules names
// the program and procedure 1, MNT, and has to agree with the call that is sent.
void mount_seeds(Exchange &ex) {
    write_seed("mount_mnt", "ok", ex.call(mnt_call("/ds1")));
    write_seed("mount_mnt", "noent", ex.call(mnt_call("/nope")));
    for (const char *f : {"status 13", "malformed longfh", "malformed shortfh", "malformed zerofh"})
        write_seed("mount_mnt", safe_name(f),
                   ex.call(mnt_call("/ds1"), std::string("mount 1 ") + f));
    for (const char *f : kBrokenReplies)
        write_seed("mount_mnt", safe_name(f),
                   ex.call(mnt_call("/ds1"), std::string("mount 1 ") + f));
}

// Makes a new MNT exchange each time, which also leaves an array_call seed. The result is empty
// when the mount gave no handle.
std::string root_handle(Exchange &ex) {
    return handle_of(ex.call(mnt_call("/ds1")));
}

/* The replies of a LOOKUP walk from the root; each LOOKUP that succeeds
 * gives the next directory. A fault may apply to one of the calls. */
std::string walk(Exchange &ex, const std::string &root, const std::vector<std::string> &names,
                 size_t faultAt = ~(size_t)0, const std::string &fault = "",
                 std::string *last = nullptr) {
    // dir moves on only after a LOOKUP that gave a handle. If the first of two names is not found,
    // its failing reply is kept and the loop ends, so the result is one record, not two.
    std::string dir = root, replies;
    for (size_t i = 0; i < names.size(); i++) {
        // The default faultAt is the largest size_t, which no index reaches, so a walk without
        // that argument runs with no fault.
        std::string rec = ex.call(lookup_call(dir, names[i]), i == faultAt ? fault : "");
        replies += rec;
        // When a fault doubles the reply, the handle is read from the first copy while both copies
        // stay in replies.
        std::string h = handle_of(rec);
        if (h.empty())
            break;
        dir = h;
    }
    // This is the last handle obtained: root itself if the first LOOKUP failed, and the final
    // name's handle only if every name was found.
    if (last != nullptr)
        *last = dir;
    return replies;
}

void getattr_seeds(Exchange &ex, const std::string &root) {
    write_seed("nfs3_getattr", "ok", ex.call(getattr_call(root)));
    std::string bad = root;
    // Flips one bit in a copy, so the handle keeps its length and root stays usable for the calls
    // below. The root handle has to be at least 21 bytes long for this.
    bad[20] ^= 0x40;
    write_seed("nfs3_getattr", "badhandle", ex.call(getattr_call(bad)));
    write_seed("nfs3_getattr", "status-70", ex.call(getattr_call(root), "nfs 1 status 70"));
    for (const char *f : kBrokenReplies)
        write_seed("nfs3_getattr", safe_name(f),
                   ex.call(getattr_call(root), std::string("nfs 1 ") + f));
}

void lookup_seeds(Exchange &ex, const std::string &root) {
    const std::vector<std::vector<std::string>> paths = {{"disk.vmdk"},
                                                         {"vm", "disk.vmdk"},
                                                         {"vm", "sub", "disk.vmdk"},
                                                         {"vm", "sub", "deep", "disk.vmdk"}};
    for (uint8_t depth = 0; depth < 4; depth++) {
        for (uint8_t flags = 0; flags < 4; flags++) {
            // Bits 2 and up carry the depth, bits 0-1 the flags. Depth 3 with flags 1 gives 3 << 2
            // | 1 = 13 and is stored as "depth4-flags1", since paths[3] has four names.
            std::string seed(1, (char)(depth << 2 | flags));
            write_seed("nfs3_lookup",
                       "depth" + std::to_string(depth + 1) + "-flags" + std::to_string(flags),
                       seed + walk(ex, root, paths[depth]));
        }
    }
    // Depth 1 with flags 0, the byte 4, which stands for a path of two names as in the loop above.
    std::string two(1, (char)(1 << 2));
    write_seed("nfs3_lookup", "missing-last", two + walk(ex, root, {"vm", "missing.vmdk"}));
    write_seed("nfs3_lookup", "missing-dir", two + walk(ex, root, {"nodir", "disk.vmdk"}));
    write_seed("nfs3_lookup", "notdir", two + walk(ex, root, {"vm", "disk.vmdk", "x"}));
    // Index 1 puts the fault on the second LOOKUP, so the seed begins with an unfaulted reply for
    // "vm" and the fault falls on the file's own reply. Procedure 3 of NFS is LOOKUP.
    for (const char *f :
         {"status 70", "malformed longfh", "malformed shortfh", "malformed zerofh", "noattrs"})
        write_seed("nfs3_lookup", safe_name(f),
                   two + walk(ex, root, {"vm", "disk.vmdk"}, 1, std::string("nfs 3 ") + f));
    for (const char *f : kBrokenReplies)
        write_seed("nfs3_lookup", safe_name(f),
                   two + walk(ex, root, {"vm", "disk.vmdk"}, 1, std::string("nfs 3 ") + f));
}

// Each seed is a choice byte, then the LOOKUP replies, then the vendor procedure's reply, in the
// order in which a client making these calls would read them.
void vendor_seeds(Exchange &ex, const std::string &root) {
    // Count and character: each string is one byte long, estat too, whose byte is zero. The 5 of
    // dryRun is the clone's 1 with bit 2 added.
    const std::string estat(1, 0), clone(1, 1), reserve(1, 2), support(1, 3), dryRun(1, 5);
    std::string vm, disk, sparse;
    // Walked once and put in front of many seeds. The handle in these replies is the one in disk,
    // with which the vendor calls below are made, so the two parts of a seed agree.
    std::string toDisk = walk(ex, root, {"vm", "disk.vmdk"}, ~(size_t)0, "", &disk);
    std::string toSparse = walk(ex, root, {"vm", "sparse.vmdk"}, ~(size_t)0, "", &sparse);
    // Only the handle is wanted here, as the directory of the clone; the replies are dropped.
    walk(ex, root, {"vm"}, ~(size_t)0, "", &vm);

    write_seed("nfs3_vendor", "estat",
               estat + toDisk + ex.call(vendor_call(Vendor::Estats, disk, "vm/disk.vmdk", disk)));
    write_seed("nfs3_vendor", "estat-thin",
               estat + toSparse +
                   ex.call(vendor_call(Vendor::Estats, sparse, "vm/sparse.vmdk", sparse)));
    // 4294967295 is 2^32 - 1, the largest value a 32-bit word holds, and -1 if it is read as
    // signed.
    for (const char *f : {"status 70", "alloctype 1", "alloctype 4294967295"})
        write_seed("nfs3_vendor", "estat-" + safe_name(f),
                   estat + toDisk +
                       ex.call(vendor_call(Vendor::Estats, disk, "vm/disk.vmdk", disk),
                               std::string("nfs 48732 ") + f));
    for (const char *f : kBrokenReplies)
        write_seed("nfs3_vendor", "estat-" + safe_name(f),
                   estat + toDisk +
                       ex.call(vendor_call(Vendor::Estats, disk, "vm/disk.vmdk", disk),
                               std::string("nfs 48732 ") + f));

    write_seed("nfs3_vendor", "estat-noattrs",
               estat + walk(ex, root, {"vm", "disk.vmdk"}, 1, "nfs 3 noattrs") +
                   ex.call(vendor_call(Vendor::Estats, disk, "vm/disk.vmdk", disk)));

    // Has to be taken before the first Clone call below, while this run has not yet asked the
    // array to make that name. A walk after the Clone could get a different reply.
    std::string toTarget = walk(ex, root, {"vm", "disk-clone.vmdk"});
    // Ends after the look-ups: unlike the other clone seeds it has no vendor reply.
    write_seed("nfs3_vendor", "clone-dry-run", dryRun + toDisk + toTarget);
    write_seed("nfs3_vendor", "clone",
               clone + toDisk + toTarget +
                   ex.call(vendor_call(Vendor::Clone, vm, "disk-clone.vmdk", disk)));
    // Walks to the target again, now after the Clone above. C++ does not fix which operand of +
    // runs first, so the walk and the vendor call must not depend on each other; the fault rule is
    // set and reset inside its own call and cannot reach the LOOKUPs.
    write_seed("nfs3_vendor", "clone-exists",
               clone + toDisk + walk(ex, root, {"vm", "disk-clone.vmdk"}) +
                   ex.call(vendor_call(Vendor::Clone, vm, "disk-clone.vmdk", disk),
                           "nfs 48732 status 17"));

    write_seed("nfs3_vendor", "reserve",
               reserve + toDisk + ex.call(vendor_call(Vendor::Reserve, disk, "disk.vmdk", disk)));
    write_seed(
        "nfs3_vendor", "reserve-status-28",
        reserve + toDisk +
            ex.call(vendor_call(Vendor::Reserve, disk, "disk.vmdk", disk), "nfs 48732 status 28"));

    std::string dot = walk(ex, root, {"."});
    write_seed("nfs3_vendor", "support",
               support + dot + ex.call(vendor_call(Vendor::Estats, root, ".", root)));
    // proc_unavail is a refusal in the RPC header, with no results after it, while the status 10
    // of the next seed comes in the procedure's own results.
    write_seed(
        "nfs3_vendor", "support-noext",
        support + dot +
            ex.call(vendor_call(Vendor::Estats, root, ".", root), "nfs 48732 rpc proc_unavail"));
    write_seed("nfs3_vendor", "support-status-10",
               support + dot +
                   ex.call(vendor_call(Vendor::Estats, root, ".", root), "nfs 48732 status 10"));
}

/* The answer string of a GETADDR reply record. */
std::string answer_of(const std::string &record) {
    std::string r = results_of(record);
    WireReader rd{(const uint8_t *)r.data(), r.size()};
    std::string text;
    // An answer that cannot be read within the limit of 1024 becomes the empty string, and the
    // seed made from it is then an empty file.
    return rd.opaque(text, 1024) ? text : "";
}

// Runs once per array; tag keeps the file names apart. With "-ipv4" and version 4 the first seed
// is "nfs-ipv4-v4", with an empty tag "nfs-v4".
void rpcb_seeds(Exchange &ex, const std::string &netid, const std::string &tag) {
    for (uint32_t vers : {3u, 4u}) {
        // The comparison gives the byte 1 for version 4 and 0 for version 3, matching bit 0 of the
        // rpcb_getaddr target's input.
        std::string v(1, (char)(vers == 4));
        std::string suffix = tag + "-v" + std::to_string(vers);
        std::string nfs = ex.call(rpcb_call(vers, 3, NFS_PROGRAM_NUMBER, netid));
        write_seed("rpcb_getaddr", "nfs" + suffix, v + nfs);
        write_seed("universal_address", "nfs" + suffix, answer_of(nfs));
        std::string mount = ex.call(rpcb_call(vers, 3, MOUNT_PROGRAM, netid));
        write_seed("rpcb_getaddr", "mount" + suffix, v + mount);
        write_seed("universal_address", "mount" + suffix, answer_of(mount));
        // 67585 is 65536 + 2049, one past what 16 bits hold: a reader that cut it down to a port
        // would get 2049.
        write_seed(
            "rpcb_getaddr", "bigport" + suffix,
            v + ex.call(rpcb_call(vers, 3, NFS_PROGRAM_NUMBER, netid), "rpcbind 3 bigport 67585"));
        write_seed("rpcb_getaddr", "unknown" + suffix,
                   v + ex.call(rpcb_call(vers, 3, 100099, netid)));
        for (const char *f : kBrokenReplies)
            write_seed("rpcb_getaddr", safe_name(f) + suffix,
                       v + ex.call(rpcb_call(vers, 3, NFS_PROGRAM_NUMBER, netid),
                                   "rpcbind 3 " + std::string(f)));
    }
    // These four replies are dropped; the calls are made for the array_call seeds that
    // Exchange::call writes.
    ex.call(rpcb_call(4, 9, NFS_PROGRAM_NUMBER, netid)); /* GETVERSADDR */
    ex.call(rpcb_call(3, 1, NFS_PROGRAM_NUMBER, netid)); /* SET */
    ex.call(call_message(PMAP_PROGRAM, 3, 4, ""));       /* DUMP */
    ex.call(call_message(PMAP_PROGRAM, 4, 6, ""));       /* GETTIME */
}

void portmap_seeds(Exchange &ex) {
    write_seed("portmap_getport", "nfs",
               ex.call(pmap_call(PMAPPROC_GETPORT, NFS_PROGRAM_NUMBER, IPPROTO_TCP)));
    write_seed("portmap_getport", "mount",
               ex.call(pmap_call(PMAPPROC_GETPORT, MOUNT_PROGRAM, IPPROTO_TCP)));
    write_seed("portmap_getport", "bigport",
               ex.call(pmap_call(PMAPPROC_GETPORT, NFS_PROGRAM_NUMBER, IPPROTO_TCP),
                       "portmap 3 bigport 67585"));
    write_seed("portmap_getport", "unknown",
               ex.call(pmap_call(PMAPPROC_GETPORT, 100099, IPPROTO_TCP)));
    for (const char *f : kBrokenReplies)
        write_seed("portmap_getport", safe_name(f),
                   ex.call(pmap_call(PMAPPROC_GETPORT, NFS_PROGRAM_NUMBER, IPPROTO_TCP),
                           "portmap 3 " + std::string(f)));
    ex.call(pmap_call(PMAPPROC_SET, NFS_PROGRAM_NUMBER, IPPROTO_TCP));
    ex.call(call_message(PMAP_PROGRAM, 2, PMAPPROC_DUMP, ""));
}

/* The transport's target: one call of each kind, answered well, broken,
 * twice, or after replies to other calls. */
void transport_seeds(Exchange &ex, Exchange &ex6, const std::string &vm, const std::string &disk) {
    struct Kind {
        const char *name;
        // A reference, as the kinds do not share one array: getaddr goes to ex6, the others to ex.
        Exchange &ex;
        std::string call;
        // Ends in a space because the fault's text is appended to it directly.
        const char *faultProg;
    };
    // The order is part of the input format: the index becomes bits 0-1 of the run byte, and the
    // target's switch takes 0 as LOOKUP, 1 as MNT, 2 as the vendor procedure and 3 as GETADDR.
    const Kind kinds[] = {
        {"lookup", ex, lookup_call(vm, "disk.vmdk"), "nfs 3 "},
        {"mnt", ex, mnt_call("/ds1"), "mount 1 "},
        {"vendor", ex, vendor_call(Vendor::Estats, disk, "vm/disk.vmdk", disk), "nfs 48732 "},
        {"getaddr", ex6, rpcb_call(3, 3, NFS_PROGRAM_NUMBER, "tcp6"), "rpcbind 3 "}};
    for (uint8_t which = 0; which < 4; which++) {
        const Kind &k = kinds[which];
        std::string prefix(1, (char)which), name = k.name;
        // kCallXid stands for the first call the target sends, kCallXid + 1 for the second. The
        // target replaces these words by the real XIDs, so a reply made here can match a call made
        // there.
        std::string call = with_xid(k.call, kCallXid);
        write_seed("rpc_transport", name, prefix + k.ex.call(call));
        for (const char *f : kBrokenReplies)
            write_seed("rpc_transport", name + "-" + safe_name(f),
                       prefix + k.ex.call(call, k.faultProg + std::string(f)));
        // The strays carry the numbers 1 and up and the wanted reply comes last. The target
        // releases records up to the first one numbered 0, so the first send brings all the strays
        // and the reply together.
        for (unsigned strays : {2u, 17u}) {
            std::string wire;
            for (unsigned i = 1; i <= strays; i++)
                wire += k.ex.call(with_xid(k.call, kCallXid + i));
            write_seed("rpc_transport", name + "-strays" + std::to_string(strays),
                       prefix + wire + k.ex.call(call));
        }
        /* Three calls in flight (bits 3-4: two beside the first), answered
         * last first in one piece; read in trickled pieces (bit 6); with
         * the array silent after it (bit 7); and a round that loses its
         * connection and reconnects (bit 5) before the second round (bit 2). */
        std::string reversed;
        // Testing before the decrement runs i through 2, 1 and 0. With number 0 last, the first
        // call's send puts all three replies on the wire, those of calls not yet sent included.
        for (unsigned i = 3; i-- > 0;)
            reversed += k.ex.call(with_xid(k.call, kCallXid + i));
        struct {
            const char *name;
            uint8_t bits;
        } const inFlight[] = {
            {"-inflight3", 0x10}, {"-inflight3-trickle", 0x50}, {"-inflight3-silent", 0x90}};
        for (const auto &f : inFlight)
            write_seed("rpc_transport", name + f.name,
                       std::string(1, (char)(which | f.bits)) + reversed);
        /* The first call's reply is a call message (a broken record). */
        std::string broken(12, '\0');
        // The mark has the last-fragment bit and a length of 8: the XID word and a zero word,
        // which as message type means CALL. With the mark's own 4 bytes that fills the 12.
        set32(broken, 0, 0x80000008u);
        set32(broken, 4, kCallXid);
        // 0x08 asks for one call beside the first, 0x20 accepts the reconnection and 0x04 adds the
        // second round. The first send brings the reply numbered 1 and then the broken record. The
        // target numbers calls by sends, so a call sent again takes a new number.
        write_seed("rpc_transport", name + "-inflight2-reconnect",
                   std::string(1, (char)(which | 0x08 | 0x20 | 0x04)) +
                       k.ex.call(with_xid(k.call, kCallXid + 1)) + broken +
                       k.ex.call(with_xid(k.call, kCallXid + 2)) +
                       k.ex.call(with_xid(k.call, kCallXid + 3)));
    }
}

/* The read-only procedures standard clients use, on a directory and a file. */
void browse_calls(Exchange &ex, const std::string &dir, const std::string &file) {
    // Pointers to the two strings, so that as_fh lends the caller's own bytes. The replies are
    // dropped here as well.
    for (const std::string *h : {&dir, &file}) {
        fsstat3args fs;
        fs.fsroot = as_fh(*h);
        ex.call(call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_FSSTAT, encode(xdr_fsstat3args, fs)));
        fsinfo3args fi;
        fi.fsroot = as_fh(*h);
        ex.call(call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_FSINFO, encode(xdr_fsinfo3args, fi)));
        pathconf3args pc;
        pc.object = as_fh(*h);
        ex.call(
            call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_PATHCONF, encode(xdr_pathconf3args, pc)));
        access3args ac;
        ac.object = as_fh(*h);
        ac.access = ACCESS3_READ | ACCESS3_LOOKUP | ACCESS3_MODIFY;
        ex.call(call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_ACCESS, encode(xdr_access3args, ac)));
    }
    read3args rd;
    rd.file = as_fh(file);
    rd.offset = 0;
    rd.count = 4096;
    ex.call(call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_READ, encode(xdr_read3args, rd)));
    readdirplus3args rp;
    // Leaves the cookie and its verifier at zero, which in NFSv3 asks for the directory from its
    // start.
    memset(&rp, 0, sizeof rp);
    rp.dir = as_fh(dir);
    rp.dircount = 4096;
    rp.maxcount = 8192;
    ex.call(call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_READDIRPLUS,
                         encode(xdr_readdirplus3args, rp)));
}

/* Calls the plug-in never makes, for the simulator's own target. */
void other_calls(Exchange &ex) {
    // Procedure 0 is the NULL procedure, which takes no arguments. The port mapper is asked in
    // version 2, MOUNT and NFS in version 3.
    for (uint32_t prog : {PMAP_PROGRAM, MOUNT_PROGRAM, NFS_PROGRAM_NUMBER})
        ex.call(call_message(prog, prog == PMAP_PROGRAM ? 2 : 3, 0, ""));
    ex.call(call_message(MOUNT_PROGRAM, 3, MOUNTPROC3_DUMP, ""));
    ex.call(call_message(MOUNT_PROGRAM, 3, MOUNTPROC3_EXPORT, ""));
    ex.call(call_message(MOUNT_PROGRAM, 3, MOUNTPROC3_UMNTALL, ""));
    std::string path = "/ds1";
    dirpath p = (dirpath)path.c_str();
    ex.call(call_message(MOUNT_PROGRAM, 3, MOUNTPROC3_UMNT, encode(xdr_dirpath, p)));
    ex.call(
        call_message(MOUNT_PROGRAM, 1, MOUNTPROC3_MNT, encode(xdr_dirpath, p))); /* PROG_MISMATCH */
    ex.call(call_message(NFS_PROGRAM_NUMBER, 3, NFSPROC3_READ, ""));             /* PROC_UNAVAIL */
    ex.call(call_message(100099, 1, 0, ""));                                     /* PROG_UNAVAIL */
    std::string v3 = call_message(NFS_PROGRAM_NUMBER, 3, 0, "");
    v3[11] = 3; /* RPC version 3: RPC_MISMATCH */
    ex.call(v3);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seed_corpus DIR\n");
        return 2;
    }
    gOut = argv[1];
    // Comes before the arrays are started, because the IPv4 array's tree is placed inside this
    // directory.
    fs::create_directories(gOut);
    /* The tree of the IPv4 array stays, for the simulator's own target. */
    std::unique_ptr<InProcessArray> v4 =
        start_inprocess_array(false, (gOut / "array_call.export").string());
    std::unique_ptr<InProcessArray> v6 = start_inprocess_array(true);
    if (v4 == nullptr || v6 == nullptr) {
        fprintf(stderr, "fuzz_seed_corpus: cannot set up the in-process array\n");
        return 1;
    }
    // Both hold references into the arrays, which therefore stay up until the last seed function
    // has run.
    Exchange ex4{*v4}, ex6{*v6};
    mount_seeds(ex4);
    std::string root = root_handle(ex4);
    // Without a root handle only the seeds that need one are left out; the RPCBIND, portmapper and
    // other calls below do without it.
    if (root.empty()) {
        fprintf(stderr, "fuzz_seed_corpus: the array gives no root handle\n");
        gFailed = true;
    } else {
        getattr_seeds(ex4, root);
        lookup_seeds(ex4, root);
        vendor_seeds(ex4, root);
        std::string vm, disk;
        // Separate walks, since each one hands back only the last handle it reached.
        walk(ex4, root, {"vm"}, ~(size_t)0, "", &vm);
        walk(ex4, root, {"vm", "disk.vmdk"}, ~(size_t)0, "", &disk);
        transport_seeds(ex4, ex6, vm, disk);
        browse_calls(ex4, vm, disk);
    }
    rpcb_seeds(ex6, "tcp6", "");
    rpcb_seeds(ex4, "tcp", "-ipv4");
    portmap_seeds(ex4);
    other_calls(ex4);
    /* Texts no array of ours answers, beside the real answers above. */
    const char *const texts[] = {
        "", "1.2", "fe80::1.0.111", "127.0.0.2.8.1", "...", "1.2.3.4.256.99999"};
    for (size_t i = 0; i < std::size(texts); i++)
        write_seed("universal_address", "text-" + std::to_string(i), texts[i]);
    stop_inprocess_array(*v4);
    stop_inprocess_array(*v6);
    return gFailed ? 1 : 0;
}
