/* Loads the plug-in, initialises it with callbacks that write every line
 * to stdout ("warning|TEXT"), then faults the way argv[2] asks:
 *   unmapped  write to an address with nothing mapped (SEGV_MAPERR)
 *   readonly  write to a read-only page (SEGV_ACCERR)
 *   kill      SIGSEGV sent with kill, as from another process (SI_USER)
 *   sigqueue  SIGSEGV queued with rt_sigqueueinfo (SI_QUEUE)
 *   badframe  write to an unmapped address with the frame-pointer register
 *             holding an aligned address outside the stack
 * Before faulting it writes "child|target=ADDRESS" (the address written to,
 * or (nil)). The plug-in's crash report ends the process. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "loader.h"

namespace {

void write_line(const char *level, const char *fmt, va_list args) {
    char buffer[2048];
    int used = snprintf(buffer, sizeof buffer, "%s|", level);
    int n = vsnprintf(buffer + used, sizeof buffer - used - 1, fmt, args);
    if (n < 0)
        return;
    used += n < (int)(sizeof buffer - used - 8) ? n : (int)(sizeof buffer - used - 8);
    /* One line of output per call; a line end of the plug-in's own shows as
     * "<LF>", so that the test sees it (the report's lines have none). */
    if (buffer[used - 1] == '\n')
        used += snprintf(buffer + used - 1, 6, "<LF>") - 1;
    buffer[used++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, buffer, used);
    (void)ignored;
}

void log_line(const char *fmt, va_list args) {
    write_line("log", fmt, args);
}
void warning_line(const char *fmt, va_list args) {
    write_line("warning", fmt, args);
}
void panic_line(const char *fmt, va_list args) {
    write_line("panic", fmt, args);
}

void say(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    write_line("child", fmt, args);
    va_end(args);
}

} // namespace

/* Named in the stack trace: exported (the program is linked with
 * -rdynamic) and never inlined. Each writes its line before faulting, so
 * its frame is set up when the fault comes: the frame walk starts from a
 * complete chain. */
extern "C" __attribute__((noinline)) void crash_write_to(volatile char *target) {
    say("target=%p", (void *)target);
    *target = 1;
    say("survived");
}

/* The raw system calls, so that no libc code between here and the kernel
 * reuses the frame-pointer register. */
extern "C" __attribute__((noinline)) void crash_send_signal(bool queued) {
    say("target=%p", nullptr);
    if (queued) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        info.si_signo = SIGSEGV;
        info.si_code = SI_QUEUE;
        info.si_pid = getpid();
        info.si_uid = getuid();
        syscall(SYS_rt_sigqueueinfo, getpid(), SIGSEGV, &info);
    } else {
        syscall(SYS_kill, getpid(), SIGSEGV);
    }
    say("survived");
}

/* In broken_frame.cpp: faults with the frame-pointer register holding no
 * frame. */
extern "C" void crash_with_broken_frame_chain(volatile char *target);

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: crash_child PLUGIN_SO unmapped|readonly|kill|sigqueue|badframe\n");
        return 2;
    }
    std::string error;
    auto plugin = veltra_host::PluginLibrary::Load(argv[1], &error);
    if (plugin == nullptr) {
        fprintf(stderr, "crash_child: %s\n", error.c_str());
        return 2;
    }
    if (plugin->descriptor().Init(log_line, warning_line, panic_line) != VIX_OK) {
        fprintf(stderr, "crash_child: Init failed\n");
        return 2;
    }

    const long page = sysconf(_SC_PAGESIZE);
    const std::string mode = argv[2];
    if (mode == "unmapped" || mode == "readonly") {
        void *area = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED)
            return 2;
        if (mode == "unmapped")
            munmap(area, page); /* nothing is mapped there any more */
        crash_write_to(static_cast<volatile char *>(area));
    } else if (mode == "badframe") {
        void *area = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED)
            return 2;
        munmap(area, page);
        say("target=%p", area);
        crash_with_broken_frame_chain(static_cast<volatile char *>(area));
    } else if (mode == "kill" || mode == "sigqueue") {
        crash_send_signal(mode == "sigqueue");
    } else {
        fprintf(stderr, "crash_child: unknown mode %s\n", argv[2]);
        return 2;
    }
    return 3;
}
