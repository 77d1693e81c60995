// The CSV field writer: every field quoted, and nothing a spreadsheet would
// run as a formula, also where it splits a field at ; , or tab.

#include "HistoryCsv.h"

#include <QTest>

using namespace korvane;

class TestHistoryCsv : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fieldIsQuotedAndDefused_data();
    void fieldIsQuotedAndDefused();
    void historyQuotesEveryFieldOfEveryRow();
};

void TestHistoryCsv::fieldIsQuotedAndDefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain text") << "Lesson 1.mp4"
                                << "\"Lesson 1.mp4\"";
    QTest::newRow("empty") << ""
                           << "\"\"";
    QTest::newRow("a formula") << "=1+1"
                               << "\"'=1+1\"";
    QTest::newRow("a plus first") << "+2"
                                  << "\"'+2\"";
    QTest::newRow("a minus first") << "-c.mp4"
                                   << "\"'-c.mp4\"";
    QTest::newRow("an at first") << "@3"
                                 << "\"'@3\"";
    QTest::newRow("a tab first") << "\tx"
                                 << "\"'\tx\"";
    QTest::newRow("a carriage return first") << "\rx"
                                             << "\"'\rx\"";
    QTest::newRow("a formula after a semicolon") << "name;=6*7"
                                                 << "\"'name;=6*7\"";
    QTest::newRow("only a semicolon and a formula") << ";=6*7"
                                                    << "\"';=6*7\"";
    QTest::newRow("an at after a comma") << "a,@b"
                                         << "\"'a,@b\"";
    QTest::newRow("a minus after a tab") << "a\t-b"
                                         << "\"'a\t-b\"";
    QTest::newRow("a tab after a semicolon") << "a;\tb"
                                             << "\"'a;\tb\"";
    QTest::newRow("a comma alone") << "a, b"
                                   << "\"a, b\"";
    QTest::newRow("an equals sign inside") << "a=b"
                                           << "\"a=b\"";
    QTest::newRow("a minus inside") << "week-1.mp4"
                                    << "\"week-1.mp4\"";
    QTest::newRow("embedded quotes") << "say \"hi\""
                                     << "\"say \"\"hi\"\"\"";
    QTest::newRow("a formula with quotes") << "=HYPERLINK(\"x\")"
                                           << "\"'=HYPERLINK(\"\"x\"\")\"";
    QTest::newRow("a line break inside") << "two\r\nlines"
                                         << "\"two\r\nlines\"";
}

void TestHistoryCsv::fieldIsQuotedAndDefused()
{
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(csvField(text), field);
}

void TestHistoryCsv::historyQuotesEveryFieldOfEveryRow()
{
    HistoryRecord record;
    record.filePath = QStringLiteral("/w/1_A/a.mp4");
    record.folderName = QStringLiteral("A;=6*7");
    record.licenseProfileId = QStringLiteral("1");
    record.time = QStringLiteral("2026-03-01 09:00:00");
    QCOMPARE(historyCsv({record}), QStringLiteral("\"File\",\"Folder\",\"Licence profile\",\"Time\"\r\n"
                                                  "\"/w/1_A/a.mp4\",\"'A;=6*7\",\"1\",\"2026-03-01 09:00:00\"\r\n"));
}

QTEST_GUILESS_MAIN(TestHistoryCsv)
#include "tst_historycsv.moc"
