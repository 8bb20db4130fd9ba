#pragma once
// The picture skin shared by the program's own windows: a frameless window of
// fixed size that paints a PNG resource, is dragged by the left button and
// resolves clicks by fixed areas in the order they were added.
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
// its Latin name) to the CJK font the set-up installs, so Chinese never shows
// as boxes. Idempotent.
void map_cjk_fonts();
// The windows' "宋体" with a weight (100-900) and a character cell height in pixels.
QFont songti(int weight, int height);

// Local-code-page text for a widget.
QString from_ansi(std::string_view ansi);
// A name from the tables as a person reads it (display_name): emoji markup as
// characters, one line. For every list, heading and box that shows a name.
QString shown_name(std::string_view ansi);

enum class Placement { kScreen, kWorkArea };

// The skin itself, whichever widget class wears it (a plain window or a modal
// dialog): the widget's event handlers forward to it.
class Skin {
 public:
  Skin(const Skin&) = delete;
  Skin& operator=(const Skin&) = delete;

  // Areas are tested in the order added; the first that holds the release decides.
  void add_click(const Area& area, std::function<void()> action);
  void set_draggable(bool on) { draggable_ = on; }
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
  // at its own size at the top-left corner.
  Skin(QWidget& self, const QString& title, int width, int height, int picture_id, bool stretch,
       Placement placement);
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
  bool draggable_ = true;
  bool dragging_ = false;
  QPoint drag_offset_;
  std::vector<Click> clicks_;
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
