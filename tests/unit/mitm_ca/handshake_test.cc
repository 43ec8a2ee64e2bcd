// The server side of intercepted TLS: an OpenSSL client over a socket pair gets
// the leaf of the name it asked for, alone, and verifies it against ca.pem.
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/fd.h"
#include "ca_test_support.h"

namespace brevanto::mitm_ca::test {
namespace {

struct ClientOptions {
  std::optional<std::string> server_name{};  // SNI
  std::string verify_host{};                 // checked against the leaf; empty: no name check
  int max_version = 0;                       // 0: the library's highest
};

struct Outcome {
  bool server_ok = false;
  bool client_ok = false;
  long verify_result = -1;
  int chain_length = 0;
  std::string peer_subject;
  std::string alpn;
  CertificateChoice choice;
};

void set_timeouts(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Runs both sides of a handshake over a socket pair. `raw_client_bytes`, when
// set, is sent instead of a TLS client.
Outcome handshake(SslPtr server, const std::string& ca_file, const ClientOptions& options,
                  const std::optional<std::string>& raw_client_bytes = std::nullopt) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd server_fd(fds[0]), client_fd(fds[1]);
  set_timeouts(server_fd.get());
  set_timeouts(client_fd.get());
  Outcome outcome;

  std::thread server_side([&] {
    SSL_set_fd(server.get(), server_fd.get());
    outcome.server_ok = SSL_accept(server.get()) == 1;
    ::shutdown(server_fd.get(), SHUT_RDWR);
  });

  if (raw_client_bytes) {
    EXPECT_EQ(::write(client_fd.get(), raw_client_bytes->data(), raw_client_bytes->size()),
              static_cast<ssize_t>(raw_client_bytes->size()));
    ::shutdown(client_fd.get(), SHUT_WR);
  } else {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr), 1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(context.get(), options.max_version);
    SslPtr client(SSL_new(context.get()));
    if (options.server_name) SSL_set_tlsext_host_name(client.get(), options.server_name->c_str());
    if (!options.verify_host.empty()) SSL_set1_host(client.get(), options.verify_host.c_str());
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(client.get(), kAlpn, sizeof kAlpn - 1);
    SSL_set_fd(client.get(), client_fd.get());
    outcome.client_ok = SSL_connect(client.get()) == 1;
    outcome.verify_result = SSL_get_verify_result(client.get());
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get())) outcome.chain_length = sk_X509_num(chain);
    if (X509* peer = SSL_get0_peer_certificate(client.get())) {
      char line[256];
      X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
      outcome.peer_subject = line;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(client.get(), &alpn, &alpn_length);
    outcome.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
    ::shutdown(client_fd.get(), SHUT_RDWR);
  }
  server_side.join();
  if (const CertificateChoice* choice = certificate_choice(server.get())) outcome.choice = *choice;
  ERR_clear_error();
  return outcome;
}

class Handshake : public CaHomeTest {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the daemon ignores it too
    authority_ = load();
    ASSERT_TRUE(authority_);
  }
  SslPtr server(std::string fallback_host) {
    auto ssl = authority_->new_server_connection(std::move(fallback_host));
    EXPECT_TRUE(ssl) << ssl.error().outer();
    return ssl ? std::move(*ssl) : nullptr;
  }
  std::string ca_file() const { return authority_->ca_cert_path().string(); }

  std::shared_ptr<MitmAuthority> authority_;
};

TEST_F(Handshake, SniChoosesTheLeafOnTls12AndTls13) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Outcome outcome = handshake(server("connect.example"), ca_file(),
                                {.server_name = "api.example", .verify_host = "api.example", .max_version = version});
    EXPECT_TRUE(outcome.server_ok);
    ASSERT_TRUE(outcome.client_ok) << outcome.verify_result;
    EXPECT_EQ(outcome.verify_result, X509_V_OK);
    EXPECT_EQ(outcome.peer_subject, "/CN=api.example");
    // The leaf alone: the CA is not sent.
    EXPECT_EQ(outcome.chain_length, 1);
    // The client offered h2; no protocol is selected, so it stays on HTTP/1.1.
    EXPECT_EQ(outcome.alpn, "");
    EXPECT_TRUE(outcome.choice.client_hello_read);
    EXPECT_EQ(outcome.choice.server_name, "api.example");
    EXPECT_EQ(outcome.choice.host, "api.example");
    EXPECT_FALSE(outcome.choice.error);
  }
}

TEST_F(Handshake, WithoutSniTheFallbackHostsLeafIsServedAndKeepsTheAuthorityAlive) {
  SslPtr ssl = server("fallback.example");
  authority_.reset();  // the connection holds its own reference
  Outcome outcome = handshake(std::move(ssl), cert_path(), {.verify_host = "fallback.example"});
  EXPECT_TRUE(outcome.server_ok);
  EXPECT_TRUE(outcome.client_ok);
  EXPECT_EQ(outcome.peer_subject, "/CN=fallback.example");
  EXPECT_EQ(outcome.choice.server_name, "");
  EXPECT_EQ(outcome.choice.host, "fallback.example");
}

TEST_F(Handshake, RepeatedConnectionsReuseTheCachedLeaf) {
  for (int i = 0; i < 3; ++i) {
    Outcome outcome = handshake(server(""), ca_file(), {.server_name = "again.example", .verify_host = "again.example"});
    EXPECT_TRUE(outcome.client_ok);
  }
  EXPECT_EQ(logs_.with_message("Generating leaf certificate for MITM").size(), 1u);
}

TEST_F(Handshake, RefusalsSayWhichStepFailed) {
  // No SNI and no fallback: there is no name to issue for.
  Outcome nameless = handshake(server(""), ca_file(), {});
  EXPECT_FALSE(nameless.server_ok);
  EXPECT_FALSE(nameless.client_ok);
  EXPECT_TRUE(nameless.choice.client_hello_read);
  EXPECT_EQ(nameless.choice.host, "");
  EXPECT_FALSE(nameless.choice.error);

  // A server name no host may have: refused as a name, before any leaf.
  Outcome bad_name = handshake(server("fallback.example"), ca_file(), {.server_name = "bad name,DNS:x"});
  EXPECT_FALSE(bad_name.server_ok);
  EXPECT_FALSE(bad_name.client_ok);
  EXPECT_EQ(bad_name.choice.host, "bad name,DNS:x");
  EXPECT_EQ(bad_name.choice.refusal,
            "the host name \"bad name,DNS:x\" holds U+0020 \" \", which no name may hold");
  EXPECT_FALSE(bad_name.choice.error);

  // A name of characters a host may hold with an empty label, which no
  // certificate could carry: refused as a name too, not as a leaf that
  // failed.
  Outcome no_leaf = handshake(server("fallback.example"), ca_file(), {.server_name = "a..example"});
  EXPECT_FALSE(no_leaf.server_ok);
  EXPECT_FALSE(no_leaf.client_ok);
  EXPECT_EQ(no_leaf.choice.host, "a..example");
  EXPECT_EQ(no_leaf.choice.refusal, "the host name \"a..example\" has an empty label");
  EXPECT_FALSE(no_leaf.choice.error);

  // Not TLS at all: no ClientHello was read.
  Outcome plain = handshake(server("fallback.example"), ca_file(), {}, std::string("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(plain.server_ok);
  EXPECT_FALSE(plain.choice.client_hello_read);
  EXPECT_EQ(plain.choice.host, "");
}

TEST_F(Handshake, ClientRejectsTheLeafForAnotherName) {
  Outcome outcome = handshake(server(""), ca_file(), {.server_name = "one.example", .verify_host = "two.example"});
  EXPECT_FALSE(outcome.client_ok);
  EXPECT_EQ(outcome.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST(CertificateChoice, IsAbsentForOtherConnections) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  SslPtr ssl(SSL_new(context.get()));
  EXPECT_EQ(certificate_choice(ssl.get()), nullptr);
}

}  // namespace
}  // namespace brevanto::mitm_ca::test
