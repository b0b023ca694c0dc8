// make_firmware: writes the firmware image pair the program carries, and variants of it for
// tests and the simulator. Every run with the same options gives the same bytes.
//
// Usage: make_firmware [options]
//   --bin PATH             raw image to write (default: firmware.bin)
//   --dfu PATH             also write the image as a DfuSe file with DFU suffix
//   --size N               image size in bytes (default 627548); at least 8
//   --type N               product type byte of the information block (default 0x8C)
//   --spare HEX            the three spare bytes after the type, six hex digits (default FFFFFF)
//   --name TEXT            name field (default R6), at most 31 bytes
//   --revision TEXT        revision field (default D3), at most 31 bytes
//   --detail KEY=VALUE     a detail pair; given once or more, it replaces the four default
//                          pairs (Build date, Git commit, Build number = byte 0x01,
//                          Compiler version); key and value at most 31 bytes each
//   --no-details           a block without detail pairs (end marker right after the revision)
//   --block-offset N       offset of the block's begin marker (default 428)
//   --no-block             no information block at all
//   --second-markers N     offset of the second copy of both marker words (default 400000;
//                          left out when the image is too small); "none" leaves it out
//   --seed N               seed of the code-like body (default 0x4B454C56)
//   --vendor N, --product N  USB ids in the DFU suffix (default 0x0483, 0xdf11)
// Numbers may be decimal or 0x-prefixed hexadecimal. Exit code 0 on success, 2 on bad options,
// 1 when a file cannot be written.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const uint32_t begin_marker = 0x01234712;
const uint32_t end_marker = 0x01234713;
const uint32_t flash_base = 0x08000000;
const uint32_t ram_top = 0x20020000;
const int field_size = 32;
const int vector_table_size = 0x188;

struct Options {
    std::string bin_path = "firmware.bin";
    std::string dfu_path;
    long size = 627548;
    long type = 0x8C;
    uint8_t spare[3] = {0xFF, 0xFF, 0xFF};
    std::string name = "R6";
    std::string revision = "D3";
    std::vector<std::pair<std::string, std::string>> details = {
        {"Build date", "2026-03-14T09:26:53+01:00"},
        {"Git commit", "5e1d7a3c"},
        {"Build number", std::string(1, '\x01')},
        {"Compiler version", "10.3.1"},
    };
    bool custom_details = false;
    bool block = true;
    long block_offset = 428;
    long second_markers = 400000;
    bool second_markers_given = false;
    uint32_t seed = 0x4B454C56;
    long vendor = 0x0483;
    long product = 0xdf11;
};

[[noreturn]] void usage_error(const std::string &message)
{
    std::cerr << "make_firmware: " << message << "\n";
    std::exit(2);
}

long parse_number(const std::string &text, const std::string &option)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0)
        usage_error("bad number for " + option + ": " + text);
    return value;
}

// xorshift32: small, fixed, and the same on every host.
struct Random {
    uint32_t state;
    explicit Random(uint32_t seed) : state(seed ? seed : 1) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

void put16(Bytes &out, uint32_t v)
{
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}

void put32(Bytes &out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void set32(Bytes &out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = (v >> (8 * i)) & 0xFF;
}

// One plausible Thumb instruction (16 bits, or a 32-bit BL pair).
void thumb_instruction(Bytes &out, Random &rnd)
{
    const uint32_t rd = rnd.below(8), rn = rnd.below(8);
    switch (rnd.below(14)) {
    case 0:
        put16(out, 0x2000 | rd << 8 | rnd.below(256));
        break; // movs
    case 1:
        put16(out, 0x1C00 | rnd.below(8) << 6 | rn << 3 | rd);
        break; // adds #imm3
    case 2:
        put16(out, 0x1E00 | rnd.below(8) << 6 | rn << 3 | rd);
        break; // subs #imm3
    case 3:
        put16(out, 0x6800 | rnd.below(32) << 6 | rn << 3 | rd);
        break; // ldr
    case 4:
        put16(out, 0x6000 | rnd.below(32) << 6 | rn << 3 | rd);
        break; // str
    case 5:
        put16(out, 0x2800 | rn << 8 | rnd.below(256));
        break; // cmp #imm8
    case 6:
        put16(out, 0xD000 | rnd.below(2) << 8 | rnd.below(256));
        break; // beq/bne
    case 7:
        put16(out, 0x4800 | rd << 8 | rnd.below(256));
        break; // ldr pc-rel
    case 8:
        put16(out, 0x4600 | rnd.below(16) << 3 | rd);
        break; // mov
    case 9:
        put16(out, 0x0000 | rnd.below(32) << 6 | rn << 3 | rd);
        break; // lsls
    case 10:
        put16(out, 0x7800 | rnd.below(32) << 6 | rn << 3 | rd);
        break; // ldrb
    case 11:
        put16(out, 0x9800 | rd << 8 | rnd.below(64));
        break; // ldr sp-rel
    case 12:
        put16(out, 0xE000 | rnd.below(2048));
        break; // b
    default:   // bl
        put16(out, 0xF000 | rnd.below(1024));
        put16(out, 0xF800 | rnd.below(2048));
        break;
    }
}

// Functions with prologue, body, epilogue and now and then a literal pool.
void code_body(Bytes &out, size_t size, Random &rnd)
{
    while (out.size() < size) {
        put16(out, 0xB500 | (rnd.below(16) << 4)); // push {..., lr}
        const uint32_t count = 4 + rnd.below(40);
        for (uint32_t i = 0; i < count; ++i)
            thumb_instruction(out, rnd);
        put16(out,
              rnd.below(4) ? (0xBD00 | (rnd.below(16) << 4)) : 0x4770); // pop {..., pc} / bx lr
        if (rnd.below(3) == 0) {
            if (out.size() % 4)
                put16(out, 0xBF00); // nop to align
            const uint32_t words = 1 + rnd.below(4);
            for (uint32_t i = 0; i < words; ++i) {
                switch (rnd.below(3)) {
                case 0:
                    put32(out, flash_base + (rnd.below(0x98000) | 1));
                    break;
                case 1:
                    put32(out, 0x20000000 + (rnd.below(0x20000) & ~3u));
                    break;
                default:
                    put32(out, 0x40000000 + (rnd.below(0x28000) & ~3u));
                    break;
                }
            }
        }
    }
    out.resize(size);
}

Bytes text_field(const std::string &text)
{
    Bytes field(field_size, 0);
    std::memcpy(field.data(), text.data(), text.size());
    return field;
}

Bytes info_block(const Options &o)
{
    Bytes block;
    put32(block, begin_marker);
    block.push_back(static_cast<uint8_t>(o.type));
    block.insert(block.end(), o.spare, o.spare + 3);
    for (const auto &text : {o.name, o.revision}) {
        const Bytes f = text_field(text);
        block.insert(block.end(), f.begin(), f.end());
    }
    for (const auto &pair : o.details) {
        for (const auto &text : {pair.first, pair.second}) {
            const Bytes f = text_field(text);
            block.insert(block.end(), f.begin(), f.end());
        }
    }
    put32(block, end_marker);
    return block;
}

bool is_marker_at(const Bytes &image, size_t at)
{
    if (at + 4 > image.size())
        return false;
    const uint32_t v =
        image[at] | image[at + 1] << 8 | image[at + 2] << 16 | uint32_t(image[at + 3]) << 24;
    return v == begin_marker || v == end_marker;
}

Bytes make_image(const Options &o)
{
    Random rnd(o.seed);
    Bytes image;
    image.reserve(o.size);

    // Vector table: initial stack pointer, then reset and the other handlers (odd: Thumb).
    const size_t table = std::min<size_t>(vector_table_size, o.size & ~size_t(3));
    put32(image, ram_top);
    while (image.size() < table) {
        const bool reserved = rnd.below(6) == 0;
        put32(image, reserved ? 0 : flash_base + ((0x200 + rnd.below(0x8000)) | 1));
    }
    if (table >= 8)
        set32(image, 4, flash_base + 0x201);
    code_body(image, o.size, rnd);

    // The body must not hold marker words by chance: only the block and the second copy count.
    for (size_t at = 0; at + 4 <= image.size(); ++at)
        if (is_marker_at(image, at))
            image[at + 2] ^= 0x10;

    if (o.block) {
        const Bytes block = info_block(o);
        std::copy(block.begin(), block.end(), image.begin() + o.block_offset);
    }
    if (o.second_markers >= 0) {
        set32(image, o.second_markers, begin_marker);
        set32(image, o.second_markers + 4, end_marker);
    }
    // dfu-util must not mistake the raw image for one with a DFU suffix at its end.
    if (image.size() >= 16 && image[image.size() - 8] == 'U' && image[image.size() - 7] == 'F' &&
        image[image.size() - 6] == 'D')
        image[image.size() - 6] ^= 0x01;
    return image;
}

// CRC-32 as the DFU suffix uses it: reflected polynomial, start 0xFFFFFFFF, no final inversion.
uint32_t dfu_crc(const Bytes &data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

Bytes make_dfuse(const Options &o, const Bytes &image)
{
    Bytes element;
    put32(element, flash_base);
    put32(element, image.size());
    element.insert(element.end(), image.begin(), image.end());

    Bytes target;
    const char target_sig[] = "Target";
    target.insert(target.end(), target_sig, target_sig + 6);
    target.push_back(0); // alternate setting
    put32(target, 0);    // not named
    target.resize(target.size() + 255, 0);
    put32(target, element.size());
    put32(target, 1); // one element
    target.insert(target.end(), element.begin(), element.end());

    Bytes file;
    const char prefix_sig[] = "DfuSe";
    file.insert(file.end(), prefix_sig, prefix_sig + 5);
    file.push_back(0x01); // format version
    put32(file, 11 + target.size());
    file.push_back(1); // one target
    file.insert(file.end(), target.begin(), target.end());

    put16(file, 0xFFFF); // bcdDevice: any
    put16(file, o.product);
    put16(file, o.vendor);
    put16(file, 0x011A); // DfuSe
    file.push_back('U');
    file.push_back('F');
    file.push_back('D');
    file.push_back(16);
    put32(file, dfu_crc(file));
    return file;
}

bool write_file(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), data.size());
    out.close();
    if (!out) {
        std::cerr << "make_firmware: cannot write " << path << "\n";
        return false;
    }
    return true;
}

Options parse(int argc, char **argv)
{
    Options o;
    bool no_details = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--bin")
            o.bin_path = value();
        else if (arg == "--dfu")
            o.dfu_path = value();
        else if (arg == "--size")
            o.size = parse_number(value(), arg);
        else if (arg == "--type")
            o.type = parse_number(value(), arg);
        else if (arg == "--spare") {
            const std::string hex = value();
            if (hex.size() != 6 ||
                hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                usage_error("--spare needs six hex digits");
            for (int k = 0; k < 3; ++k)
                o.spare[k] = std::stoul(hex.substr(2 * k, 2), nullptr, 16);
        } else if (arg == "--name")
            o.name = value();
        else if (arg == "--revision")
            o.revision = value();
        else if (arg == "--detail") {
            const std::string pair = value();
            const size_t eq = pair.find('=');
            if (eq == std::string::npos)
                usage_error("--detail needs KEY=VALUE");
            if (!o.custom_details)
                o.details.clear();
            o.custom_details = true;
            o.details.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        } else if (arg == "--no-details")
            no_details = true;
        else if (arg == "--block-offset")
            o.block_offset = parse_number(value(), arg);
        else if (arg == "--no-block")
            o.block = false;
        else if (arg == "--second-markers") {
            const std::string v = value();
            o.second_markers = v == "none" ? -1 : parse_number(v, arg);
            o.second_markers_given = true;
        } else if (arg == "--seed")
            o.seed = static_cast<uint32_t>(parse_number(value(), arg));
        else if (arg == "--vendor")
            o.vendor = parse_number(value(), arg);
        else if (arg == "--product")
            o.product = parse_number(value(), arg);
        else
            usage_error("unknown option " + arg);
    }
    if (no_details)
        o.details.clear();

    if (o.size < 8)
        usage_error("--size must be at least 8");
    if (o.type > 0xFF)
        usage_error("--type must be one byte");
    if (o.vendor > 0xFFFF || o.product > 0xFFFF)
        usage_error("--vendor and --product must be 16-bit");
    for (const auto &text : {o.name, o.revision})
        if (text.size() >= size_t(field_size))
            usage_error("text longer than 31 bytes: " + text);
    for (const auto &pair : o.details)
        if (pair.first.size() >= size_t(field_size) || pair.second.size() >= size_t(field_size))
            usage_error("detail text longer than 31 bytes: " + pair.first);

    const long block_size = 76 + 64 * long(o.details.size());
    if (o.block && o.block_offset + block_size > o.size)
        usage_error("the information block does not fit into the image");
    if (!o.second_markers_given && o.second_markers + 8 > o.size)
        o.second_markers = -1;
    if (o.second_markers >= 0) {
        if (o.second_markers + 8 > o.size)
            usage_error("the second markers do not fit into the image");
        if (o.block && o.second_markers < o.block_offset + block_size &&
            o.second_markers + 8 > o.block_offset)
            usage_error("the second markers overlap the information block");
    }
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    const Bytes image = make_image(o);
    if (!write_file(o.bin_path, image))
        return 1;
    if (!o.dfu_path.empty() && !write_file(o.dfu_path, make_dfuse(o, image)))
        return 1;
    return 0;
}
