/* nashost run as a program, the way administrators and scripts run it:
 * what its exit status says, that --json gives one parsable object per
 * step, and what the probe answers for each way an array can fall short. */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "array_process.h"
#include "built_paths.h"
#include "export_dir.h"
#include "json_value.h"
#include "run_program.h"

namespace {

const char *kMount = "/vmfs/volumes/ds1";
// Milliseconds one run of a program may take. nashost() fails the test when a run is stopped for
// it; the probe test sets a tighter bound of its own.
constexpr int kRunLimitMs = 20000;

// Finds the built programs and prepares an export directory with one disk file. The array is not
// started here: a test calls startArray() itself, so it can pass faults, and the usage tests do
// without one.
class NashostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = builtHost();
        plugin_ = builtPlugin();
        // The JSON test expects this size, 8192, as totalBytes, so the two change together.
        dir_.writeFile("vm1/disk-flat.vmdk", std::string(8192, 'x'));
    }

    // Serves dir_ as the export /ds1. extra goes to the array as further arguments, such as
    // --fault noext. The function returns void because a fatal gtest assertion needs that.
    void startArray(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(array_.start("127.0.0.2", 0xA11A0001, {{"/ds1", dir_.path()}}, extra))
            << array_.error();
    }

    // Puts the program's path before args and runs it. The plug-in is not added, because some
    // usage cases go without it or name another. A time-out is reported here without ending the
    // test, so callers still get the run to judge.
    ProgramRun nashost(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {host_};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun run = runProgram(argv, kRunLimitMs);
        EXPECT_FALSE(run.timedOut) << run.out;
        return run;
    }

    // The start step that the other steps build on: its mount is kMount, so the paths file() makes
    // lie on the datastore ds1.
    static std::string start() {
        return std::string("start ds1 fs=NFS ip=127.0.0.2 export=/ds1 mount=") + kMount;
    }
    // Turns a path in the export into the one a step takes: vm1/disk-flat.vmdk becomes
    // /vmfs/volumes/ds1/vm1/disk-flat.vmdk.
    static std::string file(const std::string &rel) { return std::string(kMount) + "/" + rel; }

    std::string host_, plugin_;
    ExportDir dir_;
    ArrayProcess array_;
};

/* Every line of a --json run, parsed; a line that does not parse fails. */
std::vector<JsonValue> jsonLines(const ProgramRun &run) {
    std::vector<JsonValue> values;
    for (const std::string &line : run.lines()) {
        std::optional<JsonValue> value = JsonValue::parse(line);
        // A line that parses but is no object fails here and is still kept below, so later indexes
        // do not shift. A line that does not parse is left out, and the callers' size checks then
        // fail as well.
        EXPECT_TRUE(value && value->isObject()) << "not a JSON object: " << line;
        if (value)
            values.push_back(*value);
    }
    return values;
}

TEST_F(NashostTest, ExitStatusSaysWhetherTheResultsWereTheExpectedOnes) {
    startArray();
    struct Case {
        const char *what;
        std::vector<std::string> args; /* after the plug-in */
        int exitStatus;
    };
    // SetUp writes disk-flat.vmdk but no missing-flat.vmdk, so the two steps differ in the file
    // name alone and give one failure and one success.
    const std::string missing = "statx ds1 " + file("vm1/missing-flat.vmdk");
    const std::string present = "statx ds1 " + file("vm1/disk-flat.vmdk");
    // Without --check a failed step leaves the status 0. With it, one result other than the
    // expected one gives 1, where VIX_OK is expected unless expect= names something else. The
    // skipped step gives 1 although the start before it failed just as expected. A probe needs no
    // --check: its verdict gives 0, 1 or 3, and a verdict that meets its expect= gives 0.
    const Case cases[] = {
        {"a failed step without --check: the script ran",
         {"init", start(), missing, "end ds1", "done"},
         0},
        {"--check and every step VIX_OK",
         {"--check", "init", start(), present, "end ds1", "done"},
         0},
        {"--check and a failed step", {"--check", "init", start(), missing, "end ds1", "done"}, 1},
        {"--check and the failure expected",
         {"--check", "init", start(), missing + " expect=VIX_E_FILE_NOT_FOUND", "end ds1", "done"},
         0},
        {"--check and the failure expected by number",
         {"--check", "init", start(), missing + " expect=4", "end ds1", "done"},
         0},
        {"--check and success where a failure was expected",
         {"--check", "init", start(), present + " expect=VIX_E_FAIL", "end ds1", "done"},
         1},
        {"--check and a step skipped after a failed start",
         {"--check", "init",
          "start ds1 fs=NFS ip=127.0.0.2 export=/nothing mount=/m expect=VIX_E_FILE_NOT_FOUND",
          "statx ds1 /m/x", "done"},
         1},
        {"a probe that finds support", {"probe ip=127.0.0.2 export=/ds1"}, 0},
        {"a probe that finds no export", {"probe ip=127.0.0.2 export=/nothing"}, 1},
        {"a probe that finds no array", {"probe ip=127.0.0.9 export=/ds1"}, 3},
        {"a probe whose verdict is expected",
         {"probe ip=127.0.0.9 export=/ds1 expect=UNREACHABLE"},
         0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {plugin_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun run = nashost(args);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.what << "\n" << run.out << run.err;
    }
}

TEST_F(NashostTest, UsageErrorsExitTwoAndNameTheirCause) {
    struct Case {
        std::vector<std::string> args;
        const char *stderrHolds;
    };
    // None of these cases needs an array or a working plug-in, because the fault lies in the
    // arguments. In several of them the bad step comes after good ones, as in init followed by a
    // statx on a datastore that was not started.
    const Case cases[] = {
        {{"--frobnicate", "init"}, "unknown option --frobnicate"},
        {{"--plugin=/no/such/plugin.so", "init"}, "/no/such/plugin.so"},
        {{"init", "statx ds1 /x"}, "no earlier 'start ds1' step"},
        {{"init", "datastore ds1 fs=NFS mount=/m", "done expect=VIX_OK"}, "no result to expect"},
        {{"probe ip=127.0.0.2 export=/ds1 expect=MAYBE"},
         "SUPPORTED, NOT_SUPPORTED or UNREACHABLE"},
        {{"init", "start ds1 fs=NFS ip=1 export=/e mount=/m expect=VIX_E_NOPE"}, "expect= takes"},
        /* what a probe cannot ask is a usage error, not an answer of the array */
        {{"probe ip=not-an-ip export=/ds1"}, "ip=not-an-ip: 'not-an-ip' is not a numeric"},
        {{"probe ip=256.1.1.1 export=/ds1"}, "ip=256.1.1.1: '256.1.1.1' is not a numeric"},
        {{"probe ip=127.0.0.2 export=/ds1 fs=NFS5"}, "fs=NFS5: a probe takes fs=NFS or fs=NFS41"},
        {{"datastore d fs=NFS41 ip=300.0.0.1 export=/e mount=/m", "probe d"},
         "datastore d cannot be probed: ip=300.0.0.1"},
    };
    for (const Case &c : cases) {
        ProgramRun run = nashost(c.args);
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.stderrHolds), std::string::npos) << run.err;
        // A result line holds an arrow, so its absence shows that the good steps before the bad
        // one did not run either: the whole list is checked before the first step starts.
        EXPECT_EQ(run.out.find(" -> "), std::string::npos) << "no step may run:\n" << run.out;
    }
}

/* What nashost says names what is wrong, shows stray bytes instead of
 * passing them to the terminal, and a failed write of its output is a
 * failure. */
TEST_F(NashostTest, MessagesNameTheFaultAndOutputErrorsFail) {
    // The hex escapes end where they should because z and [ are not hex digits. The first step,
    // init, is a good one, so the message must come from the second line.
    const char badSteps[] = "init\nfrob\x01\x00zz\x1b[2J ds1\n"; /* NUL, ESC and SOH */
    // The length is given because a string built from the bare pointer would end at the NUL in the
    // middle. The 1 taken off is the terminator of the literal.
    dir_.writeFile("bad.steps", std::string(badSteps, sizeof badSteps - 1));
    // Makes steps a directory, which the first case below then passes as a script.
    dir_.writeFile("steps/keep", "");
    struct Named {
        std::vector<std::string> args;
        std::string stderrHolds;
    };
    // The last case expects the stray bytes spelled out: the doubled backslashes here stand for
    // single ones in the message, so byte 1 is shown as the four characters \x01, and the text
    // after the NUL is shown too.
    const Named named[] = {
        {{"--script", dir_.path() + "/steps"},
         "script " + dir_.path() + "/steps is a directory, not a file of steps"},
        {{"--script", dir_.path() + "/none.steps"},
         "cannot read script " + dir_.path() + "/none.steps: No such file or directory"},
        {{"init", "sleep", "-1"},
         "sleep takes milliseconds from 0 to 60000, not a negative number '-1'"},
        {{"--script", dir_.path() + "/bad.steps"}, "unknown step 'frob\\x01\\x00zz\\x1b[2J'"},
    };
    for (const Named &c : named) {
        ProgramRun run = nashost(c.args);
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.stderrHolds), std::string::npos) << run.err;
        // Read as unsigned, bytes from 0x80 up count as large values and pass; as signed char they
        // would be negative and fail. Apart from the newline, everything below 0x20 fails, tab and
        // carriage return included, and so does 0x7f.
        for (unsigned char b : run.err)
            EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << "a raw control byte: " << run.err;
    }

    /* stdout that cannot take the output */
    const std::vector<std::string> outputs = {"--version", "--help",
                                              "probe ip=127.0.0.9 export=/ds1 expect=UNREACHABLE"};
    // A write to /dev/full fails for lack of space. The third entry is a probe whose verdict is
    // the expected one, which would otherwise end with 0, so the 2 below comes from the output.
    for (const std::string &args : outputs) {
        // host_ is handed to the shell as $0 and quoted there, so its path may hold spaces. args
        // is not quoted, so the shell splits the probe step into words. exec replaces the shell
        // with nashost, and the exit status is nashost's own.
        ProgramRun run = runProgram(
            {"/bin/sh", "-c", "exec \"$0\" " + args + " > /dev/full", host_}, kRunLimitMs);
        EXPECT_EQ(run.exitStatus, 2) << args << "\n" << run.err;
        EXPECT_NE(run.err.find("nashost: cannot write the output"), std::string::npos) << run.err;
    }
}

TEST_F(NashostTest, JsonGivesOneObjectPerStepWithValuesOnlyOnSuccess) {
    startArray();
    // One statx succeeds and one fails in the same run, so both shapes of a step's object can be
    // compared. There is no --check, hence the exit status 0 in spite of the failure.
    ProgramRun run =
        nashost({"--json", plugin_, "init", start(), "statx ds1 " + file("vm1/disk-flat.vmdk"),
                 "statx ds1 " + file("vm1/missing-flat.vmdk"), "end ds1", "done"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::vector<JsonValue> lines = jsonLines(run);
    // One line for loading the plug-in and one for each of the six steps, so the n-th step is
    // lines[n]: start is 2, the two statx steps are 3 and 4, done is 6. The check is fatal because
    // the indexes below rely on it.
    ASSERT_EQ(lines.size(), 7u) << run.out;

    EXPECT_EQ(lines[0]["step"].asString(), "load");
    EXPECT_EQ(lines[0]["name"].asString(), "VeltraQZNasPlugin");
    // The plug-in's own version has two parts, while the programs' --version output, checked in
    // the last test, has three.
    EXPECT_EQ(lines[0]["version"].asString(), "1.2");

    const JsonValue &started = lines[2];
    EXPECT_EQ(started["step"].asString(), "start ds1");
    EXPECT_EQ(started["result"].asString(), "VIX_OK");
    EXPECT_EQ(started["number"].asU64(), 0u);
    // rfind from position 0 can match at the very start only, so this says that the text begins
    // with 0x. The rest of the value is left open.
    EXPECT_EQ(started["values"]["session"].asString().rfind("0x", 0), 0u) << started.dump();

    const JsonValue &found = lines[3];
    EXPECT_EQ(found["result"].asString(), "VIX_OK");
    EXPECT_EQ(found["values"]["totalBytes"].asU64(), 8192u) << found.dump();
    EXPECT_EQ(found["values"]["allocType"].asString(), "EZT") << found.dump();
    // No expect= was given, so met compares the result with VIX_OK: true here, false for the
    // missing file below.
    EXPECT_TRUE(found["met"].asBool());
    EXPECT_TRUE(found["ms"].isNumber());

    const JsonValue &missing = lines[4];
    EXPECT_EQ(missing["result"].asString(), "VIX_E_FILE_NOT_FOUND");
    EXPECT_EQ(missing["number"].asU64(), 4u);
    EXPECT_TRUE(missing["values"].members().empty())
        << "no values for a failure: " << missing.dump();
    EXPECT_FALSE(missing["met"].asBool());
    /* the log lines the step caused, with their statuses by name */
    bool lookupWarning = false;
    // Lines of other levels are skipped. Without the flag the loop would also pass for a log that
    // holds no warning at all.
    for (const JsonValue &line : missing["log"].items()) {
        if (line["level"].asString() != "warning")
            continue;
        EXPECT_NE(line["text"].asString().find("vm1/missing-flat.vmdk"), std::string::npos);
        EXPECT_EQ(line["statuses"][0]["name"].asString(), "NFS3ERR_NOENT") << line.dump();
        lookupWarning = true;
    }
    EXPECT_TRUE(lookupWarning) << missing.dump();
    EXPECT_TRUE(lines[6]["number"].isNull()) << "done has no result: " << lines[6].dump();
}

/* The probe's answer for each way an array falls short: the verdict and
 * exit status, the layer that says why, its status by name, within its own
 * short time-out; the text lines and the --json object carry the same
 * layers. */
TEST_F(NashostTest, ProbeSaysWhyOffloadIsNotSupported) {
    // One row is one way to start the array and one probe of it. layer, status and messageHolds
    // describe the last layer the probe reports, which is the one that failed or, for SUPPORTED,
    // the plug-in's own check.
    struct Case {
        const char *what;
        std::vector<std::string> arrayArgs;
        std::string probe; /* the probe step's options */
        const char *verdict;
        const char *layer;
        const char *status;
        const char *messageHolds;
        int silentMs = 0; /* a layer gets no answer: the verdict within this + 1 s */
    };
    // Generous time-outs where an answer comes (a sanitizer build under load is
    // slow), a short one where none does.
    const std::string v3 = "ip=127.0.0.2 export=/ds1 timeout=2000";
    const std::string v41 = "ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=2000";
    // The verdict depends on whether anything at the address has answered. A refused port 2049 is
    // NOT_SUPPORTED when just the NFS registration is gone, because the portmapper still replied,
    // but UNREACHABLE when the portmapper is gone too. A COMPOUND that gets no answer is
    // NOT_SUPPORTED for the same reason, while a silent portmapper is UNREACHABLE. In the case
    // with every=2 the probe's own EXCHANGE_ID must get its answer, since the failure is expected
    // in the later plugin layer.
    const Case cases[] = {
        {"everything there", {}, v3, "SUPPORTED", "plugin", "VIX_OK", "supported"},
        {"no vendor procedure",
         {"--fault", "noext"},
         v3,
         "NOT_SUPPORTED",
         "vendor",
         "RPC_PROCUNAVAIL",
         "no procedure 48732"},
        {"vendor procedure fails",
         {"--fault", "nfs 48732 status 10004"},
         v3,
         "NOT_SUPPORTED",
         "vendor",
         "NFS3ERR_NOTSUPP",
         "48732 answered NFS3ERR_NOTSUPP"},
        {"MOUNT refused",
         {"--fault", "mount 1 status 13"},
         v3,
         "NOT_SUPPORTED",
         "mount",
         "MNT3ERR_ACCES",
         "refuses this host"},
        {"export unknown",
         {},
         "ip=127.0.0.2 export=/ds9 timeout=2000",
         "NOT_SUPPORTED",
         "mount",
         "MNT3ERR_NOENT",
         "does not export /ds9"},
        {"MOUNT not registered",
         {"--fault", "unregister mount"},
         v3,
         "NOT_SUPPORTED",
         "portmapper",
         "RPC_PROGNOTREGISTERED",
         "MOUNT v3 over TCP is not registered"},
        {"NFS program refuses",
         {"--fault", "nfs 0 rpc prog_unavail"},
         v3,
         "NOT_SUPPORTED",
         "nfs",
         "RPC_PROGUNAVAIL",
         "NFS v3 NULL"},
        {"NFSv4 refused",
         {"--fault", "nfs4 0 rpc prog_unavail"},
         v41,
         "NOT_SUPPORTED",
         "nfs",
         "RPC_PROGUNAVAIL",
         "NFS v4 NULL"},
        {"NFSv4.1 session, export, vendor operation and support check",
         {},
         v41,
         "SUPPORTED",
         "plugin",
         "VIX_OK",
         "supported"},
        {"NFSv4.1 export that does not exist",
         {},
         "ip=127.0.0.2 export=/ds1/vm9 fs=NFS41 timeout=2000",
         "NOT_SUPPORTED",
         "export",
         "NFS4ERR_NOENT",
         "the array has no /ds1/vm9 (LOOKUP of vm9 answered NFS4ERR_NOENT)"},
        {"NFSv4.1 without the vendor operation",
         {"--fault", "noext"},
         v41,
         "NOT_SUPPORTED",
         "vendor",
         "NFS4ERR_OP_ILLEGAL",
         "OP_ILLEGAL to operation 48732 (no offload extension)"},
        {"NFSv4.1 client refused",
         {"--fault", "nfs4 1 status 10008 op=exchange_id"},
         v41,
         "NOT_SUPPORTED",
         "session",
         "NFS4ERR_DELAY",
         "EXCHANGE_ID answered NFS4ERR_DELAY"},
        {"NFSv4.1 session refused",
         {"--fault", "nfs4 1 status 10022 op=create_session"},
         v41,
         "NOT_SUPPORTED",
         "session",
         "NFS4ERR_STALE_CLIENTID",
         "CREATE_SESSION answered NFS4ERR_STALE_CLIENTID"},
        {"NFS v4 not registered: the standard port, where nothing listens",
         {"--fault", "unregister nfs"},
         v41,
         "NOT_SUPPORTED",
         "nfs",
         "ECONNREFUSED",
         "nothing listens on 127.0.0.2 port 2049"},
        {"no portmapper and nothing at the standard NFS v4 port",
         {"--fault", "unregister portmap"},
         v41,
         "UNREACHABLE",
         "nfs",
         "ECONNREFUSED",
         "nothing listens on 127.0.0.2 port 2049"},
        {"NFSv4.1 COMPOUND never answered",
         {"--fault", "nfs4 1 noreply"},
         "ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=1000",
         "NOT_SUPPORTED",
         "session",
         "RPC_TIMEDOUT",
         "EXCHANGE_ID: no answer within 1000 ms",
         1000},
        {"the plug-in's own check never answered",
         {"--fault", "nfs4 1 noreply op=exchange_id every=2"},
         "ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=1000",
         "NOT_SUPPORTED",
         "plugin",
         "ETIMEDOUT",
         "the plug-in did not answer within 1000 ms",
         1000},
        {"no portmapper",
         {"--fault", "unregister portmap"},
         v3,
         "UNREACHABLE",
         "portmapper",
         "ECONNREFUSED",
         "nothing listens on 127.0.0.2 port 111"},
        {"portmapper silent",
         {"--fault", "portmap 3 noreply"},
         "ip=127.0.0.2 export=/ds1 timeout=500",
         "UNREACHABLE",
         "portmapper",
         "RPC_TIMEDOUT",
         "no answer within 500 ms",
         500},
        {"portmapper silent (NFSv4.1)",
         {"--fault", "portmap 3 noreply"},
         "ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=500",
         "UNREACHABLE",
         "portmapper",
         "RPC_TIMEDOUT",
         "no answer within 500 ms",
         500},
        {"no array at the address",
         {},
         "ip=127.0.0.9 export=/ds1 timeout=2000",
         "UNREACHABLE",
         "portmapper",
         "ECONNREFUSED",
         "127.0.0.9"},
        {"no route to the address",
         {},
         "ip=192.0.2.1 export=/ds1 timeout=2000",
         "UNREACHABLE",
         "portmapper",
         "ENETUNREACH",
         "192.0.2.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Faults are start arguments, so each case needs an array of its own. It is stopped right
        // after the two runs, before the fatal checks can leave the loop and before the next case
        // starts one at the same address.
        startArray(c.arrayArgs);
        // The same probe runs twice against one array, first for the JSON object and then for the
        // text. The layers of the first are looked up in the output of the second, so a message
        // must not hold anything that changes from run to run.
        ProgramRun run = nashost({"--json", plugin_, "probe " + c.probe});
        ProgramRun text = nashost({plugin_, "probe " + c.probe});
        array_.stop();
        const std::string verdict = c.verdict;
        // NOT_SUPPORTED is what remains for 1. The status is the same for both forms of output.
        const int exitStatus = verdict == "SUPPORTED" ? 0 : verdict == "UNREACHABLE" ? 3 : 1;
        EXPECT_EQ(run.exitStatus, exitStatus) << run.out << run.err;
        EXPECT_EQ(text.exitStatus, exitStatus) << text.out << text.err;
        std::vector<JsonValue> lines = jsonLines(run);
        // The load line and the probe step; there is no init, start or done in this run.
        ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
        const JsonValue &probe = lines[1]["probe"];
        EXPECT_EQ(lines[1]["result"].asString(), c.verdict) << probe.dump();
        EXPECT_EQ(probe["verdict"].asString(), c.verdict);
        const std::vector<JsonValue> &layers = probe["layers"].items();
        // Fatal because back() needs at least one element.
        ASSERT_FALSE(layers.empty());
        const JsonValue &last = layers.back();
        EXPECT_EQ(last["layer"].asString(), c.layer) << probe.dump();
        EXPECT_EQ(last["status"].asString(), c.status) << probe.dump();
        EXPECT_NE(last["message"].asString().find(c.messageHolds), std::string::npos)
            << probe.dump();
        // The condition adds to i instead of subtracting from size(), which is unsigned. The last
        // layer is left out, as its ok depends on the verdict and is checked after the loop.
        for (size_t i = 0; i + 1 < layers.size(); i++)
            EXPECT_TRUE(layers[i]["ok"].asBool()) << "the probe stops at the first failure";
        EXPECT_EQ(last["ok"].asBool(), verdict == "SUPPORTED");

        /* the text output: the same layers, one line each, then the verdict */
        for (const JsonValue &layer : layers) {
            // The name is padded to 10 characters and the mark to 4, so vendor is followed by five
            // spaces before FAIL. portmapper, the longest name expected here, fills its column,
            // and a head of 18 characters fits the buffer easily.
            char head[64];
            snprintf(head, sizeof head, "  %-10s %-4s ", layer["layer"].asString().c_str(),
                     layer["ok"].asBool() ? "ok" : "FAIL");
            // The comparison ends at the opening parenthesis, so what the text output puts inside
            // it is left open.
            const std::string line =
                head + layer["status"].asString() + ": " + layer["message"].asString() + " (";
            EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
        }
        // The arrow keeps SUPPORTED from being found inside NOT_SUPPORTED, and the space after it
        // asks for the whole word.
        const std::string verdictLine = "-> " + verdict + " ";
        EXPECT_NE(text.out.find(verdictLine), std::string::npos) << text.out;
        if (verdict != "SUPPORTED")
            EXPECT_NE(text.out.find(" ms: " + last["status"].asString() + ": " +
                                    last["message"].asString() + "\n"),
                      std::string::npos)
                << "the verdict line says why:\n"
                << text.out;

        /* a time-out of the probe's own at most, never the plug-in's retries */
        EXPECT_LT(run.ms, 8000) << probe.dump();
        // For a time-out of 500 ms the silent layer must take at least 450 ms and the whole step
        // less than 1500 ms. The lower bound shows that the probe really waited, the upper one
        // that it did not try again. The unsigned subtraction cannot wrap, because the rows that
        // set silentMs use 500 or 1000.
        if (c.silentMs > 0) {
            EXPECT_LT(lines[1]["ms"].asU64(), static_cast<uint64_t>(c.silentMs + 1000))
                << probe.dump();
            EXPECT_GE(last["ms"].asU64(), static_cast<uint64_t>(c.silentMs) - 50)
                << "the silent layer waited for its time-out: " << probe.dump();
        }
    }
}

/* The NFSv4.1 probe's own client, in the order the array saw it: every
 * COMPOUND of the probe answered, and its client ID and session destroyed
 * again (the probe leaves no state behind). */
TEST_F(NashostTest, Nfs41ProbeDestroysTheClientItCreated) {
    startArray();
    ProgramRun run = nashost({"--quiet", plugin_, "probe ip=127.0.0.2 export=/ds1 fs=NFS41"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    std::vector<std::string> ops;
    // 100003 is the RPC program number of NFS, and procedure 1 of its version 4 is COMPOUND, so
    // these are the COMPOUNDs the array received.
    for (const JsonValue &call : array_.calls(100003, 1)) {
        const JsonValue &args = call["args"];
        // The plug-in's own support check talks to the array as well. The tag tells the probe's
        // COMPOUNDs from those, which must not get into the list.
        if (args["tag"].asString() != "nashost probe")
            continue;
        EXPECT_EQ(args["status"].asU64(), 0u) << call.dump();
        // Joins the operations of one COMPOUND with spaces, so one string stands for one request
        // and the comparison below covers both the grouping and the order.
        std::string names;
        for (const JsonValue &op : args["ops"].items())
            names += (names.empty() ? "" : " ") + op["name"].asString();
        ops.push_back(names);
    }
    // The requests that use the session start with SEQUENCE; those that create or destroy the
    // session and the client ID stand alone. There is one LOOKUP because /ds1 has one component,
    // and the handle GETFH returns is what PUTFH needs in the next request. The session goes
    // before the client ID, since a server refuses to destroy a client ID that still has a
    // session.
    const std::vector<std::string> expected = {
        "EXCHANGE_ID",
        "CREATE_SESSION",
        "SEQUENCE RECLAIM_COMPLETE",
        "SEQUENCE PUTROOTFH LOOKUP GETFH",
        "SEQUENCE PUTFH VAAI_EXTENSION",
        "DESTROY_SESSION",
        "DESTROY_CLIENTID",
    };
    EXPECT_EQ(ops, expected);
}

TEST_F(NashostTest, TextOutputNamesStatusesAndKeepsWarningsWhenQuiet) {
    startArray({"--fault", "noext"});
    // 90 characters are too long for the label column of the summary, so this step takes two lines
    // there.
    const std::string longName(90, 'n');
    // The first start has fs in lower case, which draws a message on stderr but does not stop the
    // run; the second start is the good one. The probe names just the datastore and takes address
    // and export from it.
    ProgramRun run = nashost(
        {"--quiet", "--summary", plugin_, "init",
         "start ds1 fs=nfs ip=127.0.0.2 export=/ds1 mount=" + std::string(kMount), start(),
         "statx ds1 " + file("vm1/" + longName), "probe ds1 timeout=500", "end ds1", "done"});
    // Without --check the failed statx would leave 0, so the 1 comes from the probe alone.
    EXPECT_EQ(run.exitStatus, 1) << "the probe said NOT_SUPPORTED\n" << run.out;
    EXPECT_NE(run.err.find("fs=nfs is neither NFS nor NFS41"), std::string::npos) << run.err;
    const std::string &out = run.out;
    EXPECT_EQ(out.find("[log]"), std::string::npos) << "--quiet hides the log lines:\n" << out;
    EXPECT_NE(out.find("[warning] VeltraQZNasPlugin:Lookup for file vm1/" + longName +
                       " failed with NFS status 2  [NFS3 2 = NFS3ERR_NOENT]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("-> VIX_E_FILE_NOT_FOUND (4) "), std::string::npos) << out;
    EXPECT_EQ(out.find("totalBytes="), std::string::npos) << "no values for a failure:\n" << out;
    EXPECT_NE(out.find("vendor     FAIL RPC_PROCUNAVAIL: the array has no procedure 48732"),
              std::string::npos)
        << out;
    /* the summary: the path below the datastore's mount point whole, the
     * expected result beside the result, a mark on each step not as
     * expected, and the count */
    std::vector<std::string> rows;
    bool inSummary = false;
    // The flag is updated after it is tested, so the summary: line itself does not become a row
    // and rows[0] is the header.
    for (const std::string &line : run.lines()) {
        if (inSummary)
            rows.push_back(line);
        inSummary = inSummary || line == "summary:";
    }
    // The rows are the header, init, the two starts, statx with its label in rows[4] and its
    // results in rows[5], then probe, end, done and the count. A step added to the run above
    // shifts these indexes.
    ASSERT_EQ(rows.size(), 1u + 8u + 1u) << "header, 7 steps (one of two lines), count:\n" << out;
    EXPECT_EQ(rows[0].rfind("    #  step", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find("expected  "), std::string::npos) << rows[0];
    EXPECT_EQ(rows[4], "    4  statx ds1 ds1:vm1/" + longName)
        << "a long label keeps a line, whole";
    // The second line of the statx step holds the expected result, VIX_OK with its column padding,
    // and the actual one.
    const std::string statxRow = rows[5];
    EXPECT_NE(statxRow.find("VIX_OK  "), std::string::npos) << statxRow;
    EXPECT_NE(statxRow.find("VIX_E_FILE_NOT_FOUND (4)"), std::string::npos) << statxRow;
    // The number of marks is not fixed: statx and the probe must have one, and a start step may
    // have one. The last row must agree with whatever was counted, so 2 marks give 5 of 7 as
    // expected.
    size_t marked = 0;
    for (const std::string &row : rows) {
        if (row.find("<- not as expected") == std::string::npos)
            continue;
        marked++;
        EXPECT_TRUE(row.find("VIX_E_FILE_NOT_FOUND") != std::string::npos ||
                    row.find("NOT_SUPPORTED") != std::string::npos ||
                    row.find("start ds1") != std::string::npos)
            << row;
    }
    EXPECT_GE(marked, 2u) << out;
    EXPECT_EQ(rows.back(), std::to_string(7 - marked) + " of 7 as expected") << out;
}

/* --brief: no [log] lines, and a step's warnings only when it did not
 * succeed, right before its result line. */
TEST_F(NashostTest, BriefShowsTheWarningsOfStepsThatFailed) {
    startArray();
    // The clone succeeds and the second statx fails. Warnings of the clone, if shown, would stand
    // before a VIX_OK line and fail the check in the loop.
    ProgramRun run =
        nashost({"--brief", plugin_, "init", start(),
                 "clone ds1 " + file("vm1/disk-flat.vmdk") + " " + file("vm1/new-flat.vmdk"),
                 "statx ds1 " + file("vm1/missing-flat.vmdk"), "end ds1", "done"});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    const std::vector<std::string> lines = run.lines();
    std::vector<std::string> warnings;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_NE(lines[i].rfind("[log]", 0), 0u) << lines[i];
        // The line right after a warning must be the failed step's result, so a second warning in
        // between would fail too. The fatal check keeps lines[i + 1] in range when a warning is
        // the last line.
        if (lines[i].rfind("[warning]", 0) == 0) {
            warnings.push_back(lines[i]);
            ASSERT_LT(i + 1, lines.size());
            EXPECT_NE(lines[i + 1].find("-> VIX_E_FILE_NOT_FOUND"), std::string::npos)
                << "only the failed step's warnings:\n"
                << run.out;
        }
    }
    // The loop passes when no warning is shown at all, so the count is checked as well.
    ASSERT_EQ(warnings.size(), 1u) << run.out;
    EXPECT_NE(warnings[0].find("missing-flat.vmdk failed with NFS status 2"), std::string::npos)
        << warnings[0];
    EXPECT_NE(run.out.find("new-flat.vmdk -> VIX_OK"), std::string::npos) << run.out;
}

TEST_F(NashostTest, BothProgramsTellTheirVersion) {
    // Needs neither plug-in nor array. The whole output is compared, newline included, so a new
    // version number has to be entered here for both programs.
    ProgramRun host = nashost({"--version"});
    EXPECT_EQ(host.exitStatus, 0);
    EXPECT_EQ(host.out, "nashost 1.2.0\n");
    ProgramRun array = runProgram({builtArray(), "--version"}, kRunLimitMs);
    EXPECT_EQ(array.exitStatus, 0);
    EXPECT_EQ(array.out, "veltra-array 1.2.0\n");
}

} // namespace
