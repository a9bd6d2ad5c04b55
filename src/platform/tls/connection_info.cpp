/*
 * Turns what an established OpenSSL connection negotiated into the platform's ids, names and
 * strengths, and works out how many bytes a record adds to its plaintext. DescribeConnection
 * resets the info, then fills in the version, the resumed flag, the cipher, the hash and the key
 * exchange. Ciphers and hashes go through small lookup tables, with OpenSSL's short name as the
 * fallback. Both functions read only the SSL object and keep no state between calls.
 */
#include "platform/tls/connection_info.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "platform/tls/record.h"

namespace crv::platform::tls {
namespace {

struct Named {
  int nid;
  std::uint32_t id;
  const char* name;
};

// ChaCha20-Poly1305 carries id 0, so callers get its name but no platform id.
constexpr Named kCiphers[] = {
    {NID_aes_128_gcm, kAlgAes128, "AES-128-GCM"},
    {NID_aes_256_gcm, kAlgAes256, "AES-256-GCM"},
    {NID_chacha20_poly1305, 0, "ChaCha20-Poly1305"},
    {NID_aes_128_ccm, kAlgAes128, "AES-128-CCM"},
    {NID_aes_256_ccm, kAlgAes256, "AES-256-CCM"},
    {NID_aes_128_cbc, kAlgAes128, "AES-128-CBC"},
    {NID_aes_256_cbc, kAlgAes256, "AES-256-CBC"},
    {NID_des_ede3_cbc, kAlgTripleDes, "3DES"},
};

constexpr Named kHashes[] = {
    {NID_md5, kAlgMd5, "MD5"},
    {NID_sha1, kAlgSha1, "SHA-1"},
    {NID_sha256, kAlgSha256, "SHA-256"},
    {NID_sha384, kAlgSha384, "SHA-384"},
    {NID_sha512, kAlgSha512, "SHA-512"},
};

const Named* Find(const Named* begin, const Named* end, int nid) {
  for (const Named* n = begin; n != end; ++n)
    if (n->nid == nid) return n;
  return nullptr;
}

// A known nid takes the table's id and name; any other nid gets id 0 and OpenSSL's short name, or
// an empty name for NID_undef or a nid OpenSSL does not know.
void Label(const Named* found, int nid, std::uint32_t& id, std::string& name) {
  if (found != nullptr) {
    id = found->id;
    name = found->name;
    return;
  }
  id = 0;
  const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  name = sn != nullptr ? sn : "";
}

struct VersionBits {
  int version;
  std::uint32_t server;
  std::uint32_t client;
  const char* name;
};

// Each version has one bit for a server and one for a client; DescribeConnection picks one by the
// `client` flag.
constexpr VersionBits kVersions[] = {
    {TLS1_VERSION, 0x40, 0x80, "TLS 1.0"},
    {TLS1_1_VERSION, 0x100, 0x200, "TLS 1.1"},
    {TLS1_2_VERSION, 0x400, 0x800, "TLS 1.2"},
    {TLS1_3_VERSION, 0x1000, 0x2000, "TLS 1.3"},
};

bool IsFiniteFieldGroup(int nid) {
  return nid == NID_ffdhe2048 || nid == NID_ffdhe3072 || nid == NID_ffdhe4096 || nid == NID_ffdhe6144 ||
         nid == NID_ffdhe8192;
}

void DescribeExchange(const SSL* ssl, const SSL_CIPHER* cipher, ConnectionInfo& info) {
  int kx = SSL_CIPHER_get_kx_nid(cipher);
  // A TLS 1.3 suite names no exchange, so the negotiated group decides: a finite-field group means
  // DHE, anything else ECDHE.
  if (kx == NID_kx_any)  // TLS 1.3: the group tells
    kx = IsFiniteFieldGroup(SSL_get_negotiated_group(const_cast<SSL*>(ssl))) ? NID_kx_dhe : NID_kx_ecdhe;
  EVP_PKEY* key = nullptr;
  if (kx == NID_kx_ecdhe || kx == NID_kx_dhe) {
    info.exchange = kx == NID_kx_ecdhe ? kAlgEcdhEphemeral : kAlgDhEphemeral;
    info.exchangeName = kx == NID_kx_ecdhe ? "ECDHE" : "DHE";
    // This hands back a reference of its own, which the EVP_PKEY_free below releases.
    SSL_get_peer_tmp_key(const_cast<SSL*>(ssl), &key);
  } else if (kx == NID_kx_rsa) {
    info.exchange = kAlgRsaKeyExchange;
    info.exchangeName = "RSA";
    X509* cert = SSL_is_server(ssl) != 0 ? SSL_get_certificate(ssl) : SSL_get0_peer_certificate(ssl);
    if (cert != nullptr) {
      key = X509_get0_pubkey(cert);
      // The certificate's key is borrowed, so it gets a reference here; the single free at the end
      // then serves both branches.
      if (key != nullptr) EVP_PKEY_up_ref(key);
    }
  } else {
    Label(nullptr, kx, info.exchange, info.exchangeName);
  }
  // With no key found, exchangeStrength keeps the value the reset gave it.
  if (key != nullptr) {
    info.exchangeStrength = static_cast<std::uint32_t>(EVP_PKEY_get_bits(key));
    EVP_PKEY_free(key);
  }
}

}  // namespace

void DescribeConnection(const SSL* ssl, bool client, ConnectionInfo& info) {
  info = ConnectionInfo{};
  const int version = SSL_version(ssl);
  // A version missing from the table leaves protocol and protocolName as the reset set them.
  for (const auto& v : kVersions)
    if (v.version == version) {
      info.protocol = client ? v.client : v.server;
      info.protocolName = v.name;
    }
  info.resumed = SSL_session_reused(const_cast<SSL*>(ssl)) != 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  // Before a suite is chosen there is no cipher, so only the version and the resumed flag are
  // filled in.
  if (cipher == nullptr) return;

  const int cipherNid = SSL_CIPHER_get_cipher_nid(cipher);
  Label(Find(std::begin(kCiphers), std::end(kCiphers), cipherNid), cipherNid, info.cipher, info.cipherName);
  info.cipherStrength = static_cast<std::uint32_t>(SSL_CIPHER_get_bits(cipher, nullptr));

  // The record MAC where there is one, else the hash of the suite's key schedule.
  int hashNid = SSL_CIPHER_get_digest_nid(cipher);
  if (hashNid == NID_undef) {
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
    hashNid = md != nullptr ? EVP_MD_get_type(md) : NID_undef;
  }
  Label(Find(std::begin(kHashes), std::end(kHashes), hashNid), hashNid, info.hash, info.hashName);
  const EVP_MD* md = hashNid != NID_undef ? EVP_get_digestbynid(hashNid) : nullptr;
  // The hash strength is the digest size in bits; SHA-384, for example, gives 48 * 8 = 384.
  info.hashStrength = md != nullptr ? static_cast<std::uint32_t>(EVP_MD_get_size(md) * 8) : 0;

  DescribeExchange(ssl, cipher, info);
}

std::uint32_t RecordExpansion(const SSL* ssl) {
  constexpr std::uint32_t kTag = 16;  // the longest AEAD tag of any suite
  const int version = SSL_version(ssl);
  if (version >= TLS1_3_VERSION) return 1 + kTag;  // inner content type + tag; we add no padding
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return 0;
  // An AEAD suite below TLS 1.3: 8 + 16 = 24 bytes.
  if (SSL_CIPHER_is_aead(cipher) != 0) return 8 + kTag;  // explicit nonce (none for ChaCha20) + tag
  const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
  const EVP_MD* mac = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  const auto block = static_cast<std::uint32_t>(evp != nullptr ? EVP_CIPHER_get_block_size(evp) : 0);
  const auto macSize = static_cast<std::uint32_t>(mac != nullptr ? EVP_MD_get_size(mac) : 0);
  // Padding adds 1 to `block` bytes; TLS 1.1 and later send the IV in the clear.
  std::uint32_t expansion = macSize + block + (version >= TLS1_1_VERSION ? block : 0);
  // TLS 1.0 with a block cipher: OpenSSL sends an empty record before each one.
  if (version == TLS1_VERSION && block > 1 && (SSL_get_options(ssl) & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) == 0)
    expansion += static_cast<std::uint32_t>(kRecordHeaderSize) + macSize + block;
  return expansion;
}

}  // namespace crv::platform::tls
