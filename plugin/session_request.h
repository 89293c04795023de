/* A request's hold on the session it goes through (and, for a clone, the
 * other one): each session's lock, waited for with timed waits that share
 * one deadline, LOCK_TIMEOUT_SECONDS after the request began, so that no
 * host call queues behind a slow one for longer. Two sessions are locked
 * in the order of their addresses, so that clones in opposite directions
 * never wait for each other. While held, the deadline is the sessions'
 * request deadline, which re-establishing a session and resending share. */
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
        if (!take(first, what) || (second != nullptr && !take(second, what))) {
            release();
            return;
        }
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
    bool take(exNasPluginSession *session, const char *what) {
        MutexLock &lock = locks_[count_];
        if (lock.waitWithRetries(&session->sessionLock, deadline_) == RETRY_LIMIT) {
            Warning("VeltraQZNasPlugin: %s%s: session [%p] to server %s for datastore %s still "
                    "busy after %d s; nothing sent\n",
                    session->version->logTag, what, (void *)session, session->remoteIP,
                    session->remoteMountPoint, LOCK_TIMEOUT_SECONDS);
            return false;
        }
        sessions_[count_++] = session;
        session->requestDeadline = deadline_.at;
        return true;
    }
    void release() {
        while (count_ > 0) {
            count_--;
            sessions_[count_]->requestDeadline = {0, 0};
            locks_[count_].unlock();
        }
    }

    LockDeadline deadline_;
    MutexLock locks_[2];
    exNasPluginSession *sessions_[2] = {nullptr, nullptr};
    int count_ = 0;
    bool held_ = false;
};

#endif
