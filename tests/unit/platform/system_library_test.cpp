#include "platform/system_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace zav::platform {
namespace {

namespace fs = std::filesystem;

// The C library's file as the loader found it: a library of the system on any distribution.
std::string c_library_path() {
  Dl_info info{};
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &info), 0);
  return fs::canonical(info.dli_fname).string();
}

class SystemLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zav-library-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override { fs::remove_all(scratch_); }

  fs::path scratch_;
};

TEST_F(SystemLibraryTest, LoadsASystemLibraryThroughALinkAndFindsItsFunctions) {
  const fs::path link = scratch_ / "libc-link.so";
  fs::create_symlink(c_library_path(), link);
  auto library = SystemLibrary::open(link.string());
  ASSERT_TRUE(library) << library.error().chain();
  auto length = library->find<std::size_t(const char*)>("strlen");
  ASSERT_TRUE(length) << length.error().chain();
  EXPECT_EQ((*length)("four"), 4u);
  EXPECT_FALSE(library->find<void()>("zav_no_such_function"));
}

// A copy of the same code outside root's folders is refused, whoever runs the test: the scratch
// folder (or one above it, such as /tmp) may be written by others than root.
TEST_F(SystemLibraryTest, RefusesCodeThatOthersCouldHavePutThere) {
  const fs::path copy = scratch_ / "libc-copy.so";
  fs::copy_file(c_library_path(), copy);
  fs::permissions(scratch_, fs::perms::all);
  const auto refused = SystemLibrary::open(copy.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "library not trusted");
  ASSERT_TRUE(refused.error().cause());
  const std::string folder = refused.error().cause()->message();
  EXPECT_EQ(copy.string().rfind(folder, 0), 0u) << folder << " is not a folder above " << copy;
  EXPECT_NE(folder, copy.string());
}

TEST_F(SystemLibraryTest, RefusesPathsItCannotJudge) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"libc.so.6", "libc.so.6: not an absolute path"},
      {"", ": not an absolute path"},
      {(scratch_ / "missing.so").string(), (scratch_ / "missing.so").string() + ": " + std::strerror(ENOENT)},
  };
  for (const auto& each : cases) {
    const auto refused = SystemLibrary::open(each.path);
    ASSERT_FALSE(refused) << each.path;
    EXPECT_EQ(refused.error().chain(), each.message);
  }
}

}  // namespace
}  // namespace zav::platform
