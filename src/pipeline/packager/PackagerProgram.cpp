/*
 * Chooses the packager program to run, tests whether it can be run and words the reason when it
 * cannot. packagerProgram() prefers the path set by setNamedPackagerProgram() and otherwise hands
 * on to unnamedPackagerProgram(). A path chosen there may still lead to no file;
 * checkPackagerProgram() finds that out, and the problem it returns carries the program along, so
 * that both wording functions can say where it was looked for.
 */
#include "PackagerProgram.h"

#include "Localization.h"
#include "ResourceFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

std::mutex g_namedMutex; // guards g_named: workers read it while a setting changes
QString g_named;

QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

QString whereLooked(const PackagerProgram &program)
{
    switch (program.source) {
    case PackagerProgram::Source::named:
        return QStringLiteral("named by --packager or the application's setting");
    case PackagerProgram::Source::variable:
        return QStringLiteral("named by KORVANE_PACKAGER");
    case PackagerProgram::Source::resourceFolder:
        break;
    }
    return QStringLiteral("looked for in the resource folder, as neither --packager nor KORVANE_PACKAGER names one");
}

} // namespace

void setNamedPackagerProgram(const QString &path)
{
    // Empty is kept empty, as making it absolute would turn it into the current folder and so name
    // something.
    const QString named = path.isEmpty() ? QString() : absoluteClean(path);
    std::lock_guard lock(g_namedMutex);
    g_named = named;
}

PackagerProgram packagerProgram(const QString &fileName)
{
    {
        // Held only while the named path is tested and copied; the environment and the resource
        // folder are looked at after its release.
        std::lock_guard lock(g_namedMutex);
        if (!g_named.isEmpty()) {
            PackagerProgram program;
            program.source = PackagerProgram::Source::named;
            program.path = g_named;
            return program;
        }
    }
    return unnamedPackagerProgram(fileName);
}

PackagerProgram unnamedPackagerProgram(const QString &fileName)
{
    PackagerProgram program;
    // A relative value is resolved at each call, so it follows a later change of the current
    // folder, unlike the named path. A variable set to nothing counts as unset.
    if (const QString variable = qEnvironmentVariable("KORVANE_PACKAGER"); !variable.isEmpty()) {
        program.source = PackagerProgram::Source::variable;
        program.path = absoluteClean(variable);
        return program;
    }
    if (const std::optional<QString> folder = resourceFolder()) {
        program.path = *folder + u'/' + fileName;
        return program;
    }
    // Serves the message only: `path` stays absent, which checkPackagerProgram() turns into
    // noResourceFolder. With the application in /opt/app/bin, the expected folder is
    // /opt/app/share/korvane.
    const QString variable = qEnvironmentVariable("KORVANE_RESOURCE_DIR");
    program.expectedResourceFolder =
        !variable.isEmpty()
            ? variable
            : QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/korvane"));
    return program;
}

// The tests run from the general to the particular and the first that fails names the problem. A
// folder is told apart before the regular file test, which would also refuse it but with a vaguer
// reason. A link that leads nowhere counts as missing, because stat follows links.
std::optional<PackagerProblem> checkPackagerProgram(const PackagerProgram &program)
{
    PackagerProblem problem;
    problem.program = program;
    if (!program.path) {
        problem.kind = PackagerProblem::Kind::noResourceFolder;
        return problem;
    }
    const QByteArray path = QFile::encodeName(*program.path);
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        problem.kind = PackagerProblem::Kind::missing;
    else if (S_ISDIR(st.st_mode))
        problem.kind = PackagerProblem::Kind::folder;
    else if (!S_ISREG(st.st_mode))
        problem.kind = PackagerProblem::Kind::notRegularFile;
    else if (::access(path.constData(), X_OK) != 0)
        problem.kind = PackagerProblem::Kind::notExecutable;
    else
        return std::nullopt;
    return problem;
}

// Every kind but noResourceFolder reads `path` unchecked, so a problem built elsewhere must carry
// one.
QString packagerProblemLine(const PackagerProblem &problem)
{
    const PackagerProgram &program = problem.program;
    QString what;
    switch (problem.kind) {
    case PackagerProblem::Kind::noResourceFolder:
        what = QStringLiteral("there is no resource folder %1 to look for it in").arg(program.expectedResourceFolder);
        break;
    case PackagerProblem::Kind::missing:
        what = QStringLiteral("%1 does not exist").arg(*program.path);
        break;
    case PackagerProblem::Kind::folder:
        what = QStringLiteral("%1 is a folder, not a program").arg(*program.path);
        break;
    case PackagerProblem::Kind::notRegularFile:
        what = QStringLiteral("%1 is not a regular file").arg(*program.path);
        break;
    case PackagerProblem::Kind::notExecutable:
        what = QStringLiteral("%1 is not executable").arg(*program.path);
        break;
    }
    // Both texts go in with one arg() call, so a path that itself contains %2 is not taken for a
    // placeholder.
    return QStringLiteral("the packager cannot be run: %1 (%2); nothing is encrypted. Name the vendor's mp4encrypt "
                          "with --packager PATH or KORVANE_PACKAGER=PATH, or make it an executable file there")
        .arg(what, whereLooked(program));
}

QString packagerProblemMessage(const PackagerProblem &problem, bool chinese)
{
    const PackagerProgram &program = problem.program;
    const auto text = [chinese](const char *key) { return localized(QLatin1String(key), chinese); };
    QString what;
    switch (problem.kind) {
    case PackagerProblem::Kind::noResourceFolder:
        what = text("packager_no_resource_folder").arg(program.expectedResourceFolder);
        break;
    case PackagerProblem::Kind::missing:
        what = text("packager_missing").arg(*program.path);
        break;
    case PackagerProblem::Kind::folder:
        what = text("packager_is_folder").arg(*program.path);
        break;
    case PackagerProblem::Kind::notRegularFile:
        what = text("packager_not_regular_file").arg(*program.path);
        break;
    case PackagerProblem::Kind::notExecutable:
        what = text("packager_not_executable").arg(*program.path);
        break;
    }
    QString where;
    switch (program.source) {
    case PackagerProgram::Source::named:
        where = text("packager_source_named");
        break;
    case PackagerProgram::Source::variable:
        where = text("packager_source_variable");
        break;
    case PackagerProgram::Source::resourceFolder:
        where = text("packager_source_resource_folder");
        break;
    }
    // Chinese sentences follow each other without a space.
    const QString gap = chinese ? QString() : QStringLiteral(" ");
    return what + gap + where + QStringLiteral("\n\n") + text("packager_how_to_provide");
}

} // namespace korvane
