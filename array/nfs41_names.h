/* Names of the NFSv4.1 operations, for the call record and fault rules:
 * the operation's name without "OP_" (SEQUENCE, VAAI_EXTENSION). */
#ifndef VELTRA_ARRAY_NFS41_NAMES_H
#define VELTRA_ARRAY_NFS41_NAMES_H

#include <stdint.h>

#include <string>

/* nullptr for a number outside the protocol. */
const char *nfs41OpName(uint32_t op);
/* The number of a name, in either case ("lookup", "LOOKUP"), or of a
 * decimal number; false when it names no operation. */
bool nfs41OpNumber(const std::string &text, uint32_t &op);

#endif
