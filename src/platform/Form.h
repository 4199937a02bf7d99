#pragma once
// A top-level window with the life-cycle events of the toolkit the program was designed on:
// created, shown, activated, close requested, destroyed. Each handler runs behind the
// application's default handler (TApplication::Protect), so a failure shows its box and the window
// stays.
#include <map>
#include <string>
#include <vector>

#include "platform/Controls.h"

enum class TCloseAction { caNone, caFree };

// The buttons of a form's title bar, combined with |. The system menu brings the close box with it.
enum TBorderIcons : int {
    biSystemMenu = 0x1,
    biMinimize = 0x2,
    biMaximize = 0x4,
};

// The typeface of a form and of every control on it: the first of Names that the system has, else
// its own sans-serif face; PixelSize is the height of its characters in pixels.
struct TFont {
    std::vector<std::string> Names;
    int PixelSize = 11;
};

// The system's side that delivers a form's events to it.
class TFormEvents;

// A form is painted in the system's face colour (its buttons' colour), as a dialog is.
class TForm : public TControl {
public:
    TForm();
    ~TForm() override;

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    void SetBorderIcons(int icons);
    void SetFont(const TFont& font);
    // Sets the client area, which the user cannot resize, and centres the window on the primary screen.
    void SetClientSizeCentred(int width, int height);
    // Tab moves through these controls in this order (and Shift+Tab back).
    void SetTabOrder(const std::vector<TControl*>& order);

    void Show();
    void Hide();
    bool Visible() const;
    // A close request, as the close box, Alt+F4 or the system menu make it: FormClose decides.
    void Close();

    // The parts of a form that are no control (its HTTP client, say) go by a name of their own too,
    // so that whoever looks at the form (a test) finds each of them as it finds a control.
    void AddComponent(const std::string& name, void* component) { FComponents[name] = component; }
    // The component added under name, or null.
    void* FindComponent(const std::string& name) const {
        const auto found = FComponents.find(name);
        return found == FComponents.end() ? nullptr : found->second;
    }

protected:
    // Called when the window is shown by the program (Show), before it is painted; a window restored
    // by the user (from the task bar, say) does not call it.
    virtual void FormShow() {}
    // Called once per window, after it has been shown and painted for the first time: the moment the
    // window becomes the application's active form. Focus given by a window manager plays no part,
    // so it happens as well on a bare X server or the offscreen platform. It is started from a timer
    // of the event loop, never from inside the delivery of other queued work: a handler that runs
    // nested event loops for minutes (the update run) would otherwise hold back a repaint queued just
    // before it (a window manager's activation of the window, say), and the window would show its
    // first frame until the pointer moved over it.
    virtual void FormActivate() {}
    // Called for every close request (close box, Alt+F4, system menu, Close()). Any action but
    // caNone ends the application (TApplication::Terminate); the window stays on screen until the
    // event loop has ended. A handler that fails keeps the window, as caNone does.
    virtual void FormClose(TCloseAction& action) { (void)action; }

private:
    friend class TFormEvents;
    std::map<std::string, void*> FComponents;
};
