// The installation log in a memory file, the mirrored standard streams and
// the tools' capture files.
#include "console/install_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <streambuf>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "libinstall/safe_fs.h"
#include "posix/child.h"
#include "posix/io.h"

char logPath[kLogPathSize] = "/dev/tty9";
const char kInstallLogPath[] = "var/log/install.log";

namespace {

// The log and the captures live at or above this descriptor, out of the way
// of the standard ones that the runners arrange in their children. Every
// child keeps them (posix/child.h): the installer child writes its lines
// into the log, and a tool gets its capture on 1 and 2.
constexpr int kFirstHighFd = 20;

enum EscapeState { kText = 0, kAfterEscape = 1, kInSequence = 2 };

int logFd = -1;
bool logPaused = false;

int moveHigh(int fd) {
  if (fd < 0) return -1;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, kFirstHighFd);
  close(fd);
  return high;
}

// A file in memory, not on any file system: the installer's own root may be
// read-only, and the new root does not exist yet when the log starts.
int makeMemoryFile(const char* name) { return moveHigh(memfd_create(name, MFD_CLOEXEC)); }

void appendToLog(const std::string& text) {
  if (logFd >= 0 && !logPaused && !text.empty()) writeAll(logFd, text.data(), text.size());
}

bool logEndsLine() {
  struct stat st;
  char last = '\n';
  if (fstat(logFd, &st) == 0 && st.st_size > 0) {
    if (pread(logFd, &last, 1, st.st_size - 1) != 1) last = '\n';
  }
  return last == '\n';
}

// Everything in `fd` from its start, or nothing when reading fails.
std::string readWhole(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return "";
  std::string text(size_t(st.st_size), '\0');
  ssize_t got = readFullAt(fd, &text[0], text.size(), 0);
  text.resize(got < 0 ? 0 : size_t(got));
  return text;
}

// One standard stream: its descriptor and a control sequence cut between
// two writes.
struct Mirror {
  int fd;
  int state;
};
Mirror outMirror{1, kText};
Mirror errMirror{2, kText};

ssize_t mirrorWrite(void* cookie, const char* data, size_t size) {
  Mirror* mirror = static_cast<Mirror*>(cookie);
  if (!writeAll(mirror->fd, data, size)) return -1;
  appendToLog(textForLog(data, size, &mirror->state));
  return ssize_t(size);
}

// The C++ streams write through the stdio stream current at each call, so
// that their bytes and printf's keep their order in one buffer.
class StdioBuffer : public std::streambuf {
 public:
  explicit StdioBuffer(FILE** stream) : stream_(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return fputc(c, *stream_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return std::streamsize(fwrite(data, 1, size_t(size), *stream_));
  }
  int sync() override { return fflush(*stream_) == 0 ? 0 : -1; }

 private:
  FILE** stream_;
};


}  // namespace

std::string textForLog(const char* data, size_t size, int* state) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (*state == kAfterEscape) {
      *state = c == '[' ? kInSequence : kText;
    } else if (*state == kInSequence) {
      if (c >= 0x40 && c <= 0x7e) *state = kText;
    } else if (c == '\033') {
      *state = kAfterEscape;
    } else if (c == '\b') {
      // As a terminal shows it: progress counters step back over themselves.
      if (!text.empty() && text.back() != '\n') text.pop_back();
    } else if (c != '\r' && c != '\a') {
      text += c;
    }
  }
  return text;
}

bool startInstallLog() {
  if (logFd >= 0) return true;
  int fd = makeMemoryFile("install.log");
  if (fd < 0) return false;
  cookie_io_functions_t calls = {nullptr, mirrorWrite, nullptr, nullptr};
  FILE* out = fopencookie(&outMirror, "w", calls);
  FILE* err = fopencookie(&errMirror, "w", calls);
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    close(fd);
    return false;
  }
  // The buffering a console's streams have: output by lines (fully on
  // anything else), errors at once.
  setvbuf(out, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
  setvbuf(err, nullptr, _IONBF, 0);
  fflush(stdout);
  fflush(stderr);
  std::cout.flush();
  logFd = fd;
  keepInChildren(logFd);
  onChildClosed = ToolCapture::finishHeld;
  stdout = out;
  stderr = err;
  // Never freed: the C++ streams flush through them at exit (the installer
  // child ends with exit), after the destructors of static objects ran.
  std::cout.rdbuf(new StdioBuffer(&stdout));
  std::streambuf* errors = new StdioBuffer(&stderr);
  std::cerr.rdbuf(errors);
  std::clog.rdbuf(errors);
  return true;
}

bool installLogActive() { return logFd >= 0; }

void pauseInstallLog(bool paused) {
  fflush(stdout);
  logPaused = paused;
}

bool writeInstallLog(const char* root, std::string* error) {
  if (logFd < 0) {
    *error = "no installation log was kept";
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  int rootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    *error = systemError(root);
    return false;
  }
  std::string parent, base;
  vrp::splitParent(kInstallLogPath, &parent, &base);
  int dirFd = vrp::openDirectoryBelow(rootFd, parent, true, nullptr, error);
  close(rootFd);
  if (dirFd < 0) return false;
  // Written aside and renamed over the name: whatever lay there (a link
  // into the installer's own system, say) is replaced, never written into.
  const std::string temp = "." + base + ".new";
  unlinkat(dirFd, temp.c_str(), 0);
  int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string text = readWhole(logFd);
  bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && writeAll(fd, text.data(), text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  ok = ok && renameat(dirFd, temp.c_str(), dirFd, base.c_str()) == 0;
  if (!ok) {
    *error = systemError(std::string("/") + kInstallLogPath);
    unlinkat(dirFd, temp.c_str(), 0);
  }
  close(dirFd);
  return ok;
}

ToolCapture::ToolCapture() {
  if (logFd >= 0) fd_ = makeMemoryFile("tool-output");
  keepInChildren(fd_);
}

ToolCapture::~ToolCapture() {
  if (fd_ < 0) return;
  forgetInChildren(fd_);
  close(fd_);
}

namespace {

// The capture of the tool whose stream is open, and its command.
ToolCapture heldCapture;
std::vector<std::string> heldCommand;

}  // namespace

void ToolCapture::hold(const char* const* argv) {
  if (fd_ < 0) return;
  finishHeld(-1);
  heldCommand.clear();
  for (const char* const* arg = argv; *arg != nullptr; ++arg) heldCommand.push_back(*arg);
  heldCapture.fd_ = fd_;
  fd_ = -1;
}

void ToolCapture::finishHeld(int status) {
  if (heldCapture.fd_ < 0) return;
  std::vector<const char*> argv;
  for (const std::string& arg : heldCommand) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  heldCapture.finish(argv.data(), status);
}

void ToolCapture::finish(const char* const* argv, int status) {
  if (fd_ < 0) return;
  const std::string output = readWhole(fd_);
  forgetInChildren(fd_);
  close(fd_);
  fd_ = -1;
  // logPath is opened as the tools opened it: for writing, never created.
  int diagnostics = open(logPath, O_WRONLY | O_CLOEXEC);
  if (diagnostics >= 0) {
    writeAll(diagnostics, output.data(), output.size());
    close(diagnostics);
  }
  fflush(stdout);
  fflush(stderr);
  std::string entry = logEndsLine() ? "$" : "\n$";
  for (const char* const* arg = argv; *arg != nullptr; ++arg) entry += std::string(" ") + *arg;
  entry += "\n";
  int state = kText;
  entry += textForLog(output.data(), output.size(), &state);
  if (entry.back() != '\n') entry += "\n";
  if (status != 0 && status != -1) {
    int number = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
    entry += std::string(WIFSIGNALED(status) ? "(signal " : "(exit status ") + std::to_string(number) + ")\n";
  }
  appendToLog(entry);
}
