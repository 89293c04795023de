/* This host as the array sees it: its address, and the three values that
 * identify this plug-in instance as an NFSv4.1 client. */
#include <errno.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/random.h>
#include <unistd.h>

#include "host_identity.h"
#include "lock_guard.h"
#include "nas_log.h"
#include "tunables.h"

char *G_CO_OWNER_ID = nullptr;
int64_t G_CO_VERIFIER = 0;
int64_t G_RELEASE_SECONDS = 0;

/* The first IPv4 address of this host's name, in the order the host
 * look-up lists them (the hosts file's order, say): the reentrant form of
 * the IPv4 look-up, since this runs on many host threads at once. */
static bool first_host_address(const char *hostname, char text[INET_ADDRSTRLEN]) {
    size_t size = 1024;
    for (int tries = 0; tries < 8; tries++, size *= 4) {
        char *buffer = (char *)malloc(size);
        if (buffer == nullptr)
            return false;
        struct hostent entry, *found = nullptr;
        int error = 0;
        int rc = gethostbyname_r(hostname, &entry, buffer, size, &found, &error);
        bool ok = rc == 0 && found != nullptr && found->h_addrtype == AF_INET &&
                  found->h_addr_list != nullptr && found->h_addr_list[0] != nullptr &&
                  inet_ntop(AF_INET, found->h_addr_list[0], text, INET_ADDRSTRLEN) != nullptr;
        free(buffer);
        if (rc != ERANGE)
            return ok;
    }
    return false;
}

char *get_IP(void) {
    char hostname[256] = {0};
    gethostname(hostname, sizeof hostname - 1);

    char text[INET_ADDRSTRLEN] = {0};
    if (!first_host_address(hostname, text)) {
        Warning("VeltraQZNasPlugin:Unable to get host information for this ESX host\n");
        text[0] = '\0';
    }
    return strdup(text);
}

/* Every vendor request names this host's address; it is kept for
 * HOST_ADDRESS_TTL_SECONDS once resolved. */

static pthread_mutex_t gHostAddressLock = PTHREAD_MUTEX_INITIALIZER;
static char *gHostAddress = nullptr;
static time_t gHostAddressResolvedAt = 0;

namespace {

/* Under the cache's lock. */
bool copy_host_address(char text[INET_ADDRSTRLEN]) {
    if (gHostAddress == nullptr)
        return false;
    size_t n = strnlen(gHostAddress, INET_ADDRSTRLEN - 1);
    memcpy(text, gHostAddress, n);
    text[n] = '\0';
    return true;
}

} // namespace

bool copy_IP_cached(char text[INET_ADDRSTRLEN]) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    {
        MutexLock cache(&gHostAddressLock);
        if (gHostAddress != nullptr &&
            now.tv_sec - gHostAddressResolvedAt < HOST_ADDRESS_TTL_SECONDS)
            return copy_host_address(text);
    }

    /* Resolved outside the lock: a slow resolver holds up only this call. */
    char *fresh = get_IP();

    MutexLock cache(&gHostAddressLock);
    if (fresh != nullptr) {
        free(gHostAddress);
        gHostAddress = fresh;
        gHostAddressResolvedAt = now.tv_sec;
    }
    return copy_host_address(text);
}

char *get_IP_cached(void) {
    char text[INET_ADDRSTRLEN];
    return copy_IP_cached(text) ? strdup(text) : nullptr;
}

void release_cached_host_address(void) {
    MutexLock cache(&gHostAddressLock);
    free(gHostAddress);
    gHostAddress = nullptr;
}

/* This host's identity beyond its address: the machine ID when there is
 * one, or nothing. Hosts cloned from one image may share it, so the host
 * name comes beside it in the owner. */
static void read_machine_id(char *text, size_t size) {
    text[0] = '\0';
    static const char *const kPaths[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    for (const char *path : kPaths) {
        FILE *file = fopen(path, "re");
        if (file == nullptr)
            continue;
        bool read = fgets(text, (int)size, file) != nullptr;
        fclose(file);
        text[strcspn(text, "\r\n")] = '\0';
        if (read && text[0] != '\0')
            return;
        text[0] = '\0';
    }
}

/* The client owner of EXCHANGE_ID: unique to this plug-in instance on this
 * host and the same for its whole life, so that no two processes or hosts
 * share a client ID on an array (and with it a session's slots and reply
 * cache), while the array can still tell which host it is. It begins with
 * the host's address text, then the host name, the machine ID and the
 * process ID: "192.0.2.10/esx-01/0123...cdef/4242". */
char *make_client_owner_id(void) {
    char *address = get_IP();
    if (address == nullptr)
        return nullptr;
    char hostname[256] = {0};
    gethostname(hostname, sizeof hostname - 1);
    char machineId[128];
    read_machine_id(machineId, sizeof machineId);
    char *owner = nullptr;
    if (asprintf(&owner, "%s/%s/%s/%ld", address, hostname, machineId, (long)getpid()) < 0)
        owner = nullptr;
    if (owner == nullptr)
        return address;
    free(address);
    return owner;
}

/* The verifier tells this initialisation apart from every other one of
 * any process on any host: it comes from the kernel's random source, and
 * the host's own generator (rand) is neither used nor reseeded. */
int64_t getRandomNumber64(void) {
    uint64_t value = 0;
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom((char *)&value + got, sizeof value - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got == sizeof value)
        return (int64_t)value;
    /* No random source: the clocks and the process id, mixed (splitmix64). */
    struct timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    uint64_t z = (uint64_t)real.tv_sec * 1000000000u + (uint64_t)real.tv_nsec;
    z ^= ((uint64_t)mono.tv_nsec << 32) ^ (uint64_t)getpid();
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (int64_t)(z ^ (z >> 31));
}

int64_t getSecondsFromDate(const char *dateStr) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (strptime(dateStr, "%Y-%m-%dT%H:%M:%S%z", &tm) == nullptr) {
        Log("Error parsing build date string\n");
        return -1;
    }
    time_t seconds = mktime(&tm);
    if (seconds == (time_t)-1)
        Log("Error converting build date string to time_t\n");
    return (int64_t)seconds;
}
