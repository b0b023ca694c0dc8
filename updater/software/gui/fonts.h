#pragma once

#include <QString>

namespace support
{

// Family of the regular brand face once registered; empty when that failed.
extern QString kelvora_font_name;

// Registers the brand fonts and makes the regular face the application default.
void setup_fonts();
// Registers the brand font files on the first call only; returns the family.
QString load_kelvora_fonts();
// Family declared by one font file, or empty when it cannot be registered.
QString load_font(const QString &path);
// Makes the family the application default font; an empty name changes nothing.
void set_default_font(const QString &family);

} // namespace support
