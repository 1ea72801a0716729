// The progress bar's text: how much of how much, the share, the rate and the
// time left, each only once it is known.
#include <QtTest>

#include "app/install_row.h"

using namespace ombrel;

// Table-driven check of progressText(): each row of text_data() gives the bytes received, the
// bytes expected and the seconds elapsed, and text() compares the whole string, so separators and
// rounding count too.
class ProgressTextTest : public QObject {
  Q_OBJECT
 private slots:
  void text_data() {
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<double>("elapsed");
    QTest::addColumn<QString>("text");
    const qint64 mb = 1024 * 1024;
    QTest::newRow("nothing yet") << qint64(0) << 80 * mb << 2.0 << QStringLiteral("0.0 MB / 80.0 MB · 0%");
    // The share is cut, not rounded: 2 of 80 MB is 2.5% and shows as 2%.
    QTest::newRow("too early for a rate") << 2 * mb << 80 * mb << 0.1 << QStringLiteral("2.0 MB / 80.0 MB · 2%");
    QTest::newRow("seconds left") << 20 * mb << 80 * mb << 10.0
                                  << QStringLiteral("20.0 MB / 80.0 MB · 25% · 2.0 MB/s · 剩余约 30 秒");
    QTest::newRow("minutes left") << 1 * mb << 80 * mb << 1.0
                                  << QStringLiteral("1.0 MB / 80.0 MB · 1% · 1.0 MB/s · 剩余约 1 分 19 秒");
    // The time left comes from the unrounded rate: 1024 bytes a second shows as 0.0 MB/s, yet the
    // remaining 81919 s become 22 h 45 min, with the last 19 s dropped.
    QTest::newRow("hours left") << qint64(1024) << 80 * mb << 1.0
                                << QStringLiteral("0.0 MB / 80.0 MB · 0% · 0.0 MB/s · 剩余约 22 小时 45 分");
    QTest::newRow("done") << 80 * mb << 80 * mb << 8.0 << QStringLiteral("80.0 MB / 80.0 MB · 100% · 10.0 MB/s");
    // The count is capped before the rate is taken: 80 MB over 8 s is 10.0 MB/s, where 90 MB would
    // give 11.25.
    QTest::newRow("more than announced") << 90 * mb << 80 * mb << 8.0
                                         << QStringLiteral("80.0 MB / 80.0 MB · 100% · 10.0 MB/s");
    QTest::newRow("negative count") << qint64(-5) << 80 * mb << 8.0 << QStringLiteral("0.0 MB / 80.0 MB · 0%");
  }
  void text() {
    QFETCH(qint64, received);
    QFETCH(qint64, expected);
    QFETCH(double, elapsed);
    QFETCH(QString, text);
    QCOMPARE(progressText(received, expected, elapsed), text);
  }
};

QTEST_APPLESS_MAIN(ProgressTextTest)
#include "progress_text_test.moc"
