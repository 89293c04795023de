/* The nashost step grammar: what each step accepts, what it refuses, and
 * the names that must be introduced before use. */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "step_parser.h"
#include "vixDiskLibNasPlugin.h"

namespace {

using namespace veltra_host;

// Every step goes through the same word splitter, so a case can be written as one line. The fixed
// origin "test" is what parse_step puts in front of its messages, and RefusedStepsSayWhy relies on
// that prefix.
bool parse_text(const std::string &text, Step *step, std::string *error) {
    return parse_step(split_words(text), "test", step, error);
}

// One Step is parsed into again and again on purpose. A field left over from an earlier line would
// show up in a later check, so parse_step has to start from a blank Step each time. Adding or
// moving a block here changes what the next one proves.
TEST(StepParserTest, AcceptedStepsAndWhatTheyHold) {
    Step s;
    std::string error;

    ASSERT_TRUE(parse_text("start ds1 fs=NFS41 ip=127.0.0.2 export=/vol/ds mount=/vmfs/volumes/ds1",
                           &s, &error))
        << error;
    EXPECT_EQ(s.kind, StepKind::Start);
    EXPECT_EQ(s.label, "start ds1");
    ASSERT_TRUE(s.datastore.has_value());
    EXPECT_EQ(s.datastore->fsType, "NFS41");
    EXPECT_EQ(s.datastore->remoteIP, "127.0.0.2");
    EXPECT_EQ(s.datastore->remoteMountPoint, "/vol/ds");
    EXPECT_EQ(s.datastore->localMountPoint, "/vmfs/volumes/ds1");
    // No fsver= was given, so the 4 is filled in by the parser; the d2 step below shows that an
    // explicit fsver=7 wins.
    EXPECT_EQ(s.datastore->fsVersion, 4u);
    EXPECT_FALSE(s.timeoutMS.has_value());

    ASSERT_TRUE(parse_text("start ds1 timeout=2500", &s, &error)) << error;
    // The previous parse left a datastore in s, so this also proves that it was dropped. A start
    // with only a timeout defines nothing and refers to a datastore introduced elsewhere.
    EXPECT_FALSE(s.datastore.has_value());
    EXPECT_EQ(s.timeoutMS, 2500u);

    ASSERT_TRUE(parse_text("datastore d2 fs=NFS4 mount=/m fsver=7", &s, &error)) << error;
    EXPECT_EQ(s.datastore->fsType, "NFS4") << "fs= is passed as written";
    EXPECT_FALSE(s.datastore->remoteIP.has_value()) << "missing ip= is a null text";
    EXPECT_EQ(s.datastore->fsVersion, 7u);

    ASSERT_TRUE(parse_text("clone ds1 /m/a /m/b src-ds=d2 dryrun flags=0x11", &s, &error)) << error;
    // The label keeps the verb and its positional words and leaves out src-ds=, dryrun and flags=.
    EXPECT_EQ(s.label, "clone ds1 /m/a /m/b");
    EXPECT_EQ(s.path, "/m/a");
    EXPECT_EQ(s.dst, "/m/b");
    EXPECT_EQ(s.srcDatastore, "d2");
    EXPECT_TRUE(s.dryrun);
    // The number is read with its 0x prefix, so 0x11 gives 17 and not 11.
    EXPECT_EQ(s.flags, 0x11u);

    ASSERT_TRUE(parse_text("support ds1 reserve", &s, &error)) << error;
    EXPECT_EQ(s.primitive, VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE);
    EXPECT_EQ(s.label, "support ds1 reserve");

    // Leading, trailing and repeated blanks, tabs included, only separate words. The label is
    // rebuilt with single spaces, so it does not depend on how the line was typed.
    ASSERT_TRUE(parse_text("  statx\tds1   /m/x  ", &s, &error)) << error;
    EXPECT_EQ(s.label, "statx ds1 /m/x");

    // 60000 is the largest sleep accepted; 60001 is among the refused steps below.
    ASSERT_TRUE(parse_text("sleep 60000", &s, &error)) << error;
    EXPECT_EQ(s.sleepMs, 60000u);

    ASSERT_TRUE(parse_text("statx ds1 expect=VIX_E_FILE_NOT_FOUND /m/x", &s, &error)) << error;
    EXPECT_EQ(s.path, "/m/x") << "expect= may stand anywhere after the step word";
    EXPECT_EQ(s.expect, "VIX_E_FILE_NOT_FOUND");
    EXPECT_EQ(s.label, "statx ds1 /m/x");

    ASSERT_TRUE(parse_text("probe ip=::1 export=/ds1 timeout=300 expect=unreachable", &s, &error))
        << error;
    EXPECT_EQ(s.kind, StepKind::Probe);
    // Without a name the label is made from the address, a colon and the export, so ::1 and /ds1
    // give "::1:/ds1". With fs= left out the type falls back to NFS.
    EXPECT_EQ(s.label, "probe ::1:/ds1");
    EXPECT_EQ(s.datastore->fsType, "NFS");
    EXPECT_EQ(s.timeoutMS, 300u);
    EXPECT_EQ(s.expect, "unreachable") << "probe verdicts in any letter case";
    EXPECT_TRUE(s.warning.empty());

    ASSERT_TRUE(parse_text("probe ds1", &s, &error)) << error;
    EXPECT_FALSE(s.datastore.has_value()) << "the datastore defined before is probed";
    EXPECT_EQ(s.label, "probe ds1");

    // An odd fs= on a datastore is a warning and not an error: the parse succeeds and only
    // s.warning is set. The match is case sensitive, so lower case nfs is enough to trigger it.
    ASSERT_TRUE(parse_text("datastore d3 fs=nfs mount=/m", &s, &error)) << error;
    EXPECT_NE(s.warning.find("fs=nfs is neither NFS nor NFS41"), std::string::npos) << s.warning;
}

TEST(StepParserTest, RefusedStepsSayWhy) {
    struct Refused {
        const char *text;
        const char *reason; /* part of the message */
    };
    const Refused cases[] = {
        {"", "empty step"},
        {"frobnicate ds1", "unknown step 'frobnicate'"},
        {"init now", "unexpected word 'now'"},
        {"datastore d fs=NFS ip=1.2.3.4", "needs fs=NFS|NFS41 and mount="},
        {"datastore d fs=NFS mount=/m port=9", "unknown option 'port='"},
        {"datastore d fs=NFS mount=/m fs=NFS41", "given twice"},
        {"datastore d fs=NFS mount=", "needs a value"},
        {"datastore d fs=NFS mount=/m fsver=x", "fsver= needs a number"},
        {"start", "usage: start NAME"},
        {"start ds1 timeout=-1", "timeout= needs milliseconds"},
        {"start ds1 ip=1.2.3.4", "needs fs=NFS|NFS41 and mount="},
        {"statx ds1", "usage: statx NAME PATH"},
        {"reserve ds1 /a /b", "unexpected word '/b'"},
        {"clone ds1 /a", "usage: clone NAME SRC DST"},
        {"clone ds1 /a /b wet", "unexpected word 'wet'"},
        {"clone ds1 /a /b flags=abc", "flags= needs a number"},
        {"support ds1 copy", "support takes clone, reserve, statx or invalid"},
        {"sleep 60001", "sleep takes milliseconds from 0 to 60000"},
        {"sleep soon", "sleep takes milliseconds"},
        {"sleep 10 expect=VIX_OK", "a 'sleep' step has no result to expect"},
        {"datastore d fs=NFS mount=/m expect=VIX_OK", "has no result to expect"},
        {"statx ds1 /a expect=VIX_E_NOPE", "expect= takes a result name"},
        {"statx ds1 /a expect=VIX_OK expect=4", "'expect=' given twice"},
        {"probe", "a probe needs ip=ADDR and export=PATH, or the NAME"},
        {"probe ip=1.2.3.4", "a probe needs both ip=ADDR and export=PATH"},
        {"probe ds1 timeout=0", "timeout= needs milliseconds from 1 to 60000"},
        {"probe ds1 mount=/m", "unknown option 'mount='"},
        {"probe ds1 expect=VIX_OK", "SUPPORTED, NOT_SUPPORTED or UNREACHABLE"},
        /* what the probe cannot ask is a usage error naming the argument */
        {"probe ip=1.2.3.4 export=/e fs=NFS3", "fs=NFS3: a probe takes fs=NFS or fs=NFS41"},
        {"probe ip=not-an-ip export=/e", "ip=not-an-ip: 'not-an-ip' is not a numeric IPv4"},
        {"probe ip=256.1.1.1 export=/e", "ip=256.1.1.1: '256.1.1.1' is not a numeric IPv4"},
        {"probe ip=10.1 export=/e", "ip=10.1: "},
        {"probe ip=fe80::1::2 export=/e fs=NFS41", "ip=fe80::1::2: "},
    };
    for (const Refused &c : cases) {
        // Fresh objects for each case keep a message from the previous one from satisfying the
        // search.
        Step s;
        std::string error;
        EXPECT_FALSE(parse_text(c.text, &s, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << "\n got: " << error;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(error.rfind("test: ", 0), 0u) << "the message names where the step was";
    }
}

TEST(StepParserTest, CommandLineWordsGroupIntoSteps) {
    // Each entry pairs an argument's position with its text. A step may be spread over several
    // arguments or be quoted whole as one, like number 6. The eight arguments become four steps:
    // 2, then 3 to 5, then 6, then 7 to 9.
    const std::vector<StepArgument> args = {
        {2, "init"},           {3, "start"},   {4, "ds1"}, {5, "timeout=5"},
        {6, "statx ds1 /m/x"}, {7, "support"}, {8, "ds1"}, {9, "clone"},
    };
    std::vector<Step> steps;
    std::string error;
    ASSERT_TRUE(parse_argument_steps(args, &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].kind, StepKind::Init);
    EXPECT_EQ(steps[1].timeoutMS, 5u);
    EXPECT_EQ(steps[2].label, "statx ds1 /m/x");
    // "clone" is also a verb, but support still lacked its last word, so it was taken as the
    // primitive instead of opening a fifth step.
    EXPECT_EQ(steps[3].primitive, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE);
    // A step's origin is the position of its first word, not its last.
    EXPECT_EQ(steps[3].origin, "argument 7");

    /* "clone" followed by another verb is an incomplete clone */
    steps.clear();
    // The message points to argument 9, where the unfinished step began, and not to 10, where the
    // next verb cut it short.
    EXPECT_FALSE(parse_argument_steps({{9, "clone"}, {10, "done"}}, &steps, &error));
    EXPECT_NE(error.find("argument 9: too few words"), std::string::npos) << error;
}

TEST(StepParserTest, ScriptFileSkipsCommentsAndNamesTheLine) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/nashost_script_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner block closes the stream, which flushes the text to disk before the parser
        // opens the file.
        std::ofstream out(path);
        out << "# a demo\n\ninit   # callbacks\ndatastore ds1 fs=NFS mount=/m\nstart ds1\n"
               "statx ds1\n";
    }
    std::vector<Step> steps;
    std::string error;
    EXPECT_FALSE(parse_script_file(path, &steps, &error));
    // Steps read before the bad line stay in the vector even though the call fails: init,
    // datastore and start.
    EXPECT_EQ(steps.size(), 3u);
    EXPECT_EQ(error.rfind(std::string(path) + ":6: ", 0), 0u) << error;
    unlink(path);

    EXPECT_FALSE(parse_script_file("/nonexistent/script", &steps, &error));
    EXPECT_NE(error.find("cannot read script"), std::string::npos);
}

TEST(StepParserTest, NamesMustBeIntroducedBeforeUse) {
    struct ScriptCase {
        std::vector<const char *> lines;
        const char *error; /* null: accepted */
    };
    // Names are resolved in script order. A clone's src-ds= needs only an earlier datastore step,
    // not a start, and the same two lines the other way round are refused. Ending a twice is
    // accepted. The latest definition counts: when a start redefines a with ip=bad, the probe
    // fails on that address although the first one was good.
    const ScriptCase cases[] = {
        {{"init", "datastore a fs=NFS mount=/a", "start a", "statx a /a/x", "end a"}, nullptr},
        {{"start a fs=NFS mount=/a", "clone a /a/x /a/y", "end a", "end a"}, nullptr},
        {{"start a fs=NFS mount=/a", "datastore b fs=NFS mount=/b", "clone a /b/x /a/y src-ds=b"},
         nullptr},
        {{"start a"}, "datastore a is not defined"},
        {{"statx a /a/x"}, "no earlier 'start a' step"},
        {{"datastore a fs=NFS mount=/a", "support a clone"}, "no earlier 'start a' step"},
        {{"start a fs=NFS mount=/a", "clone a /b/x /a/y src-ds=b", "datastore b fs=NFS mount=/b"},
         "src-ds=b names no datastore defined before"},
        {{"datastore a fs=NFS ip=1.2.3.4 export=/e mount=/a", "probe a"}, nullptr},
        {{"datastore a fs=NFS mount=/a", "probe a"},
         "datastore a cannot be probed: a probe needs ip="},
        {{"datastore a fs=NFS5 ip=1.2.3.4 export=/e mount=/a", "probe a"},
         "datastore a cannot be probed: fs=NFS5: a probe takes fs=NFS or fs=NFS41"},
        {{"datastore a fs=NFS ip=1.2.3.4 mount=/a", "probe a"}, "datastore a has no export=PATH"},
        {{"datastore a fs=NFS ip=1.2.3.4 export=/e mount=/a",
          "start a fs=NFS ip=bad export=/e mount=/a", "probe a"},
         "ip=bad: "},
        {{"probe ip=1.2.3.4 export=/e"}, nullptr},
        {{"probe a"}, "datastore a is not defined"},
    };
    for (const ScriptCase &c : cases) {
        std::vector<Step> steps;
        std::string error;
        for (const char *line : c.lines) {
            Step s;
            // Each line must parse by itself, even fs=NFS5 or ip=bad, because those values are
            // refused only once a probe uses the datastore. A failure here leaves the whole test,
            // so the remaining cases are not run.
            ASSERT_TRUE(parse_text(line, &s, &error)) << error;
            steps.push_back(s);
        }
        bool ok = check_script_names(steps, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok) << c.lines.front();
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

} // namespace
