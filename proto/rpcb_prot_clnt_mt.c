/* Builds the generated RPCBIND call stubs against the renamed library
 * declarations (see rpcb_stubs.h). */
#include "rpcb_stubs.h"
#include "rpcb_prot_clnt.c"
