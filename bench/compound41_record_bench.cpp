/* What one NFSv4.1 request costs the plug-in apart from the wire, beside
 * a loopback round trip: the argument record (about 3 MiB of inline
 * operation slots) taken from the kit's kept records and cleared for
 * reuse, against one zero-filled by calloc for every request, and with 16
 * requests in flight at once; the build of an extended stat's operations;
 * its XDR encoding; the decoding and release of a clone's reply of 13
 * results; and a NULL call against a server that answers from a canned
 * reply.
 *
 *   tests/netns_run.sh build/release/bench/veltra_bench_compound41
 *
 * Prints the median of 15 rounds for each, in microseconds per request. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "canned_server.h"
#include "vaai_utils.h"

namespace {

constexpr int kRounds = 15;

double nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double medianUs(int perRound, const std::function<void()> &work) {
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; r++) {
        double t0 = nowUs();
        for (int i = 0; i < perRound; i++)
            work();
        rounds.push_back((nowUs() - t0) / perRound);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[kRounds / 2];
}

exNasPluginSession gSession;

/* An extended stat's request, as the offload path builds it. */
COMPOUND4args *buildExtendedStat() {
    COMPOUND4args *a = alloc_compound_args();
    if (a == nullptr)
        abort();
    populate_compound_args(a);
    int index = 0;
    populate_sequence_args(&gSession, a, &index);
    a->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
    char path[] = "ds1/vm1/disk.vmdk";
    recursive_lookup(a, path, nullptr, &index);
    populate_vaai_args(a, "ds1", &index, FALSE, TRUE, FALSE);
    if (!finish_compound_args(a, index))
        abort();
    return a;
}

void quiet(const char *, va_list) {}

nfs_resop4 *result(nfs_opnum4 op) {
    nfs_resop4 *r = (nfs_resop4 *)calloc(1, sizeof(nfs_resop4));
    if (r == nullptr)
        abort();
    r->resop = op;
    return r;
}

constexpr int kInFlight = 16;

/* kInFlight extended stats built before the first is released, as
 * requests in flight at once hold their records. */
void buildAndReleaseInFlight() {
    COMPOUND4args *held[kInFlight];
    for (COMPOUND4args *&h : held)
        h = buildExtendedStat();
    for (COMPOUND4args *h : held)
        cleanup_compound_args(h);
}

/* A clone's reply as the array sends it: SEQUENCE, PUTROOTFH, LOOKUP x3,
 * SAVEFH, PUTROOTFH, LOOKUP x2, OPEN, GETFH, the vendor operation (with
 * the size and space used), CLOSE. */
std::vector<char> cloneReply() {
    const nfs_opnum4 ops[] = {OP_SEQUENCE, OP_PUTROOTFH,      OP_LOOKUP, OP_LOOKUP, OP_LOOKUP,
                              OP_SAVEFH,   OP_PUTROOTFH,      OP_LOOKUP, OP_LOOKUP, OP_OPEN,
                              OP_GETFH,    OP_VAAI_EXTENSION, OP_CLOSE};
    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    for (nfs_opnum4 op : ops) {
        nfs_resop4 *r = result(op);
        if (op == OP_GETFH)
            r->nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object.nfs_fh4_len = 38;
        if (op == OP_VAAI_EXTENSION) {
            fattr4 &a = r->nfs_resop4_u.opvaai_extension.attributes;
            a.attrmask.bitmap4_len = 2;
            a.attrmask.bitmap4_val[0] = 1u << 4;
            a.attrmask.bitmap4_val[1] = 1u << 13;
            a.attr_vals.attrlist4_len = 16;
        }
        res.resarray.resarray_val[res.resarray.resarray_len++] = r;
    }
    std::vector<char> wire(65536);
    XDR xdrs;
    xdrmem_create(&xdrs, wire.data(), (u_int)wire.size(), XDR_ENCODE);
    if (!xdr_COMPOUND4res(&xdrs, &res))
        abort();
    wire.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res);
    return wire;
}

} // namespace

int main() {
    pluginLog = pluginWarning = pluginPanic = quiet;
    gSession.sequence_id = 1;
    free(get_IP_cached()); /* the host address, resolved once */

    double kept = medianUs(20000, [] { cleanup_compound_args(buildExtendedStat()); });
    double fresh = medianUs(2000, [] {
        cleanup_compound_args(buildExtendedStat());
        release_compound_args_cache(); /* the next one is calloc'd again */
    });
    double inFlight = medianUs(500, buildAndReleaseInFlight) / kInFlight;
    std::vector<char> reply = cloneReply();
    double decodeReply = medianUs(20000, [&] {
        COMPOUND4res res;
        memset(&res, 0, sizeof res);
        XDR xdrs;
        xdrmem_create(&xdrs, reply.data(), (u_int)reply.size(), XDR_DECODE);
        if (!xdr_COMPOUND4res(&xdrs, &res))
            abort();
        xdr_destroy(&xdrs);
        xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)&res);
    });
    COMPOUND4args *a = buildExtendedStat();
    std::vector<char> buf(65536);
    size_t encoded = 0;
    double encode = medianUs(20000, [&] {
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        if (!xdr_COMPOUND4args(&xdrs, a))
            abort();
        encoded = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
    });
    cleanup_compound_args(a);

    CannedServer canned;
    std::string error;
    CLIENT *clnt = nullptr;
    if (!canned.start("127.0.0.1", {}, &error) || (clnt = canned.connect(&error)) == nullptr) {
        fprintf(stderr, "canned server: %s\n", error.c_str());
        return 1;
    }
    struct timeval tv = {5, 0};
    double rtt = medianUs(5000, [&] {
        if (clnt_call(clnt, 0, XDRPROC(xdr_void), nullptr, XDRPROC(xdr_void), nullptr, tv) !=
            RPC_SUCCESS)
            abort();
    });
    auth_destroy(clnt->cl_auth);
    clnt_destroy(clnt);
    canned.stop();
    release_compound_args_cache();

    printf("NFSv4.1 request apart from the wire (median of %d rounds, us per request)\n", kRounds);
    printf("  record kept and cleared, extended stat built and released  %8.2f\n", kept);
    printf("  record zero-filled by calloc for each request, the same    %8.2f\n", fresh);
    printf("  the same, %d requests in flight at once                    %8.2f\n", kInFlight,
           inFlight);
    printf("  XDR encoding of the request (%3zu bytes)                     %8.2f\n", encoded,
           encode);
    printf("  a clone's reply (%3zu bytes, 13 results) decoded, released  %8.2f\n", reply.size(),
           decodeReply);
    printf("  loopback NULL round trip (canned reply)                    %8.2f\n", rtt);
    return 0;
}
