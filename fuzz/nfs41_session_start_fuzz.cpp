/* Replies to the NFSv4.1 client state's exchanges with the array: the
 * EXCHANGE_ID that registers a client (server owner, scope and
 * implementation ID in their hand-shaped records, kept in the client
 * record), the CREATE_SESSION that opens a session and the RECLAIM_COMPLETE
 * after it, the DESTROY_SESSION at its end; each decoded, read and
 * released.
 *
 * Input: one byte choosing the exchange (modulo 3, in the order above),
 * then the replies as the array sends them on TCP (record-marked). */
#include "nfs41_client_runs.h"
#include "replay_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    ReplayClient rc;
    replay_client_init(rc, data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        run_exchange_id(replay_client(rc));
        break;
    case 1:
        run_create_session(replay_client(rc));
        break;
    default:
        run_destroy_session(replay_client(rc));
        break;
    }
    return 0;
}
