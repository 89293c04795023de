/* Plug-in lifecycle, logging through the host, and the three values that
 * identify this host as an NFSv4.1 client. */
#include <errno.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lock_guard.h"
#include "pluginInt.h"
#include "vaai_utils.h"

uint32_t gUseCount = 0;
VixDiskLibGenericLogFunc pluginLog = nullptr;
VixDiskLibGenericLogFunc pluginWarning = nullptr;
VixDiskLibGenericLogFunc pluginPanic = nullptr;
char *G_CO_OWNER_ID = nullptr;
int64_t G_CO_VERIFIER = 0;
int64_t G_RELEASE_SECONDS = 0;

static void forward(VixDiskLibGenericLogFunc sink, const char *fmt, va_list args) {
    if (sink != nullptr)
        sink(fmt, args);
}

extern "C" void Log(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    forward(pluginLog, fmt, args);
    va_end(args);
}

extern "C" void Warning(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    forward(pluginWarning, fmt, args);
    va_end(args);
}

extern "C" void Panic(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    forward(pluginPanic, fmt, args);
    va_end(args);
}

extern "C" void plugin_assert_fail(const char *expr, const char *file, int line, const char *func) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    abort();
}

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

/* Every vendor request names this host's address. Resolving it costs a
 * host-name look-up (a read of the hosts file) each time, more than the
 * rest of a request's own work; it is kept for a few seconds instead, so a
 * change of address still shows within that time. */
#define HOST_ADDRESS_TTL_SECONDS 10

static pthread_mutex_t gHostAddressLock = PTHREAD_MUTEX_INITIALIZER;
static char *gHostAddress = nullptr;
static time_t gHostAddressResolvedAt = 0;

char *get_IP_cached(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&gHostAddressLock);
    bool stale =
        gHostAddress == nullptr || now.tv_sec - gHostAddressResolvedAt >= HOST_ADDRESS_TTL_SECONDS;
    pthread_mutex_unlock(&gHostAddressLock);

    /* Resolved outside the lock: a slow resolver holds up only this call. */
    char *fresh = stale ? get_IP() : nullptr;

    pthread_mutex_lock(&gHostAddressLock);
    if (fresh != nullptr) {
        free(gHostAddress);
        gHostAddress = fresh;
        gHostAddressResolvedAt = now.tv_sec;
    }
    char *copy = gHostAddress != nullptr ? strdup(gHostAddress) : nullptr;
    pthread_mutex_unlock(&gHostAddressLock);
    return copy;
}

static void release_cached_host_address(void) {
    pthread_mutex_lock(&gHostAddressLock);
    free(gHostAddress);
    gHostAddress = nullptr;
    pthread_mutex_unlock(&gHostAddressLock);
}

int64_t getRandomNumber64(void) {
    srand((unsigned)time(nullptr));
    uint64_t value = 0;
    for (int i = 0; i < 5; i++)
        value = (value << 15) | ((uint64_t)rand() & 0x7FFF);
    return (int64_t)value;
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

extern "C" VixError VeltraQZNas_PluginInit(VixDiskLibGenericLogFunc log,
                                           VixDiskLibGenericLogFunc warn,
                                           VixDiskLibGenericLogFunc panic) noexcept {
    if (gUseCount != 0) {
        gUseCount++;
        return VIX_OK;
    }
    if (warn == nullptr || panic == nullptr || log == nullptr)
        return VIX_E_INVALID_ARG;

    pluginLog = log;
    pluginWarning = warn;
    pluginPanic = panic;
    InitListLocks();

    Log("VeltraQZNasPlugin: Initializing plugin version %s", PLUGIN_VERSION);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = signal_segv;
    if (sigaction(SIGSEGV, &action, nullptr) != 0)
        Log("VeltraQZNasPlugin: Failed to set sigaction");

    G_CO_OWNER_ID = get_IP();
    G_CO_VERIFIER = getRandomNumber64();
    G_RELEASE_SECONDS = getSecondsFromDate(PLUGIN_RELEASE_DATE);

    gUseCount++;
    return VIX_OK;
}

extern "C" void VeltraQZNas_PluginDone(void) noexcept {
    if (gUseCount == 0)
        return; /* unbalanced release: nothing is initialised */
    gUseCount--;
    if (gUseCount != 0)
        return;

    {
        MutexLock list(&gSessionListLock);
        if (gSessionHead != nullptr) {
            for (exNasPluginSession *s = gSessionHead; s != nullptr; s = s->next)
                Log("VeltraQZNasPlugin: Session %p is active. \n", (void *)s);
            Log("VeltraQZNasPlugin: Some sessions are still active.");
        }
    }

    CleanUpClients();
    DestroyListLocks();

    free(G_CO_OWNER_ID);
    G_CO_OWNER_ID = nullptr;
    release_cached_host_address();
    release_compound_args_cache();
}
