#include "ui/skin.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <cstdlib>

#include "core/display_text.h"
#include "core/text_util.h"

// Outside any namespace, as Qt's resource initialiser requires; linking this
// call also keeps the pictures in programs that take the library statically.
static void init_skin_resources() { Q_INIT_RESOURCE(skins); }

namespace mirvo::ui {

namespace {
void ensure_resources() {
  static const bool once = (init_skin_resources(), true);
  (void)once;
}
}  // namespace

bool load_png_resource(QPixmap& picture, int id) {
  ensure_resources();
  picture = QPixmap();
  return picture.load(QStringLiteral(":/PNG/%1").arg(id), "PNG");
}

void map_cjk_fonts() {
  // Song-style (Ming) faces first, as the windows were designed with; sans
  // faces for a machine without them; the colour emoji face last, for emoji
  // alone (laying out text in it is dear).
  static const QStringList cjk = {
      QStringLiteral("AR PL UMing CN"),      QStringLiteral("Noto Serif CJK SC"),
      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
      QStringLiteral("Droid Sans Fallback"), QStringLiteral("Noto Color Emoji")};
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

void set_desktop_identity() {
  ensure_resources();
  QGuiApplication::setDesktopFileName(QStringLiteral("mirvo-robot"));
  // The installed theme's icon where there is one, else the program's own.
  QGuiApplication::setWindowIcon(QIcon::fromTheme(
      QStringLiteral("mirvo-robot"), QIcon(QStringLiteral(":/icons/mirvo-robot.png"))));
}

bool compositor_running() {
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QStringLiteral("wayland"))) return true;  // always composited
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  // A compositor owns the selection _NET_WM_CM_S<screen>; the windows open
  // on the display's first screen.
  xcb_connection_t* c = x11->connection();
  const QByteArray name = "_NET_WM_CM_S0";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
  if (!atom) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
  const bool running = owner && owner->owner != XCB_NONE;
  free(owner);
  free(atom);
  return running;
}

QString from_ansi(std::string_view ansi) { return QString::fromStdU16String(ansi_to_wide(ansi)); }

QString shown_name(std::string_view ansi) { return QString::fromStdU16String(display_name(ansi)); }

QRect rect_of(const Box& b) { return QRect(b.x, b.y, b.w, b.h); }
QRect rect_of(const Area& a) { return QRect(a.x.lo, a.y.lo, a.x.size(), a.y.size()); }

namespace {

const QColor kFocusMark(234, 138, 0);

class SkinAreaAccessible : public QAccessibleWidget {
 public:
  explicit SkinAreaAccessible(SkinArea* area)
      : QAccessibleWidget(area, area->role() == AreaRole::kTab     ? QAccessible::PageTab
                                : area->role() == AreaRole::kCheck ? QAccessible::CheckBox
                                                                   : QAccessible::Button) {}
  SkinArea* area() const { return static_cast<SkinArea*>(widget()); }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? area()->name() : QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (area()->role() == AreaRole::kTab) {
      s.selectable = true;
      s.selected = area()->on();
    } else if (area()->role() == AreaRole::kCheck) {
      s.checkable = true;
      s.checked = area()->on();
    }
    return s;
  }
  QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      area()->click();
    } else {
      QAccessibleWidget::doAction(action);
    }
  }
};

QAccessibleInterface* skin_area_accessible(const QString&, QObject* object) {
  if (auto* area = qobject_cast<SkinArea*>(object)) return new SkinAreaAccessible(area);
  return nullptr;
}

}  // namespace

SkinArea::SkinArea(QWidget* parent, const Area& area, AreaControl control, bool enter_acts)
    : QAbstractButton(parent), control_(std::move(control)), enter_acts_(enter_acts) {
  static const bool factory = (QAccessible::installFactory(skin_area_accessible), true);
  (void)factory;
  setGeometry(rect_of(area));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setText(name());
  setAccessibleName(name());
}

void SkinArea::refresh() {
  const QString now = name();
  if (now != text()) {
    setText(now);
    setAccessibleName(now);
  }
  if (role() != AreaRole::kButton) {
    QAccessible::State changed;
    changed.selected = role() == AreaRole::kTab;
    changed.checked = role() == AreaRole::kCheck;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
  update();
}

void SkinArea::paintEvent(QPaintEvent*) {
  // The picture shows the area; only the keyboard's focus is drawn here.
  if (!hasFocus()) return;
  QPainter p(this);
  p.setPen(QPen(kFocusMark, 2, Qt::DashLine));
  p.drawRect(rect().adjusted(1, 1, -1, -1));
}

void SkinArea::keyPressEvent(QKeyEvent* e) {
  if (enter_acts_ && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

Skin::Skin(QWidget& self, const QString& title, int width, int height, int picture_id, bool stretch,
           Placement placement, bool enter_acts)
    : self_(self), picture_id_(picture_id), stretch_(stretch), enter_acts_(enter_acts) {
  self.setWindowTitle(title);
  self.setFixedSize(width, height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area =
        placement == Placement::kScreen ? screen->geometry() : screen->availableGeometry();
    self.move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  }
}

void Skin::add_click(const Area& area, AreaControl control, std::function<void()> action) {
  if (control.role != AreaRole::kLabel) {
    auto* proxy = new SkinArea(&self_, area, std::move(control), enter_acts_);
    // The action may close or delete this window; a copy runs.
    QObject::connect(proxy, &QAbstractButton::clicked, &self_, [action] {
      auto run = action;
      run();
    });
    areas_.push_back(proxy);
  }
  clicks_.push_back({area, std::move(action)});
}

void Skin::refresh_areas() {
  for (SkinArea* a : areas_) a->refresh();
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
      // Leaves the loop at once: after the action, clicks_ may no longer exist.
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
  // Global coordinates, since the window itself moves: grabbed at 530 with its edge at 500, it
  // keeps an offset of 30 and follows a pointer at 600 to 570.
  drag_offset_ = e->globalPosition().toPoint() - self_.pos();
}

void Skin::drag(QMouseEvent* e) {
  if (dragging_ && (e->buttons() & Qt::LeftButton))
    self_.move(e->globalPosition().toPoint() - drag_offset_);
}

void Skin::release(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // Cleared before the lookup, whose action may delete this object.
  dragging_ = false;
  click_at(e->position().toPoint());
}

SkinnedWindow::SkinnedWindow(const QString& title, int width, int height, int picture_id,
                             bool stretch, Placement placement)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      Skin(*this, title, width, height, picture_id, stretch, placement, false) {}

SkinnedDialog::SkinnedDialog(QWidget* parent, const QString& title, int width, int height,
                             int picture_id, bool stretch, Placement placement)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      Skin(*this, title, width, height, picture_id, stretch, placement, true) {}

}  // namespace mirvo::ui
