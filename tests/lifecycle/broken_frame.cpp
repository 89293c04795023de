/* Built without frame pointers (see CMakeLists.txt), as code the plug-in
 * cannot choose often is: the register then holds anything. Here it holds
 * an aligned address that is no frame when the fault comes. The compiler
 * saves and restores the register and says so in the unwind tables, as
 * such code does. */
extern "C" __attribute__((noinline)) void crash_with_broken_frame_chain(volatile char *target) {
    asm volatile("movq $0x10000, %%rbp\n\tmovb $1, (%0)" : : "r"(target) : "memory", "rbp");
}
