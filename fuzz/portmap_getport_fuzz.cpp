/* Portmapper GETPORT results through the plug-in's IPv4 port look-up: the
 * answer read as a 32-bit number and refused above 65535.
 *
 * Input: the reply as the array sends it on TCP (record-marked); the
 * plug-in asks over UDP, where the same message comes as one datagram. */
#include "port_query.h"
#include "replay_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ReplayClient rc;
    replay_client_init(rc, data, size);
    pmap_query_port(replay_client(rc), 100003, 3, 25000);
    return 0;
}
