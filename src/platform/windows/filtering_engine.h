#pragma once
// The three calls of the Windows filtering engine's user-mode interface (fwpuclnt) that the DNS
// guard makes, and the records they take, declared as this core uses them: a session, a filter
// with its conditions and action, and the tagged values inside them. Layouts are those of the
// 64-bit system. Windows only.
#include <windows.h>

#include <cstdint>

namespace zav::platform::windows::wfp {

struct DisplayData {
  wchar_t* name;
  wchar_t* description;
};

struct ByteBlob {
  std::uint32_t size;
  std::uint8_t* data;
};

// The tag of a value: only the kinds the guard uses.
enum class DataType : std::int32_t { Empty = 0, Uint16 = 2, Uint64 = 4 };

// A tagged value; an unsigned 64-bit value is passed by address.
struct Value {
  DataType type;
  union {
    std::uint16_t uint16;
    std::uint64_t* uint64;
    void* pointer;
  };
};

enum class MatchType : std::int32_t { Equal = 0, NotEqual = 10 };

struct FilterCondition {
  GUID field_key;
  MatchType match_type;
  Value condition_value;
};

struct Action {
  std::uint32_t type;
  GUID filter_type;  // unused by a blocking action
};

struct Filter {
  GUID filter_key;
  DisplayData display_data;
  std::uint32_t flags;
  GUID* provider_key;
  ByteBlob provider_data;
  GUID layer_key;
  GUID sublayer_key;
  Value weight;
  std::uint32_t condition_count;
  FilterCondition* conditions;
  Action action;
  union {
    std::uint64_t raw_context;
    GUID provider_context_key;
  };
  GUID* reserved;
  std::uint64_t filter_id;
  Value effective_weight;
};

struct Session {
  GUID session_key;
  DisplayData display_data;
  std::uint32_t flags;
  std::uint32_t transaction_wait_timeout_ms;
  DWORD process_id;
  void* sid;
  wchar_t* user_name;
  BOOL kernel_mode;
};

static_assert(sizeof(Value) == 16 && sizeof(FilterCondition) == 40 && sizeof(Action) == 20);
static_assert(sizeof(Filter) == 200 && sizeof(Session) == 72);

}  // namespace zav::platform::windows::wfp

extern "C" {
DWORD WINAPI FwpmEngineOpen0(const wchar_t* server_name, std::uint32_t authentication_service, void* identity,
                             const zav::platform::windows::wfp::Session* session, HANDLE* engine);
DWORD WINAPI FwpmFilterAdd0(HANDLE engine, const zav::platform::windows::wfp::Filter* filter, void* security_descriptor,
                            std::uint64_t* filter_id);
DWORD WINAPI FwpmEngineClose0(HANDLE engine);
}
