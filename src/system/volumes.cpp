// What is the same on every system about the drives that can be boards: the lines of mountinfo and
// udev's escapes read, the FAT family, labels compared, the volumes sorted and their lines.
#include "system/volumes.hpp"

#include "system/text_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <utility>

namespace
{

// Only A to Z change, by arithmetic rather than by locale, so a byte beyond ASCII comes back as it
// was and a UTF-8 label is compared byte for byte.
char fold_case(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hexadecimal digit, or -1.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Folding first lets one range test serve both cases: 'C' becomes 'c', and 2 + 10 gives 12.
    const char lower = fold_case(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

// The fields of a line separated by blanks (mountinfo writes one between fields, and none inside
// one: a blank in a name is \040).
std::vector<std::string_view> blank_separated(std::string_view line)
{
    // The views point into the caller's characters, so they hold only as long as that text does;
    // parse_mountinfo_line copies what it keeps.
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        // The last field has no blank after it: find then gives npos, the largest value, and min
        // brings it down to the end of the line.
        const std::size_t end = std::min(line.find(' '), line.size());
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return fields;
}

// The whole text must be one decimal number: an empty text, a sign, a value too large for unsigned
// or anything left over ("8x") gives false. On false, `number` may still have been written.
bool parse_number(std::string_view text, unsigned& number)
{
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return error == std::errc() && stop == end;
}

// MAJ:MIN, both decimal.
bool parse_device(std::string_view field, unsigned& major, unsigned& minor)
{
    const std::size_t colon = field.find(':');
    return colon != std::string_view::npos && parse_number(field.substr(0, colon), major) &&
           parse_number(field.substr(colon + 1), minor);
}

} // namespace

std::vector<volume> sorted_by_prefix(std::vector<volume> volumes)
{
    // Stable, so volumes with equal prefixes keep the order they came in.
    std::ranges::stable_sort(volumes, {}, &volume::prefix);
    return volumes;
}

bool same_label(std::string_view a, std::string_view b)
{
    // Labels of different lengths are unequal, and two empty ones are equal, which is why
    // volumes_labelled turns an empty label away itself.
    return std::ranges::equal(a, b, [](char x, char y) { return fold_case(x) == fold_case(y); });
}

std::vector<volume> volumes_labelled(const std::vector<volume>& all, std::string_view label)
{
    std::vector<volume> labelled;
    if (label.empty())
        return labelled;
    std::ranges::copy_if(all, std::back_inserter(labelled),
                         [label](const volume& v) { return same_label(v.label, label); });
    return labelled;
}

std::string volume_line(const volume& v)
{
    // A tab is a control character too, so one inside a name becomes '?' and only the separators
    // remain as tabs.
    return shown_safely(v.prefix) + '\t' + shown_safely(v.label) + '\t' + shown_safely(v.type) +
           '\t' + std::to_string(v.size) + '\t' + std::to_string(v.free) + '\t' +
           shown_safely(v.disk.serial) + '\t' + shown_safely(v.disk.port);
}

std::string udev_serial_form(std::string_view serial)
{
    constexpr std::string_view blanks = " \t\n\v\f\r";
    constexpr std::string_view kept = "#+-.:=@_";
    const std::size_t first = serial.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return "";
    // For " AB 1 " the first kept index is 1 and the last is 4, so 4 + 1 - 1 = 4 characters
    // remain: "AB 1".
    serial = serial.substr(first, serial.find_last_not_of(blanks) + 1 - first);
    std::string form;
    form.reserve(serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
        const char c = serial[i];
        if (blanks.find(c) != std::string_view::npos) {
            form += '_';
            // Stops on the last blank of the run, and the loop's own step then passes it: "AB  1"
            // gives "AB_1".
            while (i + 1 < serial.size() && blanks.find(serial[i + 1]) != std::string_view::npos)
                ++i;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            const bool letter_or_digit =
                (c >= '0' && c <= '9') || (fold_case(c) >= 'a' && fold_case(c) <= 'z');
            // Unlike blanks, other replaced bytes are not merged: "A//B" gives "A__B".
            form +=
                byte >= 0x80 || letter_or_digit || kept.find(c) != std::string_view::npos ? c : '_';
        }
    }
    return form;
}

bool fat_family(std::string_view type)
{
    constexpr std::array<std::string_view, 7> types = {"vfat",  "msdos", "exfat", "fat",
                                                       "fat12", "fat16", "fat32"};
    return std::ranges::any_of(types, [type](std::string_view t) { return same_label(t, type); });
}

std::string unescape_mount_field(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // At most \377: one byte.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The result is not scanned again, so
            // \134040 yields a backslash followed by the plain digits 040.
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::optional<mount_entry> parse_mountinfo_line(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    const std::vector<std::string_view> fields = blank_separated(line);
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL-FIELD...] - TYPE SOURCE SUPER-OPTIONS
    constexpr std::size_t first_optional = 6;
    // Six fields make the fixed indexes below valid, and the start of the search for the separator
    // too.
    if (fields.size() < first_optional)
        return std::nullopt;
    // The number of optional fields varies, so type and source are found from the "-". Starting
    // after the fixed fields keeps a root or mount point named "-" from being taken for it.
    const auto separator = std::find(fields.begin() + first_optional, fields.end(), "-");
    // Counts the separator, the type and the source; a separator that wasn't found gives 0. The
    // super options may be absent.
    if (fields.end() - separator < 3)
        return std::nullopt;
    mount_entry mount;
    if (!parse_device(fields[2], mount.major, mount.minor))
        return std::nullopt;
    // Undone only after the split, since a decoded blank would have cut a name in two.
    mount.root = unescape_mount_field(fields[3]);
    mount.mount_point = unescape_mount_field(fields[4]);
    mount.type = unescape_mount_field(separator[1]);
    mount.source = unescape_mount_field(separator[2]);
    return mount;
}

bool whole_fat_mount(const mount_entry& mount)
{
    // A bind mount of a folder has that folder as its root, such as "/sub", and is refused here.
    return fat_family(mount.type) && mount.root == "/";
}

std::string decode_udev_escapes(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
            // Both digits were checked above, so no -1 enters the sum: \x5c gives 5 * 16 + 12 =
            // 92, a backslash. A character of several UTF-8 bytes is put together from one escape
            // per byte.
            decoded += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
            i += 3;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}
