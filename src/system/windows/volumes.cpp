// The drives that can be boards on Windows: the removable drives of GetLogicalDrives that hold a
// FAT-family volume, their labels and types from GetVolumeInformationW, their USB disks' serial
// numbers from the disks' storage descriptors.
#include "system/volumes.hpp"

#include "system/windows/utf16.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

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

// The text at `offset` in the descriptor of `size` bytes, up to its NUL or the end, its blanks at
// the ends left out; "" for an offset 0 or beyond the end.
std::string descriptor_text(const char* descriptor, DWORD size, DWORD offset)
{
    if (offset == 0 || offset >= size)
        return "";
    std::string_view text(descriptor + offset, size - offset);
    text = text.substr(0, text.find('\0'));
    constexpr std::string_view blanks = " \t";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return "";
    return std::string(text.substr(first, text.find_last_not_of(blanks) + 1 - first));
}

} // namespace

disk_identity usb_drive_identity(wchar_t letter)
{
    const auto upper =
        letter >= L'a' && letter <= L'z' ? static_cast<wchar_t>(letter - L'a' + L'A') : letter;
    if (upper < L'A' || upper > L'Z')
        return {};
    const wchar_t device[] = {L'\\', L'\\', L'.', L'\\', upper, L':', L'\0'};
    // No access asked: the descriptor is read without the medium being touched.
    HANDLE const drive = CreateFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    if (drive == INVALID_HANDLE_VALUE)
        return {};
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    alignas(STORAGE_DEVICE_DESCRIPTOR) char buffer[1024] = {};
    DWORD got = 0;
    const bool asked = DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                       buffer, sizeof buffer, &got, nullptr) != 0;
    CloseHandle(drive);
    if (!asked || got < sizeof(STORAGE_DEVICE_DESCRIPTOR))
        return {};
    STORAGE_DEVICE_DESCRIPTOR descriptor = {};
    std::memcpy(&descriptor, buffer, sizeof descriptor);
    if (descriptor.BusType != BusTypeUsb)
        return {};
    return {descriptor_text(buffer, got, descriptor.SerialNumberOffset),
            {static_cast<char>(upper), ':'}};
}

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
        if (look_at_drive(root, v)) {
            v.disk = usb_drive_identity(root[0]);
            found.push_back(std::move(v));
        }
    }
    if (mode_set)
        SetThreadErrorMode(error_mode, nullptr);
    return sorted_by_prefix(std::move(found));
}
