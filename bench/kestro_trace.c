/* Records the code a run executes, for bench/kestro_order.sh.
 *
 *   kestro_trace OUT PROGRAM [ARG...]
 *       Runs PROGRAM ARG... one instruction at a time under ptrace and
 *       appends to OUT the address of each instruction that starts a new
 *       run of 16 bytes, in hexadecimal, one a line, in the order met.
 *       Standard input and output are /dev/null. Exits with the program's
 *       status.
 *
 * Single steps take a few seconds for a run of a million instructions;
 * nothing but the order file is made with it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kestro_trace OUT PROGRAM [ARG...]\n");
    return 2;
  }
  FILE* out = fopen(argv[1], "a");
  if (out == NULL) {
    perror(argv[1]);
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 2;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unsigned long long last = 0;
  while (WIFSTOPPED(status)) {
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) == 0 && (regs.rip >> 4) != (last >> 4)) {
      fprintf(out, "%llx\n", (unsigned long long)regs.rip);
      last = regs.rip;
    }
    if (ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL) != 0) break;
    if (waitpid(pid, &status, 0) != pid) break;
  }
  fclose(out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  fprintf(stderr, "kestro_trace: the program did not exit normally\n");
  return 1;
}
