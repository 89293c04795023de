/* Calls in flight together as fibers of one thread. The transport
 * target's calls hand over to each other through the transport's locks and
 * conditions several times per input; as threads, each hand-over is a
 * switch of the kernel's (several microseconds on one CPU, tens when the
 * thread woken sleeps on another), several times what the rest of an input
 * costs. As fibers, a hand-over is a switch of contexts in the process.
 *
 * The link wraps the lock and condition calls of the code linked into the
 * target (the transport's and the target's own, not the shared
 * libraries'); outside run_as_fibers they are the system's:
 *  - a condition wait on a fiber gives the mutex up and lets the other
 *    fibers run until a signal or broadcast of that condition (either wakes
 *    every fiber waiting on it: a spurious wake-up, which every waiter
 *    allows for);
 *  - when every fiber left waits, the one whose deadline comes first finds
 *    its time up, as it would after waiting that long; with no deadline at
 *    all the fibers are stuck, as threads would be, and the run stops;
 *  - a lock held by another fiber lets the others run until it is free.
 * Fibers switch only where they wait or yield, so the order of a run
 * follows from its input. */
#include "call_fibers.h"

#include <errno.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t *m);
int __real_pthread_cond_signal(pthread_cond_t *c);
int __real_pthread_cond_broadcast(pthread_cond_t *c);
int __real_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int __real_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *at);
int __real_pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clock,
                                  const struct timespec *at);
int __wrap_pthread_mutex_lock(pthread_mutex_t *m);
}

/* Switching stacks: on x86-64 the callee-saved registers and the stack
 * pointer, nothing more (the library's swapcontext also sets the signal
 * mask, a system call, and the sanitizer's interception of it clears the
 * shadow of the whole stack it enters, at every switch). A fiber's first
 * switch enters fiber_entry. */
#if defined(__x86_64__)
extern "C" void veltra_fiber_switch(void **saveSp, void *toSp);
asm(R"(
    .text
    .globl veltra_fiber_switch
    .type veltra_fiber_switch,@function
veltra_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size veltra_fiber_switch, .-veltra_fiber_switch
)");

struct Context {
    void *sp = nullptr;
};

void start_context(Context *c, char *stack, size_t size, void (*entry)()) {
    uintptr_t top = ((uintptr_t)stack + size) & ~(uintptr_t)15;
    void **sp = (void **)top;
    *--sp = nullptr;       /* entry's return address: it never returns */
    *--sp = (void *)entry; /* where the first switch returns to */
    for (int i = 0; i < 6; i++)
        *--sp = nullptr; /* rbp, rbx, r12 to r15 */
    c->sp = sp;
}

void switch_context(Context *from, Context *to) {
    veltra_fiber_switch(&from->sp, to->sp);
}
#else
struct Context {
    ucontext_t uc;
};

void start_context(Context *c, char *stack, size_t size, void (*entry)()) {
    getcontext(&c->uc);
    c->uc.uc_stack.ss_sp = stack;
    c->uc.uc_stack.ss_size = size;
    c->uc.uc_link = nullptr;
    makecontext(&c->uc, entry, 0);
}

void switch_context(Context *from, Context *to) {
    swapcontext(&from->uc, &to->uc);
}
#endif

namespace {

/* The sanitizer's frames are large; the transport's calls are not deep. */
constexpr size_t STACK_SIZE = 256 * 1024;
/* Consecutive wake-ups of fibers stuck without a deadline before the run
 * is taken for a hang. */
constexpr int STUCK_LIMIT = 1000;

enum class State { Runnable, Waiting, Done };

struct Fiber {
    Context context;
    char *stack = nullptr;
    void *fakeStack = nullptr;
    State state = State::Done;
    const void *waitingOn = nullptr; /* the condition, or null */
    int64_t deadline = INT64_MAX;    /* monotonic, ns */
    bool timedOut = false;
};

struct Scheduler {
    bool active = false;
    pthread_t owner;
    Context mainContext;
    void *mainFakeStack = nullptr;
    const void *mainStackBottom = nullptr;
    size_t mainStackSize = 0;
    Fiber fibers[MAX_FIBERS];
    int count = 0;
    int current = -1;
    void (*fn)(int, void *) = nullptr;
    void *arg = nullptr;
};
Scheduler gScheduler;

int64_t now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool on_fiber() {
    return gScheduler.active && gScheduler.current >= 0 &&
           pthread_equal(gScheduler.owner, pthread_self());
}

/* From the running fiber back to the scheduler; ending: it does not come
 * back. */
void to_scheduler(bool ending) {
    Scheduler &s = gScheduler;
    Fiber &f = s.fibers[s.current];
    __sanitizer_start_switch_fiber(ending ? nullptr : &f.fakeStack, s.mainStackBottom,
                                   s.mainStackSize);
    switch_context(&f.context, &s.mainContext);
    __sanitizer_finish_switch_fiber(f.fakeStack, &s.mainStackBottom, &s.mainStackSize);
}

void fiber_main() {
    Scheduler &s = gScheduler;
    __sanitizer_finish_switch_fiber(nullptr, &s.mainStackBottom, &s.mainStackSize);
    int index = s.current;
    s.fn(index, s.arg);
    s.fibers[index].state = State::Done;
    to_scheduler(true);
}

void switch_to(int index) {
    Scheduler &s = gScheduler;
    Fiber &f = s.fibers[index];
    s.current = index;
    __sanitizer_start_switch_fiber(&s.mainFakeStack, f.stack, STACK_SIZE);
    switch_context(&s.mainContext, &f.context);
    __sanitizer_finish_switch_fiber(s.mainFakeStack, nullptr, nullptr);
    s.current = -1;
}

/* The next fiber to run after the one at last: the next that can run, in
 * turn; when all wait, the first deadline's (its time up). -1: all done. */
int next_fiber(int last, int *stuck) {
    Scheduler &s = gScheduler;
    for (int k = 1; k <= s.count; k++) {
        int i = (last + k) % s.count;
        if (s.fibers[i].state == State::Runnable) {
            *stuck = 0;
            return i;
        }
    }
    int first = -1;
    for (int i = 0; i < s.count; i++)
        if (s.fibers[i].state == State::Waiting &&
            (first < 0 || s.fibers[i].deadline < s.fibers[first].deadline))
            first = i;
    if (first < 0)
        return -1;
    Fiber &f = s.fibers[first];
    if (f.deadline == INT64_MAX) {
        if (++*stuck > STUCK_LIMIT) {
            fprintf(stderr, "calls in flight together wait for each other without end\n");
            abort();
        }
    } else {
        f.timedOut = true;
    }
    f.state = State::Runnable;
    return first;
}

/* On a fiber, under m: waits for a signal of c, or for deadline (monotonic
 * ns) when every fiber waits. */
int fiber_wait(const void *c, pthread_mutex_t *m, int64_t deadline) {
    Scheduler &s = gScheduler;
    Fiber &f = s.fibers[s.current];
    f.state = State::Waiting;
    f.waitingOn = c;
    f.deadline = deadline;
    f.timedOut = false;
    pthread_mutex_unlock(m);
    to_scheduler(false);
    f.waitingOn = nullptr;
    __wrap_pthread_mutex_lock(m);
    return f.timedOut ? ETIMEDOUT : 0;
}

void wake_waiters(const void *c) {
    Scheduler &s = gScheduler;
    for (int i = 0; i < s.count; i++)
        if (s.fibers[i].state == State::Waiting && s.fibers[i].waitingOn == c)
            s.fibers[i].state = State::Runnable;
}

/* A wait's deadline on the monotonic clock (ns). One given on that clock
 * is taken as it is: no clock is read, and waits given the same deadline
 * compare equal (the first fiber's time comes up first). */
int64_t monotonic_deadline(clockid_t clock, const struct timespec *at) {
    int64_t when = (int64_t)at->tv_sec * 1000000000 + at->tv_nsec;
    if (clock == CLOCK_MONOTONIC)
        return when < INT64_MAX ? when : INT64_MAX - 1;
    int64_t left = when - now_ns(clock);
    int64_t now = now_ns(CLOCK_MONOTONIC);
    return left <= 0 ? now : left > INT64_MAX - now ? INT64_MAX - 1 : now + left;
}

} // namespace

void run_as_fibers(int n, void (*fn)(int, void *), void *arg) {
    Scheduler &s = gScheduler;
    if (n > MAX_FIBERS)
        n = MAX_FIBERS;
    for (int i = 0; i < n; i++) {
        Fiber &f = s.fibers[i];
        if (f.stack == nullptr) {
            void *p = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (p == MAP_FAILED) {
                perror("fiber stack");
                abort();
            }
            f.stack = (char *)p;
        }
        start_context(&f.context, f.stack, STACK_SIZE, fiber_main);
        f.state = State::Runnable;
        f.waitingOn = nullptr;
        f.fakeStack = nullptr;
    }
    s.count = n;
    s.fn = fn;
    s.arg = arg;
    s.owner = pthread_self();
    s.active = true;
    int stuck = 0;
    for (int i = next_fiber(n - 1, &stuck); i >= 0; i = next_fiber(i, &stuck))
        switch_to(i);
    s.active = false;
    s.count = 0;
}

int current_fiber() {
    return on_fiber() ? gScheduler.current : -1;
}

void fiber_yield() {
    if (!on_fiber())
        return;
    /* With no other fiber that can run, the scheduler would pick this one
     * again: it goes on without the two switches. */
    Scheduler &s = gScheduler;
    for (int i = 0; i < s.count; i++)
        if (i != s.current && s.fibers[i].state == State::Runnable) {
            to_scheduler(false);
            return;
        }
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t *m) {
    if (!on_fiber())
        return __real_pthread_mutex_lock(m);
    while (pthread_mutex_trylock(m) != 0)
        to_scheduler(false); /* held by a fiber waiting elsewhere */
    return 0;
}

extern "C" int __wrap_pthread_cond_signal(pthread_cond_t *c) {
    if (on_fiber())
        wake_waiters(c);
    return __real_pthread_cond_signal(c);
}

extern "C" int __wrap_pthread_cond_broadcast(pthread_cond_t *c) {
    if (on_fiber())
        wake_waiters(c);
    return __real_pthread_cond_broadcast(c);
}

extern "C" int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m) {
    if (!on_fiber())
        return __real_pthread_cond_wait(c, m);
    return fiber_wait(c, m, INT64_MAX);
}

extern "C" int __wrap_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m,
                                             const struct timespec *at) {
    if (!on_fiber())
        return __real_pthread_cond_timedwait(c, m, at);
    return fiber_wait(c, m, monotonic_deadline(CLOCK_REALTIME, at));
}

extern "C" int __wrap_pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clock,
                                             const struct timespec *at) {
    if (!on_fiber())
        return __real_pthread_cond_clockwait(c, m, clock, at);
    return fiber_wait(c, m, monotonic_deadline(clock, at));
}
