/* The XID of the call in the transport target's input: the array's bytes
 * answer the call just sent, with each record's XID word w turned
 * into (XID of the call) + (w - kCallXid). A reply under kCallXid answers
 * the call; any other word makes a stray reply. */
#ifndef VELTRA_FUZZ_TRANSPORT_XID_H
#define VELTRA_FUZZ_TRANSPORT_XID_H

#include <stdint.h>

constexpr uint32_t kCallXid = 0x5eed0000;

#endif
