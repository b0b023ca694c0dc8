#pragma once

#include <QString>

namespace DFU
{

// Writes the raw image `file` into flash from 0x08000000 and lets the unit
// leave DFU mode. Returns dfu-util's exit code (0 = success).
int download_FW_to_device(QString file);

// Reads `size` bytes of flash from 0x08000000 into `file`, which is cleared
// first. Returns dfu-util's exit code (0 = success).
int upload_FW_from_device(QString file, int size);

// True when the unit's flash from 0x08000000 holds exactly the bytes of
// `desired`; `uploaded` receives the read-back.
bool upload_and_compare_FW_bin(QString desired, QString uploaded);

// Size in bytes, or -1 when the file cannot be opened for reading.
int size_of_binary_file(QString file);

// True when both files can be read in full, are not empty and hold the same bytes.
bool compare_FW_bin_files(QString a, QString b);

} // namespace DFU
