/* What one NFSv4.1 request costs the plug-in before it is sent, beside a
 * loopback round trip: the argument record (about 3 MiB of inline
 * operation slots) taken from the kit's kept records and cleared for
 * reuse, against one zero-filled by calloc for every request; the build of
 * an extended stat's operations; its XDR encoding; and a NULL call against
 * a server that answers from a canned reply.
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

    printf("NFSv4.1 request before sending (median of %d rounds, us per request)\n", kRounds);
    printf("  record kept and cleared, extended stat built and released  %8.2f\n", kept);
    printf("  record zero-filled by calloc for each request, the same    %8.2f\n", fresh);
    printf("  XDR encoding of the request (%3zu bytes)                     %8.2f\n", encoded,
           encode);
    printf("  loopback NULL round trip (canned reply)                    %8.2f\n", rtt);
    return 0;
}
