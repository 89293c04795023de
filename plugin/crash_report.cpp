/* SIGSEGV report through the host's warning log: the signal information,
 * the general registers of the interrupted context and a frame-pointer
 * stack trace, then the process ends at once. The plug-in lives in the
 * host's process, so this report is all the host's log keeps of a fault. */
#include <dlfcn.h>
#include <pthread.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include "pluginInt.h"

#define BACKTRACE_ENTRIES 20
#define COMMAND_SIZE 256

/* A test program linked at the classic fixed address: only its return
 * addresses are handed to addr2line. */
#define EXECUTABLE_FIRST_ADDRESS 0x400001UL
#define EXECUTABLE_LAST_ADDRESS (0x400001UL + 0x1FFFEUL)

static const char *const segv_code_names[] = {"", "SEGV_MAPERR", "SEGV_ACCERR"};

static const char *segv_code_name(int code) {
    if (code < 0 || code >= (int)(sizeof segv_code_names / sizeof segv_code_names[0]))
        return "";
    return segv_code_names[code];
}

static void run_addr2line(void **addresses, int count) {
    char command[COMMAND_SIZE];
    for (int i = 0; i < count; i++) {
        unsigned long address = (unsigned long)addresses[i];
        if (address < EXECUTABLE_FIRST_ADDRESS || address > EXECUTABLE_LAST_ADDRESS)
            continue;
        snprintf(command, sizeof command, "addr2line %p -f -e tests", addresses[i]);
        if (system(command) < 0)
            Warning("VeltraQZNasPlugin: Failed to execute %s", command);
    }
}

struct stack_bounds {
    uintptr_t low, high;
};

static bool thread_stack(stack_bounds *bounds) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return false;
    void *base = nullptr;
    size_t size = 0;
    bool ok = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    bounds->low = (uintptr_t)base;
    bounds->high = (uintptr_t)base + size;
    return ok;
}

/* Code built without frame pointers leaves anything in the register; a
 * fault in the handler would end the process without a report. A frame is
 * followed only when it lies, aligned, in this thread's stack above the
 * one before it. */
static bool frame_in_stack(void **bp, uintptr_t floor, const stack_bounds &stack) {
    uintptr_t at = (uintptr_t)bp;
    return at % sizeof(void *) == 0 && at >= floor && at >= stack.low &&
           at + 2 * sizeof(void *) <= stack.high;
}

/* Follows the saved frame pointers from the interrupted frame up to main,
 * naming each return address through the dynamic linker. */
static void walk_frames(void *ip, void **bp, uintptr_t sp) {
    stack_bounds stack;
    if (!thread_stack(&stack))
        stack = {0, 0}; /* nothing can be followed */
    uintptr_t floor = sp;
    int frame = 0;
    while (bp != nullptr && ip != nullptr) {
        Dl_info dlinfo;
        if (dladdr(ip, &dlinfo) == 0)
            break;
        const char *symname = dlinfo.dli_sname;
        Warning("VeltraQZNasPlugin: % 2d: %p <%s+%lu> (%s)", ++frame, ip, symname,
                (unsigned long)ip - (unsigned long)dlinfo.dli_saddr, dlinfo.dli_fname);
        if (symname != nullptr && strcmp(symname, "main") == 0)
            break;
        if (!frame_in_stack(bp, floor, stack))
            break;
        floor = (uintptr_t)(bp + 2);
        ip = bp[1];
        bp = (void **)bp[0];
    }
}

void signal_segv(int signum, siginfo_t *info, void *ptr) {
    ucontext_t *context = (ucontext_t *)ptr;

    Warning("VeltraQZNasPlugin: Segmentation Fault!");
    Warning("VeltraQZNasPlugin: info.si_signo = %d", signum);
    Warning("VeltraQZNasPlugin: info.si_errno = %d", info->si_errno);
    Warning("VeltraQZNasPlugin: info.si_code  = %d (%s)", info->si_code,
            segv_code_name(info->si_code));
    Warning("VeltraQZNasPlugin: info.si_addr  = %p", info->si_addr);
    for (int i = 0; i < NGREG; i++)
        Warning("VeltraQZNasPlugin: reg[%02d]       = 0x%016lx", i,
                (unsigned long)context->uc_mcontext.gregs[i]);

    void *ip = (void *)context->uc_mcontext.gregs[REG_RIP];
    void **bp = (void **)context->uc_mcontext.gregs[REG_RBP];

    void **addresses = (void **)malloc(BACKTRACE_ENTRIES * sizeof(void *));
    if (addresses != nullptr)
        run_addr2line(addresses, backtrace(addresses, BACKTRACE_ENTRIES));

    Warning("VeltraQZNasPlugin: Stack trace:");
    walk_frames(ip, bp, (uintptr_t)context->uc_mcontext.gregs[REG_RSP]);
    Warning("VeltraQZNasPlugin: End of stack trace.");

    free(addresses);
    _exit(-1);
}
