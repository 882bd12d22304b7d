// Conditions of the syncer that code tests for anywhere in an error chain.
#pragma once

#include "internal/base/error.h"

namespace corvellan::syncer {

namespace tag_names {
inline constexpr base::Tag::Name kFileChanged{"file changed"};
inline constexpr base::Tag::Name kRemovedBySite{"removed by site"};
}  // namespace tag_names

// A source file changed while it was read.
inline constexpr base::Tag kFileChanged{tag_names::kFileChanged};
// The site's administrator removed the recording.
inline constexpr base::Tag kRemovedBySite{tag_names::kRemovedBySite};

}  // namespace corvellan::syncer
