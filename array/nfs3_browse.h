/* The read-only NFSv3 procedures for standard clients (nfs3_browse.cpp),
 * listed in the NFS v3 procedure table of nfs3.cpp. */
#ifndef VELTRA_ARRAY_NFS3_BROWSE_H
#define VELTRA_ARRAY_NFS3_BROWSE_H

#include "nfs3_common.h"

std::string fsinfoArgsJson(const void *args);
bool fsinfoRun(CallEnv &env, void *args);
std::string fsstatArgsJson(const void *args);
bool fsstatRun(CallEnv &env, void *args);
std::string pathconfArgsJson(const void *args);
bool pathconfRun(CallEnv &env, void *args);
std::string accessArgsJson(const void *args);
bool accessRun(CallEnv &env, void *args);
std::string readArgsJson(const void *args);
bool readRun(CallEnv &env, void *args);
std::string readdirplusArgsJson(const void *args);
bool readdirplusRun(CallEnv &env, void *args);
/* A failure with the given status (fault "status N"): status and no
 * attributes, the shape of every one of these replies. */
bool browseStatus(CallEnv &env, void *args, uint32_t status);

#endif
