/*
 * Runs drainReader over in-memory sources: an endless source that is cancelled from inside the
 * sink, a finite source, and a failing source.
 */
#include "internal/syncer/context_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace corvellan::syncer {
namespace {

TEST(ContextReaderTest, StopsAtTheFirstReadAfterCancellation) {
  base::Context ctx = base::Context::Background().WithCancel();
  int reads = 0;
  // An endless source: only the cancellation ends the drain.
  contextReader reader(ctx, [&](void* buffer, size_t size) -> base::Result<size_t> {
    ++reads;
    std::memset(buffer, 'x', size);
    return size;
  });
  int chunks = 0;
  auto drained = drainReader(reader, [&](std::string_view chunk) {
    EXPECT_LE(chunk.size(), kReadChunk);
    // Chunks 1 to 3 each follow one source read, and the cancel happens in the third sink call.
    // The fourth Read then returns the context's error without calling the source, so reads stays
    // at 3.
    if (++chunks == 3) ctx.Cancel();
    return base::Error();
  });
  ASSERT_FALSE(drained.ok());
  EXPECT_TRUE(drained.error().Has(base::Tag::kCanceled));
  EXPECT_EQ(reads, 3) << "no read after the cancellation";
}

TEST(ContextReaderTest, DrainsToTheEndAndPassesErrorsUp) {
  // 100000 is not a multiple of kReadChunk: three full chunks make 98304 bytes, a last chunk of
  // 1696 follows, and then a read of 0 ends the drain.
  std::string data(100000, 'd');
  size_t pos = 0;
  contextReader reader(base::Context::Background(), [&](void* buffer, size_t size) -> base::Result<size_t> {
    size_t n = std::min(size, data.size() - pos);
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  });
  std::string got;
  auto drained = drainReader(reader, [&](std::string_view chunk) {
    got.append(chunk);
    return base::Error();
  });
  ASSERT_TRUE(drained.ok());
  EXPECT_EQ(*drained, 100000);
  EXPECT_EQ(got, data);

  contextReader failing(base::Context::Background(),
                        [](void*, size_t) -> base::Result<size_t> { return base::Error::Sys(EIO); });
  auto failed = drainReader(failing, [](std::string_view) { return base::Error(); });
  // The source's error reaches the caller unchanged.
  EXPECT_EQ(failed.error().Message(), "input/output error");
}

}  // namespace
}  // namespace corvellan::syncer
