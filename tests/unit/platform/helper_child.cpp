// A child for the Windows network helper runner's tests: each argument is one step, done in order.
//   out:N     writes N bytes ('x') to standard output
//   text:T    writes T
//   byte:B    writes the byte with decimal value B
//   sleep:MS  sleeps MS milliseconds
//   exit:C    exits with code C
//   spawn:N   starts this program again with the step hold:N, and goes on
//   hold:N    owns a new mutex named N and sleeps for a minute (it is abandoned when the process ends)
#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string value = step.substr(step.find(':') + 1);
    DWORD written = 0;
    if (step.starts_with("out:")) {
      const std::string bytes(std::strtoul(value.c_str(), nullptr, 10), 'x');
      for (std::size_t at = 0; at < bytes.size(); at += written) {
        if (!WriteFile(out, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written, nullptr)) return 3;
      }
    } else if (step.starts_with("text:")) {
      WriteFile(out, value.data(), static_cast<DWORD>(value.size()), &written, nullptr);
    } else if (step.starts_with("byte:")) {
      const char byte = static_cast<char>(std::strtoul(value.c_str(), nullptr, 10));
      WriteFile(out, &byte, 1, &written, nullptr);
    } else if (step.starts_with("sleep:")) {
      Sleep(std::strtoul(value.c_str(), nullptr, 10));
    } else if (step.starts_with("spawn:")) {
      wchar_t self[MAX_PATH];
      GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\" hold:" + std::wstring(value.begin(), value.end());
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION process{};
      if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) return 4;
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    } else if (step.starts_with("hold:")) {
      const std::wstring name(value.begin(), value.end());
      CreateMutexW(nullptr, TRUE, name.c_str());
      Sleep(60000);
    } else if (step.starts_with("exit:")) {
      return std::atoi(value.c_str());
    }
  }
  return 0;
}
