/*
 * Builds the one missing-entry error, tagged kNotExist, that every store returns.
 */
#include "internal/syncer/secret_store.h"

namespace corvellan::syncer {

base::Error SecretNotFound() {
  return base::Error::Tagged(base::Tag::kNotExist, "nenhuma credencial guardada no cofre do sistema");
}

}  // namespace corvellan::syncer
