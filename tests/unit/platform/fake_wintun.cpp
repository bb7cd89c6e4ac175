// A stand-in for the adapter library, loaded by the Windows adapter tests from a folder of its
// own: it keeps received packets in a queue the test fills, records sent packets, and reports
// every call in order to a journal that the test owns (it outlives the library, so the unload is
// recorded too). Built without one entry point (FAKE_WINTUN_WITHOUT_SEND_PACKET) it is a library
// the adapter must refuse.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Journal = void (*)(const char* entry);
using Bytes = std::vector<std::uint8_t>;

struct State {
  std::mutex mutex;
  Journal journal = nullptr;
  std::deque<Bytes> inbound;
  Bytes in_flight;
  std::vector<Bytes> sent;
  DWORD allocate_error = 0;
  HANDLE read_event = nullptr;
  int adapter = 0;
  int session = 0;
};

State& state() {
  static State instance;
  return instance;
}

void note(const std::string& entry) {
  if (state().journal != nullptr) state().journal(entry.c_str());
}

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

}  // namespace

#define FAKE_EXPORT extern "C" __declspec(dllexport)

FAKE_EXPORT void WINAPI fake_set_journal(Journal journal) { state().journal = journal; }

FAKE_EXPORT void WINAPI fake_push_received(const std::uint8_t* data, DWORD size) {
  std::lock_guard lock(state().mutex);
  state().inbound.emplace_back(data, data + size);
  SetEvent(state().read_event);
}

FAKE_EXPORT void WINAPI fake_set_allocate_error(DWORD error) { state().allocate_error = error; }

// Copies sent packet `index` into `out` (at most `capacity` bytes); its size, or -1 when there is none.
FAKE_EXPORT int WINAPI fake_sent_packet(DWORD index, std::uint8_t* out, DWORD capacity) {
  std::lock_guard lock(state().mutex);
  if (index >= state().sent.size()) return -1;
  const Bytes& packet = state().sent[index];
  std::copy_n(packet.begin(), std::min<std::size_t>(packet.size(), capacity), out);
  return static_cast<int>(packet.size());
}

FAKE_EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type, const GUID* guid) {
  note("create " + narrow(name) + " / " + narrow(tunnel_type) + (guid == nullptr ? " / no guid" : " / guid"));
  return &state().adapter;
}

FAKE_EXPORT void WINAPI WintunCloseAdapter(void*) { note("close adapter"); }

// The loopback interface's LUID, so that the index lookup finds a real interface.
FAKE_EXPORT void WINAPI WintunGetAdapterLUID(void*, std::uint64_t* luid) {
  note("luid");
  NET_LUID value{};
  ConvertInterfaceIndexToLuid(1, &value);
  *luid = value.Value;
}

FAKE_EXPORT void* WINAPI WintunStartSession(void*, DWORD capacity) {
  note("start session " + std::to_string(capacity));
  state().read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return &state().session;
}

FAKE_EXPORT void WINAPI WintunEndSession(void*) {
  note("end session");
  CloseHandle(state().read_event);
}

FAKE_EXPORT BYTE* WINAPI WintunReceivePacket(void*, DWORD* size) {
  std::lock_guard lock(state().mutex);
  if (state().inbound.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  state().in_flight = std::move(state().inbound.front());
  state().inbound.pop_front();
  *size = static_cast<DWORD>(state().in_flight.size());
  return state().in_flight.data();
}

FAKE_EXPORT void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
  std::lock_guard lock(state().mutex);
  if (packet == state().in_flight.data()) note("release " + std::to_string(state().in_flight.size()));
}

FAKE_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
  std::lock_guard lock(state().mutex);
  if (state().allocate_error != 0) {
    SetLastError(state().allocate_error);
    return nullptr;
  }
  state().sent.emplace_back(size);
  return state().sent.back().data();
}

#ifndef FAKE_WINTUN_WITHOUT_SEND_PACKET
FAKE_EXPORT void WINAPI WintunSendPacket(void*, const BYTE*) { note("send"); }
#endif

FAKE_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void*) { return state().read_event; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) note("unload");
  return TRUE;
}
