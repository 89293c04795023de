/* Readable names for the host interface's numbers. */
#ifndef VELTRA_HOST_VIX_NAMES_H
#define VELTRA_HOST_VIX_NAMES_H

#include <string>

#include "vixDiskLibNasPlugin.h"

namespace veltra_host {

/* "VIX_OK", "VIX_E_FAIL", ...; "VIX_E_UNKNOWN(n)" for a value the host
 * interface does not define. */
std::string vix_error_name(VixError error);

/* True for a name of the table ("VIX_E_FAIL"); *error gets its value. */
bool vix_error_known(const std::string &name, VixError *error = nullptr);

/* "EZT", "LZT", "THIN", "UNKNOWN" (for -1 and any other value). */
const char *alloc_type_name(int allocType);

/* "INVALID", "CLONEFILE", "RESVSPACE", "STATX"; "PRIM_UNKNOWN(n)" else. */
std::string primitive_name(int primitiveID);

} // namespace veltra_host

#endif
