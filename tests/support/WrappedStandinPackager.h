#pragma once

// A packager of the tests' own, for showing that the pool, the batch loop and
// both modes run whatever packager they are given: a program named
// "otherpack" with a command line of its own, found in a folder the test
// picks. The program is a shell wrapper that turns its command line into the
// stand-in's, so the copies are real and --decrypt turns them back.

#include "Packager.h"
#include "PackagerRunner.h"
#include "tst_manual_support.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace korvane::testing {

class WrappedStandinPackager final : public Packager
{
public:
    static constexpr const char *kNotFound = "otherpack is not installed";
    static constexpr const char *kNoOutput = "otherpack left no output file";

    // Looks for otherpack in `folder` only.
    explicit WrappedStandinPackager(QString folder)
        : m_folder(std::move(folder))
    {
    }

    QString programPath() const { return m_folder + QStringLiteral("/otherpack"); }

    // Writes the wrapper into the folder.
    bool install() const
    {
        const QByteArray standin = QFile::encodeName(standinPackager());
        const QByteArray script =
            "#!/bin/sh\n"
            "# otherpack encrypt INPUT OUTPUT --key PARAMETER --region DOMAIN\n"
            "if [ $# -ne 7 ] || [ \"$1\" != encrypt ] || [ \"$4\" != --key ] || [ \"$6\" != --region ]; then\n"
            "  echo 'usage: otherpack encrypt INPUT OUTPUT --key PARAMETER --region DOMAIN' >&2\n"
            "  exit 2\n"
            "fi\n"
            "exec '"
            + standin
            + "' -server_domain \"$7\" -profile \"$5\" "
              "-input_file_utf8_base64_encoded \"$(printf '%s' \"$2\" | base64 -w0)\" "
              "-output_file_utf8_base64_encoded \"$(printf '%s' \"$3\" | base64 -w0)\"\n";
        if (!writeFile(programPath(), script))
            return false;
        return QFile::setPermissions(programPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    static QStringList arguments(const PackagerRequest &request)
    {
        QStringList arguments{QStringLiteral("encrypt"), request.inputPath, request.outputPath};
        arguments << QStringLiteral("--key") << request.packagerParameter;
        arguments << QStringLiteral("--region") << request.domain;
        return arguments;
    }

    PackagerOutcome run(const PackagerRequest &request) const override
    {
        if (!QFileInfo(programPath()).isFile())
            return PackagerExecutableNotFound{};
        return runPackagerProgram(programPath(), arguments(request), request);
    }
    QString executableNotFoundMessage() const override { return QString::fromLatin1(kNotFound); }
    QString wroteNoOutputMessage() const override { return QString::fromLatin1(kNoOutput); }

private:
    QString m_folder;
};

} // namespace korvane::testing
