#pragma once
// wx_send_img: a received picture, fetched by its media id and shown 400
// pixels wide in a plain dialog run with exec().
#include <QDialog>
#include <QImage>
#include <string>

namespace mirvo::ui {

class ImageWindow : public QDialog {
  Q_OBJECT

 public:
  inline static const QString kTitle = QStringLiteral("Mirvo客服助手-图片窗口");
  // Shown in place of a picture that could not be fetched or decoded.
  inline static const QString kLoadFailed = QStringLiteral("图片加载失败");

  explicit ImageWindow(std::string media_id, QWidget* parent = nullptr);

  // Null when nothing was fetched or the bytes were no picture.
  const QImage& picture() const { return picture_; }
  // The client height: the picture's height scaled to 400 pixels of width,
  // or a fixed height when there is no picture.
  static int display_height(const QImage& picture);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QImage picture_;
};

}  // namespace mirvo::ui
