// The bounded soak of automatic mode: a writer adds 2,000 files over several
// minutes into a watched folder (some written slowly in pieces, some
// replaced, in several sub-folders) while the tool watches it with its real
// 5 s interval and 2 s stability window, against the licence-service double
// on 127.0.0.1 and the stand-in packager. It stops by itself once every file
// is encrypted and prints what it found: every file encrypted exactly once,
// one licence profile per sub-folder, no record twice, and the process's
// memory (VmRSS, VmHWM) after warm-up against the figure at warm-up.
//
// Usage: bench_soak [--files N] [--minutes M] [--folders F] [--interval-ms I]
//                   [--stability-ms S] [--seed X] [--quiet]
// Exit status 0 when every check passed.

#include "SoakRun.h"

#include <QCoreApplication>
#include <QTextStream>

using namespace korvane::testing;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SoakSettings settings;
    settings.files = 2000;
    settings.folders = 10;
    settings.writeDuration = std::chrono::minutes(4);
    settings.watchInterval = std::chrono::milliseconds(5000);
    settings.stabilityWindow = std::chrono::milliseconds(2000);
    settings.settleTimeout = std::chrono::minutes(10);
    settings.progress = true;

    QTextStream out(stdout);
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == u"--quiet") {
            settings.progress = false;
            continue;
        }
        if (i + 1 >= args.size()) {
            out << "usage: bench_soak [--files N] [--minutes M] [--folders F] [--interval-ms I] "
                   "[--stability-ms S] [--seed X] [--quiet]\n";
            return 2;
        }
        const QString value = args.at(++i);
        if (arg == u"--files")
            settings.files = value.toInt();
        else if (arg == u"--minutes")
            settings.writeDuration = std::chrono::milliseconds(qint64(value.toDouble() * 60000));
        else if (arg == u"--folders")
            settings.folders = std::max(1, value.toInt());
        else if (arg == u"--interval-ms")
            settings.watchInterval = std::chrono::milliseconds(value.toInt());
        else if (arg == u"--stability-ms")
            settings.stabilityWindow = std::chrono::milliseconds(value.toInt());
        else if (arg == u"--seed")
            settings.seed = value.toUInt();
    }

    out << "soak: " << settings.files << " files into " << settings.folders << " sub-folders over "
        << double(settings.writeDuration.count()) / 60000.0 << " min, watch interval "
        << settings.watchInterval.count() << " ms, stability window " << settings.stabilityWindow.count()
        << " ms\n";
    out.flush();
    const SoakReport report = runSoak(settings);
    for (const QString &line : report.summary())
        out << line << '\n';
    out << "memory samples (s, files recorded, VmRSS kB, VmHWM kB):";
    for (qsizetype i = 0; i < report.samples.size(); i += std::max<qsizetype>(1, report.samples.size() / 20)) {
        const MemorySample &s = report.samples.at(i);
        out << ' ' << QString::number(s.seconds, 'f', 0) << '/' << s.recorded << '/' << s.rssKb << '/' << s.hwmKb;
    }
    out << '\n';
    return report.passed() ? 0 : 1;
}
