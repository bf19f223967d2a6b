// Package benchmark: installing a package of about 100 MB through the
// installer child (a pipe fed in 4096-byte writes, a child that changes its
// root) against tar -x of the same tree, and cataloguing 200 packages. The
// installation hashes on a second core while it writes files, so it cannot
// be faster than the SHA-256 of the package on one core, shown too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libinstall/builder.h"
#include "libinstall/installer.h"
#include "libinstall/package.h"
#include "libinstall/safe_fs.h"
#include "libinstall/sha256.h"
#include "packages/install_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// About 100 MB: 2000 files of 1 to 31 KiB in 40 directories, 17 of 4 MiB.
size_t makeTree(const std::string& top) {
  unsigned seed = 7;
  size_t total = 0;
  mkdir(top.c_str(), 0755);
  for (const char* d : {"/usr", "/usr/lib", "/usr/share", "/boot"}) mkdir((top + d).c_str(), 0755);
  for (int d = 0; d < 40; ++d) {
    std::string dir = top + "/usr/share/pkg" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < 50; ++f) {
      size_t size = 1024 * size_t(1 + (d * 50 + f) % 31);
      writeRandomFile(dir + "/file" + std::to_string(f), size, &seed);
      total += size;
    }
  }
  for (int f = 0; f < 17; ++f) {
    writeRandomFile(top + "/usr/lib/big" + std::to_string(f), 4 << 20, &seed);
    total += 4 << 20;
  }
  return total;
}

bool buildPackage(const std::string& tree, const std::string& name, const std::string& out,
                  const vrp::SecretKey* signer = nullptr) {
  std::filebuf file;
  file.open(out, std::ios::out | std::ios::binary | std::ios::trunc);
  std::string error;
  vrp::BuildOptions options;
  options.signer = signer;
  bool ok = vrp::buildPackage(tree, "name: " + name + "\nversion: 1.0\ndescription: benchmark\n", options,
                              &file, &error);
  if (!ok) fprintf(stderr, "build: %s\n", error.c_str());
  return ok;
}

double installThroughPipe(const std::string& package, const std::string& root) {
  mkdir(root.c_str(), 0755);
  // The child's "Installed" line would go into the table.
  fflush(stdout);
  int savedStdout = dup(1), devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 1);
  auto start = Clock::now();
  FILE* pipe = openInstallPipe(root.c_str(), InstallInto::kNewSystem);
  FILE* in = fopen(package.c_str(), "rb");
  if (pipe == nullptr || in == nullptr) return -1;
  char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof block, in)) > 0) fwrite(block, 1, got, pipe);
  fclose(in);
  closeChildPipe(pipe);
  double seconds = secondsSince(start);
  dup2(savedStdout, 1);
  close(savedStdout);
  close(devNull);
  return seconds;
}

// The same library call without the pipe and the child: vrp install --root;
// with `keys`, the signature is checked too, as under a trusted-key image.
double installFromFile(const std::string& package, const std::string& root,
                       const std::vector<vrp::PublicKey>* keys = nullptr) {
  mkdir(root.c_str(), 0755);
  auto start = Clock::now();
  std::filebuf file;
  file.open(package, std::ios::in | std::ios::binary);
  int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  vrp::InstallOptions options;
  options.verbosity = 0;
  options.trustedKeys = keys;
  PackageInfo info;
  std::string error;
  bool ok = vrp::initDatabase(rootFd, &error) && vrp::installPackage(rootFd, &file, options, &info, &error);
  if (!ok) fprintf(stderr, "install: %s\n", error.c_str());
  close(rootFd);
  return ok ? secondsSince(start) : -1;
}

// The floor of the installer pipe: the same 4096-byte writes into a child
// that only reads and discards them.
double pipeAlone(const std::string& package) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    static char sink[65536];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
    _exit(0);
  }
  close(fds[0]);
  FILE* out = fdopen(fds[1], "w");
  FILE* in = fopen(package.c_str(), "rb");
  char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof block, in)) > 0) fwrite(block, 1, got, out);
  fclose(in);
  fclose(out);
  waitpid(pid, nullptr, 0);
  return secondsSince(start);
}

// The floor that hashing sets: SHA-256 of the whole package, already in
// memory, on one core. SHA-256 is sequential, so no number of threads
// makes one package's checksum faster than this.
double hashAlone(const std::string& package) {
  std::ifstream in(package, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto start = Clock::now();
  Sha256 hash;
  hash.update(data.data(), data.size());
  hash.finishHex();
  return secondsSince(start);
}

double tarExtract(const std::string& tarball, const std::string& root) {
  mkdir(root.c_str(), 0755);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("tar", "tar", "-x", "-f", tarball.c_str(), "-C", root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secondsSince(start) : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void removeAll(const std::string& path) { vrp::removeTree(AT_FDCWD, path); }

}  // namespace

int main() {
  char pattern[] = "/var/tmp/vrpbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string work = pattern;
  const std::string tree = work + "/tree", package = work + "/big.vrp", tarball = work + "/big.tar";
  size_t bytes = makeTree(tree);
  // Signed, as the sample packages are: the installer pipe (no trusted keys
  // on this host) ignores the signature, the trusted file install checks it.
  vrp::SecretKey key;
  if (!vrp::generateKeyPair("bench", &key)) return 1;
  const std::vector<vrp::PublicKey> keys = {key.publicKey()};
  if (!buildPackage(tree, "big", package, &key)) return 1;
  if (system(("tar -c -f " + tarball + " -C " + tree + " .").c_str()) != 0) return 1;

  std::vector<double> vrpTimes, fileTimes, trustedTimes, tarTimes, pipeTimes, hashTimes;
  for (int round = 0; round < 5; ++round) {
    vrpTimes.push_back(installThroughPipe(package, work + "/root-vrp"));
    tarTimes.push_back(tarExtract(tarball, work + "/root-tar"));
    fileTimes.push_back(installFromFile(package, work + "/root-file"));
    removeAll(work + "/root-file");
    trustedTimes.push_back(installFromFile(package, work + "/root-file", &keys));
    pipeTimes.push_back(pipeAlone(package));
    hashTimes.push_back(hashAlone(package));
    struct stat st;
    if (stat((work + "/root-vrp/usr/lib/big16").c_str(), &st) != 0) {
      fprintf(stderr, "the package was not installed\n");
      return 1;
    }
    removeAll(work + "/root-vrp");
    removeAll(work + "/root-tar");
    removeAll(work + "/root-file");
  }

  // 200 packages of 100 KiB to 1 MiB of payload each.
  const std::string media = work + "/media";
  mkdir(media.c_str(), 0755);
  unsigned seed = 11;
  for (int i = 0; i < 200; ++i) {
    std::string small = work + "/small";
    mkdir(small.c_str(), 0755);
    writeRandomFile(small + "/data", size_t(100 * 1024) * size_t(1 + i % 10), &seed);
    if (!buildPackage(small, "pkg" + std::to_string(i), media + "/pkg" + std::to_string(i) + ".vrp", &key))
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

  const double vrpTime = median(vrpTimes), tarTime = median(tarTimes), catalogue = median(catalogueTimes);
  if (*std::min_element(fileTimes.begin(), fileTimes.end()) < 0 ||
      *std::min_element(trustedTimes.begin(), trustedTimes.end()) < 0 ||
      *std::min_element(tarTimes.begin(), tarTimes.end()) < 0) {
    fprintf(stderr, "an installation failed\n");
    return 1;
  }
  printf("%-52s %10s %12s\n", "package benchmark (median of 5)", "result", "goal");
  printf("%-52s %8.3f s\n",
         ("install " + std::to_string(bytes >> 20) + " MiB, 2017 files: installer pipe").c_str(), vrpTime);
  printf("%-52s %8.3f s\n", "the same tree: tar -x", tarTime);
  printf("%-52s %8.2f x %12s\n", "installer pipe / tar", vrpTime / tarTime, "<= 1.10 x");
  printf("%-52s %8.3f s\n", "the same package from a file, no pipe or child", median(fileTimes));
  printf("%-52s %8.2f x\n", "from a file / tar", median(fileTimes) / tarTime);
  printf("%-52s %8.3f s\n", "from a file, signature checked with a trusted key", median(trustedTimes));
  printf("%-52s %8.2f x %12s\n", "from a file, signature checked / tar", median(trustedTimes) / tarTime,
         "<= 1.10 x");
  printf("%-52s %8.3f s\n", "the pipe alone, into a child that discards", median(pipeTimes));
  printf("%-52s %8.3f s\n", "SHA-256 of the package alone, in memory, one core", median(hashTimes));
  printf("%-52s %8.2f x\n", "SHA-256 alone / tar", median(hashTimes) / tarTime);
  printf("%-52s %8.1f ms %12s\n", "catalogue 200 packages (PackageFile::readFrom)", catalogue * 1000,
         "< 50 ms");
  printf("%-52s %s\n", "SHA-256 code used", Sha256::codeName(Sha256::code()));
  return 0;
}
