/*
 * The host side of the NAS plug-in interface: the types, values and
 * record layouts through which the host's virtual-disk library loads a
 * NAS offload plug-in and calls it. Written for this project; the host
 * loader (host/) and the plug-in are built against it.
 */
#ifndef VIXDISKLIB_NAS_PLUGIN_H
#define VIXDISKLIB_NAS_PLUGIN_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t VixError;
typedef char Bool;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum {
    VIX_OK = 0,
    VIX_E_FAIL = 1,
    VIX_E_OUT_OF_MEMORY = 2,
    VIX_E_INVALID_ARG = 3,
    VIX_E_FILE_NOT_FOUND = 4,
    VIX_E_NOT_SUPPORTED = 6,
    VIX_E_FILE_ERROR = 7,
    VIX_E_DISK_FULL = 8,
    VIX_E_INCORRECT_FILE_TYPE = 9,
    VIX_E_FILE_READ_ONLY = 11,
    VIX_E_FILE_ALREADY_EXISTS = 12,
    VIX_E_FILE_ACCESS_ERROR = 13,
    VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT = 20,
    VIX_E_FILE_TOO_BIG = 21,
    VIX_E_FILE_NAME_INVALID = 22,
    VIX_E_OBJECT_NOT_FOUND = 25,
    VIX_E_HOST_NOT_CONNECTED = 26,
    VIX_E_AUTHENTICATION_FAIL = 35,
    VIX_E_HOST_CONNECTION_LOST = 36,
};

typedef void (*VixDiskLibGenericLogFunc)(const char *fmt, va_list args);

/* ---- generic plug-in descriptor ---- */

typedef enum {
    VIXDISKLIB_PLUGIN_TYPE_NAS = 1,
} VixDiskLibPluginType;

typedef VixError (*VixDiskLibPluginInitFunc)(VixDiskLibGenericLogFunc log,
                                             VixDiskLibGenericLogFunc warn,
                                             VixDiskLibGenericLogFunc panic);
typedef void (*VixDiskLibPluginDoneFunc)(void);

typedef struct {
    int majorVersion;
    int minorVersion;
    VixDiskLibPluginType type;
    const char *name;
    VixDiskLibPluginInitFunc Init;
    VixDiskLibPluginDoneFunc Done;
} VixDiskLibPlugin;

/* The exported symbol: a null-terminated array of descriptor pointers. */
#define VIXDISKLIB_PLUGIN_ENTRY_POINT_NAME "VixDiskLibPlugin_EntryPoint"

/* ---- NAS plug-in ---- */

typedef struct {
    char *fsType; /* "NFS" or "NFS41" */
    uint32_t fsVersion;
    char *remoteIP;
    char *remoteMountPoint;
    char *localMountPoint;
} VixDiskLibNasPluginDataStoreParams;

typedef struct {
    uint64_t timeoutMS;
} VixDiskLibNasPluginSessionParams;

typedef uint64_t VixDiskLibNasPluginSessionID;

typedef enum {
    VIXDISKLIB_NASPLUGIN_PRIM_INVALID = 1312903984,
    VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE = 1312903985,
    VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE = 1312903986,
    VIXDISKLIB_NASPLUGIN_PRIM_STATX = 1312903987,
} VixDiskLibNasPluginPrimitiveID;

typedef struct {
    VixError status;
} VixDiskLibNasPluginResultCommon;

typedef struct {
    uint64_t bytesDone; /* the plug-in does not report progress */
    uint64_t bytesTotal;
} VixDiskLibNasPluginProgressRecord;

typedef struct {
    VixDiskLibNasPluginPrimitiveID primitiveID;
    VixDiskLibNasPluginProgressRecord *progressRecord;
    VixDiskLibNasPluginResultCommon *result;
} VixDiskLibNasPluginCommonParams;

enum {
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED = 1,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY = 2,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID = 4,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN = 8,
    VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES = 16,
};

typedef struct {
    VixDiskLibNasPluginCommonParams common;
    const char *srcFileName;
    const char *dstFileName;
    uint32_t cloneFlags;
    const VixDiskLibNasPluginDataStoreParams *srcDataStoreInfo;
} VixDiskLibNasPluginCloneFileParams;

typedef struct {
    VixDiskLibNasPluginCommonParams common;
    const char *fileName;
} VixDiskLibNasPluginResvSpaceParams;

typedef struct {
    VixDiskLibNasPluginCommonParams common;
    const char *fileName;
} VixDiskLibNasPluginStatXParams;

/* The array reports the type as a 32-bit number that the plug-in passes on
 * unchanged; in C++ the enumeration is given that width so that any number
 * it carries is a value of the type. */
#ifdef __cplusplus
#define VIX_ENUM_BASE_INT32 : int32_t
#else
#define VIX_ENUM_BASE_INT32
#endif

typedef enum VIX_ENUM_BASE_INT32 {
    VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN = -1,
    VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT = 0,
    VIXDISKLIB_NASPLUGIN_FILE_ALLOC_LZT = 1,
    VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN = 2,
} VixDiskLibNasPluginAllocType;

typedef struct {
    VixDiskLibNasPluginResultCommon common;
    uint64_t totalBytes;
    uint64_t allocedBytes;
    uint64_t uniqueBytes;
    VixDiskLibNasPluginAllocType allocType;
} VixDiskLibNasPluginStatXResult;

typedef VixError (*VixDiskLibNasPluginStartSessionFunc)(
    const VixDiskLibNasPluginDataStoreParams *nasConfigData,
    const VixDiskLibNasPluginSessionParams *sessionParams,
    VixDiskLibNasPluginSessionID *sessionID);
typedef VixError (*VixDiskLibNasPluginEndSessionFunc)(VixDiskLibNasPluginSessionID sessionID);
typedef void (*VixDiskLibNasPluginExecPrimitiveFunc)(
    VixDiskLibNasPluginSessionID sessionID, const VixDiskLibNasPluginCommonParams *execParams);
typedef VixError (*VixDiskLibNasPluginSupportStatusFunc)(
    VixDiskLibNasPluginSessionID sessionID, VixDiskLibNasPluginPrimitiveID primitiveID);

typedef struct {
    VixDiskLibPlugin diskLibPlugin;
    VixDiskLibNasPluginStartSessionFunc StartSession;
    VixDiskLibNasPluginEndSessionFunc EndSession;
    VixDiskLibNasPluginExecPrimitiveFunc ExecPrimitive;
    VixDiskLibNasPluginSupportStatusFunc SupportStatus;
} VixDiskLibNasPlugin;

#ifdef __cplusplus
}
#endif

#endif
