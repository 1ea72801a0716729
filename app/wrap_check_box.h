#pragma once
// A checkbox whose title wraps onto more lines when it is wider than the
// room it has; where it fits it is a plain checkbox.
#include <QCheckBox>

namespace ombrel {

class WrapCheckBox : public QCheckBox {
  Q_OBJECT
 public:
  WrapCheckBox(const QString& text, int maxWidth, QWidget* parent = nullptr);
  bool wraps() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wraps(); }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  int indicatorRoom() const;
  int maxWidth_;
};

}  // namespace ombrel
