#pragma once
// The core's virtual network interface: on Linux a TUN device, named by a setting; on Windows a
// Wintun adapter (windows/wintun.h) loaded from the verified DLL beside the executable. Packets
// cross it as device frames: the bare IP packet, or with offloads (Linux only) the IP packet behind a
// virtio-net header, which lets the kernel hand over and take TCP super-segments of up to 64 KiB. One TunAdapter is shared by reference counting between the supervisor, the reader
// thread and the packet loop's writer; releasing the last holder closes the device, and the
// interface disappears with its addresses and routes.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/stop_token.h"
#include "platform/adapter_name.h"
#include "platform/packet_channel.h"
#include "platform/platform_error.h"

namespace zav::platform {

// Packets outside this size range are neither forwarded nor written.
inline constexpr std::size_t MIN_PACKET_SIZE = 20;
inline constexpr std::size_t MAX_PACKET_SIZE = 65535;
// The virtio-net header in front of each packet on a device with offloads.
inline constexpr std::size_t TUN_OFFLOAD_HEADER_SIZE = 10;
// The longest the reader waits for a packet before it looks at its cancellation token again.
inline constexpr std::chrono::milliseconds READ_WAIT{100};

enum class TunOffload { Off, On };

class TunAdapter {
 public:
  // Creates the device, with checksum and segmentation offloads when asked (a platform without
  // them opens a plain device and says so through frame_header_size). Failures: "invalid adapter
  // name"; opening the TUN control device (Os); "Wintun adapter creation failed" (with the
  // system's error, or when an interface of that name already exists); "adapter index unavailable".
  // On Windows the name is always "ZAV VPN" and `name` and `offload` are not used (see open_from).
  static Result<std::shared_ptr<TunAdapter>, PlatformError> open(std::string_view name = DEFAULT_ADAPTER_NAME,
                                                                 TunOffload offload = TunOffload::Off);

#ifdef _WIN32
  // open() with the Wintun DLL of `directory` (open passes the executable's), which must have the
  // SHA-256 digest `dll_digest` (open passes the build's, ZAV_WINTUN_DLL_SHA256). The file is read
  // and loaded under one handle that denies writers, so what was checked is what is loaded.
  // Further failures: "executable directory", the file's read error (Os), "Wintun DLL integrity
  // mismatch", "Wintun DLL load failed", "Wintun entry point missing", "Wintun session failed".
  static Result<std::shared_ptr<TunAdapter>, PlatformError> open_from(const std::wstring& directory,
                                                                      std::span<const std::uint8_t, 32> dll_digest);
#else
  // An adapter over `fd`, which it takes over and closes: any descriptor that reads and writes
  // whole frames as a TUN device does, such as one end of a socket pair in a test.
  static std::shared_ptr<TunAdapter> adopt(int fd, std::string name, std::uint32_t interface_index,
                                           std::size_t frame_header_size);
#endif

  TunAdapter(const TunAdapter&) = delete;
  TunAdapter& operator=(const TunAdapter&) = delete;
  ~TunAdapter();

  const std::string& name() const { return name_; }
  std::uint32_t interface_index() const { return interface_index_; }
  // The interface identity the DNS guard takes: on Linux the interface index, on Windows the LUID.
#ifdef _WIN32
  std::uint64_t luid() const { return luid_; }
#else
  std::uint64_t luid() const { return interface_index_; }
#endif
  // The bytes in front of each IP packet in a device frame: TUN_OFFLOAD_HEADER_SIZE with offloads, else 0.
  std::size_t frame_header_size() const { return frame_header_size_; }

  // Writes one device frame. IP packets outside 20..=65535 bytes succeed without writing; a full device queue
  // drops the packet and succeeds; any other failure is "Wintun send failed" with the system's
  // error as its cause. Safe to call from several threads at once.
  Result<void, PlatformError> send(std::span<const std::uint8_t> frame);

  // Reads one device frame into `buffer`, waiting at most `wait`. Returns its size (a frame longer
  // than the buffer is cut to it), nullopt when none arrived in time, or "Wintun receive failed".
  Result<std::optional<std::size_t>, PlatformError> receive(std::span<std::uint8_t> buffer,
                                                            std::chrono::milliseconds wait);
#ifndef _WIN32
  // receive() without the wait: nullopt when no frame is waiting.
  Result<std::optional<std::size_t>, PlatformError> receive_now(std::span<std::uint8_t> buffer);
  // The device's descriptor (non-blocking), for an event loop to wait on; the adapter keeps it.
  int descriptor() const { return fd_; }
#endif

 private:
#ifdef _WIN32
  // The loaded library, its entry points, the adapter and its session (windows/tun_adapter.cpp).
  struct Binding;
  struct BindingDeleter {
    void operator()(Binding* binding) const;
  };
  TunAdapter(std::unique_ptr<Binding, BindingDeleter> binding, std::string name, std::uint64_t luid,
             std::uint32_t interface_index);

  std::unique_ptr<Binding, BindingDeleter> binding_;
  std::uint64_t luid_;
#else
  TunAdapter(int fd, std::string name, std::uint32_t interface_index, std::size_t frame_header_size)
      : fd_(fd), name_(std::move(name)), interface_index_(interface_index), frame_header_size_(frame_header_size) {}

  int fd_;
#endif
  std::string name_;
  std::uint32_t interface_index_;
  std::size_t frame_header_size_ = 0;
};

// The answer to an IPv6 packet (a reply packet or nothing). The packet loop passes the IPv6 reject;
// it must not be null.
using Ipv6Responder = std::optional<std::vector<std::uint8_t>> (*)(std::span<const std::uint8_t> packet);

// The adapter's receive loop, run on its own thread until `cancel` is cancelled (noticed within one
// read wait), the packet channel is closed (both success), a receive fails ("Wintun receive
// failed") or writing an IPv6 reply fails (that send error). IPv4 frames go to `packets` whole,
// header included, without waiting (dropped when it is full); IPv6 packets are answered through
// `respond_ipv6` and `send` (behind a header of zeros: nothing left to offload); everything else,
// and IP packets outside 20..=65535 bytes, is dropped. Releases its arguments on return.
Result<void, PlatformError> run_tun_reader(StopToken cancel, std::shared_ptr<TunAdapter> adapter,
                                           std::shared_ptr<PacketChannel> packets, Ipv6Responder respond_ipv6);
// The same loop handing each IPv4 frame to `sink` on the reader's thread; the sink's refusal
// counts as a closed channel.
Result<void, PlatformError> run_tun_frame_reader(StopToken cancel, std::shared_ptr<TunAdapter> adapter, FrameSink sink,
                                                 Ipv6Responder respond_ipv6);
#ifndef _WIN32
// The same loop as a task of the event loop it is awaited on, with no thread of its own: it waits
// for the device in the loop's reactor and reads what is waiting there, so a frame reaches the sink
// without a thread switch (a wake-up costs some 30 us on a VM, several per request and answer).
// After LOOP_READ_BATCH frames in a row it lets the loop's other work run first (the sink's
// consumer above all, on a bounded channel). Ends as run_tun_frame_reader does, and on `cancel`
// at once. Wintun's ring signals an event, not a descriptor: Windows reads on a thread.
inline constexpr std::size_t LOOP_READ_BATCH = 64;
asio::awaitable<Result<void, PlatformError>> read_tun_frames_on_loop(StopToken cancel,
                                                                    std::shared_ptr<TunAdapter> adapter,
                                                                    FrameSink sink, Ipv6Responder respond_ipv6);
#endif

}  // namespace zav::platform
