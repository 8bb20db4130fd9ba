#pragma once
// The picture skin shared by the program's own windows: a frameless window of
// fixed size that paints a PNG resource, is dragged by the left button and
// resolves clicks by fixed areas in the order they were added.
#include <QFont>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/layouts.h"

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

enum class Placement { kScreen, kWorkArea };

class SkinnedWindow : public QWidget {
  Q_OBJECT

 public:
  // `stretch`: the picture covers the whole client area; otherwise it is drawn
  // at its own size at the top-left corner.
  SkinnedWindow(const QString& title, int width, int height, int picture_id, bool stretch,
                Placement placement);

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
  // Texts and pictures drawn over the background.
  virtual void paint_over(QPainter&) {}
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  struct Click {
    Area area;
    std::function<void()> action;
  };
  int picture_id_;
  bool stretch_;
  bool draggable_ = true;
  bool dragging_ = false;
  QPoint drag_offset_;
  std::vector<Click> clicks_;
};

}  // namespace mirvo::ui
