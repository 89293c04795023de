/* The array simulator in the fuzz process itself: the same state and
 * message handling as veltra-array, without sockets. It serves one export,
 * "/ds1", over a fresh temporary directory that holds
 *   vm/disk.vmdk (written data), vm/sparse.vmdk (holes only),
 *   vm/sub/disk.vmdk, vm/sub/deep/disk.vmdk
 * and is removed again with the record. */
#ifndef VELTRA_FUZZ_INPROCESS_ARRAY_H
#define VELTRA_FUZZ_INPROCESS_ARRAY_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "rpc_server.h"
#include "simulator.h"

constexpr uint64_t kFuzzArrayId = 0x1122334455667788ull;

struct InProcessArray {
    std::string dir;
    Simulator sim;
    /* Every program on one service: a call finds its program by number,
     * whichever port it would have come to. */
    std::unique_ptr<Service> all;
};

/* Sets the array up (IPv4 127.0.0.2, or IPv6 fd00::2 for the RPCBIND
 * universal addresses of tcp6). Null when the directory cannot be made. */
std::unique_ptr<InProcessArray> start_inprocess_array(bool ipv6 = false);

void stop_inprocess_array(InProcessArray &array);

/* One call message in, what the array does with it out. */
ReplyAction call_array(InProcessArray &array, const uint8_t *msg, size_t len);

#endif
