/*
 * Seals and unseals secrets with AES-256-GCM under a 32-byte per-user key kept as a file in the
 * key folder. seal gets its key from load_or_create_key, which checks the owner and modes of the
 * folder and file and, on first use, writes a temporary file and links it under the final name.
 * unseal only calls load_key, so it never creates a key and turns every failure into none. The two
 * header bytes are fed to GCM as additional data before the cipher text, and the 16-byte tag
 * follows the cipher text in the blob. read_protected_file and write_protected_file apply this to
 * whole files, and reading falls back to the raw bytes when they are UTF-8 text.
 */
#include "platform/seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace tovara {

namespace {

constexpr unsigned char kMagic = 0xFF;
constexpr unsigned char kVersion = 1;
// Magic and version bytes; with the nonce and tag, every blob is at least 2 + 12 + 16 = 30 bytes,
// the size of a sealed empty text.
constexpr size_t kHeaderSize = 2;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

// Wipes the key from memory when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The move copies the bytes and wipes the source, so returning a Key out of a Result or optional
  // leaves only one live copy.
  Key(Key&& other) noexcept : bytes(other.bytes) { OPENSSL_cleanse(other.bytes.data(), kKeySize); }
  ~Key() { OPENSSL_cleanse(bytes.data(), kKeySize); }
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Only the oldest queued OpenSSL error goes into the message; the rest of the queue is cleared so
// it cannot show up in the text of a later failure.
Error openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "falha do OpenSSL em " + std::string(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += " (" + std::string(buf) + ")";
  }
  return Error(text);
}

// Unset variables and values that are not valid UTF-8 both count as absent, so seal_key_dir moves
// on to the next candidate.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The key folder must be ours and closed to writers other than us, or
// someone else could put their own key in it.
Status check_key_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // ::stat follows symbolic links, so a linked folder is judged by its target's owner and mode.
  if (::stat(dir.c_str(), &st) != 0) return Error(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return Error(os_error_text(ENOTDIR));
  if (st.st_uid != ::geteuid()) return Error("a pasta " + quoted_path(dir) + " pertence a outro usuário");
  // 022 is the group and other write bits; others may still read and search the folder.
  if ((st.st_mode & 022) != 0) return Error("a pasta " + quoted_path(dir) + " pode ser alterada por outros usuários");
  return ok_status();
}

// The key in `dir`; none when there is no key file yet.
Result<std::optional<Key>> load_key(const std::filesystem::path& dir) {
  std::filesystem::path file = dir / kSealKeyFileName;
  // O_NOFOLLOW makes the open fail when seal.key is a symbolic link, and that failure is not
  // ENOENT, so it comes back as an error and not as "no key yet".
  int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) {
    // Only a missing file means there is no key; every other failure is an error, which
    // load_or_create_key passes up instead of creating a new key.
    if (errno == ENOENT) return std::optional<Key>();
    return Error(os_error_text(errno)).context("ler chave de proteção " + quoted_path(file));
  }
  UniqueFd fd(raw);
  // The checks use fstat on the descriptor that was opened, so they describe the very file that is
  // read below.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Error(os_error_text(errno)).context("ler chave de proteção " + quoted_path(file));
  auto refuse = [&](std::string why) {
    return Error(std::move(why)).context("chave de proteção recusada " + quoted_path(file));
  };
  if (!S_ISREG(st.st_mode)) return refuse("não é um arquivo comum");
  if (st.st_uid != ::geteuid()) return refuse("pertence a outro usuário");
  // Any group or other bit refuses the key, execute included; the owner's own bits are not checked
  // here.
  if ((st.st_mode & 077) != 0) return refuse("pode ser lida por outros usuários (o modo deve ser 0600)");
  if (st.st_size != static_cast<off_t>(kKeySize)) return refuse("tamanho inválido");
  // The folder is checked here as well because unseal calls load_key directly, without going
  // through load_or_create_key.
  TRY(check_key_dir(dir));

  Key key;
  size_t got = 0;
  // read may return fewer bytes than asked; EINTR is retried, and an early end of file is refused
  // as a wrong size, for example when the file shrinks after the fstat.
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno)).context("ler chave de proteção " + quoted_path(file));
    }
    if (n == 0) return refuse("tamanho inválido");
    got += static_cast<size_t>(n);
  }
  return std::optional<Key>(std::move(key));
}

// Makes a new key visible under its final name in one step (link), so two
// processes that both find no key agree on the one that got there first.
Result<Key> load_or_create_key(const std::filesystem::path& dir) {
  // The mode check that follows decides whether an existing folder is accepted, whatever
  // create_dirs does with it.
  if (auto r = create_dirs(dir, kPrivateDirMode); !r)
    return std::move(r).error().context("criar pasta da chave de proteção " + quoted_path(dir));
  TRY(check_key_dir(dir));
  // An existing key always wins over a new one, so repeated seals use the same key.
  if (auto existing = TRY(load_key(dir))) return std::move(*existing);

  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) return openssl_error("RAND_bytes");

  std::filesystem::path file = dir / kSealKeyFileName;
  std::filesystem::path temp;
  int raw = -1;
  // Up to 16 random temporary names are tried; only a name clash (EEXIST) leads to another try,
  // any other open error ends the call at once, and 16 clashes end with EEXIST.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / ("." + std::string(kSealKeyFileName) + ".new." + random_suffix());
    // O_EXCL guarantees the file is newly created by this call, and O_NOFOLLOW refuses a symbolic
    // link left at that name.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kSecretFileMode);
    if (raw < 0 && errno != EEXIST)
      return Error(os_error_text(errno)).context("criar chave de proteção " + quoted_path(file));
  }
  if (raw < 0) return Error(os_error_text(EEXIST)).context("criar chave de proteção " + quoted_path(file));
  {
    UniqueFd fd(raw);
    // Each failure after the temporary file exists unlinks it, so the folder is left holding only
    // seal.key.
    auto fail = [&](int e) {
      ::unlink(temp.c_str());
      return Error(os_error_text(e)).context("criar chave de proteção " + quoted_path(file));
    };
    // The mode given to open is reduced by the process umask, so fchmod sets kSecretFileMode
    // exactly.
    if (::fchmod(fd.get(), kSecretFileMode) != 0) return fail(errno);
    size_t done = 0;
    while (done < kKeySize) {
      ssize_t n = ::write(fd.get(), key.bytes.data() + done, kKeySize - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += static_cast<size_t>(n);
    }
    // The bytes are flushed before the link, so the name seal.key only appears once its contents
    // are on disk.
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  // Unlike rename, link fails with EEXIST when seal.key already exists, so a key another process
  // made first is never replaced. The temporary name is unlinked whether or not the link worked.
  int linked = ::link(temp.c_str(), file.c_str());
  // errno is saved because the unlink below can overwrite it.
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno != EEXIST)
      return Error(os_error_text(link_errno)).context("criar chave de proteção " + quoted_path(file));
    // Another process made the key first: use that one.
    auto theirs = TRY(load_key(dir));
    // EEXIST from link followed by no file at all is reported as a missing key.
    if (!theirs) return Error(os_error_text(ENOENT)).context("ler chave de proteção " + quoted_path(file));
    return std::move(*theirs);
  }
  // Syncing the folder makes the new directory entry durable; a failure here is ignored because
  // the key is already in place.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return key;
}

}  // namespace

// For example, with APPDATA unset, XDG_DATA_HOME="rel" (not absolute) and HOME="/t/home", the
// result is /t/home/.local/share/tovara-keys.
Result<std::filesystem::path> seal_key_dir() {
  if (auto appdata = unicode_env("APPDATA"); appdata && !appdata->empty())
    return std::filesystem::path(*appdata) / kSealKeyFolderName;
  if (auto xdg = unicode_env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return std::filesystem::path(*xdg) / kSealKeyFolderName;
  if (auto home = unicode_env("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share" / kSealKeyFolderName;
  return Error("environment variable not found").context("HOME ausente (pasta da chave de proteção)");
}

// Only the form is checked: at least 30 bytes, 0xFF and version 1. Neither the key nor the tag is
// looked at.
bool looks_sealed(std::string_view bytes) {
  return bytes.size() >= kHeaderSize + kNonceSize + kTagSize && static_cast<unsigned char>(bytes[0]) == kMagic &&
         static_cast<unsigned char>(bytes[1]) == kVersion;
}

// The blob size is fixed in advance: 30 + plain size, so 7 plain bytes give 37. GCM writes as many
// cipher bytes as it reads, so the cipher text and then the tag are written in place into out.
Result<std::string> seal(std::string_view plain, const std::filesystem::path& key_dir) {
  Key key = TRY(load_or_create_key(key_dir));

  std::string out(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kMagic;
  o[1] = kVersion;
  unsigned char* nonce = o + kHeaderSize;
  // A fresh nonce on each call means sealing the same text twice gives two different blobs.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return openssl_error("RAND_bytes");

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return openssl_error("EVP_CIPHER_CTX_new");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1)
    return openssl_error("EVP_EncryptInit_ex");
  int len = 0;
  // The header is authenticated too, so a changed version byte fails.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, o, static_cast<int>(kHeaderSize)) != 1)
    return openssl_error("EVP_EncryptUpdate");
  unsigned char* ct = nonce + kNonceSize;
  // Empty plain text skips the update; the final call still produces the tag, which then lands
  // right after the nonce.
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1)
    return openssl_error("EVP_EncryptUpdate");
  int final_len = 0;
  // For GCM the final call writes no cipher bytes, so final_len stays 0 and the tag is written at
  // that same spot.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &final_len) != 1) return openssl_error("EVP_EncryptFinal_ex");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + plain.size()) != 1)
    return openssl_error("EVP_CTRL_GCM_GET_TAG");
  return out;
}

Result<std::string> seal(std::string_view plain) {
  auto dir = TRY(seal_key_dir());
  return seal(plain, dir);
}

// Every failure gives none with no error text: a refused key or folder, or any other load_key
// error, is dropped, and the tag mismatch is not reported either.
std::optional<std::string> unseal(std::string_view blob, const std::filesystem::path& key_dir) {
  if (!looks_sealed(blob)) return std::nullopt;
  auto loaded = load_key(key_dir);
  if (!loaded || !*loaded) return std::nullopt;
  const Key& key = **loaded;

  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = b + kHeaderSize;
  const unsigned char* ct = nonce + kNonceSize;
  // looks_sealed already guarantees at least 30 bytes, so this subtraction cannot wrap; a 37-byte
  // blob has 7 bytes of cipher text.
  size_t ct_len = blob.size() - kHeaderSize - kNonceSize - kTagSize;
  const unsigned char* tag = ct + ct_len;

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1) return std::nullopt;
  int len = 0;
  // The header is fed as additional data exactly as seal does, so a changed magic or version byte
  // makes the tag check fail.
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, b, static_cast<int>(kHeaderSize)) != 1) return std::nullopt;
  std::string plain(ct_len, '\0');
  if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                      static_cast<int>(ct_len)) != 1)
    return std::nullopt;
  // The expected tag has to be set before DecryptFinal, which is the call that compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1)
    return std::nullopt;
  int final_len = 0;
  // On a tag mismatch the decrypted bytes are unauthenticated, so they are wiped and the OpenSSL
  // error queue is cleared before returning none.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + ct_len, &final_len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

std::optional<std::string> unseal(std::string_view blob) {
  auto dir = seal_key_dir();
  if (!dir) return std::nullopt;
  return unseal(blob, *dir);
}

// A blob that unseals must also be UTF-8. Bytes that do not unseal are returned as they are when
// they are UTF-8; a blob sealed with another key starts with 0xFF, so it is never taken for text.
std::optional<std::string> read_protected_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  if (auto plain = unseal(*bytes)) {
    if (!is_valid_utf8(*plain)) return std::nullopt;
    return plain;
  }
  // The plain-text form older versions wrote.
  if (is_valid_utf8(*bytes)) return std::move(*bytes);
  return std::nullopt;
}

// Sealing happens before the file is touched, so a refused key leaves the old content in place;
// both failure paths put "gravar <path>" as the outermost link.
Status write_protected_file(const std::filesystem::path& path, std::string_view content) {
  auto blob = seal(content);
  if (!blob) return std::move(blob).error().context("gravar " + quoted_path(path));
  if (auto w = write_file_atomic(path, *blob, kSecretFileMode); !w)
    return std::move(w).error().context("gravar " + quoted_path(path));
  return ok_status();
}

}  // namespace tovara
