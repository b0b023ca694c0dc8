#include "firmware_image.h"

#include "device/fw_block.h"

#include <algorithm>
#include <cstring>

namespace firmware_image
{

namespace
{

namespace layout = Device::fw_block;

const uint32_t flash_base = 0x08000000;
const uint32_t ram_top = 0x20020000;
// 98 words, 392 bytes, which ends before the default block offset of 428.
const int vector_table_size = 0x188;

// xorshift32: small, fixed, and the same on every host.
struct Random {
    uint32_t state;
    // A zero state would stay zero forever under xorshift, so seed 0 gives the same sequence as
    // seed 1.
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

// Little-endian: 0x01234712 is stored as 12 47 23 01.
void put32(Bytes &out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Overwrites four existing bytes; the caller must make sure that at + 4 is within the image.
void set32(Bytes &out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = (v >> (8 * i)) & 0xFF;
}

// One plausible Thumb instruction (16 bits, or a 32-bit BL pair).
void thumb_instruction(Bytes &out, Random &rnd)
{
    // Both registers are drawn even for cases that ignore one. Below, no expression holds two
    // draws, because C++ leaves the operand order of | open and compilers could then produce
    // different images. Example: case 0 with rd = 3 and a draw of 0x45 gives 0x2000 | 0x300 | 0x45
    // = 0x2345.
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
    // Appends whole functions until the size is reached, so the last one usually overshoots and is
    // cut off by the resize, possibly in the middle of an instruction.
    while (out.size() < size) {
        put16(out, 0xB500 | (rnd.below(16) << 4)); // push {..., lr}
        const uint32_t count = 4 + rnd.below(40);
        for (uint32_t i = 0; i < count; ++i)
            thumb_instruction(out, rnd);
        put16(out,
              rnd.below(4) ? (0xBD00 | (rnd.below(16) << 4)) : 0x4770); // pop {..., pc} / bx lr
        if (rnd.below(3) == 0) {
            // The table is a multiple of 4 and code grows by halfwords, so the remainder can only
            // be 2 and one nop is enough.
            if (out.size() % 4)
                put16(out, 0xBF00); // nop to align
            const uint32_t words = 1 + rnd.below(4);
            for (uint32_t i = 0; i < words; ++i) {
                switch (rnd.below(3)) {
                case 0:
                    // An odd address, like a Thumb function pointer; the other two kinds are
                    // word-aligned addresses from 0x20000000 and 0x40000000 up.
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

// A text field: the text, then NULs to the field's end (check() keeps room for one).
void put_text(Bytes &block, int at, const std::string &text)
{
    std::memcpy(block.data() + at, text.data(), text.size());
}

void put_marker(Bytes &out, size_t at, const std::array<uint8_t, layout::marker_size> &marker)
{
    std::copy(marker.begin(), marker.end(), out.begin() + at);
}

Bytes info_block(const Recipe &o)
{
    const int pairs = int(o.details.size());
    Bytes block(layout::size(pairs), 0);
    put_marker(block, 0, layout::begin_marker);
    block[layout::product_at] = static_cast<uint8_t>(o.type);
    std::copy(o.spare, o.spare + 3, block.begin() + layout::product_at + 1);
    put_text(block, layout::name_at, o.name);
    put_text(block, layout::revision_at, o.revision);
    for (int i = 0; i < pairs; ++i) {
        const int key_at = layout::details_at + layout::pair_size * i;
        put_text(block, key_at, o.details[i].first);
        put_text(block, key_at + layout::field_size, o.details[i].second);
    }
    put_marker(block, block.size() - layout::marker_size, layout::end_marker);
    return block;
}

bool is_marker_at(const Bytes &image, size_t at)
{
    if (at + layout::marker_size > image.size())
        return false;
    const auto here = image.begin() + at;
    return std::equal(layout::begin_marker.begin(), layout::begin_marker.end(), here) ||
           std::equal(layout::end_marker.begin(), layout::end_marker.end(), here);
}

// CRC-32 as the DFU suffix uses it: reflected polynomial, start 0xFFFFFFFF, no final inversion.
uint32_t dfu_crc(const Bytes &data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

} // namespace

std::string check(Recipe *o)
{
    if (o->size < 8)
        return "the size must be at least 8";
    if (o->type > 0xFF)
        return "the type must be one byte";
    if (o->vendor > 0xFFFF || o->product > 0xFFFF)
        return "the USB ids must be 16-bit";
    for (const auto &text : {o->name, o->revision})
        if (text.size() >= size_t(layout::field_size))
            return "text longer than 31 bytes: " + text;
    for (const auto &pair : o->details)
        if (pair.first.size() >= size_t(layout::field_size) ||
            pair.second.size() >= size_t(layout::field_size))
            return "detail text longer than 31 bytes: " + pair.first;

    const long block_size = layout::size(int(o->details.size()));
    if (o->block && o->block_offset + block_size > o->size)
        return "the information block does not fit into the image";
    if (!o->second_markers_fixed && o->second_markers + 8 > o->size)
        o->second_markers = -1;
    if (o->second_markers >= 0) {
        if (o->second_markers + 8 > o->size)
            return "the second markers do not fit into the image";
        if (o->block && o->second_markers < o->block_offset + block_size &&
            o->second_markers + 8 > o->block_offset)
            return "the second markers overlap the information block";
    }
    return std::string();
}

Bytes make_image(const Recipe &o)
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
        put_marker(image, o.second_markers, layout::begin_marker);
        put_marker(image, o.second_markers + layout::marker_size, layout::end_marker);
    }
    // dfu-util must not mistake the raw image for one with a DFU suffix at its end.
    if (image.size() >= 16 && image[image.size() - 8] == 'U' && image[image.size() - 7] == 'F' &&
        image[image.size() - 6] == 'D')
        image[image.size() - 6] ^= 0x01;
    return image;
}

// Built from the inside out, because each header states the size of what it encloses. The headers
// and suffix add 8 + 274 + 11 + 16 = 309 bytes, so a 4096-byte image gives a 4405-byte file.
Bytes make_dfuse(const Recipe &o, const Bytes &image)
{
    Bytes element;
    put32(element, flash_base);
    put32(element, image.size());
    element.insert(element.end(), image.begin(), image.end());

    Bytes target;
    const char target_sig[] = "Target";
    // Six bytes, without the array's terminating zero.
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
    // Counts the 11-byte prefix and the target but not the 16-byte suffix.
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
    // The CRC covers everything before it, including the first 12 suffix bytes, so it must be
    // written last.
    put32(file, dfu_crc(file));
    return file;
}

} // namespace firmware_image
