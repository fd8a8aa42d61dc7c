// The floor under a listing: the bare cost of reading every record file of a directory once
// (opendir, openat, one read, close; nothing decoded, nothing written), on one thread and on
// several threads at once, each thread reading the whole directory.
//
// Usage: floor DIR THREADS SECONDS
// Prints one line: "passes=P seconds=S us_per_pass=U files=F bytes=B"; with THREADS > 1 the
// passes are counted over all threads together, so us_per_pass is wall time per pass of the
// whole group.
//
// Usage: floor DIR sync SECONDS
// The floor under a creation's two durable writes: a file the size of an average record
// written to a temporary name, fsync'd, renamed over its target and the directory fsync'd,
// twice (the record and the interface file). Prints "pairs=P seconds=S us_per_pair=U
// bytes=B"; the files (".floor-sync*") are removed afterwards.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* dir_path;
static double run_seconds;
static atomic_long total_passes;
static long files_per_pass;
static long bytes_per_pass;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One pass: every client record (every entry but server.json and the interface file), read whole into one reused buffer.
static long read_all(char* buffer, size_t size, long* bytes) {
  DIR* dir = opendir(dir_path);
  if (dir == NULL) {
    perror("opendir");
    exit(1);
  }
  const int dfd = dirfd(dir);
  long files = 0;
  *bytes = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.' || strcmp(entry->d_name, "server.json") == 0 ||
        strstr(entry->d_name, ".conf") != NULL) {
      continue;
    }
    const int fd = openat(dfd, entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buffer, size);
    close(fd);
    if (n > 0) *bytes += n;
    ++files;
  }
  closedir(dir);
  return files;
}

static void* worker(void* unused) {
  (void)unused;
  enum { kBuffer = 1 << 20 };
  char* buffer = malloc(kBuffer);
  long bytes = 0;
  const double end = now() + run_seconds;
  long passes = 0;
  do {
    files_per_pass = read_all(buffer, kBuffer, &bytes);
    bytes_per_pass = bytes;
    ++passes;
  } while (now() < end);
  atomic_fetch_add(&total_passes, passes);
  free(buffer);
  return NULL;
}

// One durable replacement of DIR/.floor-sync-N by `size` bytes.
static void write_durably(int dfd, int n, const char* buffer, size_t size) {
  char temp[64], target[64];
  snprintf(temp, sizeof temp, ".floor-sync-%d.tmp", n);
  snprintf(target, sizeof target, ".floor-sync-%d", n);
  const int fd = openat(dfd, temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, buffer, size) != (ssize_t)size || fsync(fd) != 0 || close(fd) != 0 ||
      renameat(dfd, temp, dfd, target) != 0 || fsync(dfd) != 0) {
    perror("floor sync");
    exit(1);
  }
}

static int measure_sync(double seconds) {
  char* buffer = malloc(1 << 20);
  long bytes = 0;
  const long files = read_all(buffer, 1 << 20, &bytes);
  const size_t size = files > 0 ? (size_t)(bytes / files) : 600;
  memset(buffer, 'x', size);
  const int dfd = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    perror("open");
    return 1;
  }
  const double start = now();
  long pairs = 0;
  do {
    write_durably(dfd, 0, buffer, size);
    write_durably(dfd, 1, buffer, size);
    ++pairs;
  } while (now() < start + seconds);
  const double elapsed = now() - start;
  unlinkat(dfd, ".floor-sync-0", 0);
  unlinkat(dfd, ".floor-sync-1", 0);
  close(dfd);
  printf("pairs=%ld seconds=%.6f us_per_pair=%.3f bytes=%zu\n", pairs, elapsed,
         elapsed * 1e6 / (double)pairs, size);
  free(buffer);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[2], "sync") == 0) {
    dir_path = argv[1];
    return measure_sync(atof(argv[3]));
  }
  if (argc != 4) {
    fprintf(stderr, "usage: floor DIR THREADS SECONDS\n");
    return 2;
  }
  dir_path = argv[1];
  const int threads = atoi(argv[2]);
  run_seconds = atof(argv[3]);
  if (threads < 1 || threads > 1024 || run_seconds <= 0) {
    fprintf(stderr, "floor: bad THREADS or SECONDS\n");
    return 2;
  }
  // One pass first, so the page cache is warm as it is for the server.
  {
    char* buffer = malloc(1 << 20);
    long bytes;
    read_all(buffer, 1 << 20, &bytes);
    free(buffer);
  }
  pthread_t* ids = calloc((size_t)threads, sizeof(pthread_t));
  const double start = now();
  for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, worker, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  const double elapsed = now() - start;
  const long passes = atomic_load(&total_passes);
  printf("passes=%ld seconds=%.6f us_per_pass=%.3f files=%ld bytes=%ld\n", passes, elapsed,
         elapsed * 1e6 / (double)passes, files_per_pass, bytes_per_pass);
  free(ids);
  return 0;
}
