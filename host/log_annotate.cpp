/*
 * Picks status numbers out of a log line and pairs each with a name. status_mentions scans the
 * line once for each marker text; find_all reads the number behind a match, drops values the
 * marker's skip rule excludes, and lets a make function choose kind and name, in some cases from
 * the rest of the line. Hits therefore arrive grouped by marker and are sorted by position before
 * they are returned for mentions_text to render.
 */
#include "log_annotate.h"

#include <cstdlib>
#include <cstring>

#include "status_names.h"
#include "vix_names.h"

namespace veltra_host {

namespace {

/* The signed decimal number at text[at], if there is one. */
bool number_at(const std::string &text, size_t at, long long *value) {
    if (at >= text.size())
        return false;
    const char *begin = text.c_str() + at;
    char *end = nullptr;
    // strtoll skips leading blanks, accepts a sign and stops at the first character that does not
    // fit, so "2)" gives 2. If end has not moved there was no number, which is how a real 0 is
    // told from plain text.
    long long parsed = strtoll(begin, &end, 10);
    if (end == begin)
        return false;
    *value = parsed;
    return true;
}

struct Found {
    size_t at;
    StatusMention mention;
};

/* Which values of a marker say nothing worth a name. */
enum class Skip { Nothing, Zero, NotPositive };

void find_all(const std::string &line, const char *marker, std::vector<Found> *found,
              StatusMention (*make)(long long, const std::string &), Skip skip) {
    // Searching again from at + 1 finds repeats of the marker, and also moves past a match that a
    // continue below rejects.
    for (size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1)) {
        long long value = 0;
        if (!number_at(line, at + strlen(marker), &value))
            continue;
        if ((skip == Skip::Zero && value == 0) || (skip == Skip::NotPositive && value <= 0))
            continue;
        found->push_back({at, make(value, line)});
    }
}

StatusMention rpc_mention(long long value, const std::string &) {
    return {"RPC", value, rpc_status_name(static_cast<int>(value))};
}

StatusMention nfs_mention(long long value, const std::string &line) {
    // The tag may stand anywhere in the line; it decides which table names the number.
    if (line.find("[NFSv4.1]") != std::string::npos)
        return {"NFS4", value, nfs4_status_name(static_cast<int>(value))};
    return {"NFS3", value, nfs3_status_name(static_cast<int>(value))};
}

/* NFS= in a failed mount carries the MOUNT status. */
StatusMention nfs_or_mount_mention(long long value, const std::string &line) {
    if (line.find("could not mount") != std::string::npos)
        return {"MOUNT", value, mount_status_name(static_cast<int>(value))};
    return nfs_mention(value, line);
}

StatusMention vix_mention(long long value, const std::string &) {
    return {"VIX", value, vix_error_name(static_cast<VixError>(value))};
}

} // namespace

std::vector<StatusMention> status_mentions(const std::string &line) {
    std::vector<Found> found;
    find_all(line, "RPC status ", &found, rpc_mention, Skip::Nothing);
    find_all(line, "NFS status ", &found, nfs_mention, Skip::Nothing);
    /* (RPC=0 NFS=2): no RPC failure; NFS=-1 after an RPC failure: none */
    find_all(line, "(RPC=", &found, rpc_mention, Skip::Zero);
    find_all(line, " NFS=", &found, nfs_or_mount_mention, Skip::NotPositive);
    find_all(line, "with result ", &found, vix_mention, Skip::Nothing);
    find_all(line, "with ret ", &found, vix_mention, Skip::Nothing);
    std::vector<StatusMention> mentions;
    while (!found.empty()) {
        size_t first = 0;
        // Takes the leftmost remaining hit each round: hits at 40, 12 and 30 come out as 12, 30,
        // 40.
        for (size_t i = 1; i < found.size(); i++)
            if (found[i].at < found[first].at)
                first = i;
        mentions.push_back(found[first].mention);
        found.erase(found.begin() + static_cast<long>(first));
    }
    return mentions;
}

std::string mentions_text(const std::vector<StatusMention> &mentions) {
    if (mentions.empty())
        return "";
    std::string text = "[";
    for (const StatusMention &m : mentions) {
        // A size above 1 means a mention already follows the bracket, so the separator is due.
        if (text.size() > 1)
            text += ", ";
        text += m.kind + " " + std::to_string(m.number) + " = " + m.name;
    }
    return text + "]";
}

} // namespace veltra_host
