/*
 * Turns a 32-byte master key, given as hex in the settings or read from a key file that is created
 * on first start, into two subkeys with libsodium's KDF. Subkey 1 seals secrets with
 * XChaCha20-Poly1305, bound to their owner as associated data, and subkey 2 keys the HMAC-SHA256
 * digests of codes. The master is wiped after derivation, so only the subkeys stay in memory.
 */
#include "server_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "crypto.h"

namespace tovara::service {

namespace {

constexpr std::string_view kSealedPrefix = "s1:";
// KDF contexts are exactly 8 bytes, and the array adds the terminator; changing this changes both
// subkeys, so stored sealed secrets and digests would no longer open or match.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "tvctlkey";
constexpr std::size_t kMasterBytes = crypto_kdf_KEYBYTES;

// Asks for one byte more than n: a 33-byte file gives 33 bytes and fails the size check instead of
// being cut down to a key. Reading stops at end of file or on an error and returns what arrived.
std::string read_exact(int fd, std::size_t n) {
  std::string out(n + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Only ENOENT creates a key; any other open failure throws, including a symlink refused by
// O_NOFOLLOW.
std::string master_from_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    std::string fresh = random_bytes(kMasterBytes);
    std::string tmp = path + ".tmp" + random_hex(4);
    // O_EXCL on a random name never reuses an existing file, and mode 0600 leaves it readable by
    // its owner only.
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("criar " + tmp + ": " + std::strerror(errno));
    // The fsync comes before link, so the key's name never points at unwritten bytes after a
    // crash.
    bool ok = ::write(out, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(out) == 0;
    ::close(out);
    // link() rather than rename(): of two services started at once on one
    // folder, the second keeps the first one's key.
    if (!ok || (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)) {
      // errno is saved before unlink can overwrite it.
      int e = errno;
      ::unlink(tmp.c_str());
      throw std::runtime_error("gravar " + path + ": " + std::strerror(e));
    }
    ::unlink(tmp.c_str());
    sodium_memzero(fresh.data(), fresh.size());
    // Reopening reads whichever key won the link, this one or the other service's after EEXIST.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) throw std::runtime_error("ler " + path + ": " + std::strerror(errno));
  std::string raw = read_exact(fd, kMasterBytes);
  ::close(fd);
  if (raw.size() != kMasterBytes) throw std::runtime_error(path + ": a chave precisa ter 32 bytes");
  return raw;
}

// Exactly 64 characters with no ignored ones (nullptr), all decoding to 32 bytes, so a "0x" prefix
// or spaces are refused.
std::string master_from_hex(const std::string& hex) {
  std::string raw(kMasterBytes, '\0');
  std::size_t len = 0;
  if (hex.size() != kMasterBytes * 2 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), hex.data(), hex.size(), nullptr, &len,
                     nullptr) != 0 ||
      len != kMasterBytes) {
    throw std::runtime_error("server-key: esperados 64 dígitos hexadecimais");
  }
  return raw;
}

// bin2hex writes a closing NUL, which the extra byte holds and resize drops.
std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.resize(n * 2);
  return out;
}

}  // namespace

// "/var/lib/tv/" gives "/var/lib/tv.key"; the loop keeps a lone "/", which gives "/.key".
std::string server_key_path(const Settings& settings) {
  if (!settings.server_key_file.empty()) return settings.server_key_file;
  std::string dir = settings.data_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + ".key";
}

ServerKeys load_server_keys(const Settings& settings) {
  std::string master = settings.server_key_hex.empty() ? master_from_file(server_key_path(settings))
                                                       : master_from_hex(settings.server_key_hex);
  ServerKeys keys;
  const auto* m = reinterpret_cast<const unsigned char*>(master.data());
  // Subkey ids 1 and 2 under one context give independent keys from the same master.
  crypto_kdf_derive_from_key(keys.seal.data(), keys.seal.size(), 1, kKdfContext, m);
  crypto_kdf_derive_from_key(keys.digest.data(), keys.digest.size(), 2, kKdfContext, m);
  sodium_memzero(master.data(), master.size());
  return keys;
}

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

// Each call draws a fresh 24-byte nonce, so sealing one secret twice gives two different texts;
// the stored box is nonce, ciphertext, then the 16-byte tag.
std::string seal_secret(const ServerKeys& keys, std::string_view owner, std::string_view secret) {
  constexpr std::size_t nb = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::string box(nb + secret.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, nb);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + nb, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                                             secret.size(), reinterpret_cast<const unsigned char*>(owner.data()),
                                             owner.size(), nullptr, out, keys.seal.data());
  box.resize(nb + len);
  // The encoded length counts a closing NUL, which find('\0') trims off.
  std::string coded(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(coded.data(), coded.size(), out, box.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  coded.resize(coded.find('\0'));
  return std::string(kSealedPrefix) + coded;
}

// nullopt also covers bad base64, a box too short and a failed tag check (another key or owner, or
// altered text).
std::optional<std::string> open_secret(const ServerKeys& keys, std::string_view owner, std::string_view stored) {
  constexpr std::size_t nb = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  if (!is_sealed(stored)) return std::nullopt;
  auto box = base64url_decode(stored.substr(kSealedPrefix.size()));
  // This size check keeps the plaintext length below from wrapping around.
  if (!box || box->size() < nb + crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(box->data());
  std::string plain(box->size() - nb - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr, in + nb,
                                                 box->size() - nb, reinterpret_cast<const unsigned char*>(owner.data()),
                                                 owner.size(), in, keys.seal.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(len);
  return plain;
}

// The MAC is taken over the hex text itself, so upper- and lower-case hex give different digests.
std::string code_digest_of_sha256(const ServerKeys& keys, std::string_view sha256_hex) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, keys.digest.data(), keys.digest.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(sha256_hex.data()), sha256_hex.size());
  crypto_auth_hmacsha256_final(&st, mac);
  return to_hex(mac, sizeof mac);
}

std::string code_digest(const ServerKeys& keys, std::string_view normalized_code) {
  return code_digest_of_sha256(keys, sha256_hex(normalized_code));
}

}  // namespace tovara::service
