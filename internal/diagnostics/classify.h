// The kind of a failed network exchange, for the diagnostics log: why it failed, without its text.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace corvellan::diagnostics {

// Maps an error (possibly none) to a word of the kind vocabulary by what its chain holds. The first test
// that applies decides: no error "success"; the verifier's unknown-authority, host-name and other
// certificate refusals "certificate_untrusted", "certificate_hostname", "certificate_invalid"; a peer that
// does not speak TLS "tls"; a name that did not resolve "dns"; a deadline "timeout"; a refused connection
// "connection_refused"; a reset one "connection_reset"; a time-out reported by the network "timeout"; a
// failure to reach or use the proxy ("proxyconnect" in the text) "proxy"; anything else "network".
// Pure; callable from any thread.
std::string Classify(const base::Error& error);

}  // namespace corvellan::diagnostics
