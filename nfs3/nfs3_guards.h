/* Owners for what an NFSv3 offload call holds on its way: the file handles
 * a LOOKUP walk allocates, the decoded replies of the RPC calls and the
 * copies of path texts. Each frees what it owns when it goes out of
 * scope, so that every exit of an operation releases the same things. */
#ifndef NFS3_GUARDS_H
#define NFS3_GUARDS_H

#include <stdlib.h>
#include <string.h>

#include "nfs_prot.h"
#include "wire_value.h"

/* A handle filled by veltra_lookupfh or lookup_walk (the bytes on the
 * heap, or none): zero until filled, freed when the owner goes. */
class OwnedFh3 {
  public:
    OwnedFh3() { memset(&fh_, 0, sizeof fh_); }
    ~OwnedFh3() { free(fh_.data.data_val); }
    OwnedFh3(const OwnedFh3 &) = delete;
    OwnedFh3 &operator=(const OwnedFh3 &) = delete;

    /* Where the walk writes the handle. */
    nfs_fh3 *out() { return &fh_; }
    /* The handle as the requests name it (the owner keeps the bytes). */
    const nfs_fh3 &get() const { return fh_; }

  private:
    nfs_fh3 fh_;
};

/* The decoded reply of one call on clnt, zero-filled for the call to
 * decode into and released with its XDR routine when the owner goes, also
 * when the call failed and decoded nothing. */
template <typename Res> class OwnedReply3 {
  public:
    OwnedReply3(CLIENT *clnt, xdrproc_t proc) : clnt_(clnt), proc_(proc) {
        memset(&res_, 0, sizeof res_);
    }
    ~OwnedReply3() { clnt_freeres(clnt_, proc_, (caddr_t)&res_); }
    OwnedReply3(const OwnedReply3 &) = delete;
    OwnedReply3 &operator=(const OwnedReply3 &) = delete;

    Res *get() { return &res_; }
    Res *operator->() { return &res_; }

  private:
    CLIENT *clnt_;
    xdrproc_t proc_;
    Res res_;
};

/* A heap text (strdup), freed when the owner goes. */
class OwnedText {
  public:
    explicit OwnedText(char *text = nullptr) : text_(text) {}
    ~OwnedText() { free(text_); }
    OwnedText(const OwnedText &) = delete;
    OwnedText &operator=(const OwnedText &) = delete;

    char **out() { return &text_; }
    char *get() const { return text_; }

  private:
    char *text_;
};

#endif
