/* Wire helpers shared by the plug-in, the simulator and the tests. */
#ifndef VELTRA_WIRE_VALUE_H
#define VELTRA_WIRE_VALUE_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
/* A status decoded from the wire may hold any 32-bit number, which an
 * enumeration type need not be able to represent: read it as that number. */
template <typename Enum> inline int32_t wire_value(const Enum &field) {
    static_assert(sizeof(Enum) == sizeof(int32_t), "a 32-bit XDR enumeration");
    int32_t value;
    memcpy(&value, &field, sizeof value);
    return value;
}
#endif

/* XDR routines have several prototypes; the library takes them as
 * xdrproc_t. By way of a plain function pointer, the cast every compiler
 * accepts without a warning. */
#define XDRPROC(routine) ((xdrproc_t)(void (*)(void))(routine))

#endif
