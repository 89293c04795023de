/* The simulator's decoding of the calls it receives: RPC call header,
 * program and procedure, the length checks and the generated decoders of
 * the portmapper, RPCBIND, MOUNT v3, NFSv3 (the vendor procedure's
 * included) and NFSv4.1 COMPOUND arguments (every operation, in the
 * standard shapes), the call record's JSON of them, and their release.
 * The procedures that only read (MNT, GETATTR, LOOKUP, GETPORT, GETADDR,
 * ...) then run on the in-process array's files, COMPOUNDs as far as their
 * session allows; what creates or allocates files (the vendor procedure
 * and operation, OPEN) is answered with a failure after its arguments are
 * decoded.
 *
 * The handles in the seed calls name files of the tree the seeds were made
 * on; with that tree's path in VELTRA_FUZZ_ARRAY_EXPORT (scripts/fuzz.sh
 * sets it) they resolve here too, else the array serves a fresh tree and
 * answers them as stale.
 *
 * Input: one call message (the record's contents, without its mark). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "control.h"
#include "inprocess_array.h"

/* The protocol code logs through Log (a handle that does not decode). */
extern "C" void Log(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
}

namespace {

InProcessArray *gArray = nullptr;

void stop_array() {
    if (gArray != nullptr)
        stop_inprocess_array(*gArray);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tree = getenv("VELTRA_FUZZ_ARRAY_EXPORT");
    static std::unique_ptr<InProcessArray> array =
        start_inprocess_array(false, tree != nullptr ? tree : "");
    /* What would create or allocate files answers without doing it. */
    const char *const rules[] = {"fault nfs 48732 rpc system_err",
                                 "fault nfs4 1 status 10008 op=open",
                                 "fault nfs4 1 status 10008 op=vaai_extension"};
    for (const char *rule : rules) {
        if (array == nullptr || runCommand(array->sim, rule, false) != "ok") {
            fprintf(stderr, "array_call_fuzz: cannot set up the in-process array (%s)\n", rule);
            abort();
        }
    }
    know_every_file(*array);
    gArray = array.get();
    atexit(stop_array);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    call_array(*gArray, data, size);
    return 0;
}
