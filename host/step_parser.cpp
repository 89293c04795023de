/*
 * Turns script text into checked Step values before any step runs. Text from a file or from the
 * command line is split into words, grouped into steps and handed to parse_step, which finds the
 * verb, takes out expect=, and lets parse_body fill the fields that verb uses. Names can't be
 * judged from a single step, so check_script_names goes over the finished list afterwards, in
 * script order. Functions that can fail return false and put a message in *error, and parsing
 * stops at the first failure. Nothing is kept between calls.
 */
#include "step_parser.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "probe_client.h"
#include "vixDiskLibNasPlugin.h"
#include "vix_names.h"

namespace veltra_host {

namespace {

struct VerbInfo {
    const char *word;
    StepKind kind;
};

// Used both to parse a step and to decide where a new one begins on the command line. A new verb
// needs an entry here and a case in parse_body; the list in parse_step's "unknown step" message is
// separate text and must be extended by hand. Matching is case-sensitive.
constexpr VerbInfo kVerbs[] = {
    {"init", StepKind::Init},       {"init-null", StepKind::InitNull},
    {"done", StepKind::Done},       {"datastore", StepKind::Datastore},
    {"start", StepKind::Start},     {"end", StepKind::End},
    {"statx", StepKind::Statx},     {"reserve", StepKind::Reserve},
    {"clone", StepKind::Clone},     {"support", StepKind::Support},
    {"invalid", StepKind::Invalid}, {"sleep", StepKind::Sleep},
    {"probe", StepKind::Probe},
};

// Accepts a whole word as a number from 0 to max and leaves *value untouched on failure. Base 0
// lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is octal and gives 8.
bool parse_unsigned(const std::string &text, uint64_t max, uint64_t *value) {
    // strtoull accepts a sign and would turn "-1" into the largest unsigned value, so signs are
    // refused before it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoull reports overflow only through errno and doesn't clear it on success, so an old
    // error has to be reset first.
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    // *end is the first character not consumed; "5ms" stops at 'm' and is refused rather than read
    // as 5.
    if (errno != 0 || end == nullptr || *end != '\0' || parsed > max)
        return false;
    *value = parsed;
    return true;
}

/* The key=value and flag words after the fixed arguments of a step. */
class Options {
  public:
    // Reads the words from index first on, checking them against the keys and flags the step
    // allows. A first at or past the end simply yields no options. Words read before a failure
    // stay stored, so an Options object is of use only after a true return.
    bool Parse(const std::vector<std::string> &words, size_t first,
               const std::set<std::string> &keys, const std::set<std::string> &flags,
               std::string *error) {
        for (size_t i = first; i < words.size(); i++) {
            const std::string &word = words[i];
            // Splits at the first '=', so a value may hold more of them: "export=/a=b" gives key
            // "export" and value "/a=b".
            size_t eq = word.find('=');
            if (eq == std::string::npos) {
                if (flags.count(word) == 0) {
                    *error = "unexpected word '" + word + "'" + expected(keys, flags);
                    return false;
                }
                // Repeating a flag has no further effect, whereas repeating a key is an error
                // because it would be unclear which value counts.
                flags_.insert(word);
                continue;
            }
            std::string key = word.substr(0, eq);
            if (keys.count(key) == 0) {
                *error = "unknown option '" + key + "='" + expected(keys, flags);
                return false;
            }
            if (values_.count(key) != 0) {
                *error = "option '" + key + "=' given twice";
                return false;
            }
            std::string value = word.substr(eq + 1);
            if (value.empty()) {
                *error = "option '" + key + "=' needs a value";
                return false;
            }
            values_[key] = value;
        }
        return true;
    }

    bool Has(const std::string &key) const { return values_.count(key) != 0; }
    bool HasFlag(const std::string &flag) const { return flags_.count(flag) != 0; }
    // Returns a copy, or nullopt when the key wasn't given. Parse refuses empty values, so a
    // returned text is never empty.
    std::optional<std::string> Get(const std::string &key) const {
        auto it = values_.find(key);
        if (it == values_.end())
            return std::nullopt;
        return it->second;
    }

  private:
    // Ends an error message with what would have been accepted. The sets are sorted, so for a
    // datastore step it reads " (expected: export= fs= fsver= ip= mount=)", whatever order the
    // keys were declared in.
    static std::string expected(const std::set<std::string> &keys,
                                const std::set<std::string> &flags) {
        if (keys.empty() && flags.empty())
            return " (this step takes no options)";
        std::string text = " (expected:";
        for (const std::string &key : keys)
            text += " " + key + "=";
        for (const std::string &flag : flags)
            text += " " + flag;
        return text + ")";
    }

    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

// Serves as the allowed options of a datastore step, as the base of those of a start step, and as
// the test for whether a start step describes its own datastore. A key added here takes effect in
// all three, but build_datastore must also learn to read it.
const std::set<std::string> kDatastoreKeys = {"fs", "ip", "export", "mount", "fsver"};

// Fills *spec from parsed options. Only fs= and mount= are required; a missing ip= or export=
// stays nullopt, which keeps "not given" apart from any text. An unfamiliar fs= produces a warning
// and not an error, so a script can still hand such a type to the plug-in.
bool build_datastore(const Options &options, DatastoreSpec *spec, std::string *warning,
                     std::string *error) {
    if (!options.Has("fs") || !options.Has("mount")) {
        *error = "a datastore needs fs=NFS|NFS41 and mount=LOCALPATH";
        return false;
    }
    spec->fsType = *options.Get("fs");
    if (spec->fsType != "NFS" && spec->fsType != "NFS41")
        *warning = "fs=" + spec->fsType +
                   " is neither NFS nor NFS41; it is passed to the plug-in as written";
    spec->remoteIP = options.Get("ip");
    spec->remoteMountPoint = options.Get("export");
    spec->localMountPoint = *options.Get("mount");
    // The version follows the type unless fsver= overrides it: fs=NFS41 gives 4, any other type
    // gives 3, and fs=NFS fsver=4 gives 4.
    spec->fsVersion = spec->fsType == "NFS41" ? 4 : 3;
    if (auto fsver = options.Get("fsver")) {
        uint64_t value = 0;
        if (!parse_unsigned(*fsver, UINT32_MAX, &value)) {
            *error = "fsver= needs a number, not '" + *fsver + "'";
            return false;
        }
        spec->fsVersion = static_cast<uint32_t>(value);
    }
    return true;
}

// Guards the fixed positions: parse_body indexes words[1] to words[3] only after this has
// succeeded. The count includes the step word, so "statx NAME PATH" needs 3.
bool need_words(const std::vector<std::string> &words, size_t count, const char *usage,
                std::string *error) {
    if (words.size() >= count)
        return true;
    *error = std::string("too few words; usage: ") + usage;
    return false;
}

// Maps the script's word to the constant from the plug-in header. "invalid" is a deliberate choice
// here and selects the header's invalid primitive, while an unknown word returns false and leaves
// *primitive alone.
bool parse_support_primitive(const std::string &word, int *primitive) {
    static const std::map<std::string, int> names = {
        {"clone", VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE},
        {"reserve", VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE},
        {"statx", VIXDISKLIB_NASPLUGIN_PRIM_STATX},
        {"invalid", VIXDISKLIB_NASPLUGIN_PRIM_INVALID},
    };
    auto it = names.find(word);
    if (it == names.end())
        return false;
    *primitive = it->second;
    return true;
}

// Fills the fields that belong to step->kind, which parse_step has already set, and composes the
// label. Fixed words are taken by position and the rest goes through Options, whose start index
// therefore equals the number of fixed words. On failure the step may be half filled.
bool parse_body(const std::vector<std::string> &words, Step *step, std::string *error) {
    Options options;
    switch (step->kind) {
    case StepKind::Init:
    case StepKind::InitNull:
    case StepKind::Done:
        step->label = words[0];
        return options.Parse(words, 1, {}, {}, error);

    case StepKind::Datastore:
        if (!need_words(words, 2,
                        "datastore NAME fs=NFS|NFS41 ip=ADDR export=PATH "
                        "mount=LOCALPATH [fsver=N]",
                        error) ||
            !options.Parse(words, 2, kDatastoreKeys, {}, error))
            return false;
        step->name = words[1];
        step->label = "datastore " + step->name;
        // The optional has to hold a value before build_datastore can write through a pointer to
        // it.
        step->datastore.emplace();
        return build_datastore(options, &*step->datastore, &step->warning, error);

    case StepKind::Start: {
        // Copied because timeout= belongs to start alone and must not become a datastore key.
        std::set<std::string> keys = kDatastoreKeys;
        keys.insert("timeout");
        if (!need_words(words, 2, "start NAME [timeout=MS] [fs=.. ip=.. export=.. mount=..]",
                        error) ||
            !options.Parse(words, 2, keys, {}, error))
            return false;
        step->name = words[1];
        step->label = "start " + step->name;
        if (auto timeout = options.Get("timeout")) {
            uint64_t value = 0;
            // Zero and values up to the full 64-bit range are accepted here, unlike a probe's
            // timeout=. Without the option timeoutMS stays empty, which differs from a given 0.
            if (!parse_unsigned(*timeout, UINT64_MAX, &value)) {
                *error = "timeout= needs milliseconds, not '" + *timeout + "'";
                return false;
            }
            step->timeoutMS = value;
        }
        // One datastore key is enough to make this a full description, and then fs= and mount= are
        // required: "start ds1 fsver=3" fails. With none of the keys the datastore stays empty and
        // check_script_names requires an earlier definition.
        for (const std::string &key : kDatastoreKeys) {
            if (options.Has(key)) {
                step->datastore.emplace();
                return build_datastore(options, &*step->datastore, &step->warning, error);
            }
        }
        return true;
    }

    case StepKind::End:
    case StepKind::Invalid:
        if (!need_words(words, 2, step->kind == StepKind::End ? "end NAME" : "invalid NAME",
                        error) ||
            !options.Parse(words, 2, {}, {}, error))
            return false;
        step->name = words[1];
        step->label = words[0] + " " + step->name;
        return true;

    case StepKind::Statx:
    case StepKind::Reserve:
        if (!need_words(words, 3,
                        step->kind == StepKind::Statx ? "statx NAME PATH" : "reserve NAME PATH",
                        error) ||
            !options.Parse(words, 3, {}, {}, error))
            return false;
        step->name = words[1];
        step->path = words[2];
        step->label = words[0] + " " + step->name + " " + step->path;
        return true;

    case StepKind::Clone:
        if (!need_words(words, 4, "clone NAME SRC DST [src-ds=DSNAME] [dryrun] [flags=N]", error) ||
            !options.Parse(words, 4, {"src-ds", "flags"}, {"dryrun"}, error))
            return false;
        step->name = words[1];
        step->path = words[2];
        step->dst = words[3];
        step->label = "clone " + step->name + " " + step->path + " " + step->dst;
        step->dryrun = options.HasFlag("dryrun");
        // An empty name stands for no src-ds=; Options refuses "src-ds=" without a value, so the
        // two can't be confused.
        step->srcDatastore = options.Get("src-ds").value_or("");
        if (auto flags = options.Get("flags")) {
            uint64_t value = 0;
            if (!parse_unsigned(*flags, UINT32_MAX, &value)) {
                *error = "flags= needs a number, not '" + *flags + "'";
                return false;
            }
            step->flags = static_cast<uint32_t>(value);
        }
        return true;

    case StepKind::Support:
        if (!need_words(words, 3, "support NAME clone|reserve|statx|invalid", error) ||
            !options.Parse(words, 3, {}, {}, error))
            return false;
        step->name = words[1];
        if (!parse_support_primitive(words[2], &step->primitive)) {
            *error = "support takes clone, reserve, statx or invalid, not '" + words[2] + "'";
            return false;
        }
        step->label = "support " + step->name + " " + words[2];
        return true;

    case StepKind::Probe: {
        size_t first = 1;
        // NAME is optional, and a word without '=' in second place is taken as the name. Options
        // then start at index 2, otherwise at index 1.
        if (words.size() >= 2 && words[1].find('=') == std::string::npos) {
            step->name = words[1];
            first = 2;
        }
        if (!options.Parse(words, first, {"fs", "ip", "export", "timeout"}, {}, error))
            return false;
        // Any of the three keys means the target is given inline, and then both ip= and export=
        // are needed. They are not mixed with a named datastore's values: "probe ds1 fs=NFS41"
        // fails even if ds1 is defined.
        if (options.Has("fs") || options.Has("ip") || options.Has("export")) {
            if (!options.Has("ip") || !options.Has("export")) {
                *error = "a probe needs both ip=ADDR and export=PATH (or the NAME of a "
                         "datastore defined before)";
                return false;
            }
            // The target is checked at once, as nothing later in the script can change it. A probe
            // takes no mount=, so localMountPoint stays empty, and fs= defaults to NFS.
            DatastoreSpec spec;
            spec.fsType = options.Get("fs").value_or("NFS");
            spec.remoteIP = options.Get("ip");
            if (!probe_target_usable(spec.fsType, spec.remoteIP, error))
                return false;
            spec.remoteMountPoint = options.Get("export");
            spec.fsVersion = spec.fsType == "NFS41" ? 4 : 3;
            step->datastore = spec;
        } else if (step->name.empty()) {
            *error = "a probe needs ip=ADDR and export=PATH, or the NAME of a datastore";
            return false;
        }
        // Zero is refused and the upper bound is shared with sleep, so 1 to 60000 is accepted.
        if (auto timeout = options.Get("timeout")) {
            uint64_t value = 0;
            if (!parse_unsigned(*timeout, kMaxSleepMs, &value) || value == 0) {
                *error = "timeout= needs milliseconds from 1 to " + std::to_string(kMaxSleepMs) +
                         ", not '" + *timeout + "'";
                return false;
            }
            step->timeoutMS = value;
        }
        // Without a name the label becomes "ADDR:PATH". Reading the datastore is valid there
        // because a probe with neither a name nor an inline target was rejected above.
        step->label = "probe " + (!step->name.empty() ? step->name
                                                      : *step->datastore->remoteIP + ":" +
                                                            *step->datastore->remoteMountPoint);
        return true;
    }

    case StepKind::Sleep: {
        uint64_t value = 0;
        if (!need_words(words, 2, "sleep MS", error) || !options.Parse(words, 2, {}, {}, error))
            return false;
        // The range is 0 to 60000. words[1] can be indexed in the message because split_words
        // yields no empty words.
        if (!parse_unsigned(words[1], kMaxSleepMs, &value)) {
            *error = "sleep takes milliseconds from 0 to " + std::to_string(kMaxSleepMs) +
                     ", not " + (words[1][0] == '-' ? "a negative number " : "") + "'" + words[1] +
                     "'";
            return false;
        }
        step->sleepMs = static_cast<unsigned>(value);
        step->label = "sleep " + words[1];
        return true;
    }
    }
    // Every enumerator returns from its case, so this is reached only by a kind value outside the
    // enumeration.
    return false;
}

// Steps for which expect= is meaningless: they give no result to compare.
bool has_result(StepKind kind) {
    return kind != StepKind::Done && kind != StepKind::Datastore && kind != StepKind::Sleep;
}

/* Takes expect=RESULT out of the words (it may stand anywhere after the
 * step word). */
bool take_expect(std::vector<std::string> *words, Step *step, std::string *error) {
    // Starts after the step word. Removing the option before parse_body runs keeps the positions
    // right: "statx expect=VIX_OK ds1 /a" becomes "statx ds1 /a", with PATH still at index 2.
    for (size_t i = 1; i < words->size(); i++) {
        if ((*words)[i].rfind("expect=", 0) != 0)
            continue;
        if (!has_result(step->kind)) {
            *error = "a '" + (*words)[0] + "' step has no result to expect";
            return false;
        }
        if (step->expect) {
            *error = "option 'expect=' given twice";
            return false;
        }
        step->expect = (*words)[i].substr(strlen("expect="));
        // After the erase the next word sits at index i, so stepping back cancels the loop's
        // increment and no word is skipped. As i is at least 1, the decrement can't wrap.
        words->erase(words->begin() + static_cast<long>(i--));
    }
    return true;
}

// Checks the value that take_expect stored as written. A probe is measured against its three
// verdict words and takes no number; other steps take a known VixError name or any unsigned 64-bit
// number, whether or not that number has a name.
bool check_expect(const Step &step, std::string *error) {
    if (!step.expect)
        return true;
    const std::string &want = *step.expect;
    if (step.kind == StepKind::Probe) {
        if (probe_result_known(want))
            return true;
        *error =
            "a probe's expect= takes SUPPORTED, NOT_SUPPORTED or UNREACHABLE, not '" + want + "'";
        return false;
    }
    uint64_t number = 0;
    if (parse_unsigned(want, UINT64_MAX, &number) || vix_error_known(want))
        return true;
    *error = "expect= takes a result name (VIX_OK, VIX_E_NOT_SUPPORTED, ...) or number, not '" +
             want + "'";
    return false;
}

} // namespace

// Used for an inline target during parsing and for a named datastore in check_script_names. The
// type is stricter than in build_datastore, which lets an unfamiliar fs= through with a warning.
bool probe_target_usable(const std::string &fsType, const std::optional<std::string> &ip,
                         std::string *error) {
    if (fsType != "NFS" && fsType != "NFS41") {
        *error = "fs=" + fsType + ": a probe takes fs=NFS or fs=NFS41";
        return false;
    }
    if (!ip) {
        *error = "a probe needs ip=ADDR";
        return false;
    }
    // The resolved address is dropped; only success matters here, and why supplies the reason for
    // the message.
    ProbeAddress address;
    std::string why;
    if (!resolve_probe_address(*ip, &address, &why)) {
        *error = "ip=" + *ip + ": " + why;
        return false;
    }
    return true;
}

bool probe_result_known(const std::string &name) {
    for (const char *known : {"SUPPORTED", "NOT_SUPPORTED", "UNREACHABLE"})
        if (strcasecmp(name.c_str(), known) == 0)
            return true;
    return false;
}

// Splits at blanks, tabs and line ends, with no quoting or escapes, so a path containing a blank
// can't be written as one word. Runs of blanks produce no empty words, and '\r' counts as a
// separator, so lines ending in CR LF parse the same way.
std::vector<std::string> split_words(const std::string &text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty())
                words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before more
            // characters are added.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

bool is_step_verb(const std::string &word) {
    for (const VerbInfo &verb : kVerbs)
        if (word == verb.word)
            return true;
    return false;
}

// Resets *step first, so nothing from an earlier parse carries over. The origin is stored for the
// later name checks and also begins the message on failure.
bool parse_step(const std::vector<std::string> &words, const std::string &origin, Step *step,
                std::string *error) {
    *step = Step{};
    step->origin = origin;
    std::string reason;
    bool known = false;
    if (!words.empty()) {
        for (const VerbInfo &verb : kVerbs) {
            if (words[0] == verb.word) {
                step->kind = verb.kind;
                known = true;
                break;
            }
        }
    }
    // take_expect edits this copy, while words stays complete so that the error message can quote
    // the step as it was given. expect= is taken out before the body is parsed, and its value is
    // checked last.
    std::vector<std::string> body = words;
    if (!known)
        reason = words.empty() ? "empty step"
                               : "unknown step '" + words[0] +
                                     "' (steps: init init-null done datastore start end statx "
                                     "reserve clone support invalid sleep probe)";
    else if (take_expect(&body, step, &reason) && parse_body(body, step, &reason) &&
             check_expect(*step, &reason))
        return true;
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + word;
    *error = origin + ": " + reason + "\n  in step: " + text;
    return false;
}

// Appends to *steps as it reads, so after a failure the steps from earlier lines are still in it.
// Line numbers start at 1 and count blank and comment lines too, which keeps origins such as
// "FILE:3" in line with an editor.
bool parse_script_file(const std::string &path, std::vector<Step> *steps, std::string *error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *error = "cannot read script " + path + ": " + strerror(errno);
        return false;
    }
    // Opening a directory as a stream can succeed and then yield no lines, which would pass for an
    // empty script.
    if (S_ISDIR(info.st_mode)) {
        *error = "script " + path + " is a directory, not a file of steps";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read script " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::vector<std::string> words;
        for (std::string &word : split_words(line)) {
            // A comment starts only where '#' begins a word: in "export=/a#b" it is part of the
            // value, in "end ds1 # stop" it ends the line.
            if (word[0] == '#')
                break;
            words.push_back(std::move(word));
        }
        if (words.empty())
            continue;
        Step step;
        if (!parse_step(words, path + ":" + std::to_string(number), &step, error))
            return false;
        steps->push_back(std::move(step));
    }
    return true;
}

// Collects words until a boundary shows that the step is complete. The arguments start, ds1,
// timeout=5, statx, ds1, /a become two steps, because "statx" is a verb and closes the first one.
bool parse_argument_steps(const std::vector<StepArgument> &args, std::vector<Step> *steps,
                          std::string *error) {
    std::vector<std::string> words;
    // The position of the argument that began the current step, used as its origin in messages.
    int firstIndex = 0;
    // Parses the collected words as one step and clears them. Having nothing collected counts as
    // success, so it can be called at every boundary, even twice in a row.
    auto flush = [&]() {
        if (words.empty())
            return true;
        Step step;
        if (!parse_step(words, "argument " + std::to_string(firstIndex), &step, error))
            return false;
        steps->push_back(std::move(step));
        words.clear();
        return true;
    };
    for (const StepArgument &arg : args) {
        std::vector<std::string> argWords = split_words(arg.text);
        bool whole = argWords.size() > 1;
        /* support's primitive word (clone, statx, invalid) is also a verb */
        bool supportWord = words.size() == 2 && words[0] == "support";
        // A lone verb begins a step even where a NAME could stand, so a datastore named like a
        // verb has to be given inside a quoted whole step.
        bool startsStep = is_step_verb(argWords.empty() ? "" : argWords[0]) && !supportWord;
        // An empty or blank argument also closes the current step and adds no words of its own.
        if (whole || argWords.empty() || startsStep || words.empty()) {
            if (!flush())
                return false;
            firstIndex = arg.index;
        }
        words.insert(words.end(), argWords.begin(), argWords.end());
        // A whole step is closed at once, so a following plain word can't be attached to it; that
        // word starts a step of its own.
        if (whole && !flush())
            return false;
    }
    // The last step has no following boundary, so it is parsed here.
    return flush();
}

// Walks the steps once in script order, adding names as they are introduced; a definition that
// comes after its use therefore doesn't count. Stops at the first step that fails, naming its
// origin.
bool check_script_names(const std::vector<Step> &steps, std::string *error) {
    std::map<std::string, DatastoreSpec> datastores;
    std::set<std::string> sessions;
    for (const Step &step : steps) {
        switch (step.kind) {
        case StepKind::Datastore:
            // A repeated definition replaces the earlier one, so a later probe is checked against
            // the description in force at that point.
            datastores[step.name] = *step.datastore;
            break;
        case StepKind::Start:
            if (step.datastore)
                datastores[step.name] = *step.datastore;
            else if (datastores.count(step.name) == 0) {
                *error = step.origin + ": datastore " + step.name +
                         " is not defined; add a 'datastore " + step.name +
                         " ...' step before, or give fs=, ip=, export=, mount= here";
                return false;
            }
            // A start step that carries its own description also defines the datastore for later
            // steps. An end step doesn't remove the name from sessions, so a step after end still
            // passes this check.
            sessions.insert(step.name);
            break;
        case StepKind::Probe:
            if (!step.datastore && datastores.count(step.name) == 0) {
                *error = step.origin + ": datastore " + step.name +
                         " is not defined; add a 'datastore " + step.name +
                         " ...' step before, or give ip= and export= here";
                return false;
            }
            // A named datastore was accepted with any fs= and with ip= or export= absent, so what
            // a probe needs is checked here, once the name can be looked up. An inline target
            // passed its check in parse_body and is not added to datastores.
            if (!step.datastore) {
                const DatastoreSpec &spec = datastores.at(step.name);
                std::string why;
                if (!probe_target_usable(spec.fsType, spec.remoteIP, &why)) {
                    *error = step.origin + ": probe " + step.name + ": datastore " + step.name +
                             " cannot be probed: " + why;
                    return false;
                }
                if (!spec.remoteMountPoint) {
                    *error = step.origin + ": probe " + step.name + ": datastore " + step.name +
                             " has no export=PATH";
                    return false;
                }
            }
            break;
        case StepKind::End:
        case StepKind::Statx:
        case StepKind::Reserve:
        case StepKind::Clone:
        case StepKind::Support:
        case StepKind::Invalid:
            if (sessions.count(step.name) == 0) {
                *error = step.origin + ": no earlier 'start " + step.name + "' step";
                return false;
            }
            // Only clone steps fill srcDatastore. The source datastore has to be defined but needs
            // no session of its own.
            if (!step.srcDatastore.empty() && datastores.count(step.srcDatastore) == 0) {
                *error = step.origin + ": src-ds=" + step.srcDatastore +
                         " names no datastore defined before";
                return false;
            }
            break;
        // The remaining kinds (init, init-null, done, sleep) carry no name to look up.
        default:
            break;
        }
    }
    return true;
}

} // namespace veltra_host
