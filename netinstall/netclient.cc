// netclient - one installation client session on the host: a test and
// benchmark tool for the installation server, not part of the installer.
//
// It speaks the protocol exactly as the installer does (the same library),
// writes what it receives into directories instead of installing it, and
// exits 0 when the whole session succeeded. It brings up and readdresses
// the interfaces it uses (see LinkSocket::open), so run it inside a network
// namespace of its own, with --interface naming the one interface to use.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netinstall/net_install_client.h"
#include "posix/io.h"

namespace {

// Runs one installation session from the command line and reports it line by line. Main reads the
// options, arms the overall time-out and hands over to runSession, which takes one
// NetInstallClient through the driver file, the server search, the start request, the files and
// the final wait, in that order. receiveFile drains each file that the client has open, into a
// directory or into nothing. Before each wait the session notes its stage in globals, from which
// the alarm handler tells where it stopped.
constexpr size_t kBlockSize = 4096;
// Room for 16 blocks of 4096 bytes, so a large file costs one write for 16 full reads.
constexpr size_t kWriteBytes = 64 * 1024;
// Takes the 511 characters that identity field 2 may have and the terminating zero; the same
// buffer then receives the server's offer.
constexpr size_t kOfferCapacity = 512;

// Goes to standard output for -h and to standard error after a usage mistake. The limits and
// defaults it quotes are set in parseOptions and Options, so a change there belongs here too.
const char kUsage[] =
    "usage: netclient [options]\n"
    "One network installation session against an installation server, as the\n"
    "installer runs it, with files written into directories:\n"
    "  driver file (DRVR/OFDR, then its FILE header and chunks), server search\n"
    "  (DSCV/OFFR/YACK), STRT, every file (RETR), then WTRM until TERM.\n"
    "\n"
    "  -i, --interface NAME  use only this interface (default: every interface\n"
    "                        with a hardware address; they are brought up and\n"
    "                        get 0.0.0.0 when they have no address, so run this\n"
    "                        in a network namespace of its own)\n"
    "  -d, --drivers DIR     write the driver file into DIR under its name\n"
    "  -n, --no-drivers      skip the driver step (start with the server search)\n"
    "  -r, --kernel-release TEXT  the kernel release to ask drivers for (default:\n"
    "                        this host's, as uname -r prints it)\n"
    "  -o, --output DIR      write every received file into DIR under its name\n"
    "                        (default: received files are read and dropped)\n"
    "  -l, --label TEXT      disk label sent in DSCV (default: delvarin)\n"
    "  -1, --id1 TEXT        identity field 1 (at most 9 characters)\n"
    "  -2, --id2 TEXT        identity field 2 (at most 511 characters)\n"
    "  -t, --timeout SECONDS give up after this long, saying where, exit 3 (default:\n"
    "                        never)\n"
    "  -k, --key-ends-wait   let input on standard input end the final wait, as a\n"
    "                        key does in the installer (default: only TERM ends it)\n"
    "  -h, --help            this text\n"
    "\n"
    "Names from the server are refused (exit 1, nothing written) when empty,\n"
    "\".\", \"..\", or holding \"/\" or a control character. Texts from the server\n"
    "are printed with anything but printable ASCII (and \\) as \\xNN.\n"
    "Output, one line each on standard output:\n"
    "  link MAC NAME        each interface used\n"
    "  drivers NAME BYTES   the driver file received\n"
    "  server MAC           the installation server found\n"
    "  offer keep=0|1 TEXT  its offer\n"
    "  requests broadcast   the session's requests go as broadcasts: frames to the\n"
    "                       server's card got no answer (after the driver file\n"
    "                       and after the offer)\n"
    "  file NAME SIZE BYTES each file: announced size, bytes received\n"
    "  end of files, then terminated (TERM or input)\n"
    "The list of files ends with a reply that is no file header; a server that\n"
    "leaves the request for the next header unanswered is a failure.\n"
    "Exit status: 0 success, 1 protocol or file failure, 2 usage, 3 timeout.\n";

// The pointers refer to literals or into argv, which last as long as the process. The two
// identities are strings because parseOptions may shorten them.
struct Options {
  const char* interface = nullptr;
  const char* driversDir = nullptr;
  const char* outputDir = nullptr;
  const char* label = "delvarin";
  const char* release = nullptr;
  std::string identity1 = "netclient";
  std::string identity2 = "host test client";
  bool drivers = true;
  bool keyEndsWait = false;
  // 0 means no limit: main then arms no alarm.
  unsigned timeout = 0;
};

// Fills `options` over its defaults; false asks main for the usage text and exit status 2. When an
// option is repeated, the last one counts.
bool parseOptions(int argc, char** argv, Options* options) {
  static const option longOptions[] = {
      {"interface", required_argument, nullptr, 'i'}, {"drivers", required_argument, nullptr, 'd'},
      {"no-drivers", no_argument, nullptr, 'n'},      {"output", required_argument, nullptr, 'o'},
      {"kernel-release", required_argument, nullptr, 'r'},
      {"label", required_argument, nullptr, 'l'},     {"id1", required_argument, nullptr, '1'},
      {"id2", required_argument, nullptr, '2'},       {"timeout", required_argument, nullptr, 't'},
      {"key-ends-wait", no_argument, nullptr, 'k'},   {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "i:d:nr:o:l:1:2:t:kh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'i': options->interface = optarg; break;
      case 'd': options->driversDir = optarg; break;
      case 'n': options->drivers = false; break;
      case 'r': options->release = optarg; break;
      case 'o': options->outputDir = optarg; break;
      case 'l': options->label = optarg; break;
      // Longer texts are cut, not refused: 9 characters here and 511 for the second field.
      case '1': options->identity1 = std::string(optarg).substr(0, 9); break;
      case '2': options->identity2 = std::string(optarg).substr(0, 511); break;
      case 't': options->timeout = unsigned(strtoul(optarg, nullptr, 10)); break;
      case 'k': options->keyEndsWait = true; break;
      // Help that was asked for is a success, so it ends the process here with 0 instead of going
      // through the false return.
      case 'h': fputs(kUsage, stdout); exit(0);
      default: return false;
    }
  }
  // Arguments that belong to no option are left over after optind; the tool takes none, so one is
  // enough to fail.
  return optind == argc;
}

// A text from the server as the terminal shows it: anything but printable
// ASCII (and the backslash) as \xNN.
std::string shownName(const char* text) { return printable(text, kNoLimit); }

// Where the session is, for the message of the overall time-out (-t): set
// before each wait, read by the SIGALRM handler, which can only write.
enum Stage : int { kStarting, kDriverSearch, kDriverFile, kServerSearch, kStart, kFiles, kTerm };
// Indexed by Stage, so both lists must keep the same order. The two entries that end in a space
// are completed by stageFile in the handler.
const char* const kStageTexts[] = {
    "while starting",
    "while waiting for a server to offer drivers (DRVR)",
    "while receiving the driver file ",
    "while searching for the installation server (DSCV)",
    "while waiting for the answer to STRT",
    "while receiving ",
    "while waiting for TERM (WTRM)",
};
// The type that a signal handler may share with the code it interrupts; volatile makes each change
// a real store that the handler can see.
volatile sig_atomic_t stage = kStarting;
// Four characters for each byte of the name field, because an unprintable byte is shown as \xNN.
char stageFile[kHeaderNameSize * 4];  // the shown name of the file being received
// Formatted in main before the alarm is armed, as snprintf is not among the calls a signal handler
// may rely on.
char timeoutText[64];

// May interrupt the program anywhere, even inside stdio, so it keeps to write, strlen and _exit.
void onTimeout(int) {
  auto say = [](const char* text) {
    ssize_t ignored = write(2, text, strlen(text));
    (void)ignored;
  };
  say(timeoutText);
  say(kStageTexts[stage]);
  if (stage == kDriverFile || stage == kFiles) say(stageFile);
  say("\n");
  // Unlike exit, this does not flush stdio: a result line still in the buffer would be lost, which
  // is why runSession flushes after the lines it prints before a wait.
  _exit(3);
}

// The text goes in first and the stage second, so that on entering a stage that shows a file the
// handler finds its name in place. Without a file the text becomes empty.
void enter(Stage next, const std::string& file = "") {
  snprintf(stageFile, sizeof stageFile, "%s", file.c_str());
  stage = next;
}

// Reads the current file to its end, into dir/name when a directory is
// given. The number of bytes, or -1 after a message.
long receiveFile(NetInstallClient& client, const char* dir, const char* name) {
  // Stays -1 when no directory is given; the file is then read to its end all the same, since the
  // session can only go on after it.
  int fd = -1;
  std::string path;
  if (dir != nullptr) {
    // The name comes from the server and becomes part of a path, so it is checked before the path
    // is built. A file that is only dropped needs no such check.
    if (!isAcceptableFileName(name)) {
      fprintf(stderr, "netclient: refused file name from the server: \"%s\"\n",
              shownName(name).c_str());
      return -1;
    }
    path = std::string(dir) + "/" + name;
    // An existing file of that name is emptied and replaced, but O_NOFOLLOW makes the open fail
    // when the name itself is a symbolic link.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      fprintf(stderr, "netclient: %s\n", systemError(path).c_str());
      return -1;
    }
  }
  // Chunks are gathered and written a few dozen at a time, as a program
  // writing through stdio would.
  std::vector<char> pending(kWriteBytes);
  size_t used = 0;
  long total = 0;
  for (;;) {
    // At least kBlockSize bytes are free at each read: the buffer starts with 65536, and the loop
    // comes back without emptying it only while a whole block still fits. A negative result means
    // no answer, 0 the end of the file.
    int n = client.read(pending.data() + used, kBlockSize);
    if (n < 0) {
      fprintf(stderr,
              "netclient: the server stopped answering within %s: no reply to RETR after "
              "30 tries a second apart (%ld bytes received)\n",
              shownName(name).c_str(), total);
      if (fd >= 0) close(fd);
      return -1;
    }
    used += size_t(n);
    total += n;
    // Falls through to the write when less than a block is free or the file is over. After 15 full
    // blocks and one of 100 bytes, 3996 are left, so the buffer is written early.
    if (n > 0 && pending.size() - used >= kBlockSize) continue;
    if (fd >= 0 && used > 0 && !writeAll(fd, pending.data(), used)) {
      fprintf(stderr, "netclient: %s\n", systemError(path).c_str());
      close(fd);
      return -1;
    }
    // Also done when nothing is written: without a directory the buffer is just filled again.
    used = 0;
    if (n == 0) break;
  }
  // Some file systems report a failed write only at close, so the file counts as received only
  // after this succeeds.
  if (fd >= 0 && close(fd) != 0) {
    fprintf(stderr, "netclient: %s\n", systemError(path).c_str());
    return -1;
  }
  return total;
}

// Standard input that never becomes readable, so that only TERM ends the
// final wait: the write end of the pipe stays open and unused.
void quietStandardInput() {
  // A pipe with an open write end gives neither data nor end of file. Closing fds[1] would make
  // standard input readable at once, with end of file, and end the wait.
  int fds[2];
  if (pipe(fds) == 0) {
    dup2(fds[0], 0);
    // If the process was started with descriptor 0 closed, the pipe itself may get that number;
    // closing it then would undo the work.
    if (fds[0] != 0) close(fds[0]);
  }
}

// The line that says a session's requests are broadcast.
void noteBroadcast(const NetInstallClient& client) {
  // Asked once after the driver file and once after the offer, so the line can appear twice in a
  // session.
  if (client.requestsBroadcast()) puts("requests broadcast");
}

// The result is the exit status: 0 after the whole session, 1 at the first failure, whose message
// has been printed by then.
int runSession(const Options& options) {
  NetInstallClient client(options.interface);
  if (!client.hasLinks()) {
    fprintf(stderr, "netclient: no usable network interface\n");
    return 1;
  }
  for (uint32_t i = 0; i < client.linkCount; ++i) {
    printf("link %s %s\n", client.linkAddressText(i), client.links[i]->name);
  }
  fflush(stdout);
  if (options.drivers) {
    enter(kDriverSearch);
    if (!client.fetchDrivers(options.release)) {
      fprintf(stderr,
              "netclient: the driver server sent no usable header for the driver file (no "
              "reply to RETR after 30 tries a second apart, or not a FILE header)\n");
      return 1;
    }
    // The session's own copy of the name, needed again for the result line after the file has been
    // read.
    std::string name = client.currentFileName();
    enter(kDriverFile, shownName(name.c_str()));
    long size = receiveFile(client, options.driversDir, name.c_str());
    // receiveFile has already said what went wrong.
    if (size < 0) return 1;
    printf("drivers %s %ld\n", shownName(name.c_str()).c_str(), size);
    noteBroadcast(client);
    fflush(stdout);
  }
  char offer[kOfferCapacity];
  // The buffer serves both ways: identity field 2 goes in as the text to send, and the server's
  // offer comes back in its place.
  snprintf(offer, sizeof offer, "%s", options.identity2.c_str());
  bool keep = false;
  enter(kServerSearch);
  // The search has no limit of its own: it is repeated until a server is found, and only the alarm
  // of --timeout cuts it short.
  while (!client.findServer(options.identity1.c_str(), offer, options.label, offer, sizeof offer,
                            &keep)) {
  }
  printf("server %s\n", client.serverAddressText());
  printf("offer keep=%d %s\n", keep ? 1 : 0, shownName(offer).c_str());
  noteBroadcast(client);
  fflush(stdout);
  enter(kStart);
  if (!client.requestStart()) {
    fprintf(stderr, "netclient: the server did not answer STRT (5 tries a second apart)\n");
    return 1;
  }
  int32_t size = 0;
  // Not a file name but the words that complete the time-out message while the session waits
  // between files.
  enter(kFiles, "the next file header");
  unsigned files = 0;
  // The count rises only after a pass that received its file completely. If the third header stays
  // unanswered, the message below says that 2 files arrived.
  for (NextFile next; (next = client.nextFile(nullptr, 0, &size)) != NextFile::kListOver; ++files) {
    if (next == NextFile::kNoAnswer) {
      fprintf(stderr, "netclient: %u file%s arrived, then the server stopped answering\n", files,
              files == 1 ? "" : "s");
      return 1;
    }
    std::string name = client.currentFileName();
    enter(kFiles, shownName(name.c_str()));
    long received = receiveFile(client, options.outputDir, name.c_str());
    if (received < 0) return 1;
    // Announced and received size are printed side by side and not compared; a difference does not
    // fail the session.
    printf("file %s %ld %ld\n", shownName(name.c_str()).c_str(), long(size), received);
    fflush(stdout);
    // Set again before the loop condition asks for the next header, or a time-out there would name
    // the file just finished.
    enter(kFiles, "the next file header");
  }
  puts("end of files");
  fflush(stdout);
  enter(kTerm);
  client.waitForTermination();
  puts("terminated");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    fputs(kUsage, stderr);
    return 2;
  }
  // Writing to a pipe whose reader has gone then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  if (options.timeout > 0) {
    // The order matters: first the text, then the handler that prints it, then the alarm that can
    // call it.
    snprintf(timeoutText, sizeof timeoutText, "netclient: timed out after %u s ",
             options.timeout);
    signal(SIGALRM, onTimeout);
    alarm(options.timeout);
  }
  // Has to happen before the final wait, which would otherwise end on input or on the end of file
  // of a redirected standard input.
  if (!options.keyEndsWait) quietStandardInput();
  return runSession(options);
}
