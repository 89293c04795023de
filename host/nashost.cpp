/* nashost: loads a NAS offload plug-in as the host does and runs a script
 * of steps on it, printing what each step returned. */
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loader.h"
#include "log_capture.h"
#include "plugin_path.h"
#include "step_output.h"
#include "step_parser.h"
#include "step_runner.h"

namespace {

// Exit statuses for main. When outcomes compete, kExitUnreachable wins over kExitUnexpected, and a
// failed write of stdout turns either of them into kExitUsage.
constexpr int kExitOk = 0;
constexpr int kExitUnexpected = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

// A raw string: quotes, backslashes and line ends stand as typed up to the closing HELP delimiter,
// and since fputs prints it, a percent sign needs no doubling. It spells out rules that main and
// the step parser apply, so a change there has to be made here too.
const char kHelp[] =
    R"HELP(usage: nashost [OPTIONS] [PLUGIN_SO] [STEP ...] [--script FILE ...]
       nashost probe ip=ADDR export=PATH [fs=NFS|NFS41] [timeout=MS]

Loads the plug-in library PLUGIN_SO the way the host's virtual-disk library
does (dlopen, VixDiskLibPlugin_EntryPoint, first descriptor of type NAS) and
runs the steps on it, in order. Without PLUGIN_SO (the first argument is a
step word) the installed plug-in is used: beside nashost in
../LIBDIR/veltra/ (an installed or unpacked package), the build tree's
(../plugin/), the package's /usr/lib/veltra/, then the configured install
directory. Steps come from the command line and from --script files (one step per
line, '#' starts a comment), in the order they are given. A command-line
argument holding blanks is one whole step; otherwise a step word starts a
new step and other words continue it (the word after "support NAME" always
belongs to it; quote a step whose NAME or PATH is itself a step word).
Words cannot contain blanks. The whole script is checked before the first
step runs.

options:
  --check        exit status 1 when a step's result is not VIX_OK (or not the
                 one its expect= names), see "exit status"
  --json         one JSON object per line and step instead of the text lines
  --quiet        do not echo the plug-in's [log] lines (warnings and panics
                 are still shown)
  --brief        as --quiet, and a step's [warning] lines are shown only when
                 the step did not succeed (before its result line)
  --summary      print a table at the end (step, expected result, result,
                 milliseconds; paths below a datastore's mount point as
                 DATASTORE:PATH) and "N of M as expected"
  --script FILE  read steps from FILE (may be given more than once)
  --plugin PATH  the plug-in library (the same as PLUGIN_SO)
  --version      nashost's version
  --help         this text

steps (any step with a result also takes expect=RESULT, a result name such as
VIX_E_NOT_SUPPORTED or its number; for a probe SUPPORTED, NOT_SUPPORTED or
UNREACHABLE):
  init                      Init with the host's log, warning and panic callbacks
  init-null                 Init with three null callbacks
  done                      Done
  datastore NAME fs=NFS|NFS41 ip=ADDR export=PATH mount=LOCALPATH [fsver=N]
                            define a datastore record (nothing is sent); fs= is
                            passed as written (a warning for anything but NFS
                            or NFS41), a missing ip= or export= is passed as a
                            null text; fsver defaults to 3 (4 for NFS41)
  start NAME [timeout=MS]   StartSession on datastore NAME, session parameters
                            null unless timeout= is given; the session is
                            remembered under NAME. timeout= bounds the NFSv3
                            reachability call (NULL) and each of the plug-in's
                            port look-ups and connections (at most 25 s); an
                            array that does not answer at all still costs the
                            plug-in's ten attempts and their waits, about 45 s
                            (use probe first)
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
  probe NAME [timeout=MS]   does offload work on datastore NAME, and if not, why
  probe [NAME] ip=ADDR export=PATH [fs=NFS|NFS41] [timeout=MS]
                            the same for an address and export given here

probe: asks the array layer by layer, each connection and call within its own
time-out (timeout=, default 2000 ms; not the plug-in's retries), and stops at
the first layer that fails. NFSv3: the portmapper (IPv4) or RPCBIND (IPv6)
for the MOUNT v3 and NFS v3 ports, MNT of the export (unmounted again), the
NFS v3 NULL call, LOOKUP of the export root and the vendor procedure 48732
with the estats flag. NFSv4.1: the NFS v4 port (portmapper or RPCBIND; 2049
when it refuses the connection or has no NFS v4 registration) and the NULL
call; EXCHANGE_ID, CREATE_SESSION and RECLAIM_COMPLETE of a client of the
probe's own (destroyed again with DESTROY_SESSION and DESTROY_CLIENTID);
PUTROOTFH and a LOOKUP per component of the export's path; the vendor
operation 48732 with the estats flag on the export root (OP_ILLEGAL: no
offload extension). Then, when a plug-in is loaded, its own answer (Init,
StartSession, SupportStatus clone, EndSession, Done), bounded as a whole by
the time-out: a plug-in still busy then is left running and not called
again ("the plug-in did not answer within MS ms"; later steps on it are
SKIPPED). ip= must be a numeric address and fs= NFS or NFS41 (anything else
is a usage error).
One line per layer with its status by name, then the verdict:
  SUPPORTED      every layer passed
  NOT_SUPPORTED  the array answered, and a layer says why not
  UNREACHABLE    nothing answered RPC at the address (no connection to port
                 111 within the time-out, refused, no route; for NFSv4.1 port
                 111 and port 2049 both refused)
Layers: portmapper|rpcbind, mount (NFSv3), nfs, session and export (NFSv4.1),
vendor, plugin.

output (stdout, text):
  plugin NAME version MAJOR.MINOR type NAS(1) from PATH     after loading
  [log] TEXT / [warning] TEXT / [panic] TEXT                 plug-in log lines,
            followed by "[RPC 10 = RPC_PROCUNAVAIL, ...]" for the status numbers
            they hold (RPC, NFSv3, NFSv4.1, MOUNT, results)
  LABEL -> RESULT_NAME (NUMBER) MS ms [VALUES]               calls with a VixError
  LABEL -> defined|returned|slept MS ms                      datastore, done, sleep
  LABEL -> SKIPPED (reason)                                  primitive on a session
                                                             without identifier
  LABEL -> SUPPORTED|NOT_SUPPORTED|UNREACHABLE MS ms: REASON probe, after its
                                                             layer lines
  LABEL is the step word and its name (and PATH, SRC DST or the primitive
  word); options are not repeated. VALUES are shown on success only: start
  "session=0x...", statx "totalBytes=N allocedBytes=N uniqueBytes=N
  allocType=EZT|LZT|THIN|UNKNOWN". A step with expect= ends with "(as
  expected)" or "(expected RESULT)". Example:
    start ds1 -> VIX_OK (0) 12 ms session=0x55d0c0a8

output (stdout, --json): one object per line; the first is {"step":"load",
  "result":"loaded","name":..,"version":..,"path":..} (absent when no
  plug-in is loaded), then one per step:
  {"step":LABEL,"verb":WORD,"result":NAME,"number":N|null,"ms":N,
   "values":{...},"expect":..,"met":true|false,"note":..,
   "probe":{"verdict":..,"reason":..,"layers":[{"layer":..,"ok":..,
            "status":..,"message":..,"ms":..}]},
   "log":[{"level":"log|warning|panic","channel":0,"text":..,
           "statuses":[{"kind":"RPC|NFS3|NFS4|MOUNT|VIX","number":N,
                        "name":..}]}]}
  ("expect", "note" and "probe" only where they apply.)

exit status:
  0  the script ran (with --check: every step gave VIX_OK or its expect=);
     every probe gave SUPPORTED or its expect=
  1  with --check, a step gave another result or was SKIPPED; or a probe
     said NOT_SUPPORTED without expecting it
  2  usage, script or load error: no step ran; or the output could not be
     written (stdout full or closed)
  3  a probe said UNREACHABLE without expecting it
)HELP";

/* The message with every control byte (NUL included) and DEL written as
 * \xNN, so that a script's stray bytes show instead of acting on the
 * terminal or cutting the text; line ends stay. */
std::string printable(const std::string &text) {
    std::string out;
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative, pass the
    // test below 0x20 and be escaped, which would garble UTF-8 text.
    for (unsigned char c : text) {
        // A tab is escaped too: 0x09 becomes the four characters \x09.
        if ((c < 0x20 && c != '\n') || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns the status as well as printing, so that main can end with a single return statement. The
// text goes to stderr, which keeps stdout free for the output proper.
int usage_error(const std::string &message) {
    fprintf(stderr, "nashost: %s\n(try nashost --help)\n", printable(message).c_str());
    return kExitUsage;
}

/* The exit status, unless what went to stdout could not be written. */
int output_status(int status) {
    // Flushing here brings a full disk to light while the status can still change. ferror adds the
    // writes that failed earlier, when the buffer was emptied during the run.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        // errno can be 0 when only the stream's error flag is set, hence the fallback text.
        fprintf(stderr, "nashost: cannot write the output: %s\n",
                errno != 0 ? strerror(errno) : "write error");
        return kExitUsage;
    }
    return status;
}

/* "-1", "-20": a negative number, which is a step's word, not an option. */
bool negative_number(const std::string &arg) {
    // Only the first character after the sign is tested, so "-1x" passes as well, while "-" and
    // "-x" do not. The cast is needed because isdigit is undefined for negative values other than
    // EOF.
    return arg.size() > 1 && arg[0] == '-' && isdigit(static_cast<unsigned char>(arg[1]));
}

/* A step argument ("init", "start ds1 ...") rather than a PLUGIN_SO. */
bool starts_with_step_word(const std::string &arg) {
    // A quoted step such as "start ds1" arrives as one argument, so it is split and its first word
    // decides. An argument that gives no words is not a step.
    std::vector<std::string> words = veltra_host::split_words(arg);
    return !words.empty() && veltra_host::is_step_verb(words[0]);
}

// Handed to the log capture as echo.suffix, so that an echoed plug-in line is followed by the
// names of the status numbers in it.
std::string annotate(const veltra_host::LogLine &line) {
    return veltra_host::log_line_names(line);
}

} // namespace

// Works in phases: read the arguments into steps, check the whole list, find and load the plug-in,
// run the steps, then derive the exit status. An error in a phase before the run returns
// kExitUsage, so no step has run by then.
int main(int argc, char **argv) {
    using namespace veltra_host;

    bool quiet = false, brief = false, summary = false, json = false, check = false;
    std::string pluginPath;
    // Set when the library came from --plugin or from the first positional argument; the default
    // places are then not searched.
    bool pluginGiven = false;
    // Only the first positional argument can name the library. In "./p.so init" the path is the
    // library, but in "init ./p.so" the word init sets this flag and ./p.so goes to the step
    // parser.
    bool positionalSeen = false;
    std::vector<Step> steps;
    // Positional arguments wait here with their argv index, because one step can span several of
    // them.
    std::vector<StepArgument> pending;
    std::string error;

    // Appends the waiting arguments to steps as parsed steps. The list is emptied even on failure;
    // the caller then reports error and ends.
    auto flush_pending = [&]() {
        bool ok = parse_argument_steps(pending, &steps, &error);
        pending.clear();
        return ok;
    };
    /* --name VALUE or --name=VALUE */
    auto option_value = [&](int *i, const char *name, std::string *value) {
        std::string arg = argv[*i];
        std::string prefix = std::string(name) + "=";
        // rfind with position 0 can match only at the start, so this is a starts-with test. Only
        // the prefix is cut off: "--script=a=b" gives the value "a=b".
        if (arg.rfind(prefix, 0) == 0) {
            *value = arg.substr(prefix.size());
            return true;
        }
        // The separate form takes the next argument whatever it looks like, so "--script --json"
        // names a file "--json". Advancing the caller's index keeps the loop from reading the
        // value again as an argument.
        if (*i + 1 >= argc)
            return false;
        *value = argv[++*i];
        return true;
    };

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Without '=' find gives npos and name is the whole argument. Only the options with a
        // value are compared by name; the flags are compared by arg, so "--json=1" ends as an
        // unknown option.
        std::string name = arg.substr(0, arg.find('='));
        // Answered as soon as it is met: steps given before it do not run and errors after it go
        // unnoticed, but a bad option before it is reported first.
        if (arg == "--help" || arg == "-h") {
            fputs(kHelp, stdout);
            return output_status(kExitOk);
        } else if (arg == "--version") {
            printf("nashost " VELTRA_VERSION "\n");
            return output_status(kExitOk);
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--brief") {
            // Brief includes quiet, so the order of the two options does not matter.
            quiet = brief = true;
        } else if (arg == "--summary") {
            summary = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--check") {
            check = true;
        } else if (name == "--script") {
            std::string file;
            if (!option_value(&i, "--script", &file))
                return usage_error("--script needs a FILE");
            // Flushing first keeps the given order: "init --script f done" yields init, the steps
            // of f, then done. It also means that a step begun before --script cannot be continued
            // after it. The short circuit leaves the first error in place.
            if (!flush_pending() || !parse_script_file(file, &steps, &error))
                return usage_error(error);
        } else if (name == "--plugin") {
            if (!option_value(&i, "--plugin", &pluginPath))
                return usage_error("--plugin needs a PATH");
            pluginGiven = true;
        } else if (arg.rfind("-", 0) == 0 && arg.size() > 1 &&
                   !(negative_number(arg) && !pending.empty())) {
            // A negative number is let through only while step words are waiting: in "sleep -1"
            // the parser gets to judge the -1, but as the first argument, or straight after a
            // --script, it is refused here. A lone "-" is not an option.
            return usage_error("unknown option " + name);
        } else if (!positionalSeen && !pluginGiven && !starts_with_step_word(arg)) {
            // Reached only if --plugin has not come before; after --plugin the same word would go
            // to the step parser.
            pluginPath = arg;
            pluginGiven = true;
            positionalSeen = true;
        } else {
            positionalSeen = true;
            pending.push_back({i, arg});
        }
    }
    // Picks up the steps after the last --script, or all of the command line's steps when there is
    // none.
    if (!flush_pending())
        return usage_error(error);
    // A library without steps is accepted: it is loaded and reported, and no step runs.
    if (steps.empty() && !pluginGiven)
        return usage_error("no PLUGIN_SO and no step given");
    // Needs the merged list, so it comes after the last flush: names are then checked across the
    // command line and the script files together.
    if (!check_script_names(steps, &error))
        return usage_error(error);
    // Warnings go to stderr and change neither the run nor the exit status.
    for (const Step &step : steps)
        if (!step.warning.empty())
            fprintf(stderr, "nashost: warning: %s: %s\n", printable(step.origin).c_str(),
                    printable(step.warning).c_str());

    // Probes can do without a plug-in, since run_probe leaves its layer out when the pointer is
    // null; other kinds of step make a missing plug-in an error.
    bool probesOnly = true;
    for (const Step &step : steps)
        probesOnly = probesOnly && step.kind == StepKind::Probe;
    if (!pluginGiven) {
        pluginPath = find_default_plugin();
        if (pluginPath.empty() && !probesOnly) {
            std::string looked;
            // The list is built again just to name the places, in the order they were searched.
            for (const std::string &candidate : default_plugin_candidates())
                looked += "\n  " + candidate;
            return usage_error("no PLUGIN_SO given and no plug-in found at:" + looked);
        }
    }

    const OutputMode mode = json ? OutputMode::Json : OutputMode::Text;
    std::unique_ptr<PluginLibrary> plugin;
    // An empty path leaves plugin null, and then no load line is printed.
    if (!pluginPath.empty()) {
        plugin = PluginLibrary::Load(pluginPath, &error);
        // A library that was found but does not load ends the run, even for a script of probes
        // that could have run without it.
        if (plugin == nullptr) {
            fprintf(stderr, "nashost: %s\n", printable(error).c_str());
            return kExitUsage;
        }
        print_loaded(stdout, mode, *plugin);
    }

    EchoOptions echo;
    // Plain [log] lines would break the rule of one JSON object per line, so nothing is echoed in
    // that mode.
    echo.on = !json;
    echo.logLevel = !quiet;
    // With --brief the warnings are held back here, and the runner shows those of failed steps
    // through ShowWarningsOfFailures.
    echo.warningLevel = !brief;
    echo.suffix = annotate;
    // Comes before the runner, so that the first step's log lines already follow these settings.
    set_capture_echo(echo);
    std::vector<StepOutcome> outcomes;
    bool pluginBusy = false;
    {
        // The runner gets only a raw pointer to the plug-in. Its block ends it before plugin goes
        // away and before the summary is printed, so PluginBusy has to be read inside.
        StepRunner runner(plugin.get(), stdout, mode);
        runner.ShowWarningsOfFailures(brief);
        // A step that fails does not stop the loop; later steps still run and add their outcomes.
        for (const Step &step : steps)
            outcomes.push_back(runner.Run(step));
        pluginBusy = runner.PluginBusy();
    }
    // The table is plain text, so --summary has no effect together with --json.
    if (summary && !json)
        print_summary(stdout, outcomes);
    // A plug-in call still running on another thread can go on logging, so the echo settings are
    // then left as they are.
    if (!pluginBusy)
        set_capture_echo(false);

    // With --check, a failed step followed by an unreachable probe takes status from 0 to 1 to 3.
    // In the other order it stays 3, because the second branch changes only kExitOk. Without
    // --check a failed step that is not a probe leaves 0.
    int status = kExitOk;
    for (const StepOutcome &o : outcomes) {
        // An outcome that matched its expectation counts for nothing here, so a probe expected to
        // be UNREACHABLE does not raise the status.
        if (o.met)
            continue;
        if (o.probe && o.result == "UNREACHABLE")
            status = kExitUnreachable;
        else if ((o.probe || check) && status == kExitOk)
            status = kExitUnexpected;
    }
    // Has to follow the last print and precede _exit, which does not flush stdio buffers: buffered
    // output would be lost and a write error missed.
    status = output_status(status);
    if (pluginBusy) {
        /* a plug-in call still runs on another thread: end without
         * unloading the library under it */
        fflush(stderr);
        // No destructors run, so the unique_ptr does not release the plug-in.
        _exit(status);
    }
    return status;
}
