// Package benchmark, timed as whole processes as users and the flows run
// them, on a tree of 10,000 files and about 100 MiB:
//   - `vrp install PKG --root R` into an empty root, against `tar -xf` of
//     the same tree (both read a file and write every file they receive);
//   - the installer child as the flows run it: a process that feeds the
//     package in 4096-byte blocks through openInstallPipe into a child that
//     changes its root and installs;
//   - an upgrade of that package into the root that holds its first
//     version, with 50 configuration files of which the user changed 10,
//     against `tar -xf` of the new tree over the old one;
// and the floors: SHA-256 of the package alone, and cataloguing 200
// packages. With strace on the PATH, the system calls of one install of
// each kind are counted too (renames, opens).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libinstall/builder.h"
#include "libinstall/package.h"
#include "libinstall/safe_fs.h"
#include "libinstall/sha256.h"
#include "packages/install_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 15;
constexpr int kFiles = 10000;
constexpr int kConffiles = 50, kChangedConffiles = 10;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void writeRandomFile(const std::string& path, size_t size, unsigned* seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    *seed = *seed * 1103515245u + 12345u;
    for (size_t k = 0; k < 4 && i + k < size; ++k) data[i + k] = char(*seed >> (8 * k));
  }
  std::ofstream(path, std::ios::binary) << data;
}

// 10,000 files of 1 to 19 KiB (about 100 MiB) in 100 directories below
// usr/share, and etc/bench with the 50 configuration files. `version`
// changes every file's first bytes.
size_t makeTree(const std::string& top, unsigned version) {
  unsigned seed = 7 + version;
  size_t total = 0;
  for (const char* d : {"", "/usr", "/usr/share", "/etc", "/etc/bench"}) mkdir((top + d).c_str(), 0755);
  for (int f = 0; f < kFiles; ++f) {
    std::string dir = top + "/usr/share/pkg" + std::to_string(f / 100);
    if (f % 100 == 0) mkdir(dir.c_str(), 0755);
    size_t size = 1024 * size_t(1 + f % 19);
    if (f < kConffiles) dir = top + "/etc/bench";
    writeRandomFile(dir + "/file" + std::to_string(f), size, &seed);
    total += size;
  }
  return total;
}

std::string conffileList() {
  std::string list;
  for (int f = 0; f < kConffiles; ++f) list += " /etc/bench/file" + std::to_string(f);
  return list;
}

// Runs a program as a whole process; its wall-clock time, or -1.
double timed(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secondsSince(start) : -1;
}

int run(const std::string& command) { return system(command.c_str()); }

// The installer child's side as a process of its own: what the flows do
// with each package file (installThroughChild: 4096-byte blocks into the
// pipe of a child that changes its root).
int feedInstallerChild(const char* package, const char* root) {
  FILE* in = fopen(package, "rb");
  if (in == nullptr) return 1;
  ChildInstall result = installThroughChild(root, InstallInto::kNewSystem, [in](char* block, size_t capacity) {
    size_t got = fread(block, 1, capacity, in);
    return got > 0 ? long(got) : ferror(in) ? -1L : 0L;
  });
  fclose(in);
  return result == ChildInstall::kInstalled ? 0 : 1;
}

// The floor that hashing sets: SHA-256 of the whole package, already in
// memory, on one core.
double hashAlone(const std::string& package) {
  std::ifstream in(package, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto start = Clock::now();
  Sha256 hash;
  hash.update(data.data(), data.size());
  hash.finishHex();
  return secondsSince(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void removeAll(const std::string& path) { vrp::removeTree(AT_FDCWD, path); }

// "renameat N, openat N" of one run under strace -f -c, or "" without strace.
std::string syscalls(const std::string& command) {
  if (run("command -v strace >/dev/null 2>&1") != 0) return "";
  const std::string out = "/tmp/vrpbench-strace.txt";
  if (run("strace -f -c -o " + out + " " + command + " >/dev/null 2>&1") != 0) return "(strace failed)";
  std::ifstream in(out);
  std::string line, result;
  unsigned long renames = 0, opens = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w((std::istream_iterator<std::string>(words)), std::istream_iterator<std::string>());
    if (w.size() < 5) continue;
    const std::string& name = w.back();
    unsigned long calls = strtoul(w[3].c_str(), nullptr, 10);
    if (name.compare(0, 6, "rename") == 0) renames += calls;
    if (name == "openat" || name == "open") opens += calls;
  }
  unlink(out.c_str());
  return std::to_string(renames) + " renames, " + std::to_string(opens) + " opens";
}

void row(const std::string& what, double seconds) { printf("%-60s %8.3f s\n", what.c_str(), seconds); }
void ratio(const std::string& what, double value, const char* goal = "") {
  printf("%-60s %8.2f x %12s\n", what.c_str(), value, goal);
}

}  // namespace

int main(int argc, char** argv) {
  // The installer child's side, started by this program itself.
  if (argc == 4 && std::string(argv[1]) == "--feed") return feedInstallerChild(argv[2], argv[3]);
  if (argc != 2) {
    fprintf(stderr, "usage: package_bench VRP\n");
    return 2;
  }
  const std::string vrp = argv[1];
  char self[4096];
  ssize_t selfSize = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfSize <= 0) return 1;
  const std::string me(self, size_t(selfSize));
  char pattern[] = "/var/tmp/vrpbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string work = pattern;
  const std::string tree1 = work + "/tree1", tree2 = work + "/tree2";
  const std::string v1 = work + "/bench_1.vrp", v2 = work + "/bench_2.vrp";
  const std::string tar1 = work + "/bench1.tar", tar2 = work + "/bench2.tar";
  size_t bytes = makeTree(tree1, 1);
  makeTree(tree2, 2);
  std::ofstream(work + "/meta1") << "name: bench\nversion: 1\nconffiles:" << conffileList() << "\n";
  std::ofstream(work + "/meta2") << "name: bench\nversion: 2\nconffiles:" << conffileList() << "\n";
  if (run(vrp + " build " + tree1 + " " + work + "/meta1 -o " + v1 + " >/dev/null") != 0 ||
      run(vrp + " build " + tree2 + " " + work + "/meta2 -o " + v2 + " >/dev/null") != 0 ||
      run("tar -c -f " + tar1 + " -C " + tree1 + " .") != 0 || run("tar -c -f " + tar2 + " -C " + tree2 + " .") != 0)
    return 1;

  const std::string root = work + "/root";
  auto fresh = [&] {
    removeAll(root);
    mkdir(root.c_str(), 0755);
    sync();
  };
  // The upgrade's starting point: version 1 installed, 10 of its 50
  // configuration files changed by the user; for tar, the tree of version 1.
  auto installedFirst = [&](bool withVrp) {
    fresh();
    if (withVrp) {
      if (timed({vrp, "install", v1, "--root", root}) < 0) return false;
      for (int f = 0; f < kChangedConffiles; ++f)
        std::ofstream(root + "/etc/bench/file" + std::to_string(f * 5)) << "changed by the user\n";
    } else if (timed({"tar", "-x", "-f", tar1, "-C", root}) < 0) {
      return false;
    }
    sync();
    return true;
  };

  std::vector<double> vrpTimes, childTimes, tarTimes, upgradeTimes, tarOverTimes, hashTimes;
  for (int round = 0; round < kRounds; ++round) {
    fresh();
    vrpTimes.push_back(timed({vrp, "install", v1, "--root", root}));
    fresh();
    childTimes.push_back(timed({me, "--feed", v1, root}));
    fresh();
    tarTimes.push_back(timed({"tar", "-x", "-f", tar1, "-C", root}));
    if (!installedFirst(true)) return 1;
    upgradeTimes.push_back(timed({vrp, "install", v2, "--root", root}));
    struct stat st;
    if (stat((root + "/etc/bench/file0.vrp-new").c_str(), &st) != 0 ||
        stat((root + "/etc/bench/file1.vrp-new").c_str(), &st) == 0) {
      fprintf(stderr, "the upgrade did not keep the changed configuration files\n");
      return 1;
    }
    if (!installedFirst(false)) return 1;
    tarOverTimes.push_back(timed({"tar", "-x", "-f", tar2, "-C", root}));
    hashTimes.push_back(hashAlone(v1));
  }
  for (const auto* times : {&vrpTimes, &childTimes, &tarTimes, &upgradeTimes, &tarOverTimes})
    if (*std::min_element(times->begin(), times->end()) < 0) {
      fprintf(stderr, "an installation failed\n");
      return 1;
    }
  fresh();
  const std::string callsInstall = syscalls(vrp + " install " + v1 + " --root " + root);
  fresh();
  const std::string callsTar = syscalls("tar -x -f " + tar1 + " -C " + root);
  installedFirst(true);
  const std::string callsUpgrade = syscalls(vrp + " install " + v2 + " --root " + root);

  // 200 packages of 100 KiB to 1 MiB of payload each.
  const std::string media = work + "/media";
  mkdir(media.c_str(), 0755);
  unsigned seed = 11;
  for (int i = 0; i < 200; ++i) {
    std::string small = work + "/small";
    mkdir(small.c_str(), 0755);
    writeRandomFile(small + "/data", size_t(100 * 1024) * size_t(1 + i % 10), &seed);
    std::filebuf out;
    out.open(media + "/pkg" + std::to_string(i) + ".vrp", std::ios::out | std::ios::binary | std::ios::trunc);
    std::string error;
    if (!vrp::buildPackage(small, "name: pkg" + std::to_string(i) + "\nversion: 1.0\n", vrp::BuildOptions(), &out,
                           &error))
      return 1;
    removeAll(small);
  }
  std::vector<double> catalogueTimes;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    DIR* dir = opendir(media.c_str());
    int read = 0;
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".vrp") != 0) continue;
      PackageFile file;
      read += file.readFrom(media + "/" + name) ? 1 : 0;
    }
    closedir(dir);
    catalogueTimes.push_back(secondsSince(start));
    if (read != 200) {
      fprintf(stderr, "catalogued %d of 200 packages\n", read);
      return 1;
    }
  }
  removeAll(work);

  const double tar = median(tarTimes), tarOver = median(tarOverTimes);
  printf("%-60s %10s %12s\n", ("package benchmark, whole processes (median of " + std::to_string(kRounds) + ")").c_str(),
         "result", "goal");
  printf("tree: %d files, %zu MiB; upgrade: %d configuration files, %d changed by the user\n", kFiles + 0,
         bytes >> 20, kConffiles, kChangedConffiles);
  row("tar -xf into an empty root", tar);
  row("vrp install --root, empty root", median(vrpTimes));
  ratio("vrp install / tar -xf", median(vrpTimes) / tar, "<= 1.10 x");
  row("installer child (4096-byte pipe, chroot), empty root", median(childTimes));
  ratio("installer child / tar -xf", median(childTimes) / tar, "<= 1.10 x");
  row("tar -xf of version 2 over version 1", tarOver);
  row("vrp install of version 2 over version 1 (upgrade)", median(upgradeTimes));
  // The same work on both sides: the new tree replacing the old one.
  ratio("upgrade / tar -xf over version 1", median(upgradeTimes) / tarOver, "<= 1.30 x");
  ratio("upgrade / tar -xf into an empty root", median(upgradeTimes) / tar);
  row("SHA-256 of the package alone, in memory, one core", median(hashTimes));
  ratio("SHA-256 alone / tar -xf", median(hashTimes) / tar);
  printf("%-60s %8.1f ms %12s\n", "catalogue 200 packages (PackageFile::readFrom)", median(catalogueTimes) * 1000,
         "< 50 ms");
  printf("%-60s %s\n", "SHA-256 code used", Sha256::codeName(Sha256::code()));
  if (!callsInstall.empty()) {
    printf("%-60s %s\n", "system calls, vrp install into an empty root", callsInstall.c_str());
    printf("%-60s %s\n", "system calls, tar -xf into an empty root", callsTar.c_str());
    printf("%-60s %s\n", "system calls, vrp install upgrade", callsUpgrade.c_str());
  }
  return 0;
}
