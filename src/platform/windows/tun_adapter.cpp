// The Wintun adapter: the verified library beside the executable, one adapter "ZAV VPN" and one
// packet session on it. Packets cross it bare (no offload header).
#include "platform/tun_adapter.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>

#include "platform/windows/verified_library.h"
#include "platform/windows/win32.h"
#include "platform/windows/wintun.h"

namespace zav::platform {

using namespace windows;

struct TunAdapter::Binding {
  HMODULE module = nullptr;
  WintunCreateAdapterFn create_adapter = nullptr;
  WintunCloseAdapterFn close_adapter = nullptr;
  WintunGetAdapterLuidFn get_adapter_luid = nullptr;
  WintunStartSessionFn start_session = nullptr;
  WintunEndSessionFn end_session = nullptr;
  WintunReceivePacketFn receive_packet = nullptr;
  WintunReleaseReceivePacketFn release_receive_packet = nullptr;
  WintunAllocateSendPacketFn allocate_send_packet = nullptr;
  WintunSendPacketFn send_packet = nullptr;
  WintunGetReadWaitEventFn get_read_wait_event = nullptr;
  WintunAdapterHandle adapter = nullptr;
  WintunSessionHandle session = nullptr;
  HANDLE read_event = nullptr;  // owned by the session
};

// The session ends before the adapter closes, and the adapter closes before the library goes.
void TunAdapter::BindingDeleter::operator()(Binding* binding) const {
  if (binding->session != nullptr) binding->end_session(binding->session);
  if (binding->adapter != nullptr) binding->close_adapter(binding->adapter);
  if (binding->module != nullptr) FreeLibrary(binding->module);
  delete binding;
}

namespace {

#ifndef ZAV_WINTUN_DLL_SHA256
#error "ZAV_WINTUN_DLL_SHA256 (the shipped wintun.dll's digest, 32 bytes) must be set by the build"
#endif
constexpr Sha256Digest WINTUN_DLL_SHA256 = {ZAV_WINTUN_DLL_SHA256};

// The folder of the running executable, without a trailing separator.
Result<std::wstring, PlatformError> executable_directory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return unexpected(PlatformError::os(last_error()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);  // cut to the buffer: try a larger one
  }
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos || separator == 0) {
    return unexpected(PlatformError(PlatformErrorKind::ExecutableDirectory));
  }
  path.resize(separator);
  return path;
}

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& out) {
  const FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) return false;
  out = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

TunAdapter::TunAdapter(std::unique_ptr<Binding, BindingDeleter> binding, std::string name, std::uint64_t luid,
                       std::uint32_t interface_index)
    : binding_(std::move(binding)), luid_(luid), name_(std::move(name)), interface_index_(interface_index) {}

TunAdapter::~TunAdapter() = default;

// The adapter's name is fixed ("ZAV VPN": the configuration script refuses any other), and Wintun
// has no offloads.
Result<std::shared_ptr<TunAdapter>, PlatformError> TunAdapter::open(std::string_view, TunOffload) {
  const auto directory = executable_directory();
  if (!directory) return unexpected(directory.error());
  return open_from(*directory, WINTUN_DLL_SHA256);
}

Result<std::shared_ptr<TunAdapter>, PlatformError> TunAdapter::open_from(const std::wstring& directory,
                                                                        std::span<const std::uint8_t, 32> dll_digest) {
  const auto module = load_verified_library(directory + L"\\" + WINTUN_DLL_NAME, dll_digest, WINTUN_LOAD_FLAGS);
  if (!module) return unexpected(module.error());
  std::unique_ptr<Binding, BindingDeleter> b(new Binding{});
  b->module = *module;
  const bool resolved =
      resolve(b->module, WINTUN_ENTRY_POINTS[0], b->create_adapter) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[1], b->close_adapter) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[2], b->get_adapter_luid) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[3], b->start_session) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[4], b->end_session) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[5], b->receive_packet) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[6], b->release_receive_packet) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[7], b->allocate_send_packet) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[8], b->send_packet) &&
      resolve(b->module, WINTUN_ENTRY_POINTS[9], b->get_read_wait_event);
  if (!resolved) return unexpected(PlatformError(PlatformErrorKind::EntryPointMissing));

  b->adapter = b->create_adapter(ADAPTER_NAME, TUNNEL_TYPE, nullptr);
  if (b->adapter == nullptr) {
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::AdapterCreationFailed, last_error()));
  }
  std::uint64_t luid_value = 0;
  b->get_adapter_luid(b->adapter, &luid_value);
  NET_LUID luid;
  luid.Value = luid_value;
  NET_IFINDEX index = 0;
  if (const DWORD status = ConvertInterfaceLuidToIndex(&luid, &index); status != NO_ERROR) {
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::AdapterIndexUnavailable, win32_error(status)));
  }
  b->session = b->start_session(b->adapter, WINTUN_RING_CAPACITY);
  if (b->session == nullptr) {
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::SessionFailed, last_error()));
  }
  b->read_event = b->get_read_wait_event(b->session);
  return std::shared_ptr<TunAdapter>(new TunAdapter(std::move(b), narrow(ADAPTER_NAME), luid_value, index));
}

Result<void, PlatformError> TunAdapter::send(std::span<const std::uint8_t> frame) {
  if (frame.size() < MIN_PACKET_SIZE || frame.size() > MAX_PACKET_SIZE) return {};
  BYTE* slot = binding_->allocate_send_packet(binding_->session, static_cast<DWORD>(frame.size()));
  if (slot == nullptr) {
    const DWORD error = GetLastError();
    if (error == SEND_RING_FULL) return {};  // drop
    return unexpected(PlatformError::with_os_cause(PlatformErrorKind::SendFailed, win32_error(error)));
  }
  std::memcpy(slot, frame.data(), frame.size());
  binding_->send_packet(binding_->session, slot);
  return {};
}

Result<std::optional<std::size_t>, PlatformError> TunAdapter::receive(std::span<std::uint8_t> buffer,
                                                                      std::chrono::milliseconds wait) {
  for (bool waited = false;; waited = true) {
    DWORD size = 0;
    BYTE* packet = binding_->receive_packet(binding_->session, &size);
    if (packet != nullptr) {
      // Copied out and released at once, so the ring never waits on the core.
      const std::size_t kept = std::min<std::size_t>(size, buffer.size());
      std::memcpy(buffer.data(), packet, kept);
      binding_->release_receive_packet(binding_->session, packet);
      return std::optional<std::size_t>(kept);
    }
    const DWORD error = GetLastError();
    if (error != RECEIVE_RING_EMPTY) {
      return unexpected(PlatformError::with_os_cause(PlatformErrorKind::ReceiveFailed, win32_error(error)));
    }
    if (waited) return std::optional<std::size_t>();
    if (WaitForSingleObject(binding_->read_event, static_cast<DWORD>(wait.count())) == WAIT_FAILED) {
      return unexpected(PlatformError::with_os_cause(PlatformErrorKind::ReceiveFailed, last_error()));
    }
  }
}

}  // namespace zav::platform
