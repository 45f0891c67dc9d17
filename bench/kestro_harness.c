/* Times whole processes for bench/kestro_bench.sh.
 *
 *   kestro_harness pair RUNS FLOOR PROGRAM [ARG...]
 *       RUNS pairs: one start of FLOOR and one of PROGRAM ARG..., the order
 *       alternating from pair to pair, after RUNS/10 (at least 5) unmeasured
 *       pairs.
 *   kestro_harness ab RUNS PROGRAM_A PROGRAM_B [ARG...]
 *       As pair, with PROGRAM_A in the floor's place and given the same
 *       arguments: for comparing two builds.
 *   kestro_harness rss PROGRAM [ARG...]
 *       One untimed run of PROGRAM, stopped by ptrace at its exit to read
 *       its peak resident set (VmHWM) before the kernel takes its memory;
 *       prints rss_kb=N. Unlike ru_maxrss, this counts none of the
 *       harness's pages.
 *   kestro_harness burst RUNS FLOOR PROGRAM TAILS
 *       RUNS pairs of bursts: one process for each line of the file TAILS
 *       (the line is its only argument), all started back to back and then
 *       waited for; the same number of FLOOR starts in the other half of
 *       the pair. A figure is the wall time from the first start to the
 *       last exit.
 *
 * Prints one line of key=value figures: the medians of the floor's and the
 * program's times in microseconds, the median of the per-pair ratios with
 * its quartiles, and the peak resident set of each (the largest ru_maxrss
 * of any of its processes, in KiB). Standard input, output and error of the
 * processes are /dev/null; the environment and the working directory are
 * the harness's own. Any process that exits other than with status 0 ends
 * the harness with status 1.
 *
 * Kept small and static on purpose: a child's ru_maxrss counts the pages it
 * had before its exec, which are the harness's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxRuns = 100000, kMaxBurst = 1024, kMaxLine = 512 };

static int g_null = -1;

static long long NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static pid_t Spawn(char* const* argv) {
  const pid_t pid = vfork();
  if (pid == 0) {
    dup2(g_null, 0);
    dup2(g_null, 1);
    dup2(g_null, 2);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  if (pid < 0) {
    perror("kestro_harness: vfork");
    exit(1);
  }
  return pid;
}

/* CPU time (user and system) of the processes reaped so far, in ns. */
static long long g_cpuNs = 0;

static void Reap(pid_t pid, long* peakKb) {
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("kestro_harness: wait4");
    exit(1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "kestro_harness: a process ended with status %d\n", status);
    exit(1);
  }
  if (usage.ru_maxrss > *peakKb) *peakKb = usage.ru_maxrss;
  g_cpuNs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
}

/* The wall time of `count` processes started back to back, in ns. */
static long long TimeProcesses(char* const* const* argvs, int count, long* peakKb) {
  static pid_t pids[kMaxBurst];
  const long long start = NowNs();
  for (int i = 0; i < count; ++i) pids[i] = Spawn(argvs[i]);
  for (int i = 0; i < count; ++i) Reap(pids[i], peakKb);
  return NowNs() - start;
}

static int CompareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* The q-quantile of n sorted values, by linear interpolation. */
static double Quantile(const double* sorted, int n, double q) {
  const double at = q * (n - 1);
  const int low = (int)at;
  if (low + 1 >= n) return sorted[n - 1];
  return sorted[low] + (at - low) * (sorted[low + 1] - sorted[low]);
}

static double g_floor[kMaxRuns], g_case[kMaxRuns], g_ratio[kMaxRuns];
static double g_floorCpu[kMaxRuns], g_caseCpu[kMaxRuns];

static void Measure(int runs, char* const* const* floorArgvs, char* const* const* caseArgvs,
                    int count) {
  long floorKb = 0, caseKb = 0;
  const int warmup = runs / 10 > 5 ? runs / 10 : 5;
  for (int i = 0; i < warmup + runs; ++i) {
    long long f, c, fCpu, cCpu;
    if (i % 2 == 0) {
      g_cpuNs = 0;
      f = TimeProcesses(floorArgvs, count, &floorKb);
      fCpu = g_cpuNs;
      g_cpuNs = 0;
      c = TimeProcesses(caseArgvs, count, &caseKb);
      cCpu = g_cpuNs;
    } else {
      g_cpuNs = 0;
      c = TimeProcesses(caseArgvs, count, &caseKb);
      cCpu = g_cpuNs;
      g_cpuNs = 0;
      f = TimeProcesses(floorArgvs, count, &floorKb);
      fCpu = g_cpuNs;
    }
    if (i < warmup) continue;
    const int k = i - warmup;
    g_floor[k] = f / 1000.0;
    g_case[k] = c / 1000.0;
    g_ratio[k] = (double)c / (double)f;
    g_floorCpu[k] = fCpu / 1000.0 / count;
    g_caseCpu[k] = cCpu / 1000.0 / count;
  }
  qsort(g_floor, runs, sizeof g_floor[0], CompareDoubles);
  qsort(g_case, runs, sizeof g_case[0], CompareDoubles);
  qsort(g_ratio, runs, sizeof g_ratio[0], CompareDoubles);
  qsort(g_floorCpu, runs, sizeof g_floorCpu[0], CompareDoubles);
  qsort(g_caseCpu, runs, sizeof g_caseCpu[0], CompareDoubles);
  printf("floor_us=%.1f case_us=%.1f ratio=%.3f ratio_q1=%.3f ratio_q3=%.3f floor_rss_kb=%ld "
         "case_rss_kb=%ld floor_cpu_us=%.1f case_cpu_us=%.1f runs=%d\n",
         Quantile(g_floor, runs, 0.5), Quantile(g_case, runs, 0.5), Quantile(g_ratio, runs, 0.5),
         Quantile(g_ratio, runs, 0.25), Quantile(g_ratio, runs, 0.75), floorKb, caseKb,
         Quantile(g_floorCpu, runs, 0.5), Quantile(g_caseCpu, runs, 0.5), runs);
}

/* VmHWM of a process, in KiB; -1 when unreadable. */
static long PeakKb(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* status = fopen(path, "r");
  if (status == NULL) return -1;
  long kb = -1;
  while (fgets(line, sizeof line, status) != NULL)
    if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
  fclose(status);
  return kb;
}

static int MeasureRss(char* const* argv) {
  const pid_t pid = fork();
  if (pid < 0) {
    perror("kestro_harness: fork");
    return 1;
  }
  if (pid == 0) {
    dup2(g_null, 0);
    dup2(g_null, 1);
    dup2(g_null, 2);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  int status = 0;
  long kb = -1;
  /* Stopped at the exec; then at the exit, where the memory is still there. */
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) goto failed;
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, NULL, NULL);
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) goto failed;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      kb = PeakKb(pid);
      ptrace(PTRACE_CONT, pid, NULL, NULL);
      continue;
    }
    /* Any other stop is a signal for the process: pass it on. */
    ptrace(PTRACE_CONT, pid, NULL, (void*)(long)WSTOPSIG(status));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || kb < 0) goto failed;
  printf("rss_kb=%ld\n", kb);
  return 0;
failed:
  fprintf(stderr, "kestro_harness: no peak resident set for %s\n", argv[0]);
  return 1;
}

static int Usage(void) {
  fputs("usage: kestro_harness pair RUNS FLOOR PROGRAM [ARG...]\n"
        "       kestro_harness ab RUNS PROGRAM_A PROGRAM_B [ARG...]\n"
        "       kestro_harness rss PROGRAM [ARG...]\n"
        "       kestro_harness burst RUNS FLOOR PROGRAM TAILS\n",
        stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "rss") == 0) {
    g_null = open("/dev/null", O_RDWR | O_CLOEXEC);
    return g_null < 0 ? 1 : MeasureRss(argv + 2);
  }
  if (argc < 5) return Usage();
  const int runs = atoi(argv[2]);
  if (runs < 1 || runs > kMaxRuns) return Usage();
  g_null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (g_null < 0) {
    perror("kestro_harness: /dev/null");
    return 1;
  }
  static char* floorArgv[2];
  floorArgv[0] = argv[3];
  if (strcmp(argv[1], "pair") == 0) {
    char* const* floorArgvs[1] = {floorArgv};
    char* const* caseArgvs[1] = {argv + 4};
    Measure(runs, floorArgvs, caseArgvs, 1);
    return 0;
  }
  if (strcmp(argv[1], "ab") == 0) {
    static char* argvA[kMaxLine];
    if (argc - 4 >= kMaxLine) return Usage();
    argvA[0] = argv[3];
    for (int i = 5; i < argc; ++i) argvA[i - 4] = argv[i];
    char* const* floorArgvs[1] = {argvA};
    char* const* caseArgvs[1] = {argv + 4};
    Measure(runs, floorArgvs, caseArgvs, 1);
    return 0;
  }
  if (strcmp(argv[1], "burst") != 0 || argc != 6) return Usage();
  FILE* tails = fopen(argv[5], "r");
  if (tails == NULL) {
    perror(argv[5]);
    return 1;
  }
  static char lines[kMaxBurst][kMaxLine];
  static char* caseArgv[kMaxBurst][3];
  static char* const* caseArgvs[kMaxBurst];
  static char* const* floorArgvs[kMaxBurst];
  int count = 0;
  while (count < kMaxBurst && fgets(lines[count], kMaxLine, tails) != NULL) {
    lines[count][strcspn(lines[count], "\n")] = '\0';
    if (lines[count][0] == '\0') continue;
    caseArgv[count][0] = argv[4];
    caseArgv[count][1] = lines[count];
    caseArgvs[count] = caseArgv[count];
    floorArgvs[count] = floorArgv;
    ++count;
  }
  fclose(tails);
  if (count == 0) return Usage();
  Measure(runs, floorArgvs, caseArgvs, count);
  return 0;
}
