/*
 * Loads a private key for signing JWTs and signs compact JWS tokens with it. load checks the
 * algorithm name first, then reads the key file after screening the path so that key text never
 * shows in an error. If a passphrase is given, it decrypts an encrypted PKCS#8 PEM into plain
 * PKCS#8 PEM, and from_pem then decodes the key and checks its type and curve against the
 * algorithm. Key text is kept in SecretText and PemBlock, which clear it when released. Each
 * OpenSSL step is observed by its own MemoryWatch, so refused allocations report ResourceExhausted
 * and other failures are blamed on the key.
 */
#include "auth/oauth/jwt_key.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "runtime/fault.hpp"
#include "util/encoding.hpp"
#include "util/file.hpp"
#include "util/json/writer.hpp"
#include "util/openssl_error.hpp"
#include "util/text.hpp"

namespace auth::oauth::jwt_key {

namespace {

using kernel_error::Error;

constexpr std::string_view kEncryptedLabel = "ENCRYPTED PRIVATE KEY";
constexpr std::string_view kDecryptFailure =
    "Cannot decrypt private JWT key (wrong passphrase, or an unsupported encryption scheme — only modern PBES2 "
    "with PBKDF2/scrypt + AES is supported): {}";

// One row per supported algorithm: its JWS name, the digest name given to OpenSSL, and whether it
// is ECDSA or RSA-PSS. For EC rows it also gives the curve and the width of r and s.
struct AlgorithmInfo {
  JwtAlgorithm algorithm;
  std::string_view name;
  const char* digest;
  bool ec;
  bool pss;
  const char* curve;        // EC only: the group the algorithm signs with
  std::size_t coordinate;   // EC only: bytes of r and s in the signature
};

// info() indexes this table by the enum's numeric value, so the row at position i must describe
// the algorithm whose value is i.
constexpr std::array<AlgorithmInfo, 8> kAlgorithms{{
    {JwtAlgorithm::RS256, "RS256", "SHA256", false, false, nullptr, 0},
    {JwtAlgorithm::RS384, "RS384", "SHA384", false, false, nullptr, 0},
    {JwtAlgorithm::RS512, "RS512", "SHA512", false, false, nullptr, 0},
    {JwtAlgorithm::PS256, "PS256", "SHA256", false, true, nullptr, 0},
    {JwtAlgorithm::PS384, "PS384", "SHA384", false, true, nullptr, 0},
    {JwtAlgorithm::PS512, "PS512", "SHA512", false, true, nullptr, 0},
    {JwtAlgorithm::ES256, "ES256", "SHA256", true, false, "prime256v1", 32},
    {JwtAlgorithm::ES384, "ES384", "SHA384", true, false, "secp384r1", 48},
}};

const AlgorithmInfo& info(JwtAlgorithm algorithm) { return kAlgorithms[static_cast<std::size_t>(algorithm)]; }

// Key material that is cleared before its memory is given back.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The newest OpenSSL error as text, or `fallback`. The error queue is left
// for the watch.
std::string openssl_reason(std::string_view fallback) {
  // Peeking rather than popping leaves the error on the queue.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    const char* reason = ERR_reason_error_string(code);
    // The short reason string is preferred. The fully formatted code is used only when OpenSSL has
    // no reason text.
    text = reason ? reason : buffer.data();
  }
  return text.empty() ? std::string(fallback) : text;
}

using util::openssl::MemoryWatch;

// OpenSSL's failure of the work `watch` saw, while `doing`: ResourceExhausted
// when it was refused memory, else what `fault` makes of its reason (or
// `fallback`). The error queue is emptied.
template <typename Fault>
Error openssl_failure(const MemoryWatch& watch, std::string_view doing, std::string_view fallback, Fault&& fault) {
  std::string reason = openssl_reason(fallback);
  if (watch.refused()) return util::runtime::out_of_memory(doing);
  return std::forward<Fault>(fault)(reason);
}

constexpr std::string_view kDecoding = "decoding the private key";

// Deleters for the unique_ptr wrappers of OpenSSL objects used below.
struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };
struct PkeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct SigFree { void operator()(X509_SIG* sig) const { X509_SIG_free(sig); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p8) const { PKCS8_PRIV_KEY_INFO_free(p8); } };
struct Pbe2Free { void operator()(PBE2PARAM* param) const { PBE2PARAM_free(param); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); } };
struct EcSigFree { void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The first PEM block of a text: its label and its DER contents (cleared on release).
struct PemBlock {
  std::string label;
  unsigned char* der = nullptr;
  long length = 0;
  // A failed read can leave `length` non-positive, so the clear length is clamped at 0.
  ~PemBlock() { OPENSSL_clear_free(der, static_cast<std::size_t>(length > 0 ? length : 0)); }
};

// Only the first PEM block is read. The label is copied, and the name and header buffers that
// OpenSSL allocated are freed at once.
Result<std::unique_ptr<PemBlock>> read_pem(std::string_view text) {
  char* name = nullptr;
  char* header = nullptr;
  auto block = std::make_unique<PemBlock>();
  MemoryWatch watch;
  // A memory BIO that cannot be created is treated as refused memory, and the queue is cleared
  // because no OpenSSL error is reported for it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    ERR_clear_error();
    return Err(util::runtime::out_of_memory(kDecoding));
  }
  if (PEM_read_bio(bio.get(), &name, &header, &block->der, &block->length) != 1)
    return Err(openssl_failure(watch, kDecoding, "no PEM data found",
                               [](std::string_view reason) { return Error::invalid_argument().message(reason); }));
  block->label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  return block;
}

constexpr std::string_view kDecrypting = "decrypting the private key";

// Only PBES2 with PBKDF2 or scrypt and an AES cipher.
Result<bool> is_supported_scheme(const X509_SIG* sig) {
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig, &algorithm, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  if (OBJ_obj2nid(oid) != NID_pbes2 || type != V_ASN1_SEQUENCE) return false;
  const auto* sequence = static_cast<const ASN1_STRING*>(value);
  const unsigned char* bytes = ASN1_STRING_get0_data(sequence);
  MemoryWatch watch;
  // The parameters are parsed from the DER contents of the algorithm's SEQUENCE.
  std::unique_ptr<PBE2PARAM, Pbe2Free> params(d2i_PBE2PARAM(nullptr, &bytes, ASN1_STRING_length(sequence)));
  if (!params && watch.refused()) return Err(util::runtime::out_of_memory(kDecrypting));
  if (!params) return false;
  int kdf = OBJ_obj2nid(params->keyfunc->algorithm);
  if (kdf != NID_id_pbkdf2 && kdf != NID_id_scrypt) return false;
  std::string cipher = util::text::to_ascii_lower(OBJ_nid2sn(OBJ_obj2nid(params->encryption->algorithm)));
  return cipher.starts_with("aes-") || cipher.starts_with("id-aes");
}

// A missing name chooses RS256. Matching is exact and case-sensitive, so "rs256" is rejected.
Result<std::optional<JwtAlgorithm>> parse_algorithm(const std::optional<std::string>& name) {
  if (!name) return std::optional<JwtAlgorithm>(JwtAlgorithm::RS256);
  for (const auto& candidate : kAlgorithms)
    if (candidate.name == *name) return std::optional<JwtAlgorithm>(candidate.algorithm);
  return Err(Error::invalid_argument().format(
      "unsupported JWT algorithm '{}'. Supported: RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 "
      "(ES512 is not supported)",
      *name));
}

// Every real key is far smaller; a device or a huge file is never read.
constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

// The shortest supported key, joined Base64 without its PEM lines, is 184
// characters; a real path rarely has so long a run without a '.', '-' or '_'.
constexpr std::size_t kKeyTextRun = 128;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Why `path` is not shown in an error: it is, or may be, key text (PEM, its
// Base64 body joined or broken, DER bytes), so it cannot be a path.
std::optional<std::string> not_a_path(std::string_view path) {
  std::size_t run = 0, longest = 0;
  // Tracks the longest run of Base64 characters. In "/home/u/keys/k.pem" the '/' characters count,
  // but the '.' ends the run at 14, far below 128.
  for (char c : path) longest = std::max(longest, run = is_base64_char(c) ? run + 1 : 0);
  if (path.find("-----BEGIN") != std::string_view::npos || longest >= kKeyTextRun)
    return "jwt_key_file holds key text, not a path";
  // This catches newlines, which PEM text pasted into the setting would contain.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return "jwt_key_file holds a line break or another control character, which no path has (it may be key text and "
           "is not shown)";
  // A string of PATH_MAX bytes or more leaves no room for the terminator, so no path is that long.
  if (path.size() >= PATH_MAX)
    return fmt::format("jwt_key_file is {} bytes long, longer than any path ({} bytes at most; it may be key text "
                       "and is not shown)",
                       path.size(), PATH_MAX - 1);
  return std::nullopt;
}

// The file's text: a regular file within the bound, opened without blocking.
Result<std::string> read_key_file(const std::string& path) {
  if (auto reason = not_a_path(path))
    return Err(Error::invalid_argument().format("Failed to parse private key: {}; give the path of the key file",
                                                *reason));
  auto failure = [&](std::string_view reason) {
    return Err(Error::invalid_argument().format("Failed to parse private key: {} ({})", reason, path));
  };
  SecretText text;
  auto read = util::file::read_regular_file(path, {.max_bytes = kMaxKeyFileBytes});
  if (!read) return failure(read.error());
  text.text = std::move(*read);
  // PEM is text, so a binary file such as raw DER is rejected here.
  if (!util::text::is_valid_utf8(text.text)) return failure("stream did not contain valid UTF-8");
  // The buffer moves to the caller and leaves an empty string behind. On the error returns above,
  // the destructor clears whatever text was read.
  return std::exchange(text.text, {});
}

}  // namespace

std::string_view algorithm_name(JwtAlgorithm algorithm) { return info(algorithm).name; }

// The stages are: the first PEM block must be labelled ENCRYPTED PRIVATE KEY, it decodes as an
// EncryptedPrivateKeyInfo, its scheme is checked, it is decrypted, and the result is re-encoded as
// a plain "PRIVATE KEY" PEM for from_pem.
Result<std::string> decrypt_pkcs8_pem(std::string_view pem, std::string_view passphrase) {
  auto malformed = [](std::string_view reason) {
    return Error::invalid_argument().format("Cannot decrypt private JWT key {}", reason);
  };
  auto block = read_pem(pem);
  // Refused memory while reading the PEM is reported under this stage's name.
  if (!block && block.error().code == kernel_error::ErrorCode::ResourceExhausted)
    return Err(util::runtime::out_of_memory(kDecrypting));
  if (!block) return Err(malformed(block.error().message_text));
  if ((*block)->label != kEncryptedLabel)
    return Err(Error::invalid_argument().format(
        "Cannot decrypt private JWT key: a passphrase was supplied but the key PEM is labelled '{}', not '{}'; only "
        "encrypted PKCS#8 keys use a passphrase",
        (*block)->label, kEncryptedLabel));
  // d2i advances the pointer it is given, so a copy is passed and the block keeps its own pointer
  // for freeing.
  const unsigned char* der = (*block)->der;
  MemoryWatch watch;
  std::unique_ptr<X509_SIG, SigFree> sig(d2i_X509_SIG(nullptr, &der, (*block)->length));
  if (!sig) return Err(openssl_failure(watch, kDecrypting, "not an EncryptedPrivateKeyInfo", malformed));
  KERNEL_ASSIGN_OR_RETURN(bool supported, is_supported_scheme(sig.get()));
  if (!supported)
    return Err(Error::invalid_argument().format(kDecryptFailure, "the key is not encrypted with PBES2 (PBKDF2 or "
                                                                 "scrypt) and AES"));
  // A fresh watch for each stage ties a refusal of memory to the stage where it happened.
  MemoryWatch decrypting;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> decrypted(
      PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())));
  if (!decrypted)
    return Err(openssl_failure(decrypting, kDecrypting, "decryption failed", [](std::string_view reason) {
      return Error::invalid_argument().format(kDecryptFailure, reason);
    }));
  MemoryWatch encoding;
  // The decrypted key is encoded into a BIO backed by OpenSSL's secure heap.
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_secmem()));
  if (!out || PEM_write_bio_PKCS8_PRIV_KEY_INFO(out.get(), decrypted.get()) != 1)
    return Err(openssl_failure(encoding, kDecrypting, "PEM encoding failed", malformed));
  char* data = nullptr;
  // The data belongs to the BIO, so it is copied into a string before `out` is freed. The caller
  // keeps that string in a SecretText.
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The algorithm is checked before the file is touched. Both the file text and the decrypted text
// sit in SecretText, so they are cleared on every return.
Result<std::shared_ptr<const JwtSigningKey>> JwtSigningKey::load(const std::string& path,
                                                                 const std::optional<std::string>& passphrase,
                                                                 const std::optional<std::string>& algorithm) {
  KERNEL_ASSIGN_OR_RETURN(auto chosen, parse_algorithm(algorithm));
  SecretText file_text;
  KERNEL_ASSIGN_OR_RETURN(file_text.text, read_key_file(path));
  if (!passphrase) return from_pem(file_text.text, *chosen);
  SecretText key_text;
  KERNEL_ASSIGN_OR_RETURN(key_text.text, decrypt_pkcs8_pem(file_text.text, *passphrase));
  return from_pem(key_text.text, *chosen);
}

// Only "PRIVATE KEY" (PKCS#8 of any key type) is accepted, plus "RSA PRIVATE KEY" for the RS and
// PS algorithms. Other labels, such as "EC PRIVATE KEY", are rejected. Example: ES256 with a
// secp384r1 key fails with "ES256 signs with the curve prime256v1, the key's curve is secp384r1".
Result<std::shared_ptr<const JwtSigningKey>> JwtSigningKey::from_pem(std::string_view pem, JwtAlgorithm algorithm) {
  const AlgorithmInfo& wanted = info(algorithm);
  auto mismatch_error = [&](std::string_view reason) {
    return Error::invalid_argument().format(
        "Failed to parse private key: expected {}; check that the key type matches the configured algorithm: {}",
        wanted.ec ? "an EC key (for an ES* algorithm)" : "an RSA key (for an RS*/PS* algorithm)", reason);
  };
  auto mismatch = [&](std::string_view reason) { return Err(mismatch_error(reason)); };
  auto block = read_pem(pem);
  // Refused memory passes through unchanged. Every other PEM failure is reported as a key that
  // does not match the algorithm.
  if (!block && block.error().code == kernel_error::ErrorCode::ResourceExhausted) return Err(std::move(block).error());
  if (!block) return mismatch(block.error().message_text);
  const unsigned char* der = (*block)->der;
  Pkey key;
  MemoryWatch watch;
  if ((*block)->label == "PRIVATE KEY") {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, (*block)->length));
    // If the PKCS#8 parse or the conversion fails, `key` stays null and the failure is reported
    // below.
    if (p8) key.reset(EVP_PKCS82PKEY(p8.get()));
  } else if ((*block)->label == "RSA PRIVATE KEY" && !wanted.ec) {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &der, (*block)->length));
  } else {
    return mismatch(fmt::format("unsupported PEM label '{}'", (*block)->label));
  }
  if (!key) return Err(openssl_failure(watch, kDecoding, "the key could not be decoded", mismatch_error));
  int type = EVP_PKEY_get_base_id(key.get());
  if (wanted.ec ? type != EVP_PKEY_EC : type != EVP_PKEY_RSA)
    return mismatch(fmt::format("the file holds a {} key", OBJ_nid2sn(type)));
  if (wanted.ec) {
    std::array<char, 64> group{};
    std::size_t length = 0;
    MemoryWatch naming;
    // A failure other than refused memory leaves `length` at 0. The empty name then differs from
    // the wanted curve and is reported as a mismatch.
    if (EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), &length) != 1 && naming.refused())
      return Err(util::runtime::out_of_memory(kDecoding));
    if (std::string_view(group.data(), length) != wanted.curve)
      return mismatch(fmt::format("{} signs with the curve {}, the key's curve is {}", wanted.name, wanted.curve,
                                  std::string_view(group.data(), length)));
  }
  // The key object is handed over to `key_`, and the destructor frees it.
  return std::make_shared<const JwtSigningKey>(Private{}, key.release(), algorithm);
}

JwtSigningKey::JwtSigningKey(Private, void* key, JwtAlgorithm algorithm) : key_(key), algorithm_(algorithm) {}

JwtSigningKey::~JwtSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Builds the header {"typ":"JWT","alg":...,"kid":...} and signs the text base64url(header) + "." +
// base64url(payload).
Result<std::string> JwtSigningKey::sign(std::string_view kid, std::string_view payload_json) const {
  const AlgorithmInfo& algorithm = info(algorithm_);
  auto fault = [](std::string_view reason) {
    return Error::invalid_argument().format("Error signing the JWT: {}", reason);
  };
  util::json::Writer header;
  header.begin_object().member("typ", "JWT").member("alg", algorithm.name).member("kid", kid).end_object();
  std::string input = util::encoding::base64url_encode(header.take()) + "." +
                      util::encoding::base64url_encode(payload_json);

  // OpenSSL's failure, as refused memory or the key's fault.
  MemoryWatch watch;
  auto failure = [&](std::string_view fallback) {
    return Err(openssl_failure(watch, "signing the JWT", fallback, fault));
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return Err(util::runtime::out_of_memory("signing the JWT"));
  EVP_PKEY_CTX* pkey_ctx = nullptr;
  auto* key = static_cast<EVP_PKEY*>(key_);
  // `pkey_ctx` belongs to `ctx` and is released with it, so it is not freed separately.
  if (EVP_DigestSignInit_ex(ctx.get(), &pkey_ctx, algorithm.digest, nullptr, nullptr, key, nullptr) != 1)
    return failure("signer set-up failed");
  // The PSS salt is as long as the digest, for example 32 bytes for PS256.
  if (algorithm.pss && (EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                        EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey_ctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return failure("PSS set-up failed");
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  // The first call only reports the largest size the signature can take. The second call signs,
  // and the resize trims the result because DER ECDSA signatures vary in length.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, input.size()) != 1)
    return failure("signing failed");
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, bytes, input.size()) != 1)
    return failure("signing failed");
  signature.resize(length);

  // ECDSA output is DER. JWS wants r and s each left-padded to `coordinate` bytes and placed side
  // by side: 64 bytes for ES256 and 96 bytes for ES384.
  if (algorithm.ec) {
    // JWS wants r and s as fixed-width big-endian numbers, not DER.
    const unsigned char* der = signature.data();
    std::unique_ptr<ECDSA_SIG, EcSigFree> ec(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size())));
    if (!ec) return failure("malformed ECDSA signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(ec.get(), &r, &s);
    std::vector<unsigned char> raw(2 * algorithm.coordinate);
    int n = static_cast<int>(algorithm.coordinate);
    // BN_bn2binpad returns a value other than n when the number does not fit in n bytes.
    if (BN_bn2binpad(r, raw.data(), n) != n || BN_bn2binpad(s, raw.data() + n, n) != n)
      return Err(fault("ECDSA signature does not fit the curve"));
    signature = std::move(raw);
  }
  // The result is the compact JWS form: header.payload.signature, each part base64url encoded.
  return input + "." + util::encoding::base64url_encode(signature);
}

}  // namespace auth::oauth::jwt_key
