// Chunked reading with a hash that holds back the stream's tail, on a
// hashing thread of its own.
#include "libinstall/hashing_source.h"

#include <system_error>

namespace vrp {

void TailHoldingHash::update(const char* data, size_t size) {
  // Of held_ + data, everything but the last tail_ bytes can be hashed.
  size_t pending = held_.size() + size;
  if (pending <= tail_) {
    held_.append(data, size);
    return;
  }
  size_t hashable = pending - tail_;
  if (hashable <= held_.size()) {
    hash_.update(held_.data(), hashable);
    held_.erase(0, hashable);
    held_.append(data, size);
    return;
  }
  hash_.update(held_.data(), held_.size());
  hash_.update(data, hashable - held_.size());
  held_.assign(data + (hashable - held_.size()), tail_);
}

HashingSource::HashingSource(std::streambuf* in, size_t tail, Mode mode)
    : in_(in), hash_(tail), mode_(mode), ring_(new char[kChunks * kChunkSize]) {}

HashingSource::~HashingSource() { stopThread(); }

size_t HashingSource::readChunk(char* dst) {
  size_t size = 0;
  while (size < kChunkSize) {
    std::streamsize got = in_->sgetn(dst + size, std::streamsize(kChunkSize - size));
    if (got <= 0) break;
    size += size_t(got);
  }
  return size;
}

const char* HashingSource::next(size_t* size) {
  if (ended_) return nullptr;
  const uint64_t number = producedCount_;
  char* chunk = ring_.get() + (number % kChunks) * kChunkSize;
  if (thread_.joinable()) {
    // The chunk's slot is free once the chunk kChunks before it is hashed.
    std::unique_lock<std::mutex> lock(mutex_);
    hashed_.wait(lock, [&] { return hashedCount_ + kChunks > number; });
  }
  *size = readChunk(chunk);
  if (*size == 0) {
    ended_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    noMore_ = true;
    produced_.notify_one();
    return nullptr;
  }
  // A stream of more than one chunk gets the thread, from its first chunk on.
  if (number == 0 && *size == kChunkSize && mode_ == Mode::kThreaded) startThread();
  if (thread_.joinable()) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[number % kChunks] = *size;
    producedCount_ = number + 1;
    produced_.notify_one();
  } else {
    hash_.update(chunk, *size);
    producedCount_ = number + 1;
    hashedCount_ = number + 1;
  }
  return chunk;
}

void HashingSource::startThread() {
  try {
    thread_ = std::thread(&HashingSource::hashChunks, this);
    threadUsed_ = true;
  } catch (const std::system_error&) {
    // No thread (out of resources): the chunks are hashed as they are read.
  }
}

void HashingSource::hashChunks() {
  for (uint64_t number = 0;; ++number) {
    const char* chunk;
    size_t size;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      produced_.wait(lock, [&] { return producedCount_ > number || noMore_; });
      if (abandoned_ || producedCount_ <= number) return;
      chunk = ring_.get() + (number % kChunks) * kChunkSize;
      size = sizes_[number % kChunks];
    }
    hash_.update(chunk, size);
    std::lock_guard<std::mutex> lock(mutex_);
    hashedCount_ = number + 1;
    hashed_.notify_one();
  }
}

void HashingSource::stopThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    noMore_ = true;
    // A source dropped before the end (a refused package) needs no digest:
    // the thread stops after the chunk it is on.
    abandoned_ = !ended_;
    produced_.notify_one();
  }
  thread_.join();
}

std::string HashingSource::digestHex() {
  // Every chunk handed out is hashed before the thread ends.
  stopThread();
  return hash_.finishHex();
}

}  // namespace vrp
