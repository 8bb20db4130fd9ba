#pragma once
// The picture skin shared by the program's own windows: a frameless window of
// fixed size that paints a PNG resource, is dragged by the left button and
// resolves clicks by fixed areas in the order they were added.
#include <QAbstractButton>
#include <QDialog>
#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>
#include <string_view>
#include <vector>

#include "ui/layouts.h"

class QMouseEvent;
class QPainter;

namespace mirvo::ui {

// Loads skin picture `id` (a PNG compiled into the program under ":/PNG/<id>").
// Whatever `picture` held before is dropped first; false when the id is missing.
bool load_png_resource(QPixmap& picture, int id);

// The windows name their font "宋体", which Linux desktops lack: map it (and
// its Latin name) to the Song-style CJK face the set-up installs, with the
// colour emoji face and a sans face behind it, so Chinese and emoji never show
// as boxes. Idempotent.
void map_cjk_fonts();
// The windows' "宋体" with a weight (100-900) and a character cell height in pixels.
QFont songti(int weight, int height);

// The program as the desktop knows it: its desktop entry (mirvo-robot.desktop,
// which names its icon and groups its windows in a task bar) and the icon
// every window shows.
void set_desktop_identity();

// Whether a compositing manager runs on the desktop, so that a window's
// transparent parts show what lies under it (without one they paint black).
bool compositor_running();

// Local-code-page text for a widget.
QString from_ansi(std::string_view ansi);
// A name from the tables as a person reads it (display_name): emoji markup as
// characters, one line. For every list, heading and box that shows a name.
QString shown_name(std::string_view ansi);

enum class Placement { kScreen, kWorkArea };

QRect rect_of(const Box& b);
QRect rect_of(const Area& a);

// How a painted click area presents itself to the keyboard and to assistive
// technology (a screen reader reads the window's controls, not its picture).
enum class AreaRole {
  kButton,
  kTab,    // a page tab; `on` tells whether it is the shown one
  kCheck,  // a switch; `on` tells whether it is on
  kLabel,  // the caption of a real control beside it: no control of its own
};
struct AreaControl {
  AreaControl(QString fixed_name, AreaRole r = AreaRole::kButton,
              std::function<bool()> is_on = nullptr)
      : name([n = std::move(fixed_name)] { return n; }), role(r), on(std::move(is_on)) {}
  AreaControl(std::function<QString()> changing_name)
      : name(std::move(changing_name)), role(AreaRole::kButton) {}
  std::function<QString()> name;
  AreaRole role;
  std::function<bool()> on;
};

// A painted click area as a control: a focusable, see-through child laid over
// the area. The mouse goes through it to the window (drags and the areas'
// order stay the window's); Tab reaches it, a focus mark shows it, Space (and
// Enter, unless the window's own Enter rule holds) acts, and its accessible
// interface gives its name, role and state.
class SkinArea : public QAbstractButton {
  Q_OBJECT

 public:
  SkinArea(QWidget* parent, const Area& area, AreaControl control, bool enter_acts);
  QString name() const { return control_.name(); }
  AreaRole role() const { return control_.role; }
  bool on() const { return control_.on && control_.on(); }
  // After a change of name or state: repaint, tell assistive technology.
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  AreaControl control_;
  bool enter_acts_;
};

// The skin itself, whichever widget class wears it (a plain window or a modal
// dialog): the widget's event handlers forward to it.
class Skin {
 public:
  Skin(const Skin&) = delete;
  Skin& operator=(const Skin&) = delete;

  // Areas are tested in the order added; the first that holds the release
  // decides. Each is a control of its own too (SkinArea), unless a label.
  void add_click(const Area& area, AreaControl control, std::function<void()> action);
  // The area controls, in the order added (labels have none).
  const std::vector<SkinArea*>& area_controls() const { return areas_; }
  // Repaints the area controls after their names or states changed.
  void refresh_areas();
  void set_draggable(bool on) { draggable_ = on; }
  // Before the areas are added: whether Enter acts on the focused area (off
  // where the window's Part gives Enter a meaning of its own).
  void set_enter_acts(bool on) { enter_acts_ = on; }
  // Constant alpha 0-255 of the whole window.
  void set_alpha(int alpha);
  // 0: no background picture.
  void set_picture(int id);
  int picture() const { return picture_id_; }
  // Runs the action of the first area holding `pos` (client coordinates).
  bool click_at(QPoint pos);

 protected:
  // Titles, sizes and places `self`, the widget deriving from this skin.
  // `stretch`: the picture covers the whole client area; otherwise it is drawn
  // at its own size at the top-left corner. `enter_acts`: Enter acts on the
  // focused area (a window whose Part gives Enter a meaning of its own keeps it).
  Skin(QWidget& self, const QString& title, int width, int height, int picture_id, bool stretch,
       Placement placement, bool enter_acts);
  virtual ~Skin() = default;

  // Texts and pictures drawn over the background.
  virtual void paint_over(QPainter&) {}
  void paint_skin();
  void press(QMouseEvent* e);
  void drag(QMouseEvent* e);
  void release(QMouseEvent* e);

 private:
  struct Click {
    Area area;
    std::function<void()> action;
  };
  QWidget& self_;
  int picture_id_;
  bool stretch_;
  bool enter_acts_;
  bool draggable_ = true;
  bool dragging_ = false;
  QPoint drag_offset_;
  std::vector<Click> clicks_;
  std::vector<SkinArea*> areas_;
};

class SkinnedWindow : public QWidget, public Skin {
  Q_OBJECT

 public:
  SkinnedWindow(const QString& title, int width, int height, int picture_id, bool stretch,
                Placement placement);

 protected:
  void paintEvent(QPaintEvent*) override { paint_skin(); }
  void mousePressEvent(QMouseEvent* e) override { press(e); }
  void mouseMoveEvent(QMouseEvent* e) override { drag(e); }
  void mouseReleaseEvent(QMouseEvent* e) override { release(e); }
};

// The same skin on a dialog that its opener runs with exec(); Esc rejects it.
class SkinnedDialog : public QDialog, public Skin {
  Q_OBJECT

 public:
  SkinnedDialog(QWidget* parent, const QString& title, int width, int height, int picture_id,
                bool stretch, Placement placement);

 protected:
  void paintEvent(QPaintEvent*) override { paint_skin(); }
  void mousePressEvent(QMouseEvent* e) override { press(e); }
  void mouseMoveEvent(QMouseEvent* e) override { drag(e); }
  void mouseReleaseEvent(QMouseEvent* e) override { release(e); }
};

}  // namespace mirvo::ui
