// The configuration store snapshot: taking it, writing it back, and the two
// steps of the disk preparation that use it.
#include "disk/config_snapshot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "console/dot_ticker.h"
#include "disk/disk_calls.h"
#include "disk/partition.h"
#include "posix/io.h"

// The build gives every file 64-bit offsets and times (CMakeLists.txt):
// kept files dated after January 2038.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "needs _FILE_OFFSET_BITS=64 and _TIME_BITS=64");

SnapshotCalls snapshotCalls = {malloc, free};

namespace {

// ---------------------------------------------------------------- the chain

StoreSnapshot* newChunk(int32_t capacity) {
  void* memory = snapshotCalls.malloc(sizeof(StoreSnapshot) + size_t(capacity));
  if (!memory) return nullptr;
  StoreSnapshot* chunk = static_cast<StoreSnapshot*>(memory);
  chunk->marker = snapshotMarker;
  chunk->length = capacity;
  chunk->position = 0;
  chunk->next = nullptr;
  return chunk;
}

void freeChain(StoreSnapshot* chunk) {
  while (chunk) {
    StoreSnapshot* next = chunk->next;
    chunk->marker = 0;
    snapshotCalls.free(chunk);
    chunk = next;
  }
}

// Appends to the stream; the chunk being filled is always the last one.
class StreamWriter {
 public:
  explicit StreamWriter(StoreSnapshot* first) : current_(first) {}

  // A path text with its NUL, never split: a text that does not fit into
  // the room left gets a chunk of exactly its own length.
  bool appendText(const char* text) {
    size_t size = strlen(text) + 1;
    if (size_t(room()) < size && !openChunk(int32_t(size))) return false;
    memcpy(end(), text, size);
    current_->position += int32_t(size);
    return true;
  }

  // A byte run, split over as many chunks as it needs.
  bool appendBytes(const void* bytes, size_t count) {
    const char* from = static_cast<const char*>(bytes);
    while (size_t(room()) < count) {
      size_t part = size_t(room());
      memcpy(end(), from, part);
      current_->position += int32_t(part);
      from += part;
      count -= part;
      if (!openChunk(snapshotChunkSize)) return false;
    }
    memcpy(end(), from, count);
    current_->position += int32_t(count);
    return true;
  }

  // Reads fd to its end straight into the stream. The number of bytes
  // read, or -1 on a read error or when no chunk can be had.
  int64_t appendFile(int fd) {
    int64_t total = 0;
    for (;;) {
      if (room() == 0 && !openChunk(snapshotChunkSize)) return -1;
      ssize_t got = readRetrying(fd, end(), size_t(room()));
      if (got < 0) return -1;
      if (got == 0) return total;
      current_->position += int32_t(got);
      total += got;
    }
  }

  // Closes the last chunk: length becomes its filled count, position 0.
  void close() {
    current_->length = current_->position;
    current_->position = 0;
  }

 private:
  int32_t room() const { return current_->length - current_->position; }
  char* end() { return current_->data() + current_->position; }

  bool openChunk(int32_t capacity) {
    StoreSnapshot* chunk = newChunk(capacity);
    if (!chunk) return false;
    close();
    current_->next = chunk;
    current_ = chunk;
    return true;
  }

  StoreSnapshot* current_;
};

// Reads the stream from the chunks' read positions on.
class StreamReader {
 public:
  explicit StreamReader(StoreSnapshot* first) : current_(first) {}

  // A chain that lost its marker or holds impossible counts also ends the
  // stream; the reads below then fail.
  bool atEnd() {
    while (current_ && current_->marker == snapshotMarker && current_->position >= 0 &&
           current_->position == current_->length)
      current_ = current_->next;
    return !current_ || current_->marker != snapshotMarker || current_->position < 0 ||
           current_->position > current_->length;
  }

  // A path text, returned in place; null when the stream has ended or the
  // chunk holds no NUL behind the read position.
  const char* readText() {
    if (atEnd()) return nullptr;
    const char* text = current_->data() + current_->position;
    const void* nul = memchr(text, 0, size_t(current_->length - current_->position));
    if (!nul) return nullptr;
    current_->position += int32_t(static_cast<const char*>(nul) - text + 1);
    return text;
  }

  // The next at most `limit` unread bytes of the current chunk, to be
  // consumed with advance(); null when the stream has ended.
  const char* span(uint64_t limit, size_t* count) {
    if (atEnd()) return nullptr;
    uint64_t left = uint64_t(current_->length - current_->position);
    *count = size_t(left < limit ? left : limit);
    return current_->data() + current_->position;
  }
  void advance(size_t count) { current_->position += int32_t(count); }

  // Copies a byte run out over chunk boundaries (to null: skips it); false
  // when the stream runs out in the middle.
  bool readBytes(void* to, uint64_t count) {
    char* out = static_cast<char*>(to);
    while (count > 0) {
      size_t part;
      const char* from = span(count, &part);
      if (!from) return false;
      if (out) out = static_cast<char*>(memcpy(out, from, part)) + part;
      advance(part);
      count -= part;
    }
    return true;
  }

 private:
  StoreSnapshot* current_;
};

// ------------------------------------------------------------ taking it

// The directories from the tree's root down to the entry being recorded:
// through a symbolic link a directory can hold itself, and following such a
// loop would copy the tree again at every level until the kernel's limit on
// links in one lookup ends it with ELOOP. A loop fails the snapshot at once,
// as that limit would, without the memory spent on the way there.
struct Ancestor {
  dev_t device;
  ino_t inode;
  const Ancestor* up;
};

class TreeRecorder {
 public:
  explicit TreeRecorder(StreamWriter& out) : out_(out) {}

  bool recordTree(const char* root) {
    size_t length = strlen(root);
    if (length >= sizeof path_) return false;
    memcpy(path_, root, length + 1);
    pathLength_ = length;
    return recordEntry(nullptr);
  }

 private:
  // The entry at path_: stat follows symbolic links, so a link is recorded
  // as what it points to; devices, pipes and sockets are left out.
  bool recordEntry(const Ancestor* up) {
    struct stat status;
    if (stat(path_, &status) != 0) return false;
    if (S_ISREG(status.st_mode)) return recordFile(status);
    if (S_ISDIR(status.st_mode)) return recordDirectory(status, up);
    return true;
  }

  bool recordFile(const struct stat& status) {
    int fd = open(path_, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool recorded = out_.appendText(path_) && out_.appendBytes(&status, sizeof status) &&
                    out_.appendFile(fd) == int64_t(status.st_size);  // else it changed meanwhile
    ::close(fd);
    return recorded;
  }

  bool recordDirectory(const struct stat& status, const Ancestor* up) {
    for (const Ancestor* a = up; a; a = a->up)
      if (a->device == status.st_dev && a->inode == status.st_ino) return false;
    DIR* listing = opendir(path_);
    if (!listing) return false;
    bool recorded = out_.appendText(path_) && out_.appendBytes(&status, sizeof status) &&
                    recordChildren(listing, Ancestor{status.st_dev, status.st_ino, up});
    closedir(listing);
    return recorded;
  }

  bool recordChildren(DIR* listing, const Ancestor& self) {
    size_t length = pathLength_;
    bool slash = length == 0 || path_[length - 1] != '/';
    for (;;) {
      errno = 0;
      struct dirent* entry = readdir(listing);
      if (!entry) return errno == 0;  // a listing that breaks off is a failure, not its end
      const char* name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      size_t nameLength = strlen(name);
      if (length + slash + nameLength >= sizeof path_) return false;
      if (slash) path_[length] = '/';
      memcpy(path_ + length + slash, name, nameLength + 1);
      pathLength_ = length + slash + nameLength;
      bool recorded = recordEntry(&self);
      path_[length] = '\0';
      pathLength_ = length;
      if (!recorded) return false;
    }
  }

  StreamWriter& out_;
  char path_[PATH_MAX];
  size_t pathLength_ = 0;
};

// ------------------------------------------------------- writing it back

// The stream is our own, made moments before, but an entry must still never
// land outside the tree being written back: every entry after the first lies
// below the first one and has no ".." among its components.
bool insideTree(const char* root, const char* path) {
  size_t rootLength = strlen(root);
  if (strncmp(path, root, rootLength) != 0) return false;
  if (rootLength == 0 || (root[rootLength - 1] != '/' && path[rootLength] != '/')) return false;
  for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2)
    if ((p == path || p[-1] == '/') && (p[2] == '/' || p[2] == '\0')) return false;
  return true;
}

// A new regular file with the recorded contents, owner and mode. O_EXCL:
// the write-back creates its whole tree, so an existing file is a failure,
// never a file whose old tail survives behind the recorded contents.
bool writeFile(const char* path, const struct stat& status, StreamReader& in) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = status.st_size >= 0;
  uint64_t left = written ? uint64_t(status.st_size) : 0;
  while (written && left > 0) {
    size_t count = 0;
    const char* bytes = in.span(left, &count);
    written = bytes && writeAll(fd, bytes, count);
    if (written) in.advance(count);
    left -= count;
  }
  if (written) {
    // Owner before mode: chown clears the set-user-ID and set-group-ID bits
    // of a regular file, also when root calls it.
    (void)!fchown(fd, status.st_uid, status.st_gid);
    (void)!fchmod(fd, status.st_mode & 07777);
  }
  return ::close(fd) == 0 && written;
}

bool makeDirectory(const char* path, const struct stat& status) {
  if (mkdir(path, 0700) != 0) return false;
  (void)!chown(path, status.st_uid, status.st_gid);
  (void)!chmod(path, status.st_mode & 07777);
  return true;
}

void setTimes(const char* path, const struct stat& status) {
  struct utimbuf times = {status.st_atime, status.st_mtime};
  (void)!utime(path, &times);
}

bool writeEntries(StoreSnapshot* first) {
  StreamReader in(first);
  const char* root = nullptr;
  while (!in.atEnd()) {
    struct stat status;
    const char* path = in.readText();
    if (!path || !in.readBytes(&status, sizeof status)) return false;
    if (!root)
      root = path;
    else if (!insideTree(root, path))
      return false;
    if (S_ISREG(status.st_mode)) {
      if (!writeFile(path, status, in)) return false;
    } else if (!S_ISDIR(status.st_mode) || !makeDirectory(path, status)) {
      return false;
    }
    setTimes(path, status);
  }
  return true;
}

// Creating the entries inside a directory moved its modification time on
// after it was set; a second pass over the stream puts the directories'
// recorded times back (setting a time changes nothing in the parent).
void restoreDirectoryTimes(StoreSnapshot* first) {
  for (StoreSnapshot* chunk = first; chunk; chunk = chunk->next) chunk->position = 0;
  StreamReader in(first);
  while (!in.atEnd()) {
    struct stat status;
    const char* path = in.readText();
    if (!path || !in.readBytes(&status, sizeof status)) return;
    if (S_ISDIR(status.st_mode))
      setTimes(path, status);
    else if (!in.readBytes(nullptr, uint64_t(status.st_size)))
      return;
  }
}

}  // namespace

StoreSnapshot* StoreSnapshot::take(const char* path) {
  StoreSnapshot* first = newChunk(snapshotChunkSize);
  if (!first) return nullptr;
  StreamWriter out(first);
  TreeRecorder recorder(out);
  if (!recorder.recordTree(path)) {
    freeChain(first);
    return nullptr;
  }
  out.close();
  return first;
}

bool StoreSnapshot::writeBack(StoreSnapshot* snapshot) {
  if (!snapshot || snapshot->marker != snapshotMarker) return false;
  bool written = writeEntries(snapshot);
  if (written) restoreDirectoryTimes(snapshot);
  freeChain(snapshot);
  return written;
}

bool readOldConfiguration(const TargetDisk& disk, StoreSnapshot** snapshot) {
  *snapshot = nullptr;
  const char* root = diskCalls.targetRoot;  // "/mnt"
  if (!mountTarget(disk, root, false)) return true;
  char store[PATH_MAX], boot[PATH_MAX];
  snprintf(boot, sizeof boot, "%s/boot", root);
  bool taken = true;
  struct stat status;
  if (snprintf(store, sizeof store, "%s/vorn/store", root) < int(sizeof store) &&
      lstat(store, &status) == 0) {
    DotTicker::start("Reading old configuration...");
    *snapshot = StoreSnapshot::take(store);
    DotTicker::stop();
    taken = *snapshot != nullptr;
    if (!taken) puts("ERROR: couldn't keep config - probably not enough memory");
  }
  diskCalls.umount(boot);
  diskCalls.umount(root);
  return taken;
}

void writeBackOldConfiguration(StoreSnapshot* snapshot) {
  DotTicker::start("Writing back old configuration...");
  bool written = StoreSnapshot::writeBack(snapshot);
  DotTicker::stop();
  if (!written) puts("ERROR: couldn't write old configuration - proboably not enough space on the disk");
}
