/* Multithread-safe RPCBIND call stubs generated from rpcb_prot.x.
 *
 * The ONC RPC library declares single-threaded stubs under the same names
 * in its own rpcb_prot.h, which <rpc/rpc.h> always pulls in. Those
 * declarations are renamed out of the way here, so this header must be
 * included before any other ONC RPC header of the translation unit. */
#ifndef RPCB_STUBS_H
#define RPCB_STUBS_H

#ifdef _RPCB_PROT_H_RPCGEN
#error "include rpcb_stubs.h before any ONC RPC header"
#endif

/* While <rpc/rpc.h> is read, these macros turn the library's own declarations into others: its
   rpcbproc_set_3 is declared as libtirpc_st_rpcbproc_set_3. The #undef lines after the include
   free the plain names again for the declarations further down, whose return types and parameters
   differ and would otherwise conflict. Each name defined here needs its #undef: with one left out,
   the stub declared below would be renamed too. */
#define rpcbproc_bcast_4 libtirpc_st_rpcbproc_bcast_4
#define rpcbproc_callit_3 libtirpc_st_rpcbproc_callit_3
#define rpcbproc_dump_3 libtirpc_st_rpcbproc_dump_3
#define rpcbproc_dump_4 libtirpc_st_rpcbproc_dump_4
#define rpcbproc_getaddr_3 libtirpc_st_rpcbproc_getaddr_3
#define rpcbproc_getaddr_4 libtirpc_st_rpcbproc_getaddr_4
#define rpcbproc_getaddrlist_4 libtirpc_st_rpcbproc_getaddrlist_4
#define rpcbproc_getstat_4 libtirpc_st_rpcbproc_getstat_4
#define rpcbproc_gettime_3 libtirpc_st_rpcbproc_gettime_3
#define rpcbproc_gettime_4 libtirpc_st_rpcbproc_gettime_4
#define rpcbproc_getversaddr_4 libtirpc_st_rpcbproc_getversaddr_4
#define rpcbproc_indirect_4 libtirpc_st_rpcbproc_indirect_4
#define rpcbproc_set_3 libtirpc_st_rpcbproc_set_3
#define rpcbproc_set_4 libtirpc_st_rpcbproc_set_4
#define rpcbproc_taddr2uaddr_3 libtirpc_st_rpcbproc_taddr2uaddr_3
#define rpcbproc_taddr2uaddr_4 libtirpc_st_rpcbproc_taddr2uaddr_4
#define rpcbproc_uaddr2taddr_3 libtirpc_st_rpcbproc_uaddr2taddr_3
#define rpcbproc_uaddr2taddr_4 libtirpc_st_rpcbproc_uaddr2taddr_4
#define rpcbproc_unset_3 libtirpc_st_rpcbproc_unset_3
#define rpcbproc_unset_4 libtirpc_st_rpcbproc_unset_4
#include <rpc/rpc.h>
#undef rpcbproc_bcast_4
#undef rpcbproc_callit_3
#undef rpcbproc_dump_3
#undef rpcbproc_dump_4
#undef rpcbproc_getaddr_3
#undef rpcbproc_getaddr_4
#undef rpcbproc_getaddrlist_4
#undef rpcbproc_getstat_4
#undef rpcbproc_gettime_3
#undef rpcbproc_gettime_4
#undef rpcbproc_getversaddr_4
#undef rpcbproc_indirect_4
#undef rpcbproc_set_3
#undef rpcbproc_set_4
#undef rpcbproc_taddr2uaddr_3
#undef rpcbproc_taddr2uaddr_4
#undef rpcbproc_uaddr2taddr_3
#undef rpcbproc_uaddr2taddr_4
#undef rpcbproc_unset_3
#undef rpcbproc_unset_4

#ifdef __cplusplus
extern "C" {
#endif

/* Defined only by rpcb_prot.x (the library's header does not know it). */
typedef char *rpcb_uaddr;
bool_t xdr_rpcb_uaddr(XDR *, rpcb_uaddr *);

/* These stubs return the status of the call and store the result through the second argument, so
   threads share no static result. Clear the result before the call, because the XDR decoder
   allocates memory only where it finds a null pointer, and release what it allocated with the
   matching XDR routine afterwards. */
enum clnt_stat rpcbproc_bcast_4(rpcb_rmtcallargs *, rpcb_rmtcallres *, CLIENT *);
enum clnt_stat rpcbproc_callit_3(rpcb_rmtcallargs *, rpcb_rmtcallres *, CLIENT *);
enum clnt_stat rpcbproc_dump_3(void *, rpcblist_ptr *, CLIENT *);
enum clnt_stat rpcbproc_dump_4(void *, rpcblist_ptr *, CLIENT *);
/* The result is a universal address, whose last two decimal fields are the high and low byte of
   the port: "::1.8.1" means port 8 * 256 + 1 = 2049. */
enum clnt_stat rpcbproc_getaddr_3(rpcb *, char **, CLIENT *);
enum clnt_stat rpcbproc_getaddr_4(rpcb *, char **, CLIENT *);
enum clnt_stat rpcbproc_getaddrlist_4(rpcb *, rpcb_entry_list_ptr *, CLIENT *);
enum clnt_stat rpcbproc_getstat_4(void *, rpcb_stat *, CLIENT *);
enum clnt_stat rpcbproc_gettime_3(void *, u_int *, CLIENT *);
enum clnt_stat rpcbproc_gettime_4(void *, u_int *, CLIENT *);
enum clnt_stat rpcbproc_getversaddr_4(rpcb *, char **, CLIENT *);
enum clnt_stat rpcbproc_indirect_4(rpcb_rmtcallargs *, rpcb_rmtcallres *, CLIENT *);
/* Two answers must be checked here: RPC_SUCCESS says only that the call went through, while the
   bool_t says whether the server made the change. */
enum clnt_stat rpcbproc_set_3(rpcb *, bool_t *, CLIENT *);
enum clnt_stat rpcbproc_set_4(rpcb *, bool_t *, CLIENT *);
/* The next four convert between the binary and the text form of an address, so argument and result
   types swap places between the two pairs. */
enum clnt_stat rpcbproc_taddr2uaddr_3(struct netbuf *, char **, CLIENT *);
enum clnt_stat rpcbproc_taddr2uaddr_4(struct netbuf *, char **, CLIENT *);
enum clnt_stat rpcbproc_uaddr2taddr_3(char **, struct netbuf *, CLIENT *);
enum clnt_stat rpcbproc_uaddr2taddr_4(char **, struct netbuf *, CLIENT *);
enum clnt_stat rpcbproc_unset_3(rpcb *, bool_t *, CLIENT *);
enum clnt_stat rpcbproc_unset_4(rpcb *, bool_t *, CLIENT *);

#ifdef __cplusplus
}
#endif

#endif
