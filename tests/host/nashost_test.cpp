/* nashost run as a program, the way administrators and scripts run it:
 * what its exit status says, that --json gives one parsable object per
 * step, and what the probe answers for each way an array can fall short. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "array_process.h"
#include "built_paths.h"
#include "export_dir.h"
#include "json_value.h"
#include "run_program.h"

namespace {

const char *kMount = "/vmfs/volumes/ds1";
constexpr int kRunLimitMs = 20000;

class NashostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = builtHost();
        plugin_ = builtPlugin();
        dir_.writeFile("vm1/disk-flat.vmdk", std::string(8192, 'x'));
    }

    void startArray(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(array_.start("127.0.0.2", 0xA11A0001, {{"/ds1", dir_.path()}}, extra))
            << array_.error();
    }

    ProgramRun nashost(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {host_};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun run = runProgram(argv, kRunLimitMs);
        EXPECT_FALSE(run.timedOut) << run.out;
        return run;
    }

    static std::string start() {
        return std::string("start ds1 fs=NFS ip=127.0.0.2 export=/ds1 mount=") + kMount;
    }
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
    const std::string missing = "statx ds1 " + file("vm1/missing-flat.vmdk");
    const std::string present = "statx ds1 " + file("vm1/disk-flat.vmdk");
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
    const Case cases[] = {
        {{"--frobnicate", "init"}, "unknown option --frobnicate"},
        {{"--plugin=/no/such/plugin.so", "init"}, "/no/such/plugin.so"},
        {{"init", "statx ds1 /x"}, "no earlier 'start ds1' step"},
        {{"init", "datastore ds1 fs=NFS mount=/m", "done expect=VIX_OK"}, "no result to expect"},
        {{"probe ip=127.0.0.2 export=/ds1 expect=MAYBE"},
         "SUPPORTED, NOT_SUPPORTED or UNREACHABLE"},
        {{"init", "start ds1 fs=NFS ip=1 export=/e mount=/m expect=VIX_E_NOPE"}, "expect= takes"},
    };
    for (const Case &c : cases) {
        ProgramRun run = nashost(c.args);
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.stderrHolds), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(" -> "), std::string::npos) << "no step may run:\n" << run.out;
    }
}

TEST_F(NashostTest, JsonGivesOneObjectPerStepWithValuesOnlyOnSuccess) {
    startArray();
    ProgramRun run =
        nashost({"--json", plugin_, "init", start(), "statx ds1 " + file("vm1/disk-flat.vmdk"),
                 "statx ds1 " + file("vm1/missing-flat.vmdk"), "end ds1", "done"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::vector<JsonValue> lines = jsonLines(run);
    ASSERT_EQ(lines.size(), 7u) << run.out;

    EXPECT_EQ(lines[0]["step"].asString(), "load");
    EXPECT_EQ(lines[0]["name"].asString(), "VeltraQZNasPlugin");
    EXPECT_EQ(lines[0]["version"].asString(), "1.2");

    const JsonValue &started = lines[2];
    EXPECT_EQ(started["step"].asString(), "start ds1");
    EXPECT_EQ(started["result"].asString(), "VIX_OK");
    EXPECT_EQ(started["number"].asU64(), 0u);
    EXPECT_EQ(started["values"]["session"].asString().rfind("0x", 0), 0u) << started.dump();

    const JsonValue &found = lines[3];
    EXPECT_EQ(found["result"].asString(), "VIX_OK");
    EXPECT_EQ(found["values"]["totalBytes"].asU64(), 8192u) << found.dump();
    EXPECT_EQ(found["values"]["allocType"].asString(), "EZT") << found.dump();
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

/* The probe's answer for each way an array falls short: the verdict, the
 * layer that says why, its status by name, within its own short time-out. */
TEST_F(NashostTest, ProbeSaysWhyOffloadIsNotSupported) {
    struct Case {
        const char *what;
        std::vector<std::string> arrayArgs;
        std::string probe; /* the probe step's options */
        const char *verdict;
        const char *layer;
        const char *status;
        const char *messageHolds;
    };
    // Generous time-outs where an answer comes (a sanitizer build under load is
    // slow), a short one where none does.
    const std::string v3 = "ip=127.0.0.2 export=/ds1 timeout=2000";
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
         "ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=2000",
         "NOT_SUPPORTED",
         "nfs",
         "RPC_PROGUNAVAIL",
         "NFS v4 NULL"},
        {"NFSv4.1 session and support check",
         {},
         "ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=2000",
         "SUPPORTED",
         "plugin",
         "VIX_OK",
         "supported"},
        {"NFSv4.1 without the vendor operation",
         {"--fault", "noext"},
         "ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=2000",
         "NOT_SUPPORTED",
         "plugin",
         "VIX_E_NOT_SUPPORTED",
         "the plug-in's support check says offload is not supported"},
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
         "no answer within 500 ms"},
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
        startArray(c.arrayArgs);
        ProgramRun run = nashost({"--json", plugin_, "probe " + c.probe});
        array_.stop();
        std::vector<JsonValue> lines = jsonLines(run);
        ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
        const JsonValue &probe = lines[1]["probe"];
        EXPECT_EQ(lines[1]["result"].asString(), c.verdict) << probe.dump();
        EXPECT_EQ(probe["verdict"].asString(), c.verdict);
        const std::vector<JsonValue> &layers = probe["layers"].items();
        ASSERT_FALSE(layers.empty());
        const JsonValue &last = layers.back();
        EXPECT_EQ(last["layer"].asString(), c.layer) << probe.dump();
        EXPECT_EQ(last["status"].asString(), c.status) << probe.dump();
        EXPECT_NE(last["message"].asString().find(c.messageHolds), std::string::npos)
            << probe.dump();
        for (size_t i = 0; i + 1 < layers.size(); i++)
            EXPECT_TRUE(layers[i]["ok"].asBool()) << "the probe stops at the first failure";
        EXPECT_EQ(last["ok"].asBool(), std::string(c.verdict) == "SUPPORTED");
        /* a time-out of the probe's own at most, never the plug-in's retries */
        EXPECT_LT(run.ms, 8000) << probe.dump();
    }
}

TEST_F(NashostTest, TextOutputNamesStatusesAndKeepsWarningsWhenQuiet) {
    startArray({"--fault", "noext"});
    const std::string longName(90, 'n');
    ProgramRun run = nashost(
        {"--quiet", "--summary", plugin_, "init",
         "start ds1 fs=nfs ip=127.0.0.2 export=/ds1 mount=" + std::string(kMount), start(),
         "statx ds1 " + file("vm1/" + longName), "probe ds1 timeout=500", "end ds1", "done"});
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
    bool inSummary = false;
    for (const std::string &line : run.lines()) {
        inSummary = inSummary || line == "summary:";
        if (inSummary) {
            EXPECT_LE(line.size(), 100u) << line;
        }
    }
    EXPECT_TRUE(inSummary) << out;
}

TEST_F(NashostTest, BothProgramsTellTheirVersion) {
    ProgramRun host = nashost({"--version"});
    EXPECT_EQ(host.exitStatus, 0);
    EXPECT_EQ(host.out, "nashost 1.2.0\n");
    ProgramRun array = runProgram({builtArray(), "--version"}, kRunLimitMs);
    EXPECT_EQ(array.exitStatus, 0);
    EXPECT_EQ(array.out, "veltra-array 1.2.0\n");
}

} // namespace
