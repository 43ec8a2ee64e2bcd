// Certificate building for the interception CA: the self-signed CA, the leaf
// for one host, the checks a host name passes before it goes into a leaf, and
// the old-style subject hash Android names its trusted CA files by.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mitm_ca/openssl_handles.h"

namespace brevanto::mitm_ca {

inline constexpr std::string_view kCaCommonName = "Brevanto MITM CA";
inline constexpr std::string_view kCaOrganisation = "Brevanto";
inline constexpr int kCaValidityDays = 3650;
inline constexpr int kLeafValidityDays = 365;
// Both kinds start one day in the past so a device whose clock runs slow
// still accepts them.
inline constexpr int kBackdateDays = 1;
// X.509's upper bound for a common name; longer host names only fit the SAN.
inline constexpr std::size_t kMaxCommonNameLength = 64;
inline constexpr std::size_t kMaxDnsNameLength = 253;
inline constexpr std::size_t kMaxDnsLabelLength = 63;

struct KeyAndCertificate {
  PkeyPtr key;
  X509Ptr certificate;
};

// How a host text goes into a subject alternative name.
struct CertificateHost {
  enum class Kind { Dns, Ip };
  Kind kind = Kind::Dns;
  // Dns: the name as given. Ip: the 4 or 16 address bytes.
  std::string value;
};

// An IPv4 or IPv6 literal (IPv6 also in brackets) is an address; anything else
// must be a DNS name: labels of letters, digits, "-" and "_", 1 to 63 bytes
// each, 253 bytes in all, no empty label.
Result<CertificateHost> parse_certificate_host(std::string_view host);

// A new P-256 key.
Result<PkeyPtr> generate_p256_key();

// A new CA: P-256 key, subject CN then O, self-signed with ECDSA SHA-256,
// basic constraints CA without a path length, key usage keyCertSign and cRLSign.
Result<KeyAndCertificate> generate_ca();

// A leaf for `host`, signed by the CA: its own P-256 key, the host as the only
// SAN, the host (cut to 64 bytes) as CN, digitalSignature, serverAuth, not a CA.
Result<KeyAndCertificate> issue_leaf(X509* ca_certificate, EVP_PKEY* ca_key, std::string_view host);

// "%08lx.0" of the first four bytes (little-endian) of the MD5 digest of the
// certificate's DER subject name: the file name Android's system CA store uses.
Result<std::string> subject_hash_old_filename(X509* certificate);

}  // namespace brevanto::mitm_ca
