/* The system calls of a kestro run without kestro, for bench/kestro_bench.sh.
 *
 *   kestro_syscalls REPLY WPFILE EXCHANGES
 *
 * A static C program that makes the calls a kestro run makes (as strace
 * shows them), in the same order and with nothing in between: the stale
 * reply file REPLY deleted, KESTRO.CFG read, the free memory asked for
 * (sysinfo, getrlimit), the answer table looked for, EXCHANGES SAM
 * exchanges on $SAMAPI_DIR/samapi-99.sock (each its own connection, made as
 * kestro's transport makes them; status requests), the White Pages file
 * WPFILE read whole ("-" for none), and the reply written at once. Set beside the floor, its time is what those calls cost on
 * this machine: a bound that no implementation making them can beat. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>

static char g_buffer[32768];

static void ReadWhole(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, g_buffer, sizeof g_buffer) > 0) {
  }
  close(fd);
}

/* One exchange, the way kestro's transport makes it. */
static void Exchange(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(dir) + sizeof "/samapi-99.sock" > sizeof address.sun_path) return;
  strcpy(address.sun_path, dir);
  strcat(address.sun_path, "/samapi-99.sock");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  unsigned char frame[107] = {0x01, 0x99, 1, 0, 0x03, 100, 0};
  memset(frame + 7, ' ', 100);
  char answer[102];
  size_t got = 0;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) == 0 &&
      send(fd, frame, sizeof frame, MSG_NOSIGNAL) == (ssize_t)sizeof frame) {
    int retries = 64; /* as kestro asks again before it sleeps in poll */
    while (got < sizeof answer) {
      const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
      if (n > 0) {
        got += (size_t)n;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
      if (retries-- > 0) continue;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
    }
  }
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* reply = argv[1];
  const char* wpFile = argv[2];
  const int exchanges = atoi(argv[3]);
  const char* dir = getenv("SAMAPI_DIR");
  struct stat st;
  if (stat(reply, &st) == 0) unlink(reply);
  ReadWhole("KESTRO.CFG");
  struct sysinfo memory;
  sysinfo(&memory);
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  if (dir != NULL) {
    char table[4096];
    if (strlen(dir) + sizeof "/samapi-99.table" <= sizeof table) {
      strcpy(table, dir);
      strcat(table, "/samapi-99.table");
      const int fd = open(table, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  }
  for (int i = 0; i < exchanges && dir != NULL; ++i) Exchange(dir);
  if (strcmp(wpFile, "-") != 0) ReadWhole(wpFile);
  const int fd = open(reply, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return 1;
  static const char kText[] = "Wpage data\r\n==========\r\n";
  if (write(fd, kText, sizeof kText - 1) < 0) return 1;
  close(fd);
  return 0;
}
