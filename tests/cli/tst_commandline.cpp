// The command lines of korvane-batch and korvane as a user meets them:
// help, version and usage errors, each from a real child process. None of
// these reaches the licence service.

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// Upper limit in milliseconds for one child process. A child still running after that counts as
// not finished, and the QProcess destructor then kills it, so a hanging program fails its test
// instead of blocking the suite.
constexpr int kRunMs = 30000;

// The defaults describe a run that went wrong. The other fields mean something only when
// `finished` is true, so the tests check that one first.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs one child to its end and collects its status and both output streams. The names in `unset`
// are removed from a copy of the environment, so the test's own process keeps its variables and
// the next run starts from the same ones.
Run run(const QString &program, const QStringList &args, const QStringList &unset = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : unset)
        environment.remove(name);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, args);
    Run result;
    // A program that cannot be started, one that overruns the limit and one that crashes all end
    // up as false here. waitForFinished() waits for the start as well, so no separate check for it
    // is needed.
    result.finished = process.waitForFinished(kRunMs) && process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    // Qt buffers both streams while it waits, so a child with much to print does not stall on a
    // full pipe, and the whole text can be read here after the exit.
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The lines of a help text below "Options:" up to the next empty line.
QStringList optionLines(const QString &help)
{
    // Empty parts are kept by this split, and the loop below depends on that: an empty line is
    // what ends the option list.
    const QStringList lines = help.split(u'\n');
    const qsizetype start = lines.indexOf(QStringLiteral("Options:"));
    if (start < 0)
        return {};
    QStringList options;
    // The end of the text also ends the list, for a help that has no empty line after its options.
    // For "Options:", "  -h, --help  x", "", "more" the result is the one line in the middle.
    for (qsizetype i = start + 1; i < lines.size() && !lines.at(i).isEmpty(); ++i)
        options << lines.at(i);
    return options;
}

// The macro has to expand to a quoted string literal, since QStringLiteral accepts nothing else.
const QString kBatch = QStringLiteral(KORVANE_BATCH_EXECUTABLE);

} // namespace

// Qt Test calls the private slots in the order of their declaration. A slot whose name ends in
// _data fills the table for the slot of the same name, which then runs once for each row; renaming
// one without the other breaks that link.
class TestCommandLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void versionAndHelp_data();
    void versionAndHelp();
    void commandHelpHasOneLinePerOption_data();
    void commandHelpHasOneLinePerOption();
    void usageErrorsNameTheArgument_data();
    void usageErrorsNameTheArgument();
    void desktopApplicationAnswersWithoutADisplay_data();
    void desktopApplicationAnswersWithoutADisplay();
    void desktopApplicationRefusesUnknownArguments_data();
    void desktopApplicationRefusesUnknownArguments();
};

void TestCommandLine::versionAndHelp_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("out"); // a regular expression for the whole output
    // Escaped because the text becomes part of a regular expression, where a dot in the version
    // number would match any character. The newline is included, so the output has to be this one
    // line and nothing more.
    const QString version = QRegularExpression::escape(QStringLiteral("korvane-batch " KORVANE_VERSION "\n"));
    QTest::newRow("--version") << QStringList{"--version"} << version;
    QTest::newRow("-v") << QStringList{"-v"} << version;
    // A dot does not match a newline by default, hence (.|\n)* to skip over whole lines. The
    // pattern fixes the order as well: the commands come before the options, and encrypt comes
    // before watch.
    const QString help = QStringLiteral("Usage: korvane-batch COMMAND \\[OPTIONS\\]\n(.|\n)*Commands:\n(.|\n)*"
                                        "  encrypt (.|\n)*  watch (.|\n)*Options:\n(.|\n)*--version(.|\n)*");
    QTest::newRow("--help") << QStringList{"--help"} << help;
    QTest::newRow("-h") << QStringList{"-h"} << help;
}

void TestCommandLine::versionAndHelp()
{
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    const Run result = run(kBatch, args);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // The anchors make the expression cover the whole output. \z matches at the very end only,
    // whereas $ would let one extra newline pass, and the group keeps any alternative inside a
    // pattern between both anchors.
    QVERIFY2(QRegularExpression(QStringLiteral("\\A(?:") + out + QStringLiteral(")\\z")).match(result.out).hasMatch(),
             qPrintable(result.out));
    QCOMPARE(result.err, QString());
}

void TestCommandLine::commandHelpHasOneLinePerOption_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("options");
    // The options shared by the commands that sign in. The rows for history, forget and status
    // leave them out, so a sign-in option turning up in the help of those commands makes the count
    // differ.
    const QStringList signIn{"--china", "--email <EMAIL>"};
    QTest::newRow("sign-in") << "sign-in" << signIn + QStringList{"--remember"};
    QTest::newRow("profiles") << "profiles" << signIn + QStringList{"--json"};
    QTest::newRow("rights") << "rights" << signIn + QStringList{"--json"};
    QTest::newRow("encrypt") << "encrypt"
                             << signIn + QStringList{"--profile <ID>",      "--input <DIR>", "--output <DIR>",
                                                     "--no-profile-folder", "--jobs <N>",    "--packager <PATH>"};
    QTest::newRow("watch") << "watch"
                           << signIn + QStringList{"--watch <DIR>",        "--output <DIR>",   "--right <ID>",
                                                   "--stable-seconds <N>", "--jobs <N>",       "--lease-seconds <N>",
                                                   "--look-seconds <N>",   "--metrics <ADDR>", "--process-log <URL>",
                                                   "--packager <PATH>"};
    QTest::newRow("history") << "history"
                             << QStringList{"--folder <NAME>", "--since <YYYY-MM-DD>", "--csv", "--process-log <URL>"};
    QTest::newRow("forget") << "forget" << QStringList{"--process-log <URL>"};
    QTest::newRow("status") << "status" << QStringList{"--json", "--process-log <URL>"};
}

void TestCommandLine::commandHelpHasOneLinePerOption()
{
    QFETCH(QString, command);
    QFETCH(QStringList, options);
    // Both spellings have to give the same help, so each row starts the program twice.
    for (const QString &help : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        const Run result = run(kBatch, {command, help});
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QString());
        // The blank after the command is part of the check: without it, the usage line of a longer
        // command that begins with the same letters would pass too.
        QVERIFY2(result.out.startsWith(QStringLiteral("Usage: korvane-batch ") + command + u' '),
                 qPrintable(result.out));
        const QStringList lines = optionLines(result.out);
        // Every line is one option: none is wrapped onto a second line.
        QCOMPARE(lines.size(), options.size() + 1);
        // first() needs a list that is not empty. The comparison above ensures it, as it leaves
        // the function when the sizes differ, and the expected size is at least one.
        QVERIFY2(lines.first().startsWith(QStringLiteral("  -h, --help ")), qPrintable(lines.first()));
        for (const QString &option : options) {
            // Two leading blanks, the option with its value name, at least two blanks, then the
            // start of a description on the same line. Exactly one line may match, so an option
            // listed twice fails just as a missing one does. The option is escaped so that its
            // characters are taken literally.
            QCOMPARE(lines
                         .filter(QRegularExpression(QStringLiteral("^  ") + QRegularExpression::escape(option)
                                                    + QStringLiteral("  +\\S")))
                         .size(),
                     1);
        }
    }
}

void TestCommandLine::usageErrorsNameTheArgument_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("firstLine");
    // With no arguments at all the usage text itself is the error output, so this row has no
    // "korvane-batch:" prefix.
    QTest::newRow("no command") << QStringList{} << "Usage: korvane-batch COMMAND [OPTIONS]";
    QTest::newRow("unknown command") << QStringList{"encrypt-all"} << "korvane-batch: unknown command: encrypt-all";
    QTest::newRow("unknown option before the command")
        << QStringList{"--verbose", "profiles"} << "korvane-batch: unknown argument: --verbose";
    QTest::newRow("unknown option of a command")
        << QStringList{"profiles", "--all"} << "korvane-batch: unknown argument: --all";
    // Only the part before the equals sign is named, not the value that came with it.
    QTest::newRow("unknown option with a value")
        << QStringList{"rights", "--colour=never"} << "korvane-batch: unknown argument: --colour";
    QTest::newRow("unknown one-letter option") << QStringList{"watch", "-x"} << "korvane-batch: unknown argument: -x";
    QTest::newRow("stray word") << QStringList{"profiles", "everything"}
                                << "korvane-batch: unknown argument: everything";
    // --json is an option that rights knows, as the help rows show. After a bare -- it counts as a
    // plain word, and rights takes none.
    QTest::newRow("words after --") << QStringList{"rights", "--", "--json"}
                                    << "korvane-batch: unknown argument: --json";
    QTest::newRow("value for a flag") << QStringList{"profiles", "--json=yes"}
                                      << "korvane-batch: --json takes no value";
    QTest::newRow("value missing at the end") << QStringList{"encrypt", "--profile", "7", "--input", "/x", "--output"}
                                              << "korvane-batch: --output needs a value";
    // The second use is written with an equals sign: both ways of giving a value count as the same
    // option.
    QTest::newRow("value option twice") << QStringList{"watch", "--watch", "/a", "--output", "/b", "--watch=/c"}
                                        << "korvane-batch: --watch given twice";
    // A single dash is accepted for a long name, and the message still names the option with two.
    QTest::newRow("email twice") << QStringList{"profiles", "--email", "a@b.example", "-email", "c@d.example"}
                                 << "korvane-batch: --email given twice";
    // Each missing one is named.
    const QString encryptNeeds = QStringLiteral("korvane-batch: encrypt needs --profile, --input and --output");
    QTest::newRow("required options missing")
        << QStringList{"encrypt", "--input", "/x"} << encryptNeeds + " (missing: --profile, --output)";
    // --jobs is present with a good value, but it is not among the required options. The missing
    // ones are listed in the fixed order of the message, not in that of the command line.
    QTest::newRow("every required option missing")
        << QStringList{"encrypt", "--jobs", "2"} << encryptNeeds + " (missing: --profile, --input, --output)";
    QTest::newRow("only the profile missing")
        << QStringList{"encrypt", "--input", "/x", "--output", "/y"} << encryptNeeds + " (missing: --profile)";
    QTest::newRow("the watched folder missing") << QStringList{"watch", "--output", "/y"}
                                                << "korvane-batch: watch needs --watch and --output (missing: --watch)";
    QTest::newRow("both folders of watch missing")
        << QStringList{"watch", "--right", "5"}
        << "korvane-batch: watch needs --watch and --output (missing: --watch, --output)";
    // An option without a value given twice is as much a usage error.
    QTest::newRow("json twice") << QStringList{"profiles", "--json", "--json"} << "korvane-batch: --json given twice";
    QTest::newRow("json twice, one with a single dash")
        << QStringList{"rights", "--json", "-json"} << "korvane-batch: --json given twice";
    QTest::newRow("csv twice") << QStringList{"history", "--csv", "--csv"} << "korvane-batch: --csv given twice";
    QTest::newRow("remember twice") << QStringList{"sign-in", "--email", "a@b.example", "--remember", "--remember"}
                                    << "korvane-batch: --remember given twice";
    QTest::newRow("region twice") << QStringList{"profiles", "--china", "--china"}
                                  << "korvane-batch: --china given twice";
    QTest::newRow("no profile folder twice") << QStringList{"encrypt",
                                                            "--profile",
                                                            "7",
                                                            "--input",
                                                            "/a",
                                                            "--output",
                                                            "/b",
                                                            "--no-profile-folder",
                                                            "--no-profile-folder"}
                                             << "korvane-batch: --no-profile-folder given twice";
    // The required options are missing here too, so this row also fixes the order of the checks: a
    // repeated option is reported before a missing one.
    QTest::newRow("packager twice") << QStringList{"encrypt", "--packager", "/p", "--packager=/q"}
                                    << "korvane-batch: --packager given twice";
    // A service's unset variable gives an empty argument.
    QTest::newRow("empty watched folder") << QStringList{"watch", "--watch", "", "--output", "/b"}
                                          << "korvane-batch: --watch and --output need a folder, not an empty value";
    // The list ends with an option that still lacks its value. Each row below appends one, so the
    // value under test is always the last argument.
    const QStringList watch{"watch", "--watch", "/a", "--output", "/b", "--stable-seconds"};
    // The refused text follows the colon exactly as it was typed. The limits are tested from just
    // outside: 0 below 1, and 86401 above 86400, the seconds of a day (24 * 3600).
    const QString stable = QStringLiteral("korvane-batch: --stable-seconds needs a whole number of seconds from 1 to "
                                          "86400, not: ");
    QTest::newRow("stable time zero") << watch + QStringList{"0"} << stable + "0";
    QTest::newRow("stable time negative") << watch + QStringList{"-3"} << stable + "-3";
    QTest::newRow("stable time with a sign") << watch + QStringList{"+3"} << stable + "+3";
    QTest::newRow("stable time in fractions") << watch + QStringList{"1.5"} << stable + "1.5";
    QTest::newRow("stable time not a number") << watch + QStringList{"two"} << stable + "two";
    // With an empty value the message ends in "not: ", and the blank at its end is part of the
    // comparison.
    QTest::newRow("stable time empty") << watch + QStringList{""} << stable;
    QTest::newRow("stable time longer than a day") << watch + QStringList{"86401"} << stable + "86401";
    // Twenty nines are more than the largest unsigned 64-bit number, 18446744073709551615. The
    // message has to show the typed text, not a number that wrapped around or was cut to a limit.
    QTest::newRow("stable time beyond 64 bits")
        << watch + QStringList{"99999999999999999999"} << stable + "99999999999999999999";
    QTest::newRow("stable time twice") << QStringList{"watch", "--stable-seconds", "3",  "--watch",
                                                      "/a",    "--output",         "/b", "--stable-seconds=4"}
                                       << "korvane-batch: --stable-seconds given twice";
    const QStringList encrypt{"encrypt", "--profile", "7", "--input", "/a", "--output", "/b", "--jobs"};
    const QString jobs = QStringLiteral("korvane-batch: --jobs needs a whole number of files from 1 to 64, not: ");
    QTest::newRow("no files at once") << encrypt + QStringList{"0"} << jobs + "0";
    QTest::newRow("files at once beyond the largest number") << encrypt + QStringList{"65"} << jobs + "65";
    QTest::newRow("files at once with a sign") << encrypt + QStringList{"+4"} << jobs + "+4";
    QTest::newRow("files at once not a number") << encrypt + QStringList{"four"} << jobs + "four";
    QTest::newRow("files at once empty") << encrypt + QStringList{""} << jobs;
    // The same check has to hold for the --jobs of watch, here with the value after an equals
    // sign.
    QTest::newRow("files at once of watch in fractions")
        << QStringList{"watch", "--watch", "/a", "--output", "/b", "--jobs=1.5"} << jobs + "1.5";
    QTest::newRow("files at once twice") << encrypt + QStringList{"2", "--jobs", "3"}
                                         << "korvane-batch: --jobs given twice";
}

void TestCommandLine::usageErrorsNameTheArgument()
{
    QFETCH(QStringList, args);
    QFETCH(QString, firstLine);
    // Nothing here may sign in: no service is configured.
    const Run result = run(kBatch, args, {QStringLiteral("KORVANE_AUTH_STRING")});
    QVERIFY(result.finished);
    // Status 2 is for a wrong command line. Standard output has to stay empty, so a script that
    // reads it never takes an error text for data.
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QString());
    // Only the text before the first newline is compared; what follows it on standard error is
    // left open.
    QCOMPARE(result.err.section(u'\n', 0, 0), firstLine);
}

void TestCommandLine::desktopApplicationAnswersWithoutADisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("firstLine");
    const QString version = QStringLiteral("korvane " KORVANE_VERSION);
    QTest::newRow("--version") << QStringList{"--version"} << version;
    QTest::newRow("-v") << QStringList{"-v"} << version;
    QTest::newRow("--help") << QStringList{"--help"} << "Usage: korvane [OPTIONS]";
    // Qt takes -style and its value out of the arguments, so the program's own check has to cope
    // with them standing in front of --help.
    QTest::newRow("--help after a Qt option")
        << QStringList{"-style", "fusion", "--help"} << "Usage: korvane [OPTIONS]";
}

void TestCommandLine::desktopApplicationAnswersWithoutADisplay()
{
#ifndef KORVANE_EXECUTABLE
    // The rows are still built in this case, and each one is reported as skipped rather than
    // passed.
    QSKIP("built without the desktop application");
#else
    QFETCH(QStringList, args);
    QFETCH(QString, firstLine);
    // With these three variables gone the child inherits neither a display nor a choice of
    // platform plugin. It has to answer and exit with 0 all the same, as on a server without a
    // desktop.
    const Run result =
        run(QStringLiteral(KORVANE_EXECUTABLE), args,
            {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("QT_QPA_PLATFORM")});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out.section(u'\n', 0, 0), firstLine);
    QCOMPARE(result.err, QString());
    if (args.contains(QStringLiteral("--help"))) {
        const QStringList lines = optionLines(result.out);
        // Only help and version are listed. An option added to the desktop application has to be
        // added here as well. The size check also makes the two at() calls below valid.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith(QStringLiteral("  -h, --help ")));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("  -v, --version ")));
    }
#endif
}

void TestCommandLine::desktopApplicationRefusesUnknownArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("firstLine");
    QTest::newRow("unknown option") << QStringList{"--minimized"} << "korvane: unknown argument: --minimized";
    QTest::newRow("stray word") << QStringList{"clips"} << "korvane: unknown argument: clips";
    // Qt's own options are taken by the application object first.
    QTest::newRow("after a Qt option") << QStringList{"-platform", "offscreen", "-x"}
                                       << "korvane: unknown argument: -x";
}

void TestCommandLine::desktopApplicationRefusesUnknownArguments()
{
#ifndef KORVANE_EXECUTABLE
    QSKIP("built without the desktop application");
#else
    QFETCH(QStringList, args);
    QFETCH(QString, firstLine);
    // ctest runs every test with the offscreen platform.
    const Run result = run(QStringLiteral(KORVANE_EXECUTABLE), args);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QString());
    QCOMPARE(result.err.section(u'\n', 0, 0), firstLine);
#endif
}

// Creates a QCoreApplication, not a GUI one, so the test program itself needs no display even
// though it starts a desktop application.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
