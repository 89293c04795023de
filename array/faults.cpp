/*
 * Turns the words of a fault rule into a FaultRule and keeps the rules that calls are matched
 * against. parseFaultRule checks a rule completely before FaultTable::add stores it; take and
 * takeOp then hand out a copy of the first rule that fits a call, counting down its uses and
 * dropping it when they run out. The table also holds the switch for the vendor extension and the
 * set of unregistered programs. One mutex guards the rules and that set, while anyRules_ lets
 * calls skip the mutex when there are no rules.
 */
#include "faults.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include "nfs41_names.h"
#include "rpc_codes.h"

namespace {

// Takes decimal, or hex after "0x"; a leading zero alone does not mean octal, so "010" is 10. out
// is written only on success.
bool parseU32(const std::string &s, uint32_t &out) {
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *digits = s.c_str() + (hex ? 2 : 0);
    char *end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    unsigned long long v = strtoull(digits, &end, hex ? 16 : 10);
    // The test on the first digit refuses blanks and signs that strtoull would accept, as in
    // "0x-1". A bare "0x" is read as decimal, stops at the x and fails on *end; "4294967296" fails
    // the range check.
    if (!isxdigit((unsigned char)digits[0]) || errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    out = (uint32_t)v;
    return true;
}

// The value is a plain int so that lookupName can serve tables of different enums; the caller
// casts it back to the enum of the table it searched.
struct Named {
    const char *name;
    int value;
};

const Named kRpcKinds[] = {
    {"prog_unavail", (int)RpcKind::ProgUnavail},
    {"prog_mismatch", (int)RpcKind::ProgMismatch},
    {"proc_unavail", (int)RpcKind::ProcUnavail},
    {"garbage_args", (int)RpcKind::GarbageArgs},
    {"system_err", (int)RpcKind::SystemErr},
    {"rpc_mismatch", (int)RpcKind::RpcMismatch},
    {"auth_badcred", (int)RpcKind::AuthBadCred},
    {"auth_rejectedcred", (int)RpcKind::AuthRejectedCred},
    {"auth_badverf", (int)RpcKind::AuthBadVerf},
    {"auth_rejectedverf", (int)RpcKind::AuthRejectedVerf},
    {"auth_tooweak", (int)RpcKind::AuthTooWeak},
};

const Named kMalformedKinds[] = {
    {"truncate", (int)MalformedKind::Truncate},
    {"badlen", (int)MalformedKind::BadLen},
    {"hugecount", (int)MalformedKind::HugeCount},
    {"garbage", (int)MalformedKind::Garbage},
    {"longfh", (int)MalformedKind::LongFh},
    {"shortfh", (int)MalformedKind::ShortFh},
    {"longmark", (int)MalformedKind::LongMark},
    {"shortmark", (int)MalformedKind::ShortMark},
    {"zerofrag", (int)MalformedKind::ZeroFrag},
    {"calltype", (int)MalformedKind::CallType},
    {"replystat", (int)MalformedKind::ReplyStat},
    {"acceptstat", (int)MalformedKind::AcceptStat},
    {"bigverf", (int)MalformedKind::BigVerf},
    {"zerofh", (int)MalformedKind::ZeroFh},
    {"resultcount", (int)MalformedKind::ResultCount},
    {"noresults", (int)MalformedKind::NoResults},
    {"longowner", (int)MalformedKind::LongOwner},
    {"badattr", (int)MalformedKind::BadAttr},
    {"shortattrs", (int)MalformedKind::ShortAttrs},
    {"emptyattrs", (int)MalformedKind::EmptyAttrs},
    {"nosizeattrs", (int)MalformedKind::NoSizeAttrs},
    {"seqrefused", (int)MalformedKind::SeqRefused},
    {"seqstale", (int)MalformedKind::SeqStale},
};

/* Actions without arguments. */
const Named kPlainActions[] = {
    {"close", (int)FaultAction::Close},           {"noreply", (int)FaultAction::NoReply},
    {"closeafter", (int)FaultAction::CloseAfter}, {"reset", (int)FaultAction::Reset},
    {"resetafter", (int)FaultAction::ResetAfter}, {"dup", (int)FaultAction::Dup},
    {"noattrs", (int)FaultAction::NoAttrs},
};

/* Actions whose one argument is a time in milliseconds. */
const Named kTimedActions[] = {
    {"delay", (int)FaultAction::Delay},
    {"trickle", (int)FaultAction::Trickle},
    {"stray", (int)FaultAction::Stray},
    {"endless", (int)FaultAction::Endless},
};

/* Longest wait a rule may ask for. */
constexpr uint32_t MAX_FAULT_MS = 600000;

/* RPC refusals that are accepted replies (the others are denied replies,
 * which carry no verifier). */
bool acceptedKind(RpcKind k) {
    return k == RpcKind::ProgUnavail || k == RpcKind::ProgMismatch || k == RpcKind::ProcUnavail ||
           k == RpcKind::GarbageArgs || k == RpcKind::SystemErr;
}

/* A program name with the versions it stands for. */
struct NamedProgram {
    // The name fixes a version range as well as a number: nfs and nfs4 share one program number
    // and differ only in their versions.
    const char *name;
    uint32_t prog, lowVers, highVers;
};

const NamedProgram kPrograms[] = {
    {"mount", MOUNT_PROGRAM, 3, 3},     {"nfs", NFS_PROGRAM_NUMBER, 3, 3},
    {"nfs4", NFS_PROGRAM_NUMBER, 4, 4}, {"portmap", PMAP_PROGRAM, 2, 2},
    {"rpcbind", PMAP_PROGRAM, 3, 4},
};

/* PROG or PROG:VERS into the rule. */
bool parseProgramVersions(const std::string &word, FaultRule &rule) {
    size_t colon = word.find(':');
    // Without a colon, find gives npos and substr returns the whole word.
    std::string name = word.substr(0, colon);
    bool named = false;
    for (const NamedProgram &p : kPrograms) {
        if (name == p.name) {
            rule.prog = p.prog;
            rule.lowVers = p.lowVers;
            rule.highVers = p.highVers;
            named = true;
        }
    }
    // A program given by number keeps the version range the rule came in with, unless a version
    // follows the colon.
    if (!named && !parseU32(name, rule.prog))
        return false;
    if (colon == std::string::npos)
        return true;
    uint32_t vers;
    // A version may only narrow the range of a named program: "rpcbind:4" turns 3 to 4 into 4 to
    // 4, while "nfs:4" is refused. After a number, any 32-bit version is accepted.
    if (!parseU32(word.substr(colon + 1), vers) ||
        (named && (vers < rule.lowVers || vers > rule.highVers)))
        return false;
    rule.lowVers = rule.highVers = vers;
    return true;
}

// N is deduced from the array, so the tables need no end marker. The match is exact and
// case-sensitive, and out stays untouched when nothing matches.
template <size_t N> bool lookupName(const Named (&table)[N], const std::string &s, uint32_t &out) {
    for (const Named &n : table) {
        if (s == n.name) {
            out = (uint32_t)n.value;
            return true;
        }
    }
    return false;
}

} // namespace

// Unlike parseProgramVersions this drops the versions and knows no colon: "nfs4" gives the same
// number as "nfs", and "nfs:3" fails.
bool parseProgram(const std::string &word, uint32_t &prog) {
    for (const NamedProgram &p : kPrograms) {
        if (word == p.name) {
            prog = p.prog;
            return true;
        }
    }
    return parseU32(word, prog);
}

// Works from both ends: the options are taken off the back, then the program, procedure and action
// are read from the front, and what remains must suit the action. On false, err is set and rule
// may be half filled, so it must not be used.
bool parseFaultRule(const std::vector<std::string> &wordsIn, FaultRule &rule, std::string &err) {
    std::vector<std::string> words = wordsIn;
    rule = FaultRule{};
    for (const std::string &w : wordsIn) {
        // The times= word is left out because describe() adds the count still to go: "nfs 1 close
        // times=3" is listed as "nfs 1 close (3 more)".
        if (w.rfind("times=", 0) != 0)
            rule.text += (rule.text.empty() ? "" : " ") + w;
    }
    // Options are recognised only at the end, in whatever order; the first other word stops the
    // loop.
    while (!words.empty() &&
           (words.back().rfind("times=", 0) == 0 || words.back().rfind("every=", 0) == 0 ||
            words.back().rfind("op=", 0) == 0)) {
        const std::string &w = words.back();
        // The first letter is enough to tell them apart, since the loop condition let in only
        // these three prefixes.
        if (w[0] == 'e') {
            uint32_t n;
            // A value other than 1 means every= was already given. As every=1 itself is refused, a
            // repeated option is always noticed.
            if (rule.every != 1 || !parseU32(w.substr(6), n) || n < 2) {
                err = "bad every= value";
                return false;
            }
            rule.every = n;
        } else if (w[0] == 't') {
            uint32_t n;
            // -1 stands for a rule without a limit, so a different value here means a second
            // times= word.
            if (rule.times != -1 || !parseU32(w.substr(6), n) || n == 0) {
                err = "bad times= value";
                return false;
            }
            rule.times = n;
        } else {
            uint32_t op;
            if (rule.op || !nfs41OpNumber(w.substr(3), op)) {
                err = "bad op= value";
                return false;
            }
            rule.op = op;
        }
        // w refers to this last word, so it may be removed only after its value has been read.
        words.pop_back();
    }
    if (words.size() < 3) {
        err = "usage: PROG[:VERS] PROC ACTION [ARGS] [op=OP] [every=N] [times=N]";
        return false;
    }
    if (!parseProgramVersions(words[0], rule)) {
        err = "bad program: " + words[0];
        return false;
    }
    // For "*" rule.proc stays unset, which takeMatching accepts for each procedure.
    if (words[1] != "*") {
        uint32_t proc;
        if (!parseU32(words[1], proc)) {
            err = "bad procedure: " + words[1];
            return false;
        }
        rule.proc = proc;
    }
    const std::string &action = words[2];
    // Counts the words after the action. The branches below test it before they read words[3],
    // which exists only when it is at least 1.
    const size_t args = words.size() - 3;
    /* An optional trailing "verf" (rpc, stray). */
    const bool verf = args == 2 && words[4] == "verf";
    uint32_t named;
    bool ok;
    if (lookupName(kPlainActions, action, named)) {
        rule.action = (FaultAction)named;
        ok = args == 0;
    } else if (lookupName(kTimedActions, action, named)) {
        rule.action = (FaultAction)named;
        // Only stray may carry the extra word: "stray 500 verf" passes, "delay 500 verf" does not.
        ok = (args == 1 || (verf && rule.action == FaultAction::Stray)) &&
             parseU32(words[3], rule.value) && rule.value <= MAX_FAULT_MS;
        rule.verf = verf;
    } else if (action == "status" || action == "alloctype" || action == "bigport" ||
               action == "maxops" || action == "slots") {
        rule.action = action == "status"      ? FaultAction::Status
                      : action == "alloctype" ? FaultAction::AllocType
                      : action == "maxops"    ? FaultAction::MaxOps
                      : action == "slots"     ? FaultAction::Slots
                                              : FaultAction::BigPort;
        ok = args == 1 && parseU32(words[3], rule.value) &&
             (rule.action != FaultAction::Slots || rule.value >= 1); /* a session needs a slot */
    } else if (action == "rpc") {
        rule.action = FaultAction::Rpc;
        // The verifier is allowed only with accepted replies: "rpc system_err verf" passes, "rpc
        // auth_tooweak verf" is refused.
        ok = (args == 1 || verf) && lookupName(kRpcKinds, words[3], rule.value) &&
             (!verf || acceptedKind((RpcKind)rule.value));
        rule.verf = verf;
    } else if (action == "malformed") {
        rule.action = FaultAction::Malformed;
        ok = args == 1 && lookupName(kMalformedKinds, words[3], rule.value);
    } else {
        err = "unknown action: " + action;
        return false;
    }
    if (!ok) {
        err = "bad arguments for " + action;
        return false;
    }
    return true;
}

// New rules go to the end, and takeMatching uses the first that fits, so an older rule wins over a
// newer one for the same call.
void FaultTable::add(const FaultRule &rule) {
    std::lock_guard<std::mutex> g(lock_);
    rules_.push_back(rule);
    anyRules_ = true;
}

// Finds only rules without op=; those that name an operation are left, uncounted, for takeOp.
std::optional<FaultRule> FaultTable::take(uint32_t prog, uint32_t vers, uint32_t proc) {
    return takeMatching(prog, vers, proc, std::nullopt);
}

std::optional<FaultRule> FaultTable::takeOp(uint32_t prog, uint32_t vers, uint32_t proc,
                                            uint32_t op) {
    return takeMatching(prog, vers, proc, op);
}

std::optional<FaultRule> FaultTable::takeMatching(uint32_t prog, uint32_t vers, uint32_t proc,
                                                  std::optional<uint32_t> op) {
    if (!anyRules_)
        return std::nullopt; /* normal service takes no lock */
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        // Both sides of the last test are optionals: they are equal when both are empty or both
        // hold the same operation.
        if (it->prog != prog || vers < it->lowVers || vers > it->highVers ||
            (it->proc && *it->proc != proc) || it->op != op)
            continue;
        // With every=3 the first two matching calls only raise seen and the third gets the rule. A
        // call passed over here can still match a later rule in the table.
        if (it->every > 1 && ++it->seen % it->every != 0)
            continue;
        // Copied before the count changes, because the erase below may destroy the entry. With
        // times=2 the first use leaves 1 and the second removes the rule; -1 is never counted
        // down.
        FaultRule rule = *it;
        if (it->times > 0 && --it->times == 0)
            rules_.erase(it);
        // Once the last rule is gone, calls return at the top again without locking.
        anyRules_ = !rules_.empty();
        return rule;
    }
    return std::nullopt;
}

void FaultTable::setNoExtension(bool on) {
    noExtension_ = on;
}

bool FaultTable::noExtension() const {
    return noExtension_;
}

// Changes only the set; runCommand calls applyRegistrations afterwards to bring the listeners in
// line.
void FaultTable::setUnregistered(uint32_t prog, bool on) {
    std::lock_guard<std::mutex> g(lock_);
    if (on)
        unregistered_.insert(prog);
    else
        unregistered_.erase(prog);
}

bool FaultTable::unregistered(uint32_t prog) const {
    std::lock_guard<std::mutex> g(lock_);
    return unregistered_.count(prog) != 0;
}

// Joins the items with "; ", for example "nfs 1 close (2 more); noext". A rule without a limit
// gets no count, and unregistered programs appear by number even if they were given by name.
std::string FaultTable::describe() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string text;
    auto add = [&text](const std::string &item) { text += (text.empty() ? "" : "; ") + item; };
    for (const FaultRule &rule : rules_)
        add(rule.text + (rule.times > 0 ? " (" + std::to_string(rule.times) + " more)" : ""));
    if (noExtension_)
        add("noext");
    for (uint32_t prog : unregistered_)
        add("unregistered " + std::to_string(prog));
    return text.empty() ? "none" : text;
}

void FaultTable::reset() {
    std::lock_guard<std::mutex> g(lock_);
    rules_.clear();
    // Must be cleared along with rules_, or each call would go on taking the lock to search an
    // empty list.
    anyRules_ = false;
    noExtension_ = false;
    unregistered_.clear();
}
