/*
 * Splits the CPUs between the client and the simulator and applies the split through Linux thread
 * affinity. Planning only computes: lists given by the caller are parsed first, a missing side is
 * filled from the CPUs the process may use, and the result is checked for overlap. The pinning
 * functions take any CPU list, treat an empty one as nothing to do, and reach another process's
 * threads through /proc.
 */
#include "cpu_plan.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// The result ascends. It is empty when the affinity query fails, which plan_cpus treats like
// having a single CPU.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    return cpus;
}

/* "1,3-5" -> {1, 3, 4, 5}; false on anything else. */
bool parseCpuList(const std::string &text, std::vector<int> *cpus) {
    cpus->clear();
    const char *p = text.c_str();
    while (*p != '\0') {
        char *end = nullptr;
        long first = strtol(p, &end, 10);
        // end == p means that no number was there. A number too large for long comes back as
        // LONG_MAX and falls to the CPU_SETSIZE test.
        if (end == p || first < 0 || first >= CPU_SETSIZE)
            return false;
        long last = first;
        p = end;
        if (*p == '-') {
            last = strtol(p + 1, &end, 10);
            if (end == p + 1 || last < first || last >= CPU_SETSIZE)
                return false;
            p = end;
        }
        for (long c = first; c <= last; c++)
            cpus->push_back((int)c);
        if (*p == ',')
            p++;
        else if (*p != '\0')
            return false;
    }
    // plan_cpus takes front() as the lowest CPU and cpu_list_text joins neighbours, so the list
    // must ascend without duplicates: "4,2-4" becomes {2, 3, 4}.
    std::sort(cpus->begin(), cpus->end());
    cpus->erase(std::unique(cpus->begin(), cpus->end()), cpus->end());
    return !cpus->empty();
}

bool toSet(const std::vector<int> &cpus, cpu_set_t *set) {
    CPU_ZERO(set);
    for (int c : cpus) {
        if (c < 0 || c >= CPU_SETSIZE)
            return false;
        CPU_SET(c, set);
    }
    return true;
}

} // namespace

bool plan_cpus(const std::string &clientCpus, const std::string &arrayCpus, CpuPlan *plan,
               std::string *error) {
    std::vector<int> allowed = allowedCpus();
    *plan = CpuPlan();
    if (!clientCpus.empty() && !parseCpuList(clientCpus, &plan->clientSet)) {
        *error = "bad client CPU list " + clientCpus;
        return false;
    }
    if (!arrayCpus.empty() && !parseCpuList(arrayCpus, &plan->arraySet)) {
        *error = "bad simulator CPU list " + arrayCpus;
        return false;
    }
    if (plan->clientSet.empty() || plan->arraySet.empty()) {
        if (allowed.size() < 2)
            return true; /* one CPU: nothing to pin */
        // With CPUs 0-7, usable is 1-7 and half is 4: the client gets {1, 2, 3, 4}, the simulator
        // {5, 6, 7}. With CPUs 0-1 nothing is left out and each side gets one. usable holds at
        // least two, so neither half is empty.
        std::vector<int> usable(allowed.begin() + (allowed.size() >= 3 ? 1 : 0), allowed.end());
        size_t half = (usable.size() + 1) / 2;
        if (plan->clientSet.empty())
            plan->clientSet.assign(usable.begin(), usable.begin() + (long)half);
        if (plan->arraySet.empty())
            plan->arraySet.assign(usable.begin() + (long)half, usable.end());
    }
    for (int c : plan->clientSet) {
        if (std::find(plan->arraySet.begin(), plan->arraySet.end(), c) != plan->arraySet.end()) {
            *error = "client and simulator CPUs overlap (CPU " + std::to_string(c) + ")";
            return false;
        }
        if (std::find(allowed.begin(), allowed.end(), c) == allowed.end()) {
            *error = "CPU " + std::to_string(c) + " is not available to this process";
            return false;
        }
    }
    // Both sets hold at least one CPU here, parsed or taken from a half, so front() is valid.
    plan->pinned = true;
    plan->clientCpu = plan->clientSet.front();
    plan->arrayCpu = plan->arraySet.front();
    return true;
}

bool pin_this_thread(const std::vector<int> &cpus) {
    cpu_set_t set;
    if (cpus.empty())
        return true;
    // Thread ID 0 means the calling thread, not the whole process.
    return toSet(cpus, &set) && sched_setaffinity(0, sizeof set, &set) == 0;
}

namespace {

/* The threads of process pid, in the order they were made. */
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return tids;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            tids.push_back((pid_t)atoi(e->d_name));
    }
    closedir(d);
    // readdir promises no order. Thread IDs are handed out upwards until the counter wraps, so
    // sorting them stands for creation order.
    std::sort(tids.begin(), tids.end());
    return tids;
}

/* A thread that ended meanwhile is no failure. */
bool pinThread(pid_t tid, const std::vector<int> &cpus) {
    cpu_set_t set;
    return !toSet(cpus, &set) || sched_setaffinity(tid, sizeof set, &set) == 0 || errno == ESRCH;
}

} // namespace

bool pin_process(pid_t pid, const std::vector<int> &cpus) {
    if (cpus.empty())
        return true;
    std::vector<pid_t> tids = threadsOf(pid);
    // No threads means that the process is gone or its directory could not be read, which counts
    // as failure.
    bool ok = !tids.empty();
    // ok stands on the right of && so that one failed thread does not keep the rest from being
    // pinned.
    for (pid_t tid : tids)
        ok = pinThread(tid, cpus) && ok;
    return ok;
}

bool spread_process(pid_t pid, const std::vector<int> &cpus) {
    if (cpus.empty())
        return true;
    std::vector<pid_t> tids = threadsOf(pid);
    bool ok = !tids.empty();
    // With cpus {4, 5}, three threads get 4, 5 and 4.
    for (size_t i = 0; i < tids.size(); i++)
        ok = pinThread(tids[i], {cpus[i % cpus.size()]}) && ok;
    return ok;
}

// Each pass takes the longest run of consecutive CPUs from i to j: {1, 4, 5} gives "1", then
// ",4-5". An empty list reads "any", as the pinning functions leave the affinity alone for it.
std::string cpu_list_text(const std::vector<int> &cpus) {
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            j++;
        if (!out.empty())
            out += ",";
        out += std::to_string(cpus[i]);
        if (j > i)
            out += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out.empty() ? "any" : out;
}
