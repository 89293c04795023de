/* Where the two sides of a measurement run: the client (this process) and
 * the simulator on fixed CPUs that they do not share, so that every round
 * trip crosses between the same two CPUs and neither side waits for the
 * other to be scheduled. */
#ifndef VELTRA_BENCH_CPU_PLAN_H
#define VELTRA_BENCH_CPU_PLAN_H

#include <sys/types.h>

#include <string>
#include <vector>

struct CpuPlan {
    /* False when this process may run on one CPU only: nothing is pinned
     * and the figures are reported as unreliable. */
    bool pinned = false;
    /* The latency runs: one client thread and the simulator, one CPU each. */
    int clientCpu = -1;
    int arrayCpu = -1;
    /* The scaling runs: disjoint sets (clientCpu and arrayCpu among them). */
    std::vector<int> clientSet;
    std::vector<int> arraySet;
};

/* From the CPUs this process may use: the first one is left to the rest of
 * the machine when there are three or more, the others are split in two
 * halves. clientCpus / arrayCpus ("2,3" or "4-7"; empty: chosen) override
 * the choice. False with *error on an unusable list. */
bool plan_cpus(const std::string &clientCpus, const std::string &arrayCpus, CpuPlan *plan,
               std::string *error);

/* Pins the calling thread to cpus (nothing when the list is empty). */
bool pin_this_thread(const std::vector<int> &cpus);
/* Pins every thread of process pid; threads it starts later inherit it from
 * their creator. */
bool pin_process(pid_t pid, const std::vector<int> &cpus);
/* Pins the threads of process pid one CPU each, round-robin over cpus in
 * the order the threads were made. */
bool spread_process(pid_t pid, const std::vector<int> &cpus);

/* "3" or "1-7" or "1,4,5". */
std::string cpu_list_text(const std::vector<int> &cpus);

#endif
