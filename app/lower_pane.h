#pragma once
// The lower part of the window: the skill area, the action buttons and the
// readiness checklist, in a pane that scrolls when it does not fit.
#include <QScrollArea>

#include <optional>
#include <string>
#include <vector>

#include "core/records.h"

class QBoxLayout;
class QCheckBox;
class QLabel;
class QPushButton;

namespace ombrel {

struct SkillCheckbox {
  std::string host;
  QCheckBox* button;
};

class LowerPane : public QScrollArea {
  Q_OBJECT
 public:
  explicit LowerPane(QWidget* parent = nullptr);
  QWidget* skillBox() const { return skillBox_; }
  const std::vector<SkillCheckbox>& skillCheckboxes() const { return skillCheckboxes_; }
  QPushButton* applyButton() const { return applyButton_; }
  QPushButton* openBaseButton() const { return openBaseButton_; }
  QPushButton* exportButton() const { return exportButton_; }
  QLabel* checklistLabel() const { return checklistLabel_; }
  // Wraps the heading and stacks the buttons where the font is too large for
  // one line; done once, when the pane is first shown (not before the
  // window's first frame).
  void fitToFont();
  // The height the body asks for at the pane's width.
  int bodyHeight() const;

  // One checkbox per host, replacing the previous ones. Answers the checkbox
  // that takes the place of the one that had the focus (none had: nullptr;
  // no checkbox left: the caller decides).
  struct Rendered {
    bool hadFocus = false;
    QCheckBox* focusNext = nullptr;
  };
  Rendered renderSkills(const std::vector<SkillHostItem>& skills);
  // Nothing when `items` is empty.
  void renderChecklist(const std::vector<ChecklistItem>& items);
  std::vector<std::string> checkedHosts() const;
  // The checkboxes of `hosts` say their skill was written.
  void markWritten(const std::vector<std::string>& hosts);

 private:
  QWidget* body_;
  QLabel* skillHeading_;
  QWidget* skillBox_;
  std::vector<SkillCheckbox> skillCheckboxes_;
  QPushButton* applyButton_;
  QPushButton* openBaseButton_;
  QPushButton* exportButton_;
  QLabel* checklistLabel_;
  int innerWidth_ = 0;
  QBoxLayout* actionRow_ = nullptr;
};

}  // namespace ombrel
