// Chunked reading with a hash that holds back the stream's tail.
#include "libinstall/hashing_source.h"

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

size_t HashingSource::read(char* dst, size_t max) {
  if (ended_ || max == 0) return 0;
  std::streamsize got = in_->sgetn(dst, std::streamsize(max));
  size_t size = got > 0 ? size_t(got) : 0;
  ended_ = size == 0;
  hash_.update(dst, size);
  return size;
}

}  // namespace vrp
