#pragma once
// A top-level window with the life-cycle events of the toolkit the program was designed on:
// created, shown, activated, close requested, destroyed. Each handler runs behind the
// application's default handler, so a failure shows its box and the window stays.
#include <QTimer>
#include <QWidget>

enum class TCloseAction { caNone, caFree };

class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr);

    // Sets the client area and centres the window on the primary screen.
    void SetClientSizeCentred(int width, int height);

protected:
    // Called when the window is first shown, before it is painted.
    virtual void FormShow() {}
    // Called once per window, after it has been shown and painted for the first time: the moment the
    // window becomes the application's active form. Focus given by a window manager plays no part,
    // so it happens as well on a bare X server or the offscreen platform.
    virtual void FormActivate() {}
    // Called for every close request (close box, Alt+F4, system menu, Close()). Any action but
    // caNone ends the application; the window stays on screen until the event loop has ended.
    virtual void FormClose(TCloseAction& action) { (void)action; }

    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool FActivated = false;
    // Starts FormActivate from a timer of the event loop, never from a queued call: a handler that
    // runs nested event loops for minutes (the update run) must not run inside Qt's delivery of
    // posted events, where a repaint request posted just before it (a window manager's activation
    // of the window, say) is not delivered again, and the window would show its first frame until
    // the pointer moved over it.
    QTimer FActivation;
};
