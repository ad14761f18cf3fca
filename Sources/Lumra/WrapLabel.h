// A label for texts of any length, such as a console's name (up to 63 bytes, with or without
// blanks) or a message carrying it: its plain text wraps at word boundaries and, where one word
// is longer than a line, inside that word, so at any width down to a few letters the whole text
// shows. QLabel wraps at word boundaries only and cuts a longer word. GUI thread.
#pragma once

#include <QLabel>

class QTextLayout;

namespace lumra {

class WrapLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrapLabel(QWidget *parent = nullptr);

    // Its text in one line, or, past its maximum width, wrapped at that width.
    QSize sizeHint() const override;
    // A few letters wide, one line tall.
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // Lays the text out in lines `width` wide (one line when negative); its size.
    QSizeF layOut(QTextLayout &layout, qreal width) const;
    QSize withMargins(QSizeF text) const;
};

}  // namespace lumra
