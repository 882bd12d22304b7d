#include "internal/diagnostics/classify.h"

#include <curl/curl.h>
#include <openssl/sslerr.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

namespace corvellan::diagnostics {

namespace {

// The verifier found no way from the server's certificate to a trusted root.
bool UnknownAuthority(long verify) {
  return verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || verify == X509_V_ERR_CERT_UNTRUSTED;
}

bool HostnameMismatch(long verify) {
  return verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
}

// The first bytes from the peer were not a TLS record (a plain HTTP server, for one).
bool NotARecord(long reason) {
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_ENCRYPTED_LENGTH_TOO_LONG;
}

// Whether the text of the error, or of any error beneath it (a caller may have replaced the text), holds
// the word in any letter case.
bool ChainSays(const base::Error& error, std::string_view word) {
  for (base::Error link = error; link; link = link.Cause()) {
    std::string lower = link.Message();
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string Classify(const base::Error& error) {
  if (error.ok()) return "success";
  const long curl = error.FindDetail("curl").value_or(CURLE_OK);
  if (curl == CURLE_PEER_FAILED_VERIFICATION) {
    const long verify = error.FindDetail("tls_verify").value_or(X509_V_OK);
    if (UnknownAuthority(verify)) return "certificate_untrusted";
    if (HostnameMismatch(verify)) return "certificate_hostname";
    // Expired, not yet valid, not allowed to sign, unusable for a server, and the like.
    return "certificate_invalid";
  }
  if (curl == CURLE_SSL_CONNECT_ERROR && NotARecord(error.FindDetail("tls_reason").value_or(0))) return "tls";
  if (curl == CURLE_COULDNT_RESOLVE_HOST || curl == CURLE_COULDNT_RESOLVE_PROXY) return "dns";
  if (error.Has(base::Tag::kDeadlineExceeded)) return "timeout";
  if (error.Has(ECONNREFUSED)) return "connection_refused";
  if (error.Has(ECONNRESET)) return "connection_reset";
  if (curl == CURLE_OPERATION_TIMEDOUT || error.Has(ETIMEDOUT)) return "timeout";
  if (ChainSays(error, "proxyconnect")) return "proxy";
  return "network";
}

}  // namespace corvellan::diagnostics
