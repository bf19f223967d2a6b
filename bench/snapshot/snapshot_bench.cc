// Benchmark of the configuration snapshot: the round trip of a store (take,
// then write back at the same paths) against "cp -a" of the same tree, with
// wall time and peak memory of each.
//
//   snapshot_bench ROOT RUNS    the store is ROOT/old/vorn/store
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk/config_snapshot.h"

namespace {

// Each run times a cp of the store, then StoreSnapshot::take, then writeBack at the original
// paths, with ROOT/old renamed to ROOT/aside before the write-back and renamed back after it. The
// copy runs in a child process whose peak memory wait4 reports; the snapshot runs in this process
// and is measured by its own peak. Medians of the times and the peaks go into one table at the
// end. A failed copy, snapshot, rename or write-back ends the program with status 1, leaving the
// directories as they stand.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a command to its end; its peak resident size in KiB. Exits on failure.
long runCommand(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit skips flushing stdio buffers inherited from the
    // parent, and 127 makes the parent report a failure.
    _exit(127);
  }
  int status;
  struct rusage usage;
  // The fork is checked first because wait4 with a pid of -1 would wait for any child.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "snapshot_bench: %s failed\n", args[0].c_str());
    exit(1);
  }
  return usage.ru_maxrss;
}

// The kernel keeps this as a high-water mark that never falls: read before the first run it is the
// baseline, after the last the peak of all runs.
long selfPeakKiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Global because nftw passes its callback no argument of the caller's.
uint64_t storeBytes = 0;  // the file contents of the store

int addFileSize(const char*, const struct stat* status, int kind, struct FTW*) {
  if (kind == FTW_F && S_ISREG(status->st_mode)) storeBytes += uint64_t(status->st_size);
  return 0;
}

// Needs at least one value; an even count gives the upper middle one, so 4 values yield the third
// smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: snapshot_bench ROOT RUNS\n");
    return 2;
  }
  const std::string root = argv[1], old = root + "/old", aside = root + "/aside";
  const std::string store = old + "/vorn/store", copy = root + "/copy";
  // atoi gives 0 for text that is no number; at least one run keeps the medians from indexing an
  // empty vector.
  const int runs = std::max(1, atoi(argv[2]));
  std::vector<double> cpTimes, takeTimes, writeTimes;
  long cpPeak = 0, baseline = selfPeakKiB();
  uint64_t streamBytes = 0;
  int chunks = 0;

  for (int run = 0; run < runs; ++run) {
    double start = now();
    cpPeak = std::max(cpPeak, runCommand({"cp", "-a", store, copy}));
    cpTimes.push_back(now() - start);
    // If the copy stayed, the next cp would put the store inside it, as copy/store.
    runCommand({"rm", "-rf", copy});

    start = now();
    StoreSnapshot* snapshot = StoreSnapshot::take(store.c_str());
    takeTimes.push_back(now() - start);
    if (!snapshot) {
      fprintf(stderr, "snapshot_bench: the snapshot failed\n");
      return 1;
    }
    // Reset in each run, so the report describes the last snapshot and not a sum.
    streamBytes = 0;
    chunks = 0;
    for (StoreSnapshot* chunk = snapshot; chunk; chunk = chunk->next, ++chunks)
      streamBytes += uint64_t(chunk->length);
    // The paths are absolute: the original moves aside, the copy comes back
    // where it was.
    if (rename(old.c_str(), aside.c_str()) != 0 || mkdir(old.c_str(), 0755) != 0 ||
        mkdir((old + "/vorn").c_str(), 0755) != 0) {
      perror(old.c_str());
      return 1;
    }
    start = now();
    bool written = StoreSnapshot::writeBack(snapshot);
    writeTimes.push_back(now() - start);
    if (!written) {
      fprintf(stderr, "snapshot_bench: the write-back failed\n");
      return 1;
    }
    // The rename below fails while old is a directory with entries.
    runCommand({"rm", "-rf", old});
    if (rename(aside.c_str(), old.c_str()) != 0) {
      perror(aside.c_str());
      return 1;
    }
  }

  nftw(store.c_str(), addFileSize, 16, 0);
  const double mib = 1024.0 * 1024.0;
  double take = median(takeTimes), write = median(writeTimes), cp = median(cpTimes);
  double peak = selfPeakKiB() / 1024.0, base = baseline / 1024.0, stream = streamBytes / mib;
  printf("store: %s\n%.1f MiB of file contents, a stream of %.1f MiB in %d chunks; median of %d runs\n\n",
         store.c_str(), storeBytes / mib, stream, chunks, runs);
  char split[64];
  snprintf(split, sizeof split, "%.3f (%.3f + %.3f)", take + write, take, write);
  printf("%-34s %24s %8s\n", "", "snapshot: take + write", "cp -a");
  printf("%-34s %24s %8.3f\n", "time (s)", split, cp);
  printf("%-34s %24.2f %8s\n", "time / cp -a (goal <= 1.5)", (take + write) / cp, "1.00");
  printf("%-34s %24.1f %8.1f\n", "peak RSS (MiB)", peak, cpPeak / 1024.0);
  printf("%-34s %24.1f %8s\n", "peak RSS above start (MiB)", peak - base, "");
  printf("%-34s %24.3f %8s\n", "peak RSS / file contents (<= 1.1)", peak * mib / double(storeBytes), "");
  printf("%-34s %24.3f %8s\n", "peak RSS / stream", peak / stream, "");
  return 0;
}
