// Draws every skin picture of the desktop UI into <out_dir>/<id>.png. The
// pictures in resources/png are this program's output; run the `skins` build
// target after changing a drawing.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QTransform>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "ui/layouts.h"

using namespace mirvo::ui;

namespace {

// main compares this name with the family Qt resolves and stops on a difference, because Qt would
// otherwise substitute another font without an error and the pictures would change.
const QString kFontFamily = QStringLiteral("WenQuanYi Micro Hei");

const QColor kBannerTop(0x22, 0x66, 0x7c);
const QColor kBannerBottom(0x15, 0x42, 0x55);
const QColor kAccent(0x2f, 0xae, 0x68);
const QColor kAccentDark(0x25, 0x93, 0x57);
const QColor kBody(246, 246, 246);
const QColor kBorder(0xcf, 0xd8, 0xdd);
const QColor kInk(0x33, 0x3a, 0x40);
const QColor kMuted(0x86, 0x90, 0x98);
const QColor kLink(0x2a, 0x84, 0xd2);
const QColor kMint(155, 218, 170);
const QColor kWarn(0xf0, 0xa0, 0x30);
const QColor kAlert(0xd6, 0x4b, 0x45);

QFont font(int px, bool bold = false) {
  QFont f(kFontFamily);
  // A size in pixels, not points, keeps the text the same whatever resolution the paint device
  // reports.
  f.setPixelSize(px);
  f.setBold(bold);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

// The two overloads turn both layout shapes into a QRectF, so the drawings take their positions
// from ui/layouts.h; after a layout change the pictures have to be drawn again to match.
QRectF rect(const Area& a) { return QRectF(a.x.lo, a.y.lo, a.x.size(), a.y.size()); }
QRectF rect(const Box& b) { return QRectF(b.x, b.y, b.w, b.h); }

void text(QPainter& p, const QRectF& r, const QString& s, int px, const QColor& c,
          int flags = Qt::AlignCenter, bool bold = false) {
  // Font and pen are put back at the end, so a caller can go on drawing with the pen it had set.
  p.save();
  p.setFont(font(px, bold));
  p.setPen(c);
  p.drawText(r, flags, s);
  p.restore();
}

// The dark band behind titles, with two soft circles for depth.
void banner(QPainter& p, const QRectF& r, bool circles = true) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, kBannerTop);
  g.setColorAt(1, kBannerBottom);
  p.fillRect(r, g);
  // The early return stands before the save below, so every save still meets its restore.
  if (!circles) return;
  p.save();
  // The circles reach well outside the band, so they are clipped to it. For a band 124 high the
  // second one has its centre 24.8 below the bottom edge and a radius of 74.4: only its top 49.6
  // pixels show.
  p.setClipRect(r);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 14));
  p.drawEllipse(QPointF(r.right() - r.height() * 0.35, r.top() + r.height() * 0.1),
                r.height() * 0.9, r.height() * 0.9);
  p.setBrush(QColor(255, 255, 255, 10));
  p.drawEllipse(QPointF(r.right() - r.height() * 1.25, r.bottom() + r.height() * 0.2),
                r.height() * 0.6, r.height() * 0.6);
  p.restore();
}

void glyph_minimise(QPainter& p, const Area& a, const QColor& c = Qt::white) {
  QPointF m = rect(a).center();
  p.save();
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(m.x() - 5.5, m.y() + 0.5), QPointF(m.x() + 5.5, m.y() + 0.5));
  p.restore();
}

void glyph_close(QPainter& p, const Area& a, const QColor& c = Qt::white) {
  // The stroke is placed from the centre of the button's area, so it stays centred if the layout
  // changes the size of that area.
  QPointF m = rect(a).center();
  p.save();
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(m + QPointF(-5, -5), m + QPointF(5, 5));
  p.drawLine(m + QPointF(-5, 5), m + QPointF(5, -5));
  p.restore();
}

void button(QPainter& p, const QRectF& r, const QString& s, bool primary, int px = 14) {
  p.save();
  QPainterPath path;
  // A pen 1 pixel wide covers half a pixel on each side of its path. Moving the path in by 0.5
  // makes the border fill whole pixels inside `r`; on the edge itself it would blur over two
  // pixels and stick out.
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  if (primary) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, kAccent);
    g.setColorAt(1, kAccentDark);
    p.fillPath(path, g);
  } else {
    p.fillPath(path, Qt::white);
    p.setPen(QPen(kBorder, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
  p.restore();
  // The caption is drawn after the restore and over the fill; `primary` also selects the bold font
  // here.
  text(p, r, s, px, primary ? Qt::white : kInk, Qt::AlignCenter, primary);
}

// A white field with a thin border around an edit box.
void field(QPainter& p, const QRectF& r) {
  p.save();
  QPainterPath path;
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
  p.fillPath(path, Qt::white);
  p.setPen(QPen(kBorder, 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  p.restore();
}

// The product mark: a white rounded tile holding a chat bubble with three dots.
void logo(QPainter& p, const QPointF& at, qreal size) {
  p.save();
  QPainterPath tile;
  tile.addRoundedRect(QRectF(at, QSizeF(size, size)), size * 0.24, size * 0.24);
  p.fillPath(tile, Qt::white);
  // All parts are measured in tenths of the tile, so the mark scales as one. At size 46 a unit is
  // 4.6 and the bubble is 27.6 by 20.24.
  const qreal u = size / 10;
  QRectF bubble(at.x() + 2 * u, at.y() + 2.4 * u, 6 * u, 4.4 * u);
  QPainterPath b;
  b.addRoundedRect(bubble, 1.4 * u, 1.4 * u);
  QPolygonF tail;
  tail << QPointF(bubble.left() + 1.4 * u, bubble.bottom() - 0.2)
       << QPointF(bubble.left() + 1.0 * u, bubble.bottom() + 1.6 * u)
       << QPointF(bubble.left() + 2.8 * u, bubble.bottom() - 0.2);
  b.addPolygon(tail);
  b.setFillRule(Qt::WindingFill);
  p.fillPath(b, kBannerTop);
  p.setPen(Qt::NoPen);
  p.setBrush(kMint);
  // The dots sit 1.6, 3.0 and 4.4 units from the bubble's left edge, which centres the middle one
  // in its 6 units.
  for (int i = 0; i < 3; ++i)
    p.drawEllipse(QPointF(bubble.left() + (1.6 + 1.4 * i) * u, bubble.center().y()), 0.55 * u,
                  0.55 * u);
  p.restore();
}

void outline(QPainter& p, int w, int h, const QColor& c) {
  p.save();
  p.setPen(QPen(c, 1));
  p.setBrush(Qt::NoBrush);
  // Uses up the outermost pixel on each side: at w = 93 the lines run at 0.5 and 92.5 and cover
  // columns 0 and 92. Callers draw the outline last, since the banner reaches the edges and would
  // paint over it.
  p.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));
  p.restore();
}

QImage canvas(int w, int h, const QColor& fill) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it must be filled before anything is blended onto
  // it. The format has an alpha channel, which the pictures with a transparent fill need.
  img.fill(fill);
  return img;
}

// Render hints belong to one painter, so each picture calls this right after creating its own;
// without it shapes would have jagged edges.
void begin(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// ---- sign-in window ------------------------------------------------------------

QImage sign_in_picture() {
  using namespace sign_in;
  QImage img = canvas(kWidth, kHeight, Qt::white);
  QPainter p(&img);
  begin(p);
  banner(p, QRectF(0, 0, kWidth, 124));
  logo(p, QPointF(26, 34), 46);
  text(p, QRectF(84, 32, 220, 28), QStringLiteral("Mirvo客服助手"), 22, Qt::white,
       Qt::AlignLeft | Qt::AlignVCenter, true);
  text(p, QRectF(85, 62, 220, 20), QStringLiteral("微信版 · 智能客服机器人"), 13,
       QColor(255, 255, 255, 200), Qt::AlignLeft | Qt::AlignVCenter);
  glyph_minimise(p, kMinimise);
  glyph_close(p, kClose);

  const struct {
    Box box;
    const char16_t* label;
  } rows[] = {{kSite, u"站点名称"}, {kAccount, u"客服账号"}, {kPassword, u"密码"}};
  for (const auto& r : rows) {
    // The field is 28 high around the middle of the edit box, whatever the height of the box: an
    // edit 20 high gets 4 pixels of white above and below.
    const qreal cy = r.box.y + r.box.h / 2.0;
    field(p, QRectF(r.box.x - 6, cy - 14, r.box.w + 12, 28));
    text(p, QRectF(20, cy - 10, 86, 20), QString::fromUtf16(r.label), 13, kInk,
         Qt::AlignRight | Qt::AlignVCenter);
  }
  button(p, rect(kSignIn), QStringLiteral("登录"), true);
  QRectF reg = rect(kRegister);
  // The link takes the button's height, so its text is centred over the same height as the
  // button's caption.
  reg.setHeight(rect(kSignIn).height());
  // text() offers no underline, so the link sets its own font and pen on the painter.
  QFont f = font(13);
  f.setUnderline(true);
  p.setFont(f);
  p.setPen(kLink);
  p.drawText(reg, Qt::AlignCenter, QStringLiteral("马上注册"));
  outline(p, kWidth, kHeight, kBorder);
  return img;
}

// ---- QR login window -----------------------------------------------------------

// Drawn in window coordinates: the window stretches the picture over 412 x 374.
QImage qr_login_picture() {
  using namespace qr_login;
  // The canvas has the size of the sign-in window's picture, not of this window; the scale below
  // maps this window's coordinates onto it.
  QImage img = canvas(sign_in::kWidth, sign_in::kHeight, kBody);
  QPainter p(&img);
  begin(p);
  // A point at this window's kWidth lands on the canvas's right edge. The casts keep the quotient
  // from being cut to a whole number if the sizes are integers.
  p.scale(double(sign_in::kWidth) / kWidth, double(sign_in::kHeight) / kHeight);
  banner(p, QRectF(0, 0, kWidth, 92));
  logo(p, QPointF(24, 24), 44);
  text(p, QRectF(80, 22, 240, 26), QStringLiteral("Mirvo客服助手"), 21, Qt::white,
       Qt::AlignLeft | Qt::AlignVCenter, true);
  text(p, QRectF(81, 50, 240, 20), QStringLiteral("微信登录"), 13, QColor(255, 255, 255, 200),
       Qt::AlignLeft | Qt::AlignVCenter);
  glyph_minimise(p, kMinimise);
  glyph_close(p, kClose);

  // Scan hint with a small scan-frame mark before it.
  const QString hint = QStringLiteral("使用微信扫一扫扫描二维码");
  QFont hf = font(15);
  const qreal tw = QFontMetricsF(hf).horizontalAdvance(hint);
  // Mark, gap and hint are centred as one group; 24 is the 16 of the mark and a gap of 8. With a
  // window 412 wide and a hint of 188, the mark starts at 100 and the text runs from 124 to 312,
  // which leaves 100 on the right.
  const qreal x0 = (kWidth - tw - 24) / 2;
  p.save();
  p.setPen(QPen(kAccent, 1.8, Qt::SolidLine, Qt::RoundCap));
  const QRectF mark(x0, 108, 16, 16);
  const qreal c = 5;
  // Each corner of the scan frame is one polyline of three points, so the pen joins the two arms
  // at the corner; the line after them crosses the middle, 2 pixels short of each side.
  p.drawPolyline(
      QPolygonF{mark.topLeft() + QPointF(0, c), mark.topLeft(), mark.topLeft() + QPointF(c, 0)});
  p.drawPolyline(QPolygonF{mark.topRight() + QPointF(-c, 0), mark.topRight(),
                           mark.topRight() + QPointF(0, c)});
  p.drawPolyline(QPolygonF{mark.bottomLeft() + QPointF(0, -c), mark.bottomLeft(),
                           mark.bottomLeft() + QPointF(c, 0)});
  p.drawPolyline(QPolygonF{mark.bottomRight() + QPointF(-c, 0), mark.bottomRight(),
                           mark.bottomRight() + QPointF(0, -c)});
  p.drawLine(QPointF(mark.left() + 2, mark.center().y()),
             QPointF(mark.right() - 2, mark.center().y()));
  p.restore();
  // The 4 extra pixels of width keep rounding in the measured width from cutting off the last
  // character.
  text(p, QRectF(x0 + 24, 104, tw + 4, 24), hint, 15, kInk, Qt::AlignLeft | Qt::AlignVCenter);

  // The blank card the code is drawn into.
  const QRectF code = rect(kCode);
  QPainterPath card;
  // The card reaches 10 pixels past the code area on each side, so a white margin stays around the
  // code when it fills that area.
  card.addRoundedRect(code.adjusted(-10, -10, 10, 10), 6, 6);
  p.fillPath(card, Qt::white);
  p.setPen(QPen(kBorder, 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(card);
  text(p, QRectF(0, code.bottom() + 18, kWidth, 20), QStringLiteral("扫描后请在手机上确认登录"), 12,
       kMuted);
  // The outline is given in pixels of the image. Under the scale it would miss the edges, and its
  // line would no longer be 1 pixel wide.
  p.resetTransform();
  outline(p, img.width(), img.height(), kBorder);
  return img;
}

// ---- progress window -----------------------------------------------------------

void spinner(QPainter& p, const QPointF& c, const QColor& col) {
  p.save();
  for (int i = 0; i < 8; ++i) {
    QColor dot = col;
    // The dots fade in from a quarter to full opacity: i = 0 gives 0.25, i = 3 about 0.57 and i =
    // 7 gives 1.
    dot.setAlphaF(0.25 + 0.75 * i / 7.0);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    // Steps of 45 degrees from the right-hand side; y grows downwards, so they run clockwise and
    // the brightest dot ends at the upper right.
    const double a = i * M_PI / 4;
    p.drawEllipse(c + QPointF(9 * std::cos(a), 9 * std::sin(a)), 2.2, 2.2);
  }
  p.restore();
}

QImage progress_picture(const QString& caption, int kind) {
  // A transparent canvas leaves the corners outside the rounded body see-through.
  QImage img = canvas(progress::kPictureWidth, progress::kHeight, Qt::transparent);
  QPainter p(&img);
  begin(p);
  QPainterPath body;
  body.addRoundedRect(QRectF(0, 0, img.width(), img.height()), 8, 8);
  QLinearGradient g(0, 0, 0, img.height());
  g.setColorAt(0, QColor(0x1b, 0x4d, 0x60));
  g.setColorAt(1, QColor(0x10, 0x33, 0x42));
  p.fillPath(body, g);
  const QPointF icon(30, 27);
  // Kind 2 draws a warning disc; otherwise a spinner is drawn, light blue for 0 and mint for the
  // rest. The disc and the spinner share a centre and nearly the same radius, 11 and 11.2, so the
  // caption starts at the same place for all.
  if (kind == 2) {
    p.setPen(Qt::NoPen);
    p.setBrush(kWarn);
    p.drawEllipse(icon, 11, 11);
    text(p, QRectF(icon.x() - 11, icon.y() - 12, 22, 24), QStringLiteral("!"), 16, Qt::white,
         Qt::AlignCenter, true);
  } else {
    spinner(p, icon, kind == 0 ? QColor(0x8f, 0xd3, 0xe6) : kMint);
  }
  text(p, QRectF(52, 0, img.width() - 58, img.height()), caption, 15, Qt::white,
       Qt::AlignLeft | Qt::AlignVCenter);
  return img;
}

// ---- main window ---------------------------------------------------------------

void stroke(QPainter& p, qreal w = 1.8) {
  // Pen and brush stay changed after the call. The icons rely on that, and main_picture puts a
  // save and restore around each icon.
  p.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
}

void icon_pause(QPainter& p, QPointF c) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // Two bars 5 wide, from -7 to -2 and from 2 to 7, leave a gap of 4 around the centre.
  p.drawRoundedRect(QRectF(c.x() - 7, c.y() - 10, 5, 20), 1.5, 1.5);
  p.drawRoundedRect(QRectF(c.x() + 2, c.y() - 10, 5, 20), 1.5, 1.5);
}

void icon_play(QPainter& p, QPointF c, const QColor& col) {
  p.setPen(QPen(col, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(col);
  // The triangle spans -6 to 10 around `c`, so its bounding box is centred 2 pixels to the right
  // of it; resume_picture shifts `c` to make up for that.
  p.drawPolygon(QPolygonF{c + QPointF(-6, -10), c + QPointF(10, 0), c + QPointF(-6, 10)});
}

void icon_records(QPainter& p, QPointF c) {
  stroke(p);
  QPainterPath b;
  b.addRoundedRect(QRectF(c.x() - 11, c.y() - 9, 22, 15), 3, 3);
  p.drawPath(b);
  // The bubble's bottom edge lies at 6, and the tail starts and ends on it, so the outlines meet.
  p.drawPolyline(QPolygonF{c + QPointF(-5, 6), c + QPointF(-7, 11), c + QPointF(0, 6)});
  p.drawLine(c + QPointF(-6, -4), c + QPointF(6, -4));
  p.drawLine(c + QPointF(-6, 1), c + QPointF(3, 1));
}

void icon_clock(QPainter& p, QPointF c) {
  stroke(p);
  p.drawEllipse(c, 11, 11);
  p.drawLine(c, c + QPointF(0, -7));
  p.drawLine(c, c + QPointF(5, 3));
}

void icon_gear(QPainter& p, QPointF c) {
  p.save();
  p.translate(c);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  for (int i = 0; i < 8; ++i) {
    // The same tooth is drawn eight times with the painter turned by 45 degrees each time, so the
    // origin has to be at the gear's centre.
    p.drawRoundedRect(QRectF(-2.5, -12, 5, 6), 1, 1);
    p.rotate(45);
  }
  // The translation must be undone first, as the ring is placed by `c` again and would otherwise
  // be shifted twice.
  p.restore();
  stroke(p, 4);
  // A pen 4 wide on radius 6.5 covers radii 4.5 to 8.5. The teeth start at 6, so they run into the
  // ring without a gap, and a hole of radius 4.5 stays open.
  p.drawEllipse(c, 6.5, 6.5);
}

void icon_help(QPainter& p, QPointF c) {
  stroke(p);
  p.drawEllipse(c, 11, 11);
  text(p, QRectF(c.x() - 10, c.y() - 11, 20, 22), QStringLiteral("?"), 15, Qt::white,
       Qt::AlignCenter, true);
}

void icon_robot(QPainter& p, QPointF c) {
  stroke(p);
  p.drawRoundedRect(QRectF(c.x() - 10, c.y() - 6, 20, 15), 4, 4);
  p.drawLine(c + QPointF(0, -6), c + QPointF(0, -10));
  p.drawLine(c + QPointF(-12, 0), c + QPointF(-12, 4));
  p.drawLine(c + QPointF(12, 0), c + QPointF(12, 4));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // The ball spans -13.5 to -9.5 and covers the end of the antenna line at -10.
  p.drawEllipse(c + QPointF(0, -11.5), 2, 2);
  p.drawEllipse(c + QPointF(-4.5, 1), 2, 2);
  p.drawEllipse(c + QPointF(4.5, 1), 2, 2);
}

void icon_idea(QPainter& p, QPointF c) {
  stroke(p);
  QPainterPath bulb;
  bulb.moveTo(c + QPointF(-4, 5));
  // The two curves mirror each other. The control points next to the top lie at its height, which
  // makes the join there smooth; closing the path draws the base of the bulb.
  bulb.cubicTo(c + QPointF(-13, -2), c + QPointF(-8, -13), c + QPointF(0, -13));
  bulb.cubicTo(c + QPointF(8, -13), c + QPointF(13, -2), c + QPointF(4, 5));
  bulb.closeSubpath();
  p.drawPath(bulb);
  p.drawLine(c + QPointF(-4, 8), c + QPointF(4, 8));
  p.drawLine(c + QPointF(-2.5, 11), c + QPointF(2.5, 11));
}

// A tool button of the banner: a white line icon over its caption.
struct Tool {
  qreal centre_x;
  const char16_t* caption;
  // The icons in the tool table share this signature; icon_play takes a colour as well and is
  // called directly by resume_picture.
  void (*icon)(QPainter&, QPointF);
};

// The "停止" button sits where picture 148 ("继续") covers it while paused.
constexpr qreal kPauseCentre = main_window::kResumeX + 20.5;

QImage main_picture() {
  using namespace main_window;
  QImage img = canvas(kWidth, kHeight, Qt::white);
  QPainter p(&img);
  begin(p);
  // Without the circles the band looks the same at every x, so resume_picture, painted with the
  // same height and gradient, can lie over a piece of it without a visible edge.
  banner(p, QRectF(0, 0, kWidth, kBannerHeight), false);
  // Avatar slot: the window draws the account's picture into it.
  p.setPen(QPen(QColor(255, 255, 255, 120), 1));
  p.setBrush(QColor(255, 255, 255, 30));
  // The frame's line covers the ring from 1 to 2 pixels outside the slot, so a picture filling the
  // slot does not paint over it.
  p.drawRoundedRect(rect(kAvatar).adjusted(-1.5, -1.5, 1.5, 1.5), 4, 4);

  const Tool tools[] = {
      {kPauseCentre, u"停止", icon_pause},
      {rect(kRecords).center().x(), u"聊天记录", icon_records},
      {rect(kSchedule).center().x(), u"定时", icon_clock},
      {rect(kSettings).center().x(), u"设置", icon_gear},
      {rect(kHelp).center().x(), u"帮助", icon_help},
      {rect(kTeach).center().x(), u"教机器人", icon_robot},
      {rect(kSuggest).center().x(), u"提建议", icon_idea},
  };
  for (const Tool& t : tools) {
    // The icons change pen and brush, and this keeps one tool's settings from reaching the next.
    p.save();
    t.icon(p, QPointF(t.centre_x, 25));
    p.restore();
    text(p, QRectF(t.centre_x - 30, 44, 60, 18), QString::fromUtf16(t.caption), 12, Qt::white);
  }
  text(p, QRectF(700, 18, 280, 32), QStringLiteral("Mirvo客服助手微信版"), 20, Qt::white,
       Qt::AlignRight | Qt::AlignVCenter, true);
  glyph_minimise(p, kMinimise);
  glyph_close(p, kClose);

  // Tab strip and tool row; the tabs and controls are drawn by the window.
  p.fillRect(QRectF(0, kBannerHeight, kWidth, kListTop - kBannerHeight), kBody);
  // Drawn after the strip's fill, which covers the same row; the line is the last row above the
  // list.
  p.fillRect(QRectF(0, kListTop - 1, kWidth, 1), kBorder);
  text(p, QRectF(kSearchEdit.x - 70, kSearchEdit.y, 64, kSearchEdit.h), QStringLiteral("查找昵称"),
       12, kMuted, Qt::AlignRight | Qt::AlignVCenter);
  // Growing the rectangle by 1 puts the border exactly on the ring of pixels outside the edit box,
  // where the control does not cover it.
  field(p, rect(kSearchEdit).adjusted(-1, -1, 1, 1));
  outline(p, kWidth, kHeight, kBorder);
  return img;
}

QImage tab_picture(bool selected) {
  QImage img = canvas(93, 30, Qt::transparent);
  QPainter p(&img);
  begin(p);
  QPainterPath path;
  // The bottom edge lies at 30.5, below an image 30 high, and the path is left open there, so the
  // border runs along the sides and the top only and the tab has no line at its foot.
  const QRectF r(0.5, 0.5, 92, 30);
  path.moveTo(r.bottomLeft());
  path.lineTo(r.left(), r.top() + 5);
  path.quadTo(r.topLeft(), r.topLeft() + QPointF(5, 0));
  path.lineTo(r.right() - 5, r.top());
  path.quadTo(r.topRight(), r.topRight() + QPointF(0, 5));
  path.lineTo(r.bottomRight());
  if (selected) {
    QLinearGradient g(0, 0, 0, 30);
    g.setColorAt(0, kBannerTop);
    g.setColorAt(1, kBannerBottom);
    p.fillPath(path, g);
  } else {
    p.fillPath(path, QColor(0xe8, 0xed, 0xf0));
    p.setPen(QPen(kBorder, 1));
    // The painter still has its default empty brush, so this adds only the border to the filled
    // shape.
    p.drawPath(path);
  }
  return img;
}

QImage resume_picture() {
  // Half of the 41 pixels is the 20.5 in kPauseCentre, which lines this picture up with the pause
  // button underneath.
  QImage img = canvas(41, main_window::kBannerHeight, Qt::white);
  QPainter p(&img);
  begin(p);
  banner(p, QRectF(0, 0, 41, main_window::kBannerHeight), false);
  // The shift by 2 centres the triangle's bounding box: it spans 12.5 to 28.5, with its middle at
  // 20.5.
  icon_play(p, QPointF(20.5 - 2, 25), kMint);
  text(p, QRectF(0, 44, 41, 18), QStringLiteral("继续"), 12, kMint, Qt::AlignCenter, true);
  return img;
}

// ---- send window, record viewer, exit confirmation ------------------------------

QImage send_picture() {
  using namespace send_window;
  QImage img = canvas(kWidth, kHeight, kBody);
  QPainter p(&img);
  begin(p);
  banner(p, QRectF(0, 0, kWidth, 38));
  glyph_close(p, kClose);
  field(p, rect(kText).adjusted(-2, -2, 2, 2));
  button(p, QRectF(kSend.x.lo + 1, kSend.y.lo, kSend.x.size() - 2, kSend.y.size()),
         QStringLiteral("确定"), true);
  outline(p, kWidth, kHeight, kBorder);
  return img;
}

QImage record_banner_picture() {
  using namespace record_viewer;
  QImage img = canvas(kWidth, kBannerHeight, Qt::white);
  QPainter p(&img);
  begin(p);
  banner(p, QRectF(0, 0, kWidth, kBannerHeight));
  logo(p, QPointF(18, 14), 40);
  text(p, QRectF(70, 14, 300, 40), QStringLiteral("聊天记录"), 20, Qt::white,
       Qt::AlignLeft | Qt::AlignVCenter, true);
  // The cross keeps the horizontal range of kClose but is centred in a vertical range given here,
  // so a change to kClose.y does not move it.
  glyph_close(p, Area{kClose.x, closed(1, 23)});
  return img;
}

QImage exit_confirm_picture() {
  using namespace exit_confirm;
  QImage img = canvas(kWidth, kHeight, kBody);
  QPainter p(&img);
  begin(p);
  banner(p, QRectF(0, 0, kWidth, 34));
  text(p, QRectF(14, 0, 200, 34), QStringLiteral("提示"), 14, Qt::white,
       Qt::AlignLeft | Qt::AlignVCenter, true);
  glyph_close(p, Area{kClose.x, closed(1, 27)});
  const QString q = QStringLiteral("你确定要退出吗？");
  const qreal tw = QFontMetricsF(font(17)).horizontalAdvance(q);
  // Disc, gap and question are centred as one group: 34 is the disc's 24 and a gap of 10, so the
  // text starts at x0 + 34.
  const qreal x0 = (kWidth - tw - 34) / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(kWarn);
  p.drawEllipse(QPointF(x0 + 12, 104), 12, 12);
  text(p, QRectF(x0, 92, 24, 24), QStringLiteral("?"), 16, Qt::white, Qt::AlignCenter, true);
  text(p, QRectF(x0 + 34, 90, tw + 4, 28), q, 17, kInk, Qt::AlignLeft | Qt::AlignVCenter);
  text(p, QRectF(0, 124, kWidth, 20), QStringLiteral("退出后机器人将停止自动回复"), 12, kMuted);
  button(p, rect(kOk), QStringLiteral("确定"), true);
  button(p, rect(kCancel), QStringLiteral("取消"), false);
  outline(p, kWidth, kHeight, kBorder);
  return img;
}

// ---- settings windows ----------------------------------------------------------

QImage behaviour_settings_picture() {
  using namespace behaviour_settings;
  QImage img = canvas(kWidth, kHeight, kBody);
  QPainter p(&img);
  begin(p);
  banner(p, QRectF(0, 0, kWidth, 40));
  text(p, QRectF(16, 0, 200, 40), QStringLiteral("基本设置"), 15, Qt::white,
       Qt::AlignLeft | Qt::AlignVCenter, true);
  p.fillRect(QRectF(20, 238, kWidth - 40, 1), kBorder);
  button(p, rect(kOk), QStringLiteral("确定"), true);
  outline(p, kWidth, kHeight, kBorder);
  return img;
}

void switch_picture(QPainter& p, const QRectF& r, bool on) {
  QPainterPath pill;
  // The corner radius is half the pill's own height after the inset of 1, which makes both ends
  // half circles.
  pill.addRoundedRect(r.adjusted(1, 1, -1, -1), (r.height() - 2) / 2, (r.height() - 2) / 2);
  p.fillPath(pill, on ? kAccent : QColor(0xc4, 0xcb, 0xd0));
  const qreal d = r.height() - 6;
  // The knob keeps 3 pixels from the edges. In a switch 50 wide and 24 high it is 18 across and
  // starts at 3 when off and at 50 - 3 - 18 = 29 when on.
  const qreal kx = on ? r.right() - 3 - d : r.left() + 3;
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(kx, r.top() + 3, d, d));
}

QImage working_hours_picture() {
  using namespace working_hours;
  QImage img = canvas(kWidth, kHeight, kBody);
  QPainter p(&img);
  begin(p);
  banner(p, QRectF(0, 0, kWidth, 34));
  text(p, QRectF(16, 0, 200, 34), QStringLiteral("定时设置"), 15, Qt::white,
       Qt::AlignLeft | Qt::AlignVCenter, true);
  glyph_close(p, kClose);
  // The window's picture holds the switch turned on; switch_off_picture has the same size and pill
  // shape, so it lines up with this one at the same position.
  switch_picture(p, QRectF(kSwitchX, kSwitchY, kSwitchW, kSwitchH), true);
  text(p, QRectF(kSwitchX + kSwitchW + 10, kSwitchY, 200, kSwitchH),
       QStringLiteral("定时启动/停止机器人聊天"), 13, kInk, Qt::AlignLeft | Qt::AlignVCenter);
  text(p, QRectF(20, 96, kWidth - 40, 24),
       QStringLiteral("每天到开始时间恢复自动回复，到停止时间暂停"), 12, kMuted);
  const struct {
    const Box* edits;
    const char16_t* label;
  } rows[] = {{kStartEdits, u"开始时间"}, {kStopEdits, u"停止时间"}};
  // In the order of the three edit boxes of a row, as both are indexed by the same `i`.
  const char16_t* units[] = {u"时", u"分", u"秒"};
  for (const auto& row : rows) {
    const Box& first = row.edits[0];
    // The label starts at 20 and is first.x - 28 wide, so it ends 8 pixels before the first edit
    // box.
    text(p, QRectF(20, first.y, first.x - 28, first.h), QString::fromUtf16(row.label), 13, kInk,
         Qt::AlignRight | Qt::AlignVCenter);
    for (int i = 0; i < 3; ++i) {
      const Box& e = row.edits[i];
      field(p, rect(e).adjusted(-2, -2, 2, 2));
      text(p, QRectF(e.x + e.w + 5, e.y, 22, e.h), QString::fromUtf16(units[i]), 13, kInk,
           Qt::AlignLeft | Qt::AlignVCenter);
    }
  }
  p.fillRect(QRectF(20, 236, kWidth - 40, 1), kBorder);
  // The button is painted 4 pixels smaller on each side than its rectangle in the layout.
  button(p, rect(kOk).adjusted(4, 4, -4, -4), QStringLiteral("确定"), true);
  button(p, rect(kCancel).adjusted(4, 4, -4, -4), QStringLiteral("取消"), false);
  outline(p, kWidth, kHeight, kBorder);
  return img;
}

QImage switch_off_picture() {
  using namespace working_hours;
  QImage img = canvas(kSwitchW, kSwitchH, Qt::transparent);
  QPainter p(&img);
  begin(p);
  switch_picture(p, QRectF(0, 0, kSwitchW, kSwitchH), false);
  return img;
}

// ---- default avatar ------------------------------------------------------------

// "bear.bmp", the head image every contact row starts with: a bear's face on
// white (the lists take white as transparent).
QImage bear_picture() {
  QImage img = canvas(48, 48, Qt::white);
  QPainter p(&img);
  begin(p);
  const QColor fur(0xb0, 0x7a, 0x4f), inner(0xe8, 0xc9, 0xa4), dark(0x3b, 0x2a, 0x22);
  p.setPen(Qt::NoPen);
  p.setBrush(fur);
  // Later shapes cover earlier ones, so the order matters: ears, then the head over their inner
  // edges, then the muzzle, and the eyes and nose on top.
  p.drawEllipse(QPointF(11, 11), 8, 8);
  p.drawEllipse(QPointF(37, 11), 8, 8);
  p.setBrush(inner);
  p.drawEllipse(QPointF(11, 11), 4.2, 4.2);
  p.drawEllipse(QPointF(37, 11), 4.2, 4.2);
  p.setBrush(fur);
  p.drawEllipse(QPointF(24, 26), 19, 18);
  p.setBrush(inner);
  p.drawEllipse(QPointF(24, 32.5), 9.5, 7.5);
  p.setBrush(dark);
  p.drawEllipse(QPointF(17, 22), 2.4, 2.6);
  p.drawEllipse(QPointF(31, 22), 2.4, 2.6);
  p.drawEllipse(QPointF(24, 29.5), 3.4, 2.4);
  p.setPen(QPen(dark, 1.4, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(24, 31.5), QPointF(24, 34.5));
  // drawArc counts in sixteenths of a degree, counter-clockwise from the right: 200 to 340 degrees
  // passes through the bottom at 270 and gives a smile.
  p.drawArc(QRectF(19.5, 31, 9, 6), 200 * 16, 140 * 16);
  return img;
}

// The program's icon (packaging/mirvo-robot.svg, as a picture for the window
// and for desktops without an SVG loader): a speech bubble with a robot's eyes
// and antenna on a blue square, 256 px.
QImage icon_picture() {
  QImage img = canvas(256, 256, Qt::transparent);
  QPainter p(&img);
  begin(p);
  p.scale(2, 2);  // drawn on the SVG's 128-unit grid
  const QColor blue(0x1e, 0x88, 0xe5);
  p.setPen(Qt::NoPen);
  p.setBrush(blue);
  p.drawRoundedRect(QRectF(4, 4, 120, 120), 24, 24);
  p.setBrush(Qt::white);
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(18, 40, 92, 54), 10, 10);
  QPainterPath tail;
  tail.moveTo(44, 93);
  tail.lineTo(62, 93);
  tail.lineTo(44, 108);
  tail.closeSubpath();
  p.drawPath(bubble.united(tail));
  p.drawRoundedRect(QRectF(60, 22, 8, 18), 4, 4);
  p.setBrush(blue);
  p.drawEllipse(QPointF(48, 67), 7, 7);
  p.drawEllipse(QPointF(80, 67), 7, 7);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  if (QFontInfo(font(12)).family() != kFontFamily) {
    std::fprintf(stderr, "the CJK font \"%s\" is not installed\n", qPrintable(kFontFamily));
    return 1;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  const std::vector<std::pair<int, std::function<QImage()>>> pictures = {
      {pic::kSignIn, sign_in_picture},
      {pic::kQrLogin, qr_login_picture},
      {pic::kProgressConnect, [] { return progress_picture(QStringLiteral("正在连接..."), 0); }},
      {pic::kProgressLogging, [] { return progress_picture(QStringLiteral("正在登录..."), 1); }},
      {pic::kProgressTimeout,
       [] { return progress_picture(QStringLiteral("登录超时，请重新登录!"), 2); }},
      {pic::kMain, main_picture},
      {pic::kTabSelected, [] { return tab_picture(true); }},
      {pic::kTabNormal, [] { return tab_picture(false); }},
      {pic::kResume, resume_picture},
      {pic::kSend, send_picture},
      {pic::kRecordBanner, record_banner_picture},
      {pic::kExitConfirm, exit_confirm_picture},
      {pic::kBehaviourSettings, behaviour_settings_picture},
      {pic::kWorkingHours, working_hours_picture},
      {pic::kSwitchOff, switch_off_picture},
  };
  for (const auto& [id, draw] : pictures) {
    const QString path = out.filePath(QString::number(id) + ".png");
    if (!draw().save(path, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  const QString icon = out.filePath(QStringLiteral("mirvo-robot.png"));
  if (!icon_picture().save(icon, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(icon));
    return 1;
  }
  // The default head image is a plain file the program also finds in its
  // working directory.
  const QString bear = out.filePath(QStringLiteral("bear.bmp"));
  if (!bear_picture().convertToFormat(QImage::Format_RGB888).save(bear, "BMP")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(bear));
    return 1;
  }
  return 0;
}
