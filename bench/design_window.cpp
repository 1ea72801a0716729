// The first frame's own floor: the installer window's widget tree, built from
// the window's own rooms (header, banner, install row, log, lower pane), texts
// and measures, in a program with Qt alone: no install core, no controller,
// no probes. What the installer takes beyond this is its own work.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/header_area.h"
#include "app/install_row.h"
#include "app/log_area.h"
#include "app/lower_pane.h"
#include "app/window_metrics.h"
#include "app/window_style.h"
#include "app/window_texts.h"

using namespace ombrel;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  style::ensureCjkFont();
  style::installApplicationHooks();
  QMainWindow window;
  window.setWindowTitle(texts::q(texts::kWindowTitle));
  // The window's one menu (drawn inside the window except on macOS).
  window.menuBar()->addMenu(texts::q(texts::kMenuTitle))->addAction(texts::q(texts::kQuitTitle));
  auto* content = new QWidget;
  content->setFixedSize(metrics::kContentOuterWidth, metrics::kContentHeight);
  auto* root = new QVBoxLayout(content);
  root->setSpacing(metrics::kRootSpacing);
  root->setContentsMargins(metrics::kSideInset, metrics::kTopInset, metrics::kSideInset, metrics::kTopInset);
  root->addWidget(new HeaderArea);
  root->addStretch(0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  scroll->setFixedSize(content->size());
  window.setCentralWidget(scroll);
  window.show();
  // As in the installer: the banner (hidden) and the rows below the header
  // join right after the first frame, in their order.
  QTimer::singleShot(0, &window, [root] {
    root->insertWidget(1, new CltBanner, 0, Qt::AlignLeft);
    root->insertWidget(2, new InstallRow);
    root->insertWidget(3, new LogArea, 0, Qt::AlignLeft);
    auto* pane = new LowerPane;
    root->insertWidget(4, pane, 1, Qt::AlignLeft);
    pane->fitToFont();
  });
  return app.exec();
}
