/* One step of a nashost script, as parsed from its words. */
#ifndef VELTRA_HOST_STEP_H
#define VELTRA_HOST_STEP_H

#include <cstdint>
#include <optional>
#include <string>

namespace veltra_host {

enum class StepKind {
    Init,      /* init */
    InitNull,  /* init-null */
    Done,      /* done */
    Datastore, /* datastore NAME fs= ip= export= mount= [fsver=] */
    Start,     /* start NAME [timeout=MS] [fs= ip= export= mount= fsver=] */
    End,       /* end NAME */
    Statx,     /* statx NAME PATH */
    Reserve,   /* reserve NAME PATH */
    Clone,     /* clone NAME SRC DST [src-ds=DS] [dryrun] [flags=N] */
    Support,   /* support NAME clone|reserve|statx|invalid */
    Invalid,   /* invalid NAME */
    Sleep,     /* sleep MS */
    Probe,     /* probe [NAME] [fs= ip= export=] [timeout=MS] */
};

/* A datastore as the host describes it; an absent ip= or export= becomes a
 * null text in the host's record. */
struct DatastoreSpec {
    std::string fsType;
    std::optional<std::string> remoteIP;
    std::optional<std::string> remoteMountPoint;
    std::string localMountPoint;
    uint32_t fsVersion = 0;
};

struct Step {
    StepKind kind = StepKind::Init;
    std::string origin; /* "line 3 of FILE" or "argument 4" */
    std::string name;   /* datastore / session name */
    std::optional<DatastoreSpec> datastore;
    std::optional<uint64_t> timeoutMS;
    std::string path; /* statx, reserve: PATH; clone: SRC */
    std::string dst;  /* clone: DST */
    std::string srcDatastore;
    bool dryrun = false;
    uint32_t flags = 0;
    int primitive = 0; /* support */
    unsigned sleepMs = 0;
    std::string label; /* what the outcome line starts with */
    /* expect=RESULT: the result this step should give (a VixError name or
     * number; for a probe SUPPORTED, NOT_SUPPORTED or UNREACHABLE). */
    std::optional<std::string> expect;
    std::string warning; /* shown before the script runs, e.g. an odd fs= */
};

constexpr unsigned kMaxSleepMs = 60000;

} // namespace veltra_host

#endif
