#pragma once
// The adapter library's entry points as this core calls them, resolved by name from the DLL
// beside the executable. Handles are opaque; sizes are 32-bit; names are NUL-terminated UTF-16.
// Windows only.
#include <windows.h>

#include <array>
#include <cstdint>

namespace zav::platform::windows {

using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;

using WintunCreateAdapterFn = WintunAdapterHandle(WINAPI*)(const wchar_t* name, const wchar_t* tunnel_type,
                                                           const GUID* requested_guid);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapterHandle adapter);
using WintunGetAdapterLuidFn = void(WINAPI*)(WintunAdapterHandle adapter, std::uint64_t* luid);  // the 64-bit LUID
using WintunStartSessionFn = WintunSessionHandle(WINAPI*)(WintunAdapterHandle adapter, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WintunSessionHandle session);
using WintunReceivePacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD* size);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD size);
using WintunSendPacketFn = void(WINAPI*)(WintunSessionHandle session, const BYTE* packet);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WintunSessionHandle session);

// The names, in the order they are resolved; a missing one fails the open.
inline constexpr std::array<const char*, 10> WINTUN_ENTRY_POINTS = {
    "WintunCreateAdapter",     "WintunCloseAdapter",         "WintunGetAdapterLUID",
    "WintunStartSession",      "WintunEndSession",           "WintunReceivePacket",
    "WintunReleaseReceivePacket", "WintunAllocateSendPacket", "WintunSendPacket",
    "WintunGetReadWaitEvent"};

inline constexpr wchar_t WINTUN_DLL_NAME[] = L"wintun.dll";
inline constexpr wchar_t ADAPTER_NAME[] = L"ZAV VPN";
inline constexpr wchar_t TUNNEL_TYPE[] = L"ZAV";
inline constexpr DWORD WINTUN_RING_CAPACITY = 0x400000;
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32: the library's own dependencies
// resolve only from its folder and System32.
inline constexpr DWORD WINTUN_LOAD_FLAGS = 0x900;
// GetLastError after a null packet: the send ring is full / the receive ring is empty.
inline constexpr DWORD SEND_RING_FULL = 111;     // ERROR_BUFFER_OVERFLOW
inline constexpr DWORD RECEIVE_RING_EMPTY = 259;  // ERROR_NO_MORE_ITEMS

}  // namespace zav::platform::windows
