#pragma once

#include "Packager.h"

#include <QStringList>

#include <optional>

namespace korvane {

// The vendor's mp4encrypt, where packagerProgram() finds it: its command line
// names the domain and the profile (the packager parameter) and takes both
// paths as Base64 of their UTF-8 bytes.
class Mp4EncryptPackager final : public Packager
{
public:
    // Where mp4encrypt is looked for (the named program, KORVANE_PACKAGER or
    // the resource folder); nothing when none names it and there is no
    // resource folder.
    std::optional<QString> locateExecutable() const;
    QStringList buildArguments(const PackagerRequest &request) const;

    PackagerOutcome run(const PackagerRequest &request) const override;
    QString executableNotFoundMessage() const override;
    QString wroteNoOutputMessage() const override;
    std::optional<PackagerProblem> programProblem() const override;
};

} // namespace korvane
