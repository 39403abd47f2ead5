// The stand-in's cryptography, all of it OpenSSL's: RSA-2048 key pairs, their PKCS#8
// PEM form on disk, the DER SubjectPublicKeyInfo form of the public key, RSASSA-PKCS1-v1_5
// signatures over SHA-256, and Base64.
//
// Failures come back as nullopt / null with the library's error text in `error`; the
// library's per-thread error queue is left empty either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/secret_bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace bio::standin {

using local::SecretBytes;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline constexpr int kKeyBits = 2048;
inline constexpr std::size_t kSignatureSize = kKeyBits / 8;

// Starts the library now, without its clean-up at exit (calls of daemon threads may
// still be running then).
void initialize_library() noexcept;

// Asked now and then while a key is generated (at most every kGenerationCheckInterval):
// true stops the generation.
using GenerationCancelled = bool (*)() noexcept;
inline constexpr std::chrono::milliseconds kGenerationCheckInterval(10);

// A fresh RSA-2048 key pair; null with `error` set when it cannot be made, and with
// `cancelled_by` also set when `cancelled` stopped it.
PkeyPtr generate_key(std::string& error, GenerationCancelled cancelled = nullptr, bool* cancelled_by = nullptr);

// The private key as unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
std::optional<SecretBytes> private_key_pem(EVP_PKEY* key, std::string& error);

// Reads a PEM private key. Anything but an RSA-2048 key is refused: it is not a key this
// platform made, and it would not sign the way callers verify. So is a key whose numbers
// do not fit together (a damaged file can still parse).
PkeyPtr parse_private_key_pem(const std::uint8_t* pem, std::size_t size, std::string& error);

// The public key as DER SubjectPublicKeyInfo.
std::optional<std::vector<std::uint8_t>> public_key_der(EVP_PKEY* key, std::string& error);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`: kSignatureSize bytes, handed out only
// once the key's public half has verified them.
std::optional<std::vector<std::uint8_t>> sign_sha256(EVP_PKEY* key, const std::uint8_t* data, std::size_t size,
                                                     std::string& error);


}  // namespace bio::standin
