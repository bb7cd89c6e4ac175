#include "platform/system_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zav::platform {
namespace {

// Root's and writable by no one else: only root could have put or changed the code in it.
bool owned_by_root_alone(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

Result<SystemLibrary, ErrorSource> SystemLibrary::open(const std::string& path) {
  if (path.empty() || path.front() != '/') return unexpected(ErrorSource(path + ": not an absolute path"));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return unexpected(ErrorSource(path + ": " + std::strerror(errno)));
  // Every folder from the root down, then the file.
  const std::string file(resolved);
  for (std::size_t end = 1; end != std::string::npos; end = file.find('/', end + 1)) {
    if (const std::string folder = file.substr(0, end); !owned_by_root_alone(folder)) {
      return unexpected(ErrorSource("library not trusted", ErrorSource(folder)));
    }
  }
  if (!owned_by_root_alone(file)) return unexpected(ErrorSource("library not trusted", ErrorSource(file)));
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return unexpected(ErrorSource(loader_error()));
  return SystemLibrary(handle);
}

SystemLibrary::SystemLibrary(SystemLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SystemLibrary& SystemLibrary::operator=(SystemLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SystemLibrary::~SystemLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<void*, ErrorSource> SystemLibrary::find_address(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return unexpected(ErrorSource(loader_error()));
  return address;
}

}  // namespace zav::platform
