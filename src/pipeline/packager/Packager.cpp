#include "Packager.h"

#include "Mp4EncryptPackager.h"

namespace korvane {

std::shared_ptr<const Packager> defaultPackager()
{
    // The one place that decides which packager runs.
    static const std::shared_ptr<const Packager> packager = std::make_shared<const Mp4EncryptPackager>();
    return packager;
}

QString packagerDomain(bool chinaRegion)
{
    return chinaRegion ? QStringLiteral("cn") : QStringLiteral("com");
}

} // namespace korvane
