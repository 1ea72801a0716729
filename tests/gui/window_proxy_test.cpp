// The window's install through a real forward proxy (tinyproxy on loopback),
// the proxy named by the same variables the unattended front end reads: the
// install succeeds through the tunnel, a proxy that wants other credentials
// says so in the alert, and the credentials appear neither in the window's
// log nor in its alerts.
#include <QApplication>
#include <QtTest>

#include "gui_env.h"
#include "window_service.h"
#include "sample/service/distribution_service.h"
#include "support/forward_proxy.h"
#include "support/service_env.h"

using namespace ombrel;
using namespace ombrel::guitest;
using sample::DistributionService;

namespace {

constexpr const char* kSecret = "W1ndowPr0xyS3cret";

}  // namespace

class WindowProxyTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WindowService> svc_;

  void connect(Machine& m) { svc_->connect(m); }

 private slots:
  void initTestCase() { svc_ = std::make_unique<WindowService>("gui-proxy-svc"); }
  void cleanupTestCase() { svc_.reset(); }

  void installsThroughTheProxy();
  void aProxyRefusingTheCredentialsSaysSo();
};

void WindowProxyTest::installsThroughTheProxy() {
  test::TempDir dir("gui-proxy");
  test::ForwardProxy proxy(dir.path(), {.user = "win", .password = kSecret, .connectPorts = {}});
  test::ProxyVariables vars({{"https_proxy", proxy.url(std::string("win:") + kSecret)}});
  Machine m;
  connect(m);
  Window w(m.cfg);
  w->installRow()->installBaseCheck()->setChecked(false);
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QVERIFY2(w.alerts->size() == 0, qPrintable(w.alerts->size() ? w.alerts->last().second : ""));
  QVERIFY(w->lastOutcome());
  QCOMPARE(w->lastOutcome()->version, std::string("1.2.0"));
  const std::string target = "CONNECT 127.0.0.1:" + (*svc_)->connectTo().substr((*svc_)->connectTo().rfind(':') + 1);
  QVERIFY2(proxy.log().find(target) != std::string::npos, proxy.log().c_str());
  QVERIFY(!w.log().contains(QString::fromLatin1(kSecret)));
}

void WindowProxyTest::aProxyRefusingTheCredentialsSaysSo() {
  test::TempDir dir("gui-proxy");
  test::ForwardProxy proxy(dir.path(), {.user = "win", .password = kSecret, .connectPorts = {}});
  test::ProxyVariables vars({{"HTTPS_PROXY", proxy.url(std::string("win:not-") + kSecret)}});
  Machine m;
  connect(m);
  Window w(m.cfg);
  w->installRow()->installBaseCheck()->setChecked(false);
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QTRY_COMPARE(w.alerts->size(), size_t(1));
  const auto [message, info] = w.alerts->last();
  QCOMPARE(message, QStringLiteral("安装失败"));
  QCOMPARE(info.split(QStringLiteral("\n\n")).first(), QStringLiteral("代理服务器拒绝了连接请求（HTTP 401，需要身份验证）"));
  QVERIFY(!info.contains(QString::fromLatin1(kSecret)));
  QVERIFY(!w.log().contains(QString::fromLatin1(kSecret)));
  QVERIFY(!w.log().contains(QStringLiteral("not-")));
}

QTEST_MAIN(WindowProxyTest)
#include "window_proxy_test.moc"
