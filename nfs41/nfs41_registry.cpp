/* The client registry: client records by identity, address records by the
 * server address the host gave, and the references that session starts
 * hold on client records. Nothing here talks to the array. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "list_links.h"
#include "lock_guard.h"
#include "nfs41_client.h"

pthread_mutex_t gClientInfoListLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gIPInfoListLock = PTHREAD_MUTEX_INITIALIZER;
clientInfo *gClientInfoHead = nullptr;
ipInfo *gIPInfoHead = nullptr;

/* Registrations under way and the signal that one has ended, both with
 * gClientInfoListLock. The condition waits on the realtime clock, like the
 * timed locks. */
static clientRegistration *gRegistrationHead = nullptr;
static pthread_cond_t gRegistrationEnded = PTHREAD_COND_INITIALIZER;

Bool isClientInfoObjectEqual(clientInfo *object1, clientInfo *object2) {
    if (object1 == nullptr || object2 == nullptr)
        return FALSE;
    if (object1 == object2)
        return TRUE;
    if (object1->eir_clientid.clientid != object2->eir_clientid.clientid ||
        object1->eir_clientid.server_verifier != object2->eir_clientid.server_verifier)
        return FALSE;
    const auto &major1 = object1->server_owner.so_major_id;
    const auto &major2 = object2->server_owner.so_major_id;
    if (major1.so_major_id_len != major2.so_major_id_len ||
        memcmp(major1.so_major_id_val, major2.so_major_id_val, major1.so_major_id_len) != 0)
        return FALSE;
    const server_scope4 &scope1 = object1->eir_server_scope;
    const server_scope4 &scope2 = object2->eir_server_scope;
    if (scope1.eir_server_scope_len != scope2.eir_server_scope_len)
        return FALSE;
    return memcmp(scope1.eir_server_scope_val, scope2.eir_server_scope_val,
                  scope1.eir_server_scope_len) == 0
               ? TRUE
               : FALSE;
}

clientInfo *InsertClientInfo(clientInfo **newObject) {
    clientInfo *fresh = *newObject;
    for (clientInfo *listed = gClientInfoHead; listed != nullptr; listed = listed->next) {
        if (!isClientInfoObjectEqual(listed, fresh))
            continue;
        /* A CREATE_SESSION under the listed record may be under way: the
         * sequence it takes and gives back is guarded by the record's lock. */
        MutexLock record(&listed->clientInfoLock);
        listed->csa_sequence = fresh->csa_sequence;
        return listed;
    }
    print_client_info(fresh);
    link_at_head(&gClientInfoHead, fresh);
    return fresh;
}

void InsertIPInfo(ipInfo *entry) {
    MutexLock addresses(&gIPInfoListLock);
    link_at_head(&gIPInfoHead, entry);
}

ipInfo *NewIPInfoObject(const char *remoteIP, clientInfo *cinfo) {
    ipInfo *entry = (ipInfo *)calloc(1, sizeof *entry);
    if (entry == nullptr)
        return nullptr;
    entry->remoteIP = strdup(remoteIP);
    if (entry->remoteIP == nullptr) {
        free(entry);
        return nullptr;
    }
    entry->cinfo = cinfo;
    return entry;
}

void FreeIPInfoObject(ipInfo *entry) {
    if (entry == nullptr)
        return;
    free(entry->remoteIP);
    free(entry);
}

clientInfo *FindClientInfoByIP(const char *remoteIP) {
    MutexLock addresses(&gIPInfoListLock);
    for (ipInfo *entry = gIPInfoHead; entry != nullptr; entry = entry->next)
        if (entry->remoteIP != nullptr && strcmp(entry->remoteIP, remoteIP) == 0)
            return entry->cinfo;
    return nullptr;
}

void IncrementClientInfoReference(clientInfo **currentClientInfo) {
    MutexLock record(&(*currentClientInfo)->clientInfoLock);
    (*currentClientInfo)->refCount++;
}

void DropClientInfoReference(clientInfo *ci) {
    MutexLock record(&ci->clientInfoLock);
    ci->refCount--;
    if (ci->isStale && ci->refCount == 0) {
        record.unlock();
        FreeClientInfoObject(ci);
    }
}

void UnlinkEvictedClientInfo(clientInfo *ci) {
    {
        MutexLock addresses(&gIPInfoListLock);
        /* Also read, without the record's lock, by a start that could not
         * get it. */
        __atomic_store_n(&ci->isStale, TRUE, __ATOMIC_RELEASE);
        ipInfo *entry = gIPInfoHead;
        while (entry != nullptr) {
            ipInfo *next = entry->next;
            if (isClientInfoObjectEqual(entry->cinfo, ci)) {
                Log("VeltraQZNasPlugin: Freeing info for IP %s\n", entry->remoteIP);
                unlink_node(&gIPInfoHead, entry);
                FreeIPInfoObject(entry);
            }
            entry = next;
        }
    }
    unlink_node(&gClientInfoHead, ci);
}

void ForgetClientInfoAddresses(clientInfo *ci) {
    MutexLock addresses(&gIPInfoListLock);
    for (ipInfo *entry = gIPInfoHead; entry != nullptr; entry = entry->next)
        if (entry->cinfo == ci)
            entry->cinfo = nullptr;
}

void FreeClientInfoObject(clientInfo *ci) {
    pthread_mutex_destroy(&ci->clientInfoLock);
    pthread_mutex_destroy(&ci->sessionCreateLock);
    free(ci);
}

char *getFirstIPForClient(clientInfo *ci) {
    static char none[] = "";
    MutexLock addresses(&gIPInfoListLock);
    for (ipInfo *entry = gIPInfoHead; entry != nullptr; entry = entry->next)
        if (isClientInfoObjectEqual(entry->cinfo, ci))
            return entry->remoteIP;
    return none;
}

/* A diagnostic walk that writes nothing; what counts is that it takes
 * gIPInfoListLock, which puts it last in the lock order. */
void print_client_info(clientInfo *ci) {
    if (ci == nullptr)
        return;
    MutexLock addresses(&gIPInfoListLock);
    int addressesOfClient = 0;
    for (ipInfo *entry = gIPInfoHead; entry != nullptr; entry = entry->next)
        addressesOfClient += isClientInfoObjectEqual(entry->cinfo, ci) ? 1 : 0;
    (void)addressesOfClient;
}

/* Writes nothing either. It does not walk the list: called with no lock
 * held, a walk would race with insertions and evictions. */
void printClientInfoList(void) {}

/* ---- registrations under way ---- */

clientRegistration *FindRegistrationByIP(const char *remoteIP) {
    for (clientRegistration *r = gRegistrationHead; r != nullptr; r = r->next)
        if (strcmp(r->remoteIP, remoteIP) == 0)
            return r;
    return nullptr;
}

clientRegistration *FindRegistrationOfIdentity(clientInfo *ci, const clientRegistration *except) {
    for (clientRegistration *r = gRegistrationHead; r != nullptr; r = r->next)
        if (r != except && isClientInfoObjectEqual(r->pending, ci))
            return r;
    return nullptr;
}

bool WaitForRegistration(const LockDeadline &deadline) {
    int rc = pthread_cond_timedwait(&gRegistrationEnded, &gClientInfoListLock, &deadline.at);
    return rc != ETIMEDOUT;
}

void RegistrationMark::begin(const char *remoteIP) {
    PLUGIN_ASSERT(!active_);
    reg_ = {};
    reg_.remoteIP = remoteIP;
    link_at_head(&gRegistrationHead, &reg_);
    active_ = true;
}

clientInfo *RegistrationMark::publish() {
    PLUGIN_ASSERT(active_ && reg_.pending != nullptr);
    MutexLock list(&gClientInfoListLock);
    clientInfo *fresh = reg_.pending;
    clientInfo *listed = InsertClientInfo(&fresh);
    if (listed != fresh) {
        /* Cannot happen while equal identities wait for each other; the
         * listed record takes over the reference. */
        IncrementClientInfoReference(&listed);
        FreeClientInfoObject(fresh);
    }
    ipInfo *entry = NewIPInfoObject(reg_.remoteIP, listed);
    if (entry != nullptr)
        InsertIPInfo(entry);
    unlink_node(&gRegistrationHead, &reg_);
    active_ = false;
    pthread_cond_broadcast(&gRegistrationEnded);
    return listed;
}

void RegistrationMark::end() {
    if (!active_)
        return;
    MutexLock list(&gClientInfoListLock);
    unlink_node(&gRegistrationHead, &reg_);
    active_ = false;
    pthread_cond_broadcast(&gRegistrationEnded);
}
