// A Windows program for the Wine suites: starts the command line given as its only argument, as
// typed (its program's path first), each \uXXXX in it made that UTF-16 unit (a lone surrogate
// too, which no Unix argument can carry into Wine), and exits with that program's status.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// (after windows.h, which it needs)
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace
{

int digit_value(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

// The line with each \uXXXX (four hexadecimal digits) made that unit.
std::wstring with_units(const std::wstring& line)
{
    std::wstring made;
    for (std::size_t i = 0; i < line.size(); ++i) {
        int value = 0;
        bool escape = line.compare(i, 2, L"\\u") == 0 && i + 6 <= line.size();
        for (std::size_t d = 2; escape && d < 6; ++d) {
            const int digit = digit_value(line[i + d]);
            escape = digit >= 0;
            value = value * 16 + digit;
        }
        if (escape) {
            made += static_cast<wchar_t>(value);
            i += 5;
        } else {
            made += line[i];
        }
    }
    return made;
}

} // namespace

int main()
{
    int count = 0;
    wchar_t** const words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr || count != 2) {
        std::fputws(L"usage: spawn_wide \"PROGRAM ARGUMENTS...\"\n", stderr);
        return 125;
    }
    std::wstring line = with_units(words[1]);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) == 0) {
        std::fputws(L"spawn_wide: the program could not be started\n", stderr);
        return 126;
    }
    DWORD code = 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
