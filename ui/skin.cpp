#include "ui/skin.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "core/display_text.h"
#include "core/text_util.h"

// Outside any namespace, as Qt's resource initialiser requires; linking this
// call also keeps the pictures in programs that take the library statically.
static void init_skin_resources() { Q_INIT_RESOURCE(skins); }

namespace mirvo::ui {

bool load_png_resource(QPixmap& picture, int id) {
  static const bool once = (init_skin_resources(), true);
  (void)once;
  picture = QPixmap();
  return picture.load(QStringLiteral(":/PNG/%1").arg(id), "PNG");
}

void map_cjk_fonts() {
  static const QStringList cjk = {QStringLiteral("WenQuanYi Micro Hei"),
                                  QStringLiteral("Noto Sans CJK SC"),
                                  QStringLiteral("Droid Sans Fallback")};
  for (const QString& name : {QStringLiteral("宋体"), QStringLiteral("SimSun")}) {
    if (QFont::substitutes(name) != cjk) {
      QFont::removeSubstitutions(name);
      QFont::insertSubstitutions(name, cjk);
    }
  }
}

QFont songti(int weight, int height) {
  map_cjk_fonts();
  QFont f(QStringLiteral("宋体"));
  f.setPixelSize(height);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QString from_ansi(std::string_view ansi) { return QString::fromStdU16String(ansi_to_wide(ansi)); }

QString shown_name(std::string_view ansi) { return QString::fromStdU16String(display_name(ansi)); }

Skin::Skin(QWidget& self, const QString& title, int width, int height, int picture_id, bool stretch,
           Placement placement)
    : self_(self), picture_id_(picture_id), stretch_(stretch) {
  self.setWindowTitle(title);
  self.setFixedSize(width, height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area =
        placement == Placement::kScreen ? screen->geometry() : screen->availableGeometry();
    self.move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  }
}

void Skin::add_click(const Area& area, std::function<void()> action) {
  clicks_.push_back({area, std::move(action)});
}

void Skin::set_alpha(int alpha) { self_.setWindowOpacity(alpha / 255.0); }

void Skin::set_picture(int id) {
  picture_id_ = id;
  self_.update();
}

bool Skin::click_at(QPoint pos) {
  for (const Click& c : clicks_) {
    if (c.area.contains(pos.x(), pos.y())) {
      // The action may close or delete this window; copy it first.
      auto action = c.action;
      action();
      return true;
    }
  }
  return false;
}

void Skin::paint_skin() {
  QPainter p(&self_);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPixmap background;
  if (picture_id_ != 0 && load_png_resource(background, picture_id_)) {
    if (stretch_) {
      p.drawPixmap(self_.rect(), background);
    } else {
      p.drawPixmap(0, 0, background);
    }
  }
  paint_over(p);
}

void Skin::press(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !draggable_) return;
  dragging_ = true;
  drag_offset_ = e->globalPosition().toPoint() - self_.pos();
}

void Skin::drag(QMouseEvent* e) {
  if (dragging_ && (e->buttons() & Qt::LeftButton))
    self_.move(e->globalPosition().toPoint() - drag_offset_);
}

void Skin::release(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  dragging_ = false;
  click_at(e->position().toPoint());
}

SkinnedWindow::SkinnedWindow(const QString& title, int width, int height, int picture_id,
                             bool stretch, Placement placement)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      Skin(*this, title, width, height, picture_id, stretch, placement) {}

SkinnedDialog::SkinnedDialog(QWidget* parent, const QString& title, int width, int height,
                             int picture_id, bool stretch, Placement placement)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      Skin(*this, title, width, height, picture_id, stretch, placement) {}

}  // namespace mirvo::ui
