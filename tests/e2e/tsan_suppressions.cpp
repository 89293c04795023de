// ThreadSanitizer suppressions for the end-to-end tests.
//
// The ONC RPC library decodes an opaque's padding bytes into one static
// scratch buffer that nobody reads; two threads decoding handles (39 bytes,
// so one byte of padding) or strings at once both write it (the NFSv4.1
// reply tag, 10 bytes, has two; registrations with several arrays at once
// decode owners, scopes and implementation names). The frames of the
// library carry no symbols, so the suppression names the plug-in's
// decoders that reach it.
extern "C" const char *__tsan_default_suppressions() {
    return "race:xdr_nfs_fh3\n"
           "race:xdr_fhandle3\n"
           "race:rpcbproc_getaddr_3\n"
           "race:rpcbproc_getaddr_4\n"
           "race:xdr_reply_tag\n"
           "race:xdr_EXCHANGE_ID4resok\n";
}
