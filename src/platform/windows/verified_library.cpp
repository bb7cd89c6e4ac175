/*
 * Reads a DLL under a lock, hashes the bytes it read, and maps the library only when the digest
 * equals the expected one. The three steps run in that order in load_verified_library, and the
 * LockedFile it holds ties them together: its handle keeps the share restrictions in force from
 * the first read until the loader has returned. Each step stops the sequence on failure, with
 * system errors passed on and a digest mismatch reported as its own kind.
 */
#include "platform/windows/verified_library.h"

#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace zav::platform::windows {
namespace {

// NTSTATUS values of the provider as error codes; their texts come from the system.
std::error_code status_error(NTSTATUS status) {
  return win32_error(static_cast<DWORD>(status));
}

}  // namespace

Result<Sha256Digest, std::error_code> sha256(std::span<const std::uint8_t> bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (const NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
      !BCRYPT_SUCCESS(status)) {
    return unexpected(status_error(status));
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // From here on failures are kept in `status` rather than returned, so that every path reaches
  // the cleanup below. Empty input skips the loop and gives the digest of zero bytes.
  NTSTATUS status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  // The provider takes at most 4 GiB per call.
  for (std::size_t at = 0; BCRYPT_SUCCESS(status) && at < bytes.size();) {
    // ULONG is 32 bits, so a larger span is fed in several chunks; the clamp comes before the
    // cast, which would otherwise cut off the high bits.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, std::numeric_limits<ULONG>::max()));
    status = BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at), chunk, 0);
    at += chunk;
  }
  Sha256Digest digest{};
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  // The hash object goes before the provider it was created from. It is still null when
  // BCryptCreateHash failed.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return unexpected(status_error(status));
  return digest;
}

Result<LockedFile, PlatformError> read_locked(const std::wstring& path) {
  LockedFile file{UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr)),
                  {}};
  // UniqueHandle has turned INVALID_HANDLE_VALUE into null, so this one test covers a failed open.
  if (!file.handle) return unexpected(PlatformError::os(last_error()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.handle.get(), &size)) return unexpected(PlatformError::os(last_error()));
  // ReadFile counts in a DWORD, so this limit keeps the cast of the remaining length below from
  // truncating.
  if (size.QuadPart > std::numeric_limits<DWORD>::max()) {
    return unexpected(PlatformError::os(win32_error(ERROR_FILE_TOO_LARGE)));
  }
  file.bytes.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t filled = 0;
  // ReadFile may return fewer bytes than asked for, so each pass continues at `filled`.
  while (filled < file.bytes.size()) {
    DWORD got = 0;
    if (!ReadFile(file.handle.get(), file.bytes.data() + filled, static_cast<DWORD>(file.bytes.size() - filled), &got,
                  nullptr)) {
      return unexpected(PlatformError::os(last_error()));
    }
    if (got == 0) break;  // shorter than its size said: the digest decides
    filled += got;
  }
  // Drops the zero-filled tail after an early end of file, so that only bytes really read are
  // hashed.
  file.bytes.resize(filled);
  return file;
}

Result<HMODULE, PlatformError> load_verified_library(const std::wstring& path, std::span<const std::uint8_t, 32> expected,
                                                      DWORD load_flags) {
  auto file = read_locked(path);
  if (!file) return unexpected(file.error());
  const auto digest = sha256(file->bytes);
  if (!digest) return unexpected(PlatformError::os(digest.error()));
  if (!std::equal(digest->begin(), digest->end(), expected.begin())) {
    return unexpected(PlatformError(PlatformErrorKind::DllIntegrityMismatch));
  }
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, load_flags);
  // last_error() is read while `file` is still open, before closing its handle can change the
  // thread's error value.
  if (module == nullptr) return unexpected(PlatformError::with_os_cause(PlatformErrorKind::DllLoadFailed, last_error()));
  return module;  // `file` closes here, after the load
}

}  // namespace zav::platform::windows
