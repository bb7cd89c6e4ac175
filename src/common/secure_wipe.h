#pragma once
// Overwrites secrets with zeros in a way the compiler may not remove.
#include <cstddef>
#include <string>
#include <vector>

namespace zav {

void secure_wipe(void* data, std::size_t size);

// Wipes the whole allocated capacity, not only the used size, then empties the container.
void secure_wipe(std::string& text);
template <typename T>
void secure_wipe(std::vector<T>& bytes) {
  static_assert(std::is_trivially_copyable_v<T>);
  bytes.resize(bytes.capacity());
  secure_wipe(bytes.data(), bytes.size() * sizeof(T));
  bytes.clear();
}

// Owns a byte buffer and wipes it when destroyed (token copies, decoded codes, prepared output).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() { secure_wipe(bytes_); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace zav
