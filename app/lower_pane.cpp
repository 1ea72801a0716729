#include "app/lower_pane.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/window_metrics.h"
#include "app/wrap_check_box.h"
#include "app/window_style.h"
#include "app/window_texts.h"

namespace ombrel {

using texts::q;

LowerPane::LowerPane(QWidget* parent)
    : QScrollArea(parent), body_(new QWidget),
      // The heading first: assistive tools read the children in this order.
      skillHeading_(new QLabel(q(texts::kSkillHeading), body_)), skillBox_(new QWidget(body_)),
      applyButton_(new QPushButton(q(texts::kApplyTitle), body_)),
      openBaseButton_(new QPushButton(q(texts::kOpenBaseTitle), body_)),
      exportButton_(new QPushButton(q(texts::kExportTitle), body_)), checklistLabel_(new QLabel(body_)) {
  setObjectName(QStringLiteral("lowerPane"));
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(q(texts::kPaneName));
  setFixedWidth(metrics::kContentWidth);
  // Transparent: the pane is part of the window, not a panel of its own.
  viewport()->setAutoFillBackground(false);

  body_->setObjectName(QStringLiteral("lowerBody"));
  body_->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(body_);
  stack->setObjectName(QStringLiteral("lowerStack"));
  stack->setSpacing(metrics::kRootSpacing);
  stack->setContentsMargins(0, 0, 0, 0);

  QLabel* skillHeading = skillHeading_;
  skillHeading->setObjectName(QStringLiteral("skillHeading"));
  skillHeading->setFont(style::uiFont(13.5, QFont::DemiBold));
  skillHeading->setAccessibleName(q(texts::kSkillHeading));
  stack->addWidget(skillHeading, 0, Qt::AlignLeft);

  skillBox_->setObjectName(QStringLiteral("skillBox"));
  skillBox_->setAccessibleName(q(texts::kSkillBoxName));
  auto* skillStack = new QVBoxLayout(skillBox_);
  skillStack->setSpacing(4);
  skillStack->setContentsMargins(0, 0, 0, 0);
  skillStack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  stack->addWidget(skillBox_, 0, Qt::AlignLeft);

  actionRow_ = new QBoxLayout(QBoxLayout::LeftToRight);
  QBoxLayout* actionRow = actionRow_;
  actionRow->setSpacing(10);
  applyButton_->setObjectName(QStringLiteral("applySkillsButton"));
  applyButton_->setAccessibleName(q(texts::kApplyTitle));
  applyButton_->setEnabled(false);
  openBaseButton_->setObjectName(QStringLiteral("openBaseButton"));
  openBaseButton_->setAccessibleName(q(texts::kOpenBaseTitle));
  openBaseButton_->setEnabled(false);
  exportButton_->setObjectName(QStringLiteral("exportDiagButton"));
  exportButton_->setAccessibleName(q(texts::kExportTitle));
  exportButton_->setAccessibleDescription(q(texts::kExportHelp));
  exportButton_->setEnabled(true);
  actionRow->addWidget(applyButton_);
  actionRow->addWidget(openBaseButton_);
  actionRow->addWidget(exportButton_);
  actionRow->addStretch(1);
  stack->addLayout(actionRow);


  checklistLabel_->setObjectName(QStringLiteral("checklistLabel"));
  checklistLabel_->setWordWrap(true);
  checklistLabel_->setFont(style::uiFont(12));
  checklistLabel_->setAccessibleDescription(q(texts::kChecklistName));
  style::setStatusText(checklistLabel_, q(texts::kChecklistHint));
  style::setTextColor(checklistLabel_, style::secondaryLabelColor());
  stack->addWidget(checklistLabel_);
  stack->addStretch(1);

  setWidget(body_);
}

void LowerPane::fitToFont() {
  if (innerWidth_ > 0) return;
  // What the body has when the pane scrolls: the width less the scroll bar.
  innerWidth_ = metrics::kContentWidth - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  style::fitOneLine(skillHeading_, innerWidth_);
  // With a large font the three buttons do not fit side by side: one per line.
  const int wanted = applyButton_->sizeHint().width() + openBaseButton_->sizeHint().width() +
                     exportButton_->sizeHint().width() + 2 * actionRow_->spacing();
  if (wanted > innerWidth_) {
    actionRow_->setDirection(QBoxLayout::TopToBottom);
    for (QWidget* b : {static_cast<QWidget*>(applyButton_), static_cast<QWidget*>(openBaseButton_),
                       static_cast<QWidget*>(exportButton_)}) {
      actionRow_->setAlignment(b, Qt::AlignLeft);
    }
  }
}

int LowerPane::bodyHeight() const {
  QLayout* l = body_->layout();
  const int w = width();
  return l->hasHeightForWidth() ? l->totalHeightForWidth(w) : l->totalSizeHint().height();
}

LowerPane::Rendered LowerPane::renderSkills(const std::vector<SkillHostItem>& skills) {
  fitToFont();
  // Focus on a skill checkbox moves to the new checkbox of the same host (or
  // the one now at its place).
  Rendered r;
  std::optional<std::string> focusedHost;
  size_t focusedIndex = 0;
  for (size_t i = 0; i < skillCheckboxes_.size(); ++i) {
    if (skillCheckboxes_[i].button && skillCheckboxes_[i].button->hasFocus()) {
      focusedHost = skillCheckboxes_[i].host;
      focusedIndex = i;
    }
  }
  for (const auto& sc : skillCheckboxes_) delete sc.button;
  skillCheckboxes_.clear();
  // Anything else a previous render left in the box goes too.
  for (QWidget* child : skillBox_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    delete child;
  }

  auto* stack = qobject_cast<QVBoxLayout*>(skillBox_->layout());
  for (const SkillHostItem& item : skills) {
    std::string title = item.label + (item.detected ? texts::kHostDetected : texts::kHostMissing);
    if (item.installed) title += texts::kSkillWrittenMark;
    auto* box = new WrapCheckBox(q(title), innerWidth_, skillBox_);
    box->setChecked(item.detected);
    box->setFont(style::uiFont(12));
    box->setAccessibleName(q(title));
    if (stack) stack->addWidget(box);
    box->show();  // added to a window that may already be on screen
    skillCheckboxes_.push_back({item.host, box});
  }
  applyButton_->setEnabled(!skillCheckboxes_.empty());

  if (focusedHost) {
    r.hadFocus = true;
    for (const auto& sc : skillCheckboxes_) {
      if (sc.host == *focusedHost) r.focusNext = sc.button;
    }
    if (!r.focusNext && !skillCheckboxes_.empty()) {
      r.focusNext = skillCheckboxes_[std::min(focusedIndex, skillCheckboxes_.size() - 1)].button;
    }
  }
  return r;
}

void LowerPane::renderChecklist(const std::vector<ChecklistItem>& items) {
  if (items.empty()) return;
  QStringList lines;
  for (const ChecklistItem& item : items) {
    lines << (item.done ? QStringLiteral("✓ ") : QStringLiteral("○ ")) + q(item.label);
  }
  style::setTextColor(checklistLabel_, style::primaryLabelColor());
  style::setStatusText(checklistLabel_,
                       q(texts::kChecklistHead) + lines.join(QLatin1Char('\n')) + q(texts::kChecklistNext));
}

void LowerPane::markWritten(const std::vector<std::string>& hosts) {
  for (const auto& sc : skillCheckboxes_) {
    if (!sc.button || std::find(hosts.begin(), hosts.end(), sc.host) == hosts.end()) continue;
    const QString mark = q(texts::kSkillWrittenMark);
    if (sc.button->text().endsWith(mark)) continue;
    sc.button->setText(sc.button->text() + mark);
    sc.button->setAccessibleName(sc.button->text());
    sc.button->updateGeometry();
  }
}

std::vector<std::string> LowerPane::checkedHosts() const {
  std::vector<std::string> hosts;
  for (const auto& sc : skillCheckboxes_) {
    if (sc.button && sc.button->isChecked()) hosts.push_back(sc.host);
  }
  return hosts;
}

}  // namespace ombrel
