/*
 * Builds a private CA and a server certificate signed by it in memory, and hands them back as PEM
 * text together with the server key. make_tls_material drives the work: two P-256 keys, then for
 * each certificate make_cert for the fields, add_ext for the extensions and the signature last,
 * and finally pem_of for the text. The CA key is freed when that call returns and is not part of
 * the output.
 */
#include "standin/tls.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace mirvo::standin {

namespace {

// One deleter with an overload per OpenSSL type, so that Ptr<T> picks the matching free function
// and early returns release what was built so far.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Takes the oldest entry off OpenSSL's error queue and appends it to `what`; with an empty queue
// the result is `what` alone.
std::string openssl_error(const char* what) {
  std::string s = what;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  return s;
}

// The context names issuer and subject so that values such as "hash" and "keyid:always" can be
// computed from them; the public key must therefore be set first. X509_add_ext stores a copy, so
// ext is freed here.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Ptr<X509> make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  Ptr<X509> cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial below 2^127, so its DER form needs no extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting a day back lets a client whose clock runs a little behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Mirvo stand-in"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself. The name is copied here, so its entries must
  // be added before.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem_of(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own buffer; the string copies it before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool is_ipv4(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool make_tls_material(const std::vector<std::string>& names, TlsMaterial& out,
                       std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = openssl_error(what);
    return false;
  };
  Ptr<EVP_PKEY> ca_key(EVP_EC_gen("prime256v1"));
  Ptr<EVP_PKEY> key(EVP_EC_gen("prime256v1"));
  if (!ca_key || !key) return fail("key generation failed");

  Ptr<X509> ca = make_cert(ca_key.get(), "Mirvo stand-in CA", nullptr);
  // Extensions go in before the signature, which covers them. The CA's key identifier must exist
  // before the server certificate derives its authority key identifier from it.
  if (!ca || !add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
    return fail("CA certificate failed");

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ipv4(n) ? "IP:" : "DNS:") + n;
  }
  Ptr<X509> cert = make_cert(key.get(), names.empty() ? "localhost" : names.front(), ca.get());
  if (!cert || !add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !add_ext(cert.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
    return fail("server certificate failed");

  out.ca_pem = pem_of(ca.get());
  // The server's own certificate comes first and its issuer after it, the order a TLS chain is
  // sent in.
  out.cert_pem = pem_of(cert.get()) + out.ca_pem;
  out.key_pem = pem_of(key.get());
  return true;
}

}  // namespace mirvo::standin
