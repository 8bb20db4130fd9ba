#include "ui/image_window.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "ui/layouts.h"
#include "ui/skin.h"
#include "wechat/message_image.h"

namespace mirvo::ui {

ImageWindow::ImageWindow(std::string media_id, QWidget* parent) : QDialog(parent) {
  using namespace image_window;
  setWindowTitle(kTitle);
  const std::string bytes = wechat::fetch_message_image_bytes(media_id);
  if (!bytes.empty())
    picture_.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  const int height = display_height(picture_);
  setFixedSize(kWidth, height);
  // The close area as a control of its own, for the keyboard and a screen reader.
  auto* close = new SkinArea(this, kClose, QStringLiteral("关闭"), true);
  connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
  setAccessibleDescription(picture_.isNull() ? kLoadFailed : QStringLiteral("图片"));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move(area.x() + (area.width() - kWidth) / 2, area.y() + (area.height() - height) / 2);
  }
}

int ImageWindow::display_height(const QImage& picture) {
  if (picture.isNull() || picture.width() <= 0) return image_window::kEmptyHeight;
  // Scales by 400 / width: 800 x 600 gives 300, while 4000 x 5 gives 0 and is raised to 1. The
  // product is taken as long long so that a tall picture cannot overflow int.
  const long long h =
      static_cast<long long>(picture.height()) * image_window::kWidth / picture.width();
  // A very wide picture still leaves a visible strip.
  return static_cast<int>(std::clamp<long long>(h, 1, QWIDGETSIZE_MAX));
}

void ImageWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (picture_.isNull()) {
    // Not a blank grey window: say why nothing is shown.
    p.setFont(songti(400, 14));
    p.setPen(QColor(0x47, 0x47, 0x47));
    p.drawText(rect(), Qt::AlignCenter, kLoadFailed);
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRect(0, 0, image_window::kWidth, display_height(picture_)), picture_);
}

void ImageWindow::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint at = e->position().toPoint();
  if (e->button() == Qt::LeftButton && image_window::kClose.contains(at.x(), at.y())) reject();
}

}  // namespace mirvo::ui
