#pragma once

#include <QStringView>

namespace kestrivan::gui {

// Actions that are created and connected but never shown in a menu (their
// features are not offered yet). Menus of the window and of the project tree
// share this one list.
bool isHiddenActionObjectName(QStringView objectName);

}  // namespace kestrivan::gui
