/*
 * Creates a certificate authority and a server certificate signed by it through OpenSSL, returns
 * them as PEM text, and reads and writes text files. generate_tls makes both keys, then the
 * authority, then the server certificate, which needs the authority's name and key. The helpers
 * report failure as null, false or an empty string, and generate_tls turns that into an empty
 * result with a message taken from OpenSSL's error queue. The file functions are independent of
 * the certificate code.
 */
#include "sim/tls_cert.h"

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace alpha::sim {

namespace {

// One deleter with an overload per OpenSSL type, so Ptr releases each object with its matching
// function on every early return.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Takes the oldest queued error, then clears the rest so that a later failure does not report a
// stale cause. With an empty queue only `what` is returned.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0)
    ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (code ? std::string(": ") + buf : std::string());
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a
// copy, so the local extension is still freed here.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// 120 random bits fit in 15 bytes, below the 20 that X.509 allows. The number is written straight
// into the certificate's own serial field.
bool set_serial(X509* cert) {
  Ptr<BIGNUM> bn(BN_new());
  if (!bn || BN_rand(bn.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return false;
  return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A null issuer and issuer key make the certificate self-signed. The public key and names are set
// before the extensions, which read them, and the signature comes last because it covers
// everything else.
Ptr<X509> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                    bool is_ca) {
  Ptr<X509> cert(X509_new());
  if (!cert)
    return nullptr;
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  if (!set_serial(cert.get()))
    return nullptr;
  // Backdated a day so that small clock differences never make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), (is_ca ? 3650L : 825L) * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("alpha-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // For a self-signed certificate this copies its own subject, which must therefore be filled in
  // already.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    // pathlen:0 lets this authority sign server certificates but no further authorities.
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host against these names, so connecting by any other name or address fails
    // verification.
    ok = ok &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Relies on the subject key identifier that the authority received in the branch above.
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok)
    return nullptr;
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    return nullptr;
  return cert;
}

std::string pem_of(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return {};
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// No cipher or passphrase is given, so the key is written unencrypted.
std::string pem_of(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::optional<GeneratedTls> generate_tls(std::string* error) {
  auto fail = [&](const char* what) -> std::optional<GeneratedTls> {
    if (error)
      *error = openssl_error(what);
    return std::nullopt;
  };
  Ptr<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Ptr<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key)
    return fail("key generation failed");
  auto ca = make_cert(ca_key.get(), "alpha-sim test authority", nullptr, nullptr, true);
  if (!ca)
    return fail("authority certificate failed");
  auto server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
  if (!server)
    return fail("server certificate failed");
  GeneratedTls out;
  out.ca_pem = pem_of(ca.get());
  out.server_cert_pem = pem_of(server.get());
  out.server_key_pem = pem_of(server_key.get());
  if (out.ca_pem.empty() || out.server_cert_pem.empty() || out.server_key_pem.empty())
    return fail("PEM encoding failed");
  return out;
}

// Nothing means the file could not be opened or read; an empty file gives an empty string.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return ss.str();
}

bool write_text_file(const std::filesystem::path& path, const std::string& text, bool private_file,
                     std::string* error) {
  // The temporary file sits beside the target, "a.pem.tmp" for "a.pem", so the rename stays within
  // one file system and replaces the old file in one step.
  auto tmp = path;
  tmp += ".tmp";
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0644);
  if (fd < 0) {
    if (error)
      *error = "cannot write " + path.string();
    return false;
  }
  std::size_t done = 0;
  // One write may take only part of the text: if 4 of 10 bytes are accepted, the next call offers
  // the remaining 6.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      if (error)
        *error = "cannot write " + path.string();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    if (error)
      *error = "cannot write " + path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace alpha::sim
