/* RPCBIND GETADDR results through the plug-in's IPv6 port look-up: the
 * universal address answered (decoded by the generated routine, bounded),
 * its parsing into a port, its release.
 *
 * Input: one byte whose bit 0 chooses RPCBIND version 4 over 3, then the
 * reply as the array sends it on TCP (record-marked). */
#include "port_query.h"
#include "replay_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    ReplayClient rc;
    replay_client_init(rc, data + 1, size - 1);
    char uaddr[] = "fd00::1.0.111";
    rpcb_query_port(replay_client(rc), uaddr, 100003, (data[0] & 1) != 0 ? 4 : 3);
    return 0;
}
