/*
 * Translates the host interface's numbers into text for reports, and error names back into
 * numbers. One table serves both directions for errors, so a table name that is printed can also
 * be parsed. Allocation types and primitives go through switches with a default, so an unlisted
 * number still gets a text.
 */
#include "vix_names.h"

namespace veltra_host {

namespace {

struct ErrorName {
    VixError value;
    const char *name;
};

// The # operator takes the constant's identifier as written, so name and value come from one
// spelling and cannot drift apart.
#define VIX_NAME(code)                                                                             \
    { code, #code }
constexpr ErrorName kErrorNames[] = {
    VIX_NAME(VIX_OK),
    VIX_NAME(VIX_E_FAIL),
    VIX_NAME(VIX_E_OUT_OF_MEMORY),
    VIX_NAME(VIX_E_INVALID_ARG),
    VIX_NAME(VIX_E_FILE_NOT_FOUND),
    VIX_NAME(VIX_E_NOT_SUPPORTED),
    VIX_NAME(VIX_E_FILE_ERROR),
    VIX_NAME(VIX_E_DISK_FULL),
    VIX_NAME(VIX_E_INCORRECT_FILE_TYPE),
    VIX_NAME(VIX_E_FILE_READ_ONLY),
    VIX_NAME(VIX_E_FILE_ALREADY_EXISTS),
    VIX_NAME(VIX_E_FILE_ACCESS_ERROR),
    VIX_NAME(VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT),
    VIX_NAME(VIX_E_FILE_TOO_BIG),
    VIX_NAME(VIX_E_FILE_NAME_INVALID),
    VIX_NAME(VIX_E_OBJECT_NOT_FOUND),
    VIX_NAME(VIX_E_HOST_NOT_CONNECTED),
    VIX_NAME(VIX_E_AUTHENTICATION_FAIL),
    VIX_NAME(VIX_E_HOST_CONNECTION_LOST),
};
#undef VIX_NAME

} // namespace

std::string vix_error_name(VixError error) {
    for (const ErrorName &entry : kErrorNames)
        if (entry.value == error)
            return entry.name;
    return "VIX_E_UNKNOWN(" + std::to_string(error) + ")";
}

// The match is exact and case-sensitive. On a miss *error keeps its old value, so a caller can
// preset a default, and text such as "VIX_E_UNKNOWN(5)" is not found.
bool vix_error_known(const std::string &name, VixError *error) {
    for (const ErrorName &entry : kErrorNames) {
        if (name == entry.name) {
            if (error != nullptr)
                *error = entry.value;
            return true;
        }
    }
    return false;
}

// Returns string literals, so the pointer stays valid and must not be freed.
const char *alloc_type_name(int allocType) {
    switch (allocType) {
    case VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT:
        return "EZT";
    case VIXDISKLIB_NASPLUGIN_FILE_ALLOC_LZT:
        return "LZT";
    case VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN:
        return "THIN";
    default:
        return "UNKNOWN";
    }
}

std::string primitive_name(int primitiveID) {
    switch (primitiveID) {
    case VIXDISKLIB_NASPLUGIN_PRIM_INVALID:
        return "INVALID";
    case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE:
        return "CLONEFILE";
    case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE:
        return "RESVSPACE";
    case VIXDISKLIB_NASPLUGIN_PRIM_STATX:
        return "STATX";
    default:
        return "PRIM_UNKNOWN(" + std::to_string(primitiveID) + ")";
    }
}

} // namespace veltra_host
