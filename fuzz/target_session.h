/* The session record the plug-in's operations read, as the fuzz targets
 * and the seed generator give it: array 127.0.0.2, export /ds1, the given
 * file-system type, client and root handle; an NFSv4.1 session ID and
 * sequence. Its texts are static. */
#ifndef VELTRA_FUZZ_TARGET_SESSION_H
#define VELTRA_FUZZ_TARGET_SESSION_H

#include <string.h>

#include "pluginInt.h"

inline exNasPluginSession target_session(const char *fsType, CLIENT *clnt = nullptr,
                                         fhandle3 rootFH = {0, nullptr}) {
    static char nfs3[] = "NFS", nfs41[] = "NFS41", ip[] = "127.0.0.2", mount[] = "/ds1",
                local[] = "/vmfs/volumes/ds1";
    exNasPluginSession s;
    memset(&s, 0, sizeof s);
    s.magic = SESSION_MAGIC;
    s.fsType = strcmp(fsType, "NFS41") == 0 ? nfs41 : nfs3;
    s.clnt = clnt;
    s.rootFH = rootFH;
    s.remoteIP = ip;
    s.remoteMountPoint = mount;
    s.localMountPoint = local;
    s.sequence_id = 5;
    s.sessionid.clientid.server_verifier = 0x11;
    s.sessionid.clientid.clientid = 0x22;
    s.sessionid.sessionid = 0x3344;
    return s;
}

#endif
