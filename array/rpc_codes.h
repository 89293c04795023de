/* Program numbers and RPC message constants used across the simulator. */
#ifndef VELTRA_ARRAY_RPC_CODES_H
#define VELTRA_ARRAY_RPC_CODES_H

#include <stdint.h>

constexpr uint32_t PMAP_PROGRAM = 100000;
constexpr uint32_t NFS_PROGRAM_NUMBER = 100003;
constexpr uint32_t MOUNT_PROGRAM = 100005;

constexpr uint32_t VENDOR_PROC = 48732;

/* Allocation types reported by the vendor procedure. */
constexpr uint32_t ALLOC_EZT = 0;
constexpr uint32_t ALLOC_LZT = 1;
constexpr uint32_t ALLOC_THIN = 2;
constexpr uint32_t ALLOC_UNKNOWN = 0xFFFFFFFFu;

/* accept_stat and reject/auth values of RFC 5531. */
enum : uint32_t {
    ACC_SUCCESS = 0,
    ACC_PROG_UNAVAIL = 1,
    ACC_PROG_MISMATCH = 2,
    ACC_PROC_UNAVAIL = 3,
    ACC_GARBAGE_ARGS = 4,
    ACC_SYSTEM_ERR = 5,
};

#endif
