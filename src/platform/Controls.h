#pragma once
// The controls a window is made of, as every system's side provides them: a control has a name, a
// place in its parent and an enabled state, and it belongs to the control it was added to. The
// controls here are the plain ones: a panel, a picture, a push button and a bevel.
//
// Everything a control shows or is told is UTF-8 text, plain RGB colours and whole pixels; geometry is
// relative to the parent's client area. All of it is used on the window's thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A colour as red, green and blue of 0 to 255.
struct TColor {
    std::uint8_t R = 0;
    std::uint8_t G = 0;
    std::uint8_t B = 0;
    friend bool operator==(const TColor&, const TColor&) = default;
};
inline constexpr TColor clBlack{0, 0, 0};
inline constexpr TColor clWhite{255, 255, 255};

// How text sits in its column or cell.
enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

// This system's own object behind a control (a widget, a window handle). Only the system's side
// and its tests look inside it.
class TNativeControl;

class TControl {
public:
    virtual ~TControl();
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    // The name that tools and tests find the control by (e.g. "btn_Update"): the system's own
    // object carries it.
    const std::string& Name() const { return FName; }
    void SetName(std::string name);

    // Place and size in the parent's client area, in pixels; a form's are set through the form.
    void SetBounds(int left, int top, int width, int height);

    // A disabled control shows so and takes neither clicks nor keys. Controls start enabled.
    bool Enabled() const;
    void SetEnabled(bool enabled);

    // Paints the control now rather than at the next look at the window messages.
    void Repaint();

    // What assistive tools (a screen reader) call the control and say of it, in UTF-8, where its
    // own text says too little or nothing (a list, a gauge, a picture); a button's caption is its
    // name already. Both start empty.
    void SetAccessibleName(const std::string& name);
    void SetAccessibleDescription(const std::string& description);

    // Makes a control of kind T on this one (its parent and owner): it goes when this one goes.
    template <class T, class... Args>
    T* Add(Args&&... args) {
        auto control = std::make_unique<T>(this, std::forward<Args>(args)...);
        T* added = control.get();
        FOwned.push_back(std::move(control));
        return added;
    }

    TControl* Parent() const { return FParent; }
    TNativeControl& Native() const { return *FNative; }
    // Held while the control lives: a token that calls queued for it check before they run.
    std::weak_ptr<const void> Lifetime() const { return FAlive; }
    // f, to run only while this control lives: a call queued or timed for it runs it on the window's
    // thread, where the control goes too, so that is the one place its lifetime is looked at.
    std::function<void()> WhileAlive(std::function<void()> f) const {
        return [guard = Lifetime(), f = std::move(f)] {
            if (!guard.expired()) f();
        };
    }

protected:
    // parent may be null: a control of its own (a form, or one that a test makes alone).
    TControl(TControl* parent, std::unique_ptr<TNativeControl> native);

private:
    TControl* FParent;
    std::string FName;
    std::unique_ptr<TNativeControl> FNative;
    std::vector<std::unique_ptr<TControl>> FOwned;  // what Add made, gone before this control's native object
    std::shared_ptr<const bool> FAlive = std::make_shared<const bool>(true);
};

// A panel whose edge is sunken by one pixel, holding other controls.
class TPanel : public TControl {
public:
    explicit TPanel(TControl* parent = nullptr);
    ~TPanel() override;
};

// A sunken line or box of one pixel, drawn where it stands (a divider, when two pixels high).
class TBevel : public TControl {
public:
    explicit TBevel(TControl* parent = nullptr);
    ~TBevel() override;
};

// A picture shown at its own size from the top left corner, never scaled: the program's picture
// resource of that name (e.g. "SidePicture"). A name that is no picture shows nothing.
class TImage : public TControl {
public:
    explicit TImage(TControl* parent = nullptr);
    ~TImage() override;
    void SetPicture(const std::string& resourceName);
};

// A push button. It is never the window's default button: only while it has the focus does a key
// press it, Enter (on its press) or the space bar (on its release), as a click; Esc never does.
class TButton : public TControl {
public:
    explicit TButton(TControl* parent = nullptr);
    ~TButton() override;

    std::string Caption() const;
    void SetCaption(const std::string& caption);

    // Runs for every click, by pointer or key, behind the application's default handler (see
    // TApplication::Protect): what it throws shows its box and the window stays.
    std::function<void()> OnClick;
    // A click as the user's: nothing happens while the button is disabled.
    void Click();
};
