/*
 * Feeds readDecimalInteger() a table of texts and checks that it gives a value only for an
 * optional sign followed by ASCII digits that fit into a qint64.
 */
#include "DecimalInteger.h"

#include <QTest>

using namespace korvane;

class TestDecimalInteger : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reads_data();
    void reads();
};

// Where valid is false, the value column is only a filler and is not compared.
void TestDecimalInteger::reads_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("value");

    QTest::newRow("plain") << "42" << true << qint64(42);
    QTest::newRow("plus sign and leading zeros") << "+007" << true << qint64(7);
    QTest::newRow("negative") << "-3" << true << qint64(-3);
    QTest::newRow("zero") << "0" << true << qint64(0);
    QTest::newRow("int64 max") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
    // The negative side reaches one further than the positive, so a reader that builds the
    // positive number first and then negates it would overflow here.
    QTest::newRow("int64 min") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
    QTest::newRow("one past max") << "9223372036854775808" << false << qint64(0);
    QTest::newRow("one past min") << "-9223372036854775809" << false << qint64(0);
    // Too large even for an unsigned 64-bit number, so a wrapped result cannot pass unnoticed.
    QTest::newRow("twenty nines") << "99999999999999999999" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("sign only") << "-" << false << qint64(0);
    QTest::newRow("double sign") << "+-1" << false << qint64(0);
    QTest::newRow("leading space") << " 42" << false << qint64(0);
    // Space around the number is not trimmed, so a caller reading lines has to do that first.
    QTest::newRow("trailing line break") << "42\n" << false << qint64(0);
    QTest::newRow("inner space") << "4 2" << false << qint64(0);
    QTest::newRow("hex") << "0x10" << false << qint64(0);
    QTest::newRow("decimal point") << "1.0" << false << qint64(0);
    // A digit to Unicode, as is the next one, but only 0 to 9 in ASCII are taken.
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("\xd9\xa3") << false << qint64(0);
    QTest::newRow("fullwidth digit") << QString::fromUtf8("\xef\xbc\x91") << false << qint64(0);
}

void TestDecimalInteger::reads()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qint64, value);
    const auto result = readDecimalInteger(text);
    QCOMPARE(result.has_value(), valid);
    // A refused text gives an empty optional, which must not be dereferenced.
    if (valid)
        QCOMPARE(*result, value);
}

QTEST_APPLESS_MAIN(TestDecimalInteger)
#include "tst_decimalinteger.moc"
