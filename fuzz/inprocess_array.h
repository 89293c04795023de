/* The array simulator in the fuzz process itself: the same state and
 * message handling as veltra-array, without sockets. It serves one export,
 * "/ds1", over a directory that holds
 *   vm/disk.vmdk (written data), vm/sparse.vmdk (holes only),
 *   vm/sub/disk.vmdk, vm/sub/deep/disk.vmdk
 * either a fresh temporary one, removed again at the stop, or a given one
 * that stays: the seed corpus keeps the tree its calls were made on, so
 * that the simulator's fuzz target serves the very files the handles in
 * those calls name. */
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
    bool temporary = false; /* removed at the stop */
    Simulator sim;
    /* Every program on one service: a call finds its program by number,
     * whichever port it would have come to. */
    std::unique_ptr<Service> all;
};

/* Sets the array up (IPv4 127.0.0.2, or IPv6 fd00::2 for the RPCBIND
 * universal addresses of tcp6) over dir: empty for a temporary tree, a
 * missing directory to be made with the tree, or one made so before. Null
 * when the directory cannot be made or opened. */
std::unique_ptr<InProcessArray> start_inprocess_array(bool ipv6, const std::string &dir = "");

/* Hands out the handle of every file and directory of the export, as MNT
 * and LOOKUP would: handles made by an earlier array over the same tree
 * then resolve. */
void know_every_file(InProcessArray &array);

void stop_inprocess_array(InProcessArray &array);

/* One call message in, what the array does with it out. */
ReplyAction call_array(InProcessArray &array, const uint8_t *msg, size_t len);

#endif
