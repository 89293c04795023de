/* This host as the array sees it: its IPv4 address text, the three values
 * that identify this plug-in instance as an NFSv4.1 client, and the
 * version text of every vendor request. */
#ifndef HOST_IDENTITY_H
#define HOST_IDENTITY_H

#include <stddef.h>
#include <stdint.h>

char *get_IP(void);
char *get_IP_cached(void); /* get_IP, resolved at most every few seconds */
/* The same into text (INET_ADDRSTRLEN bytes); false when memory is short. */
bool copy_IP_cached(char *text);
/* Frees the address get_IP_cached keeps (plug-in shutdown). */
void release_cached_host_address(void);
/* The client owner of EXCHANGE_ID (see host_identity.cpp); the caller
 * frees it. */
char *make_client_owner_id(void);
int64_t getRandomNumber64(void);
int64_t getSecondsFromDate(const char *dateStr);

extern char *G_CO_OWNER_ID;
extern int64_t G_CO_VERIFIER;
extern int64_t G_RELEASE_SECONDS;

/* The version text of every vendor request of both NFS versions,
 * "export::(host address, plug-in version)"; the caller frees it. Null
 * when memory is short. */
char *make_version_info(const char *mountPoint);
/* The same text in room(context, its length + 1), its length (without the
 * NUL) in *length. Null when memory is short or room gives none. */
char *build_version_info(const char *mountPoint, char *(*room)(void *context, size_t size),
                         void *context, size_t *length);

#endif
