// The drives that can be boards on POSIX systems: on Linux the mounts of /proc/self/mountinfo,
// their disks in sysfs and their labels from udev (libudev); on macOS the volumes under /Volumes.
#include "system/volumes.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#elif defined(__linux__)
#include "system/files.hpp"
#include "system/text_files.hpp"

#include <cstdio>
#include <filesystem>
#include <libudev.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#endif

#ifdef __linux__

struct volume_records {
    udev* context = nullptr;
};

void close_volume_records(volume_records* records)
{
    if (records != nullptr && records->context != nullptr)
        udev_unref(records->context);
    delete records;
}

volume_finder open_volume_finder()
{
    return {new volume_records{udev_new()}, close_volume_records};
}

#else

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

#endif

#ifdef __APPLE__

std::vector<volume> board_volumes(const volume_finder& /*finder*/)
{
    // The list belongs to the C library, which makes it anew at each call.
    struct statfs* mounts = nullptr;
    const int count = getmntinfo(&mounts, MNT_NOWAIT);
    std::vector<volume> found;
    for (int i = 0; i < count; ++i) {
        const struct statfs& mount = mounts[i];
        const std::string_view folder = mount.f_mntonname;
        if (!folder.starts_with("/Volumes/") || !fat_family(mount.f_fstypename))
            continue;
        volume v;
        v.prefix = std::string(folder) + '/';
        v.label = folder.substr(folder.rfind('/') + 1); // the volume's name
        v.type = mount.f_fstypename;
        v.size = std::uint64_t{mount.f_blocks} * mount.f_bsize;
        v.free = std::uint64_t{mount.f_bavail} * mount.f_bsize;
        found.push_back(std::move(v));
    }
    return sorted_by_prefix(std::move(found));
}

#elif defined(__linux__)

namespace
{

// What the file holds, read whole; "" when it can't be read.
std::string contents_of(const std::string& path)
{
    std::string text;
    std::FILE* const file = open_file(path, "rb");
    if (file == nullptr)
        return text;
    char block[4096];
    for (std::size_t got = 0; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, got);
    std::fclose(file);
    return text;
}

// A usbN node: the root hub of a USB bus.
bool usb_bus_node(const std::string& name)
{
    return name.size() > 3 && name.starts_with("usb") &&
           name.find_first_not_of("0123456789", 3) == std::string::npos;
}

// The label of the file system on the block device, from udev's record of it: ID_FS_LABEL_ENC
// keeps the label's blanks and every byte (ID_FS_LABEL writes a blank as '_'), and each device
// has its own record (/dev/disk/by-label/ holds one link per label, however many disks carry it).
std::string udev_label(udev* context, dev_t device)
{
    udev_device* const record =
        context == nullptr ? nullptr : udev_device_new_from_devnum(context, 'b', device);
    std::string decoded;
    if (record != nullptr) {
        const char* const label = udev_device_get_property_value(record, "ID_FS_LABEL_ENC");
        decoded = label == nullptr ? "" : decode_udev_escapes(label);
        udev_device_unref(record);
    }
    return decoded;
}

// The volume's size and free bytes; false when its file system can't be asked (a board gone).
bool measure(const std::string& mount_point, volume& v)
{
    struct statvfs space = {};
    if (statvfs(mount_point.c_str(), &space) != 0)
        return false;
    v.size = std::uint64_t{space.f_blocks} * space.f_frsize;
    v.free = std::uint64_t{space.f_bavail} * space.f_frsize;
    return true;
}

// The value of KEY in udev's record of a device (its lines E:KEY=VALUE, kept as udev wrote them);
// "" when the record has none.
std::string udev_property(std::string_view record, std::string_view key)
{
    for (std::size_t start = 0, end = 0; start < record.size(); start = end + 1) {
        end = std::min(record.find('\n', start), record.size());
        const std::string_view line = record.substr(start, end - start);
        if (line.starts_with("E:") && line.substr(2).starts_with(key) &&
            line.substr(2 + key.size()).starts_with('='))
            return std::string(line.substr(3 + key.size()));
    }
    return "";
}

// The USB device a disk's folder in sysfs is under: its nearest parent that has an idVendor (a
// device, not one of its interfaces, which have none), within `devices`; a bus's root hub is no
// such device. Empty when there is none: the disk is not on USB.
std::filesystem::path usb_device_of(const std::filesystem::path& disk,
                                    const std::filesystem::path& devices)
{
    std::error_code error;
    for (std::filesystem::path folder = disk.parent_path();
         folder != devices && folder.has_relative_path() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "idVendor", error))
            return usb_bus_node(folder.filename().string()) ? std::filesystem::path() : folder;
    }
    return {};
}

} // namespace

disk_identity usb_disk_identity(const std::string& root, unsigned major, unsigned minor)
{
    const std::string sys = root + "/sys";
    std::error_code error;
    std::filesystem::path disk = std::filesystem::canonical(
        sys + "/dev/block/" + std::to_string(major) + ':' + std::to_string(minor), error);
    if (error)
        return {};
    std::string whole = std::to_string(major) + ':' + std::to_string(minor);
    if (std::filesystem::exists(disk / "partition", error)) {
        disk = disk.parent_path();
        whole = first_line_of((disk / "dev").string());
    }
    const std::filesystem::path usb =
        usb_device_of(disk, std::filesystem::canonical(sys + "/devices", error));
    if (usb.empty())
        return {};
    const std::string record = contents_of(root + "/run/udev/data/b" + whole);
    disk_identity identity{udev_property(record, "ID_SERIAL_SHORT"),
                           udev_property(record, "ID_PATH")};
    if (identity.serial.empty())
        identity.serial = udev_serial_form(first_line_of((usb / "serial").string()));
    if (identity.port.empty())
        identity.port = usb.filename().string();
    return identity;
}

bool removable_or_usb(const std::string& block_entry)
{
    std::error_code error;
    std::filesystem::path disk = std::filesystem::canonical(block_entry, error);
    if (error)
        return false;
    if (std::filesystem::exists(disk / "partition", error))
        disk = disk.parent_path();
    return first_line_of((disk / "removable").string()) == "1" ||
           std::ranges::any_of(
               disk, [](const std::filesystem::path& node) { return usb_bus_node(node.string()); });
}

std::vector<volume> board_volumes(const volume_finder& finder)
{
    const std::string mounts = contents_of("/proc/self/mountinfo");
    std::vector<volume> found;
    for (std::size_t start = 0, end = 0; start < mounts.size(); start = end + 1) {
        end = std::min(mounts.find('\n', start), mounts.size());
        const std::string_view line = std::string_view(mounts).substr(start, end - start);
        const std::optional<mount_entry> mount = parse_mountinfo_line(line);
        if (!mount || !whole_fat_mount(*mount))
            continue;
        volume v;
        // The disk's identity before the look that it is there: a disk that leaves meanwhile (its
        // mount not gone yet) is no board, never one of unknown identity.
        v.disk = usb_disk_identity("", mount->major, mount->minor);
        if (!removable_or_usb("/sys/dev/block/" + std::to_string(mount->major) + ':' +
                              std::to_string(mount->minor)))
            continue;
        v.prefix =
            mount->mount_point.ends_with('/') ? mount->mount_point : mount->mount_point + '/';
        v.label = udev_label(finder->context, makedev(mount->major, mount->minor));
        v.type = mount->type;
        if (measure(mount->mount_point, v))
            found.push_back(std::move(v));
    }
    return sorted_by_prefix(std::move(found));
}

#else

// No other system is known to tell which of its volumes are removable.
std::vector<volume> board_volumes(const volume_finder& /*finder*/)
{
    return {};
}

#endif
