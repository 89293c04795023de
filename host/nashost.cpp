/* nashost: loads a NAS offload plug-in as the host does and runs a script
 * of steps on it, printing what each step returned. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loader.h"
#include "log_capture.h"
#include "step_parser.h"
#include "step_runner.h"

namespace {

constexpr int kExitRan = 0;
constexpr int kExitUsage = 2;

const char kHelp[] =
    R"(usage: nashost [--quiet] [--summary] PLUGIN_SO [STEP ...] [--script FILE ...]

Loads the plug-in library PLUGIN_SO the way the host's virtual-disk library
does (dlopen, VixDiskLibPlugin_EntryPoint, first descriptor of type NAS) and
runs the steps on it, in order. Steps come from the command line and from
--script files (one step per line, '#' starts a comment), in the order they
are given. A command-line argument holding blanks is one whole step;
otherwise a step word starts a new step and other words continue it (the
word after "support NAME" always belongs to it; quote a step whose NAME
or PATH is itself a step word). Words cannot contain blanks.
The whole script is checked before the first step runs.

options:
  --quiet        do not echo the plug-in's log lines
  --summary      print a table (step, result, milliseconds) at the end
  --script FILE  read steps from FILE (may be given more than once)
  --help         this text

steps:
  init                      Init with the host's log, warning and panic callbacks
  init-null                 Init with three null callbacks
  done                      Done
  datastore NAME fs=NFS|NFS41 ip=ADDR export=PATH mount=LOCALPATH [fsver=N]
                            define a datastore record (nothing is sent); fs= is
                            passed as written, a missing ip= or export= is
                            passed as a null text; fsver defaults to 3 (4 for NFS41)
  start NAME [timeout=MS]   StartSession on datastore NAME, session parameters
                            null unless timeout= is given; the session is
                            remembered under NAME
  start NAME fs=.. ip=.. export=.. mount=.. [fsver=N] [timeout=MS]
                            define datastore NAME and start it in one step
  end NAME                  EndSession (identifier 0 if the start failed)
  statx NAME PATH           ExecPrimitive STATX on session NAME
  reserve NAME PATH         ExecPrimitive RESVSPACE
  clone NAME SRC DST [src-ds=DSNAME] [dryrun] [flags=N]
                            ExecPrimitive CLONEFILE on target session NAME;
                            src-ds= adds SRCDATASTORE_VALID (4) and points
                            srcDataStoreInfo at datastore DSNAME; dryrun adds
                            DRYRUN (8); flags=N gives the other bits
  support NAME clone|reserve|statx|invalid
                            SupportStatus for that primitive
  invalid NAME              ExecPrimitive with PRIM_INVALID
  sleep MS                  pause, 0 to 60000 ms

output (stdout):
  plugin NAME version MAJOR.MINOR type NAS(1) from PATH     after loading
  [log] TEXT / [warning] TEXT / [panic] TEXT                 plug-in log lines
  LABEL -> RESULT_NAME (NUMBER) MS ms [DETAILS]              calls with a VixError
  LABEL -> returned|defined ...|slept MS ms                  done, datastore, sleep
  LABEL -> SKIPPED (reason)                                  primitive on a session
                                                             without identifier
  LABEL is the step word and its name (and PATH, SRC DST or the primitive
  word); options are not repeated. DETAILS: start "session=0x...", statx
  "totalBytes=N allocedBytes=N uniqueBytes=N allocType=EZT|LZT|THIN|UNKNOWN",
  clone "flags=N". Example:  start ds1 -> VIX_OK (0) 12 ms session=0x55d0c0a8

exit status: 0 when the script ran (whatever the results), 2 on a usage,
script or load error.
)";

int usage_error(const std::string &message) {
    fprintf(stderr, "nashost: %s\n(try nashost --help)\n", message.c_str());
    return kExitUsage;
}

} // namespace

int main(int argc, char **argv) {
    using namespace veltra_host;

    bool quiet = false;
    bool summary = false;
    std::string pluginPath;
    std::vector<Step> steps;
    std::vector<StepArgument> pending;
    std::string error;

    auto flush_pending = [&]() {
        bool ok = parse_argument_steps(pending, &steps, &error);
        pending.clear();
        return ok;
    };

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kHelp, stdout);
            return kExitRan;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--summary") {
            summary = true;
        } else if (arg == "--script" || arg.rfind("--script=", 0) == 0) {
            std::string file;
            if (arg == "--script") {
                if (i + 1 >= argc)
                    return usage_error("--script needs a FILE");
                file = argv[++i];
            } else {
                file = arg.substr(strlen("--script="));
            }
            if (!flush_pending() || !parse_script_file(file, &steps, &error))
                return usage_error(error);
        } else if (arg.rfind("--", 0) == 0) {
            return usage_error("unknown option " + arg);
        } else if (pluginPath.empty()) {
            pluginPath = arg;
        } else {
            pending.push_back({i, arg});
        }
    }
    if (pluginPath.empty())
        return usage_error("no PLUGIN_SO given");
    if (!flush_pending())
        return usage_error(error);
    if (!check_script_names(steps, &error))
        return usage_error(error);

    std::unique_ptr<PluginLibrary> plugin = PluginLibrary::Load(pluginPath, &error);
    if (plugin == nullptr) {
        fprintf(stderr, "nashost: %s\n", error.c_str());
        return kExitUsage;
    }
    printf("plugin %s from %s\n", plugin->Describe().c_str(), plugin->path().c_str());
    fflush(stdout);

    set_capture_echo(!quiet);
    std::vector<StepOutcome> outcomes;
    {
        StepRunner runner(*plugin, stdout);
        for (const Step &step : steps)
            outcomes.push_back(runner.Run(step));
    }
    if (summary)
        print_summary(stdout, outcomes);
    set_capture_echo(false);
    return kExitRan;
}
