// The installer child, on the one child slot shared with the tool runners.
#include "packages/install_pipe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "libinstall/package.h"
#include "libinstall/signature.h"
#include "posix/child.h"
#include "posix/io.h"
#include "posix/oom_score.h"

namespace {

// How much crosses the pipe at once, and the capacity the pipe is given:
// with four times the default the feeding side runs further ahead of the
// child, and both switch a quarter as often (a 100 MiB package installs
// about a tenth faster).
constexpr size_t kPipeBlockSize = 256 * 1024;
// What the child reads at once for the library's small requests; its large
// ones are read straight into the library's memory.
constexpr size_t kInputBufferSize = 64 * 1024;
// The blocks in which a package is read from its source and written.
constexpr size_t kFlowBlockSize = 4096;

// Standard input read straight from descriptor 0. The child's copy of the
// stdin stream may still buffer console bytes that the installer read ahead
// of its last key (a quick "yy" at a question); read through that stream
// they would land in front of the package file.
class DescriptorInput : public std::streambuf {
 protected:
  int_type underflow() override {
    ssize_t n = readRetrying(0, buffer_, sizeof buffer_);
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }
  // The package reader asks for whole chunks: those are read straight into
  // its memory, not copied once more through buffer_.
  std::streamsize xsgetn(char* dst, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      if (gptr() < egptr()) {
        std::streamsize piece = std::min<std::streamsize>(egptr() - gptr(), count - done);
        traits_type::copy(dst + done, gptr(), size_t(piece));
        gbump(int(piece));
        done += piece;
      } else if (count - done >= std::streamsize(sizeof buffer_)) {
        ssize_t n = readRetrying(0, dst + done, size_t(count - done));
        if (n <= 0) break;
        done += n;
      } else if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
        break;
      }
    }
    return done;
  }

 private:
  char buffer_[kInputBufferSize];
};

}  // namespace

InstallPipe openInstallPipe(const char* root, InstallInto into) {
  // What the installer has printed but not yet written would otherwise be
  // written a second time when the child's copy of the stream is flushed.
  fflush(stdout);
  FILE* stream = openChildStream(ChildPipe::kToInput, [root, into] {
    // The installer's abort handler is no business of the child: run here on
    // an interrupt from a controlling terminal, it would take the package
    // bytes on its standard input for keys, ring a bell for each and reboot
    // the machine at the first newline byte.
    signal(SIGINT, SIG_DFL);
    // The out-of-memory killer may end a child, never the installer that
    // holds the installation material (see setOomScoreAdjustment).
    setOomScoreAdjustment(kOomDefault);
    // A normal exit, so that the child's streams are flushed. Its status
    // tells the flow whether the package was installed: 0 installed, 1
    // refused; kRefusedUnderTrustStatus when it was refused while the
    // installation system trusts signing keys, which ends the installation.
    int result = runPackageInstaller(root, into);
    exit(result == 0 ? 0 : Repo::getRepo().requiresSignatures() ? kRefusedUnderTrustStatus : 1);
  });
  // Packages come in 4096-byte blocks; handing them on in larger writes
  // spares both processes a system call and a switch per block, which under
  // emulation cost more than the installation's own file writes.
  if (stream != nullptr) {
    // A pipe that keeps its default capacity (the kernel's limit is lower)
    // works as well, only slower.
    fcntl(fileno(stream), F_SETPIPE_SZ, int(kPipeBlockSize));
    setvbuf(stream, nullptr, _IOFBF, kPipeBlockSize);
  }
  return stream;
}

bool refusedUnderTrust(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kRefusedUnderTrustStatus;
}

int runPackageInstaller(const char* root, InstallInto into) {
  Repo& repo = Repo::getRepo();
  // The library's lines (a refused package and why) go to the console.
  repo.reportTo(&std::cout);
  // The keys are those of the installation system, never of the root the
  // package goes into.
  repo.trustKeysIn(vrp::kTrustedKeysDir);
  if (root != nullptr && chroot(root) != 0) {
    // Ignored by design: the package library reports what it cannot write.
  }
  if (chdir("/") != 0) {
  }
  repo.init(into == InstallInto::kOwnSystem);
  DescriptorInput input;
  std::streambuf* previous = std::cin.rdbuf(&input);
  std::map<std::string, bool> options;
  int result = repo.installFrom(std::cin, 1, options);
  std::cin.rdbuf(previous);
  return result;
}

ChildInstall installThroughChild(const char* root, InstallInto into, const PackageSource& source) {
  InstallPipe pipe = openInstallPipe(root, into);
  if (pipe == nullptr) return ChildInstall::kNotStarted;
  char block[kFlowBlockSize];
  for (;;) {
    long n = source(block, sizeof block);
    if (n < 0) {
      closeChildPipe(pipe);
      return ChildInstall::kSourceFailed;
    }
    if (n == 0) break;
    if (fwrite(block, 1, size_t(n), pipe) != size_t(n)) {
      closeChildPipe(pipe);
      return ChildInstall::kWriteFailed;
    }
  }
  int status = closeChildPipe(pipe);
  if (refusedUnderTrust(status)) return ChildInstall::kRefusedUnderTrust;
  return exitedWithZero(status) ? ChildInstall::kInstalled : ChildInstall::kRefused;
}
