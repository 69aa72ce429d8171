// Background launch on Windows (built only there).
#include <windows.h>

#include <cwchar>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "service/launch.h"

namespace zantrel::service {
namespace {

// Two passes: the first call measures the UTF-16 length and the second fills a string of exactly
// that size. Empty text returns before any call.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Same two-pass sizing as widen, in the other direction.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// One argument quoted so that the child's CommandLineToArgvW gives it back.
std::wstring quoted(const std::wstring& arg) {
  // A nonempty argument without space, tab, newline, vertical tab or quote is passed bare; an
  // empty one becomes "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    // Backslashes are literal unless a quote follows them. Before a quote each one is doubled and
    // one more escapes the quote, so a\"b becomes "a\\\"b".
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  // Appends the calling thread's last error code to the message.
  throw RuntimeError(what + " (Windows error " + std::to_string(::GetLastError()) + ")");
}

class WindowsServer : public LaunchedServer {
 public:
  // Takes ownership of the process handle and closes it on destruction, which leaves the child
  // running.
  WindowsServer(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WindowsServer() override { ::CloseHandle(process_); }
  Pid pid() const override { return static_cast<Pid>(pid_); }
  // A zero-timeout wait: a signalled handle means the child has ended, and any other result gives
  // false.
  bool exited() override { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE process_;
  DWORD pid_;
};

}  // namespace

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  // The block is a run of NUL-terminated entries ended by an empty one.
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    // The search starts at index 1, so entries whose name begins with "=" keep that character in
    // their name.
    const auto eq = text.find(L'=', 1);  // names of drive variables start with "="
    if (eq == std::wstring::npos) continue;
    env.emplace(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::unique_ptr<LaunchedServer> launch_detached(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log_file) {
  // The log handle is created inheritable so that the child can write to it as its output and
  // error.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE log = ::CreateFileW(log_file.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) fail("cannot open " + log_file.string());

  std::wstring command_line;
  for (const std::string& arg : argv) command_line += (command_line.empty() ? L"" : L" ") + quoted(widen(arg));
  std::wstring environment;
  // Each name=value is NUL-terminated, and a final NUL ends the block.
  for (const auto& [name, value] : env) environment += widen(name) + L"=" + widen(value) + L'\0';
  environment += L'\0';

  // Only the three standard handles are inherited.
  HANDLE handles[2] = {log, ::GetStdHandle(STD_INPUT_HANDLE)};
  // Standard input may be null or invalid, for example with no console; the list then holds only
  // the log handle.
  const DWORD handle_count = (handles[1] && handles[1] != INVALID_HANDLE_VALUE) ? 2 : 1;
  // Standard input is marked inheritable, because only inheritable handles can go in the handle
  // list.
  if (handle_count == 2) ::SetHandleInformation(handles[1], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The first initialize call only reports the buffer size; the second builds the list in that
  // buffer.
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  // With this list, bInheritHandles=TRUE passes on only the listed handles, not every inheritable
  // handle of this process.
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, handle_count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    ::CloseHandle(log);
    fail("cannot prepare the server's start");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // STARTF_USESTDHANDLES makes the child use these handles, so its output and error both go to the
  // log.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[1];
  startup.StartupInfo.hStdOutput = log;
  startup.StartupInfo.hStdError = log;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // No console window; the environment block is UTF-16.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // command_line.data() is passed as a writable buffer, which CreateProcessW requires.
  const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                                        environment.data(), nullptr, &startup.StartupInfo, &info);
  ::DeleteProcThreadAttributeList(list);
  ::CloseHandle(log);
  // The attribute list and the parent's log handle are released before this check, on success and
  // on failure alike.
  if (!started) fail("cannot start " + argv.front());
  ::CloseHandle(info.hThread);
  // Ownership of the process handle passes to the WindowsServer; the thread handle was closed
  // above.
  return std::make_unique<WindowsServer>(info.hProcess, info.dwProcessId);
}

}  // namespace zantrel::service
