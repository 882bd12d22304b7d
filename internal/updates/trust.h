// The distribution this program trusts: its origin and Ed25519 public key, fixed when the program is built.
#pragma once

#include "internal/updates/updates.h"

namespace corvellan::updates {

// The verifier of the compiled-in distribution. A key text that does not decode to 32 bytes leaves it
// unusable: every Verify then refuses.
Verifier ProductionVerifier();

// The compiled-in texts, as they were given to the build.
const char* DistributionOrigin();
const char* DistributionPublicKey();

}  // namespace corvellan::updates
