#pragma once

#include <QDebug>
#include <QMetaType>
#include <QString>

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace Device
{

// One stored byte; any value may occur, not only the enumerators.
enum Type : unsigned char {
    invalid = 0x00,
    undefined = 0xFF,
    TRVK = 0x03,
    MELN = 0x04,
    BRSK = 0x2B,
    K5I = 0x0B,
    QULM = 0x84,
    FENN = 0x1E,
    SKRD = 0x8C,
    unknown = 0xFE,
};

struct Product {
    Type type;
    QString code;
    QString name;
    QString product_name;
    QString product_name_full;
};

class Products : public std::vector<Product>
{
  public:
    using std::vector<Product>::vector;

    const_iterator find(Type type) const;
    const_iterator find(unsigned char type) const;
    const_iterator find(const QString &code) const;
};

// Built before main, never changed afterwards.
extern const Products &products;

bool is_valid(Type type);
bool is_known(Type type);

Type to_Type(unsigned char type);
Type to_Type(const QString &code);
QString to_QString(Type type);
std::string to_string(Type type);

std::ostream &operator<<(std::ostream &os, Type type);
QDebug operator<<(QDebug dbg, Type type);

// The stored form: type byte, then three spare bytes (one little-endian word, type lowest).
struct ProductInfoRaw {
    unsigned char type = 0x00;
    std::array<unsigned char, 3> spare{{0xFF, 0xFF, 0xFF}};
};

ProductInfoRaw make_ProductInfoRaw(quint32 word);

// Default value is the null product information.
struct ProductInfo {
    Type type = invalid;
    std::array<unsigned char, 3> spare{{0xFF, 0xFF, 0xFF}};
    qint32 raw_type = 0;

    operator QString() const;
    QString product_name() const;
    QString product_name_full() const;
};

ProductInfo make_ProductInfo(ProductInfoRaw raw);

// Same product when the types match; spare bytes and raw byte do not count.
bool operator==(const ProductInfo &a, const ProductInfo &b);
bool operator!=(const ProductInfo &a, const ProductInfo &b);

QDebug operator<<(QDebug dbg, const ProductInfo &info);

} // namespace Device

Q_DECLARE_METATYPE(Device::Type)
Q_DECLARE_METATYPE(Device::ProductInfo)
