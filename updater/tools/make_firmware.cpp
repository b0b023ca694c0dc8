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

#include "firmware_image.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace
{

struct Options {
    std::string bin_path = "firmware.bin";
    std::string dfu_path;
    firmware_image::Recipe recipe;
    bool custom_details = false;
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

bool write_file(const std::string &path, const firmware_image::Bytes &data)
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
            o.recipe.size = parse_number(value(), arg);
        else if (arg == "--type")
            o.recipe.type = parse_number(value(), arg);
        else if (arg == "--spare") {
            const std::string hex = value();
            if (hex.size() != 6 ||
                hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                usage_error("--spare needs six hex digits");
            for (int k = 0; k < 3; ++k)
                o.recipe.spare[k] = std::stoul(hex.substr(2 * k, 2), nullptr, 16);
        } else if (arg == "--name")
            o.recipe.name = value();
        else if (arg == "--revision")
            o.recipe.revision = value();
        else if (arg == "--detail") {
            const std::string pair = value();
            const size_t eq = pair.find('=');
            if (eq == std::string::npos)
                usage_error("--detail needs KEY=VALUE");
            if (!o.custom_details)
                o.recipe.details.clear();
            o.custom_details = true;
            o.recipe.details.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        } else if (arg == "--no-details")
            no_details = true;
        else if (arg == "--block-offset")
            o.recipe.block_offset = parse_number(value(), arg);
        else if (arg == "--no-block")
            o.recipe.block = false;
        else if (arg == "--second-markers") {
            const std::string v = value();
            o.recipe.second_markers = v == "none" ? -1 : parse_number(v, arg);
            o.recipe.second_markers_fixed = true;
        } else if (arg == "--seed")
            o.recipe.seed = static_cast<uint32_t>(parse_number(value(), arg));
        else if (arg == "--vendor")
            o.recipe.vendor = parse_number(value(), arg);
        else if (arg == "--product")
            o.recipe.product = parse_number(value(), arg);
        else
            usage_error("unknown option " + arg);
    }
    if (no_details)
        o.recipe.details.clear();

    const std::string problem = firmware_image::check(&o.recipe);
    if (!problem.empty())
        usage_error(problem);
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    const firmware_image::Bytes image = firmware_image::make_image(o.recipe);
    if (!write_file(o.bin_path, image))
        return 1;
    if (!o.dfu_path.empty() && !write_file(o.dfu_path, firmware_image::make_dfuse(o.recipe, image)))
        return 1;
    return 0;
}
