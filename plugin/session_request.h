/* A request's hold on the session it goes through (and, for a clone, the
 * other one): each session held shared (requests on one session run side
 * by side), waited for, while a session is held alone, with timed waits
 * that share one deadline, LOCK_TIMEOUT_SECONDS after the request began,
 * so that no host call queues for longer. Two sessions are entered in the
 * order of their addresses. The first session named is the one the
 * request sends on; the other is only read (its texts and handles, which
 * never change), so it never keeps a re-establishment of it waiting. While
 * held, the deadline is this thread's request deadline, which waits for a
 * slot, re-establishing a session and resending share. */
#ifndef SESSION_REQUEST_H
#define SESSION_REQUEST_H

#include "lock_guard.h"
#include "nfs_version.h"
#include "pluginInt.h"

/* The host's result of an operation's result triple. */
inline VixError result_of(ret_code_t r, const exNasPluginSession *session) {
    if (!ret_code_ok(r))
        return MakeVixError(r.status, r.nfs_status, 0, session->fsType);
    return VIX_OK;
}

class SessionRequest {
  public:
    SessionRequest(exNasPluginSession *a, exNasPluginSession *b, const char *what)
        : deadline_(lock_deadline_from_now()) {
        exNasPluginSession *first = a, *second = b == a ? nullptr : b;
        if (second != nullptr && (uintptr_t)second < (uintptr_t)first) {
            first = b;
            second = a;
        }
        if (!take(first, first == a, what) ||
            (second != nullptr && !take(second, second == a, what))) {
            release();
            return;
        }
        set_thread_request_deadline(&deadline_);
        held_ = true;
    }
    ~SessionRequest() { release(); }
    SessionRequest(const SessionRequest &) = delete;
    SessionRequest &operator=(const SessionRequest &) = delete;

    bool held() const { return held_; }
    /* The result of a request that could not get its session in time:
     * nothing was sent, as for a call that timed out. */
    static VixError busy(const exNasPluginSession *session) {
        return result_of({RPC_TIMEDOUT, 0, 0}, session);
    }

  private:
    bool take(exNasPluginSession *session, bool sendsOnIt, const char *what) {
        if (session->sessionLock.enter(deadline_, sendsOnIt) == RETRY_LIMIT) {
            Warning("VeltraQZNasPlugin: %s%s: session [%p] to server %s for datastore %s still "
                    "busy after %d s; nothing sent\n",
                    session->version->logTag, what, (void *)session, session->remoteIP,
                    session->remoteMountPoint, LOCK_TIMEOUT_SECONDS);
            return false;
        }
        sessions_[count_] = session;
        uses_[count_++] = sendsOnIt;
        return true;
    }
    void release() {
        if (held_)
            set_thread_request_deadline(nullptr);
        held_ = false;
        while (count_ > 0) {
            count_--;
            sessions_[count_]->sessionLock.leave(uses_[count_]);
        }
    }

    LockDeadline deadline_;
    exNasPluginSession *sessions_[2] = {nullptr, nullptr};
    bool uses_[2] = {false, false};
    int count_ = 0;
    bool held_ = false;
};

#endif
