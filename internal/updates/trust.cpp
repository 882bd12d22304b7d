#include "internal/updates/trust.h"

#include "internal/updates/trust_config.h"

namespace corvellan::updates {

const char* DistributionOrigin() { return CORVELLAN_DISTRIBUTION_ORIGIN; }
const char* DistributionPublicKey() { return CORVELLAN_DISTRIBUTION_PUBLIC_KEY; }

Verifier ProductionVerifier() {
  Verifier v;
  v.Origin = DistributionOrigin();
  // A key that does not decode stays short of 32 bytes, which makes every Verify refuse.
  auto key = decodeBase64(DistributionPublicKey());
  if (key.ok()) v.PublicKey = *key;
  return v;
}

}  // namespace corvellan::updates
