// readDecimalInteger: accepts exactly an optional sign and ASCII digits within
// the signed 64-bit range, and a success gives the value the text spells.

#include "DecimalInteger.h"
#include "FuzzSupport.h"

#include <memory>

using namespace korvane;
using korvane::fuzz::shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::textFrom(data, size);

    // Read from a buffer of exactly the text's length, so that a read past
    // the end of the view is caught by the address sanitizer.
    const auto buffer = std::make_unique<char16_t[]>(size_t(text.size()));
    std::copy(text.utf16(), text.utf16() + text.size(), buffer.get());
    const std::optional<qint64> value = readDecimalInteger(QStringView(buffer.get(), text.size()));

    const bool expected = fuzz::readsAsDecimalInteger(text);
    KORVANE_FUZZ_CHECK(value.has_value() == expected, {"text", shown(text)},
                       {"result", value ? QByteArray::number(*value) : QByteArray("(absent)")});
    if (value) {
        KORVANE_FUZZ_CHECK(QString::number(*value) == fuzz::canonicalDecimal(text), {"text", shown(text)},
                           {"result", QByteArray::number(*value)});
    }
    return 0;
}
