/* What each thread keeps of its calls on the transport's clients. */
#include "transport_thread.h"

#include "tcp_transport.h"

#include <pthread.h>
#include <stdlib.h>

namespace tcp_record {

namespace {

// Each thread's record hangs on one process-wide key, created once, whose destructor frees the
// record when the thread ends. Queries look the record up without making it, so a thread that has
// none reads as having no deadline and no last call; setting a nonzero deadline makes one. The
// client_request_deadline pair goes through clnt_control and tolerates a client without that
// operation.
pthread_key_t gLastCallKey;
pthread_once_t gLastCallOnce = PTHREAD_ONCE_INIT;
bool gLastCallKeyMade = false;

void make_last_call_key() {
    gLastCallKeyMade = pthread_key_create(&gLastCallKey, free) == 0;
}

} // namespace

LastCall *last_call(bool make) {
    pthread_once(&gLastCallOnce, make_last_call_key);
    if (!gLastCallKeyMade)
        return nullptr;
    LastCall *last = (LastCall *)pthread_getspecific(gLastCallKey);
    if (last == nullptr && make) {
        last = (LastCall *)calloc(1, sizeof *last);
        // A record the key does not hold could not be found again or freed at thread exit, so it
        // is given up here.
        if (last != nullptr && pthread_setspecific(gLastCallKey, last) != 0) {
            free(last);
            last = nullptr;
        }
    }
    return last;
}

int64_t thread_request_deadline(CLIENT *cl) {
    LastCall *last = last_call(false);
    if (last != nullptr)
        for (auto &d : last->deadlines)
            if (d.client == cl)
                return d.atMs;
    return 0;
}

bool set_thread_request_deadline(CLIENT *cl, int64_t atMs) {
    // Clearing never allocates: without a record there is nothing to clear, which counts as
    // success.
    LastCall *last = last_call(atMs != 0);
    if (last == nullptr)
        return atMs == 0;
    // The whole table is searched for cl before a free slot is taken: cleared entries leave gaps,
    // and filling the first gap at once could give one client two deadlines.
    for (auto &d : last->deadlines)
        if (d.client == cl) {
            d.atMs = atMs;
            if (atMs == 0)
                d.client = nullptr;
            return true;
        }
    if (atMs == 0)
        return true;
    for (auto &d : last->deadlines)
        if (d.client == nullptr) {
            d.client = cl;
            d.atMs = atMs;
            return true;
        }
    return false;
}

} // namespace tcp_record

using namespace tcp_record;

int64_t client_request_deadline(CLIENT *cl) {
    int64_t at = 0;
    if (cl != nullptr && cl->cl_ops != nullptr && cl->cl_ops->cl_control != nullptr &&
        clnt_control(cl, CLGET_REQUEST_DEADLINE, (char *)&at))
        return at;
    return 0;
}

void set_client_request_deadline(CLIENT *cl, int64_t atMs) {
    if (cl != nullptr && cl->cl_ops != nullptr && cl->cl_ops->cl_control != nullptr)
        clnt_control(cl, CLSET_REQUEST_DEADLINE, (char *)&atMs);
}

bool transport_last_call_resent(CLIENT *cl) {
    LastCall *last = last_call(false);
    return last != nullptr && last->client == cl && last->resent;
}

bool transport_last_call_unsent(CLIENT *cl) {
    LastCall *last = last_call(false);
    // A record made only for a deadline is zeroed, so its null client keeps its false sent flag
    // from passing for an unsent call.
    return last != nullptr && last->client == cl && !last->sent;
}
