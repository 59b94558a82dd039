// enosys-exec PROGRAM [ARGS...]: runs PROGRAM with a seccomp filter that makes a few newer
// x86-64 system calls fail with ENOSYS, for PROGRAM and everything it starts.
//
// scripts/arm/emulated-board-test.sh puts it in front of proot. Debian's proot 5.1 translates the
// guest's paths only in the calls it knows; these newer ones would reach the host's own files
// (statx, faccessat2, openat2, execveat, fchmodat2) or confuse it (clone3, the new mount API).
// On ENOSYS, glibc and qemu-user fall back to the older calls (fstatat, faccessat, openat,
// execve, fchmodat, clone), which proot does translate. The filter is inherited across fork and
// execve and stacks with proot's own; an errno answer takes precedence over proot's trace.
//
// Built by the script with the host's compiler: cc -O2 -o enosys-exec enosys-exec.c

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#ifndef __x86_64__
#error "enosys-exec filters x86-64 system call numbers: build it on an x86-64 host"
#endif

// x86-64 numbers, spelled out: the host's headers may be older than some of these calls.
static const unsigned int kRefused[] = {
    322,  // execveat
    332,  // statx
    428,  // open_tree
    429,  // move_mount
    430,  // fsopen
    431,  // fsconfig
    432,  // fsmount
    433,  // fspick
    435,  // clone3
    437,  // openat2
    439,  // faccessat2
    442,  // mount_setattr
    452,  // fchmodat2
};
enum { kRefusedCount = sizeof kRefused / sizeof kRefused[0] };

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    // Layout: check the architecture, load the number, one test per refused call, allow.
    struct sock_filter filter[4 + 2 * kRefusedCount + 1];
    size_t n = 0;
    filter[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                               offsetof(struct seccomp_data, arch));
    // Anything but x86-64 (i386 through int 0x80) passes untouched: it is not what qemu uses.
    filter[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 0);
    filter[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                               offsetof(struct seccomp_data, nr));
    filter[n++] = (struct sock_filter)BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~0x40000000u);  // x32 too
    for (size_t i = 0; i < kRefusedCount; ++i) {
        filter[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRefused[i], 0, 1);
        filter[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
    }
    filter[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // Another architecture jumps from the test (index 1) straight to the final ALLOW.
    filter[1].jf = (unsigned char)(n - 1 - 2);

    struct sock_fprog program = {.len = (unsigned short)n, .filter = filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        fprintf(stderr, "enosys-exec: cannot install the seccomp filter: %s\n", strerror(errno));
        return 1;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "enosys-exec: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
