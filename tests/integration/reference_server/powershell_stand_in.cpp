// A stand-in for Windows PowerShell, which wine does not have: placed where the network helper
// looks for it (wine's system folder), it answers the physical interface
// discovery as PowerShell would, with the loopback interface's index and no line feed, so that
// the core's real runner, socket protection and transports run under wine. Any other command line
// (the adapter configuration, a changed script) fails with exit code 1 and says what it got.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/powershell.h"
#include "portable.h"

int main(int argc, char** argv) {
  const std::vector<std::string> expected =
      zav::platform::windows::powershell_arguments(zav::platform::windows::PHYSICAL_INTERFACE_SCRIPT);
  const std::vector<std::string> given(argv + 1, argv + argc);
  if (given != expected) {
    std::fprintf(stderr, "powershell stand-in: not the discovery command:");
    for (const auto& argument : given) std::fprintf(stderr, " %s", argument.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  const std::string index = std::to_string(zav::test::loopback_interface_index());
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), index.data(), static_cast<DWORD>(index.size()), &written, nullptr);
  return 0;
}
