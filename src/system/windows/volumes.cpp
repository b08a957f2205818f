// The drives that can be boards on Windows: the removable drives of GetLogicalDrives that hold a
// FAT-family volume, their labels and types from GetVolumeInformationW.
#include "system/volumes.hpp"

#include "system/windows/utf16.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace
{

// A label or a type, as every name is held: in UTF-8.
std::string narrow(const wchar_t* text)
{
    return utf16::name_to_utf8(std::wstring_view(text));
}

// The drive's volume, when it is removable, ready and of the FAT family.
bool look_at_drive(const wchar_t* root, volume& v)
{
    if (GetDriveTypeW(root) != DRIVE_REMOVABLE)
        return false;
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t type[MAX_PATH + 1] = {};
    if (GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr, type,
                              MAX_PATH + 1) == 0)
        return false;
    v.type = narrow(type);
    if (!fat_family(v.type))
        return false;
    ULARGE_INTEGER available = {};
    ULARGE_INTEGER total = {};
    if (GetDiskFreeSpaceExW(root, &available, &total, nullptr) == 0)
        return false;
    v.label = narrow(label);
    v.size = total.QuadPart;
    v.free = available.QuadPart;
    return true;
}

} // namespace

struct volume_records {
};

void close_volume_records(volume_records* records)
{
    delete records;
}

volume_finder open_volume_finder()
{
    return {new volume_records, close_volume_records};
}

std::vector<volume> board_volumes(const volume_finder& /*finder*/)
{
    // A drive with no medium in it (a card reader) fails its calls instead of asking for a disk.
    DWORD error_mode = 0;
    const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &error_mode) != 0;
    std::vector<volume> found;
    const DWORD drives = GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if ((drives >> letter & 1U) == 0)
            continue;
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', L'\0'};
        volume v;
        v.prefix = {static_cast<char>('A' + letter), ':', '\\'};
        if (look_at_drive(root, v))
            found.push_back(std::move(v));
    }
    if (mode_set)
        SetThreadErrorMode(error_mode, nullptr);
    return sorted_by_prefix(std::move(found));
}
