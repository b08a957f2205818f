// The drives that can be boards: lines of mountinfo, udev's escapes, the disks of a sysfs fixture,
// labels matched, the volumes sorted and their lines, and what this machine's look returns.
#include "system/shell.hpp"
#include "system/volumes.hpp"
#include "work_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Checks the steps from raw system text to a list of board drives, mostly by looping over tables
// of input and expected result. Small helpers turn structures into text or lists of prefixes, so
// that one comparison covers a whole result and a failure is readable. The tests of text and lists
// need nothing from the machine. The look at the real machine cannot know its result, so it checks
// only properties that must hold for whatever is found. On Linux, a last group builds a small
// device tree with relative paths, which works because in_work_dir first makes a fresh folder the
// current one.
struct mountinfo_case {
    std::string what;
    std::string line;
    std::optional<mount_entry> entry; // nothing: not a line of mountinfo
    bool board = false;               // whole_fat_mount: it can be a board's
};

// The entry's fields, one a line, so that a failure shows which differ.
std::string fields_of(const std::optional<mount_entry>& entry)
{
    // A missing entry gets a text of its own, which no real entry can equal because those begin
    // with the device number. Comparing two such texts therefore also catches a line that was
    // wrongly accepted or wrongly refused.
    if (!entry)
        return "(not a line of mountinfo)";
    return std::to_string(entry->major) + ':' + std::to_string(entry->minor) + "\nroot " +
           entry->root + "\nmount point " + entry->mount_point + "\ntype " + entry->type +
           "\nsource " + entry->source;
}

TEST(parse_mountinfo_line, reads_the_fields_of_each_kind_of_mount)
{
    // A refused line has std::nullopt and leaves board at false. The fixed fields are taken by
    // position, and the separator is looked for only after them: in "8:17 / - rw - vfat" the first
    // "-" is the mount point and the second is the separator. Optional fields may number from none
    // to several. To be a board's, a mount needs both a FAT type and the root "/", so the bound
    // folder /load fails although its type is vfat.
    const std::vector<mountinfo_case> cases = {
        {"a stick the desktop mounted",
         "36 35 8:17 / /media/me/DFU rw,nosuid,nodev,relatime shared:91 - vfat /dev/sdb1 "
         "rw,uid=1000,gid=1000,fmask=0022,dmask=0022,codepage=437,iocharset=utf8\n",
         mount_entry{8, 17, "/", "/media/me/DFU", "vfat", "/dev/sdb1"}, true},
        {"a blank in the mount point",
         "40 35 8:33 / /media/me/MY\\040BOARD rw,relatime - exfat /dev/sdc1 rw",
         mount_entry{8, 33, "/", "/media/me/MY BOARD", "exfat", "/dev/sdc1"}, true},
        {"every escape the kernel writes",
         "41 35 8:49 / /mnt/a\\011b\\012c\\134d rw - msdos /dev/sdd1 rw",
         mount_entry{8, 49, "/", "/mnt/a\tb\nc\\d", "msdos", "/dev/sdd1"}, true},
        {"no optional field, a whole disk with no partition",
         "42 32 8:64 / /mnt/card rw - vfat /dev/sde rw",
         mount_entry{8, 64, "/", "/mnt/card", "vfat", "/dev/sde"}, true},
        {"many optional fields, and a source that holds a blank",
         "77 32 8:33 / /mnt/board rw,relatime shared:5 master:1 propagate_from:2 unbindable - "
         "vfat /dev/disk/by-label/MY\\040BOARD rw",
         mount_entry{8, 33, "/", "/mnt/board", "vfat", "/dev/disk/by-label/MY BOARD"}, true},
        {"a folder of a FAT volume bound elsewhere: not its root",
         "80 32 8:17 /load /srv/load rw - vfat /dev/sdb1 rw",
         mount_entry{8, 17, "/load", "/srv/load", "vfat", "/dev/sdb1"}, false},
        {"tmpfs", "30 28 0:27 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24678064k",
         mount_entry{0, 27, "/", "/dev/shm", "tmpfs", "tmpfs"}, false},
        {"a FAT image through FUSE",
         "50 32 0:45 / /mnt/img rw,nosuid,nodev,relatime - fuse.fusefat /dev/loop0 "
         "rw,user_id=0,group_id=0",
         mount_entry{0, 45, "/", "/mnt/img", "fuse.fusefat", "/dev/loop0"}, false},
        {"a 9p share", "60 32 0:50 / /mnt/host rw - 9p hostshare rw,trans=virtio",
         mount_entry{0, 50, "/", "/mnt/host", "9p", "hostshare"}, false},
        {"the root file system", "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw",
         mount_entry{254, 0, "/", "/", "ext4", "/dev/vda"}, false},
        {"an empty line", "", std::nullopt},
        {"fields cut short", "36 35 8:17 / /media/me/DFU", std::nullopt},
        {"no separator", "36 35 8:17 / /media/me/DFU rw shared:91 vfat /dev/sdb1 rw", std::nullopt},
        {"nothing after the separator", "36 35 8:17 / /media/me/DFU rw -", std::nullopt},
        {"no source after the type", "36 35 8:17 / /media/me/DFU rw - vfat", std::nullopt},
        {"a separator among the first fields", "36 35 8:17 / - rw - vfat /dev/sdb1 rw",
         mount_entry{8, 17, "/", "-", "vfat", "/dev/sdb1"}, true},
        {"a device with no colon", "36 35 817 / /mnt/x rw - vfat /dev/sdb1 rw", std::nullopt},
        {"a device with no minor", "36 35 8: / /mnt/x rw - vfat /dev/sdb1 rw", std::nullopt},
        {"a device with letters", "36 35 8:1a / /mnt/x rw - vfat /dev/sdb1 rw", std::nullopt},
        {"a negative device", "36 35 -8:1 / /mnt/x rw - vfat /dev/sdb1 rw", std::nullopt},
    };
    for (const mountinfo_case& c : cases) {
        const std::optional<mount_entry> got = parse_mountinfo_line(c.line);
        EXPECT_EQ(fields_of(got), fields_of(c.entry)) << c.what;
        // The && keeps an empty result from being dereferenced, and makes a refused line count as
        // no board.
        EXPECT_EQ(got && whole_fat_mount(*got), c.board) << c.what;
    }
}

TEST(unescape_mount_field, undoes_three_octal_digits_and_nothing_else)
{
    // The doubled backslash is one character in the field, so "\\040" is the four characters the
    // kernel writes for a blank. Three octal digits reach past a byte: \377 is 3*64 + 7*8 + 7 =
    // 255 and is undone, while \400 is 256 and stays as it was. \09x stays too, since 9 is no
    // octal digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/media/me/DFU", "/media/me/DFU"},
        {"\\040\\011\\012\\134", " \t\n\\"},
        {"a\\134040", "a\\040"}, // the backslash undone is not read again
        {"\\377", "\xff"},
        {"\\400", "\\400"}, // more than a byte
        {"\\04", "\\04"},   // cut short at the end
        {"\\09x", "\\09x"},
        {"a\\", "a\\"},
    };
    for (const auto& [field, text] : cases)
        EXPECT_EQ(unescape_mount_field(field), text) << field;
}

TEST(decode_udev_escapes, undoes_each_hex_escape_and_leaves_the_rest)
{
    // An escape is \x and exactly two hex digits, in either case. One that is cut short or has
    // other digits stays in the text unchanged, and is no error. Each escape gives one byte, so a
    // letter of two UTF-8 bytes needs two of them: \xc3\x89. Text that already holds such bytes
    // passes through as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DFU", "DFU"},
        {"MY\\x20BOARD", "MY BOARD"},
        {"A\\x5cB", "A\\B"},
        {"A\\x5CB\\x2f", "A\\B/"},
        {"\\x5cx41", "\\x41"}, // the backslash undone starts no escape
        {"\xc3\x89TAPE", "\xc3\x89TAPE"},
        {"\\xc3\\x89", "\xc3\x89"},
        {"BAD\\xZZ", "BAD\\xZZ"},
        {"BAD\\x4", "BAD\\x4"},
        {"END\\x2", "END\\x2"},
        {"END\\x", "END\\x"},
        {"END\\", "END\\"},
        {"\\y20", "\\y20"},
        {"", ""},
    };
    for (const auto& [text, decoded] : cases)
        EXPECT_EQ(decode_udev_escapes(text), decoded) << text;
}

TEST(fat_family, takes_the_names_linux_macos_and_windows_give_fat_volumes)
{
    for (const char* type :
         {"vfat", "msdos", "exfat", "fat", "FAT", "FAT12", "FAT16", "FAT32", "exFAT"})
        EXPECT_TRUE(fat_family(type)) << type;
    // Several of these contain or extend a FAT name, such as fuse.fusefat, umsdos and vfat2, so
    // the whole name has to match, not a part of it. An empty type is no FAT volume either.
    for (const char* type : {"", "ntfs", "NTFS", "ext4", "tmpfs", "fuse.fusefat", "fuseblk", "9p",
                             "vfat2", "fat6", "umsdos", "CDFS"})
        EXPECT_FALSE(fat_family(type)) << type;
}

volume labelled(const std::string& prefix, const std::string& label)
{
    return {prefix, label, "vfat", 0, 0, {}};
}

// Keeps the order of the volumes, so that comparing the result checks both which volumes are there
// and how they are sorted.
std::vector<std::string> prefixes_of(const std::vector<volume>& volumes)
{
    std::vector<std::string> prefixes;
    // The pointer to member serves as the function here: the algorithm applies it to each volume
    // and so reads its prefix.
    std::ranges::transform(volumes, std::back_inserter(prefixes), &volume::prefix);
    return prefixes;
}

// Two sticks may carry one label: both are found, in their order.
TEST(volumes_labelled, finds_every_volume_of_the_label_in_either_case)
{
    // The bytes of the accented labels are chosen to catch folding that goes too far. 0x89 and
    // 0xa9 differ by 0x20, as do 0xd5 and 0xf5, which is also the distance between "A" and "a".
    // Folding by that bit alone would match them wrongly.
    const std::vector<volume> all = {
        labelled("/m/a/", "DFU"),        labelled("/m/b/", "dfu2"),
        labelled("/m/c/", "MY BOARD"),   labelled("/m/d/", ""),
        labelled("/m/e/", "Dfu"),        labelled("/m/f/", "\xc3\x89TE"),
        labelled("/m/g/", "\xc3\xa9te"), labelled("/m/h/", "D\xd5U"),
    };
    // The whole label has to match: neither the start "DF" nor "DFU" with a blank after it finds
    // anything. An empty label finds nothing, even though /m/d/ has an empty one, so a drive
    // without a name cannot be picked by giving no name.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"DFU", {"/m/a/", "/m/e/"}},
        {"dfu", {"/m/a/", "/m/e/"}},
        {"DF", {}},
        {"DFU ", {}},
        {"my board", {"/m/c/"}},
        {"MY_BOARD", {}},
        {"", {}},
        {"\xc3\x89TE", {"/m/f/"}},
        {"\xc3\x89te", {"/m/f/"}},
        // Only ASCII letters fold: other bytes, such as those of a UTF-8 letter, must be the same.
        {"d\xf5u", {}},
        {"D\xd5U", {"/m/h/"}},
    };
    for (const auto& [label, found] : cases)
        EXPECT_EQ(prefixes_of(volumes_labelled(all, label)), found) << label;
}

TEST(sorted_by_prefix, sorts_in_byte_order)
{
    // Bytes compare as unsigned values, whatever the locale. "B" (0x42) comes before "a" (0x61),
    // and "a b/" before "a/" because a blank (0x20) is less than a slash (0x2f). "a/" precedes
    // "a/b/", which it begins, and 0xc3 comes last; taken as a signed char it would be negative
    // and come first.
    const std::vector<volume> sorted = sorted_by_prefix({
        labelled("/media/me/\xc3\x89TAPE/", ""),
        labelled("/media/me/b/", ""),
        labelled("/media/me/a/", ""),
        labelled("/media/me/a b/", ""),
        labelled("/media/me/B/", ""),
        labelled("/media/me/a/b/", ""),
    });
    EXPECT_EQ(prefixes_of(sorted), (std::vector<std::string>{
                                       "/media/me/B/",
                                       "/media/me/a b/",
                                       "/media/me/a/",
                                       "/media/me/a/b/",
                                       "/media/me/b/",
                                       "/media/me/\xc3\x89TAPE/",
                                   }));
}

TEST(volume_line, gives_seven_fields_separated_by_tabs)
{
    const disk_identity usb = {"0123ABC", "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0"};
    const std::vector<std::pair<volume, std::string>> cases = {
        {{"/media/me/DFU/", "DFU", "vfat", 8388608, 4194304, usb},
         "/media/me/DFU/\tDFU\tvfat\t8388608\t4194304\t0123ABC\t"
         "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0"},
        {{"E:\\", "MY BOARD", "FAT32", 0, 0, {"", "E:"}}, "E:\\\tMY BOARD\tFAT32\t0\t0\t\tE:"},
        {{"/mnt/card/", "", "exfat", 1, 0, {}}, "/mnt/card/\t\texfat\t1\t0\t\t"},
        {{"/mnt/big/", "BIG", "exfat", UINT64_MAX, UINT64_MAX - 1, {"S", "1-1.2"}},
         "/mnt/big/\tBIG\texfat\t18446744073709551615\t18446744073709551614\tS\t1-1.2"},
        // A tab or a line end in a name would make one volume two lines, or eight fields.
        {{"/mnt/a\tb\nc/", "X\tY\x7f", "vfat", 2, 1, {"A\tB", "p\nq"}},
         "/mnt/a?b?c/\tX?Y?\tvfat\t2\t1\tA?B\tp?q"},
        {{"/media/me/\xc3\x89TAPE/", "\xc3\x89TAPE", "vfat", 2, 1, {}},
         "/media/me/\xc3\x89TAPE/\t\xc3\x89TAPE\tvfat\t2\t1\t\t"},
    };
    for (const auto& [v, line] : cases)
        EXPECT_EQ(volume_line(v), line);
}

TEST(udev_serial_form, keeps_what_udev_keeps_and_makes_the_rest_underscores)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"  AA 12\t\t34  ", "AA_12_34"},
        {"a#b+c-d.e:f=g@h_i", "a#b+c-d.e:f=g@h_i"},
        {"x/y\\z*?\"'", "x_y_z____"},
        {"\x01id\x7f", "_id_"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {" \t\n", ""},
        {"", ""},
    };
    for (const auto& [serial, form] : cases)
        EXPECT_EQ(udev_serial_form(serial), form) << serial;
}

// Whatever this machine has plugged in (most often nothing), what the look returns can be a board.
TEST(board_volumes, returns_fat_volumes_sorted_with_their_roots_as_prefixes)
{
    const std::vector<volume> found = board_volumes(open_volume_finder());
    for (const volume& v : found) {
        EXPECT_TRUE(fat_family(v.type)) << volume_line(v);
        EXPECT_TRUE(v.prefix.ends_with(native_separator)) << volume_line(v);
        EXPECT_LE(v.free, v.size) << volume_line(v);
    }
    EXPECT_EQ(prefixes_of(found), prefixes_of(sorted_by_prefix(found)));
}

#ifdef __linux__
// A sysfs of its own: /sys/dev/block/MAJ:MIN entries linked to the devices' folders, as the kernel
// lays them out.
class sysfs_fixture : public in_work_dir
{
  protected:
    // A disk's folder under devices/, with its `removable` file, and its entry MAJ:MIN.
    static void add_disk(const std::string& folder, const std::string& entry, const char* removable)
    {
        std::filesystem::create_directories("devices/" + folder);
        write_file("devices/" + folder + "/removable", removable);
        link_entry(folder, entry);
    }
    // A partition of the disk: a folder in the disk's, with a `partition` file and no `removable`.
    static void add_partition(const std::string& disk, const std::string& name,
                              const std::string& entry)
    {
        std::filesystem::create_directories("devices/" + disk + "/" + name);
        write_file("devices/" + disk + "/" + name + "/partition", "1\n");
        link_entry(disk + "/" + name, entry);
    }
    static bool removable(const std::string& entry)
    {
        return removable_or_usb((std::filesystem::current_path() / "dev/block" / entry).string());
    }

  private:
    static void link_entry(const std::string& folder, const std::string& entry)
    {
        std::filesystem::create_directories("dev/block");
        std::filesystem::create_directory_symlink("../../devices/" + folder, "dev/block/" + entry);
    }
};

TEST_F(sysfs_fixture, takes_the_disks_on_usb_or_removable_and_their_partitions)
{
    const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/"
                            "6:0:0:0/block/sdb";
    add_disk(usb, "8:16", "0\n");
    add_partition(usb, "sdb1", "8:17");
    const std::string reader = "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdc";
    add_disk(reader, "8:32", "1\n");
    add_partition(reader, "sdc1", "8:33");
    const std::string internal = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    add_disk(internal, "8:0", "0\n");
    add_partition(internal, "sda1", "8:1");
    // A device named like a bus, but no USB bus node.
    add_disk("platform/usbfake/block/sdd", "8:48", "0\n");
    add_disk("virtual/block/loop0", "7:0", "0\n");
    add_disk("pci0000:00/0000:00:02.0/virtio1/block/vda", "254:0", "0\n");

    const std::vector<std::pair<std::string, bool>> cases = {
        {"8:16", true}, {"8:17", true},  {"8:32", true}, {"8:33", true},   {"8:0", false},
        {"8:1", false}, {"8:48", false}, {"7:0", false}, {"254:0", false}, {"9:9", false},
    };
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(removable(entry), expected) << entry;
}

// A root of its own: a sysfs under sys/, its USB devices (with idVendor, and a serial where they
// have one) and their disks, and udev's database under run/udev/data/ where udev is said to run.
class usb_disk_fixture : public in_work_dir
{
  protected:
    static void add_usb_device(const std::string& folder, const char* serial)
    {
        std::filesystem::create_directories("root/sys/devices/" + folder);
        write_file("root/sys/devices/" + folder + "/idVendor", "0d28\n");
        if (serial != nullptr)
            write_file("root/sys/devices/" + folder + "/serial", serial);
    }
    // A disk or a partition (`partition`: the folder has a `partition` file) and its entry.
    static void add_block(const std::string& folder, const std::string& entry, bool partition)
    {
        std::filesystem::create_directories("root/sys/devices/" + folder);
        write_file("root/sys/devices/" + folder + "/dev", entry + "\n");
        if (partition)
            write_file("root/sys/devices/" + folder + "/partition", "1\n");
        std::filesystem::create_directories("root/sys/dev/block");
        std::filesystem::create_directory_symlink("../../devices/" + folder,
                                                  "root/sys/dev/block/" + entry);
    }
    static void add_udev_record(const std::string& entry, const std::string& text)
    {
        std::filesystem::create_directories("root/run/udev/data");
        write_file("root/run/udev/data/b" + entry, text);
    }
    static disk_identity identity(const std::string& entry)
    {
        const std::size_t colon = entry.find(':');
        return usb_disk_identity((std::filesystem::current_path() / "root").string(),
                                 static_cast<unsigned>(std::stoul(entry.substr(0, colon))),
                                 static_cast<unsigned>(std::stoul(entry.substr(colon + 1))));
    }
};

// The serial number and the port come from udev's record of the whole disk where there is one,
// each from sysfs where the record lacks it; a disk on no USB device has none, whatever udev says.
TEST_F(usb_disk_fixture, reads_udev_first_then_the_usb_device_in_sysfs)
{
    const std::string bus = "pci0000:00/0000:00:14.0/usb1";
    add_usb_device(bus, "0000:00:14.0\n"); // the root hub has a serial too
    add_usb_device(bus + "/1-1", "HUB01\n");
    // A stick behind the hub without udev: the serial in udev's form, the port its sysfs name.
    add_usb_device(bus + "/1-1/1-1.2", "  0240 0000\tA1 \n");
    const std::string stick = bus + "/1-1/1-1.2/1-1.2:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    add_block(stick, "8:16", false);
    add_block(stick + "/sdb1", "8:17", true);
    // A stick with no serial of its own: the hub's is not its.
    add_usb_device(bus + "/1-1/1-1.3", nullptr);
    const std::string bare = bus + "/1-1/1-1.3/1-1.3:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
    add_block(bare, "8:32", false);
    // A stick that udev recorded: its whole disk's record tells, not its partition's.
    add_usb_device(bus + "/1-4", "FROM_SYSFS\n");
    const std::string recorded = bus + "/1-4/1-4:1.0/host8/target8:0:0/8:0:0:0/block/sdd";
    add_block(recorded, "8:48", false);
    add_block(recorded + "/sdd1", "8:49", true);
    add_udev_record("8:48", "S:disk/by-id/usb-ARM_DAPLink_X-0:0\nI:1234\n"
                            "E:ID_SERIAL=ARM_DAPLink_X-0:0\nE:ID_SERIAL_SHORT_NOT=no\n"
                            "E:ID_SERIAL_SHORT=0240000034544e45\n"
                            "E:ID_PATH=pci-0000:00:14.0-usb-0:4:1.0-scsi-0:0:0:0\nG:systemd\n");
    add_udev_record("8:49", "E:ID_SERIAL_SHORT=PARTITION\nE:ID_PATH=partition\n");
    // A record that lacks a field: that one from sysfs.
    add_usb_device(bus + "/1-5", "SYS5\n");
    add_block(bus + "/1-5/1-5:1.0/host9/target9:0:0/9:0:0:0/block/sde", "8:64", false);
    add_udev_record("8:64", "E:ID_PATH=pci-0000:00:14.0-usb-0:5:1.0-scsi-0:0:0:0\n");
    add_usb_device(bus + "/1-6", "SYS6\n");
    add_block(bus + "/1-6/1-6:1.0/host10/target10:0:0/10:0:0:0/block/sdf", "8:80", false);
    add_udev_record("8:80", "E:ID_SERIAL_SHORT=UDEV6\n");
    // Disks on no USB device.
    const std::string internal = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    add_block(internal, "8:0", false);
    add_block(internal + "/sda1", "8:1", true);
    add_udev_record("8:0", "E:ID_SERIAL_SHORT=WD-123\nE:ID_PATH=pci-0000:00:1f.2-ata-1\n");
    add_block("virtual/block/loop0", "7:0", false);

    const std::vector<std::pair<std::string, disk_identity>> cases = {
        {"8:16", {"0240_0000_A1", "1-1.2"}},
        {"8:17", {"0240_0000_A1", "1-1.2"}},
        {"8:32", {"", "1-1.3"}},
        {"8:48", {"0240000034544e45", "pci-0000:00:14.0-usb-0:4:1.0-scsi-0:0:0:0"}},
        {"8:49", {"0240000034544e45", "pci-0000:00:14.0-usb-0:4:1.0-scsi-0:0:0:0"}},
        {"8:64", {"SYS5", "pci-0000:00:14.0-usb-0:5:1.0-scsi-0:0:0:0"}},
        {"8:80", {"UDEV6", "1-6"}},
        {"8:0", {}},
        {"8:1", {}},
        {"7:0", {}},
        {"9:9", {}},  // no such device
        {"0:42", {}}, // no block device at all (a FUSE mount's)
    };
    for (const auto& [entry, expected] : cases) {
        const disk_identity found = identity(entry);
        EXPECT_EQ(found.serial, expected.serial) << entry;
        EXPECT_EQ(found.port, expected.port) << entry;
    }
}
#endif

} // namespace
