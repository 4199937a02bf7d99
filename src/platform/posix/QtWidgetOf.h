#pragma once
// This system's side of a control: the Qt widget behind it. The Qt side of every control builds on
// it, and tests that click, grab or inspect a widget's Qt properties reach the widget through
// QtWidgetOf.
#include <QPointer>
#include <QWidget>

#include "platform/Controls.h"

class TNativeControl {
public:
    explicit TNativeControl(QWidget* widget) : Widget(widget) {}
    // The widget goes with its control, unless its parent's took it along already.
    ~TNativeControl() { delete Widget.data(); }
    TNativeControl(const TNativeControl&) = delete;
    TNativeControl& operator=(const TNativeControl&) = delete;

    const QPointer<QWidget> Widget;
};

// The widget behind control, as a T (null when it is no T); the widget's parent is the widget of
// the control's parent.
template <class T = QWidget>
T* QtWidgetOf(const TControl& control) {
    return dynamic_cast<T*>(control.Native().Widget.data());
}

// Gives widget this role (a QAccessible::Role) before assistive tools, where Qt's own for its class
// says the wrong thing (a form's plain widget is a window, a sunken frame a panel or a divider).
void QtSetAccessibleRole(QWidget* widget, int role);

// The widget to make a control's widget a child of: its parent control's, or none.
inline QWidget* QtParentWidget(const TControl* parent) { return parent ? QtWidgetOf(*parent) : nullptr; }
