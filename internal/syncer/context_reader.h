// The cancellable byte source for long reads of recorder files: copies, hashes, fingerprints, renames,
// podcast copies and the personal backup all read through it, so a cancelled context stops them at the
// next read instead of after a whole recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace corvellan::syncer {

class contextReader {
 public:
  using Source = std::function<base::Result<size_t>(void* buffer, size_t size)>;

  // Reads `file` from its current position. The file must outlive the reader.
  contextReader(base::Context ctx, base::File& file);
  contextReader(base::Context ctx, Source r);

  // Once the context has ended, fails with the context's error without reading; otherwise reads up to
  // `size` bytes from the source (0 at its end).
  base::Result<size_t> Read(void* buffer, size_t size);

 private:
  base::Context ctx;
  Source r;
};

// The most a single read through a contextReader asks for, so that cancellation is noticed between chunks.
inline constexpr size_t kReadChunk = 32 * 1024;

// Reads `reader` to its end in chunks of at most kReadChunk bytes, handing each chunk to `sink`, and
// returns the number of bytes read. A read error, a cancellation or the sink's error ends it unchanged.
base::Result<int64_t> drainReader(contextReader& reader, const std::function<base::Error(std::string_view)>& sink);

// Reads `reader` to its end into `digest`; returns the number of bytes read.
base::Result<int64_t> digestReader(contextReader& reader, base::Digest& digest);

}  // namespace corvellan::syncer
