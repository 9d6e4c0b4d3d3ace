// libcrypto is opened when the first digest is taken: only an engine installation needs it, and
// linking it would make every start of the program load it. <openssl/evp.h> provides the types
// and constants; the functions are resolved with dlsym.
#include "util/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "util/dynlib.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

namespace kelvo {

namespace {

// Pointers resolved by name from libcrypto at run time; their types must match the EVP
// declarations from <openssl/evp.h>, since every digest call goes through them.
struct CryptoApi {
  EVP_MD_CTX* (*ctxNew)();
  void (*ctxFree)(EVP_MD_CTX*);
  const EVP_MD* (*sha256)();
  int (*digestInit)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*digestUpdate)(EVP_MD_CTX*, const void*, size_t);
  int (*digestFinal)(EVP_MD_CTX*, unsigned char*, unsigned int*);
};

// The && chain stops at the first symbol that cannot be resolved, leaving its name in `missing`
// for the error message.
Result<CryptoApi> openCrypto() {
  const auto lib = openLibrary("libcrypto.so.3", "libcrypto");
  if (!lib) {
    return std::unexpected(lib.error());
  }
  CryptoApi api{};
  std::string missing;
  const bool ok = resolveSymbol(*lib, "EVP_MD_CTX_new", api.ctxNew, missing) &&
                  resolveSymbol(*lib, "EVP_MD_CTX_free", api.ctxFree, missing) &&
                  resolveSymbol(*lib, "EVP_sha256", api.sha256, missing) &&
                  resolveSymbol(*lib, "EVP_DigestInit_ex", api.digestInit, missing) &&
                  resolveSymbol(*lib, "EVP_DigestUpdate", api.digestUpdate, missing) &&
                  resolveSymbol(*lib, "EVP_DigestFinal_ex", api.digestFinal, missing);
  if (!ok) {
    return fail("cannot load libcrypto: missing symbol " + missing);
  }
  return api;
}

// call_once makes the load happen once even with concurrent callers; the outcome, failure
// included, is cached, so later calls return the same error without retrying. The initial failure
// value is always replaced inside call_once.
const Result<CryptoApi>& crypto() {
  static std::once_flag once;
  static Result<CryptoApi> api = fail("cannot load libcrypto");
  std::call_once(once, [] { api = openCrypto(); });
  return api;
}

// High nibble first: byte 0xA5 gives "a5".
std::string toHex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

} // namespace

Result<std::string> sha256File(const std::string& path) {
  const auto& api = crypto();
  if (!api) {
    return std::unexpected(api.error());
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(sysError("open", path, errno));
  }
  // The unique_ptr frees the context through ctxFree on every return path below, including the
  // error returns.
  const auto freeContext = [&api](EVP_MD_CTX* ctx) { api->ctxFree(ctx); };
  std::unique_ptr<EVP_MD_CTX, decltype(freeContext)> ctx(api->ctxNew(), freeContext);
  if (!ctx || api->digestInit(ctx.get(), api->sha256(), nullptr) != 1) {
    return fail("sha256 " + path + ": cannot set up the digest");
  }
  // Reads in 64 KiB chunks, retrying on EINTR and ending at the 0 that marks end of file.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(sysError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    if (api->digestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) {
      return fail("sha256 " + path + ": digest update failed");
    }
  }
  // digestFinal sets `size` to the digest length, 32 for SHA-256, which gives 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (api->digestFinal(ctx.get(), digest, &size) != 1) {
    return fail("sha256 " + path + ": digest final failed");
  }
  return toHex(digest, size);
}

} // namespace kelvo
