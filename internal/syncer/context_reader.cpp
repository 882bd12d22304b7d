/*
 * Wraps a file or any read callable so that every read first checks a context. drainReader feeds
 * such a reader into a sink one chunk at a time, and digestReader uses it to hash.
 */
#include "internal/syncer/context_reader.h"

#include <utility>
#include <vector>

namespace corvellan::syncer {

contextReader::contextReader(base::Context ctx, base::File& file)
    : ctx(std::move(ctx)), r([&file](void* buffer, size_t size) { return file.Read(buffer, size); }) {}

contextReader::contextReader(base::Context ctx, Source r) : ctx(std::move(ctx)), r(std::move(r)) {}

base::Result<size_t> contextReader::Read(void* buffer, size_t size) {
  // A cancellation that arrives during a read is only noticed at the next call.
  if (base::Error err = ctx.Err()) return err;
  return r(buffer, size);
}

base::Result<int64_t> drainReader(contextReader& reader, const std::function<base::Error(std::string_view)>& sink) {
  // One buffer is reused for every read, so each read asks for at most kReadChunk bytes.
  std::vector<char> buffer(kReadChunk);
  int64_t total = 0;
  for (;;) {
    auto n = reader.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
    // When the sink fails, its error is returned and the byte count so far is dropped.
    if (base::Error err = sink(std::string_view(buffer.data(), *n))) return err;
  }
}

base::Result<int64_t> digestReader(contextReader& reader, base::Digest& digest) {
  // This sink never fails, so only a read error or a cancellation ends the digest early.
  return drainReader(reader, [&](std::string_view chunk) {
    digest.Update(chunk);
    return base::Error();
  });
}

}  // namespace corvellan::syncer
