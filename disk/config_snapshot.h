// Keeping the old configuration store ("/vorn/store") across a
// reinstallation: the whole tree is held in memory while the drive is
// repartitioned, and written back once the new system is mounted.
//
// The snapshot is one byte stream in a singly linked chain of chunks. Each
// chunk is a single allocation: the header below, then its data bytes. The
// stream holds the entries of the tree in pre-order, each as
//   1. its absolute path, NUL-terminated, never split over two chunks;
//   2. its `struct stat` exactly as stat(2) returned it, possibly split:
//      108 bytes on the 32-bit x86 target, built with 64-bit offsets and
//      times. The older 88-byte structure holds 32-bit sizes and seconds,
//      so stat() fails on a file dated after January 2038, which would drop
//      the whole store; the stream never leaves memory, so only this
//      program reads the record;
//   3. for a regular file, its contents: exactly st_size bytes.
// Only regular files and directories are recorded; stat follows symbolic
// links, so a link comes back as what it pointed to.
#pragma once

#include <cstddef>
#include <cstdint>

struct TargetDisk;

// Carried by every live chunk; set to 0 just before a chunk is freed.
constexpr uint32_t snapshotMarker = 0x5A0937EB;
// The data bytes of an ordinary chunk.
constexpr int32_t snapshotChunkSize = 16000;

// One chunk of the chain; a snapshot is known by its first chunk.
struct StoreSnapshot {
  uint32_t marker;
  // While being filled: capacity and bytes filled so far. Once closed: the
  // bytes held and the read position (from 0).
  int32_t length;
  int32_t position;
  StoreSnapshot* next;  // null for the last chunk

  // The data bytes that follow the header in the same allocation.
  char* data() { return reinterpret_cast<char*>(this + 1); }

  // A new snapshot of the tree at `path` (absolute), or null when an entry
  // cannot be read, a file changes size while it is read, or memory runs
  // out; nothing is kept then. Prints nothing.
  static StoreSnapshot* take(const char* path);

  // Recreates the entries at their recorded paths with their modes, owners
  // and times; true when every entry was written. Stops at the first entry
  // that cannot be created or written (what was written stays). Frees the
  // chain in either case, except when the first chunk lacks snapshotMarker:
  // then nothing is done and false is returned. Prints nothing.
  static bool writeBack(StoreSnapshot* snapshot);
};

// Mounts the old system on "/mnt" (diskCalls.targetRoot) without its boot
// partition, takes the snapshot of "/mnt/vorn/store" if there is one into
// *snapshot, and unmounts "/mnt/boot" and "/mnt" again. *snapshot is null
// when the old system does not mount or has no store (true, no message).
// False when there is a store and the snapshot failed, after "ERROR:
// couldn't keep config - probably not enough memory": the caller must not
// erase the only copy of what the user asked to keep.
bool readOldConfiguration(const TargetDisk& disk, StoreSnapshot** snapshot);

// Writes the snapshot back below the mounted "/mnt" with progress dots and
// frees it; on failure prints "ERROR: couldn't write old configuration -
// proboably not enough space on the disk". The installation goes on.
void writeBackOldConfiguration(StoreSnapshot* snapshot);

// The chunks' allocation, for tests to make the N-th one fail; each member
// mirrors the call it is named after. Mounting and unmounting go through
// diskCalls (disk/disk_calls.h).
struct SnapshotCalls {
  void* (*malloc)(size_t size);
  void (*free)(void* memory);
};
extern SnapshotCalls snapshotCalls;
