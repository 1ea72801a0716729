// The progress bar's text: how much of how much, the share, the rate and the
// time left, each only once it is known.
#include <QtTest>

#include <QProgressBar>

#include "app/install_row.h"

using namespace ombrel;

class ProgressTextTest : public QObject {
  Q_OBJECT
 private slots:
  void text_data() {
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<double>("elapsed");
    QTest::addColumn<QString>("text");
    const qint64 mib = 1024 * 1024;
    const qint64 kib = 1024;
    QTest::newRow("nothing yet") << qint64(0) << 80 * mib << 2.0 << QStringLiteral("0.0 MiB / 80.0 MiB · 0%");
    QTest::newRow("too early for a rate") << 2 * mib << 80 * mib << 0.1 << QStringLiteral("2.0 MiB / 80.0 MiB · 2%");
    QTest::newRow("seconds left") << 20 * mib << 80 * mib << 10.0
                                  << QStringLiteral("20.0 MiB / 80.0 MiB · 25% · 2.0 MiB/s · 剩余约 30 秒");
    QTest::newRow("minutes left") << 1 * mib << 80 * mib << 1.0
                                  << QStringLiteral("1.0 MiB / 80.0 MiB · 1% · 1.0 MiB/s · 剩余约 1 分 19 秒");
    // A slow line: the rate in KiB/s, not "0.0 MiB/s".
    QTest::newRow("30 KiB/s") << 300 * kib << 80 * mib << 10.0
                              << QStringLiteral("0.3 MiB / 80.0 MiB · 0% · 30 KiB/s · 剩余约 45 分 21 秒");
    QTest::newRow("900 KiB/s") << 9000 * kib << 80 * mib << 10.0
                               << QStringLiteral("8.8 MiB / 80.0 MiB · 10% · 900 KiB/s · 剩余约 1 分 22 秒");
    QTest::newRow("20 MiB/s") << 40 * mib << 80 * mib << 2.0
                              << QStringLiteral("40.0 MiB / 80.0 MiB · 50% · 20.0 MiB/s · 剩余约 2 秒");
    QTest::newRow("hours left") << qint64(1024) << 80 * mib << 1.0
                                << QStringLiteral("0.0 MiB / 80.0 MiB · 0% · 1 KiB/s · 剩余约 22 小时 45 分");
    QTest::newRow("done") << 80 * mib << 80 * mib << 8.0 << QStringLiteral("80.0 MiB / 80.0 MiB · 100% · 10.0 MiB/s");
    QTest::newRow("more than announced") << 90 * mib << 80 * mib << 8.0
                                         << QStringLiteral("80.0 MiB / 80.0 MiB · 100% · 10.0 MiB/s");
    QTest::newRow("negative count") << qint64(-5) << 80 * mib << 8.0 << QStringLiteral("0.0 MiB / 80.0 MiB · 0%");
  }
  void text() {
    QFETCH(qint64, received);
    QFETCH(qint64, expected);
    QFETCH(double, elapsed);
    QFETCH(QString, text);
    QCOMPARE(progressText(received, expected, elapsed), text);
  }
  // A burst of byte counts repaints the text a few times a second at most:
  // the first at once, the newest once the interval has passed; the bar's
  // width never follows the text.
  void aBurstIsShownAFewTimesASecond() {
    InstallRow row;
    row.resize(600, 80);
    const int width = row.progressBar()->width();
    QStringList shown;
    QObject::connect(row.progressBar(), &QProgressBar::valueChanged, &row,
                     [&] { shown << row.progressBar()->format(); });
    const qint64 total = 80LL * 1024 * 1024;
    QElapsedTimer burst;
    burst.start();
    for (int i = 1; i < 200; ++i) row.showBytes(i * 100 * 1024, total);
    // The first at once; one more per interval the burst itself took.
    QVERIFY(shown.size() <= 1 + burst.elapsed() / InstallRow::kProgressIntervalMs);
    // Then the newest.
    QTRY_VERIFY(row.progressBar()->format().startsWith(QStringLiteral("19.4 MiB / 80.0 MiB")));
    QCOMPARE(row.progressBar()->width(), width);
    row.showBytes(total, total);  // the last is shown at once
    QVERIFY(row.progressBar()->format().startsWith(QStringLiteral("80.0 MiB / 80.0 MiB · 100%")));
  }
  // What assistive tools read: the same figures with the exact byte count.
  void spokenCarriesTheByteCount() {
    const ProgressParts p = progressParts(4015336, 80000000, 2.0);
    QCOMPARE(p.spoken(), QStringLiteral("3.8 MiB / 76.3 MiB · 5%（4,015,336 / 80,000,000 字节） · 1.9 MiB/s · 剩余约 38 秒"));
  }
  // Too narrow for the whole line: the time left goes first, then the rate,
  // then the figures are cut; never wider than the room.
  void fittedGivesWayFromTheEnd() {
    QFont font;
    font.setPixelSize(16);
    const QFontMetrics fm(font);
    const ProgressParts p = progressParts(20 * 1024 * 1024, 80 * 1024 * 1024, 10.0);
    QCOMPARE(p.fitted(fm, 10000), p.text());
    const int withoutLeft = fm.horizontalAdvance(p.amount + QStringLiteral(" · ") + p.rate);
    QCOMPARE(p.fitted(fm, withoutLeft), p.amount + QStringLiteral(" · ") + p.rate);
    QCOMPARE(p.fitted(fm, fm.horizontalAdvance(p.amount)), p.amount);
    const QString cut = p.fitted(fm, 60);
    QVERIFY(fm.horizontalAdvance(cut) <= 60);
    QVERIFY(cut.endsWith(QChar(0x2026)));
  }
};

QTEST_MAIN(ProgressTextTest)
#include "progress_text_test.moc"
