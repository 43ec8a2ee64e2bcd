// Certificate building for the interception CA.
#include "mitm_ca/certificates.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/text.h"

namespace brevanto::mitm_ca {

namespace {

// Positive serials below 2^159 fit the 20 octets RFC 5280 allows.
constexpr int kSerialBits = 159;

bool is_host_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Result<void> check_dns_name(std::string_view name) {
  if (name.empty()) return fail("empty host name");
  if (name.size() > kMaxDnsNameLength) return fail(fmt::format("host name longer than {} bytes", kMaxDnsNameLength));
  size_t label_start = 0;
  while (true) {
    size_t dot = name.find('.', label_start);
    std::string_view label = name.substr(label_start, dot == std::string_view::npos ? dot : dot - label_start);
    if (label.empty()) return fail(fmt::format("empty label in host name {}", debug_quote(name)));
    if (label.size() > kMaxDnsLabelLength)
      return fail(fmt::format("label longer than {} bytes in host name {}", kMaxDnsLabelLength, debug_quote(name)));
    for (char c : label) {
      if (!is_host_name_byte(c)) return fail(fmt::format("invalid character in host name {}", debug_quote(name)));
    }
    if (dot == std::string_view::npos) return ok();
    label_start = dot + 1;
  }
}

std::optional<std::string> ip_address_bytes(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string text(host);  // inet_pton wants a terminated string
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return std::nullopt;
}

Result<void> check(bool succeeded) {
  if (!succeeded) return fail(openssl_error());
  return ok();
}

Result<void> set_random_serial(X509* certificate) {
  BignumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return check(false);
  if (BN_is_zero(serial.get()) && BN_set_word(serial.get(), 1) != 1) return check(false);
  return check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr);
}

// Version 3, a random serial, the validity window and the public key.
Result<X509Ptr> new_certificate(EVP_PKEY* key, int valid_days) {
  X509Ptr certificate(X509_new());
  if (!certificate) return fail(openssl_error());
  if (auto done = check(X509_set_version(certificate.get(), X509_VERSION_3) == 1); !done) return fail(done.error());
  if (auto done = set_random_serial(certificate.get()); !done) return fail(done.error());
  if (auto done = check(X509_time_adj_ex(X509_getm_notBefore(certificate.get()), -kBackdateDays, 0, nullptr) &&
                        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), valid_days, 0, nullptr));
      !done)
    return fail(done.error());
  if (auto done = check(X509_set_pubkey(certificate.get(), key) == 1); !done) return fail(done.error());
  return certificate;
}

Result<void> add_name_entry(X509_NAME* name, int nid, std::string_view value) {
  return check(X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                          static_cast<int>(value.size()), -1, 0) == 1);
}

// Only fixed values go through OpenSSL's extension text syntax; host names
// never do (see add_subject_alt_name).
Result<void> add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension) return check(false);
  return check(X509_add_ext(certificate, extension.get(), -1) == 1);
}

Result<void> add_subject_alt_name(X509* certificate, const CertificateHost& host) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  GeneralNamePtr name(GENERAL_NAME_new());
  ASN1_STRING* value = host.kind == CertificateHost::Kind::Ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!names || !name || !value) {
    ASN1_STRING_free(value);
    return check(false);
  }
  if (ASN1_STRING_set(value, host.value.data(), static_cast<int>(host.value.size())) != 1) {
    ASN1_STRING_free(value);
    return check(false);
  }
  GENERAL_NAME_set0_value(name.get(), host.kind == CertificateHost::Kind::Ip ? GEN_IPADD : GEN_DNS, value);
  if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return check(false);
  name.release();  // owned by `names` now
  return check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1);
}

Result<void> sign(X509* certificate, EVP_PKEY* key) {
  return check(X509_sign(certificate, key, EVP_sha256()) > 0);
}

// The steps of building one certificate; the first failure wins.
template <class... Steps>
Result<void> all_of(Steps&&... steps) {
  Result<void> outcome = ok();
  ((outcome = outcome ? steps() : outcome), ...);
  return outcome;
}

}  // namespace

Result<CertificateHost> parse_certificate_host(std::string_view host) {
  if (auto address = ip_address_bytes(host)) return CertificateHost{CertificateHost::Kind::Ip, std::move(*address)};
  if (auto valid = check_dns_name(host); !valid) return fail(valid.error());
  return CertificateHost{CertificateHost::Kind::Dns, std::string(host)};
}

Result<PkeyPtr> generate_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error());
  return key;
}

Result<KeyAndCertificate> generate_ca() {
  auto key = generate_p256_key();
  if (!key) return fail(std::move(key.error()).context("Failed to generate CA key pair"));
  auto certificate = new_certificate(key->get(), kCaValidityDays);
  if (!certificate) return fail(std::move(certificate.error()).context("Failed to create CA cert params"));
  X509* ca = certificate->get();
  X509_NAME* subject = X509_get_subject_name(ca);
  auto built = all_of([&] { return add_name_entry(subject, NID_commonName, kCaCommonName); },
                      [&] { return add_name_entry(subject, NID_organizationName, kCaOrganisation); },
                      [&] { return check(X509_set_issuer_name(ca, subject) == 1); },
                      [&] { return add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE"); },
                      [&] { return add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign"); },
                      [&] { return add_extension(ca, ca, NID_subject_key_identifier, "hash"); });
  if (!built) return fail(std::move(built.error()).context("Failed to create CA cert params"));
  if (auto signed_ok = sign(ca, key->get()); !signed_ok)
    return fail(std::move(signed_ok.error()).context("Failed to self-sign CA certificate"));
  return KeyAndCertificate{std::move(*key), std::move(*certificate)};
}

Result<KeyAndCertificate> issue_leaf(X509* ca_certificate, EVP_PKEY* ca_key, std::string_view host) {
  // A name that cannot go into a certificate costs no key generation.
  auto parsed = parse_certificate_host(host);
  if (!parsed) return fail(std::move(parsed.error()).context("Failed to create cert params for host"));
  auto key = generate_p256_key();
  if (!key) return fail(std::move(key.error()).context("Failed to generate host key pair"));
  auto certificate = new_certificate(key->get(), kLeafValidityDays);
  if (!certificate) return fail(std::move(certificate.error()).context("Failed to create cert params for host"));
  X509* leaf = certificate->get();
  auto built = all_of(
      [&] { return add_name_entry(X509_get_subject_name(leaf), NID_commonName, host.substr(0, kMaxCommonNameLength)); },
      [&] { return check(X509_set_issuer_name(leaf, X509_get_subject_name(ca_certificate)) == 1); },
      [&] { return add_subject_alt_name(leaf, *parsed); },
      [&] { return add_extension(leaf, ca_certificate, NID_key_usage, "critical,digitalSignature"); },
      [&] { return add_extension(leaf, ca_certificate, NID_ext_key_usage, "serverAuth"); },
      [&] { return add_extension(leaf, ca_certificate, NID_subject_key_identifier, "hash"); },
      [&] { return add_extension(leaf, ca_certificate, NID_authority_key_identifier, "keyid"); });
  if (!built) return fail(std::move(built.error()).context("Failed to create cert params for host"));
  if (auto signed_ok = sign(leaf, ca_key); !signed_ok)
    return fail(std::move(signed_ok.error()).context("Failed to sign host certificate"));
  return KeyAndCertificate{std::move(*key), std::move(*certificate)};
}

Result<std::string> subject_hash_old_filename(X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509_NAME(X509_get_subject_name(certificate), &der);
  if (length <= 0) return fail(openssl_error());
  std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owned(der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(der, static_cast<size_t>(length), digest, &digest_length, EVP_md5(), nullptr) != 1)
    return fail(openssl_error());
  uint32_t hash = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
                  static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
  return fmt::format("{:08x}.0", hash);
}

}  // namespace brevanto::mitm_ca
