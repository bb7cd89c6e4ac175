#pragma once
// A shared library of the system, mapped while this lives and unmapped after: for code that only a
// moment of the run needs, so that its pages (and those of the libraries it brings) are not kept
// for the rest of it. Only a file whose every folder and the file itself belong to root, with no
// one else allowed to write them, is loaded; the libraries it names are found as the program's own
// are. Linux only (platform/linux/system_library.cpp): the Windows build links such code in.
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace zav::platform {

class SystemLibrary {
 public:
  // Loads the library at the absolute `path` (symbolic links resolved first). Failures: "library
  // not trusted" (not root's, or writable by others) with the folder or file as its cause, or the
  // loader's or the system's text.
  static Result<SystemLibrary, ErrorSource> open(const std::string& path);

  SystemLibrary(SystemLibrary&& other) noexcept;
  SystemLibrary& operator=(SystemLibrary&& other) noexcept;
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  ~SystemLibrary();

  // The function `name` as `Function` (its type as the library's header declares it), or the
  // loader's text. Valid while this lives.
  template <typename Function>
  Result<Function*, ErrorSource> find(const char* name) const {
    auto address = find_address(name);
    if (!address) return unexpected(address.error());
    return reinterpret_cast<Function*>(*address);
  }

 private:
  explicit SystemLibrary(void* handle) : handle_(handle) {}
  Result<void*, ErrorSource> find_address(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace zav::platform
